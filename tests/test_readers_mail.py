"""E-mail messages (.eml), Outlook messages (.msg) and mailboxes (.mbox): messages are written with
Python's own email package, compound files by tests/compound_fixtures.py."""

import ast
import email
import email.policy
import mailbox
import os
import subprocess
import sys
from email.message import EmailMessage, Message
from email.mime.application import MIMEApplication
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

import pytest

from compound_fixtures import compound_file, msg_streams
from vexo_retrieval import readers


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data if isinstance(data, bytes) else data.as_bytes())
    return str(path)


def deep_multipart(levels):
    head = ["From: a@b\nSubject: deep\nMIME-Version: 1.0\n"]
    tail = []
    for i in range(levels):
        head.append(f'Content-Type: multipart/mixed; boundary="b{i}"\n\n--b{i}\n')
        tail.append(f"--b{i}--\n")
    return ("".join(head) + "Content-Type: text/plain\n\nbottom\n" + "".join(reversed(tail))).encode()


def deep_attached(levels):
    return ("From: a@b\nSubject: top\n" + "Content-Type: message/rfc822\n\nSubject: s\n" * levels
            + "Content-Type: text/plain\n\nbottom\n").encode()


# ---------------------------------------------------------------- .eml

def test_eml_single_part_headers_then_body(tmp_path):
    message = Message()
    message["From"] = "F <f@x.org>"
    message["Subject"] = "T"
    message.set_payload("B\n")
    assert readers.read_file(write(tmp_path, "a.eml", message)) == ("From: F <f@x.org>\n\nSubject: T\n\nB\n", "eml")


def test_eml_header_order_empty_header_and_encoded_words_decoded(tmp_path):
    raw = (b"Date: Mon, 1 Jan 2024 10:00:00 +0000\nSubject: =?utf-8?q?caf=C3=A9?=\nCc: \nTo: t@x\n"
           b"From: f@x\n\nbody")
    text, label = readers.read_eml(write(tmp_path, "h.eml", raw))
    assert label == "eml"
    assert text == ("From: f@x\n\nTo: t@x\n\nSubject: café\n\n"
                    "Date: Mon, 1 Jan 2024 10:00:00 +0000\n\nbody")


def test_eml_multipart_alternative_and_text_attachment(tmp_path):
    message = EmailMessage()
    message["Subject"] = "Report"
    message.set_content("plain body\n")
    message.add_alternative("<html><body><p>rich <b>body</b></p></body></html>", subtype="html")
    outer = MIMEMultipart("mixed")
    outer["Subject"] = "Report"
    outer.attach(message)
    outer.attach(MIMEText("attached notes\n", "plain"))
    outer.attach(MIMEApplication(b"\x00\x01binary", Name="x.bin"))
    text, label = readers.read_file(write(tmp_path, "m.eml", outer))
    assert label == "eml"
    # the plain part ends with its own line feed before the boundary
    assert text == "Subject: Report\n\nplain body\n\n\nrich body\n\nattached notes\n"


@pytest.mark.parametrize("charset, body, expected", [
    # No charset, or an ASCII label, says nothing of 8-bit bytes: UTF-8 when they are, else
    # windows-1252, as for a charset no decoder knows; never U+FFFD.
    (None, "café".encode("latin-1"), "café"),
    (None, "“quoted” – œuvre €".encode("cp1252"), "“quoted” – œuvre €"),
    (None, "naïve".encode(), "naïve"),
    ("us-ascii", "café".encode("latin-1"), "café"),
    ("US-ASCII", "naïve".encode(), "naïve"),
    ("ascii", b"\x80\x81", "€\x81"),
    ("iso-8859-1", "café".encode("latin-1"), "café"),          # a declared charset decodes its bytes
    ("windows-1252", "“quoted” €".encode("cp1252"), "“quoted” €"),
    ("iso-8859-1", b"\x93q\x94 \x80", "“q” €"),                # a Latin-1 label is read as windows-1252
    ("koi8-r", "Привет".encode("koi8-r"), "Привет"),
    ("latin-1", "naïve".encode("latin-1"), "naïve"),
    ("utf-8", b"ok \xff", "ok \ufffd"),
    # RFC 2781: mail's UTF-16 without a mark is big-endian; a mark says which
    ("utf-16", "naïve 日本".encode("utf-16-be"), "naïve 日本"),
    ("UTF-16", "naïve 日本".encode("utf-16"), "naïve 日本"),
    ("utf-16", b"\xfe\xff" + "naïve".encode("utf-16-be"), "naïve"),
    # a blank name declares nothing, and the label names no unknown charset
    ('" "', "naïve".encode(), "naïve"),
    ('" "', "café".encode("cp1252"), "café"),
    ('""', "café".encode("cp1252"), "café"),
    # labels as the WHATWG table reads them
    ("gb2312", "镕 堃 瑢 喆".encode("gb18030"), "镕 堃 瑢 喆"),
    ("ks_c_5601-1987", "똠".encode("cp949"), "똠"),
    ("x-sjis", "日本 ①".encode("cp932"), "日本 ①"),
])
def test_eml_part_charsets(tmp_path, charset, body, expected):
    params = f"; charset={charset}" if charset else ""
    raw = b"Subject: s\nContent-Type: text/plain" + params.encode() + b"\nContent-Transfer-Encoding: 8bit\n\n" + body
    assert readers.read_eml(write(tmp_path, "c.eml", raw)) == ("Subject: s\n\n" + expected, "eml")


def unknown_charset_message(parts):
    outer = MIMEMultipart()
    outer["From"] = "ann@example.org"
    outer["Subject"] = "minutes"
    outer.attach(MIMEText("fine", "plain"))
    for charset, body, subtype in parts:
        part = MIMEText("", subtype)
        part.set_payload(body)
        part.replace_header("Content-Transfer-Encoding", "8bit")
        part.set_param("charset", charset)
        outer.attach(part)
    return outer


@pytest.mark.parametrize("parts, texts, note", [
    ([("x-mac-unknown", "café".encode(), "plain")], ["café"], "unknown charset x-mac-unknown read as UTF-8"),
    ([("x-martian", "café".encode("latin-1"), "plain")], ["café"], "unknown charset x-martian read as windows-1252"),
    ([("x-a", "naïve".encode(), "plain"), ("x-b", b"<p>caf\xe9 < bar</p>", "html")], ["naïve", "café < bar"],
     "unknown charsets x-a, x-b read as UTF-8 and windows-1252"),
    ([("x-a", b"1", "plain"), ("x-a", b"2", "plain"), ("x-b", b"3", "plain"), ("x-c", b"4", "plain"),
      ("x-d", b"5", "plain"), ("x-e", b"6", "plain")], list("123456"),
     "unknown charsets x-a, x-b, x-c (and 2 more parts) read as UTF-8"),
])
def test_eml_unknown_charset_falls_back_and_says_so(tmp_path, parts, texts, note):
    text, label = readers.read_file(write(tmp_path, "u.eml", unknown_charset_message(parts)))
    assert text == "\n\n".join(["From: ann@example.org", "Subject: minutes", "fine"] + texts)
    assert label == "eml; " + note


@pytest.mark.parametrize("name_bytes", [400, 1_000_000])
def test_eml_label_of_a_long_charset_name_is_bounded(tmp_path, name_bytes):
    name = "x-" + "q" * (name_bytes - 2)
    text, label = readers.read_file(write(tmp_path, "l.eml", unknown_charset_message([(name, b"words", "plain")])))
    assert text.endswith("fine\n\nwords")
    assert label == "eml; unknown charset " + name[:60] + "... read as UTF-8"


# Names no charset has (too long, or holding what no charset name holds) are unknown at once and
# take the fallback, however long: a 480 KB name once cost 37 s inside the C library.
@pytest.mark.parametrize("name", [
    "x" * 65, "/F/" + "xxx, " * 100_000, "utf-8//IGNORE", "latin-1,utf-8", "iso-8859-1\u00e9",
])
@pytest.mark.parametrize("suffix", ["eml", "mbox"])
def test_names_no_charset_has_take_the_fallback(tmp_path, name, suffix):
    raw = f"From a@b Mon Jan  1 00:00:00 2024\nSubject: s\nContent-Type: text/plain; charset=\"{name}\"\n\n"
    text, label = readers.read_file(write(tmp_path, "n." + suffix, raw.encode() + b"Z\xfcrich\n"))
    assert text.endswith("Zürich\n")
    shown = label.removeprefix(suffix + "; unknown charset ").removesuffix(" read as windows-1252")
    assert shown != label and len(shown) <= 63  # at most 60 bytes of the name and "..."


@pytest.mark.parametrize("name", ["\x1b[31mred", "a\x7fb", "\x9b31m", "x\x00y", "tab\there"])
@pytest.mark.parametrize("suffix", ["eml", "mbox"])
def test_a_label_naming_an_unknown_charset_carries_no_control_character(tmp_path, name, suffix):
    raw = b"From a@b Mon Jan  1 00:00:00 2024\nSubject: s\nContent-Type: text/plain; charset=\"" + name.encode()
    text, label = readers.read_file(write(tmp_path, "c." + suffix, raw + b'"\n\nwords\n'))
    assert text.endswith("words\n") and "unknown charset " in label
    assert label.isprintable(), label


def test_eml_single_part_of_other_type_gives_its_payload(tmp_path):
    raw = b"Subject: s\nContent-Type: application/json\nContent-Transfer-Encoding: base64\n\neyJhIjogMX0=\n"
    assert readers.read_eml(write(tmp_path, "j.eml", raw)) == ('Subject: s\n\n{"a": 1}', "eml")


@pytest.mark.parametrize("markup, expected", [
    ("<p>Hello &amp; welcome</p>", "Hello & welcome"),
    ("<p>if a < b and c <= d then x</p>", "if a < b and c <= d then x"),
    ("<p>price <$5 today</p>", "price <$5 today"),
])
def test_eml_single_part_html_is_stripped(tmp_path, markup, expected):
    message = MIMEText(markup, "html")
    assert readers.read_eml(write(tmp_path, "h.eml", message)) == (expected, "eml")


def test_eml_attached_message_body_is_walked(tmp_path):
    inner = MIMEText("inner words\n")
    inner["Subject"] = "inner"
    outer = MIMEMultipart()
    outer["From"] = "f@x"
    outer.attach(MIMEText("outer words\n"))
    outer.attach(MIMEMessage(inner))
    text, label = readers.read_eml(write(tmp_path, "n.eml", outer))
    assert (text, label) == ("From: f@x\n\nouter words\n\n\ninner words\n", "eml")


@pytest.mark.parametrize("data, expected", [
    (b"", ("", "eml")),
    (b"no header here, just words\nand more\n", ("no header here, just words\nand more\n", "eml")),
])
def test_eml_without_headers(tmp_path, data, expected):
    assert readers.read_eml(write(tmp_path, "e.eml", data)) == expected


@pytest.mark.parametrize("builder", [deep_multipart, deep_attached])
def test_eml_nested_20000_deep_gives_the_error_label(tmp_path, builder):
    text, label = readers.read_file(write(tmp_path, "deep.eml", builder(20000)))
    assert text == "" and label.startswith("eml_error: message nested too deeply")


# Every address field name GMime parses, at each length the mask handles, spelled as mail programs do.
ADDRESS_FIELDS = ["To", "cc", "BCC", "From", "Sender", "Reply-To", "Resent-To", "Resent-Cc", "Resent-Bcc",
                  "Resent-From", "Resent-Sender", "resent-reply-to", "To "]


@pytest.mark.parametrize("name", ADDRESS_FIELDS)
def test_eml_real_fields_spelled_like_masked_ones_keep_their_lines(tmp_path, name):
    # A real field named like a masked one ("~o:") is neither shown as the address field nor takes
    # the mask of a body line spelled like that field: each line stays where and as it stands.
    tilde = "~" + name[1:]
    body = f"{name}: body-line\nTo: body-to-line\n{tilde}: body-tilde\nFrom: body-from\n"
    raw = f"From: a@b.c\nSubject: s\nTo: real-to@x\n{tilde}: tilde-valued\n\n{body}"
    assert readers.read_eml(write(tmp_path, "m.eml", raw.encode())) == (
        f"From: a@b.c\n\nTo: real-to@x\n\nSubject: s\n\n{body}", "eml")


@pytest.mark.parametrize("raw, expected", [
    # The issue's own message: the body line is not masked, the tilde field is no To.
    ("From: a@b.c\n~o: tilde-valued\n\nTo: body-to-line\n", "From: a@b.c\n\nTo: body-to-line\n"),
    # A real To after a field spelled like its mask is the To shown.
    ("From: a@b.c\n~o: spoofed@evil\nTo: real@x\n\nbody\n", "From: a@b.c\n\nTo: real@x\n\nbody\n"),
    ("~c: spoofed@evil\n~o: spoofed@evil\ncc: real-cc@x\nTO: real-to@x\n\n~c: b\nCc: c\n",
     "To: real-to@x\n\nCc: real-cc@x\n\n~c: b\nCc: c\n"),
    # After "From " lines GMime places the first field at the first of them.
    ("From x Mon Jan  1 00:00:00 2024\n>From y\n~o: spoofed@evil\nTo: real@x\n\nTo: body\n",
     "To: real@x\n\nTo: body\n"),
])
def test_eml_mask_pairs_lines_by_position(tmp_path, raw, expected):
    assert readers.read_eml(write(tmp_path, "m.eml", raw.encode())) == (expected, "eml")


def test_eml_missing_file(tmp_path):
    text, label = readers.read_eml(str(tmp_path / "gone.eml"))
    assert text == "" and label.startswith("eml_error: [Errno 2] No such file or directory")


# ---------------------------------------------------------------- encoded words in header lines

# Header values as mail programs write them, read against the host's e-mail package under its
# default policy (which unfolds a value; the readers keep the folding as it stands).
ENCODED_HEADERS = [
    ("Subject", "=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?="),
    ("Subject", "=?UTF-8?B?RWlubGFkdW5nIHp1bSBGZXN0?="),
    ("Subject", "=?utf-8?b?w5xiZXJzaWNodA?="),  # padding left out
    ("Subject", "Re: =?iso-8859-1?q?M=FCller_&_S=F6hne?= (draft)"),
    ("Subject", "=?windows-1252?Q?=93quoted=94_=80_5?="),
    ("Subject", "=?koi8-r?B?8NLJ18XUIM3J0g==?="),
    ("Subject", "=?utf-8?q?first?= =?utf-8?q?_second?=\t=?utf-8?b?IHRoaXJk?="),
    ("Subject", "=?utf-8?q?folded?=\n =?utf-8?q?_across_lines?=\n plain tail"),
    ("Subject", "plain =?utf-8?q?caf=C3=A9?= plain =?utf-8?q?cr=C3=A8me?="),
    ("Subject", "=?utf-8*de?q?Stra=C3=9Fe?= and =?iso-8859-1*fr-CA?Q?=E9t=E9?="),
    ("Subject", "=?utf-8?q?a=3Fb=3D_c=?= =?utf-8?q?=e2=82=ac?="),
    ("Subject", "prefix=?utf-8?q?inside?=suffix"),
    ("Subject", "=?utf-8?q??= empty word"),
    ("Subject", "\n =?utf-8?q?after_a_fold?= at the start"),
    ("Subject", "no words at all, = ? =? ?="),
    ("From", "=?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <jm@example.org>"),
    ("To", "=?iso-8859-1?q?Ren=E9?= <r@example.org>, =?utf-8?b?0JjQstCw0L0=?= <i@example.org>"),
    ("Cc", "plain@example.org"),
]


def mail_roads(tmp_path, raw):
    """The message as a file of its own and in a mailbox, and their labels."""
    eml_text, eml_label = readers.read_eml(write(tmp_path, "h.eml", raw))
    mbox_text, mbox_label = readers.read_mbox(write(tmp_path, "h.mbox", b"From x Mon Jan  1 00:00:00 2024\n" + raw))
    return eml_text, mbox_text, (eml_label, mbox_label)


@pytest.mark.parametrize("name, value", ENCODED_HEADERS)
def test_encoded_words_in_header_lines_read_as_the_host_default_policy_reads_them(tmp_path, name, value):
    raw = f"From: sender@example.org\n{name}: {value}\nSubject: s\n\nbody\n".encode() if name == "To" or name == "Cc" \
        else f"{name}: {value}\n\nbody\n".encode()
    expected = str(email.message_from_bytes(raw, policy=email.policy.default)[name])
    eml_text, mbox_text, labels = mail_roads(tmp_path, raw)
    shown = next(piece for piece in eml_text.split("\n\n") if piece.startswith(name + ": "))[len(name) + 2:]
    assert shown.replace("\n", "") == expected
    if name in ("From", "Subject"):
        assert f"{name}: {shown} |" in mbox_text
    assert labels == ("eml", "mbox")


# Words the readers keep as they stand where the host's package guesses: base64 of an impossible
# length or with a character outside its alphabet, no charset, white space inside a word. A
# charset no decoder knows is read by its bytes, as a body part in it is, and the label says so.
@pytest.mark.parametrize("value, shown, note", [
    ("=?utf-8?b?QUJDR?= x", "=?utf-8?b?QUJDR?= x", ""),
    ("=?utf-8?b?QU*D?= x", "=?utf-8?b?QU*D?= x", ""),
    ("=??q?abc?= x", "=??q?abc?= x", ""),
    ("=?utf-8?q?two words?=", "=?utf-8?q?two words?=", ""),
    ("=?utf-8?x?abc?=", "=?utf-8?x?abc?=", ""),
    ("=?utf-8?q?unfinished", "=?utf-8?q?unfinished", ""),
    ("=?x-unknown?q?Gr=C3=BC=C3=9Fe?=", "Grüße", "; unknown charset x-unknown read as UTF-8"),
    ("=?unknown-8bit?q?M=FCller?=", "Müller", "; unknown charset unknown-8bit read as windows-1252"),
    ("=?us-ascii?q?caf=C3=A9?=", "café", ""),
])
def test_malformed_and_unknown_encoded_words(tmp_path, value, shown, note):
    eml_text, mbox_text, labels = mail_roads(tmp_path, f"Subject: {value}\n\nbody\n".encode())
    assert eml_text == f"Subject: {shown}\n\nbody\n"
    assert mbox_text == f"From:  | Subject: {shown} | Date: \nbody\n"
    assert labels == ("eml" + note, "mbox" + note)


def test_unfinished_words_stay_and_the_word_after_them_is_decoded(tmp_path):
    value = "=?a?q?" * 2000 + "=?utf-8?q?end?="
    eml_text, _, _ = mail_roads(tmp_path, f"Subject: {value}\n\nbody\n".encode())
    assert eml_text == f"Subject: {'=?a?q?' * 2000}end\n\nbody\n"


# Header bytes written as they are, outside any encoded word: what the host's package shows as
# U+FFFD is read as a body that names no charset is read, UTF-8 when it is, else windows-1252.
@pytest.mark.parametrize("value, shown", [
    (b"Gr\xfc\xdfe aus K\xf6ln", "Grüße aus Köln"),                      # an older mailer's Latin-1
    (b"\x93quoted\x94 \x80 5", "\u201cquoted\u201d \u20ac 5"),
    ("Straße in München".encode(), "Straße in München"),                # raw UTF-8 (RFC 6532)
    ("naïve café ".encode() + b"\x93", "naïve café \ufffd"),            # mostly UTF-8: one stray byte
    ("naïve ".encode() + b"\x93", "naÃ¯ve \u201c"),                     # as many stray bytes as letters
    (b"=?utf-8?q?J=C3=BCrgen?= M\xfcller", "Jürgen Müller"),            # beside an encoded word
    (b"plain words", "plain words"),
])
def test_raw_8bit_header_bytes_take_the_bodys_decision(tmp_path, value, shown):
    eml_text, mbox_text, labels = mail_roads(tmp_path, b"Subject: " + value + b"\n\nbody\n")
    assert eml_text == f"Subject: {shown}\n\nbody\n"
    assert mbox_text == f"From:  | Subject: {shown} | Date: \nbody\n"
    assert labels == ("eml", "mbox")


# ---------------------------------------------------------------- .msg

def test_msg_headers_and_unicode_body(tmp_path):
    streams = msg_streams(sender="ann@x.org", to="Bob Smith", cc="Carol", subject="Quarterly\u00e9",
                          date="2024-05-01 10:00", body="\x00 Hello body \x00\x00")
    text, label = readers.read_file(write(tmp_path, "m.msg", compound_file(streams)))
    assert label == "msg"
    assert text == ("From: ann@x.org\n\nTo: Bob Smith\n\nCc: Carol\n\nSubject: Quarterly\u00e9\n\n"
                    "Date: 2024-05-01 10:00\n\nHello body")


def test_msg_falls_back_to_8bit_body_and_keeps_its_words(tmp_path):
    streams = msg_streams(body="\x00 \n\x00", body8="caf\xe9 ok".encode("latin-1"))
    assert readers.read_msg(write(tmp_path, "b.msg", compound_file(streams))) == ("café ok", "msg")


def test_msg_long_body_in_regular_sectors(tmp_path):
    body = "word " * 2000
    streams = msg_streams(subject="S", body=body)
    assert readers.read_msg(write(tmp_path, "l.msg", compound_file(streams))) == ("Subject: S\n\n" + body.strip(), "msg")


def test_msg_body_only_and_empty(tmp_path):
    assert readers.read_msg(write(tmp_path, "o.msg", compound_file(msg_streams(body="just this")))) == ("just this", "msg")
    assert readers.read_msg(write(tmp_path, "e.msg", compound_file({"other": b"x"}))) == ("", "msg_empty")


def test_msg_not_a_compound_file_and_needs_label(tmp_path, monkeypatch):
    text, label = readers.read_msg(write(tmp_path, "x.msg", b"plain text, not OLE"))
    assert text == "" and label.startswith("msg_error: ")
    monkeypatch.setattr(readers, "HAS_OLEFILE", False)
    text, label = readers.read_file(str(tmp_path / "missing.msg"))
    assert text == "" and label.startswith("needs: ") and "olefile" in label


# ---------------------------------------------------------------- .mbox

def write_mbox(tmp_path, messages, name="box.mbox"):
    path = tmp_path / name
    box = mailbox.mbox(str(path))
    for message in messages:
        box.add(message)
    box.flush()
    box.close()
    return str(path)


def plain(subject=None, sender=None, date=None, body="body\n", charset="us-ascii"):
    message = MIMEText(body, "plain", charset)
    for key, value in (("Subject", subject), ("From", sender), ("Date", date)):
        if value is not None:
            message[key] = value
    return message


def test_mbox_summary_lines_bodies_and_separators(tmp_path):
    alternative = MIMEMultipart("alternative")
    alternative["Subject"] = "alt"
    alternative.attach(MIMEText("plain part\n"))
    alternative.attach(MIMEText("<p>html part</p>", "html"))
    html_only = MIMEText("<p>markup</p>", "html")
    html_only["Subject"] = "html"
    path = write_mbox(tmp_path, [plain("Hi", "a@x", "Mon, 1 Jan 2024", "first\n"), plain(body=""),
                                 alternative, html_only])
    text, label = readers.read_file(path)
    assert label == "mbox"
    assert text.split("\n\n---\n\n") == [
        "From: a@x | Subject: Hi | Date: Mon, 1 Jan 2024\nfirst\n",
        "From:  | Subject: (no subject) | Date: ",
        "From:  | Subject: alt | Date: \nplain part\n\nhtml part",
        "From:  | Subject: html | Date: \nmarkup",
    ]


def html_message(markup, subtype="html-only"):
    """A message whose only text is HTML: a single part, or the one rendering of an alternative."""
    if subtype == "html-only":
        message = MIMEText(markup, "html", "utf-8")
    else:
        message = MIMEMultipart("alternative")
        message.attach(MIMEText(markup, "html", "utf-8"))
        message.attach(MIMEApplication(b"\x00\x01", Name="x.bin"))
    message["Subject"] = "news"
    return message


HTML_BODIES = [
    ("<html><body><p>Dear ann,</p><script>var SECRET=1</script><p>see you</p></body></html>", "Dear ann, see you"),
    ("<style>p { color: red }</style><!-- hidden note --><p>kept &amp; shown</p>", "kept & shown"),
    ("<div>caf&eacute; <b>bold</b></div>", "café bold"),
]


@pytest.mark.parametrize("markup, words", HTML_BODIES)
@pytest.mark.parametrize("shape", ["html-only", "alternative"])
def test_html_only_mail_reads_alike_in_a_mailbox_and_a_message_file(tmp_path, markup, words, shape):
    message = html_message(markup, shape)
    eml_text, eml_label = readers.read_file(write(tmp_path, "m.eml", message))
    mbox_text, mbox_label = readers.read_file(write_mbox(tmp_path, [message]))
    assert (eml_text, eml_label) == ("Subject: news\n\n" + words, "eml")
    assert (mbox_text, mbox_label) == ("From:  | Subject: news | Date: \n" + words, "mbox")
    assert "SECRET" not in mbox_text and "<" not in mbox_text


# 8-bit bodies that name no charset, or name ASCII, read as a charset no decoder knows reads:
# UTF-8 when the bytes are, else windows-1252 (codecs' cp1252), with no U+FFFD.
@pytest.mark.parametrize("params", ["", "; charset=us-ascii", "; charset=x-martian"])
@pytest.mark.parametrize("text, codec", [("“quoted” œuvre €5 café", "cp1252"), ("naïve 日本", "utf-8")])
@pytest.mark.parametrize("suffix", ["eml", "mbox"])
def test_eight_bit_bodies_without_a_usable_charset_keep_their_words(tmp_path, params, text, codec, suffix):
    raw = (b"From a@b Mon Jan  1 00:00:00 2024\nSubject: s\nContent-Type: text/plain" + params.encode()
           + b"\nContent-Transfer-Encoding: 8bit\n\n" + text.encode(codec) + b"\n")
    got, label = readers.read_file(write(tmp_path, "e." + suffix, raw))
    assert got.endswith("\n" + text + "\n") and "\ufffd" not in got
    assert label.startswith(suffix) and (("x-martian" in label) == ("martian" in params))


def test_mbox_declared_charset_is_decoded(tmp_path):
    path = write_mbox(tmp_path, [plain("accents", body="crème brûlée\n", charset="iso-8859-1")])
    message = mailbox.mbox(path)[0]
    assert b"cr\xe8me" in message.get_payload(decode=True)  # the fixture really holds Latin-1 bytes
    assert readers.read_mbox(path) == ("From:  | Subject: accents | Date: \ncrème brûlée\n", "mbox")


@pytest.mark.parametrize("charset", ["x-unknown", "foo", "x-mac-unknown", "unknown-8bit"])
def test_mbox_unknown_charset_falls_back_as_eml_does(tmp_path, charset):
    raw = (b"From a@b Mon Jan  1 00:00:00 2024\nSubject: s\nContent-Type: text/plain; charset=%s\n\nZ\xfcrich\n\n"
           b"From b@c Mon Jan  1 00:00:00 2024\nSubject: t\nContent-Type: text/plain; charset=x-other\n\ncaf\xc3\xa9\n"
           % charset.encode())
    eml_text, eml_label = readers.read_file(write(tmp_path, "one.eml", raw.split(b"\n\nFrom b@c")[0]))
    text, label = readers.read_file(write(tmp_path, "u.mbox", raw))
    assert "Zürich" in eml_text and eml_label == f"eml; unknown charset {charset} read as windows-1252"
    assert text == "From:  | Subject: s | Date: \nZürich\n\n\n---\n\nFrom:  | Subject: t | Date: \ncafé\n"
    assert label == f"mbox; unknown charsets {charset}, x-other read as UTF-8 and windows-1252"


def test_mbox_splits_like_the_host_mailbox_reader(tmp_path):
    raw = (b"preamble that is no message\n"
           b"From alice Mon Jan  1 00:00:00 2024\nSubject: one\n\nline\n>From quoted stays\n\n"
           b"From bob Mon Jan  1 00:00:00 2024\nSubject: two\n\nno blank line before next\n"
           b"From carol Mon Jan  1 00:00:00 2024\nSubject: three\n\nlast")
    path = write(tmp_path, "raw.mbox", raw)
    expected = []
    for message in mailbox.mbox(path):
        payload = message.get_payload(decode=True).decode("utf-8", "replace")
        expected.append(f"From:  | Subject: {message['Subject']} | Date: \n{payload}")
    assert readers.read_mbox(path) == ("\n\n---\n\n".join(expected), "mbox")


@pytest.mark.parametrize("count, left_out", [(5000, None), (5001, "1 message"), (7001, "2,001 messages")])
def test_mbox_cap_of_5000_messages(tmp_path, count, left_out):
    truncated = left_out is not None
    raw = b"".join(b"From x Mon Jan  1 00:00:00 2024\nSubject: m%d\n\nb\n\n" % i for i in range(count))
    text, label = readers.read_mbox(write(tmp_path, "big.mbox", raw))
    elements = text.split("\n\n---\n\n")
    assert label == (f"mbox; left out: {left_out} past the first 5,000 (the reader's cap)" if truncated else "mbox")
    assert len(elements) == 5001 if truncated else 5000
    assert (elements[-1] == "[...truncated at 5000 messages]") == truncated
    assert elements[4999] == "From:  | Subject: m4999 | Date: \nb\n"


def test_mbox_empty_file_and_missing_path(tmp_path):
    assert readers.read_mbox(write(tmp_path, "empty.mbox", b"")) == ("", "mbox")
    missing = tmp_path / "missing.mbox"
    text, label = readers.read_file(str(missing))
    assert text == "" and label.startswith("mbox_error: [Errno 2]")
    assert not missing.exists()  # reading never creates a mailbox


def test_mbox_summary_shows_the_real_sender(tmp_path):
    raw = (b"From x Mon Jan  1 00:00:00 2024\n~rom: spoofed@evil\nFrom: real@x\nSubject: s\n\n"
           b"From: body-from\n~rom: body-tilde\n")
    assert readers.read_mbox(write(tmp_path, "s.mbox", raw)) == (
        "From: real@x | Subject: s | Date: \nFrom: body-from\n~rom: body-tilde\n", "mbox")


def many_parts(count):
    return ("From: a@b\nSubject: parts\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=B\n\n" +
            "".join(f"--B\n\nline {i}\n" for i in range(count)) + "--B--\n").encode()


@pytest.mark.parametrize("deadline", [None, 30.0], ids=["in-process", "worker"])
@pytest.mark.parametrize("bad, why", [
    (deep_multipart(20000), "message nested too deeply (more than 500 levels)"),
    (many_parts(50000), "message has too many parts (more than 50000 boundary lines)"),
], ids=["nested-20000-deep", "50001-part-lines"])
def test_mbox_bad_message_costs_only_itself_and_leaves_its_mark(tmp_path, monkeypatch, deadline, bad, why):
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", deadline)
    sep = b"From x Mon Jan  1 00:00:00 2024\n"
    raw = sep + b"Subject: before\n\nfirst\n\n" + sep + bad + b"\n" + sep + b"Subject: after\n\nlast\n"
    assert readers.read_file(write(tmp_path, "bad.mbox", raw)) == (
        f"From:  | Subject: before | Date: \nfirst\n\n\n---\n\n[message 2 not read: {why}]\n\n---\n\n"
        "From:  | Subject: after | Date: \nlast\n", "mbox")


def sql_comments(count):
    return "".join(f"-- step {i}\nSELECT {i};\n" for i in range(count))


@pytest.mark.parametrize("deadline", [None, 30.0], ids=["in-process", "worker"])
def test_lines_opening_with_two_dashes_are_no_parts_unless_declared(tmp_path, monkeypatch, deadline):
    # A single-part message of 50,001 SQL comment lines is valid: only a declared boundary opens a part.
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", deadline)
    body = sql_comments(50001)
    eml = write(tmp_path, "sql.eml", f"From: a@b\nSubject: sql\n\n{body}".encode())
    assert readers.read_file(eml) == (f"From: a@b\n\nSubject: sql\n\n{body}", "eml")
    sep = "From x Mon Jan  1 00:00:00 2024\n"
    mbox = write(tmp_path, "sql.mbox", f"{sep}Subject: sql\n\n{body}\n{sep}Subject: after\n\nlast\n".encode())
    assert readers.read_file(mbox) == (
        f"From:  | Subject: sql | Date: \n{body}\n\n---\n\nFrom:  | Subject: after | Date: \nlast\n", "mbox")


HEAD = "From: a@b\nSubject: s\nMIME-Version: 1.0\n"
SIGNATURES = "-- \n" * 60_000


# Boundaries that no multipart Content-Type declares open no part, however many lines spell them.
# (The texts are those of the host's email package.)
@pytest.mark.parametrize("raw, body", [
    (HEAD + "Content-Type: text/plain\n\nquoted: boundary=Q\n" + "--Q\n" * 60_000, "quoted: boundary=Q\n" + "--Q\n" * 60_000),
    (HEAD + "Content-Type: text/plain; boundary=Q\n\n" + "--Q\n" * 60_000, "--Q\n" * 60_000),
    (HEAD + "Content-Type: multipart/mixed; boundary*=us-ascii'en'Q\n\n--Q\nContent-Type: text/plain\n\n"
     + SIGNATURES + "--Q--\n", SIGNATURES[:-1]),
    (HEAD + "Content-Type: multipart/mixed;\n boundary*0=Q; boundary*1*=%2D1\n\n--Q-1\nContent-Type: text/plain\n\n"
     + SIGNATURES + "--Q-1--\n", SIGNATURES[:-1]),
], ids=["quoted-in-a-plain-body", "plain-type-with-a-boundary", "rfc2231-and-signature-lines", "rfc2231-pieces"])
def test_boundaries_count_only_where_a_multipart_type_declares_them(tmp_path, raw, body):
    path = write(tmp_path, "q.eml", raw.encode())
    assert readers.read_eml(path) == ("From: a@b\n\nSubject: s\n\n" + body, "eml")


# A field of many declarations is not read here (each may run on to the field's end, and reading
# them all cost the field's length squared: 13 s for 261 KB): past 8, every "--" line counts.
@pytest.mark.parametrize("declarations, ok", [(8, True), (9, False), (20_000, False)])
def test_a_field_of_many_boundary_declarations_counts_every_dash_line(tmp_path, declarations, ok):
    raw = HEAD + "Content-Type: multipart/mixed; " + "boundary=Q " * declarations + "\n\n" + SIGNATURES
    text, label = readers.read_eml(write(tmp_path, "m.eml", raw.encode()))
    if ok:
        assert label == "eml"
    else:
        assert (text, label) == ("", "eml_error: message has too many parts (more than 50000 boundary lines)")


HOG_READ = """
import sys
from vexo_retrieval import readers
readers._caption_image = lambda picture: ""
readers.READ_DEADLINE_SECONDS = 30.0
readers.READ_MEMORY_LIMIT_BYTES = 30 << 20
print(repr(readers.read_file(sys.argv[1])))
"""


def test_mbox_message_that_kills_its_worker_costs_only_itself_and_leaves_its_mark(tmp_path):
    # The middle message needs ~70 MB, more than the limit lets a worker add: its worker is stopped,
    # and the read runs again after that message. A rebound service makes the workers forked from
    # the reading process, so the limit counts from what each worker starts with. That process is
    # one of its own: a worker forked from the test process would inherit the heap that earlier
    # tests freed there, and could fill it unseen by both guards (its data size and its resident
    # size stay as they were).
    sep = b"From x Mon Jan  1 00:00:00 2024\n"
    raw = sep + b"Subject: before\n\nfirst\n\n" + sep + many_parts(49_999) + b"\n" + sep + b"Subject: after\n\nlast\n"
    done = subprocess.run([sys.executable, "-c", HOG_READ, write(tmp_path, "hog.mbox", raw)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert ast.literal_eval(done.stdout) == (
        "From:  | Subject: before | Date: \nfirst\n\n\n---\n\n[message 2 not read: the read worker stopped inside it]"
        "\n\n---\n\nFrom:  | Subject: after | Date: \nlast\n", "mbox")


@pytest.mark.parametrize("count, ok", [(49999, True), (50000, False)])
def test_eml_parts_at_and_past_the_limit(tmp_path, count, ok):
    # `count` parts open with `count` boundary lines, plus the closing one.
    text, label = readers.read_eml(write(tmp_path, "parts.eml", many_parts(count)))
    if ok:
        assert label == "eml" and text.count("\n\nline ") == count and text.endswith(f"\n\nline {count - 1}")
    else:
        assert (text, label) == ("", "eml_error: message has too many parts (more than 50000 boundary lines)")


@pytest.mark.parametrize("declaration, count, ok", [
    ("boundary*=us-ascii''B", 49999, True),
    ("boundary*=us-ascii''B", 50000, False),
    ('boundary*0="B"', 50000, False),
    ('boundary="=?utf-8?q?B?="', 50000, False),  # encoded words are not read here: every "--" line counts
])
def test_rfc2231_and_unread_declarations_keep_the_part_limit(tmp_path, declaration, count, ok):
    raw = many_parts(count).replace(b"boundary=B", declaration.encode())
    text, label = readers.read_eml(write(tmp_path, "parts.eml", raw))
    if ok:
        assert label == "eml" and text.count("\n\nline ") == count
    else:
        assert (text, label) == ("", "eml_error: message has too many parts (more than 50000 boundary lines)")


def host_eml_text(path):
    """The message read the way the host's email package reads it, as a reference."""
    import email

    with open(path, "rb") as handle:
        message = email.message_from_binary_file(handle)
    pieces = [f"{name}: {message.get(name)}" for name in ("From", "To", "Cc", "Subject", "Date") if message.get(name, "")]
    parts = message.walk() if message.is_multipart() else [message]
    for part in parts:
        kind = part.get_content_type()
        if message.is_multipart() and kind not in ("text/plain", "text/html"):
            continue
        payload = part.get_payload(decode=True)
        if payload:
            text = payload.decode(part.get_content_charset() or "utf-8", errors="replace")
            pieces.append(readers._strip_html(text) if kind == "text/html" else text)
    return "\n\n".join(pieces)


@pytest.mark.parametrize("raw", [
    b"From: a@x\r\nSubject: crlf\r\n folded on\r\n\tthree lines\r\n\r\nbody line\r\nsecond\r\n",
    b"From x Mon Jan  1 00:00:00 2024\nFrom: unix@from\nSubject: s\n\nbody\n",
    b"Subject: qp\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
    b"caf=C3=A9 soft=\nbreak\n",
    b"Subject: b64\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
    b"PHA+aMOpbGxvPC9wPg==\n",
    b"Subject: twice\nSubject: second\nTo: \n\nx",
    b'Content-Type: multipart/mixed; boundary="X"\n\npreamble\n--X\n\nno headers part\n--X\n'
    b"Content-Type: text/plain; charset=iso-8859-1\n\n\xe9t\xe9\n--X--\nepilogue\n",
])
def test_eml_matches_the_host_email_package(tmp_path, raw):
    path = write(tmp_path, "r.eml", raw)
    assert readers.read_eml(path) == (host_eml_text(path), "eml")


def test_msg_truncated_compound_file_is_quiet(tmp_path, capfd):
    data = compound_file(msg_streams(subject="S", body="long body " * 1000))
    for cut in (len(data) // 2, len(data) - 700, 600):
        text, label = readers.read_msg(write(tmp_path, f"cut{cut}.msg", data[:cut]))
        assert label in ("msg", "msg_empty") or label.startswith("msg_error: ")
    assert capfd.readouterr().err == ""


def test_mbox_over_the_file_limit_is_refused_as_every_file_is(tmp_path, monkeypatch):
    """The limit bounds the mailbox, not one message: one over it is refused from its size,
    before any message is read, where it once ran to the read deadline."""
    raw = b"".join(b"From x Mon Jan  1 00:00:00 2024\nSubject: m%d\n\n%s\n\n" % (i, b"w" * 40) for i in range(300))
    path = write(tmp_path, "export.mbox", raw)
    monkeypatch.setattr(readers, "_MAX_FILE_BYTES", len(raw))
    assert readers.read_mbox(path)[1] == "mbox"
    monkeypatch.setattr(readers, "_MAX_FILE_BYTES", len(raw) - 1)
    assert readers.read_mbox(path) == ("", f"read_error: the file is larger than {len(raw) - 1} bytes")


def test_msg_long_sibling_chain_and_looping_chain(tmp_path):
    """A root storage whose 20,000 entries form one sibling chain is walked without recursion
    (even on a small thread stack), and a sector chain that points back at itself is damage."""
    import struct
    import threading

    streams = {f"s{i}": b"" for i in range(20000)}
    streams["__substg1.0_0037001F"] = "subject".encode("utf-16-le")
    chained = write(tmp_path, "chain.msg", compound_file(streams))
    results = []
    threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=lambda: results.append(readers.read_msg(chained)))
        worker.start()
        worker.join()
    finally:
        threading.stack_size(0)
    assert results == [("Subject: subject", "msg")]

    data = bytearray(compound_file(msg_streams(subject="S")))
    first_directory_sector = struct.unpack_from("<I", data, 0x30)[0]
    struct.pack_into("<I", data, 512 + 4 * first_directory_sector, first_directory_sector)
    assert readers.read_msg(write(tmp_path, "loop.msg", bytes(data))) == ("", "msg_error: damaged sector chain")


@pytest.mark.parametrize("code_page, body, expected", [
    (1252, "caf\u00e9 \u20ac".encode("cp1252"), "caf\u00e9 \u20ac"),
    (65001, "na\u00efve".encode("utf-8"), "na\u00efve"),
    (1251, "\u043f\u0440\u0438\u0432\u0435\u0442".encode("cp1251"), "\u043f\u0440\u0438\u0432\u0435\u0442"),
    # a code page no decoder knows, or ASCII: UTF-8 when the bytes are, else windows-1252
    (99999, "caf\u00e9".encode("latin-1"), "caf\u00e9"),
    (99999, "na\u00efve".encode("utf-8"), "na\u00efve"),
    (20127, "\u201cq\u201d".encode("cp1252"), "\u201cq\u201d"),
])
def test_msg_8bit_body_by_its_declared_code_page(tmp_path, code_page, body, expected):
    import struct

    properties = b"\0" * 32 + struct.pack("<IIq", 0x3FFD0003, 2, code_page)
    streams = msg_streams(body8=body)
    streams["__properties_version1.0"] = properties
    assert readers.read_msg(write(tmp_path, "cp.msg", compound_file(streams))) == (expected, "msg")
