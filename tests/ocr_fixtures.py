"""Pictures drawn for the OCR tests: words in a Debian font, turned labels, drawings."""

from PIL import Image, ImageDraw, ImageFont

FONT_PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


def font(size=36):
    return ImageFont.truetype(FONT_PATH, size)


def word_patch(word, angle=0, size=36):
    """`word` on white, turned counter-clockwise by `angle` degrees (smoothly, as a drawing would be)."""
    f = font(size)
    tile = Image.new("L", (20 + int(f.getlength(word)), size + 24), 255)
    ImageDraw.Draw(tile).text((10, 8), word, fill=0, font=f)
    return tile.rotate(angle, expand=True, fillcolor=255, resample=Image.BICUBIC)


def underlined_label(word, angle, size=36):
    """A drawing label: the underline joins the letters into one dark component."""
    f = font(size)
    tile = Image.new("L", (20 + int(f.getlength(word)), size + 24), 255)
    draw = ImageDraw.Draw(tile)
    draw.text((10, 8), word, fill=0, font=f)
    left, _, right, bottom = draw.textbbox((10, 8), word, font=f)
    draw.rectangle((left, bottom - 2, right, bottom + 2), fill=0)
    return tile.rotate(angle, expand=True, fillcolor=255, resample=Image.BICUBIC)


def drawing(labels=(("FLANGE", 20, (80, 80)), ("VALVE", -25, (600, 100)), ("GASKET", -18, (550, 500)),
                    ("PUMP", 68, (250, 450))), size=(1200, 900)):
    picture = Image.new("L", size, 255)
    for word, angle, position in labels:
        picture.paste(underlined_label(word, angle), position)
    return picture


def text_page(lines=("Invoice 1234", "Total due 56 EUR"), size=(700, 240)):
    """An upright scanned page."""
    page = Image.new("RGB", size, "white")
    draw = ImageDraw.Draw(page)
    for i, line in enumerate(lines):
        draw.text((30, 30 + 70 * i), line, fill="black", font=font(36))
    return page


def angled_bar(canvas, centre, length, thickness, angle):
    """A dark bar turned `angle` degrees counter-clockwise, drawn onto `canvas` (a grey picture)."""
    mask = Image.new("L", (length, thickness), 255).rotate(angle, expand=True, fillcolor=0)
    left, top = centre[0] - mask.width // 2, centre[1] - mask.height // 2
    canvas.paste(0, (left, top, left + mask.width, top + mask.height), mask)
    return canvas
