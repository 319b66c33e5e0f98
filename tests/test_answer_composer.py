"""The answer composer: set-up, shared rules, and the standard, exhaustive and comprehensive modes,
driven by a scriptable fake backend."""

import subprocess
import sys
import threading

import pytest

from vexo_retrieval import answer_composer as ac

from fake_llm import FakeBackend

OUTLINE_MARK = "organizing research notes"
SECTION_MARK = "You are writing section"


def composer(backend, provider=None):
    c = ac.AnswerComposer()
    c.llm = backend
    c._provider = provider
    return c


def sources(n, ext=".md", **extra):
    return [dict({"source": f"doc{i}{ext}", "text": f"text {i}", "score": i / 10}, **extra) for i in range(1, n + 1)]


def words(n, markers=""):
    return " ".join(["word"] * (n - 1)) + " end" + markers


# ---------------------------------------------------------------- module and set-up


def test_loading_creates_constants_and_an_idle_pool():
    code = (
        "import threading\n"
        "from vexo_retrieval import answer_composer as ac\n"
        "pool = ac._SECTION_POOL\n"
        "print(pool._max_workers, len(pool._threads), threading.active_count())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["4", "0", "1"]
    assert len(ac._CODE_EXTENSIONS) == 56
    assert ac._CONFIDENCE_MODIFIERS["HIGH"] == ""
    assert ac._CONFIDENCE_MODIFIERS["LOW"].startswith("\nRetrieval confidence is LOW \u2014 sources")
    assert ac._SYSTEM_DOCUMENT.split("\n")[1] == ""
    assert ac._SYSTEM_CODE.split("\n")[6] == "   - Trace the execution flow across sources (caller \u2192 callee \u2192 effect)"
    assert ac._SYSTEM_DOCUMENT.endswith("not direct text quotes.")
    assert ac._CITE_ANY_RE.pattern == r"\[(?:K?\d+)\]"


def test_loading_fails_without_the_provider_layer():
    code = (
        "import sys\n"
        "sys.modules['vexo_retrieval._llm'] = None\n"
        "try:\n"
        "    import vexo_retrieval.answer_composer\n"
        "except ImportError:\n"
        "    print('refused')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "refused"


def test_new_composer_is_unconfigured():
    c = ac.AnswerComposer()
    assert (c.configured, c.provider, c.model, c.llm) == (False, None, None, None)


@pytest.mark.parametrize("given, stored", [(None, "backend-model"), ("", "backend-model"), ("gpt-x", "gpt-x")])
def test_configure_stores_backend_provider_and_model(monkeypatch, given, stored):
    seen = {}

    def fake_get_llm(**kw):
        seen.update(kw)
        return FakeBackend(model="backend-model")

    monkeypatch.setattr(ac, "get_llm", fake_get_llm)
    c = ac.AnswerComposer()
    c.configure("openai", model=given, api_key="k", temperature=0.2)
    assert seen == {"backend": "openai", "model": given, "api_key": "k", "base_url": None, "temperature": 0.2}
    assert (c.configured, c.provider, c.model) == (True, "openai", stored)


def test_configure_with_a_backend_without_model(monkeypatch):
    bare = object()
    monkeypatch.setattr(ac, "get_llm", lambda **kw: bare)
    c = composer(FakeBackend(), provider="ollama")
    c._model = "old"
    with pytest.raises(AttributeError):
        c.configure("groq")
    assert (c.llm, c.provider, c.model) == (bare, "groq", "old")


def test_configure_error_leaves_the_composer_as_it_was(monkeypatch):
    c = composer(FakeBackend(), provider="ollama")

    def failing_get_llm(**kw):
        raise ValueError("unknown provider")

    monkeypatch.setattr(ac, "get_llm", failing_get_llm)
    with pytest.raises(ValueError):
        c.configure("nope")
    assert c.provider == "ollama" and c.configured
    monkeypatch.undo()
    with pytest.raises(ValueError, match="unknown LLM provider None"):  # the provider layer's own refusal
        c.configure(None)
    assert c.provider == "ollama" and c.configured


# ---------------------------------------------------------------- shared rules


def test_extract_citations_mixes_numbers_and_keyword_texts():
    assert ac._extract_citations("see [2], [K3] and [2]") == {2, "K3"}
    assert ac._extract_citations("[003] [K03] [ 1] [1a] [K] [K 2]") == {3, "K03"}
    # \d is any script's decimal digit, as in the host's patterns
    assert ac._extract_citations("[\u0663] [\U0001d7d5] [K\u0663]") == {3, 7, "K\u0663"}
    fake = FakeBackend(default="see [\u0662]")
    assert composer(fake).generate_answer("q", sources(2), "HIGH")[1] == ["doc2.md"]


@pytest.mark.parametrize("path, is_code", [
    ("src/Main.CPP", True), ("boot.S", True), ("lib/x.R", True), ("a.py", True),
    ("notes.md", False), ("Makefile", False), ("build.Makefile", False), (".bashrc", False),
    ("archive.tar.gz", False), ("dir.py/readme", False), ("..py", False),
])
def test_is_code_result(path, is_code):
    assert ac._is_code_result(path) is is_code


@pytest.mark.parametrize("paths, system", [
    (["a.py", "b.md"], ac._SYSTEM_DOCUMENT),
    (["a.py", "b.c", "c.md"], ac._SYSTEM_CODE),
    ([], ac._SYSTEM_DOCUMENT),
])
def test_code_majority_chooses_the_system_prompt(paths, system):
    fake = FakeBackend(default="ok")
    results = [{"source": p} for p in paths]
    composer(fake).generate_answer("q", results, "HIGH", keyword_results=[{"source": "k"}])
    assert fake.calls[0].system == system


@pytest.mark.parametrize("source, label", [
    ({}, "unknown"),
    ({"title": "T"}, "T"),
    ({"source": "a.py", "title": "T", "line": 0}, "a.py"),
    ({"source": "a.py", "line": 7}, "a.py:7"),
    ({"source": None, "title": "T"}, "None"),
])
def test_source_label_rule(source, label):
    fake = FakeBackend(default="[1]")
    assert composer(fake).generate_answer("q", [source], "HIGH") == ("[1]", [label])
    assert f"[1] {label} (score: 0.00):\n" in fake.calls[0].prompt


@pytest.mark.parametrize("outline, titles", [
    ("1. Alpha\n2) Beta\n- Gamma\n* Delta\n\u2022 Epsilon", ["Alpha", "Beta", "Gamma", "Delta", "Epsilon"]),
    ("1. - Both prefixes\n- 2. Bullet keeps number", ["Both prefixes", "2. Bullet keeps number"]),
    ("  \r\n1. ab\nabc\n" + "x" * 200 + "\n" + "y" * 201, ["abc", "x" * 200]),
    ("Here is the outline:\n## Heading\n1.No blank", ["Here is the outline:", "## Heading", "No blank"]),
    ("Same\nSame\r\n", ["Same", "Same"]),
    ("\u0663. Arabic-Indic number\n\u3000\u2022\u3000Wide blanks", ["Arabic-Indic number", "Wide blanks"]),
    ("", []),
])
def test_parse_outline(outline, titles):
    assert ac.AnswerComposer._parse_outline(outline) == titles


# ---------------------------------------------------------------- standard mode


def test_standard_guards():
    assert ac.AnswerComposer().generate_answer("q", [], "HIGH") == (
        "LLM not configured. Use POST /config to set up a provider.", [])
    fake = FakeBackend()
    assert composer(fake).generate_answer("q", None, "HIGH", keyword_results=[]) == (
        "I don't have information about that in the indexed sources.", [])
    assert fake.calls == []


def test_standard_prompt_and_cited_labels():
    fake = FakeBackend(default="A [2], [2], [1] and [9], also [K1] [0]")
    results = [
        {"source": "src/app.py", "line": 42, "text": "alpha", "score": 0.8, "label": "keyword"},
        {"title": "Guide", "text": "beta", "score": 12},
        {"source": "c.md", "label": "semantic"},
    ]
    keyword = [{"source": "k.txt", "text": "z" * 5000, "matched_terms": ["dragon", "snap"]}]
    answer, labels = composer(fake).generate_answer(
        "Why?", results, "MEDIUM", cmd_context="ls -l", keyword_results=keyword, extra_system="Be brief.")
    assert answer == "A [2], [2], [1] and [9], also [K1] [0]"
    assert labels == ["src/app.py:42", "Guide", "k.txt"]
    call = fake.calls[0]
    assert call.prompt == (
        "Question: Why?\n\nSources:\n"
        "[1] src/app.py:42 (score: 0.80) [keyword]:\nalpha\n\n"
        "[2] Guide (score: 12.00):\nbeta\n\n"
        "[3] c.md (score: 0.00):\n"
        "\n\n\u2550\u2550\u2550 KEYWORD-ONLY MATCHES \u2550\u2550\u2550\n"
        "These results contain the literal search terms as substrings but were NOT found by semantic search. "
        "They may include product names, compound words, author names, or tangential references. "
        "Classify them separately from semantic matches.\n\n"
        "[K1] k.txt (keyword match: dragon, snap):\n" + "z" * 1000 +
        "\n\nRecent terminal commands:\nls -l")
    assert call.system == (ac._SYSTEM_CODE if False else ac._SYSTEM_DOCUMENT) + ac._CONFIDENCE_MODIFIERS["MEDIUM"] + \
        "\n\nProject-specific instructions:\nBe brief."


def test_standard_same_label_cited_twice_and_unknown_confidence():
    fake = FakeBackend(default="[1][2]")
    _, labels = composer(fake).generate_answer("q", [{"source": "a"}, {"source": "a"}], "SHAKY")
    assert labels == ["a", "a"]
    assert fake.calls[0].system == ac._SYSTEM_DOCUMENT


@pytest.mark.parametrize("failure", [RuntimeError("provider down"), ValueError("bad reply")])
def test_standard_provider_error_is_raised_not_answered(failure):
    fake = FakeBackend(default=failure)
    with pytest.raises(type(failure), match=str(failure)):
        composer(fake).generate_answer("q", sources(1), "HIGH")


@pytest.mark.parametrize("response, error", [(object(), AttributeError), (None, TypeError)])
def test_a_response_without_text_is_an_error(response, error):
    class Odd:
        model = "m"

        def generate(self, prompt, system=None):
            if response is None:
                return type("R", (), {"text": None})()
            return response

    with pytest.raises(error):
        composer(Odd()).generate_answer("q", sources(1), "HIGH")


def test_malformed_score_is_refused():
    with pytest.raises(TypeError):
        composer(FakeBackend()).generate_answer("q", [{"source": "a", "score": "high"}], "HIGH")


# ---------------------------------------------------------------- exhaustive mode


def test_exhaustive_guards():
    assert ac.AnswerComposer().generate_exhaustive("q", sources(3)) == ("LLM not configured.", [], {})
    assert composer(FakeBackend()).generate_exhaustive("q", [], keyword_results=None) == (
        "No results to process.", [], {})


@pytest.mark.parametrize("provider, batch_size, n, mode", [
    ("anthropic", 10, 35, "single_pass"),
    ("anthropic", 50, 45, "single_pass"),
    ("openai", 10, 25, "single_pass"),
    ("groq", 10, 26, "exhaustive"),
    ("ollama", 10, 15, "single_pass"),
    ("local", 10, 11, "exhaustive"),
    (None, 10, 10, "single_pass"),
])
def test_provider_floors_decide_single_pass(provider, batch_size, n, mode):
    fake = FakeBackend(default="[1]")
    _, _, stats = composer(fake, provider).generate_exhaustive("q", sources(n), batch_size=batch_size)
    assert stats["mode"] == mode
    if mode == "single_pass":
        assert stats == {"batches": 1, "chunks_processed": n, "mode": "single_pass"}
        assert fake.calls[0].system == ac._SYSTEM_DOCUMENT


def test_exhaustive_batch_boundary_and_prompts():
    fake = FakeBackend(rules=[("Batch 1/3", "first [1] [21]"), ("NEW \u2014 Batch 2/3", "middle [12]"),
                              ("FINAL \u2014 Batch 3/3", "final [21] [0] [26]")])
    seen = []
    results = sources(25, text="t" * 2500)
    answer, labels, stats = composer(fake, "local").generate_exhaustive(
        "Q", results, batch_size=10, on_batch=lambda *a: seen.append(a), extra_system="Rules.")
    first, middle, final = fake.calls
    assert first.system.startswith("You are a research assistant processing search results in batches. This is batch 1.")
    assert first.prompt.startswith("Question: Q\n\nBatch 1/3 (chunks 1-10 of 25):\n\n[1] doc1.md (score: 0.10):\n")
    assert "t" * 2000 + "\n\n[2]" in first.prompt and "t" * 2001 not in first.prompt
    assert middle.system.startswith("You are a research assistant processing search results in batches. You have")
    assert middle.prompt.startswith(
        "Question: Q\n\nRunning summary from batches 1-1:\nfirst [1] [21]\n\nNEW \u2014 Batch 2/3 (chunks 11-20 of 25):")
    assert final.system.startswith(ac._SYSTEM_DOCUMENT + "\n\nIMPORTANT: You have processed ALL")
    assert final.system.endswith("well-structured answer.\n\nProject-specific instructions:\nRules.")
    assert "Running summary from batches 1-2:\nmiddle [12]\n\nFINAL \u2014 Batch 3/3 (chunks 21-25 of 25):" in final.prompt
    assert "[21] doc21.md (score: 2.10):" in final.prompt
    assert seen == [(1, 3, "first [1] [21]"), (2, 3, "middle [12]"), (3, 3, "final [21] [0] [26]")]
    assert answer == "final [21] [0] [26]"
    assert labels == ["doc1.md", "doc12.md", "doc21.md"]
    assert stats == {"batches": 3, "chunks_processed": 25, "keyword_only": 0, "sources_cited": 3,
                     "mode": "exhaustive", "is_code": False}


def test_one_result_past_the_batch_size_makes_a_final_second_batch():
    fake = FakeBackend(default="x")
    composer(fake).generate_exhaustive("q", sources(11, ext=".py"), batch_size=10)
    assert len(fake.calls) == 2
    assert "Running summary from batches 1-1:" in fake.calls[1].prompt
    assert "FINAL \u2014 Batch 2/2 (chunks 11-11 of 11):" in fake.calls[1].prompt
    assert fake.calls[1].system.startswith(ac._SYSTEM_CODE)


def test_keyword_pass_extends_a_single_batch():
    fake = FakeBackend(rules=[("KEYWORD-ONLY MATCHES (", "kw [K2] [1] [K20]"), ("Batch 1/1", "notes [1]")])
    keyword = [{"source": f"k{j}.txt", "text": "k" * 2000, "matched_terms": ["dragon"]} for j in range(1, 3)]
    answer, labels, stats = composer(fake).generate_exhaustive(
        "q", sources(5, ext=".py"), keyword_results=keyword, extra_system="Project rules.")
    batch, kw_pass = fake.calls
    assert "IMPORTANT" not in batch.system and "Project rules." not in batch.system
    assert kw_pass.system.startswith(ac._SYSTEM_CODE + "\n\nYou have just completed an exhaustive semantic search.")
    assert "'contains \"dragon\" in product name Snapdragon'" in kw_pass.system
    assert "Project rules." not in kw_pass.system
    assert kw_pass.prompt.startswith(
        "Question: q\n\nSemantic analysis (complete):\nnotes [1]\n\n"
        "\u2550\u2550\u2550 KEYWORD-ONLY MATCHES (2 results) \u2550\u2550\u2550\n\n[K1] k1.txt (keyword: dragon):\n")
    assert "k" * 1500 + "\n\n[K2]" in kw_pass.prompt
    assert answer == "kw [K2] [1] [K20]"
    assert labels == ["doc1.py", "k2.txt"]
    assert stats == {"batches": 2, "chunks_processed": 7, "keyword_only": 2, "sources_cited": 2,
                     "mode": "exhaustive", "is_code": True}


def test_keyword_results_alone_skip_the_keyword_pass():
    fake = FakeBackend()
    kw = [{"source": "k"}] * 3
    assert composer(fake).generate_exhaustive("q", None, keyword_results=kw) == ("", [], {
        "batches": 1, "chunks_processed": 3, "keyword_only": 3, "sources_cited": 0, "mode": "exhaustive",
        "is_code": False})
    assert fake.calls == []


def test_cancellation_at_batch_boundaries():
    fake = FakeBackend(rules=[("Batch 1/4", "one [1]"), ("Batch 2/4", "two [11] [35]")])
    batches = []
    answer, labels, stats = composer(fake).generate_exhaustive(
        "q", sources(40), on_batch=lambda b, t, s: batches.append((b, t)),
        keyword_results=[{"source": "k"}], cancelled=lambda: len(batches) >= 2)
    assert len(fake.calls) == 2 and batches == [(1, 4), (2, 4)]
    assert answer == "two [11] [35]" and labels == ["doc1.md", "doc11.md"]
    assert (stats["batches"], stats["chunks_processed"]) == (5, 41)

    fake = FakeBackend()
    assert composer(fake).generate_exhaustive("q", sources(40), cancelled=lambda: True)[:2] == ("", [])
    assert fake.calls == []


def test_exhaustive_rejects_a_batch_size_below_one():
    with pytest.raises(ValueError, match="batch_size"):
        composer(FakeBackend()).generate_exhaustive("q", sources(3), batch_size=0, keyword_results=[{"source": "k"}])


def test_exhaustive_failure_midway_is_raised():
    fake = FakeBackend(rules=[("Batch 2/3", ConnectionError("lost"))], default="ok")
    seen = []
    with pytest.raises(ConnectionError, match="lost"):
        composer(fake).generate_exhaustive("q", sources(30), on_batch=lambda *a: seen.append(a[0]))
    assert seen == [1]


# ---------------------------------------------------------------- comprehensive mode

NOTES = words(300, " [1] [2] [K1] [1] [3]")


def comprehensive_backend(outline="1. Alpha topic\n2. Beta topic\n3. Gamma topic", notes=NOTES, sections=None):
    def section(prompt):
        title = prompt.split('section now.')[0].rsplit('Write ONLY the "', 1)[1].rstrip().rstrip('"')
        return (sections or {}).get(title, f"  text of {title} [1]  ")

    return FakeBackend(rules=[(OUTLINE_MARK, outline), (SECTION_MARK, section)], default=notes)


def test_comprehensive_guards_and_early_returns():
    assert ac.AnswerComposer().generate_comprehensive("q", sources(3), on_phase2=pytest.fail) == (
        "LLM not configured.", [], {})
    assert composer(FakeBackend()).generate_comprehensive("q", [], keyword_results=[]) == (
        "No results to process.", [], {"mode": "comprehensive_skip"})

    short = comprehensive_backend(notes=words(298, " [1]"))
    assert composer(short).generate_comprehensive("q", sources(2))[2]["mode"] == "comprehensive_skip"
    assert len(short.calls) == 1

    blank = comprehensive_backend(notes="  \n ")
    assert composer(blank).generate_comprehensive("q", sources(2)) == (
        "  \n ", [], {"batches": 1, "chunks_processed": 2, "mode": "single_pass"})

    early = comprehensive_backend()
    assert composer(early).generate_comprehensive("q", sources(2), cancelled=lambda: True)[2]["mode"] == "cancelled"

    phases = []
    empty_outline = comprehensive_backend(outline="\n ab \n- x\n")
    answer, labels, stats = composer(empty_outline).generate_comprehensive(
        "q", sources(2), on_phase2=phases.append)
    assert (answer, labels, stats["mode"], phases) == (NOTES, ["doc1.md", "doc2.md"], "comprehensive_outline_failed", [0])


@pytest.mark.parametrize("notes, wanted", [
    (words(300), 2), (words(300, " [4] [4] [4]"), 2), (NOTES, 4),
    (words(300, "".join(f" [{i}]" for i in range(25))), 10),
])
def test_outline_prompt_asks_for_sections_by_distinct_markers(notes, wanted):
    fake = comprehensive_backend(notes=notes)
    composer(fake).generate_comprehensive("Q?", sources(2))
    outline = [c for c in fake.calls if OUTLINE_MARK in c.system][0]
    assert outline.system.endswith(f"- Use 2-{wanted} sections. FEWER is better when sources are limited \u2014 "
                                   "never create more sections than you have distinct topics to fill them.")
    assert outline.prompt == ("Question: Q?\n\nResearch notes (from exhaustive analysis of 2 chunks):\n" + notes +
                              "\n\nCreate a section outline for a comprehensive answer:")


def test_pooled_sections_run_on_the_pool_and_report_in_completion_order():
    fake = comprehensive_backend()
    fake.thread_safe = True  # a serialised backend could not let the gated sections overtake
    gates = {title: fake.gate(f'"{title}" section now') for title in ("Alpha topic", "Beta topic", "Gamma topic")}
    reported, callback_threads = [], set()

    def on_section(number, total, title, text):
        callback_threads.add(threading.current_thread().name)
        reported.append(number)
        follow = {3: "Alpha topic", 1: "Beta topic"}.get(number)
        if follow:
            gates[follow].set()

    gates["Gamma topic"].set()
    answer, labels, stats = composer(fake).generate_comprehensive(
        "q", sources(2), on_section=on_section, on_phase2=lambda n: callback_threads.add(threading.current_thread().name),
        extra_system="House style.")
    assert reported == [3, 1, 2]
    assert callback_threads == {threading.current_thread().name}
    assert answer == ("## Alpha topic\n\ntext of Alpha topic [1]\n\n## Beta topic\n\ntext of Beta topic [1]"
                      "\n\n## Gamma topic\n\ntext of Gamma topic [1]")
    assert labels == ["doc1.md", "doc2.md"]
    assert stats == {"batches": 1, "chunks_processed": 2, "mode": "comprehensive", "outline_sections": 3,
                     "sections_expanded": 3, "phase1_batches": 1, "total_llm_calls": 5,
                     "output_tokens_est": len(answer.split())}
    section_calls = [c for c in fake.calls if SECTION_MARK in c.prompt]
    assert all(c.thread.startswith("section_") for c in section_calls)
    first = [c for c in section_calls if '"Alpha topic" section now' in c.prompt][0]
    assert first.prompt == (
        "Question: q\n\nResearch notes:\n" + NOTES + '\n\nYou are writing section 1 of 3: "Alpha topic"\n\n'
        "OTHER sections (do NOT cover these topics \u2014 they have their own sections):\n"
        "  - Beta topic\n  - Gamma topic\n\n"
        'Write ONLY the "Alpha topic" section now. Do NOT restate anything already written above.')
    assert first.system == (ac._SYSTEM_DOCUMENT + "\n\nYou are writing ONE SECTION of a multi-section document. "
                            "CRITICAL: Write ONLY about the specific topic in this section's title." +
                            first.system.split("this section's title.", 1)[1])
    assert first.system.endswith("narrow topic.\n\nProject-specific instructions:\nHouse style.")


def test_pooled_empty_section_is_reported_but_left_out():
    fake = comprehensive_backend(sections={"Beta topic": "   "})
    reported = []
    answer, _, stats = composer(fake).generate_comprehensive(
        "q", sources(2), on_section=lambda *a: reported.append((a[0], a[3])))
    assert sorted(reported) == [(1, "text of Alpha topic [1]"), (2, ""), (3, "text of Gamma topic [1]")]
    assert "Beta" not in answer and stats["sections_expanded"] == 2 and stats["total_llm_calls"] == 5


def test_a_failing_pooled_section_raises_to_the_caller():
    fake = comprehensive_backend(sections={"Beta topic": RuntimeError("section provider failed")})
    with pytest.raises(RuntimeError, match="section provider failed"):
        composer(fake).generate_comprehensive("q", sources(2))


def test_one_title_outline_has_an_empty_other_list():
    fake = comprehensive_backend(outline="Only topic")
    answer, _, stats = composer(fake).generate_comprehensive("q", sources(2))
    prompt = [c.prompt for c in fake.calls if SECTION_MARK in c.prompt][0]
    assert "their own sections):\n\n\nWrite ONLY the \"Only topic\"" in prompt
    assert answer == "## Only topic\n\ntext of Only topic [1]" and stats["outline_sections"] == 1


def test_streamed_sections_carry_what_is_already_written():
    fake = comprehensive_backend()
    fake.rules.insert(0, ('"Beta topic" section now', [" \n", "\t"]))
    fake.rules.insert(0, ('"Alpha topic" section now', ["Alpha ", "body [2]"]))
    tokens = []
    answer, _, stats = composer(fake).generate_comprehensive(
        "q", sources(2), on_token=lambda *a: tokens.append(a), on_section=pytest.fail)
    assert tokens[:3] == [(1, 3, "Alpha topic", "## Alpha topic\n\n"), (1, 3, "Alpha topic", "Alpha "),
                          (1, 3, "Alpha topic", "body [2]")]
    streams = [c for c in fake.calls if c.kind == "stream"]
    assert [c.thread for c in streams] == [threading.current_thread().name] * 3
    assert "ALREADY WRITTEN" not in streams[0].prompt
    block = ("\n\n\u2550\u2550 ALREADY WRITTEN (do NOT repeat ANY of this) \u2550\u2550\n"
             "## Alpha topic\n\nAlpha body [2]\n\u2550\u2550 END ALREADY WRITTEN \u2550\u2550\n")
    assert "  - Gamma topic\n" + block + "\nWrite ONLY the \"Beta topic\"" in streams[1].prompt
    assert block in streams[2].prompt and "## Beta topic" not in streams[2].prompt
    assert answer == "## Alpha topic\n\nAlpha body [2]\n\n## Gamma topic\n\ntext of Gamma topic [1]"
    assert stats["sections_expanded"] == 2


def test_a_stream_failing_midway_raises():
    fake = comprehensive_backend()
    fake.rules.insert(0, ('"Beta topic" section now', ["partial ", ConnectionResetError("stream cut")]))
    tokens = []
    with pytest.raises(ConnectionResetError, match="stream cut"):
        composer(fake).generate_comprehensive("q", sources(2), on_token=lambda *a: tokens.append(a[3]))
    assert tokens[-1] == "partial "


def test_streamed_cancellation_keeps_the_section_so_far():
    fake = comprehensive_backend()
    fake.rules.insert(0, ('"Alpha topic" section now', ["kept ", "dropped", "never"]))
    tokens = []
    answer, _, stats = composer(fake).generate_comprehensive(
        "q", sources(2), on_token=lambda *a: tokens.append(a[3]), cancelled=lambda: "kept " in tokens)
    assert answer == "## Alpha topic\n\nkept"
    assert (stats["mode"], stats["outline_sections"], stats["total_llm_calls"]) == ("comprehensive", 3, 5)


def test_pooled_cancellation_before_any_section():
    fake = comprehensive_backend()
    polls = []

    def cancelled():
        polls.append(1)
        return len(polls) > 1   # the early check passes, submitting stops at once

    answer, _, stats = composer(fake).generate_comprehensive("q", sources(2), cancelled=cancelled)
    assert (answer, stats["mode"]) == (NOTES, "comprehensive_expansion_failed")
    assert not [c for c in fake.calls if SECTION_MARK in c.prompt]


def test_comprehensive_after_batched_phase_one_counts_its_calls():
    fake = comprehensive_backend(outline="1. A1 topic\n2. B2 topic\n3. C3 topic\n4. D4 topic")
    _, _, stats = composer(fake).generate_comprehensive("q", sources(25, ext=".py"), batch_size=10)
    assert (stats["phase1_batches"], stats["outline_sections"], stats["sections_expanded"],
            stats["total_llm_calls"], stats["mode"], stats["is_code"]) == (3, 4, 4, 8, "comprehensive", True)
    section = [c for c in fake.calls if SECTION_MARK in c.prompt][0]
    assert section.system.startswith(ac._SYSTEM_CODE)


# ---------------------------------------------------------------- backend sharing


@pytest.mark.parametrize("thread_safe, most_active", [(False, 1), (True, 4)])
def test_pool_serialises_backends_not_declared_thread_safe(thread_safe, most_active):
    fake = comprehensive_backend(outline="\n".join(f"{i}. Topic number {i}" for i in range(1, 9)))
    fake.delay = 0.05
    fake.thread_safe = thread_safe
    _, _, stats = composer(fake).generate_comprehensive("q", sources(2))
    assert stats["sections_expanded"] == 8
    assert fake.most_active == most_active


def test_modes_on_several_threads_share_a_serialised_backend():
    fake = FakeBackend(default="[1]", delay=0.02)
    c = composer(fake)
    errors = []

    def ask():
        try:
            assert c.generate_answer("q", sources(2), "HIGH") == ("[1]", ["doc1.md"])
        except Exception as error:  # reported below on the main thread
            errors.append(error)

    threads = [threading.Thread(target=ask) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and fake.most_active == 1 and len(fake.calls) == 6


def test_reconfiguring_switches_later_backend_calls():
    first, second = FakeBackend(default="one [1]"), FakeBackend(default="two [1]")
    c = composer(first)

    def switch(*_):
        c.llm = second

    answer, _, _ = c.generate_exhaustive("q", sources(20), on_batch=switch)
    assert (len(first.calls), len(second.calls), answer) == (1, 1, "two [1]")
