import importlib

import pytest


@pytest.mark.parametrize("module", ["_engine", "_wave"])
def test_compiled_modules_import(module):
    mod = importlib.import_module(f"vexo_retrieval.{module}")
    assert mod.__name__ == f"vexo_retrieval.{module}"
