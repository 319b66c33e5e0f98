"""Query negation: ``parse_negation`` and ``apply_negation_penalty``.

The behaviour is compiled (``_negation_native``); this module binds its names so that
``python -m vexo_retrieval._negation`` runs the self-checks, and so that a caller can rebind
``_PENALTY_PER_TERM`` here and be obeyed.
"""

from vexo_retrieval import _negation_native

globals().update({name: value for name, value in vars(_negation_native).items() if not name.startswith("__")})
del _negation_native

if __name__ == "__main__":
    _self_test()  # noqa: F821 - bound from the compiled module above
