"""The compiled modules ship type stubs: a `.pyi` beside each one and the `py.typed` marker."""

import ast
import importlib
import importlib.machinery
from pathlib import Path

import pytest

import vexo_retrieval

PACKAGE_DIR = Path(vexo_retrieval.__file__).parent
COMPILED = sorted(
    path.name.split(".")[0]
    for path in PACKAGE_DIR.iterdir()
    if path.name.endswith(importlib.machinery.EXTENSION_SUFFIXES[0])  # the ABI-tagged one: not libvexo_core
)


def stub_names(path):
    names = set()
    for node in ast.parse(path.read_text(encoding="utf-8")).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names.update(t.id for t in targets if isinstance(t, ast.Name))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
    return names


def test_the_package_is_marked_typed_and_every_compiled_module_is_found():
    assert (PACKAGE_DIR / "py.typed").is_file()
    assert {"_engine", "chunker", "corpus_store", "_tool_gateway"} <= set(COMPILED)


@pytest.mark.parametrize("module", COMPILED)
def test_each_compiled_module_stub_names_its_public_functions(module):
    stub = PACKAGE_DIR / f"{module}.pyi"
    assert stub.is_file(), f"no stub for {module}"
    mod = importlib.import_module(f"vexo_retrieval.{module}")
    public = {name for name in dir(mod) if not name.startswith("_") and callable(getattr(mod, name))}
    missing = public - stub_names(stub)
    assert not missing, f"{module}.pyi lacks {sorted(missing)}"
