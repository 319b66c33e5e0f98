"""The command line's gateway modes: ingest a folder and ask about it; argument errors."""

import os
import subprocess
import sys


def run_cli(*args, env=None):
    return subprocess.run([sys.executable, "-m", "vexo_retrieval", *args], capture_output=True, text=True,
                          timeout=120, env=env)


def test_ingest_then_search_and_ask(tmp_path):
    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "zebras.md").write_text("Zebras graze on the savanna near the river.\n")
    (folder / "lions.md").write_text("Lions hunt across the plains at dusk.\n")
    data = tmp_path / "data"
    done = run_cli("--ingest", str(folder), "--data-dir", str(data), "zebras savanna")
    assert done.returncode == 0, done.stderr
    assert f"ingested {folder}: 2 chunks from 2 files" in done.stdout
    assert "search: zebras savanna" in done.stdout and "zebras.md" in done.stdout
    assert "question: zebras savanna" in done.stdout
    assert (data / "corpus.db").exists() and (data / "sources.json").exists()


def test_an_unknown_transport_is_refused(tmp_path):
    done = run_cli("--mcp", "--mcp-transport", "carrier-pigeon", env=dict(os.environ, VEXO_DATA_DIR=str(tmp_path)))
    assert done.returncode == 2 and "invalid choice" in done.stderr
