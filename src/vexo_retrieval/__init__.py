"""VEXO: local document retrieval, question answering and memory for AI agents.

The behaviour lives in compiled modules of this package (``_engine``, ``_wave`` and the rest);
importing the package itself loads none of them.
"""

__version__ = "0.1.0"
