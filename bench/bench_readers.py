"""Reader throughput against what a user would otherwise pick.

    .venv/bin/python -m pip install -r bench/requirements.txt   # pypdf, python-docx
    .venv/bin/python bench/bench_readers.py [--quick]

PDF pages per second against pypdf and the pdftotext program, Word documents per second against
python-docx, on the same generated files (and on PDF files found on this machine, when any), and
read_file over a mixed tree on 1, 4 and 8 threads: the readers release the GIL, so threads scale.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from vexo_retrieval import readers

WORDS = ("retrieval index chunk wave spectrum document reader table heading paragraph memory agent "
         "query answer citation source corpus engine vector").split()


def sentence(k, n=14):
    return " ".join(WORDS[(k * 7 + i * 3) % len(WORDS)] for i in range(n)).capitalize() + "."


def make_pdfs(folder, count, pages):
    from fpdf import FPDF

    paths = []
    for d in range(count):
        pdf = FPDF()
        pdf.set_font("helvetica", size=10)
        for p in range(pages):
            pdf.add_page()
            pdf.multi_cell(0, 5, " ".join(sentence(d + p + k) for k in range(40)))
        path = os.path.join(folder, f"gen{d}.pdf")
        pdf.output(path)
        paths.append(path)
    return paths


def make_docxs(folder, count):
    import docx

    paths = []
    for d in range(count):
        document = docx.Document()
        # About ten pages: headings, body paragraphs, a few tables.
        for s in range(20):
            document.add_heading(f"Section {s}", 1 + s % 3)
            for k in range(10):
                document.add_paragraph(sentence(d + s + k, 30))
            if s % 5 == 0:
                table = document.add_table(rows=10, cols=4)
                for r in range(10):
                    for c in range(4):
                        table.cell(r, c).text = f"r{r} c{c} {WORDS[(r + c) % len(WORDS)]}"
        path = os.path.join(folder, f"gen{d}.docx")
        document.save(path)
        paths.append(path)
    return paths


def real_pdfs():
    found = sorted(glob.glob("/usr/share/doc/**/*.pdf", recursive=True))
    return [p for p in found if os.path.getsize(p) < 20 << 20][:5]


def pdf_page_count(path):
    import pypdf

    return len(pypdf.PdfReader(path).pages)


def timed(function, paths, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for path in paths:
            function(path)
        best = min(best, time.perf_counter() - start)
    return best


def read_pdf_pypdf(path):
    import pypdf

    return [page.extract_text() for page in pypdf.PdfReader(path).pages]


def read_pdf_pdftotext(path):
    return subprocess.run(["pdftotext", "-q", path, "-"], check=True, capture_output=True).stdout


def read_docx_python_docx(path):
    import docx

    document = docx.Document(path)
    blocks = [p.text.strip() for p in document.paragraphs if p.text.strip()]
    blocks += [" | ".join(c.text.strip() for c in row.cells) for t in document.tables for row in t.rows]
    return "\n\n".join(blocks)


def rate_rows(label, unit, paths, units, contenders, repeat):
    rows = []
    ours = None
    for name, function in contenders:
        if function is None:
            rows.append((label, name, "not installed", ""))
            continue
        seconds = timed(function, paths, repeat)
        rate = units / seconds
        ours = ours or rate
        rows.append((label, name, f"{rate:,.0f} {unit}/s", f"{ours / rate:.1f}x" if rate != ours else "1.0x"))
    return rows


def threads_rows(paths, repeat):
    rows, single = [], None
    for workers in (1, 4, 8):
        best = float("inf")
        for _ in range(repeat):
            start = time.perf_counter()
            with ThreadPoolExecutor(workers) as pool:
                list(pool.map(readers.read_file, paths))
            best = min(best, time.perf_counter() - start)
        rate = len(paths) / best
        single = single or rate
        rows.append(("read_file mixed tree", f"{workers} thread{'s' if workers > 1 else ''}",
                     f"{rate:,.0f} files/s", f"{rate / single:.1f}x of 1 thread"))
    return rows


def available(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def print_table(rows):
    header = ("workload", "reader", "throughput", "vexo advantage")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(4)]
    line = "  ".join("{:<%d}" % w for w in widths)
    print(line.format(*header))
    print(line.format(*("-" * w for w in widths)))
    for row in rows:
        print(line.format(*row))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer files, one repetition")
    args = parser.parse_args()
    scale, repeat = (1, 1) if args.quick else (3, 3)
    has_pypdf, has_docx, has_pdftotext = available("pypdf"), available("docx"), shutil.which("pdftotext")
    if not (has_pypdf and has_docx):
        sys.exit("install the baselines first: .venv/bin/python -m pip install -r bench/requirements.txt")
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        gen_pdfs = make_pdfs(folder, 8 * scale, 10)
        gen_docx = make_docxs(folder, 40 * scale)
        pdf_sets = [("PDF generated", gen_pdfs)]
        if real_pdfs():
            pdf_sets.append(("PDF found on machine", real_pdfs()))
        for label, paths in pdf_sets:
            pages = sum(pdf_page_count(p) for p in paths)
            rows += rate_rows(f"{label} ({pages} pages)", "pages", paths, pages, [
                ("vexo read_pdf", readers.read_pdf),
                ("pypdf extract_text", read_pdf_pypdf),
                ("pdftotext (process per file)", read_pdf_pdftotext if has_pdftotext else None),
            ], repeat)
        docx_sets = [("Word generated", gen_docx)]
        import docx

        template = os.path.join(os.path.dirname(docx.__file__), "templates", "default.docx")
        if os.path.exists(template):
            docx_sets.append(("Word library template", [template] * 50))
        for label, paths in docx_sets:
            rows += rate_rows(f"{label} ({len(paths)} docs)", "docs", paths, len(paths), [
                ("vexo read_docx", readers.read_docx),
                ("python-docx", read_docx_python_docx),
            ], repeat)
        mixed = (gen_pdfs + gen_docx) * 2
        for k in range(200 * scale):
            path = os.path.join(folder, f"page{k}.html" if k % 2 else f"note{k}.md")
            with open(path, "w") as f:
                f.write("<html><body>" + "".join(f"<p>{sentence(k + i, 40)}</p>" for i in range(50)) + "</body></html>")
            mixed.append(path)
        rows += threads_rows(mixed, repeat)
    print_table(rows)


if __name__ == "__main__":
    main()
