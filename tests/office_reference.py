"""The readers as the Python libraries they are named after would run them: test oracles for
the compiled readers, run on the same generated files."""

import codecs
import csv
import datetime
import html
import io
import json
import os
import re
from html.parser import HTMLParser
import xml.etree.ElementTree as ET


def _blank(cells):
    return all(not str(c).strip() for c in cells)


def _text(value):
    return "" if value is None else str(value)


def xlsx(path):
    import openpyxl

    wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    parts = []
    for name in wb.sheetnames:
        rows = []
        for row in wb[name].iter_rows(values_only=True):
            cells = [_text(v) for v in row]
            if cells and not _blank(cells):
                rows.append(" | ".join(cells))
        if rows:
            parts.append(f"[Sheet: {name}]\n" + "\n".join(rows))
    wb.close()
    return "\n\n".join(parts), "xlsx"


def xls(path):
    import xlrd

    book = xlrd.open_workbook(path)
    parts = []
    for sheet in book.sheets():
        rows = []
        for r in range(sheet.nrows):
            cells = [str(sheet.cell_value(r, c)) for c in range(sheet.ncols)]
            if cells and not _blank(cells):
                rows.append(" | ".join(cells))
        if rows:
            parts.append(f"[Sheet: {sheet.name}]\n" + "\n".join(rows))
    return "\n\n".join(parts), "xls"


# The delimiters a table may be split at; a sample that names none keeps the default.
CSV_DELIMITERS = ",;\t|:"


def _colon_separates_cells(sample):
    """A colon separates cells only when the first line holds one and not every colon opens "//"."""
    if ":" not in sample.split("\n", 1)[0]:
        return False
    return any(sample[at + 1:at + 3] != "//" for at in range(len(sample)) if sample[at] == ":")


# Byte-order marks and their codecs, the four-byte marks first (UTF-32's little-endian mark opens
# with UTF-16's).
_MARKS = [(codecs.BOM_UTF32_LE, "utf-32-le"), (codecs.BOM_UTF32_BE, "utf-32-be"),
          (codecs.BOM_UTF16_LE, "utf-16-le"), (codecs.BOM_UTF16_BE, "utf-16-be")]


def _latin1_in_place(error):
    return error.object[error.start:error.end].decode("latin-1"), error.end


codecs.register_error("latin-1 in place", _latin1_in_place)


def windows_1252(data):
    """windows-1252 as browsers read it: the five bytes it leaves undefined as Latin-1."""
    return data.decode("cp1252", errors="latin-1 in place")


def utf16_by_nul_pattern(data):
    """The codec of UTF-16 without a mark, told by the first 4096 bytes (a last byte without its pair
    left out): at least half the code units hold a NUL in one byte, and the other bytes hold at most
    a quarter as many NULs; None for other bytes."""
    sample = data[:min(4096, len(data) - len(data) % 2)]
    low, high = sample[0::2].count(0), sample[1::2].count(0)
    units = len(sample) // 2
    if units and 2 * high >= units and 4 * low <= high:
        return "utf-16-le"
    if units and 2 * low >= units and 4 * high <= low:
        return "utf-16-be"
    return None


def mostly_utf8(data):
    """UTF-8 with a stray byte or two: at least twice as many characters of two to four bytes as
    sequences that are no UTF-8 (each one U+FFFD under errors="replace")."""
    text = data.decode("utf-8", errors="replace")
    ill_formed = text.count("\ufffd") - data.decode("utf-8", errors="ignore").count("\ufffd")
    multi_byte = sum(1 for c in text if c > "\x7f") - ill_formed
    return ill_formed == 0 or multi_byte >= 2 * ill_formed


def undeclared_text(data):
    """Bytes that declare nothing: UTF-16 by its NUL pattern, else UTF-8 (mostly), else windows-1252."""
    codec = utf16_by_nul_pattern(data)
    if codec:
        return data.decode(codec, errors="replace")
    if mostly_utf8(data):
        return data.decode("utf-8", errors="replace")
    return windows_1252(data)


def decoded_text(data):
    """Bytes as the text reader decodes them: by a byte-order mark (the mark no text, the rest in
    its encoding with replacement), else as undeclared text; line ends as the host's text mode
    reads them."""
    for mark, codec in _MARKS + [(codecs.BOM_UTF8, "utf-8")]:
        if data.startswith(mark):
            text = data[len(mark):].decode(codec, errors="replace")
            break
    else:
        text = undeclared_text(data)
    return text.replace("\r\n", "\n").replace("\r", "\n")


def csv_dialect(sample, default_delimiter):
    """The sniffer's delimiter (one of the usual ones, a colon only where it separates cells), quote
    character and initial-space rule; the default dialect when it names none. A doubled quote is
    always one quote: the sniffer reports doubled quotes only when its sample shows some."""
    try:
        sniffed = csv.Sniffer().sniff(sample, delimiters=CSV_DELIMITERS)
    except csv.Error:
        sniffed = None
    if sniffed is None or (sniffed.delimiter == ":" and not _colon_separates_cells(sample)):
        return {"delimiter": default_delimiter}
    return {"delimiter": sniffed.delimiter, "quotechar": sniffed.quotechar,
            "skipinitialspace": bool(sniffed.skipinitialspace), "doublequote": True}


def csv_file(path):
    with open(path, "rb") as f:
        text = decoded_text(f.read())
    default = "\t" if os.path.splitext(path)[1].lower() == ".tsv" else ","
    # Cells have no length limit of their own.
    csv.field_size_limit(max(csv.field_size_limit(), 1 << 30))
    rows = list(csv.reader(io.StringIO(text, newline=""), **csv_dialect(text[:4096], default)))
    if not rows:
        return "", "csv_empty"
    line = " | ".join
    if len(rows) <= 200:
        return "\n".join(line(r) for r in rows if r and not _blank(r)), "csv"
    parts = ["Headers: " + line(rows[0]), f"({len(rows) - 1} rows)"]
    parts += [line(r) for r in rows[1:5001] if r and not _blank(r)]
    if len(rows) > 5001:
        parts.append(f"[...{len(rows) - 5001} more rows truncated]")
        # the label says what the cap left out, as the ingest then tells the user
        left_out = len(rows) - 5001
        return "\n".join(parts), f"csv; left out: {left_out:,} row{'s' * (left_out > 1)} past the first 5,000 (the reader's cap)"
    return "\n".join(parts), "csv"


def pptx(path):
    from pptx import Presentation

    prs = Presentation(path)
    blocks = []
    for number, slide in enumerate(prs.slides, 1):
        lines = []
        for shape in slide.shapes:
            if shape.has_text_frame:
                lines += [p.text.strip() for p in shape.text_frame.paragraphs if p.text.strip()]
            if getattr(shape, "has_table", False) and shape.has_table:
                for row in shape.table.rows:
                    cells = [c.text.strip() for c in row.cells]
                    if any(cells):
                        lines.append(" | ".join(cells))
        if slide.has_notes_slide and slide.notes_slide.notes_text_frame is not None:
            notes = slide.notes_slide.notes_text_frame.text.strip()
            if notes:
                lines.append("[Notes] " + notes)
        if lines:
            blocks.append(f"[Slide {number}]\n" + "\n".join(lines))
    return "\n\n".join(blocks), "pptx"


def _odf_element_text(element):
    out = []
    for child in element.childNodes:
        if hasattr(child, "data"):
            out.append(child.data)
        elif hasattr(child, "childNodes"):
            out.append(_odf_element_text(child))
    return "".join(out)


def odf(path):
    from odf import opendocument, text

    doc = opendocument.load(path)
    blocks = [t for t in (_odf_element_text(p) for p in doc.getElementsByType(text.P)) if t.strip()]
    return "\n\n".join(blocks), os.path.splitext(path)[1].lower()[1:]


def flatten(obj, texts, prefix=""):
    if isinstance(obj, dict):
        for k, v in obj.items():
            flatten(v, texts, f"{prefix}.{k}: " if prefix else f"{k}: ")
    elif isinstance(obj, list):
        for i, v in enumerate(obj):
            flatten(v, texts, f"{prefix}[{i}] ")
    else:
        val = str(obj)
        if val.strip():
            texts.append(f"{prefix}{val}" if prefix else val)


def json_file(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    texts = []
    flatten(data, texts)
    return "\n".join(texts), "json"


def yaml_file(path):
    import yaml

    with open(path, encoding="utf-8") as f:
        data = yaml.safe_load(f)
    texts = []
    flatten(data, texts)
    return "\n".join(texts), "yaml"


def toml_file(path):
    import tomllib

    with open(path, "rb") as f:
        data = tomllib.load(f)
    texts = []
    flatten(data, texts)
    return "\n".join(texts), "toml"


def xml_file(path):
    texts = []

    def walk(e):
        tag = e.tag.split("}")[-1] if "}" in e.tag else e.tag
        if e.text and e.text.strip():
            texts.append(f"{tag}: {e.text.strip()}")
        if e.tail and e.tail.strip():
            texts.append(e.tail.strip())
        for child in e:
            walk(child)

    walk(ET.parse(path).getroot())
    return "\n".join(texts), "xml"


class StandardRawTextEnd(HTMLParser):
    """html.parser reading the end of a script or style as the HTML standard, browsers and its
    releases from 3.13.4 on do: its end tag also when attributes or a slash follow the name
    ("</script foo>", "</script/>"), those read as a start tag's are (quoted values and all) and
    ignored. The releases before took such a tag for more script."""

    END_TAG = re.compile(r"</\s*([a-zA-Z][-.a-zA-Z0-9:_]*)\s*>")  # the end tag those releases know

    def set_cdata_mode(self, elem, **options):
        super().set_cdata_mode(elem, **options)
        if self.cdata_elem in ("script", "style"):
            name = self.cdata_elem
            self.interesting = re.compile(r"</\s*%s\s*>|</%s[\t\n\r\f /]" % (name, name), re.I)

    def parse_endtag(self, i):
        rawdata = self.rawdata
        if self.cdata_elem is None or self.END_TAG.match(rawdata, i) or rawdata.find(">", i + 1) < 0:
            return super().parse_endtag(i)
        # "</script foo>" read as the start tag " <script foo>" is, at the same offsets.
        self.rawdata = rawdata[:i] + " <" + rawdata[i + 2:]
        try:
            end = self.check_for_whole_start_tag(i + 1)
        finally:
            self.rawdata = rawdata
        if end >= 0:
            self.handle_endtag(self.cdata_elem)
            self.clear_cdata_mode()
        return end


class _PlainWords(StandardRawTextEnd):
    """The host's html.parser collecting a page's words: a space for every tag and other markup,
    nothing of what a script or style element holds."""

    def __init__(self, words):
        super().__init__(convert_charrefs=True)
        self.words = words

    def handle_starttag(self, tag, attrs):
        self.words.append(" ")

    def handle_endtag(self, tag):
        self.words.append(" ")

    def handle_data(self, data):
        if not self.cdata_elem:
            self.words.append(data)

    def handle_comment(self, data):
        self.words.append(" ")

    handle_decl = handle_pi = unknown_decl = handle_comment


def _offset(markup, position):
    line, column = position
    start = 0
    for _ in range(line - 1):
        start = markup.index("\n", start) + 1
    return start + column


def strip_html(markup):
    """A whole page's words as the host's parser reads it, one line: where the parser would wait
    for more (markup that never ends) or raise (an unknown marked section), the page is whole, so
    such markup runs like a tag to the next ">", or is text when no ">" follows; a script or style
    never closed holds the rest of the page, which the parser, closed, gives as its content."""
    words = []
    while markup:
        parser = _PlainWords(words)
        try:
            parser.feed(markup)
            rest = parser.rawdata
        except AssertionError as error:  # an unknown marked section; a missing name is told past "<!["
            at = _offset(markup, parser.getpos())
            rest = markup[at - 3 if str(error).startswith("expected name token") else at:]
        if not rest:
            break
        if parser.cdata_elem:
            break
        end = rest.find(">", 1) if rest.startswith("<") else -1
        if end < 0:
            words.append(html.unescape(rest))
            break
        words.append(" ")
        markup = rest[end + 1:]
    return re.sub(r"\s+", " ", "".join(words)).strip()
