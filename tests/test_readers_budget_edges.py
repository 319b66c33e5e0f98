"""The readers' bounds at their edges: every address field name GMime would parse is kept from it
(the shortest and the longest known names included), an .xls walk is charged for every record's
header, so records that hold nothing still count, and the PDF picture library's seeks are
charged, so a file that makes it seek and hardly read still stops at its work limit."""

import pytest

from readers_fixtures import pdf_file
from test_readers_fuzz_findings import BIFF8_SHEET_BOF, biff8_sheet_records, biff8_workbook, biff_record, write
from vexo_retrieval import readers

# The address fields, from 2 to 15 characters, in the spelling of a message.
ADDRESS_FIELDS = ["To", "Cc", "Bcc", "From", "Sender", "Reply-To", "Resent-To", "Resent-Cc", "Resent-Bcc",
                  "Resent-From", "Resent-Sender", "Resent-Reply-To"]
PRINTED = {"From", "To", "Cc"}


@pytest.fixture
def in_worker(monkeypatch):
    """A crash or a hang of the mail library comes back as a label, not as a dead run."""
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", 30.0)


@pytest.mark.parametrize("name", ADDRESS_FIELDS, ids=[f"{len(n)} {n}" for n in ADDRESS_FIELDS])
@pytest.mark.parametrize("spelling", [str.title, str.upper], ids=["as written", "capitals"])
def test_every_address_field_reaches_no_address_parser(tmp_path, in_worker, name, spelling):
    """Nested groups that overflow the parser's stack, under each name: the message is read."""
    value = "g:" * 100_000
    field = spelling(name)
    path = write(tmp_path, "m.eml", f"{field}: {value}\nSubject: s\n\nbody\n")
    shown = f"{name}: {value}\n\n" if name in PRINTED else ""
    assert readers.read_file(path) == (f"{shown}Subject: s\n\nbody\n", "eml")


# A name one character past the longest known one, and names that only begin like known ones, are
# plain fields: the mail library keeps them as they are, and so do the readers.
@pytest.mark.parametrize("name", ["Resent-Reply-Tox", "Tox", "X-To", "Resent-Reply-T"])
def test_names_beside_the_known_ones_stay_plain_fields(tmp_path, name):
    path = write(tmp_path, "m.eml", f"From: a@b\n{name}: {'g:' * 40}\nSubject: s\n\nbody\n")
    assert readers.read_file(path) == ("From: a@b\n\nSubject: s\n\nbody\n", "eml")


# 0x00E2 (INTERFACEEND) holds nothing: a walk over it costs only its four header bytes.
EMPTY_RECORD = biff_record(0x00E2, b"")


def nested_sheets_over_empty_records(depth, empties):
    """`depth` sheets that start at successive nested BOF records, all walking the same run of
    `empties` empty records before their EOFs."""
    sheets = BIFF8_SHEET_BOF * depth + EMPTY_RECORD * empties + biff8_sheet_records(0, "x") + \
        biff_record(0x000A, b"") * (depth - 1)
    names = [(f"s{k}", k * len(BIFF8_SHEET_BOF)) for k in range(depth)]
    return biff8_workbook(names, sheets)


def test_an_xls_walk_of_empty_records_is_charged_for_their_headers(tmp_path):
    """200,000 empty records are 800,000 bytes of headers. The walk may cost four times the stream
    and 1 MiB: three sheets over them are read, eight are refused."""
    empties = 200_000
    read = nested_sheets_over_empty_records(3, empties)
    # The label stands inside the outer sheets' nested BOFs: only the innermost sheet writes it.
    assert readers.read_file(write(tmp_path, "three.xls", read)) == ("[Sheet: s2]\nx", "xls")
    refused = nested_sheets_over_empty_records(8, empties)
    limit = 4 * len(refused) + (1 << 20)
    assert readers.read_file(write(tmp_path, "eight.xls", refused)) == (
        "", f"xls_error: workbook sheets overlap: more than {limit} bytes of records walked")


def page_of_empty_arrays(count):
    """One empty page whose dictionary holds `count` empty arrays: each token the picture library
    reads ends with a seek back, and it reads the file in blocks, so this is a seek a byte."""
    page = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Junk [" + b"[]" * count + b"] >>"
    return pdf_file([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page,
                     b"<< /Length 0 >>\nstream\n\nendstream"], 1)


@pytest.mark.parametrize("arrays,label", [
    (100_000, "pdf"),
    (500_000, "pdf_error: stopped at the PDF library's work limit after 0 of 1 pages"),
], ids=["a fifth of the work limit", "past it"])
def test_a_pdf_that_makes_the_picture_library_seek_stops_at_its_work_limit(tmp_path, monkeypatch, in_worker, arrays,
                                                                          label):
    """The limit is 32 times the file and 16 MB, a seek costing 64: 200,000 seeks on a 200 KB file
    are within it, a million on a 1 MB file are not. Read in a worker, whose deadline is far
    longer than the read: the library's objects (about 150 MB) never grow the test's process."""
    monkeypatch.setattr(readers, "HAS_OCR", True)  # a page without text asks for its pictures
    monkeypatch.setattr(readers, "HAS_PILLOW", True)
    path = tmp_path / "seeks.pdf"
    path.write_bytes(page_of_empty_arrays(arrays))
    assert readers.read_file(str(path)) == ("", label)
