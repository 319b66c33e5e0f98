"""Hostile mail read in process and on the default road (a read worker with the deadline and the
memory limit): seconds and the memory each read added at its peak, beside the bounds the readers
keep to (1 s and 256 MB per MB of input, at least 1 MB's), measured as bench_hostile_inputs.py
measures the shared folder. The files are written here: address fields
in every spelling the MIME library accepts (nested groups, tens of thousands of addresses, many
fields), subjects and senders of a megabyte of encoded words (finished or not), a mailbox
holding them between good messages, messages of many parts, and the mail files
of ../shared/data/hostile-inputs when that folder is there; then charset names of 120 and 480 KB
(the C library's converter took time in the square of a name's length), a 400 MiB mailbox
without a line feed (its one line was searched again for every piece read) and a mailbox and a
picture of 513 MiB (refused from their size); these large files are sparse. Each read runs in its own process.

    .venv/bin/python bench/bench_mail_hostile.py [--deadline 60] [--cap 120] [--folder DIR] [--baseline-site DIR]
        (--baseline-site: a folder holding an older build's vexo_retrieval package, read beside)
"""

import argparse
import os
import pathlib
import tempfile

from bench_hostile_inputs import DEFAULT_FOLDER, bounds, road_and_in_process

SEP = "From a@b Mon Mar  4 10:00:00 2024\n"


def many_parts(count, line="line {i:07d} of text"):
    return ("From: a@b\nSubject: parts\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=BOUNDARY\n\n" +
            "".join(f"--BOUNDARY\n\n{line.format(i=i)}\n" for i in range(count)) + "--BOUNDARY--\n")


def generated(folder):
    groups, cc = "g:" * 500_000, ",".join(["a"] * 500_000)
    files = {
        "eml-to-space-groups-1MB.eml": f"From: a@b\nTo : {groups}\nSubject: s\n\nbody\n",
        "eml-cc-tab-500k-addresses.eml": f"From: a@b\nCc\t: {cc}\nSubject: s\n\nbody\n",
        "eml-200-cc-fields-of-8000.eml": "From: x@y\n" + f"Cc: {','.join(['a'] * 8000)}\n" * 200 + "\nbody\n",
        "eml-groups-in-body.eml": f"From: a@b\nSubject: s\n\nTo: {groups}\n",
        "mbox-spelled-group-and-cc.mbox": (f"{SEP}From: good@x\nSubject: before\n\nb1\n\n{SEP}From: x@y\nTo : {groups}\n"
                                           f"Subject: bad\n\nb2\n\n{SEP}From: z@y\nCc\t: {cc}\nSubject: slow\n\nb3\n\n"
                                           f"{SEP}From: last@x\nSubject: after\n\nb4\n"),
        "eml-parts-49999.eml": many_parts(49_999),
        "eml-parts-1M.eml": many_parts(1_000_000),
        "eml-subject-1MB-unfinished-encoded-words.eml": f"From: a@b\nSubject: {'=?a?q?' * 170_000}\n\nbody\n",
        "eml-subject-1MB-encoded-words.eml": f"From: a@b\nSubject: {'=?utf-8?q?Gr=C3=BC=C3=9Fe?= ' * 35_000}\n\nbody\n",
        "mbox-from-1MB-base64-word.mbox": f"{SEP}From: =?utf-8?b?{'w7w' * 350_000}?= <a@b>\nSubject: s\n\nbody\n",
        "eml-charset-name-120KB.eml": charset_name_message(120),
        "eml-charset-name-480KB.eml": charset_name_message(480),
    }
    paths = []
    for name, text in files.items():
        path = folder / name
        path.write_text(text)
        paths.append(path)
    for name, size in (("mbox-400MiB-without-a-line-feed.mbox", 400 << 20), ("mbox-513MiB-sparse.mbox", 513 << 20),
                       ("png-513MiB-sparse.png", 513 << 20)):
        path = folder / name
        with open(path, "wb") as f:
            f.truncate(size)
        paths.append(path)
    return paths


def charset_name_message(kilobytes):
    name = "/F/" + "xxx, " * (kilobytes * 1024 // 5)
    return f"From: a@b\nSubject: s\nContent-Type: text/plain; charset={name}\n\nhello\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--deadline", type=float, default=60.0)
    parser.add_argument("--cap", type=float, default=120.0)
    parser.add_argument("--folder", type=pathlib.Path, default=DEFAULT_FOLDER)
    parser.add_argument("--baseline-site", type=pathlib.Path)
    args = parser.parse_args()
    baseline_env = dict(os.environ, PYTHONPATH=str(args.baseline_site)) if args.baseline_site else None
    with tempfile.TemporaryDirectory() as scratch:
        paths = generated(pathlib.Path(scratch))
        if args.folder.is_dir():
            paths += sorted(p for p in args.folder.iterdir() if p.suffix in (".eml", ".mbox"))
        baseline = " (baseline)" if baseline_env else ""
        print(f"| file | size | bound | read_file, deadline {args.deadline:g} s | in process, no deadline{baseline} |")
        print("|---|---|---|---|---|")
        for path in paths:
            limit_s, limit_mb = bounds(path.stat().st_size)
            cells = [text for text, _ in road_and_in_process(path, args.deadline, args.cap, baseline_env)]
            print(f"| {path.name} | {path.stat().st_size / 1024:.0f} KB | {limit_s:.1f} s, {limit_mb:.0f} MB | "
                  f"{' | '.join(cells)} |", flush=True)


if __name__ == "__main__":
    main()
