"""A small writer of OLE compound files (version 3, 512-byte sectors) for the Outlook message and
legacy Word reader tests: no library on this machine writes them. Streams shorter than 4096 bytes
go into the mini stream, as every real writer puts them."""

import struct

SECTOR = 512
MINI = 64
CUTOFF = 4096
FREE, END, FATSECT = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD
NOSTREAM = 0xFFFFFFFF


def _pad(data, size):
    return data + b"\0" * (-len(data) % size)


def _dir_entry(name, kind, start, size, child=NOSTREAM, right=NOSTREAM):
    encoded = (name + "\0").encode("utf-16-le")
    return (
        encoded.ljust(64, b"\0")
        + struct.pack("<HBB", len(encoded), kind, 1)
        + struct.pack("<III", NOSTREAM, right, child)
        + b"\0" * 16  # class id
        + b"\0" * 4  # state bits
        + b"\0" * 16  # times
        + struct.pack("<IQ", start, size)
    )


def compound_file(streams):
    """Bytes of a compound file whose root storage holds `streams` ({name: bytes}), in order."""
    names = list(streams)
    mini_stream, minifat, big = b"", [], []
    starts = {}
    for name in names:
        data = streams[name]
        if len(data) < CUTOFF:
            first = len(mini_stream) // MINI
            count = max(1, -(-len(data) // MINI)) if data else 0
            starts[name] = first if data else END
            minifat += [first + k + 1 for k in range(count - 1)] + ([END] if count else [])
            mini_stream += _pad(data, MINI) if data else b""
        else:
            big.append(name)

    sectors = []  # (data, next-in-chain list) built after the FAT size is known

    def chain(data):
        padded = _pad(data, SECTOR)
        return [padded[i:i + SECTOR] for i in range(0, len(padded), SECTOR)]

    minifat_bytes = b"".join(struct.pack("<I", v) for v in minifat)
    pieces = [("minifat", chain(minifat_bytes) if minifat else []), ("ministream", chain(mini_stream))]
    pieces += [(name, chain(streams[name])) for name in big]
    entries_count = 1 + len(names)
    dir_sectors = -(-entries_count * 128 // SECTOR)
    data_sectors = dir_sectors + sum(len(p) for _, p in pieces)
    fat_sectors = 1
    while fat_sectors * (SECTOR // 4) < fat_sectors + data_sectors:
        fat_sectors += 1

    fat = [FATSECT] * fat_sectors
    first_of = {}

    def place(count):
        start = len(fat)
        fat.extend([start + k + 1 for k in range(count - 1)] + [END])
        return start

    dir_start = place(dir_sectors)
    for key, secs in pieces:
        first_of[key] = place(len(secs)) if secs else END
    fat += [FREE] * (fat_sectors * (SECTOR // 4) - len(fat))

    for name in big:
        starts[name] = first_of[name]
    entries = [_dir_entry("Root Entry", 5, first_of["ministream"], len(mini_stream), child=1 if names else NOSTREAM)]
    for index, name in enumerate(names, start=1):
        right = index + 1 if index < len(names) else NOSTREAM
        entries.append(_dir_entry(name, 2, starts[name], len(streams[name]), right=right))
    directory = _pad(b"".join(entries), SECTOR)

    header = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + b"\0" * 16
    header += struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + b"\0" * 6
    header += struct.pack("<IIIIIIIII", 0, fat_sectors, dir_start, 0, CUTOFF,
                          first_of["minifat"], len(dict(pieces)["minifat"]), END, 0)
    difat = list(range(fat_sectors)) + [FREE] * (109 - fat_sectors)
    header += b"".join(struct.pack("<I", v) for v in difat)
    assert len(header) == SECTOR

    body = b"".join(struct.pack("<I", v) for v in fat) + directory
    for _, secs in pieces:
        body += b"".join(secs)
    return header + body


def msg_streams(sender=None, to=None, cc=None, subject=None, date=None, body=None, body8=None):
    """The string-property streams of an Outlook message."""
    fields = {"0C1F001F": sender, "0E04001F": to, "0E03001F": cc, "0037001F": subject,
              "0039001F": date, "1000001F": body}
    streams = {f"__substg1.0_{key}": value.encode("utf-16-le") if isinstance(value, str) else value
               for key, value in fields.items() if value is not None}
    if body8 is not None:
        streams["__substg1.0_1000001E"] = body8
    return streams


def word97_file(span, pieces=1):
    """A Word 97 document (its "WordDocument" and "1Table" streams in a compound file) whose text is
    `span` (8-bit characters) told `pieces` times over: its piece table lists that many pieces, each
    pointing at the one copy of the span stored at 0x800."""
    word, table = word97_streams(span, pieces)
    return compound_file({"WordDocument": word, "1Table": table})


def word97_streams(span, pieces=1):
    """The "WordDocument" and "1Table" streams of `word97_file`, for a caller that builds its own
    compound file around them."""
    body = span.encode("latin-1")
    start = 0x800
    fib = bytearray(0x200)
    struct.pack_into("<HHHHHH", fib, 0, 0xA5EC, 0xC1, 0x2000, 0x0409, 0, 0x0200)  # table stream "1Table"
    struct.pack_into("<H", fib, 0x0C, 0xBF)
    struct.pack_into("<II", fib, 0x18, start, start + len(body))
    struct.pack_into("<H", fib, 0x20, 14)
    struct.pack_into("<H", fib, 0x3E, 22)
    struct.pack_into("<I", fib, 0x40, start + len(body))
    struct.pack_into("<I", fib, 0x4C, len(body) * pieces)
    struct.pack_into("<H", fib, 0x98, 93)
    positions = b"".join(struct.pack("<I", k * len(body)) for k in range(pieces + 1))
    descriptors = struct.pack("<HIH", 0, (start * 2) | 0x40000000, 0) * pieces
    table = positions + descriptors
    clx = b"\x02" + struct.pack("<I", len(table)) + table
    struct.pack_into("<II", fib, 0x1A2, 0, len(clx))
    # An empty style sheet (its header only): without one antiword reads past what it allocated.
    style_sheet = struct.pack("<H", 18) + bytes(18)
    struct.pack_into("<II", fib, 0xA2, len(clx), len(style_sheet))
    word = bytes(fib) + b"\0" * (start - len(fib)) + body + b"\0" * 8192
    return word, _pad(clx + style_sheet, CUTOFF)
