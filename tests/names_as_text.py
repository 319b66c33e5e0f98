"""A name's text as the system stores and shows it, written here as a reference: UTF-8 stands for
itself, a backslash is doubled, a byte that is no UTF-8 is \\xNN."""

import os
import re


def name_text(raw):
    """The text of a name given as bytes, or as a str in os.fsdecode's form."""
    if isinstance(raw, str):
        raw = os.fsencode(raw)
    return raw.replace(b"\\", b"\\\\").decode("utf-8", "backslashreplace")


def name_bytes(text):
    """A name's text back into its bytes."""
    return re.sub(rb"\\(\\|x([0-9a-f]{2}))",
                  lambda m: b"\\" if m.group(1) == b"\\" else bytes([int(m.group(2), 16)]), text.encode())
