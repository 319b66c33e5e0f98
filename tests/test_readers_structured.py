"""Delimited tables, JSON, XML, YAML and TOML: worked examples pinned by hand, the host's own
loaders (csv, json, ElementTree, PyYAML, tomllib) as oracles on generated documents, and the
hostile documents that must end in a label or the plain-text fallback."""

import json
import random
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import office_reference as ref
from readers_fixtures import readers  # noqa: F401  (fixture)


def write(tmp_path, name, content):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8", newline="")
    return str(path)


# ---------------------------------------------------------------- CSV and TSV

def rows_text(n, blank_every=0):
    lines = ["h1,h2"] + [("," if blank_every and i % blank_every == 0 else f"r{i},v{i}") for i in range(1, n)]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("name, content, expected", [
    ("empty.csv", "", ("", "csv_empty")),
    ("blank.csv", "\n\n\n", ("", "csv")),
    ("small.csv", "a,b,c\n1, 2,3\n\n\"x\ny\",z\n", ("a | b | c\n1 |  2 | 3\nx\ny | z", "csv")),
    ("DATA.TSV", "one\ttwo\nthree\tfour\n", ("one | two\nthree | four", "csv")),
    ("semi.csv", "a;b\n1;2\n", ("a | b\n1 | 2", "csv")),
    ("commas.tsv", "a,b\n1,2\n", ("a | b\n1 | 2", "csv")),
    ("words.tsv", "alpha\nbeta\n", ("alpha\nbeta", "csv")),
    # Decoded as the text reader decodes: the mark is no text, Latin-1 and UTF-16 keep their words.
    ("bom.csv", "\ufeffa,b\n1,2\n", ("a | b\n1 | 2", "csv")),
    ("bom-quoted.csv", '\ufeff"name","city"\n"ann","Oslo"\n', ("name | city\nann | Oslo", "csv")),
    ("utf16.csv", "name,city\r\nann,Zürich\r\n".encode("utf-16"), ("name | city\nann | Zürich", "csv")),
    ("utf16be.tsv", b"\xfe\xff" + "name\tcity\nann\tMalmö\n".encode("utf-16-be"), ("name | city\nann | Malmö", "csv")),
    ("ragged.csv", "a,b,c\n1\n2,3\n", ("a | b | c\n1\n2 | 3", "csv")),
    ("crlf.csv", "a,b\r\n\"1\r\n2\",3\r\n", ("a | b\n1\n2 | 3", "csv")),
    ("latin.csv", b"caf\xe9,x\nZ\xfcrich,y\n", ("café | x\nZürich | y", "csv")),
    # The sniffed dialect: blanks after every delimiter open no cell, a single quote quotes.
    ("spaced.csv", 'id, name, city\n1, "Smith, John", Oslo\n', ("id | name | city\n1 | Smith, John | Oslo", "csv")),
    ("single.csv", "id,name,city\n1,'Smith, John',Oslo\n2,'Doe, Jane',Bergen\n",
     ("id | name | city\n1 | Smith, John | Oslo\n2 | Doe, Jane | Bergen", "csv")),
])
def test_delimited_tables(tmp_path, readers, name, content, expected):
    assert readers.read_file(write(tmp_path, name, content)) == expected


@pytest.mark.parametrize("rows, head", [
    (200, "h1 | h2\nr1 | v1"),
    (201, "Headers: h1 | h2\n(200 rows)\nr1 | v1"),
    (5001, "Headers: h1 | h2\n(5000 rows)\nr1 | v1"),
    (5002, "Headers: h1 | h2\n(5001 rows)\nr1 | v1"),
    (7004, "Headers: h1 | h2\n(7003 rows)\nr1 | v1"),
])
def test_large_table_layout(tmp_path, readers, rows, head):
    path = write(tmp_path, "big.csv", rows_text(rows, blank_every=7))
    text, label = readers.read_file(path)
    assert (text, label) == ref.csv_file(path) and text.startswith(head)
    left_out = {5002: "1 row", 7004: "2,003 rows"}.get(rows)
    assert text.endswith(f"[...{rows - 5001} more rows truncated]") == bool(left_out)
    assert label == (f"csv; left out: {left_out} past the first 5,000 (the reader's cap)" if left_out else "csv")


def test_delimited_reader_matches_the_host_csv_module(tmp_path, readers):
    rng = random.Random(7)
    pieces = ["a", "b", " ", ",", ";", "\t", "|", '"', "\n", "\r\n", "'", "x y", "é", ":", "1", ""]
    for i in range(400):
        if i % 2:
            d = rng.choice([",", ";", "\t", "|", " "])
            lines = [d.join(rng.choice(["a", "bb", '"q,x"', "", " c", '"m\nl"', "1.5"]) for _ in range(rng.randint(1, 4)))
                     for _ in range(rng.randint(0, 12))]
            content = "\n".join(lines) + rng.choice(["", "\n"])
        else:
            content = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 60)))
        path = write(tmp_path, f"f{i}." + rng.choice(["csv", "tsv"]), content)
        assert readers.read_file(path) == ref.csv_file(path), content


@pytest.mark.parametrize("name, content, expected", [
    # A column without delimiters keeps every character, however its letters recur.
    ("emails.csv", "email\nann@example.org\nbob@example.org\n", "email\nann@example.org\nbob@example.org"),
    ("hello.csv", "hello\nworld\n", "hello\nworld"),
    ("letters.csv", "aaaa", "aaaa"),
    ("letters.tsv", "abcabc\n", "abcabc"),
    ("spaced.csv", "hello world\ngood day\n", "hello world\ngood day"),
    ("dotted.csv", "1.5\n2.5\n3.5\n", "1.5\n2.5\n3.5"),
    # The usual delimiters are still found, whatever the extension says.
    ("pipes.csv", "a|b\n1|2\n", "a | b\n1 | 2"),
    ("colons.tsv", "a:b\n1:2\n", "a | b\n1 | 2"),
    # A colon is text unless the first line holds one, and an address's "://" never separates.
    ("times.csv", "time\n" + "".join(f"10:{m}\n" for m in range(10, 35)),
     "time\n" + "\n".join(f"10:{m}" for m in range(10, 35))),
    ("links.csv", "url\n" + "".join(f"https://example.org/p{k}\n" for k in range(25)),
     "url\n" + "\n".join(f"https://example.org/p{k}" for k in range(25))),
    ("bare-links.csv", "".join(f"https://example.org/p{k}\n" for k in range(25)),
     "\n".join(f"https://example.org/p{k}" for k in range(25))),
    ("user-table.csv", "name:shell\nann:/bin/sh\nbob:/bin/bash\n", "name | shell\nann | /bin/sh\nbob | /bin/bash"),
    ("quoted.csv", '"a b";"c"\n"d";"e"\n', "a b | c\nd | e"),
])
def test_delimiter_is_one_of_the_usual_or_none(tmp_path, readers, name, content, expected):
    path = write(tmp_path, name, content)
    assert readers.read_file(path) == (expected, "csv") == ref.csv_file(path)


def test_one_column_keeps_every_character(tmp_path, readers):
    alphabet = "abcdefghijklmnopqrstuvwxyzABC0123456789 .@-_/'é日"
    rng = random.Random(58)
    for i in range(200):
        lines = ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 30))).strip() or "x"
                 for _ in range(rng.randint(1, 40))]
        path = write(tmp_path, f"column{i}.csv", "\n".join(lines) + "\n")
        assert readers.read_file(path) == ("\n".join(lines), "csv"), lines


@pytest.mark.parametrize("deadline", [None, 30.0], ids=["in-process", "worker"])
def test_long_cell_costs_no_other_row(tmp_path, readers, monkeypatch, deadline):
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", deadline)
    quoted, bare = "x" * 140000 + ',"\n', "y" * 300000
    content = f'head,er\nbefore,1\n"{quoted.replace(chr(34), chr(34) * 2)}",2\n{bare},3\nafter,4\n'
    text, label = readers.read_file(write(tmp_path, "wide.csv", content))
    assert (text, label) == (f'head | er\nbefore | 1\n{quoted} | 2\n{bare} | 3\nafter | 4', "csv")


# 4096 rows of `cells` one-letter cells: each row line is 4 * cells - 3 bytes and its line feed, so
# 1024 cells a row fill a 16 MiB text budget to 16,769,024 bytes and 1025 pass it.
@pytest.mark.parametrize("cells, fits", [(1024, True), (1025, False)])
def test_table_text_is_charged_to_the_text_budget(tmp_path, readers, monkeypatch, cells, fits):
    monkeypatch.setattr(readers, "_MAX_FILE_BYTES", 16 << 20)  # the budget: 16 MiB for this file
    path = write(tmp_path, "many.csv", (",".join("a" * cells) + "\n") * 4096)
    text, label = readers.read_csv_file(path)
    if fits:
        assert label == "csv" and text.startswith("Headers: a | a") and "(4095 rows)" in text
    else:
        assert (text, label) == ("", f"csv_error: csv text larger than {16 << 20} bytes")


# ---------------------------------------------------------------- JSON

@pytest.mark.parametrize("document, entries", [
    ('{"a": {"b": 1}, "c": [1]}', ["a: .b: 1", "c: [0] 1"]),
    ('{"title": "Report", "size": 9.5, "tags": ["x", "y"], "path": null, "open": true}',
     ["title: Report", "size: 9.5", "tags: [0] x", "tags: [1] y", "path: None", "open: True"]),
    ('[{"id": 1, "items": [[1, 2]]}]', ["[0] .id: 1", "[0] .items: [0] [0] 1", "[0] .items: [0] [1] 2"]),
    ('{"a": [{"b": [{"c": "d"}]}]}', ["a: [0] .b: [0] .c: d"]),
    ('[[], {}, "", " ", 0, false]', ["[4] 0", "[5] False"]),
    ('"plain text"', ["plain text"]),
    ('{"": 1, "a": {"": 2}}', [": 1", "a: .: 2"]),
    ('[9.5, 1.0, 2.5E2, 0.0001, 1e16, 0.00001, 1.5e-7, -0.0, NaN, Infinity, -Infinity, 12345678901234567890]',
     ["[0] 9.5", "[1] 1.0", "[2] 250.0", "[3] 0.0001", "[4] 1e+16", "[5] 1e-05", "[6] 1.5e-07", "[7] -0.0",
      "[8] nan", "[9] inf", "[10] -inf", "[11] 12345678901234567890"]),
    ('{"s": "  pad  ", "k": 1, "s": "last"}', ["s: last", "k: 1"]),
    ('42', ["42"]), ('null', ["None"]), ('{}', []),
])
def test_json_worked_examples(tmp_path, readers, document, entries):
    assert readers.read_file(write(tmp_path, "doc.json", document)) == ("\n".join(entries), "json")


@pytest.mark.parametrize("content", [b"{", b"", b"[1,]", b'{"a" 1}', "[1,".encode("utf-16"),
                                     b"[" * 20000 + b"]" * 20000, b'{"a":' * 20000 + b"1" + b"}" * 20000])
def test_json_failures_give_the_error_label(tmp_path, readers, content):
    text, label = readers.read_file(write(tmp_path, "bad.json", content))
    assert text == "" and label.startswith("json_error: ")


# The encodings Windows tools and older programs save JSON in. RFC 8259 lets a reader ignore a
# byte-order mark; the host's loader, given the bytes, reads every one of these but windows-1252.
JSON_DOCUMENT = {"city": "Zürich", "dish": ["crème brûlée", "Köln"], "quote": "“x” – 5 €", "n": 1}


@pytest.mark.parametrize("encoding, data", [
    ("utf-8", json.dumps(JSON_DOCUMENT, ensure_ascii=False).encode()),
    ("utf-8 with a mark", json.dumps(JSON_DOCUMENT, ensure_ascii=False).encode("utf-8-sig")),
    ("utf-16 with a mark", json.dumps(JSON_DOCUMENT, ensure_ascii=False).encode("utf-16")),
    ("utf-16 big-endian with a mark", b"\xfe\xff" + json.dumps(JSON_DOCUMENT, ensure_ascii=False).encode("utf-16-be")),
    ("utf-16 without a mark", json.dumps(JSON_DOCUMENT, ensure_ascii=False).encode("utf-16-le")),
    ("utf-32 with a mark", json.dumps(JSON_DOCUMENT, ensure_ascii=False).encode("utf-32")),
    ("utf-32 big-endian with a mark", b"\x00\x00\xfe\xff" + json.dumps(JSON_DOCUMENT, ensure_ascii=False).encode("utf-32-be")),
])
def test_json_in_the_encodings_tools_write_reads_as_the_host_loader_reads_its_bytes(tmp_path, readers, encoding, data):
    texts = []
    ref.flatten(json.loads(data), texts)
    assert readers.read_file(write(tmp_path, "doc.json", data)) == ("\n".join(texts), "json")


def test_json_in_windows_1252_keeps_its_words(tmp_path, readers):
    data = '{"dish": "crème brûlée", "quote": "“x” – 5 €"}'.encode("cp1252")
    path = write(tmp_path, "doc.json", data)
    assert readers.read_file(path) == ("dish: crème brûlée\nquote: “x” – 5 €", "json")


def test_json_matches_the_host_loader(tmp_path, readers):
    rng = random.Random(3)
    leaves = ["0", "-0", "1e16", "1E-5", "2.5E2", "123456789012345678901234567890", "-1.5e-7", "1e400", "NaN",
              "5e-324", "9007199254740993", '""', '" "', '"a\\nb"', '"\\u00e9\\ud83d\\ude00"', '"x\\ty"', "true", "null"]

    def gen(depth):
        k = rng.random()
        if depth > 3 or k < 0.4:
            return rng.choice(leaves)
        if k < 0.7:
            return "[" + ", ".join(gen(depth + 1) for _ in range(rng.randint(0, 4))) + "]"
        return "{" + ", ".join(f'"{rng.choice("ab")}": {gen(depth + 1)}' for _ in range(rng.randint(0, 4))) + "}"

    for _ in range(300):
        path = write(tmp_path, "f.json", gen(0))
        assert readers.read_file(path) == ref.json_file(path)


# ---------------------------------------------------------------- XML

@pytest.mark.parametrize("document, entries", [
    ("<r><a>A<b>B</b></a>TAIL</r>", ["a: A", "TAIL", "b: B"]),
    ("<p>Hello <b>bold <i>it</i> x</b> end</p>", ["p: Hello", "b: bold", "end", "i: it", "x"]),
    ("<doc xmlns='urn:x' xmlns:s='urn:s'><s:title>  T  </s:title><body>B</body></doc>", ["title: T", "body: B"]),
    ("<cfg><item id='7'/><item>   </item><v>&amp;&lt;&#65;</v></cfg>", ["v: &<A"]),
    ("<r>top<x/>after</r>", ["r: top", "after"]),
    ("<a>x<!-- note -->y</a>", ["a: xy"]),
    ("<!DOCTYPE r [<!ENTITY e 'inner'>]><r>&e; text</r>", ["r: inner text"]),
    ("<body>line1\n   line2</body>", ["body: line1\n   line2"]),
    ("<a b='1'><c/></a>", []),
])
def test_xml_worked_examples(tmp_path, readers, document, entries):
    assert readers.read_file(write(tmp_path, "doc.xml", document)) == ("\n".join(entries), "xml")


@pytest.mark.parametrize("encoding, body, expected", [
    ("ISO-8859-1", b"caf\xe9", "a: café"),
    ("windows-1252", b"\x80 caf\xe9 \x93q\x94", "a: € café “q”"),
    ("KOI8-R", b"\xf0\xd2\xc9\xd7\xc5\xd4", "a: Привет"),
])
def test_xml_declared_encoding_is_used(tmp_path, readers, encoding, body, expected):
    path = write(tmp_path, "coded.xml", f'<?xml version="1.0" encoding="{encoding}"?><a>'.encode() + body + b"</a>")
    assert readers.read_file(path) == (expected, "xml") == ref.xml_file(path)


# A document that names no encoding is UTF-8 to an XML parser; one whose bytes are not is read as
# the text reader reads such bytes instead of giving no text. A declared or marked one keeps its
# own reading, and one that is UTF-8 keeps the parser's failure.
@pytest.mark.parametrize("data, expected", [
    ("<a>café “q” – 5 €</a>".encode("cp1252"), ("a: café “q” – 5 €", "xml")),
    ('<?xml version="1.0"?>\n<r><a>Zürich</a>crème</r>'.encode("cp1252"), ("a: Zürich\ncrème", "xml")),
    ("\n<a>Malmö 東京</a>".encode("utf-16-le"), ("a: Malmö 東京", "xml")),
    ("<a>Köln</a>".encode(), ("a: Köln", "xml")),
    ("<a>caf\xe9<b></a>".encode("cp1252"), ("", "xml_error: mismatched tag: line 1, column 12")),
    ("<a>café<b></a>".encode(), ("", "xml_error: mismatched tag: line 1, column 12")),
    ('<?xml version="1.0" encoding="utf-8"?><a>caf\xe9</a>'.encode("cp1252"),
     ("", "xml_error: not well-formed (invalid token): line 1, column 44")),
    (b"\xef\xbb\xbf<a>caf\xe9</a>", ("", "xml_error: not well-formed (invalid token): line 1, column 7")),
])
def test_xml_that_names_no_encoding(tmp_path, readers, data, expected):
    assert readers.read_file(write(tmp_path, "plain.xml", data)) == expected


# A declared name no charset has is refused before the C library's converter sees it (the XML
# parser itself refuses a name holding what no encoding name holds).
@pytest.mark.parametrize("encoding, why", [
    ("x" * 64, "unknown encoding: line 1, column 30"), ("x" * 100_000, "unknown encoding: line 1, column 30"),
    ("latin1//IGNORE", "XML declaration not well-formed: line 1, column 36"),
])
def test_xml_declared_encoding_that_is_no_charset_name(tmp_path, readers, encoding, why):
    path = write(tmp_path, "odd.xml", f'<?xml version="1.0" encoding="{encoding}"?><a>x</a>')
    assert readers.read_file(path) == ("", f"xml_error: {why}")


LAUGHS = ("<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'>" +
          "".join(f"<!ENTITY {chr(98 + i)} '{('&' + chr(97 + i) + ';') * 10}'>" for i in range(9)) + "]><r>&j;</r>")


@pytest.mark.parametrize("content", [
    "", "<a>", "<a><b></a>", "<x:a/>", "<a>&undefined;</a>", LAUGHS,
    "<!DOCTYPE r [<!ENTITY ext SYSTEM 'file:///etc/hostname'>]><r>&ext;</r>",
    "<a>" * 20000 + "</a>" * 20000,
])
def test_xml_failures_give_the_error_label(tmp_path, readers, content):
    text, label = readers.read_file(write(tmp_path, "bad.xml", content))
    assert text == "" and label.startswith("xml_error: ")


# ---------------------------------------------------------------- YAML and TOML

WORKFLOW = "name: demo\non: push\njobs:\n  build:\n    steps: [checkout, test]\nenabled: yes\nwhen: 2024-01-15\n"
PRODUCTS = ("title = 'Example'\n[owner]\ndob = 1979-05-27T07:32:00-08:00\n[database]\nports = [8000, 8001]\n"
            "[[products]]\nname = 'Hammer'\n")


@pytest.mark.parametrize("name, content, expected", [
    ("ci.yml", WORKFLOW, ("name: demo\nTrue: push\njobs: .build: .steps: [0] checkout\n"
                          "jobs: .build: .steps: [1] test\nenabled: True\nwhen: 2024-01-15", "yaml")),
    ("merge.yaml", "base: &b {x: 1, y: 2}\nd:\n  <<: *b\n  y: 3\n", ("base: .x: 1\nbase: .y: 2\nd: .x: 1\nd: .y: 3", "yaml")),
    ("alias.yaml", "a: &x [p, q]\nb: *x\n", ("a: [0] p\na: [1] q\nb: [0] p\nb: [1] q", "yaml")),
    ("keys.yaml", "1: a\ntrue: b\n1.0: c\nnull: d\n", ("1: c\nNone: d", "yaml")),
    ("blank.yaml", "a: ''\nb: ' '\n", ("", "yaml")),
    ("times.yaml", "t: 2001-12-14t21:59:43.10-05:00\nz: 2001-12-14 21:59:43Z\nx: 0x1F\ns: 1:30\nf: .inf\n",
     ("t: 2001-12-14 21:59:43.100000-05:00\nz: 2001-12-14 21:59:43+00:00\nx: 31\ns: 90\nf: inf", "yaml")),
    ("two.yml", "a: 1\n---\nb: 2\n", ("a: 1\n---\nb: 2\n", "yml")),
    ("false.yaml", "false\n", ("false\n", "yaml")),
    ("empty.yaml", "# nothing\n", ("# nothing\n", "yaml")),
    ("tag.yaml", "a: !!python/object:os.system x\n", ("a: !!python/object:os.system x\n", "yaml")),
    ("custom.yaml", "a: !secret x\n", ("a: !secret x\n", "yaml")),
    ("self.yaml", "a: &a [1, *a]\n", ("a: &a [1, *a]\n", "yaml")),
    ("latin.yaml", "a: caf\xe9\n".encode("latin-1"), ("a: café\n", "yaml")),
    ("config.toml", PRODUCTS, ("title: Example\nowner: .dob: 1979-05-27 07:32:00-08:00\ndatabase: .ports: [0] 8000\n"
                               "database: .ports: [1] 8001\nproducts: [0] .name: Hammer", "toml")),
    ("values.toml", "x = 0x10\ny = 1_000\nz = 1979-05-27T07:32:00Z\nt = 00:32:00.5\nb = [1, 'two']\n",
     ("x: 16\ny: 1000\nz: 1979-05-27 07:32:00+00:00\nt: 00:32:00.500000\nb: [0] 1\nb: [1] two", "toml")),
    ("order.toml", "[b]\nx = 1\n[a]\ny = 2\n[b.c]\nz = 3\n", ("b: .x: 1\nb: .c: .z: 3\na: .y: 2", "toml")),
    ("empty.toml", "# only\n[t]\n", ("", "toml")),
    ("broken.toml", "x = = 1\n", ("x = = 1\n", "toml")),
])
def test_yaml_and_toml(tmp_path, readers, name, content, expected):
    assert readers.read_file(write(tmp_path, name, content)) == expected


# A document the parser refuses is read as plain text: the same decoding, line ends and suffix
# label as a text file.
@pytest.mark.parametrize("name, content, expected", [
    ("broken.toml", b"x = = 1\r\n", ("x = = 1\n", "toml")),
    ("Dup.TOML", b"a = 1\na = 2\n", ("a = 1\na = 2\n", "TOML")),
    ("open.toml", b"[table\nb = 'x'\r", ("[table\nb = 'x'\n", "toml")),
    ("bom.toml", "\ufeffs = \"unterminated\n".encode(), ("s = \"unterminated\n", "toml")),
    ("latin.toml", "k = 'caf\xe9'\n".encode("latin-1"), ("k = 'caf\xe9'\n", "toml")),
    ("wide.toml", "x = = 1\n".encode("utf-16"), ("x = = 1\n", "toml")),
    ("flow.yaml", b"a: [1, 2\n", ("a: [1, 2\n", "yaml")),
    ("nested.yaml", b"a: b: c\r\n", ("a: b: c\n", "yaml")),
    ("quote.yaml", b"key: 'open\n", ("key: 'open\n", "yaml")),
    ("tabs.yaml", "\ufeffa:\n\t- b\n".encode(), ("a:\n\t- b\n", "yaml")),
    ("Cfg.YML", b"- a\nb: c\n", ("- a\nb: c\n", "YML")),
    ("wide.yaml", "a: [1\n".encode("utf-16"), ("a: [1\n", "yaml")),
])
def test_malformed_yaml_and_toml_read_as_plain_text(tmp_path, readers, name, content, expected):
    assert readers.read_file(write(tmp_path, name, content)) == expected


# The fallback works from the bytes already read: a pipe gives its bytes once, so a second read of
# the path would find it empty.
@pytest.mark.parametrize("name, content, expected", [
    ("pipe.toml", b"x = = 1\n", ("x = = 1\n", "toml")),
    ("pipe.yaml", b"a: [1, 2\n", ("a: [1, 2\n", "yaml")),
])
def test_fallback_reads_the_file_once(tmp_path, readers, name, content, expected):
    import os

    pipe = tmp_path / name
    os.mkfifo(pipe)
    keep_open = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)  # holds the written bytes in the pipe
    try:
        writer = os.open(pipe, os.O_WRONLY)
        os.write(writer, content)
        os.close(writer)
        reader = readers.read_toml if name.endswith(".toml") else readers.read_yaml
        assert reader(str(pipe)) == expected
    finally:
        os.close(keep_open)


def test_yaml_typing_matches_pyyaml(tmp_path, readers):
    import yaml

    scalars = ["yes", "No", "ON", "off", "~", "", "0", "0x1F", "0b101", "017", "1_000", "190:20:30", "1.", ".5",
               "1.0e+3", "1e3", "-.inf", "2024-01-15", "2024-1-5", "2002-12-14 1:02:03 +5", "'q 1'", "!!str 12",
               "!!int '7'", "!!float 3", "=", "12:30:45", "+12", "0o17", "-1_0.5", "2024-02-30", "09", "0.0"]
    rng = random.Random(2)
    for _ in range(300):
        lines = [f"{rng.choice(['k', 'on', '1', '1.0', '2024-01-01', 'null', '~'])}{k}: {rng.choice(scalars)}"
                 for k in range(rng.randint(1, 4))]
        path = write(tmp_path, "f.yaml", "\n".join(lines) + "\n")
        try:
            expected = ref.yaml_file(path) if yaml.safe_load(open(path)) else readers._read_text(path)
        except (yaml.YAMLError, ValueError):
            expected = readers._read_text(path)
        assert readers.read_file(path) == expected


def alias_bomb():
    lines = ["a: &a [" + ",".join(["lol"] * 10) + "]"]
    for i in range(1, 10):
        lines.append(f"{chr(97 + i)}: &{chr(97 + i)} [" + ",".join([f"*{chr(96 + i)}"] * 10) + "]")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("name, content", [
    ("bomb.yaml", alias_bomb()),
    ("deep.yaml", "[" * 20000 + "]" * 20000),
    ("deep-map.yaml", "{a: " * 20000 + "1" + "}" * 20000),
    ("deep.toml", "a = " + "[" * 20000 + "]" * 20000 + "\n"),
    ("deep-table.toml", "a = " + "{b = " * 20000 + "1" + "}" * 20000 + "\n"),
    ("deep-header.toml", "[" + ".".join(["a"] * 20000) + "]\nx = 1\n"),
])
def test_hostile_documents_fall_back_to_plain_text(tmp_path, readers, name, content):
    path = write(tmp_path, name, content)
    assert readers.read_file(path) == readers._read_text(path)


def test_structured_readers_on_threads_give_the_serial_texts(tmp_path, readers):
    paths = [write(tmp_path, "w.yml", WORKFLOW), write(tmp_path, "p.toml", PRODUCTS),
             write(tmp_path, "b.yaml", alias_bomb()), write(tmp_path, "d.json", '{"a": [1, 2.5, {"b": null}]}' * 1),
             write(tmp_path, "x.xml", "<p>Hello <b>bold <i>it</i> x</b> end</p>"), write(tmp_path, "l.xml", LAUGHS),
             write(tmp_path, "t.csv", rows_text(300, 5)), write(tmp_path, "s.tsv", "a\tb\n1\t2\n")] * 8
    serial = [readers.read_file(p) for p in paths]
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(readers.read_file, paths)) == serial


@pytest.mark.skipif(sys.version_info < (3, 11), reason="tomllib")
def test_toml_matches_tomllib(tmp_path, readers):
    documents = [
        PRODUCTS,
        "a.b.c = 1\na.d = 2\n[x]\ny = 0x10\nw = 0o17\nv = 0b11\nf = 6.626e-34\ng = inf\nldt = 1979-05-27T07:32:00.999999999\n",
        "[[fruit]]\nname = 'apple'\n[fruit.physical]\ncolor = 'red'\n[[fruit.variety]]\nname = 'rd'\n[[fruit]]\nname = 'b'\n",
        'x = """\nmulti\nline"""\ny = \'lit\'\n"quoted key" = true\n',
    ]
    for document in documents:
        path = write(tmp_path, "f.toml", document)
        assert readers.read_file(path) == ref.toml_file(path)


def test_flatten_json_on_host_values(readers):
    import datetime

    texts = ["kept"]
    readers._flatten_json({"a": {"b": 1}, "c": [1, 2.5, None, True, datetime.date(2024, 1, 15), " "], 1: "x"}, texts)
    assert texts == ["kept", "a: .b: 1", "c: [0] 1", "c: [1] 2.5", "c: [2] None", "c: [3] True", "c: [4] 2024-01-15",
                     "1: x"]
    texts = []
    readers._flatten_json([1], texts, "p")
    assert texts == ["p[0] 1"]
    looped = []
    looped.append(looped)
    with pytest.raises(RecursionError):
        readers._flatten_json(looped, [])
