"""`--data-dir=~/x` reaches the program with its tilde: no shell expands a tilde after "=". Every
road that takes the option finds the home folder's x, never a folder named "~" where it runs."""

import os
import subprocess
import sys

import pytest


@pytest.fixture
def home_and_work(tmp_path):
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "zebras.md").write_text("Zebras graze on the savanna.\n")
    env = dict(os.environ, HOME=str(home))
    env.pop("VEXO_DATA_DIR", None)
    return home, work, env


def run(args, work, env):
    return subprocess.run([sys.executable, "-m", "vexo_retrieval", *args], cwd=work, env=env, capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("before", [True, False], ids=["before the command", "after the command"])
def test_a_command_expands_the_tilde(home_and_work, tmp_path, before):
    home, work, env = home_and_work
    option = ["--data-dir=~/x"]
    ingest = option + ["ingest", str(tmp_path / "notes")] if before else ["ingest", str(tmp_path / "notes")] + option
    done = run(ingest, work, env)
    assert done.returncode == 0, done.stderr
    assert (home / "x" / "corpus.db").is_file() and not (work / "~").exists()
    listed = run(["sources"] + option, work, env)
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout.split()[:2] == ["notes", "directory"]


def test_the_web_server_expands_the_tilde(home_and_work):
    home, work, env = home_and_work
    server = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", "--serve", "--port", "0", "--data-dir=~/x"],
                              cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        for line in server.stderr:  # the start-up line, once the data directory is chosen
            lines.append(line)
            if line.startswith("VEXO web server on "):
                break
        assert lines and lines[-1].rstrip().endswith(f"data {home / 'x'})"), "".join(lines)
        assert not (work / "~").exists()
    finally:
        server.kill()
        server.wait(30)
        server.stderr.close()
