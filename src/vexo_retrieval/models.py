"""Value records shared by the store and its callers."""

from dataclasses import dataclass


@dataclass
class Source:
    """One ingested source as the source list shows it."""

    name: str
    type: str
    path: str
    chunks: int = 0
    files: int = 0
    ingested_at: str = ""
    watch: bool = False
