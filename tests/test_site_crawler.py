"""Fetching, HTML text, links and the crawl, against real HTTP servers on 127.0.0.1."""

import base64
import gzip
import hashlib
import io
import ipaddress
import os
import random
import re
import socket
import string
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import zipfile
import zlib

import pytest

from office_reference import StandardRawTextEnd
from process_waits import interrupted_when
from test_cli import with_default_sigint
from web_site import Site

from vexo_retrieval import chunker, site_crawler as sc


# --- a local site -----------------------------------------------------------------------------------

@pytest.fixture
def site():
    s = Site()
    yield s
    s.close()


# --- constants and the text of a page ----------------------------------------------------------------

def test_constants():
    assert (sc._VERSION, sc._USER_AGENT, sc._MAX_BYTES) == ("0.3", "VEXO/0.3", 52428800)
    assert sc._SKIP_TAGS == frozenset({"script", "style", "nav", "footer", "header", "noscript"})
    assert len(sc._BLOCK_TAGS) == 16 and "article" in sc._BLOCK_TAGS and "span" not in sc._BLOCK_TAGS
    # every suffix the readers take (73) but the two of HTML
    assert len(sc._FILE_EXTENSIONS) == 71 and {".pdf", ".odt", ".eml", ".zip"} <= sc._FILE_EXTENSIONS
    assert not {".html", ".htm"} & sc._FILE_EXTENSIONS


@pytest.mark.parametrize("html,title,text", [
    ("<title>Tom &amp; Jerry</title><p>Hello</p>", "Tom & Jerry", "Tom & Jerry\nHello"),
    ("<nav><p>menu</p></nav><p>real words</p>", "", "real words"),
    ("<nav>a<nav>b</nav>c</nav>after", "", "after"),
    ("</nav>kept", "", "kept"),
    ("before<script>var x = '<p>';", "", "before"),
    ("a<br>b<br/>c", "", "a\nb\n\nc"),
    ("a\n\n\n\nb \n \n \nc", "", "a\n\nb \n \n \nc"),
    ("a \t\t  b&nbsp;&nbsp;c", "", "a b\u00a0\u00a0c"),
    ("<title>one</title><svg><title>two</title></svg>", "onetwo", "one\ntwo"),
    # The title, the head and the body are words of their own, never glued to the next word.
    ("<html><head><title>Alpha</title></head><body>bodyword more</body></html>", "Alpha", "Alpha\nbodyword more"),
    ("<title>Alpha</title>bodyword", "Alpha", "Alpha\nbodyword"),
    ("before<title>Alpha</title>", "Alpha", "before\nAlpha"),
    ("<head><meta charset=utf-8><title>T</title><style>p{}</style></head><body><b>first</b> word",
     "T", "T\nfirst word"),
    ("<head></head>first<body>second</body>third", "", "first\nsecond\nthird"),
    ("<title>A</title> <body> b", "A", "A b"),     # white space already parts them
    ("<title>A</title><h1>B</h1><p>c</p>", "A", "A\nB\n\nc"),
    ("<p>shown</p><script>var HIDDEN=1;", "", "shown"),
    ("<script>var A=1;</script foo><p>after</p>", "", "after"),
    ("", "", ""),
    ("<p>x</p><![weird]><p>y</p>", "", "x"),  # the parser gives up there; what it read stands
    ("<div>done <span", "", "done"),            # an unfinished tag at the end is held back
    # cells and definition-list items are words of their own, as in a file's HTML
    ("<table><tr><td>cell0a</td><td>cell0b</td></tr></table>", "", "cell0a cell0b"),
    ("<tr><th>Name</th><th>Size</th></tr><tr><td>x</td><td>1</td></tr>", "", "Name Size \n\nx 1"),
    ("<dl><dt>term</dt><dd>meaning</dd><dt>other</dt><dd>sense</dd></dl>", "", "term meaning other sense"),
    ("<td>a<td>b", "", "a b"),                    # cells whose end tags are left out
    ("<td>a </td> <td>b</td>", "", "a b"),         # white space already there is not doubled
    # a reference the parser drops (U+0001) leaves the word's end as it was
    ("<td>x<i></i>&#x1;<td>y", "", "x y"),
    ("<td>&#x1;</td><td>a&#1;</td><td>&#x1;b<dt>&#x1;<dd>c", "", "a b c"),
    ("<dd>a &#x1;<dd>b", "", "a b"),
])
def test_strip_html(html, title, text):
    assert sc.strip_html(html.encode()) == (title, text)


KOI8 = "кошка".encode("koi8-r")   # "кошка" as koi8-r; "ËÏÛËÁ" when read as windows-1252


@pytest.mark.parametrize("content_type,body,expected", [
    # the header's charset, quoted or not, wins over the page's meta
    ('text/html; charset="koi8-r"', b"<p>" + KOI8, "кошка"),
    ("text/html; charset=koi8-r", b"<meta charset='windows-1252'><p>" + KOI8, "кошка"),
    ("text/html", b"<meta charset='koi8-r'><p>" + KOI8, "кошка"),
    (None, b"<meta http-equiv=Content-Type content='text/html; charset=koi8-r'><p>" + KOI8, "кошка"),
    # a meta past the first 4096 bytes is not seen: the bytes decide
    (None, b" " * 4096 + b"<meta charset='koi8-r'><p>" + KOI8, "ËÏÛËÁ"),
    # a byte-order mark wins over the header and the meta declaration
    ("text/html; charset=koi8-r", b"\xef\xbb\xbf<meta charset=koi8-r><p>" + "кошка".encode(), "кошка"),
    ("text/html; charset=utf-8", b"\xfe\xff" + "<p>кошка".encode("utf-16-be"), "кошка"),
    # nothing declared: UTF-16 by its NULs, UTF-8, else windows-1252
    (None, "<p>hi кошка</p>".encode("utf-16-le"), "hi кошка"),
    (None, "<p>hi кошка</p>".encode("utf-16-be"), "hi кошка"),
    (None, b"<p>caf\xe9</p>", "café"),
    (None, b"<meta charset='utf-16'><p>" + "naïve".encode(), "naïve"),  # a UTF-16 name in a meta is UTF-8
    (None, b'<?xml version="1.0" encoding="koi8-r"?><p>' + KOI8, "кошка"),
    # a header charset that is empty, or that no decoder knows, declares nothing: the meta decides
    ('text/html; charset=""', b"<meta charset='koi8-r'><p>" + KOI8, "кошка"),
    ("text/html; charset=bogus", b"<meta charset='koi8-r'><p>" + KOI8, "кошка"),
    ("text/html; charset=utf8mb4", b"<meta charset=koi8-r><p>" + KOI8, "кошка"),
    ("text/html; charset=utf-7", b"<meta charset=koi8-r><p>" + KOI8, "кошка"),
    # nor does one the bytes then decide: UTF-8 with a stray byte stays UTF-8
    ("text/html; charset=bogus", "<p>Zürich déjà caf".encode() + b"\x93" + " naïve".encode(), "Zürich déjà caf\ufffd naïve"),
])
def test_what_a_page_declares_and_what_wins(content_type, body, expected):
    assert sc.strip_html(body, content_type)[1] == expected


@pytest.mark.parametrize("body,content_type", [
    ("<p>café</p>".encode("utf-16"), None),                                   # a mark, no charset
    ("\ufeff<p>café</p>".encode("utf-16-be"), "text/html"),
    ("\ufeff<p>café</p>".encode("utf-8"), "text/html; charset=ISO-8859-1"),   # the mark, not the header
    ("\ufeff<p>café</p>".encode("utf-32-le"), None),                           # UTF-32's marks, the longer
    ("\ufeff<p>café</p>".encode("utf-32-be"), "text/html; charset=utf-16"),
])
def test_a_byte_order_mark_decides_the_encoding_and_is_no_text(body, content_type):
    assert sc.strip_html(body, content_type) == ("", "café")


def test_decoding_by_the_detected_charset_and_fallbacks():
    assert sc.strip_html("<p>café</p>".encode("cp1252"), "text/html; charset=windows-1252")[1] == "café"
    # A name no decoder knows is no declaration: the bytes decide (UTF-8, else windows-1252).
    assert sc.strip_html(b"<p>caf\xe9</p>", "text/html; charset=no-such-codec")[1] == "café"
    # A name no charset has is unknown at once, in the header or in the page: read as UTF-8.
    for name in ("utf-8//IGNORE", "iso-8859-1" + "x" * 100_000):
        assert sc.strip_html(b"<p>caf\xc3\xa9</p>", f"text/html; charset={name}")[1] == "café"
        assert sc.strip_html(f'<meta charset="{name}"><p>caf\u00e9</p>'.encode(), None)[1] == "café"


class _Reference(StandardRawTextEnd):
    """The host's own parser with the extractor's rules: the crawler must read markup exactly as it
    does. The title, head and body edges part the words on either side with a line feed."""

    def __init__(self):
        super().__init__()
        self.parts, self.title, self.skip, self.in_title, self.boundary = [], "", 0, False, False

    def handle_starttag(self, tag, attrs):
        self.boundary = self.boundary or tag in ("title", "head", "body")
        if tag in sc._SKIP_TAGS:
            self.skip += 1
        elif tag == "title":
            self.in_title = True
        elif tag in sc._BLOCK_TAGS:
            self.parts.append("\n")

    def handle_endtag(self, tag):
        self.boundary = self.boundary or tag in ("title", "head", "body")
        if tag in sc._SKIP_TAGS:
            self.skip = max(0, self.skip - 1)
        elif tag == "title":
            self.in_title = False
        elif tag in sc._BLOCK_TAGS:
            self.parts.append("\n")

    def handle_data(self, data):
        if self.skip:
            return
        if self.boundary and data:
            before = "".join(self.parts)
            if before and not before[-1] in " \t\n\r\f" and data[0] not in " \t\n\r\f":
                self.parts.append("\n")
            self.boundary = False
        if self.in_title:
            self.title += data
        self.parts.append(data)


def test_the_tokenizer_reads_markup_as_the_host_parser_does():
    pieces = ["<", ">", "/", "p", "a ", "<a href=", "script", "</script>", "<style>", "title", "nav", "&amp;", "&#65;",
              "&lt", "&", " ", "\n", "\t", "'", '"', "=", "!", "--", "<!--", "-->", "<![", "]", "x", "br", "\u00a0",
              "\u2003", "é", "<?", "<!doctype", "cdata", "<title>", "</title>", "<head>", "</head>", "<body>", "</body>",
              "</script "]
    rng = random.Random(5)
    for _ in range(1500):
        doc = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 60)))
        ref = _Reference()
        try:
            ref.feed(doc)
        except Exception:  # noqa: BLE001 (the crawler keeps what was read before the failure)
            pass
        text = re.sub(r"\n{3,}", "\n\n", re.sub(r"[ \t]+", " ", "".join(ref.parts))).strip()
        assert sc.strip_html(doc.encode()) == (ref.title.strip(), text), doc


# A "<" opens markup only before a letter, "/", "!" or "?": any other is text, as the host parser has it.
@pytest.mark.parametrize("doc, text", [
    ("<p>if a < b and c <= d then x</p>", "if a < b and c <= d then x"),
    ("<p>price <$5 today</p>", "price <$5 today"),
    ("<pre>x < y", "x < y"),
    ("<p>1 <2> 3, x<-y <3</p>", "1 <2> 3, x<-y <3"),
])
def test_a_bare_less_than_sign_is_text(doc, text):
    ref = _Reference()
    ref.feed(doc)
    assert sc.strip_html(doc.encode()) == ("", text) == ("", "".join(ref.parts).strip())


# --- links and file URLs ------------------------------------------------------------------------------

def test_extract_links():
    html = (b'<a href="b.html">b</a><a href="a.html#x">a</a><a href="a.html#y">a2</a><a href="#top">t</a>'
            b'<a href="MAILTO:x@y">m</a><a href="tel:1">t</a><a href="//h.com/z">z</a><a href="//other/z">o</a>'
            b'<a href="http://h.com:8080/p">port</a><a href="http://u:pw@h.com:80/q">same site</a>'
            b'<a href="ftp://h.com/f">f</a><a href="sub/x?q=1#f">s</a>'
            b'<a href="/abs/./y/../z">abs</a><A HREF="C.html">C</A><a href="">e</a><a href>bare</a>'
            b'<link href="l.css"><area href="area.html"><a href="one" href="two">2</a>')
    assert sc.extract_links(html, "http://H.com/dir/page.html") == [
        "http://H.com/abs/z", "http://H.com/dir/C.html", "http://H.com/dir/a.html", "http://H.com/dir/b.html",
        "http://H.com/dir/one", "http://H.com/dir/sub/x?q=1", "http://H.com/dir/two", "http://h.com/z",
        "http://u:pw@h.com:80/q"]


def spelled(rng, scheme, host, port, segments, query):
    """One spelling of a page that a server reads as that page: letter case of scheme and host,
    the port written or left out (its zeros too), "." and ".." segments, user information and a
    fragment."""
    default = {"http": 80, "https": 443}[scheme]
    case = lambda text: "".join(c.upper() if rng.random() < 0.5 else c for c in text)
    if port in (None, default):
        port_text = rng.choice(["", ":", f":{default}", f":0{default}"])
    else:
        port_text = rng.choice([f":{port}", f":00{port}"])
    user = rng.choice(["", "u@", "u:p@", "alice:s3cret%21@", "a@b:c@"])
    path = ""
    for i, segment in enumerate(segments):
        prefixes = ["", "./", "zz/../", "./y/z/../../"] + (["../"] if i == 0 else [])
        path += "/" + rng.choice(prefixes) + segment
    fragment = rng.choice(["", "#", "#top", "#a/../b"])
    return f"{case(scheme)}://{user}{case(host)}{port_text}{path or rng.choice(['', '/'])}" \
           f"{'?' + query if query else ''}{fragment}"


def test_every_spelling_of_a_page_has_its_one_place():
    """Random spellings made from a page's parts, against the page's place written from the same
    parts: lower-case scheme and host, the port as a number unless it is the default, dot segments
    out, doubled slashes and the query as they are, no user information and no fragment."""
    rng = random.Random(67)
    places = set()
    for _ in range(3000):
        scheme = rng.choice(["http", "https"])
        host = rng.choice(["example.org", "h", "127.0.0.1", "[::1]", "[fe80::a]"])
        port = rng.choice([None, {"http": 80, "https": 443}[scheme], 8080, 1, 443, 80])
        segments = [rng.choice(["a", "b", "", "c.d", "..."]) for _ in range(rng.randint(0, 3))]
        query = rng.choice(["", "q=1", "q=./x/../y"])
        shown_port = "" if port in (None, {"http": 80, "https": 443}[scheme]) else f":{port}"
        place = f"{scheme}://{host}{shown_port}{'/' + '/'.join(segments) if segments else '/'}" \
                f"{'?' + query if query else ''}"
        spelling = spelled(rng, scheme, host, port, segments, query)
        assert sc._address_place(spelling) == place, spelling
        assert sc._address_place(place) == place
        places.add(place)
    assert len(places) > 500


# RFC 3986 section 6.2.2 written out on Python's urllib.parse and ipaddress: the reference the place
# of an address is held to.
UNRESERVED = frozenset(string.ascii_letters + string.digits + "-._~")


def one_escape_spelling(text):
    """Escapes of unreserved characters decoded, the others with upper-case digits."""
    def spelled(escape):
        char = chr(int(escape[1], 16))
        return char if char in UNRESERVED else "%" + escape[1].upper()
    return re.sub(r"%([0-9A-Fa-f]{2})", spelled, text)


def without_dot_segments(path):
    """RFC 3986 section 5.2.4, step by step as written there."""
    output = []
    while path:
        if path.startswith(("../", "./")):
            path = path[path.index("/") + 1:]
        elif path.startswith("/./") or path == "/.":
            path = "/" + path[3:]
        elif path.startswith("/../") or path == "/..":
            path = "/" + path[4:]
            if output:
                output.pop()
        elif path in (".", ".."):
            path = ""
        else:
            end = path.find("/", 1)
            end = len(path) if end < 0 else end
            output.append(path[:end])
            path = path[end:]
    return "".join(output)


def reference_host(host):
    if host.startswith("["):
        address, percent, zone = host[1:-1].partition("%")
        ip = ipaddress.IPv6Address(address)
        text = f"::ffff:{ip.ipv4_mapped}" if ip.ipv4_mapped else ip.compressed  # RFC 5952 section 5
        return f"[{text}{percent}{zone}]"  # the zone as given
    return re.sub(r"%[0-9A-F]{2}|[^%]+", lambda m: m[0] if m[0][0] == "%" else m[0].lower(), one_escape_spelling(host))


def utf8_escaped(text):
    """What a client sends for a character outside ASCII: its UTF-8 bytes, escaped."""
    return re.sub(r"[^\x00-\x7f]", lambda m: "".join(f"%{byte:02X}" for byte in m[0].encode()), text)


def reference_place(address):
    parts = urllib.parse.urlsplit(address)
    server = parts.netloc.rpartition("@")[2]
    path = without_dot_segments(one_escape_spelling(utf8_escaped(parts.path))) or "/"
    query = one_escape_spelling(utf8_escaped(parts.query))
    try:
        parts.port  # urllib's refusal of a server part whose port no server has ("h::", "h:8080:")
    except ValueError:
        return f"{parts.scheme}://{server}{path}{'?' + query if query else ''}"
    host, port = (server, None) if server.endswith("]") or ":" not in server else server.rsplit(":", 1)
    port = int(port) if port else None
    shown_port = "" if port in (None, {"http": 80, "https": 443}[parts.scheme]) else f":{port}"
    return f"{parts.scheme}://{reference_host(host)}{shown_port}{path}{'?' + query if query else ''}"


def escape_spelled(rng, text):
    """Unreserved characters now and then written as escapes, and escapes with digits of either case."""
    pieces = re.findall(r"%[0-9A-F]{2}|.", text)
    return "".join((p.lower() if rng.random() < 0.5 else p) if p.startswith("%") else
                   f"%{ord(p):02{rng.choice('xX')}}" if p in UNRESERVED and rng.random() < 0.3 else p for p in pieces)


def ipv6_spelled(rng, address):
    """An IPv6 address written any way RFC 4291 allows: leading zeros or none, either case, any run of
    zero groups written "::" or not, an IPv4-mapped one with its last groups in dotted decimal or not."""
    groups = ipaddress.IPv6Address(address).exploded.split(":")
    groups = [g.lstrip("0")[:0] + (g if rng.random() < 0.3 else (g.lstrip("0") or "0")) for g in groups]
    groups = ["".join(c.upper() if rng.random() < 0.5 else c for c in g) for g in groups]
    tail = []
    if ipaddress.IPv6Address(address).ipv4_mapped and rng.random() < 0.5:
        groups, tail = groups[:6], [str(ipaddress.IPv6Address(address).ipv4_mapped)]
    zero_runs = [(i, j) for i in range(len(groups)) for j in range(i + 1, len(groups) + 1)
                 if all(int(g, 16) == 0 for g in groups[i:j])]
    if zero_runs and rng.random() < 0.7:
        i, j = rng.choice(zero_runs)
        return ":".join(groups[:i]) + "::" + ":".join(groups[j:] + tail)
    return ":".join(groups + tail)


# Pages that differ in what reaches the server: a doubled slash, an escaped slash, the query, the
# host's address, its zone.
DIFFERENT_PAGES = [
    ("http", "example.org", None, "/a/b", ""), ("http", "example.org", None, "/a//b", ""),
    ("http", "example.org", None, "/a%2Fb", ""), ("http", "example.org", None, "/~user/caf%C3%A9", ""),
    ("http", "example.org", None, "/a/b", "q=1"), ("http", "example.org", None, "/a/b", "q=%2F"),
    ("http", "example.org", None, "/a/b", "q=/"), ("https", "example.org", 8443, "/docs/", ""),
    ("http", "[::1]", None, "/x", ""), ("http", "[::2]", 8080, "/x", ""),
    ("http", "[2001:db8::1:0:0:1]", None, "/x", ""), ("http", "[2001:db8:0:1:1:1:1:1]", None, "/x", ""),
    ("http", "[::ffff:192.0.2.128]", None, "/x", ""), ("http", "[fe80::1%25eth0]", None, "/x", ""),
    ("http", "[fe80::1%25Eth1]", None, "/x", ""),
]


def test_escapes_and_ipv6_spellings_of_a_page_are_one_place_and_different_pages_stay_apart():
    rng = random.Random(71)
    places = {}
    for _ in range(3000):
        page = rng.choice(DIFFERENT_PAGES)
        scheme, host, port, path, query = page
        if host.startswith("["):
            address, percent, zone = host[1:-1].partition("%")
            host_spelling = f"[{ipv6_spelled(rng, address)}{percent}{zone}]"
        else:
            host_spelling = escape_spelled(rng, "".join(c.upper() if rng.random() < 0.5 else c for c in host))
        port_text = f":{port}" if port else rng.choice(["", f":{ {'http': 80, 'https': 443}[scheme]}"])
        segments = [escape_spelled(rng, s) for s in path.split("/")[1:]]
        spelled_path = "".join("/" + rng.choice(["", "./", "zz/../", "%2E/", "y/%2e%2E/"]) + s for s in segments)
        spelling = f"{scheme}://{host_spelling}{port_text}{spelled_path}{'?' + escape_spelled(rng, query) if query else ''}"
        place = sc._address_place(spelling)
        assert place == reference_place(spelling), spelling
        assert sc._address_place(place) == place
        places.setdefault(page, set()).add(place)
    assert len(places) == len(DIFFERENT_PAGES)
    assert all(len(spellings) == 1 for spellings in places.values()), places
    assert len({next(iter(spellings)) for spellings in places.values()}) == len(DIFFERENT_PAGES)


def test_stray_colons_and_characters_outside_ascii_against_the_reference():
    """Random addresses with a colon too many in the server part, which no server has and which
    must never be read as a valid address (once "http://h::/" became "http://h:/", then
    "http://h/"), and characters outside ASCII in path and query, which are one place with their
    escaped UTF-8 bytes: each against the reference, and a place is its own place."""
    rng = random.Random(73)
    invalid = 0
    for _ in range(3000):
        scheme = rng.choice(["http", "https", "HTTP"])
        user = rng.choice(["", "u:p@", "a@b:c@"])
        host = rng.choice(["h", "Example.ORG", "127.0.0.1", "[::1]", "[FE80::0001]"])
        port = rng.choice(["", ":", ":80", ":443", ":08080", "::", ":8080:", "::80", ":x1", ": 80"])
        segments = [rng.choice(["café", "caf%C3%A9", "caf%c3%a9", "a", "ü/..", "日本", "%7Euser", "~user", ""])
                    for _ in range(rng.randint(0, 3))]
        query = rng.choice(["", "q=é", "q=%C3%A9", "q=€&x=~"])
        address = f"{scheme}://{user}{host}{port}{''.join('/' + s for s in segments)}{'?' + query if query else ''}"
        place = sc._address_place(address)
        assert place == reference_place(address), address
        assert sc._address_place(place) == place, address
        assert place.isascii() and "@" not in place, place
        try:
            urllib.parse.urlsplit(address).port
        except ValueError:
            invalid += 1
    assert invalid > 500  # the refused server parts were tried


@pytest.mark.parametrize("one,other", [
    ("http://h/café", "http://h/caf%C3%A9"), ("http://h/café", "http://h/caf%c3%a9"),
    ("http://h/p?q=café", "http://h/p?q=caf%C3%A9"), ("http://H/%7Euser/ü", "http://h/~user/%C3%BC"),
])
def test_a_character_outside_ascii_and_its_escaped_bytes_are_one_place(one, other):
    assert sc._address_place(one) == sc._address_place(other) == other.replace("%c3%a9", "%C3%A9").replace(
        "%7Euser", "~user").replace("H/", "h/")


@pytest.mark.parametrize("address,valid", [
    ("http://h::/", "http://h/"), ("http://h:8080:/x", "http://h:8080/x"), ("http://h:80:/x", "http://h/x"),
    ("http://[1:2:3:4::5:6:7:8]/x", "http://[1:2:3:4:5:6:7:8]/x"),
    ("http://[1:2:3:4:5:6:7:8::]/x", "http://[1:2:3:4:5:6:7:8]/x"),
])
def test_an_address_no_server_has_never_takes_the_place_of_a_valid_one(address, valid):
    place = sc._address_place(address)
    assert place != sc._address_place(valid)
    assert sc._address_place(place) == place


@pytest.mark.parametrize("url,is_file", [
    ("http://x/report.PDF", True), ("http://x/a.py", True), ("http://x/get?f=b.pdf", False),
    ("http://x/a.tar.gz", False), ("http://x/a.html", False), ("http://x/.pdf", False),
    ("http://x/a.pdf/", False), ("http://x", False), ("http://x/page.HTM", False),
    ("http://x/notes.odt", True), ("http://x/m.eml", True), ("http://x/all.ZIP", True), ("http://x/s.srt", True),
])
def test_is_file_url(url, is_file):
    assert sc._is_file_url(url) is is_file


def test_the_crawl_downloads_every_type_the_readers_take_but_html():
    from vexo_retrieval import readers

    assert sc._FILE_EXTENSIONS == readers.ALL_EXTENSIONS - {".html", ".htm"}


# --- fetching -----------------------------------------------------------------------------------------

def test_fetch_sends_only_the_user_agent_and_follows_redirects(site):
    site.page("/final", "<p>here</p>")
    site.redirect("/start", "/final")
    body, content_type, final = sc.fetch_url(site.url("/start"))
    assert (body, content_type, final) == (b"<p>here</p>", "text/html; charset=utf-8", site.url("/final"))
    headers = site.requests[0][1]
    assert headers["User-Agent"] == "VEXO/0.3" and "Accept" not in headers and "Accept-Encoding" not in headers
    site.routes["/bare"] = (200, {}, b"x")
    assert sc.fetch_url(site.url("/bare"))[1] == ""


# A text page that is no HTML: content type, body; each reads as _PLAIN. Without a byte-order mark
# such a page is UTF-8 whatever its charset says (test_content_kinds).
_PLAIN = "café au lait"
PLAIN_SHAPES = [
    ("text/plain; charset=utf-8", _PLAIN.encode()),
    ("text/plain", "\ufeff".encode("utf-16-le") + _PLAIN.encode("utf-16-le")),
    ("text/plain", "\ufeff".encode("utf-16-be") + _PLAIN.encode("utf-16-be")),
    ("text/plain; charset=ISO-8859-1", b"\xef\xbb\xbf" + _PLAIN.encode()),  # the mark wins
]


@pytest.mark.parametrize("content_type,body", PLAIN_SHAPES)
def test_text_pages_that_are_no_html_are_decoded_as_html_pages_are(site, content_type, body):
    site.page("/plain", body, content_type=content_type)
    assert sc.crawl(site.url("/plain")) == [{"url": site.url("/plain"), "title": site.url("/plain"), "text": _PLAIN}]


@pytest.mark.parametrize("size,ok", [(52428800, True), (52428801, False)])
def test_the_size_limit(site, size, ok):
    site.routes["/big"] = (200, {"Content-Type": "application/octet-stream"}, b"x" * size)
    if ok:
        assert len(sc.fetch_url(site.url("/big"))[0]) == size
    else:
        with pytest.raises(ValueError, match="^Response exceeds 50 MB limit$"):
            sc.fetch_url(site.url("/big"))


def test_the_size_limit_holds_without_a_length(site):
    def endless(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Connection", "close")
        handler.end_headers()
        chunk = b"y" * 1048576
        try:
            for _ in range(60):
                handler.wfile.write(chunk)
        except OSError:
            pass
        handler.close_connection = True

    site.routes["/endless"] = endless
    with pytest.raises(ValueError, match="50 MB"):
        sc.fetch_url(site.url("/endless"))


def test_errors(site):
    with pytest.raises(urllib.error.HTTPError, match="HTTP Error 404"):
        sc.fetch_url(site.url("/nothing"))
    site.redirect("/loop", "/loop")
    started = time.monotonic()
    with pytest.raises(urllib.error.URLError):
        sc.fetch_url(site.url("/loop"), timeout=5)
    assert time.monotonic() - started < 30
    assert len([p for p, _ in site.requests if p == "/loop"]) == 21  # the first request and 20 redirects


@pytest.mark.parametrize("url", ["file:///etc/passwd", "gopher://127.0.0.1/", "dict://127.0.0.1/", "ftp://127.0.0.1/x"])
def test_only_web_schemes_are_fetched(url):
    with pytest.raises(ValueError, match="unknown url type"):
        sc.fetch_url(url)


def test_a_redirect_to_a_local_file_is_refused(site):
    site.redirect("/to-file", "file:///etc/passwd")
    with pytest.raises(urllib.error.URLError):
        sc.fetch_url(site.url("/to-file"))


@pytest.mark.parametrize("mode", ["never answers", "stalls mid-body"])
def test_a_silent_server_is_given_up_about_timeout_after_its_last_byte(mode):
    """A server that sends a few bytes and goes quiet is abandoned about `timeout` after the last
    byte, not after an average over a longer window (the bound is loose: the machine may be busy)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    held = []

    def serve():
        conn, _ = listener.accept()
        held.append(conn)
        if mode == "stalls mid-body":
            conn.recv(4096)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n\r\n"
                         b"eleven byte")

    threading.Thread(target=serve, daemon=True).start()
    started = time.monotonic()
    with pytest.raises(TimeoutError, match="timed out"):
        sc.fetch_url(f"http://127.0.0.1:{listener.getsockname()[1]}/", timeout=1)
    assert time.monotonic() - started < 1 + 4
    for conn in held:
        conn.close()
    listener.close()


# --- what a server sends: one table of page shapes -------------------------------------------------------

_PAGE = "<title>Shapes</title><table><tr><td>cell0a</td><td>cell0b</td></tr></table><p>café</p>"
_PAGE_TEXT = "Shapes\ncell0a cell0b \n\ncafé"


def _deflated(data):
    return zlib.compress(data)


# name, response headers, body, the text the crawl keeps or the error it raises (a pattern)
PAGE_SHAPES = [
    ("plain", {"Content-Type": "text/html; charset=utf-8"}, _PAGE.encode(), _PAGE_TEXT),
    ("gzip", {"Content-Type": "text/html; charset=utf-8", "Content-Encoding": "gzip"},
     gzip.compress(_PAGE.encode()), _PAGE_TEXT),
    ("x-gzip", {"Content-Type": "text/html", "Content-Encoding": "x-gzip"}, gzip.compress(_PAGE.encode()), _PAGE_TEXT),
    ("deflate", {"Content-Type": "text/html", "Content-Encoding": "deflate"}, _deflated(_PAGE.encode()), _PAGE_TEXT),
    ("gzip twice", {"Content-Type": "text/html", "Content-Encoding": "gzip, gzip"},
     gzip.compress(gzip.compress(_PAGE.encode())), _PAGE_TEXT),
    ("identity", {"Content-Type": "text/html", "Content-Encoding": "identity"}, _PAGE.encode(), _PAGE_TEXT),
    ("an encoding no reader undoes", {"Content-Type": "text/html", "Content-Encoding": "compress"}, b"\x1f\x9d\x90x",
     r"content encoding \(compress\) cannot be undone"),
    ("a body that is not the gzip it says", {"Content-Type": "text/html", "Content-Encoding": "gzip"},
     _PAGE.encode(), r"content encoding \(gzip\) cannot be undone"),
    ("a body that is not the br it says", {"Content-Type": "text/html", "Content-Encoding": "br"},
     _PAGE.encode(), r"content encoding \(br\) cannot be undone"),
    ("a body that is not the zstd it says", {"Content-Type": "text/html", "Content-Encoding": "zstd"},
     _PAGE.encode(), r"content encoding \(zstd\) cannot be undone"),
    ("a gzip bomb", {"Content-Type": "text/html", "Content-Encoding": "gzip"},
     gzip.compress(b"\0" * (52428800 + 1)), "^Failed to fetch .*: Response exceeds 50 MB limit$"),
    ("utf-16 with a mark, no charset", {"Content-Type": "text/html"}, _PAGE.encode("utf-16"), _PAGE_TEXT),
    ("utf-32 with a mark, no charset", {"Content-Type": "text/html"}, _PAGE.encode("utf-32"), _PAGE_TEXT),
    ("utf-32-be with a mark", {"Content-Type": "text/html"}, "\ufeff".encode("utf-32-be") + _PAGE.encode("utf-32-be"),
     _PAGE_TEXT),
    ("utf-16 without a mark", {"Content-Type": "text/html"}, _PAGE.encode("utf-16-le"), _PAGE_TEXT),
    ("windows-1252, nothing declared", {"Content-Type": "text/html"}, _PAGE.encode("cp1252"), _PAGE_TEXT),
    ("utf-8 mark, Latin-1 header", {"Content-Type": "text/html; charset=ISO-8859-1"},
     b"\xef\xbb\xbf" + _PAGE.encode(), _PAGE_TEXT),
    ("utf-8 mark, Latin-1 meta", {"Content-Type": "text/html"},
     b"\xef\xbb\xbf<meta charset='iso-8859-1'>" + _PAGE.encode(), _PAGE_TEXT),
]


@pytest.mark.parametrize("name,headers,body,expected", PAGE_SHAPES, ids=[shape[0] for shape in PAGE_SHAPES])
def test_page_shapes_are_read_or_refused(site, name, headers, body, expected):
    site.routes["/page"] = (200, headers, body)
    if expected is _PAGE_TEXT:
        assert sc.crawl(site.url("/page")) == [{"url": site.url("/page"), "title": "Shapes", "text": expected}]
    else:
        with pytest.raises(ValueError, match=expected):
            sc.crawl(site.url("/page"))
    assert "Accept-Encoding" not in site.requests[0][1]  # no encoding is asked for


@pytest.mark.parametrize("size,ok", [(52428800, True), (52428801, False)])
def test_the_size_limit_holds_for_what_a_body_inflates_to(site, size, ok):
    site.routes["/packed"] = (200, {"Content-Type": "application/octet-stream", "Content-Encoding": "gzip"},
                              gzip.compress(b"z" * size))
    if ok:
        assert len(sc.fetch_url(site.url("/packed"))[0]) == size
    else:
        with pytest.raises(ValueError, match="^Response exceeds 50 MB limit$"):
            sc.fetch_url(site.url("/packed"))


# --- the crawl ----------------------------------------------------------------------------------------

def test_depth_zero_fetches_the_start_page_alone(site, capsys):
    site.page("/", '<title>Home</title><p>welcome home</p><a href="/other">o</a>')
    pages = sc.crawl(site.url("/"))
    assert pages == [{"url": site.url("/"), "title": "Home", "text": "Home\nwelcome home\no"}]
    assert [p for p, _ in site.requests] == ["/"] and capsys.readouterr().out == ""


def test_breadth_first_with_progress_lines(site, capsys):
    site.page("/", '<p>root</p><a href="/b">b</a><a href="/a">a</a><a href="/broken">x</a>')
    site.page("/a", '<p>page a</p><a href="/deep">d</a>')
    site.page("/b", "<p>page b</p>")
    site.page("/deep", "<p>too deep</p>")
    pages = sc.crawl(site.url("/"), max_depth=1)
    assert [p["url"] for p in pages] == [site.url("/"), site.url("/a"), site.url("/b")]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"  Fetching page 1/500: {site.url('/')}"
    assert out[1:] == [f"  Fetching page 2/500: {site.url('/a')}", f"  Fetching page 3/500: {site.url('/b')}",
                       f"  Fetching page 4/500: {site.url('/broken')}"]


@pytest.mark.parametrize("depth,pages,shown", [(-2, 0, None), (7, 20000, "5000")])
def test_clamps(site, capsys, depth, pages, shown):
    site.page("/", "<p>x</p>")
    sc.crawl(site.url("/"), max_depth=depth, max_pages=pages)
    out = capsys.readouterr().out
    assert (out == "") if shown is None else (f"/{shown}: " in out)


def test_failures_before_and_after_the_first_record(site):
    with pytest.raises(ValueError, match=f"^Failed to fetch {re.escape(site.url('/gone'))}: HTTP Error 404") as raised:
        sc.crawl(site.url("/gone"))
    assert isinstance(raised.value.__cause__, urllib.error.HTTPError)
    site.page("/empty", '<p> </p><a href="/gone"></a>')
    with pytest.raises(ValueError, match="Failed to fetch .*/gone"):
        sc.crawl(site.url("/empty"), max_depth=1)


# (the bytes' codec, what the page declares in its head, its words): served with no charset in the
# header, a page gives the words the same bytes give as an .html file, its declaration read as a
# browser's prescan reads it (a declaration it passes over stands before UTF-8 bytes).
SAME_PAGE_BOTH_ROADS = [
    ("koi8-r", '<meta charset="koi8-r">', "Привет мир"),
    ("shift_jis", '<meta http-equiv="Content-Type" content="text/html; charset=shift_jis">', "日本語のページ"),
    ("cp1252", '<meta charset="iso-8859-1">', "“quoted” œuvre €5"),
    ("cp1252", "", "“quoted” œuvre €5"),
    ("utf-16-le", "", "Zürich naïve"),
    ("utf-32", "", "Zürich 日本"),
    # what a browser's prescan reads of a head, and what it passes over
    ("utf-8", '<!-- <meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1"> --><meta charset="utf-8">',
     "кошка мир"),
    ("koi8-r", '<!-- a comment --><meta charset="koi8-r">', "кошка мир"),
    ("utf-8", '<!-- x > y <meta charset="koi8-r"> --><meta charset="utf-8">', "кошка мир"),
    ("utf-8", '<meta content="text/html; charset=koi8-r">', "кошка мир"),       # no http-equiv
    ("utf-8", '<meta name="description" content="Setting charset=koi8-r here">', "кошка мир"),
    ("utf-8", '<link data-charset="koi8-r">', "кошка мир"),
    ("utf-8", '<metadata charset="koi8-r">', "кошка мир"),
    ("utf-8", '<link title="<meta charset=koi8-r>">', "кошка мир"),               # inside a value
    ("koi8-r", '<meta http-equiv="Content-Type" content="text/html; charset=koi8-r">', "кошка мир"),
    ("koi8-r", "<META CONTENT='text/html; charset=\"koi8-r\"' HTTP-EQUIV=content-type>", "кошка мир"),
    ("koi8-r", "<meta/charset=koi8-r>", "кошка мир"),
    ("koi8-r", '<meta charset = " koi8-r ">', "кошка мир"),
    ("koi8-r", '<meta charset="koi8-r" charset="utf-8">', "кошка мир"),       # an attribute counts once
    ("utf-8", '<meta charset="utf-8" content="text/html; charset=koi8-r" http-equiv="Content-Type">', "кошка мир"),
    ("koi8-r", '<meta charset="bogus"><meta charset="koi8-r">', "кошка мир"),  # the first usable one
    # a UTF-16 name in a meta is UTF-8; UTF-7 and names outside the label table declare nothing
    ("utf-8", '<meta charset="unicode">', "кошка мир"),
    ("utf-8", '<meta charset="csunicode">', "кошка мир"),
    ("utf-8", '<meta charset="iso-10646-ucs-2">', "кошка мир"),
    ("utf-8", '<meta charset="UNICODELITTLE">', "кошка мир"),
    ("utf-8", '<meta charset="utf-7">', "кошка мир"),
    ("utf-8", '<meta charset="utf-16"><meta charset="koi8-r">', "кошка мир"),
    ("koi8-r", '<meta charset="utf-7"><meta charset="koi8-r">', "кошка мир"),
    # UTF-16 holding U+xx00 characters, undeclared
    ("utf-16-le", "", "Zürich ─ 一 naïve"),
]


@pytest.mark.parametrize("codec, declaration, words", SAME_PAGE_BOTH_ROADS)
def test_a_page_served_and_the_same_html_file_give_the_same_words(site, tmp_path, codec, declaration, words):
    from vexo_retrieval import readers

    markup = f"<html><head>{declaration}<title>T</title></head><body><p>{words}</p></body></html>"
    data = markup.encode(codec)
    site.page("/page", data, "text/html")
    (page,) = sc.crawl(site.url("/page"))
    path = tmp_path / "page.html"
    path.write_bytes(data)
    assert " ".join(page["text"].split()) == readers.read_file(str(path))[0] == "T " + words


# A text served with a charset (words, the charset's codec): read by that charset whether it comes
# as a text page or as a file that the readers take by its suffix.
HEADER_CHARSETS = [("Привет мир", "koi8-r"), ("Привет мир", "windows-1251"), ("Καλημέρα κόσμε", "iso-8859-7"),
                   ("“quoted” œuvre", "iso-8859-1"), ("日本語", "shift_jis"), ("naïve 日本", "utf-8")]


@pytest.mark.parametrize("address", ["/note0", "/note0.txt", "/note0.md", "/note0.csv"])
@pytest.mark.parametrize("words, charset", HEADER_CHARSETS)
def test_a_crawled_text_keeps_the_charset_of_its_header(site, address, words, charset):
    codec = "cp1252" if charset == "iso-8859-1" else charset  # a Latin-1 label is windows-1252
    site.page(address, words.encode(codec), f"text/plain; charset={charset}")
    (record,) = sc.crawl(site.url(address))
    assert record["text"] == words


@pytest.mark.parametrize("address, body, content_type, expected", [
    # nothing to hand on: a charset no decoder knows, or one that reads the bytes as they read anyway
    ("/a.txt", "naïve".encode(), "text/plain; charset=bogus", "naïve"),
    ("/b.json", '{"k": "naïve"}'.encode(), "application/json; charset=utf-8", "k: naïve"),
    # a mark in the file wins over the header
    ("/c.txt", b"\xef\xbb\xbf" + "naïve".encode(), "text/plain; charset=koi8-r", "naïve"),
    # XML follows its own declaration
    ("/d.xml", '<?xml version="1.0" encoding="koi8-r"?><a>кошка</a>'.encode("koi8-r"), "text/xml; charset=utf-8",
     "a: кошка"),
])
def test_what_a_downloaded_file_keeps_of_its_header(site, address, body, content_type, expected):
    site.page(address, body, content_type)
    assert [r["text"] for r in sc.crawl(site.url(address))] == [expected]


# Labels as the WHATWG Encoding Standard's table reads them: (label, the host's codec of that
# encoding, words in it). Python's own names differ for several: its "gb2312", "euc_kr" and
# "shift_jis" are the older, smaller sets.
LABELS = [
    ("gb2312", "gb18030", "镕 堃 瑢 喆"), ("x-gbk", "gb18030", "镕 中文"), ("GBK", "gb18030", "喆"),
    ("euc-kr", "cp949", "똠 한국어"), ("ks_c_5601-1987", "cp949", "똠"), ("windows-949", "cp949", "똠"),
    ("x-sjis", "cp932", "日本語 ①"), ("shift_jis", "cp932", "日本語 ①"), ("ms932", "cp932", "①"),
    ("latin1", "cp1252", "“quoted” œuvre"), ("l1", "cp1252", "€5"), ("iso_8859-1:1987", "cp1252", "Ÿ"),
    ("big5", "big5hkscs", "中文"), ("x-mac-cyrillic", "mac_cyrillic", "Привет"), ("mac", "mac_roman", "café ∂"),
    ("tis-620", "cp874", "ภาษาไทย"), ("iso-8859-8-i", "iso8859_8", "שלום"), ("koi8-ru", "koi8_u", "Привіт"),
    ("cp866", "cp866", "Привет"), ("iso-8859-9", "cp1254", "İstanbul ğ"), ("greek", "iso8859_7", "Καλημέρα"),
    ("csiso2022jp", "iso2022_jp", "日本語"), ("euc-jp", "euc_jp", "日本語"), ("windows-1258", "cp1258", "Đơn ư"),
]


@pytest.mark.parametrize("label, codec, words", LABELS)
def test_charset_labels_read_as_the_label_table_says_on_every_road(tmp_path, label, codec, words):
    from vexo_retrieval import readers

    data = words.encode(codec)
    expected = data.decode(codec)
    html = tmp_path / "page.html"
    html.write_bytes(f'<meta charset="{label}"><p>'.encode() + data)
    assert readers.read_file(str(html))[0] == expected
    assert sc.strip_html(b"<p>" + data, f"text/html; charset={label}")[1] == expected
    mail = tmp_path / "m.eml"
    mail.write_bytes(f"Subject: s\nContent-Type: text/plain; charset={label}\n\n".encode() + data)
    assert readers.read_file(str(mail)) == ("Subject: s\n\n" + expected, "eml")


# Every single-byte encoding of the label table and the host's codec of it: bytes A0-FF between
# two letters read as the host reads them, but for what glibc's converters map otherwise (Apple's
# U+2206 and logo, x-mac-cyrillic's euro sign, and windows-1258's combining marks, which glibc
# joins to the letter before them).
SINGLE_BYTE = {"ibm866": ("cp866", ()), "iso-8859-2": ("iso8859_2", ()), "iso-8859-3": ("iso8859_3", ()),
               "iso-8859-4": ("iso8859_4", ()), "iso-8859-5": ("iso8859_5", ()), "iso-8859-6": ("iso8859_6", ()),
               "iso-8859-7": ("iso8859_7", ()), "iso-8859-8": ("iso8859_8", ()), "iso-8859-8-i": ("iso8859_8", ()),
               "iso-8859-10": ("iso8859_10", ()), "iso-8859-13": ("iso8859_13", ()),
               "iso-8859-14": ("iso8859_14", ()), "iso-8859-15": ("iso8859_15", ()),
               "iso-8859-16": ("iso8859_16", ()), "koi8-r": ("koi8_r", ()), "koi8-u": ("koi8_u", ()),
               "macintosh": ("mac_roman", (0xC6, 0xF0)), "windows-874": ("cp874", ()),
               "windows-1250": ("cp1250", ()), "windows-1251": ("cp1251", ()), "windows-1252": ("cp1252", ()),
               "windows-1253": ("cp1253", ()), "windows-1254": ("cp1254", ()), "windows-1255": ("cp1255", ()),
               "windows-1256": ("cp1256", ()), "windows-1257": ("cp1257", ()),
               "windows-1258": ("cp1258", (0xCC, 0xD2, 0xDE, 0xEC, 0xF2)), "x-mac-cyrillic": ("mac_cyrillic", (0xFF,))}


@pytest.mark.parametrize("label", sorted(SINGLE_BYTE))
def test_single_byte_encodings_of_the_label_table_read_as_the_host_codecs(label):
    codec, otherwise = SINGLE_BYTE[label]
    for byte in sorted(set(range(0xA0, 0x100)) - set(otherwise)):
        data = bytes([0x61, byte, 0x61])
        assert sc.strip_html(b"<p>" + data, f"text/html; charset={label}")[1] == data.decode(codec, "replace"), byte


def test_content_kinds(site):
    site.page("/x.xhtml", "<p>xhtml page</p>", "application/xhtml+xml")
    site.page("/plain", "caf\xe9".encode("latin-1"), "text/plain; charset=ISO-8859-1")  # the charset is read
    site.page("/data", b'{"a": 1}', "application/json")
    site.page("/notype", "<p>no type</p>", None)
    assert sc.crawl(site.url("/x.xhtml"))[0]["text"] == "xhtml page"
    assert sc.crawl(site.url("/plain")) == [{"url": site.url("/plain"), "title": site.url("/plain"), "text": "café"}]
    assert sc.crawl(site.url("/data")) == []
    assert sc.crawl(site.url("/notype"))[0]["text"] == "no type"


def test_a_redirected_start_is_recorded_by_where_it_leads(site):
    site.page("/new", '<p>moved here</p><a href="/new">self</a>')
    site.redirect("/old", "/new")
    pages = sc.crawl(site.url("/old"), max_depth=1)
    assert [p["url"] for p in pages] == [site.url("/new")]


def test_each_page_is_kept_once_and_a_link_that_leaves_the_site_ends_there(site):
    other = Site()
    try:
        home = (f'<p>home</p><a href="/index.html">i</a><a href="/#top">t</a><a href="/docs/">d</a>'
                f'<a href="/docs/index.html">di</a><a href="/away">a</a><a href="/again">r</a>')
        site.page("/", home)
        site.page("/index.html", home)
        site.page("/docs/", "<p>the docs</p>")
        site.page("/docs/index.html", "<p>the docs</p>")
        site.redirect("/away", other.url("/landing"))
        site.redirect("/again", "/docs/")
        other.page("/landing", '<p>another site</p><a href="/deeper">x</a>')
        pages = sc.crawl(site.url("/"), max_depth=3)
        assert [p["url"] for p in pages] == [site.url("/"), site.url("/docs/")]
        assert [path for path, _ in other.requests] == ["/landing"]
    finally:
        other.close()


def test_a_crawl_sends_the_start_address_password_to_its_site_alone(site):
    """Every page of the start's site gets its name and password, however a link spells the site or
    whatever a link carries itself; a page of another site gets none, even by a redirect."""
    other = Site()
    try:
        port = site.base.rsplit(":", 1)[1]
        spelled = site.url("/spelled").replace(f":{port}/", f":0{port}/")
        theirs = site.url("/theirs").replace("://", "://mallory:x@")
        site.page("/", f'<p>home</p><a href="rel">r</a><a href="{site.url("/abs")}">a</a><a href="{spelled}">s</a>'
                       f'<a href="{theirs}">t</a><a href="/away">w</a>')
        for path in ("/rel", "/abs", "/spelled", "/theirs"):
            site.page(path, f"<p>page {path}</p>")
        site.redirect("/away", other.url("/landing"))
        other.page("/landing", "<p>another site</p>")
        pages = sc.crawl(site.url("/").replace("://", "://alice:s3cret%21@"), max_depth=1)
        assert len(pages) == 5  # the other site's page is not kept
        alice = "Basic " + base64.b64encode(b"alice:s3cret!").decode()
        assert sorted((path, headers.get("Authorization")) for path, headers in site.requests) == sorted(
            (path, alice) for path in ("/", "/rel", "/abs", "/spelled", "/theirs", "/away"))
        assert [(path, headers.get("Authorization")) for path, headers in other.requests] == [("/landing", None)]
    finally:
        other.close()


def test_ctrl_c_on_a_linked_page_ends_the_crawl(site):
    site.page("/", '<p>home</p><a href="/held">h</a><a href="/next">n</a>')
    reached, release = site.held("/held")
    site.page("/next", "<p>next</p>")
    script = ("import sys\nfrom vexo_retrieval import site_crawler\n"
              "try:\n    site_crawler.crawl(sys.argv[1], max_depth=1)\n"
              "except KeyboardInterrupt:\n    sys.exit(130)\nprint('the crawl ran on')\n")
    process = subprocess.Popen([sys.executable, "-c", script, site.url("/")], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=with_default_sigint)
    out, err = interrupted_when(process, reached, release)
    assert process.returncode == 130, out + err
    assert "ran on" not in out and "/next" not in [path for path, _ in site.requests]


def _docx_bytes(text):
    import docx
    document = docx.Document()
    document.add_paragraph(text)
    buffer = io.BytesIO()
    document.save(buffer)
    return buffer.getvalue()


def test_linked_files_are_read_and_leave_no_temporary_file(site, monkeypatch, tmp_path):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    tempfile.tempdir = None
    site.page("/", '<p>index</p><a href="/files/report.docx">r</a><a href="/files/notes.TXT">n</a><a href="/bin">b</a>'
                   '<a href="/files/mail.eml">m</a><a href="/files/pack.zip">z</a>')
    site.page("/files/report.docx", _docx_bytes("Quarterly numbers went up."), "text/html")
    site.page("/files/notes.TXT", b"plain notes", "application/octet-stream")
    site.page("/bin", b"\x00\x01", "image/png")
    # types the file road reads that a page of markup would have garbled
    site.page("/files/mail.eml", b"Subject: budget\n\nThe budget meeting moved.\n", "text/html")
    packed = io.BytesIO()
    with zipfile.ZipFile(packed, "w") as z:
        z.writestr("inner.txt", "zipped words")
    site.page("/files/pack.zip", packed.getvalue(), "application/zip")
    pages = sc.crawl(site.url("/"), max_depth=1)
    by_title = {p["title"]: p["text"] for p in pages}
    assert by_title["report.docx"].strip() == "Quarterly numbers went up."
    assert by_title["notes.TXT"] == "plain notes"
    assert "The budget meeting moved." in by_title["mail.eml"] and "Subject: budget" in by_title["mail.eml"]
    assert "zipped words" in by_title["pack.zip"]
    # the readers' worker pool, when this read started it, keeps its own scratch folder there
    assert [name for name in os.listdir(tmp_path) if not name.startswith("vexo_read_")] == []
    tempfile.tempdir = None


def test_a_file_that_cannot_be_read_gives_a_warning_and_no_record(monkeypatch, capsys, tmp_path):
    from vexo_retrieval import readers

    monkeypatch.setenv("TMPDIR", str(tmp_path))

    def broken(path):
        raise OSError("disk on fire")

    monkeypatch.setattr(readers, "read_file", broken)
    assert sc._read_file_url(b"data", "http://h/x.pdf", "application/pdf") == ""
    assert capsys.readouterr().out == "  Warning: failed to read http://h/x.pdf: disk on fire\n"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("road", ["crawl", "_read_file_url"])
def test_an_interrupt_while_a_linked_file_is_read_ends_the_call(site, monkeypatch, capsys, tmp_path, road):
    from vexo_retrieval import readers

    monkeypatch.setenv("TMPDIR", str(tmp_path))

    def interrupted(path):
        raise KeyboardInterrupt

    monkeypatch.setattr(readers, "read_file", interrupted)
    site.page("/notes.txt", b"plain notes", "text/plain")
    with pytest.raises(KeyboardInterrupt):
        if road == "crawl":
            sc.crawl(site.url("/notes.txt"))
        else:
            sc._read_file_url(b"plain notes", site.url("/notes.txt"), "text/plain")
    assert "Warning" not in capsys.readouterr().out  # no failure of the file: the call ended
    assert [name for name in os.listdir(tmp_path) if name.startswith("vexo-download")] == []


# --- web page ingestion -------------------------------------------------------------------------------

def test_chunk_web_records(site):
    site.page("/", "<title>Guide</title>" + "".join(f"<p>{'word ' * 300}{i}</p>" for i in range(4)))
    records = chunker.chunk_web(site.url("/"), "guide")
    digest = hashlib.md5(site.url("/").encode()).hexdigest()[:8]
    assert [r["doc_id"] for r in records] == [f"{digest}:{i}" for i in range(len(records))] and len(records) > 1
    assert all(list(r) == ["doc_id", "title", "text", "source_file", "source_name", "line"] for r in records)
    assert {(r["title"], r["source_file"], r["source_name"]) for r in records} == {("Guide", site.url("/"), "guide")}
    assert records[0]["line"] == 1


def test_ingest_tool_lands_searchable_web_chunks(site, tmp_path, monkeypatch):
    from vexo_retrieval import _engine, tool_gateway as gw

    if not gw._HAS_MCP:
        pytest.skip("needs the MCP library")
    site.page("/docs/", '<title>Docs</title><p>The flux capacitor needs 1.21 gigawatts.</p><a href="two">2</a>')
    monkeypatch.setenv("VEXO_DATA_DIR", str(tmp_path / "data"))
    for name, value in [("_source_mgr", None), ("_expander", None), ("_answer_composer", None), ("_initialized", False)]:
        monkeypatch.setattr(gw, name, value)
    try:
        gw._ensure_init()
        result = gw.ingest([site.url("/docs/")])
        assert result["sources_added"] == 1 and result["chunks"] == 1 and "failed" not in result
        hits = gw.search("flux capacitor gigawatts")
        assert hits and hits[0]["source"] == site.url("/docs/")
        # Of several addresses each is tried; the agent learns which failed and why.
        site.page("/more", "<p>More words about flux.</p>")
        result = gw.ingest([site.url("/gone"), site.url("/more")])
        assert result["sources_added"] == 1 and result["source_names"] == ["more"]
        assert result["failed"] == [{"path": site.url("/gone"),
                                     "reason": f"Failed to fetch {site.url('/gone')}: HTTP Error 404: Not Found"}]
    finally:
        _engine._doc_ids.clear()
        _engine._indexed = False
        _engine._N = 0
