"""The built-in model file's constants and presence test (nothing is downloaded)."""

from pathlib import Path

import pytest

from vexo_retrieval import builtin_llm


def test_constants():
    assert builtin_llm.MODEL_FILE == "qwen2.5-1.5b-instruct-q4_k_m.gguf"
    assert builtin_llm.MODEL_DIR == Path.home() / ".vexo" / "models"
    assert builtin_llm.DOWNLOAD_URL.endswith("/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf")
    assert builtin_llm.get_model_path() == builtin_llm.MODEL_DIR / builtin_llm.MODEL_FILE


@pytest.mark.parametrize("size,present", [(None, False), (0, False), (100_000_000, False), (100_000_001, True)])
def test_model_exists_only_above_the_threshold(tmp_path, monkeypatch, size, present):
    monkeypatch.setattr(builtin_llm, "MODEL_DIR", tmp_path)
    if size is not None:
        with open(tmp_path / builtin_llm.MODEL_FILE, "wb") as f:
            f.truncate(size)  # sparse: no disk space used
    assert builtin_llm.model_exists() is present
