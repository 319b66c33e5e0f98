"""Shared by the chunker benchmarks: makes `vexo_retrieval.chunker` importable (with the tests'
stand-in readers when the real ones are not built) and gives the plain Python chunker."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import conftest  # noqa: E402,F401  (installs stand-in readers only when needed)
import reference_chunker  # noqa: E402

from vexo_retrieval import chunker  # noqa: E402

__all__ = ["chunker", "reference_chunker"]
