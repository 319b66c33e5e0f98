"""Office and structured-text readers against the Python libraries their formats are known by.

    .venv/bin/python -m pip install -r bench/requirements.txt   # openpyxl, xlrd, xlwt, python-pptx, odfpy, PyYAML
    .venv/bin/python bench/bench_office_readers.py [--quick]

Each format's files are generated once; the compiled reader and the same algorithm run over the
Python library (tests/office_reference.py) read the same files. Rates are MB of file per second
and documents per second, best of a few runs; both sides give the same text (checked).
"""

import argparse
import datetime
import json
import os
import random
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import office_reference as ref  # noqa: E402
from vexo_retrieval import readers  # noqa: E402

WORDS = ("retrieval index chunk wave spectrum document reader table heading paragraph memory agent "
         "query answer citation source corpus engine vector").split()


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def make_xlsx(folder, count, rows):
    import openpyxl

    rng, paths = random.Random(1), []
    for d in range(count):
        wb = openpyxl.Workbook()
        for s in range(3):
            ws = wb.active if s == 0 else wb.create_sheet()
            ws.title = f"Sheet {s}"
            for r in range(rows):
                ws.append([words(rng, 3), r, r * 1.25, datetime.date(2020, 1, 1) + datetime.timedelta(days=r),
                           rng.random() < 0.5, words(rng, 1), None, -r])
        paths.append(os.path.join(folder, f"w{d}.xlsx"))
        wb.save(paths[-1])
    return paths


def make_xls(folder, count, rows):
    import xlwt

    rng, paths = random.Random(2), []
    for d in range(count):
        book = xlwt.Workbook()
        for s in range(3):
            sheet = book.add_sheet(f"Sheet {s}")
            for r in range(rows):
                for c, value in enumerate([words(rng, 3), r, r * 1.25, words(rng, 1), -r]):
                    sheet.write(r, c, value)
        paths.append(os.path.join(folder, f"w{d}.xls"))
        book.save(paths[-1])
    return paths


def make_pptx(folder, count, slides):
    from pptx import Presentation
    from pptx.util import Inches

    rng, paths = random.Random(3), []
    for d in range(count):
        prs = Presentation()
        for s in range(slides):
            slide = prs.slides.add_slide(prs.slide_layouts[1])
            slide.shapes.title.text = words(rng, 4)
            body = slide.placeholders[1].text_frame
            body.text = words(rng, 12)
            for _ in range(4):
                body.add_paragraph().text = words(rng, 10)
            if s % 3 == 0:
                table = slide.shapes.add_table(4, 3, Inches(1), Inches(4), Inches(6), Inches(2)).table
                for r in range(4):
                    for c in range(3):
                        table.cell(r, c).text = words(rng, 2)
            slide.notes_slide.notes_text_frame.text = words(rng, 20)
        paths.append(os.path.join(folder, f"d{d}.pptx"))
        prs.save(paths[-1])
    return paths


def make_odt(folder, count, paragraphs):
    from odf.opendocument import OpenDocumentText
    from odf.text import H, P, Span

    rng, paths = random.Random(4), []
    for d in range(count):
        doc = OpenDocumentText()
        for k in range(paragraphs):
            if k % 10 == 0:
                doc.text.addElement(H(outlinelevel=1, text=words(rng, 4)))
            p = P(text=words(rng, 20))
            p.addElement(Span(text=" " + words(rng, 5)))
            doc.text.addElement(p)
        paths.append(os.path.join(folder, f"t{d}.odt"))
        doc.save(paths[-1])
    return paths


def make_ods(folder, count, rows):
    from odf.opendocument import OpenDocumentSpreadsheet
    from odf.table import Table, TableCell, TableRow
    from odf.text import P

    rng, paths = random.Random(5), []
    for d in range(count):
        doc = OpenDocumentSpreadsheet()
        table = Table(name="S")
        for _ in range(rows):
            tr = TableRow()
            for _ in range(5):
                cell = TableCell()
                cell.addElement(P(text=words(rng, 2)))
                tr.addElement(cell)
            table.addElement(tr)
        doc.spreadsheet.addElement(table)
        paths.append(os.path.join(folder, f"s{d}.ods"))
        doc.save(paths[-1])
    return paths


def record(rng, k):
    return {"id": k, "title": words(rng, 5), "score": rng.random() * 100, "tags": [words(rng, 1) for _ in range(3)],
            "owner": {"name": words(rng, 2), "active": rng.random() < 0.5, "since": None}, "big": 2**70 + k}


def make_text_files(folder, count, records, suffix, dump):
    rng, paths = random.Random(6), []
    for d in range(count):
        paths.append(os.path.join(folder, f"f{d}{suffix}"))
        with open(paths[-1], "w", encoding="utf-8") as f:
            f.write(dump([record(rng, k) for k in range(records)], rng))
    return paths


def dump_xml(items, rng):
    out = ["<?xml version='1.0'?>\n<items xmlns='urn:items'>"]
    for it in items:
        out.append(f"<item id='{it['id']}'><title>{it['title']}</title><score>{it['score']}</score>"
                   + "".join(f"<tag>{t}</tag>" for t in it["tags"]) + f"<owner>{it['owner']['name']}</owner>"
                   f" tail {it['id']}</item>")
    return "\n".join(out) + "</items>\n"


def dump_yaml(items, rng):
    import yaml

    return yaml.safe_dump({"items": items}, sort_keys=False)


def dump_toml(items, rng):
    out = []
    for it in items:
        out.append(f"[[items]]\nid = {it['id']}\ntitle = \"{it['title']}\"\nscore = {it['score']}\n"
                   f"tags = {json.dumps(it['tags'])}\nwhen = 2024-01-{1 + it['id'] % 28:02d}T10:00:00Z\n"
                   f"[items.owner]\nname = \"{it['owner']['name']}\"\nactive = {str(it['owner']['active']).lower()}\n")
    return "\n".join(out)


def dump_csv(items, rng):
    lines = ["id,title,score,tag,owner"]
    lines += [f'{it["id"]},"{it["title"]}",{it["score"]},{it["tags"][0]},{it["owner"]["name"]}' for it in items]
    return "\n".join(lines) + "\n"


def timed(function, paths, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for path in paths:
            function(path)
        best = min(best, time.perf_counter() - start)
    return best


def yaml_c_loader(path):
    import yaml

    with open(path, encoding="utf-8") as f:
        data = yaml.load(f, Loader=yaml.CSafeLoader)
    texts = []
    ref.flatten(data, texts)
    return "\n".join(texts), "yaml"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer files, one repetition")
    args = parser.parse_args()
    scale, repeat = (1, 1) if args.quick else (3, 3)
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        import yaml

        sets = [
            ("xlsx", make_xlsx(folder, 2 * scale, 600), readers.read_xlsx, [("openpyxl (read-only)", ref.xlsx)]),
            ("xls", make_xls(folder, 2 * scale, 600), readers.read_xls, [("xlrd", ref.xls)]),
            ("pptx", make_pptx(folder, 3 * scale, 20), readers.read_pptx, [("python-pptx", ref.pptx)]),
            ("odt", make_odt(folder, 3 * scale, 300), readers.read_odf, [("odfpy", ref.odf)]),
            ("ods", make_ods(folder, 3 * scale, 300), readers.read_odf, [("odfpy", ref.odf)]),
            ("csv", make_text_files(folder, 3 * scale, 20000, ".csv", dump_csv), readers.read_csv_file,
             [("csv.Sniffer + csv.reader", ref.csv_file)]),
            ("json", make_text_files(folder, 3 * scale, 5000, ".json", lambda i, r: json.dumps(i)), readers.read_json,
             [("json.load", ref.json_file)]),
            ("xml", make_text_files(folder, 3 * scale, 5000, ".xml", dump_xml), readers.read_xml,
             [("ElementTree", ref.xml_file)]),
            ("yaml", make_text_files(folder, 2 * scale, 1500, ".yaml", dump_yaml), readers.read_yaml,
             [("PyYAML safe_load", ref.yaml_file)] + ([("PyYAML CSafeLoader", yaml_c_loader)]
                                                       if hasattr(yaml, "CSafeLoader") else [])),
            ("toml", make_text_files(folder, 3 * scale, 3000, ".toml", dump_toml), readers.read_toml,
             [("tomllib", ref.toml_file)]),
        ]
        everything = [p for _, paths, _, _ in sets for p in paths]
        for label, paths, ours, theirs in sets:
            for path in paths:
                assert ours(path) == theirs[0][1](path), f"{label}: texts differ on {path}"
            megabytes = sum(os.path.getsize(p) for p in paths) / 1e6
            mine = timed(ours, paths, repeat)
            rows.append((f"{label} ({len(paths)} files, {megabytes:.1f} MB)", "vexo",
                         f"{megabytes / mine:,.1f} MB/s", f"{len(paths) / mine:,.1f} docs/s", "1.0x"))
            for name, function in theirs:
                seconds = timed(function, paths, repeat)
                rows.append(("", name, f"{megabytes / seconds:,.1f} MB/s", f"{len(paths) / seconds:,.1f} docs/s",
                             f"vexo {seconds / mine:,.1f}x"))
        megabytes = sum(os.path.getsize(p) for p in everything) / 1e6
        single = None
        for workers in (1, 4, 8):
            best = float("inf")
            for _ in range(repeat):
                start = time.perf_counter()
                with ThreadPoolExecutor(workers) as pool:
                    list(pool.map(readers.read_file, everything))
                best = min(best, time.perf_counter() - start)
            single = single or best
            rows.append((f"all of the above ({len(everything)} files)" if workers == 1 else "",
                         f"read_file, {workers} thread{'s' if workers > 1 else ''}", f"{megabytes / best:,.1f} MB/s",
                         f"{len(everything) / best:,.1f} docs/s", f"{single / best:.1f}x of 1 thread"))
    header = ("format", "reader", "MB/s", "docs/s", "advantage")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
    line = "  ".join("{:<%d}" % w for w in widths)
    print(line.format(*header))
    print(line.format(*("-" * w for w in widths)))
    for row in rows:
        print(line.format(*row))


if __name__ == "__main__":
    main()
