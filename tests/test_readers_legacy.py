"""Legacy Word (.doc) through a stand-in antiword and the compound-file salvage, Rich Text (.rtf)
and subtitles (.srt, .vtt)."""

import os
import signal
import stat
import subprocess
import sys
import time

import pytest

from compound_fixtures import compound_file, word97_file
from process_waits import ended_within
from vexo_retrieval import readers


def stand_in_antiword(tmp_path, script):
    """Puts an `antiword` of our own first on PATH; it writes what `script` (sh) prints."""
    folder = tmp_path / "bin"
    folder.mkdir(exist_ok=True)
    program = folder / "antiword"
    program.write_text("#!/bin/sh\n" + script + "\n")
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    return str(folder)


@pytest.fixture
def no_antiword(tmp_path, monkeypatch):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))


def word_file(tmp_path, stream, name="w.doc"):
    path = tmp_path / name
    path.write_bytes(compound_file({"WordDocument": stream}))
    return str(path)


# ---------------------------------------------------------------- .doc

def test_doc_takes_antiword_output_unchanged(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", stand_in_antiword(tmp_path, "printf 'Heading\\r\\n\\nBody text \\342\\202\\254\\n\\n'"))
    path = word_file(tmp_path, b"ignored")
    assert readers.read_file(path) == ("Heading\n\nBody text \u20ac\n\n", "doc")


@pytest.mark.parametrize("script", ["printf '  \\n\\t'", "echo broken >&2; exit 3"])
def test_doc_salvages_when_antiword_gives_nothing(tmp_path, monkeypatch, script):
    monkeypatch.setenv("PATH", stand_in_antiword(tmp_path, script))
    stream = b"\x01\x02Legacy  text\x00\x00\x00\xe9more words here\tand\ttabs\x7f"
    assert readers.read_doc(word_file(tmp_path, stream)) == ("Legacy  text\nmore words here\tand\ttabs", "doc")


def test_doc_path_is_never_an_option(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", stand_in_antiword(tmp_path, 'printf "%s|" "$@"; printf "$#"'))
    monkeypatch.chdir(tmp_path)
    word_file(tmp_path, b"x", name="-dash.doc")
    assert readers.read_doc("-dash.doc") == ("./-dash.doc|1", "doc")


@pytest.mark.parametrize("length, ok", [(21, True), (20, False)])
def test_doc_salvage_needs_more_than_20_characters(tmp_path, no_antiword, length, ok):
    text = ("x" * length).encode()
    expected = ("x" * length, "doc") if ok else ("", readers.read_doc(str(tmp_path / "none.doc"))[1])
    assert readers.read_doc(word_file(tmp_path, b"\0\0\0" + text + b"   ")) == expected


def test_doc_needs_label_cases(tmp_path, no_antiword, monkeypatch):
    rtf_named_doc = tmp_path / "r.doc"
    rtf_named_doc.write_text(r"{\rtf1 this is really rich text, long enough to count}")
    no_stream = tmp_path / "n.doc"
    no_stream.write_bytes(compound_file({"Other": b"a long stream of printable words"}))
    for path in (str(rtf_named_doc), str(no_stream), str(tmp_path / "missing.doc")):
        text, label = readers.read_doc(path)
        assert text == "" and label.startswith("needs: ") and "antiword" in label and "olefile" in label
    monkeypatch.setattr(readers, "HAS_OLEFILE", False)
    assert readers.read_doc(word_file(tmp_path, b"plenty of printable salvage text"))[1].startswith("needs: ")


def test_doc_real_antiword_on_a_file_it_rejects(tmp_path):
    """The installed antiword refuses a non-Word file and nothing can be salvaged: its own words are
    the reason, not a hint to install what is installed."""
    path = tmp_path / "plain.doc"
    path.write_text("just text, not a Word document at all")
    assert readers.read_doc(str(path)) == ("", "doc_error: antiword: the file is not a Word Document.")


@pytest.mark.parametrize("script,label", [
    ("echo 'first line' >&2; echo \"$1: damaged beyond repair\" >&2; exit 2", "doc_error: antiword: the file: damaged"
                                                                           " beyond repair"),
    ("exit 3", "doc_error: antiword: it ended with status 3"),
    ("echo '   '", "doc_error: antiword found no text"),
])
def test_doc_says_why_antiword_gave_no_text(tmp_path, monkeypatch, script, label):
    monkeypatch.setenv("PATH", stand_in_antiword(tmp_path, script))
    path = tmp_path / "plain.doc"
    path.write_text("not a compound file")
    assert readers.read_doc(str(path)) == ("", label)


@pytest.mark.parametrize("road", ["in process", "worker"])
def test_antiword_runs_under_limits_of_its_own(tmp_path, monkeypatch, road):
    """antiword may use 128 MB and 8 bytes per byte of the document, and 30 s of CPU, whatever the
    reading process may: it does not inherit the worker's larger allowance."""
    monkeypatch.setenv("PATH", stand_in_antiword(tmp_path, 'echo "$(ulimit -v) KB $(ulimit -t) s"') + os.pathsep +
                       os.environ["PATH"])
    path = word_file(tmp_path, b"ignored")
    allowed_kb = ((128 << 20) + 8 * os.path.getsize(path)) // 1024
    read = readers.read_doc if road == "in process" else readers.read_file
    assert read(path) == (f"{allowed_kb} KB 30 s\n", "doc")


READ_ONE = """
import sys
from vexo_retrieval import readers
(readers.read_doc if sys.argv[2] == "in process" else readers.read_file)(sys.argv[1])
"""


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def wait_for_pid_file(path, reader, seconds=120):
    """The pid the stand-in wrote once it runs; fails if the reading process ends first."""
    give_up = time.monotonic() + seconds
    while time.monotonic() < give_up:
        if path.exists() and path.read_text().endswith("\n"):
            return int(path.read_text())
        assert reader.poll() is None, f"the reading process ended first: {reader.communicate()}"
        time.sleep(0.02)
    pytest.fail("antiword was never started")


@pytest.mark.parametrize("road, killed", [("in process", "reader"), ("worker", "reader"), ("worker", "host")])
def test_antiword_ends_with_the_process_that_reads(tmp_path, road, killed):
    """SIGKILL to the process that started antiword (the caller itself, or its read worker), or to
    the host of that worker, mid-read: antiword and anything between it and the killed process end
    too, instead of running on under init."""
    pid_file = tmp_path / "antiword.pid"
    folder = stand_in_antiword(tmp_path, f'echo $$ > "{pid_file}"; exec sleep 600')
    path = word_file(tmp_path, b"ignored")
    env = dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"])
    host = subprocess.Popen([sys.executable, "-c", READ_ONE, path, road], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    antiword = None
    try:
        antiword = wait_for_pid_file(pid_file, host)
        chain = [antiword]
        while chain[-1] != host.pid and chain[-1] > 1:
            chain.append(parent_of(chain[-1]))
        assert chain[-1] == host.pid, chain
        target = host.pid if road == "in process" or killed == "host" else chain[-2]
        os.kill(target, signal.SIGKILL)
        left = [pid for pid in chain[:chain.index(target)] if not ended_within(pid, 60)]
        assert left == [], f"still running after the reading process {target} was killed: {left}"
    finally:
        host.kill()
        host.communicate()
        if antiword and not ended_within(antiword, 0):
            os.kill(antiword, signal.SIGKILL)


def text_budget(path):
    """The text antiword may print for the file: 8 bytes a byte of it, a file under 1 MiB counting
    as 1 MiB, within the readers' text budget (64 times the size and 16 MiB, under 512 MiB)."""
    size = os.path.getsize(path)
    return min(8 * max(size, 1 << 20), 64 * size + (16 << 20), 512 << 20)


@pytest.mark.parametrize("extra, cut", [(0, False), (1, True)], ids=["at the budget", "one byte over"])
@pytest.mark.parametrize("road", ["in process", "worker"])
def test_antiword_output_is_read_up_to_the_text_budget(tmp_path, monkeypatch, road, extra, cut):
    path = word_file(tmp_path, b"ignored")
    printed = text_budget(path) + extra
    monkeypatch.setenv("PATH", stand_in_antiword(tmp_path, f"head -c {printed} /dev/zero | tr '\\0' w") +
                       os.pathsep + os.environ["PATH"])
    text, label = (readers.read_doc if road == "in process" else readers.read_file)(path)
    assert text == "w" * text_budget(path)
    assert label == (f"doc; left out: the text past {text_budget(path)} bytes (over the text budget)" if cut else "doc")


def test_antiword_that_prints_without_end_is_ended_at_the_budget(tmp_path, monkeypatch):
    pid_file = tmp_path / "antiword.pid"
    path = word_file(tmp_path, b"ignored")
    budget = text_budget(path)
    # Lines of a two-byte character, after a lead chosen so that one such character lies across the
    # budget: the part before it stays, whole characters only.
    lead = (budget - 2) % 3 + 1
    monkeypatch.setenv("PATH", stand_in_antiword(
        tmp_path, f'echo $$ > "{pid_file}"; printf %{lead}s "" | tr " " w; exec yes "$(printf \'\\303\\251\')"') +
        os.pathsep + os.environ["PATH"])
    text, label = readers.read_doc(path)
    assert label == f"doc; left out: the text past {budget} bytes (over the text budget)"
    assert text == "w" * lead + "\u00e9\n" * ((budget - lead) // 3) and len(text.encode()) == budget - 1
    assert ended_within(int(pid_file.read_text()), 60), "antiword still runs"


def test_real_antiword_on_pieces_that_repeat_one_span(tmp_path):
    """Every piece of the document points at one 4 KB span: antiword would print it 3,000 times
    (12 MB) from a file of 52 KB; the read stops at 8 MiB."""
    span = ("Harbour fees were paid in March by Kestrel Bay. " * 90)[:4096]
    path = tmp_path / "repeats.doc"
    path.write_bytes(word97_file(span, pieces=3000))
    text, label = readers.read_file(str(path))
    assert label == f"doc; left out: the text past {text_budget(path)} bytes (over the text budget)"
    assert text.startswith("\nHarbour fees were paid in March") and len(text.encode()) <= text_budget(path)
    few = tmp_path / "few.doc"
    few.write_bytes(word97_file(span, pieces=2))
    text, label = readers.read_file(str(few))
    assert label == "doc" and text.split().count("Kestrel") == 2 * span.count("Kestrel")


# ---------------------------------------------------------------- .rtf

@pytest.mark.parametrize("rtf, expected", [
    (r"{\rtf1\ansi{\fonttbl{\f0 Arial;}}{\colortbl;\red0;}\f0 Hello\par World}", "Hello\nWorld"),
    (r"{\rtf1 caf\'e9 \'93q\'94}", "café “q”"),
    (r"{\rtf1\ansicpg1250 \'9a\'e8}", "šč"),
    (r"{\rtf1\uc1 \u8364? and \u-3913?x}", "€ and \uf0b7x"),
    (r"{\rtf1 \uc2 \u233XYz}", "éz"),
    (r"{\rtf1 {\*\generator Writer;}{\info{\title T}}kept\tab cell\cell row\row}", "kept\tcell|row\n"),
    (r"{\rtf1 a\~b \{c\} d\\e \emdash\bullet}", "a\u00a0b {c} d\\e \u2014\u2022"),
    (r"{\rtf1 {\field{\*\fldinst HYPERLINK x}{\fldrslt link text}}}", "link text"),
    (r"{\rtf1 \b bold\b0  plain} stray} after", "bold plain stray after"),
    (r"{\rtf1\ansi\deff0}", ""),
    (r"{\rtf1 before {\pict\bin5 }}{\x} after}", "before  after"),  # binary data holds no groups
])
def test_rtf_conversion(tmp_path, rtf, expected):
    path = tmp_path / "a.rtf"
    path.write_text(rtf, encoding="utf-8")
    assert readers.read_file(str(path)) == (expected, "rtf")


def test_rtf_line_ends_bad_bytes_and_deep_groups(tmp_path):
    path = tmp_path / "b.rtf"
    path.write_bytes(b"{\\rtf1 one\r\ntwo\\\r\nthree \xff}")
    assert readers.read_rtf(str(path)) == ("onetwo\nthree \ufffd", "rtf")
    deep = tmp_path / "deep.rtf"
    deep.write_text("{\\rtf1 " + "{" * 20000 + "inside" + "}" * 20000 + " out}")
    assert readers.read_rtf(str(deep)) == ("inside out", "rtf")
    text, label = readers.read_rtf(str(tmp_path / "gone.rtf"))
    assert text == "" and label.startswith("rtf_error: [Errno 2]")


def test_rtf_needs_label(tmp_path, monkeypatch):
    monkeypatch.setattr(readers, "HAS_STRIPRTF", False)
    text, label = readers.read_rtf(str(tmp_path / "x.rtf"))
    assert text == "" and label.startswith("needs: ") and "striprtf" in label


# ---------------------------------------------------------------- subtitles

SRT = "1\n00:00:01,000 --> 00:00:02,000\nHello <i>there</i>\nsecond line\n\n2\n00:00:03,000 --> 00:00:04,000\n42\n10:30 is late\nHello <i>there</i>\n"
VTT = ("WEBVTT - header\nKind: captions\n\nNOTE a comment\n\nintro\n01:02.000 --> 01:03.000 align:start\n"
       "<v Bob>It w<i>or</i>ks</v>\n\n3\n00:00:05.000 --> 00:00:06.000\n<b> </b>\n<b></b>\n<c.x>&amp; more</c>\n")


@pytest.mark.parametrize("name, data, expected", [
    ("a.srt", SRT, ("Hello there\nsecond line\nHello there", "srt")),
    ("b.vtt", VTT, ("Kind: captions\nNOTE a comment\nintro\nIt works\n \n&amp; more", "vtt")),
    ("Movie.SRT", "1\n00:00:01,000 --> 00:00:02,000\n", ("", "SRT")),
    # the mark is no part of the first line, so the header it stands before is dropped as usual
    ("bom.vtt", "\ufeffWEBVTT\n\nline", ("line", "vtt")),
    ("bom.srt", "\ufeff1\n00:00:01,000 --> 00:00:02,000\nline", ("line", "srt")),
    ("sup.srt", "\u00b9\u00b2\n<b>3</b>\n\u0663\u0664:\u0661\u0662 x\n", ("3", "srt")),
    ("crlf.srt", "1\r\n00:00:01,000 --> 00:00:02,000\r\nwords\r\n", ("words", "srt")),
])
def test_subtitles(tmp_path, name, data, expected):
    path = tmp_path / name
    path.write_text(data, encoding="utf-8", newline="")
    assert readers.read_file(str(path)) == expected


# Subtitle files as players and editors save them: most of those on the web in windows-1252,
# Windows tools in UTF-16 with a mark.
@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig", "cp1252", "utf-16", "utf-16-be with a mark", "utf-32"])
def test_subtitles_in_the_encodings_they_are_saved_in(tmp_path, encoding):
    text = "1\r\n00:00:01,000 --> 00:00:02,000\r\nCafé crème, <i>“très”</i> bien\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nÀ bientôt\r\n"
    data = b"\xfe\xff" + text.encode("utf-16-be") if encoding.endswith("with a mark") else text.encode(encoding)
    path = tmp_path / "film.srt"
    path.write_bytes(data)
    assert readers.read_subtitle(str(path)) == ("Café crème, “très” bien\nÀ bientôt", "srt")


def test_subtitle_stray_byte_and_missing(tmp_path):
    path = tmp_path / "x.srt"
    path.write_bytes(b"caf\xe9\n")
    assert readers.read_subtitle(str(path)) == ("café", "srt")
    assert readers.read_subtitle(str(tmp_path / "none.srt")) == ("", "read_error")


def test_doc_antiword_that_cannot_start_or_writes_bad_text_reaches_the_caller(tmp_path, monkeypatch):
    folder = stand_in_antiword(tmp_path, "printf 'caf\\351'")
    monkeypatch.setenv("PATH", folder)
    path = word_file(tmp_path, b"plenty of printable salvage text here")
    with pytest.raises(ValueError, match="not valid UTF-8"):
        readers.read_file(path)
    os.chmod(os.path.join(folder, "antiword"), 0o644)
    # PermissionError once a module that translates system errors is loaded, else RuntimeError
    with pytest.raises((PermissionError, RuntimeError)):
        readers.read_doc(path)
