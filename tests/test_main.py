import os
import subprocess
import sys

import pytest


def run_main(*args, cwd=None):
    env = {k: v for k, v in os.environ.items() if k != "VEXO_DATA_DIR"}
    return subprocess.run([sys.executable, "-m", "vexo_retrieval", *args], capture_output=True, text=True,
                          timeout=120, cwd=cwd, env=env, stdin=subprocess.DEVNULL)


def test_main_indexes_a_folder_and_prints_hits(tmp_path):
    (tmp_path / "notes.md").write_text("Alpha paragraph about zebras.\n\nBeta paragraph about lions.\n")
    out = subprocess.run([sys.executable, "-m", "vexo_retrieval", "--corpus", str(tmp_path), "zebras"],
                         capture_output=True, text=True, check=True).stdout
    assert "indexed 2 passages" in out
    assert "1." in out and "notes.md" in out and "lions" not in out


@pytest.mark.parametrize("name, encoding", [("notes.txt", "cp1252"), ("notes.md", "utf-16"), ("notes.rst", "utf-8")])
def test_main_reads_a_file_as_the_ingest_does(tmp_path, name, encoding):
    """Decoded alone as UTF-8, a windows-1252 file's accented words were U+FFFD and never found."""
    (tmp_path / name).write_bytes("Zebras of M\u00fcller.\n\nLions of K\u00f6ln.\n".encode(encoding))
    out = run_main("--corpus", str(tmp_path), "M\u00fcller")
    assert out.returncode == 0, out.stderr
    assert "indexed 2 passages" in out.stdout and "1." in out.stdout and name in out.stdout


def test_main_without_text_files_fails_clearly(tmp_path):
    out = run_main("--corpus", str(tmp_path))
    assert out.returncode == 1
    assert out.stderr.splitlines()[-1] == f"vexo: nothing to index in {tmp_path}: --corpus reads .md, .txt and .rst files"


@pytest.mark.parametrize("args", [[], ["--help"]])
def test_no_arguments_print_the_commands_and_run_nothing(tmp_path, args):
    """A newcomer's first try, in a folder with a docs/ of its own: the commands, not a demo."""
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "zebras.md").write_text("Zebras are striped.\n")
    done = run_main(*args, cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == ""
    assert "-m vexo_retrieval ingest PATH..." in done.stdout and "-m vexo_retrieval ask QUESTION..." in done.stdout
    assert "indexed" not in done.stdout and "zebras" not in done.stdout
    # The queries belong to --ingest and --corpus, and the help says so.
    assert "QUERY                 with --ingest or --corpus: the queries to run" in done.stdout


def test_options_without_anything_to_run_are_refused(tmp_path):
    done = run_main("--top", "3", "zebras", cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines()[-1].endswith(
        "error: give a command, or --ingest, --corpus, --mcp or --serve (see --help)")
