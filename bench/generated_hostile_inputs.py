"""Hostile inputs written on the spot, beside the files of the shared hostile-inputs folder: the
classes found since that folder was filled, each as a small file, so that bench_hostile_inputs.py
shows them against the same bounds. Valid documents among them must keep their text.

- pictures whose header promises far more pixels than the file holds (1-bit and RGB PNG, GIF,
  TIFF at 9990 x 9990; a GIF of many full frames), and a 10-million-pixel scan that is still read;
- a single-part message of 60,000 SQL comment lines (valid: only declared boundaries open parts),
  alone and in a mailbox between good messages;
- real fields spelled like the mail mask's hidden ones ("~o:") with body lines spelled like fields;
- a workbook cell whose reference is a long run of letters ("BinlineStr").
"""

import pathlib

MBOX_SEPARATOR = "From a@b Mon Mar  4 10:00:00 2024\n"


def _pictures(folder):
    from PIL import Image, ImageDraw

    blank_1bit = Image.new("1", (9990, 9990), 1)
    blank_1bit.save(folder / "gen-picture-1bit-9990.png", optimize=True)
    blank_1bit.save(folder / "gen-picture-1bit-9990.gif")
    blank_1bit.save(folder / "gen-picture-1bit-9990.tif", compression="group4")
    Image.new("RGB", (9990, 9990), "white").save(folder / "gen-picture-rgb-9990.png")
    frames = [Image.new("L", (2000, 2000), 6 * k) for k in range(40)]
    frames[0].save(folder / "gen-picture-40-frames-2000.gif", save_all=True, append_images=frames[1:],
                   optimize=False, disposal=2)
    scan = Image.new("L", (4000, 2500), 255)
    ImageDraw.Draw(scan).text((200, 200), "Invoice 1234 for harbour fees", fill=0, font_size=60)
    scan.save(folder / "gen-picture-scan-10mp-valid.png")


def _mail(folder):
    sql = "".join(f"-- step {i}\nSELECT {i};\n" for i in range(60_000))
    (folder / "gen-mail-sql-comments-60k-valid.eml").write_text(f"From: a@b\nSubject: sql\n\n{sql}")
    (folder / "gen-mail-sql-comments-60k-valid.mbox").write_text(
        f"{MBOX_SEPARATOR}Subject: before\n\nfirst\n\n{MBOX_SEPARATOR}Subject: sql\n\n{sql}\n"
        f"{MBOX_SEPARATOR}Subject: after\n\nlast\n")
    names = ["To", "Cc", "Bcc", "From", "Sender", "Reply-To", "Resent-To", "Resent-Cc", "Resent-Bcc",
             "Resent-From", "Resent-Sender", "Resent-Reply-To"]
    headers = "".join(f"~{name[1:]}: tilde-{i}\n{name}: real-{i}\n" for i, name in enumerate(names) for _ in range(500))
    body = "".join(f"{name}: body-{i}\n~{name[1:]}: body-tilde-{i}\n" for i, name in enumerate(names) for _ in range(500))
    (folder / "gen-mail-tilde-fields-valid.eml").write_text(f"Subject: s\n{headers}\n{body}")


def _workbook(folder):
    from hostile_packages import S, write_zip, xlsx

    sheet = (f'<worksheet xmlns="{S}"><sheetData><row r="1"><c r="BinlineStr" t="inlineStr">'
             "<is><t>v</t></is></c></row></sheetData></worksheet>")
    write_zip(folder / "gen-xlsx-letters-reference.xlsx", xlsx(sheet_xml=sheet))


def write_generated(folder):
    """Writes every generated hostile input into `folder`; returns their paths, sorted."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for write in (_pictures, _mail, _workbook):
        write(folder)
    return sorted(folder.glob("gen-*"))
