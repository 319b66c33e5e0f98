"""Shared test set-up.

The chunker binds ``read_file`` and ``ALL_EXTENSIONS`` of ``vexo_retrieval.readers`` when it
loads. Where the readers module is not built yet, a small stand-in takes its place so the same
tests run unchanged against the real readers once they are there.
"""

import os
import sys
import types

_PLAIN_TEXT = {
    ".txt", ".md", ".log", ".ini", ".cfg", ".csv", ".tsv", ".json", ".xml", ".yaml", ".yml", ".py",
    ".js", ".ts", ".jsx", ".tsx", ".java", ".c", ".cpp", ".hpp", ".h", ".go", ".rs", ".rb", ".sh",
    ".bash", ".zsh", ".fish", ".sql", ".html", ".htm", ".css", ".scss", ".less", ".swift", ".kt",
    ".scala", ".r", ".m", ".pl", ".lua", ".toml", ".env", ".gitignore", ".dockerfile", ".tex",
    ".bib", ".srt", ".vtt",
}
_DOCUMENTS = {
    ".pdf", ".docx", ".doc", ".xlsx", ".xls", ".pptx", ".ppt", ".rtf", ".odt", ".ods", ".odp",
    ".epub", ".eml", ".msg", ".mbox",
}
_IMAGES = {".png", ".jpg", ".jpeg", ".tiff", ".tif", ".bmp", ".gif", ".webp"}


def _stand_in_readers():
    module = types.ModuleType("vexo_retrieval.readers")
    module.ALL_EXTENSIONS = frozenset(_PLAIN_TEXT | _DOCUMENTS | _IMAGES | {".zip"})

    def read_file(path):
        name = os.path.basename(path)
        dot = name.rfind(".")
        ext = name[dot:].lower() if 0 < dot < len(name) - 1 else ""
        if ext not in _PLAIN_TEXT:
            return "", "unsupported"
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return "", "read_error"
        try:
            return data.decode("utf-8"), ext[1:]
        except UnicodeDecodeError:
            return data.decode("latin-1"), ext[1:]

    module.read_file = read_file
    return module


try:
    import vexo_retrieval.readers  # noqa: F401
except ImportError:
    import vexo_retrieval

    sys.modules["vexo_retrieval.readers"] = vexo_retrieval.readers = _stand_in_readers()
