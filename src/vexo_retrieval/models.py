"""Records shared by the package's modules."""

from dataclasses import dataclass


@dataclass
class Source:
    """One ingested source as the corpus store lists it."""

    name: str
    type: str
    path: str
    chunks: int
    files: int
    ingested_at: str
    watch: bool = False
