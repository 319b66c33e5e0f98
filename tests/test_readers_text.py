"""Plain text reading and HTML stripping."""

import random

import pytest

import office_reference as ref
from readers_fixtures import readers  # noqa: F401  (fixture)


@pytest.mark.parametrize("name, data, expected", [
    ("empty.txt", b"", ("", "txt")),
    ("README", b"read me", ("read me", "")),
    ("notes.MD", b"# notes", ("# notes", "MD")),
    (".profile", b"x", ("x", "")),
    ("data.tar.gz", b"x", ("x", "gz")),
    # A byte-order mark is no text, whatever follows it; only the first is a mark.
    ("bom.txt", b"\xef\xbb\xbfhi", ("hi", "txt")),
    ("bom.md", b"\xef\xbb\xbf# Opening\r\n", ("# Opening\n", "md")),
    # The mark settles the encoding: a byte that is no UTF-8 after it is one U+FFFD.
    ("bom_latin.txt", b"\xef\xbb\xbfcaf\xe9", ("caf\ufffd", "txt")),
    ("bom_twice.txt", b"\xef\xbb\xbf\xef\xbb\xbfx", ("\ufeffx", "txt")),
    ("crlf.txt", b"a\r\nb\rc\n\r\n", ("a\nb\nc\n\n", "txt")),
    ("cr_runs.txt", b"\r\r\n\rx\r", ("\n\n\nx\n", "txt")),
    ("latin.txt", b"\xe9", ("\u00e9", "txt")),
    # Bytes that are no UTF-8 are windows-1252, its five undefined bytes Latin-1.
    ("cp1252.txt", b"\x80\x9f\x93q\x94 \x9cuvre", ("\u20ac\u0178\u201cq\u201d \u0153uvre", "txt")),
    ("undefined.txt", b"\x81\x8d\x8f\x90\x9d\xe9", ("\x81\x8d\x8f\x90\x9d\xe9", "txt")),
    ("utf16.txt", "hi".encode("utf-16"), ("hi", "txt")),
    ("utf16be.txt", b"\xfe\xff" + "a\r\n😀".encode("utf-16-be"), ("a\n😀", "txt")),
    ("utf32.txt", "hi 日本".encode("utf-32"), ("hi 日本", "txt")),
    ("utf32be.txt", b"\x00\x00\xfe\xff" + "x\ry".encode("utf-32-be"), ("x\ny", "txt")),
    ("utf16_lone.txt", b"\xff\xfe\x00\xd8a\x00\x00", ("\ufffda\ufffd", "txt")),
    ("utf32_beyond.txt", b"\xff\xfe\x00\x00\x00\x00\x11\x00A\x00\x00\x00", ("\ufffdA", "txt")),
    ("bom_only.txt", b"\xff\xfe", ("", "txt")),
    ("overlong.txt", b"\xc0\xaf", ("\xc0\xaf", "txt")),
    ("surrogate.txt", b"\xed\xa0\x80", ("\xed\xa0\u20ac", "txt")),
    ("beyond.txt", b"\xf4\x90\x80\x80", ("\xf4\x90\u20ac\u20ac", "txt")),
    ("mixed.txt", "é".encode() + b"\xe9", ("\xc3\xa9\xe9", "txt")),
    ("utf8.txt", "naïve — 日本 😀".encode(), ("naïve — 日本 😀", "txt")),
    ("crlf_latin.txt", b"\xe9\r\n", ("\xe9\n", "txt")),
])
def test_read_text(tmp_path, readers, name, data, expected):
    path = tmp_path / name
    path.write_bytes(data)
    assert readers._read_text(str(path)) == expected


def test_read_text_failures(tmp_path, readers, monkeypatch):
    assert readers._read_text(str(tmp_path)) == ("", "read_error")
    assert readers._read_text(str(tmp_path / "missing.txt")) == ("", "read_error")
    big = tmp_path / "big.txt"
    big.write_bytes(b"x" * 2000)
    monkeypatch.setattr(readers, "_MAX_FILE_BYTES", 1000)
    assert readers._read_text(str(big)) == ("", "read_error: the file is larger than 1000 bytes")


@pytest.mark.parametrize("name", ["notes.txt", "config.yaml"])  # in this process; in a read worker
@pytest.mark.parametrize("limit, size, label", [
    (1 << 20, 1 << 20, None),
    (1 << 20, (1 << 20) + 1, "read_error: the file is larger than 1 MiB"),
    (3 << 10, (3 << 10) + 1, "read_error: the file is larger than 3 KiB"),
    (512 << 20, (512 << 20) + 1, "read_error: the file is larger than 512 MiB"),
])
def test_read_limit_says_itself(tmp_path, readers, monkeypatch, name, limit, size, label):
    path = tmp_path / name
    if size < (16 << 20):
        path.write_bytes((b"word\n" * size)[:size])
    else:
        with open(path, "wb") as f:
            f.truncate(size)  # sparse: a file over 512 MiB costs no disk
    monkeypatch.setattr(readers, "_MAX_FILE_BYTES", limit)
    text, got = readers.read_file(str(path))
    if label is None:
        assert "word" in text and not got.startswith("read_error")
    else:
        assert (text, got) == ("", label)


def test_read_text_unreadable_file(tmp_path, readers):
    import os
    import subprocess
    import sys

    path = tmp_path / "secret.txt"
    path.write_text("x")
    path.chmod(0)
    try:
        if not os.access(path, os.R_OK):
            assert readers._read_text(str(path)) == ("", "read_error")
            return
        # Root reads any file: the read runs in a process without the capabilities that let it
        # (setpriv, from util-linux), where the file's mode holds as it does for a user.
        read = ("import sys; from vexo_retrieval import readers; "
                "print(repr(readers._read_text(sys.argv[1])))")
        done = subprocess.run(["setpriv", "--bounding-set=-dac_override,-dac_read_search", sys.executable, "-c",
                               read, str(path)], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == repr(("", "read_error"))
    finally:
        path.chmod(0o600)


@pytest.mark.parametrize("markup, expected", [
    ("<p>Hello</p><p>World</p>", "Hello World"),
    ("<br/><hr>", ""),
    ("", ""),
    ("  plain \t text \n here  ", "plain text here"),
    ("Hel<b>lo</b>", "Hel lo"),
    # A title, heading or cell is never glued to the next word.
    ("<html><head><title>Alpha</title></head><body>bodyword more</body></html>", "Alpha bodyword more"),
    ("<h1>Head</h1>word<table><tr><th>Name</th><td>cell</td></tr></table>next", "Head word Name cell next"),
    ("<SCRIPT type='x'>var a = 1;</script>after", "after"),
    # A script or style never closed holds the rest of the file, as browsers and html.parser read it.
    ("<script>never closed", ""),
    ("<p>shown</p><script>var HIDDEN=1;", "shown"),
    ("<p>shown</p><style>p { color: red }", "shown"),
    ("<p>shown</p><script>var HIDDEN=1;</script", "shown"),
    ("<p>shown</p><script>var HIDDEN=1;</scr", "shown"),
    # Its end tag ends it whatever attributes or slash follow its name; they are never text.
    ("<script>var A=1;</script foo><p>after</p>", "after"),
    ("<script>var A=1;</SCRIPT\tfoo='x > y'>after", "after"),
    ("<style>p {}</style/>after", "after"),
    ("<script>var A=1;</script foo=\"never closed>after", ""),
    ("<script>var A=1;</scripts>hidden", ""),
    ("<style>p {}</style>x <script>y</script>between<script>z</script>", "x between"),
    # Comments end at "-->", attribute values at their closing quote; style and script are those
    # elements exactly, not any name that begins with them.
    ("a<!-- has > inside -->b", "a b"),
    ("<p>shown</p><!-- <div>old price 10</div> --><p>end</p>", "shown end"),
    ('<a title="x > y">linked</a> <p class=\'a>b\'>z</p>', "linked z"),
    ("<style-box>boxed words</style-box><p>after</p><style>p {}</style>", "boxed words after"),
    ("<scripts>kept</scripts> <script-x>too</script-x><script>gone</script>", "kept too"),
    # Markup that never ends runs like a tag to the next ">"; with none after it, it is text.
    ("a <!-- b > c", "a c"),
    ("a <!-- b", "a <!-- b"),
    ('a <b title="x>y', "a y"),
    ("a <![foo[ x ]]> b", "a b"),
    ("a <b", "a <b"),
    ("x &amp", "x &"),
    ('<script>x = "</p>"; never closed', ''),
    ("&lt;word&gt;", "<word>"),
    ("a&nbsp;&nbsp; b", "a b"),
    ("line\nfeed\ttab\rcr", "line feed tab cr"),
    ("1 < 2", "1 < 2"),
    ("a > b", "a > b"),
    ("<>x", "<>x"),
    ("&amp &notit; &unknown; &#65;&#x42;&#X43;", "& ¬it; &unknown; ABC"),
    ("&#0; &#128; &#xD800; &#1114112; &#1;", "\ufffd € \ufffd \ufffd"),
    ("&#99999999999999999999999999;", "\ufffd"),
    ("&lt;script&gt;kept&lt;/script&gt;", "<script>kept</script>"),
    ("a\u3000b\u00a0c\u2028d\x1ce\ufefff", "a b c d e\ufefff"),
    ("<ſcript>long s</script>x", "<ſcript>long s x"),  # "<" before a letter that is not ASCII is text
    # A "<" opens markup only before a letter, "/", "!" or "?"; any other "<" is text.
    ("<p>if a < b and c <= d then x</p>", "if a < b and c <= d then x"),
    ("<p>price <$5 today</p>", "price <$5 today"),
    ("<pre>x < y", "x < y"),
    ("<p>1 <2> 3, x<-y</p>", "1 <2> 3, x<-y"),
    ("<<b>bold</b>>", "< bold >"),
    ("a <!-- note --> b <?php x ?> c </ > d", "a b c d"),
])
def test_strip_html(readers, markup, expected):
    """Each value worked out by hand, and what the host parser's text events give outside script
    and style."""
    assert readers._strip_html(markup) == expected == ref.strip_html(markup)


def test_strip_html_agrees_with_the_host_parser_on_generated_markup(readers):
    pieces = ["<", ">", "</", "script", "SCRIPT", "style", "Style", "-box", "\u017f", "cript", " ", "\n", "\r", "\x0c",
              "\u2029", "\u0085", "\u00a0", "&", "&#", "&#x", "#", "x", "41", "9", "d800", ";", "amp", "AMP",
              "lt", "nbsp", "notin", "noti", "a" * 40, "é", "日", "\x00", "\ufeff", "&copy", "frac12", "=", "/", "!", "?",
              "$", "-", "1", "p", "<p>", "<=", "<!--", "-->", "--", "'", '"', ' title="', "<![", "CDATA[", "]]>", "if",
              "<!doctype", "<?"]
    rng = random.Random(20261214)
    for _ in range(3000):
        markup = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 30)))
        assert readers._strip_html(markup) == ref.strip_html(markup), repr(markup)


@pytest.mark.parametrize("inside", [
    'title="x > SECRET" b',                 # a quoted ">" is no end
    "title='SECRET' data-x=\"it's > that\"",
    "b=1/",                                 # a bare value's slash: no self-closing script
])
def test_a_tag_too_large_for_the_matcher_shows_nothing_of_its_inside(readers, inside):
    """1.25 million attributes are past what the pattern matcher takes; the tag is read to its
    real end by hand, on the file road and the page road alike."""
    from vexo_retrieval import site_crawler

    attributes = "a=1 " * 1_250_000
    for tag, after in (("div", "<p>after</p>"), ("script", "var SECRET=1;</script><p>after</p>")):
        markup = f"<p>before</p><{tag} {attributes}{inside}>{after}"
        assert readers._strip_html(markup) == "before after"
        assert site_crawler.strip_html(markup.encode()) == ("", "before\n\nafter")
    # One that never ends hides the rest, never its attribute text.
    markup = f'<p>before</p><div {attributes}title="x > SECRET'
    assert readers._strip_html(markup) == "before"
    assert site_crawler.strip_html(markup.encode()) == ("", "before")


def test_named_pipe_without_writer_does_not_hang(tmp_path, readers):
    import os
    import threading

    fifo = tmp_path / "pipe.txt"
    os.mkfifo(fifo)
    results = []
    reader = threading.Thread(target=lambda: results.append(readers.read_file(str(fifo))), daemon=True)
    reader.start()
    reader.join(timeout=30)
    assert results == [("", "txt")]


# ---------------------------------------------------------------- the decoding decision, item by item
# Each table's expectation is the host's codecs (and html.parser, through office_reference) on the
# same bytes, as the decision says they are read.

WINDOWS_TEXT = "“quoted” – œuvre €5, Ÿ š Œ ‘single’ — naïve café"


@pytest.mark.parametrize("name, data, expected", [
    # Windows text: the punctuation windows-1252 puts at 80-9F, never C1 controls.
    ("cp.csv", b"name,note\nann,\x93quoted\x94 \x80uro \x9cuvre\n", ("name | note\nann | “quoted” €uro œuvre", "csv")),
    ("cp.txt", WINDOWS_TEXT.encode("cp1252"), (WINDOWS_TEXT, "txt")),
    ("cp.tsv", ("a\tb\r\n" + WINDOWS_TEXT + "\tx\r\n").encode("cp1252"), ("a | b\n" + WINDOWS_TEXT + " | x", "csv")),
    # The five bytes windows-1252 leaves undefined are Latin-1; A0-FF are the same in both.
    ("undefined.txt", bytes([0x81, 0x8D, 0x8F, 0x90, 0x9D, 0xA0, 0xFF]), ("\x81\x8d\x8f\x90\x9d\xa0\xff", "txt")),
    # UTF-8 stays UTF-8: only bytes that are no UTF-8 are Windows text.
    ("utf8.csv", "a,b\n€,œ\n".encode(), ("a | b\n€ | œ", "csv")),
])
def test_windows_text_keeps_its_typography(tmp_path, readers, name, data, expected):
    path = tmp_path / name
    path.write_bytes(data)
    assert readers.read_file(str(path)) == expected


def html_file(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


# (charset the bytes are in, the head that declares it, the words)
DECLARED_PAGES = [
    ("koi8-r", '<meta charset="koi8-r">', "Привет мир"),
    ("shift_jis", '<meta http-equiv="Content-Type" content="text/html; charset=Shift_JIS">', "日本語のページ"),
    ("iso-8859-7", "<meta charset=iso-8859-7>", "Καλημέρα κόσμε"),
    ("cp1252", "<META CHARSET='windows-1252'>", "“quoted” œuvre €5"),
    ("cp1252", '<meta charset="iso-8859-1">', "“quoted” œuvre €5"),  # a Latin-1 label is windows-1252
    # white space around the "=" and inside the quotes, as HTML allows
    ("koi8-r", '<meta charset = "koi8-r">', "Привет мир"),
    ("koi8-r", "<meta charset=' koi8-r '>", "Привет мир"),
    ("iso-8859-7", '<meta http-equiv="Content-Type" content="text/html; charset = iso-8859-7">', "Καλημέρα κόσμε"),
    ("koi8-r", "", "Привет"),  # the XML declaration below names it
]


@pytest.mark.parametrize("codec, declaration, words", DECLARED_PAGES)
def test_an_html_file_is_read_in_the_charset_it_declares(tmp_path, readers, codec, declaration, words):
    head = "" if declaration else '<?xml version="1.0" encoding="koi8-r"?>'
    markup = f"{head}<html><head>{declaration}<title>t</title></head><body><p>{words}</p></body></html>"
    path = html_file(tmp_path, "page.html", markup.encode(codec))
    assert readers.read_file(path) == (ref.strip_html(markup), "html")
    assert readers.read_file(path)[0] == "t " + words


@pytest.mark.parametrize("data, expected", [
    # A byte-order mark wins over the declaration.
    (b"\xef\xbb\xbf<meta charset='koi8-r'><p>" + "café".encode() + b"</p>", "café"),
    # A declaration past the first 4096 bytes is not seen: the bytes decide.
    (b" " * 4096 + b"<meta charset='koi8-r'><p>\xf0\xd2\xc9</p>", "ðÒÉ"),
    # A name no decoder knows, or one of UTF-16 spelled in ASCII, is no declaration.
    (b"<meta charset='x-martian'><p>caf\xe9</p>", "café"),
    (b"<meta charset='utf-16'><p>" + "naïve".encode() + b"</p>", "naïve"),
    # An ASCII label says nothing of 8-bit bytes.
    (b"<meta charset='us-ascii'><p>\x93q\x94</p>", "“q”"),
])
def test_what_an_html_file_declares_and_what_wins(tmp_path, readers, data, expected):
    assert readers.read_file(html_file(tmp_path, "p.htm", data)) == (expected, "html")


def test_plain_text_files_follow_no_html_declaration(tmp_path, readers):
    data = "<meta charset='koi8-r'>Привет".encode()
    assert readers.read_file(html_file(tmp_path, "notes.txt", data)) == (data.decode(), "txt")


UTF16_TEXT = "name,city\r\nann,Zürich\r\nbob,Malmö €5\r\n"


@pytest.mark.parametrize("name, data, expected", [
    # UTF-16 without a mark, told by its NUL pattern, in either byte order.
    ("le.csv", UTF16_TEXT.encode("utf-16-le"), ("name | city\nann | Zürich\nbob | Malmö €5", "csv")),
    ("be.csv", UTF16_TEXT.encode("utf-16-be"), ("name | city\nann | Zürich\nbob | Malmö €5", "csv")),
    ("le.txt", "hello world\n".encode("utf-16-le"), ("hello world\n", "txt")),
    ("be.txt", "x".encode("utf-16-be"), ("x", "txt")),
    # A cut last byte is one U+FFFD.
    ("odd.txt", b"a\x00b\x00c", ("ab\ufffd", "txt")),
    # Not that pattern: a NUL or two in UTF-8 text, UTF-32 without a mark.
    ("nul.txt", b"a\x00b c d ef", ("a\x00b c d ef", "txt")),
    ("utf32.txt", "ab".encode("utf-32-le"), ("a\x00\x00\x00b\x00\x00\x00", "txt")),
])
def test_utf16_without_a_mark_is_told_by_its_nul_pattern(tmp_path, readers, name, data, expected):
    path = tmp_path / name
    path.write_bytes(data)
    assert readers.read_file(str(path)) == expected


@pytest.mark.parametrize("codec, mark", [("utf-32-le", b"\xff\xfe\x00\x00"), ("utf-32-be", b"\x00\x00\xfe\xff"),
                                         ("utf-16-le", b"\xff\xfe"), ("utf-16-be", b"\xfe\xff")])
def test_a_mark_names_its_unicode_form_longest_first(tmp_path, readers, codec, mark):
    markup = "<p>Zürich 日本 😀</p>"
    path = html_file(tmp_path, "m.html", mark + markup.encode(codec))
    assert readers.read_file(path) == ("Zürich 日本 😀", "html")


# ---------------------------------------------------------------- a file that is mostly right
# UTF-8 with stray bytes is UTF-8 while its well-formed multi-byte characters are at least twice its
# ill-formed sequences; below that, windows-1252. Expectations are the host's codecs on the bytes.

def utf8_with(words, stray):
    """UTF-8 words, then bytes that are no UTF-8 (each one ill-formed sequence), in one line."""
    return " ".join(words).encode() + b" caf" + b" x".join(stray)


@pytest.mark.parametrize("data, codec", [
    (utf8_with(["Zürich", "déjà", "naïve"], [b"\x93"]), "utf-8"),             # the text: 4 to 1
    (utf8_with(["Zürich", "é"], [b"\x93"]), "utf-8"),                          # 2 to 1: just UTF-8
    (utf8_with(["Zürich"], [b"\x93"]), "cp1252"),                              # 1 to 1: windows-1252
    (utf8_with(["Zürich", "déjà", "日本", "ö"], [b"\x93", b"\xe9", b"\xff"]), "utf-8"),  # 6 to 3
    (utf8_with(["Zürich", "déjà", "日本"], [b"\x93", b"\xe9", b"\xff"]), "cp1252"),      # 5 to 3
    (utf8_with(["Zürich"], [b"\xe2\x80"]), "cp1252"),                          # a cut sequence is one ill-formed
    (utf8_with(["Zürich", "ü"], [b"\xe2\x80"]), "utf-8"),
    ("“quoted” œuvre café Straße".encode("cp1252"), "cp1252"),                 # real windows-1252 text
    ("„Gruß“ « café » über".encode("cp1252"), "cp1252"),                       # with a sequence by chance
])
@pytest.mark.parametrize("suffix", ["txt", "csv", "html"])
def test_utf8_with_a_stray_byte_keeps_its_words(tmp_path, readers, data, codec, suffix):
    path = tmp_path / f"stray.{suffix}"
    path.write_bytes(data)
    text = data.decode("utf-8", errors="replace") if codec == "utf-8" else ref.windows_1252(data)
    got, label = readers.read_file(str(path))
    assert got == (ref.strip_html(text) if suffix == "html" else text)


@pytest.mark.parametrize("mark", [b"", b"\xef\xbb\xbf"])
@pytest.mark.parametrize("suffix", ["txt", "csv", "html"])
def test_a_marked_or_mostly_utf8_file_loses_only_its_stray_byte(tmp_path, readers, mark, suffix):
    path = tmp_path / f"m.{suffix}"
    path.write_bytes(mark + "Zürich déjà caf".encode() + b"\x93" + " naïve".encode())
    assert readers.read_file(str(path))[0] == "Zürich déjà caf\ufffd naïve"


# UTF-16 without a mark, by the balance of NULs: (text, codec, read as UTF-16). At least half the
# units hold a NUL in their high byte and the low bytes hold at most a quarter as many.
@pytest.mark.parametrize("text, utf16", [
    ("plain English words ─ one box line", True),
    ("plain English words 一 one ideograph", True),
    ("plain English\u3000words, an ideographic space", True),
    ("abcdefgh──", True),         # 8 NULs against 2: a quarter, just UTF-16
    ("abcdefg──", False),         # 7 against 2: past a quarter
    ("a日b本", True),             # exactly half the characters ASCII
    ("a日本b本", False),           # under half
])
@pytest.mark.parametrize("codec", ["utf-16-le", "utf-16-be"])
def test_utf16_without_a_mark_by_the_balance_of_its_nuls(tmp_path, readers, text, utf16, codec):
    data = text.encode(codec)
    path = tmp_path / "u.txt"
    path.write_bytes(data)
    expected = text if utf16 else ref.windows_1252(data) if not ref.mostly_utf8(data) else data.decode("utf-8", "replace")
    assert readers.read_file(str(path)) == (expected, "txt")
    path.write_bytes(data + b"!")  # a cut last byte is one U+FFFD and changes nothing else
    if utf16:
        assert readers.read_file(str(path)) == (text + "\ufffd", "txt")


def test_undeclared_bytes_at_random_read_as_the_reference_decision_reads_them(tmp_path, readers):
    """Text of ASCII runs, UTF-8 characters of every length, stray and cut sequences and NULs, at
    random places against the eight-byte steps the decoder takes, read as the reference decides."""
    rng = random.Random(76)
    pieces = ["a", "plain words ", "\n", "é", "€", "日本", "😀", "─", "\x00"]
    stray = [b"\x93", b"\xe9", b"\xff", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xed\xa0\x80", b"\xc0\xaf"]
    path = tmp_path / "r.txt"
    for _ in range(400):
        data = b"".join(rng.choice(stray) if rng.random() < rng.choice([0.02, 0.3, 0.7])
                        else rng.choice(pieces).encode() * rng.randint(1, 9) for _ in range(rng.randint(1, 40)))
        path.write_bytes(data)
        assert readers.read_file(str(path)) == (ref.decoded_text(data), "txt"), data
