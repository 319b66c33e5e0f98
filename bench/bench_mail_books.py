"""E-mail and e-book reading against the host's own libraries.

    .venv/bin/python bench/bench_mail_books.py [--messages 5000] [--chapters 2000]

Messages per second through read_mbox and read_eml against Python's mailbox and email packages
doing the same work (a summary line for a mailbox's message, headers for a single one, then every
text part, HTML reduced to its words), and EPUB chapters per second through read_epub against zipfile with
html.parser. The messages mix plain, multipart/alternative, quoted-printable and base64 parts.
"""

import argparse
import email
import email.policy
import mailbox
import os
import tempfile
import time
import zipfile
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from html.parser import HTMLParser

from vexo_retrieval import readers

WORDS = ("retrieval index chunk wave spectrum document reader table heading paragraph memory agent "
         "query answer citation source corpus engine vector café naïve").split()


def prose(k, n):
    return " ".join(WORDS[(k * 7 + i * 3) % len(WORDS)] for i in range(n))


def message(k):
    body = "\n".join(prose(k + line, 12) for line in range(20)) + "\n"
    if k % 3 == 0:
        msg = MIMEText(body, "plain", "utf-8")
    else:
        msg = MIMEMultipart("mixed")
        alternative = MIMEMultipart("alternative")
        alternative.attach(MIMEText(body, "plain", "iso-8859-1" if k % 2 else "utf-8"))
        alternative.attach(MIMEText(f"<html><body><p>{body}</p></body></html>", "html", "utf-8"))
        msg.attach(alternative)
        if k % 5 == 0:
            msg.attach(MIMEApplication(os.urandom(4096), Name="data.bin"))
    msg["From"] = f"sender{k}@example.org"
    msg["To"] = "team@example.org"
    msg["Subject"] = f"Report {k}: {prose(k, 5)}"
    msg["Date"] = "Mon, 1 Jan 2024 10:00:00 +0000"
    return msg


def python_mbox(path):
    texts = []
    for msg in mailbox.mbox(path, create=False):
        pieces = [f"From: {msg.get('From', '')} | Subject: {msg.get('Subject', '(no subject)')} | Date: {msg.get('Date', '')}"]
        texts.append("\n".join(pieces + body_pieces(msg)))
    return "\n\n---\n\n".join(texts)


class TextOnly(HTMLParser):
    def __init__(self):
        super().__init__()
        self.words = []

    def handle_data(self, data):
        self.words.append(data)


def strip(html):
    parser = TextOnly()
    parser.feed(html)
    return " ".join(" ".join(parser.words).split())


def body_pieces(msg):
    pieces = []
    for part in msg.walk() if msg.is_multipart() else [msg]:
        kind = part.get_content_type()
        payload = part.get_payload(decode=True) if kind in ("text/plain", "text/html") else None
        if payload:
            text = payload.decode(part.get_content_charset() or "utf-8", "replace")
            pieces.append(strip(text) if kind == "text/html" else text)
    return pieces


def python_eml(path):
    with open(path, "rb") as handle:
        msg = email.message_from_binary_file(handle)
    pieces = [f"{name}: {msg[name]}" for name in ("From", "To", "Cc", "Subject", "Date") if msg.get(name, "")]
    return "\n\n".join(pieces + body_pieces(msg))


def make_epub(path, chapters):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as book:
        book.writestr("mimetype", "application/epub+zip")
        book.writestr("META-INF/container.xml",
                      '<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>')
        items = "".join(f'<item id="c{i}" href="c{i}.xhtml" media-type="application/xhtml+xml"/>' for i in range(chapters))
        spine = "".join(f'<itemref idref="c{i}"/>' for i in range(chapters))
        book.writestr("OEBPS/content.opf", f"<package><manifest>{items}</manifest><spine>{spine}</spine></package>")
        for i in range(chapters):
            paragraphs = "".join(f"<p>{prose(i + k, 40)}</p>" for k in range(30))
            book.writestr(f"OEBPS/c{i}.xhtml", f"<html><head><title>Chapter {i}</title></head><body><h1>Chapter {i}</h1>{paragraphs}</body></html>")


def python_epub(path):
    import xml.etree.ElementTree as ET

    with zipfile.ZipFile(path) as book:
        container = ET.fromstring(book.read("META-INF/container.xml"))
        opf = next(e.get("full-path") for e in container.iter() if e.tag.endswith("rootfile"))
        folder = opf.rsplit("/", 1)[0] + "/" if "/" in opf else ""
        package = ET.fromstring(book.read(opf))
        hrefs = {e.get("id"): folder + e.get("href") for e in package.iter() if e.tag.endswith("item")}
        order = [hrefs[e.get("idref")] for e in package.iter() if e.tag.endswith("itemref")]
        return "\n\n".join(strip(book.read(name).decode("utf-8", "replace")) for name in order)


def timed(function, *args):
    started = time.perf_counter()
    result = function(*args)
    return time.perf_counter() - started, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=5000)
    parser.add_argument("--chapters", type=int, default=2000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        box_path = os.path.join(folder, "box.mbox")
        box = mailbox.mbox(box_path)
        for k in range(args.messages):
            box.add(message(k))
        box.close()
        eml_paths = []
        for k in range(min(args.messages, 2000)):
            path = os.path.join(folder, f"m{k}.eml")
            with open(path, "wb") as handle:
                handle.write(message(k).as_bytes())
            eml_paths.append(path)
        epub_path = os.path.join(folder, "book.epub")
        make_epub(epub_path, args.chapters)
        size = os.path.getsize(box_path) / 1e6

        ours, (text, label) = timed(readers.read_mbox, box_path)
        assert label == "mbox" and text.count("\n\n---\n\n") == args.messages - 1
        theirs, _ = timed(python_mbox, box_path)
        print(f"mbox, {args.messages:,} messages ({size:.1f} MB)")
        print(f"  {'reader':<28}{'messages/s':>12}{'seconds':>10}")
        print(f"  {'read_mbox (GMime)':<28}{args.messages / ours:>12,.0f}{ours:>10.2f}")
        print(f"  {'mailbox + email (Python)':<28}{args.messages / theirs:>12,.0f}{theirs:>10.2f}")

        ours = timed(lambda: [readers.read_eml(p) for p in eml_paths])[0]
        theirs = timed(lambda: [python_eml(p) for p in eml_paths])[0]
        print(f"\neml, {len(eml_paths):,} files")
        print(f"  {'read_eml (GMime)':<28}{len(eml_paths) / ours:>12,.0f}{ours:>10.2f}")
        print(f"  {'email (Python)':<28}{len(eml_paths) / theirs:>12,.0f}{theirs:>10.2f}")

        ours, (text, label) = timed(readers.read_epub, epub_path)
        assert label == "epub"
        theirs, _ = timed(python_epub, epub_path)
        print(f"\nepub, {args.chapters:,} chapters of ~1,200 words")
        print(f"  {'reader':<28}{'chapters/s':>12}{'seconds':>10}")
        print(f"  {'read_epub (libzip+expat)':<28}{args.chapters / ours:>12,.0f}{ours:>10.2f}")
        print(f"  {'zipfile + html.parser':<28}{args.chapters / theirs:>12,.0f}{theirs:>10.2f}")


if __name__ == "__main__":
    main()
