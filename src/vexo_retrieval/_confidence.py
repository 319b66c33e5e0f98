"""Confidence guard: grades a reranked score list HIGH, MEDIUM or LOW and widens the candidate pool
while it is LOW (``GuardedRetriever``).

The behaviour is compiled (``_confidence_native``); this module only binds its names, so that
callers and tests can rebind a threshold here and be obeyed, and so that
``python -m vexo_retrieval._confidence`` runs the self-test.
"""

import math  # noqa: F401  (names the module offers, as its callers know it)
import time  # noqa: F401
from dataclasses import dataclass, field  # noqa: F401
from typing import Dict, List, Optional, Tuple  # noqa: F401

import numpy as np  # noqa: F401

from vexo_retrieval import _confidence_native

globals().update({name: value for name, value in vars(_confidence_native).items() if not name.startswith("__")})
del _confidence_native

if __name__ == "__main__":
    _self_test()  # noqa: F821 (bound above)
