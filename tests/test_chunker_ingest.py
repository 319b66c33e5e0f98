import hashlib
import os
import random
import subprocess
import sys
import time

import pytest

from vexo_retrieval import chunker


def path_hash(path):
    return hashlib.md5(path.encode("utf-8")).hexdigest()[:8]


def write(path, text="some words here"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def source_files(docs):
    return list(dict.fromkeys(d["source_file"] for d in docs))


def placed(folder, relative_paths):
    """Files named by their place: the real path of the folder they lie in, whatever the call said."""
    return [os.path.join(os.path.realpath(folder), rel) for rel in relative_paths]


@pytest.fixture
def no_citations(monkeypatch):
    """A bibliography module that derives nothing, so tests see the walk alone."""
    import vexo_retrieval.citations as citations

    monkeypatch.setattr(citations, "extract_from_filename", lambda name: {})


# --- chunk_file -------------------------------------------------------------------------------


def test_chunk_file_records(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    paragraphs = [" ".join(f"w{p}x{i}" for i in range(300)) for p in range(3)]
    write(tmp_path / "docs" / "report.md", "\n\n\n".join(paragraphs))
    records = chunker.chunk_file("docs/report.md", "my-source")
    [place] = placed(tmp_path, ["docs/report.md"])
    prefix = path_hash(place)
    assert [r["doc_id"] for r in records] == [f"{prefix}:report.md:{i}" for i in range(3)]
    assert [list(r) for r in records] == [["doc_id", "title", "text", "source_file", "source_name", "line"]] * 3
    assert {(r["title"], r["source_file"], r["source_name"]) for r in records} == {
        ("report.md", place, "my-source")
    }
    assert [r["line"] for r in records] == [1, 1, 4]
    assert records[0]["text"] == paragraphs[0]


@pytest.mark.parametrize(
    "path",
    ["docs/report.md", "./docs/report.md", "docs//sub/../report.md", "linked/report.md", "linked/../docs/report.md",
     os.path.join("{tmp}", "docs", "report.md")],
)
def test_one_file_under_any_path_text_is_named_by_its_place(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "docs" / "report.md")
    (tmp_path / "docs" / "sub").mkdir()
    (tmp_path / "linked").symlink_to(tmp_path / "docs")
    [place] = placed(tmp_path, ["docs/report.md"])
    [record] = chunker.chunk_file(path.format(tmp=tmp_path), "s")
    assert (record["doc_id"], record["source_file"]) == (f"{path_hash(place)}:report.md:0", place)


@pytest.mark.parametrize("road", ["chunk_file", "chunk_directory"])
def test_one_path_text_from_two_working_folders_names_two_files(tmp_path, monkeypatch, road):
    for folder in ("one", "two"):
        write(tmp_path / folder / "docs" / "a.txt", f"text of {folder}")
    named = []
    for folder in ("one", "two"):
        monkeypatch.chdir(tmp_path / folder)
        if road == "chunk_file":
            [record] = chunker.chunk_file("docs/a.txt", "s")
        else:
            [record], _ = chunker.chunk_directory("docs", "s")
        named.append((record["source_file"], record["doc_id"], record["text"]))
    assert [source for source, _, _ in named] == placed(tmp_path, ["one/docs/a.txt", "two/docs/a.txt"])
    assert named[0][1] != named[1][1] and [text for _, _, text in named] == ["text of one", "text of two"]


@pytest.mark.parametrize(
    "name, content",
    [("empty.txt", ""), ("blank.txt", " \n\u2003\n\t"), ("slides.ppt", "words that no reader takes")],
)
def test_chunk_file_without_text_gives_no_records(tmp_path, name, content):
    assert chunker.chunk_file(str(write(tmp_path / name, content)), "s") == []


def test_chunk_file_reads_through_the_module_attribute(monkeypatch):
    calls = []

    def fake_read(path):
        calls.append(path)
        return ("replaced text", "txt")

    monkeypatch.setattr(chunker, "read_file", fake_read)
    [record] = chunker.chunk_file("nowhere/x.txt", "s")
    assert calls == [os.path.join(os.path.realpath("."), "nowhere/x.txt")] and record["text"] == "replaced text"


@pytest.mark.parametrize("name, text", [(b"f\xe4hre.txt", "f\\xe4hre.txt"), (b"bad\xff\xfe.txt", "bad\\xff\\xfe.txt"),
                                        (b"a\\b.txt", "a\\\\b.txt")], ids=["latin-1", "invalid utf-8", "backslash"])
def test_a_file_name_that_is_not_utf8_is_read_by_its_bytes_and_named_by_its_text(tmp_path, name, text):
    raw = os.path.join(os.fsencode(tmp_path), name)
    with open(raw, "w") as f:
        f.write("text of a badly named file")
    write(tmp_path / "good.txt")
    named = os.fsdecode(raw)  # as Python names it: the stray bytes as surrogate escapes
    expected_id = f"{hashlib.md5(raw).hexdigest()[:8]}:{text}:0"  # the hash of the bytes, the name's text
    [record] = chunker.chunk_file(named, "s")
    assert (record["doc_id"], record["title"], record["source_file"], record["text"]) == (
        expected_id, text, f"{tmp_path}/{text}", "text of a badly named file")
    assert chunker._file_hash(named) == expected_id[:8]
    skipped = []
    docs, _ = chunker.chunk_directory(str(tmp_path), "s", skipped=skipped)
    assert sorted(source_files(docs)) == sorted([f"{tmp_path}/{text}", str(tmp_path / "good.txt")]) and skipped == []


def test_paths_past_the_system_limit_are_reported_as_skipped(tmp_path, monkeypatch):
    # Folders nested by relative steps until the path passes PATH_MAX (4096 bytes on Linux).
    write(tmp_path / "near.txt", "a file the walk reaches")
    monkeypatch.chdir(tmp_path)
    depth, name = 0, "d" * 200
    while len(str(tmp_path)) + depth * (len(name) + 1) < 4200:
        os.mkdir(name)
        os.chdir(name)
        depth += 1
    with open("deep.txt", "w") as f:
        f.write("a file no system call can name by its whole path")
    monkeypatch.chdir(tmp_path)
    skipped = []
    docs, _ = chunker.chunk_directory(str(tmp_path), "s", skipped=skipped)
    assert source_files(docs) == [str(tmp_path / "near.txt")]
    assert len(skipped) == 1
    path, reason = skipped[0]
    assert reason == "path longer than the system limit" and path.startswith(str(tmp_path / name))
    assert len(os.fsencode(path)) >= 4096


# --- chunk_directory --------------------------------------------------------------------------


@pytest.fixture
def tree(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for rel in [
        "docs/b.txt", "docs/B.md", "docs/a.txt", "docs/.eslintrc.json", "docs/.env", "docs/Dockerfile",
        "docs/settings.env", "docs/image.xyz", "docs/sub/c.md", "docs/sub/deep/d.txt",
        "docs/build/x.txt", "docs/node_modules/x.txt", "docs/.cache/x.txt", "docs/sub/dist/x.txt",
        "docs/sub/__pycache__/x.txt",
    ]:
        text = f"content of {rel}"
        write(tmp_path / rel, f'{{"note": "{text}"}}' if rel.endswith(".json") else text)
    return tmp_path


EXPECTED_TREE = [
    "docs/.eslintrc.json", "docs/B.md", "docs/a.txt", "docs/b.txt", "docs/settings.env",
    "docs/sub/c.md", "docs/sub/deep/d.txt",
]


@pytest.mark.parametrize("start", ["docs", "docs/"])
def test_chunk_directory_walk(tree, no_citations, start):
    docs, citations = chunker.chunk_directory(start, "src")
    assert source_files(docs) == placed(tree, EXPECTED_TREE)
    assert citations == {}
    for d in docs:
        assert d["doc_id"] == f"{path_hash(d['source_file'])}:{os.path.basename(d['source_file'])}:0"
        assert d["title"] == os.path.basename(d["source_file"]) and d["source_name"] == "src" and d["line"] == 1


@pytest.mark.parametrize("start", ["build", "node_modules", ".cache"])
def test_start_directory_with_skipped_name_is_walked(tree, no_citations, start):
    write(tree / start / "inner" / "y.txt")
    write(tree / start / "build" / "z.txt")
    docs, _ = chunker.chunk_directory(start, "s")
    assert source_files(docs) == placed(tree, [f"{start}/inner/y.txt"])


@pytest.mark.parametrize("dir_path", ["missing", "docs/a.txt", ""])
def test_chunk_directory_of_nothing_walkable(tree, no_citations, dir_path):
    assert chunker.chunk_directory(dir_path, "s") == ([], {})


def test_chunk_directory_needs_the_bibliography_module(tree, monkeypatch):
    monkeypatch.setitem(sys.modules, "vexo_retrieval.citations", None)
    with pytest.raises(ImportError):
        chunker.chunk_directory("missing", "s")


def test_chunk_directory_uses_module_tables(tree, no_citations, monkeypatch):
    monkeypatch.setattr(chunker, "TEXT_EXTENSIONS", frozenset({".md"}))
    monkeypatch.setattr(chunker, "SKIP_DIRS", frozenset({"deep", "sub"}))
    assert source_files(chunker.chunk_directory("docs", "s")[0]) == placed(tree, ["docs/B.md"])


def test_chunk_directory_goes_through_module_chunk_file(tree, no_citations, monkeypatch):
    seen = []
    monkeypatch.setattr(chunker, "chunk_file", lambda path, name: seen.append(path) or [{"source_file": path}])
    docs, _ = chunker.chunk_directory("docs", "s")
    assert seen == placed(tree, EXPECTED_TREE) and source_files(docs) == placed(tree, EXPECTED_TREE)


@pytest.mark.parametrize(
    "error, skipped",
    [(OSError("gone"), True), (ValueError("bad"), True), (UnicodeDecodeError("utf-8", b"", 0, 1, "x"), True),
     (RuntimeError("boom"), False)],
)
def test_chunk_directory_skips_os_and_value_errors_only(tree, no_citations, monkeypatch, error, skipped):
    real = chunker.chunk_file

    def flaky(path, name):
        if path.endswith("a.txt"):
            raise error
        return real(path, name)

    monkeypatch.setattr(chunker, "chunk_file", flaky)
    if skipped:
        passed = []
        docs, _ = chunker.chunk_directory("docs", "s", skipped=passed)
        assert source_files(docs) == placed(tree, [p for p in EXPECTED_TREE if p != "docs/a.txt"])
        assert passed == [(*placed(tree, ["docs/a.txt"]), str(error))]  # the error's own words
    else:
        with pytest.raises(RuntimeError):
            chunker.chunk_directory("docs", "s")


def test_symbolic_links(tmp_path, no_citations):
    outside = write(tmp_path / "outside" / "secret.txt", "secret words")
    root = tmp_path / "root"
    write(root / "inside.txt")
    write(root / "real" / "r.txt")
    (root / "link_in.txt").symlink_to(root / "inside.txt")
    (root / "link_out.txt").symlink_to(outside)
    (root / "link_out.bib").symlink_to(outside)
    (root / "link_dir").symlink_to(root / "real")
    (root / "broken.txt").symlink_to(root / "nothing")
    (root / "real" / "back.txt").symlink_to("../inside.txt")
    docs, _ = chunker.chunk_directory(str(root), "s")
    # A link to a file inside the tree is that file, read once; links out and to folders are not followed.
    assert source_files(docs) == [str(root / n) for n in ("inside.txt", "real/r.txt")]


def test_fifo_is_not_read(tmp_path, no_citations):
    write(tmp_path / "a.txt")
    os.mkfifo(tmp_path / "pipe.txt")
    docs, _ = chunker.chunk_directory(str(tmp_path), "s")
    assert source_files(docs) == [str(tmp_path / "a.txt")]


# --- citations --------------------------------------------------------------------------------

BIB = """@article{smith2020,
  author = {Smith, John and Jones, Mary},
  title = {Deep Things},
  year = {2020},
  journal = {Journal},
}
"""


def test_bibliography_files_are_collected_and_matched(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "lib" / "Refs.BIB", BIB)
    write(tmp_path / "lib" / ".bib", "@misc{other, title = {Other}}")
    write(tmp_path / "lib" / "papers" / "smith2020.txt", "text of the paper")
    write(tmp_path / "lib" / "Jones_2019_Field_Notes.md", "notes")
    write(tmp_path / "lib" / "plain.txt", "nothing to cite")
    docs, citations = chunker.chunk_directory("lib", "s")
    paper_place, notes_place = placed(tmp_path, ["lib/papers/smith2020.txt", "lib/Jones_2019_Field_Notes.md"])
    assert source_files(docs) == placed(tmp_path, ["lib/Jones_2019_Field_Notes.md", "lib/Refs.BIB", "lib/plain.txt",
                                                   "lib/papers/smith2020.txt"])
    assert set(citations) == {paper_place, notes_place}
    paper = citations[paper_place]
    assert (paper["key"], paper["author_short"], paper["year"], paper["journal"]) == (
        "smith2020", "Smith & Jones", "2020", "Journal")
    assert paper["raw_bibtex"].startswith("@article{smith2020")
    notes = citations[notes_place]
    assert (notes["author"], notes["year"], notes["title"]) == ("Jones", "2019", "Field Notes")


def test_build_citations_calls(tmp_path, monkeypatch):
    import vexo_retrieval.citations as citations

    calls = []
    monkeypatch.setattr(citations, "parse_bibtex", lambda text: calls.append(("parse", text)) or ["E1", "E2"])
    monkeypatch.setattr(citations, "match_bib_to_files",
                        lambda entries, files: calls.append(("match", entries, sorted(files))) or {"a.txt": {"k": 1}})
    monkeypatch.setattr(citations, "extract_from_filename",
                        lambda name: calls.append(("name", name)) or ({"t": name} if name == "b.txt" else None))
    bib = tmp_path / "x.bib"
    bib.write_bytes(b"one\r\ntwo\rthree \xe9")
    docs = [{"source_file": "a.txt"}, {"source_file": "dir/b.txt"}, {"source_file": "a.txt"}, {"source_file": ""},
            {"source_file": "c.txt"}]
    result = chunker._build_citations([str(tmp_path / "missing.bib"), str(bib)], docs)
    assert result == {"a.txt": {"k": 1}, "dir/b.txt": {"t": "b.txt"}}
    assert calls[0] == ("parse", "one\ntwo\nthree \xe9")  # as its chunks read it: windows-1252
    assert calls[1] == ("match", ["E1", "E2"], ["a.txt", "c.txt", "dir/b.txt"])
    assert sorted(calls[2:]) == [("name", "b.txt"), ("name", "c.txt")]


ACCENTED_BIB = """@article{mueller2021,
  author = {M\u00fcller, J\u00fcrgen and \u0160koda, Ana},
  title = {Stra\u00dfen in K\u00f6ln},
  year = {2021},
}
"""


@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig", "cp1252", "utf-16"])
def test_a_bibliography_gives_its_entries_the_words_its_chunks_hold(tmp_path, monkeypatch, encoding):
    """Its entries were decoded alone, as UTF-8 with U+FFFD: a Latin-1 file's authors lost their
    accented letters in the citations while its own chunks kept them."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "refs.bib").write_bytes(ACCENTED_BIB.encode(encoding))  # Š is 0x8A in cp1252
    write(tmp_path / "lib" / "mueller2021.txt", "text of the paper")
    docs, citations = chunker.chunk_directory("lib", "s")
    [paper_place] = placed(tmp_path, ["lib/mueller2021.txt"])
    entry = citations[paper_place]
    assert (entry["author_short"], entry["title"]) == ("M\u00fcller & \u0160koda", "Stra\u00dfen in K\u00f6ln")
    assert entry["raw_bibtex"].startswith("@article{mueller2021")
    [bib_chunk] = [d["text"] for d in docs if d["source_file"].endswith("refs.bib")]
    assert "M\u00fcller, J\u00fcrgen and \u0160koda" in bib_chunk and "\ufeff" not in bib_chunk


def test_build_citations_without_bibliography_uses_file_names_only(monkeypatch):
    import vexo_retrieval.citations as citations

    monkeypatch.setattr(citations, "match_bib_to_files", lambda *a: pytest.fail("matcher called"))
    result = chunker._build_citations([], [{"source_file": "p/2101.00001v2.txt"}, {"source_file": "p/x.txt"}])
    assert result == {"p/2101.00001v2.txt": {"arxiv_id": "2101.00001"}}


def test_parser_error_ends_the_ingestion(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "d" / "refs.bib", "@article{broken, title = {never closed")
    with pytest.raises(ValueError, match="BibTeX"):
        chunker.chunk_directory("d", "s")


# --- clone_and_chunk --------------------------------------------------------------------------

from git_server import commit_all, git, git_server, make_repo  # noqa: E402,F401
from process_waits import ended_within  # noqa: E402


@pytest.fixture
def package_beside(tmp_path, monkeypatch):
    """Points the chunker's own location into tmp_path, so `_repos` is made there."""
    package = tmp_path / "site" / "vexo_retrieval"
    package.mkdir(parents=True)
    module_file = package / "chunker.so"
    module_file.write_bytes(b"")
    monkeypatch.setattr(chunker, "__file__", str(module_file))
    return tmp_path / "site" / "_repos"


def test_clone_and_chunk_repository(git_server, package_beside, no_citations):
    make_repo(git_server.root / "org" / "tool.git", {"README.md": "Hello from the tool.", "src/main.py": "print(1)",
                                                    "build/out.txt": "skip me"})
    url = git_server.url("org/tool.git")
    clone_dir, docs, citations = chunker.clone_and_chunk(url, "tool-src")
    assert clone_dir == str(package_beside / f"tool-{path_hash(url)}")
    assert source_files(docs) == [f"{clone_dir}/README.md", f"{clone_dir}/src/main.py"]
    assert docs[0]["doc_id"] == f"{path_hash(clone_dir + '/README.md')}:README.md:0"
    assert docs[0]["title"] == "README.md" and docs[0]["line"] == 1 and docs[0]["source_name"] == "tool-src"
    assert citations == {}


@pytest.mark.parametrize("suffix, folder", [("/org/tool.git", "tool"), ("/org/tool", "tool"), ("/org/tool/", "tool"),
                                            ("/org/tool.GIT", "tool.GIT")])
def test_clone_folders_are_keyed_by_the_whole_url(git_server, package_beside, no_citations, suffix, folder):
    make_repo(git_server.root / "first" / suffix.strip("/"), {"a.txt": "first repository"})
    url = git_server.url("first" + suffix)
    clone_dir, docs, _ = chunker.clone_and_chunk(url, "s")
    assert clone_dir == str(package_beside / f"{folder}-{path_hash(url)}")
    assert chunker._clone_folder_name(url) == f"{folder}-{path_hash(url)}"
    # A second repository of the same name gets its own clone, not the first one's files.
    make_repo(git_server.root / "second" / suffix.strip("/"), {"b.txt": "second repository"})
    again, docs_again, _ = chunker.clone_and_chunk(git_server.url("second" + suffix), "s")
    assert again != clone_dir and source_files(docs_again) == [f"{again}/b.txt"]


def test_ingesting_again_fetches_the_repository_anew(git_server, package_beside, no_citations):
    repo = make_repo(git_server.root / "tool", {"a.txt": "one", "gone.txt": "deleted later"})
    clone_dir, docs, _ = chunker.clone_and_chunk(git_server.url("tool"), "s")
    (repo / "a.txt").write_text("two")
    (repo / "gone.txt").unlink()
    commit_all(repo, "second")
    again, docs, _ = chunker.clone_and_chunk(git_server.url("tool"), "s")
    assert again == clone_dir and [d["text"] for d in docs] == ["two"]
    count = subprocess.run(["git", "rev-list", "--count", "HEAD"], cwd=clone_dir, capture_output=True, text=True)
    assert count.stdout.strip() == "1"
    assert sorted(os.listdir(package_beside)) == [os.path.basename(clone_dir)]  # no swap folder left


def test_given_folder_that_is_not_our_clone_is_used_as_it_stands(tmp_path, git_server, no_citations):
    make_repo(git_server.root / "tool", {"a.txt": "served"})
    given = tmp_path / "elsewhere"
    write(given / "mine.txt", "the caller's own files")
    result = chunker.clone_and_chunk(git_url=git_server.url("tool"), source_name="s", clone_dir=str(given))
    assert result[0] == str(given) and source_files(result[1]) == [f"{given}/mine.txt"]


@pytest.mark.parametrize("local", ["path", "file://"])
def test_local_and_file_transports_are_refused(tmp_path, package_beside, no_citations, local, monkeypatch):
    repo = make_repo(tmp_path / "local" / "tool", {"a.txt": "words"})
    # The user's own configuration cannot widen what the clone may use.
    monkeypatch.setenv("GIT_CONFIG_COUNT", "1")
    monkeypatch.setenv("GIT_CONFIG_KEY_0", "protocol.allow")
    monkeypatch.setenv("GIT_CONFIG_VALUE_0", "always")
    url = str(repo) if local == "path" else "file://" + str(repo)
    with pytest.raises(subprocess.CalledProcessError) as failure:
        chunker.clone_and_chunk(url, "s")
    assert "not allowed" in failure.value.stderr
    assert not package_beside.exists() or not any(package_beside.iterdir())


def test_ext_transport_never_runs_its_command(tmp_path, package_beside, no_citations):
    marker = tmp_path / "ran"
    with pytest.raises(subprocess.CalledProcessError):
        chunker.clone_and_chunk(f"ext::sh -c touch% {marker}", "s", str(tmp_path / "clone"))
    assert not marker.exists()


def test_failed_clone_raises_with_status_and_output(tmp_path, git_server, package_beside, no_citations):
    url = git_server.url("no-such-repo")
    with pytest.raises(subprocess.CalledProcessError) as failure:
        chunker.clone_and_chunk(url, "s")
    error = failure.value
    folder = str(package_beside / chunker._clone_folder_name(url))
    assert error.returncode != 0
    assert error.cmd[:2] == ["git", "-c"] and error.cmd[-5:] == ["--depth=1", "--no-recurse-submodules", "--",
                                                                  url, folder]
    assert "protocol.allow=never" in error.cmd and "protocol.ext.allow=always" not in error.cmd
    assert "no-such-repo" in error.stderr
    assert os.listdir(package_beside) == []


@pytest.mark.parametrize(
    "url", ["--upload-pack=touch /tmp/x", "-x", "https://example.com/..", "https://example.com/.", "/", "x/.git", "",
            "https://alice:s3cret@example.com/.git"]
)
def test_unsafe_or_nameless_urls_are_refused(package_beside, url):
    with pytest.raises(ValueError) as refused:
        chunker.clone_and_chunk(url, "s")
    assert "s3cret" not in str(refused.value)  # the refusal names the address without its password
    assert not package_beside.exists() or not any(package_beside.iterdir())


def test_missing_git_program(tmp_path, package_beside, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "empty-bin"))
    with pytest.raises(FileNotFoundError):
        chunker.clone_and_chunk("https://example.com/repo.git", "s")


def test_repos_folder_that_cannot_be_made(tmp_path, package_beside):
    package_beside.write_text("a file where the folder should be")
    with pytest.raises(OSError):
        chunker.clone_and_chunk("https://example.com/repo.git", "s")


def fake_git(tmp_path, monkeypatch, body):
    bin_dir = tmp_path / "bin"
    program = write(bin_dir / "git", "#!/bin/sh\n" + body)
    program.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")


def test_git_gets_no_terminal_input_no_prompt_and_our_protocol_list(tmp_path, package_beside, monkeypatch):
    fake_git(tmp_path, monkeypatch, 'echo "prompt:$GIT_TERMINAL_PROMPT"\necho "allow:$GIT_ALLOW_PROTOCOL"\n'
                                    'echo "stdin:$(cat)"\nexit 3\n')
    monkeypatch.setenv("GIT_ALLOW_PROTOCOL", "ext:file")
    read_end, write_end = os.pipe()
    os.write(write_end, b"caller input")
    os.close(write_end)
    saved_stdin = os.dup(0)
    os.dup2(read_end, 0)
    try:
        with pytest.raises(subprocess.CalledProcessError) as failure:
            chunker.clone_and_chunk("https://example.com/org/tool.git", "s")
    finally:
        os.dup2(saved_stdin, 0)
        os.close(saved_stdin)
        os.close(read_end)
    assert failure.value.returncode == 3
    assert failure.value.stdout.splitlines() == ["prompt:0", "allow:https:http:ssh:git", "stdin:"]


def test_a_clone_that_hangs_is_killed_with_what_it_started(tmp_path, package_beside, monkeypatch):
    pid_file = tmp_path / "child.pid"
    # git starts a helper that would outlive it; both must be gone after the deadline. On a busy
    # machine the deadline may pass before the helper is started: then a longer one is tried.
    fake_git(tmp_path, monkeypatch, f"sleep 300 &\necho $! > {pid_file}.tmp\nmv {pid_file}.tmp {pid_file}\nsleep 300\n")
    for deadline in (0.5, 2, 8, 30):
        monkeypatch.setattr(chunker, "_GIT_TIMEOUT", deadline)
        with pytest.raises(subprocess.TimeoutExpired):
            chunker.clone_and_chunk("https://example.com/org/slow.git", "s")
        if pid_file.exists():
            break
    assert ended_within(int(pid_file.read_text()), 60), "the clone's helper process still runs"
    assert not package_beside.exists() or os.listdir(package_beside) == []


@pytest.mark.parametrize("files, setting, value, refusal", [
    ({"a.txt": "one", "b.txt": "two", "c/d.txt": "three"}, "GIT_MAX_FILES", 3, None),
    ({"a.txt": "one", "b.txt": "two", "c/d.txt": "three"}, "GIT_MAX_FILES", 2, " holds more than 2 files"),
    # A folder told many times over: each of its files counts every time.
    ({f"copy{k}/{name}.txt": "same" for k in range(20) for name in "vwxyz"}, "GIT_MAX_FILES", 99,
     " holds more than 99 files"),
    ({"a.txt": "x" * 60, "b.txt": "y" * 40}, "GIT_MAX_BYTES", 100, None),
    ({"a.txt": "x" * 60, "b.txt": "y" * 40}, "GIT_MAX_BYTES", 99, "'s files take more than 99 bytes"),
], ids=["files-at-the-bound", "files-over", "repeated-folder-over", "bytes-at-the-bound", "bytes-over"])
@pytest.mark.parametrize("folder", ["in _repos", "given"])
def test_a_clone_is_bounded_by_files_and_bytes(tmp_path, git_server, package_beside, no_citations, monkeypatch,
                                               files, setting, value, refusal, folder):
    make_repo(git_server.root / "tool", files)
    monkeypatch.setattr(chunker, setting, value)
    given = str(tmp_path / "given" / "tool") if folder == "given" else None
    if refusal is None:
        clone_dir, docs, _ = chunker.clone_and_chunk(git_server.url("tool"), "s", given)
        assert sorted(d["source_file"] for d in docs) == sorted(f"{clone_dir}/{rel}" for rel in files)
        return
    with pytest.raises(ValueError) as refused:
        chunker.clone_and_chunk(git_server.url("tool"), "s", given)
    assert str(refused.value) == f"git clone refused: the repository{refusal} (chunker.{setting})"
    assert not package_beside.exists() or os.listdir(package_beside) == []
    assert not (tmp_path / "given").exists() or os.listdir(tmp_path / "given") == []


def test_a_clone_whose_download_passes_the_bound_is_stopped_there(tmp_path, git_server, package_beside,
                                                                  no_citations, monkeypatch):
    """What git writes (its pack) may pass the bytes bound by an eighth and 1 MiB: a file of 2 MB of
    noise stops the download itself, before the repository's listing is ever read."""
    make_repo(git_server.root / "tool", {"a.txt": "words"})
    (git_server.root / "tool" / "noise.bin").write_bytes(random.Random(5).randbytes(2_000_000))
    commit_all(git_server.root / "tool", "noise")
    monkeypatch.setattr(chunker, "GIT_MAX_BYTES", 4096)
    with pytest.raises(ValueError) as refused:
        chunker.clone_and_chunk(git_server.url("tool"), "s")
    assert str(refused.value) == ("git clone refused: the repository takes more than 4096 bytes "
                                  f"(chunker.GIT_MAX_BYTES): its download passed {4096 + 512 + (1 << 20)} bytes")
    assert os.listdir(package_beside) == []


def test_clone_bounds_by_default():
    assert (chunker.GIT_MAX_FILES, chunker.GIT_MAX_BYTES) == (100_000, 1 << 30)


def test_module_binds_the_readers():
    import vexo_retrieval.readers as readers

    assert chunker.TEXT_EXTENSIONS is readers.ALL_EXTENSIONS is chunker.ALL_EXTENSIONS
    assert chunker.read_file is readers.read_file
    assert chunker.SKIP_DIRS == frozenset({".git", "__pycache__", "node_modules", ".venv", "venv", ".tox",
                                           ".mypy_cache", ".pytest_cache", "dist", "build", ".eggs"})
    assert isinstance(chunker.SKIP_DIRS, frozenset)
