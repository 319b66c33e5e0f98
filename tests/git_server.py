"""A git daemon on 127.0.0.1 serving repositories the tests make: clones go over the git://
protocol, the way they would reach a real host, since local paths and file:// are refused."""

import socket
import subprocess
import time

import pytest


def git(*args, cwd):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, stdin=subprocess.DEVNULL)


def commit_all(repo, message="change"):
    git("add", "-A", cwd=repo)
    git("-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", message, cwd=repo)


def make_repo(path, files):
    path.mkdir(parents=True)
    git("init", "-q", cwd=path)
    for rel, text in files.items():
        target = path / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    commit_all(path, "init")
    return path


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class GitServer:
    def __init__(self, root, port):
        self.root, self.port = root, port

    def url(self, rel):
        return f"git://127.0.0.1:{self.port}/{rel}"


@pytest.fixture
def git_server(tmp_path):
    root = tmp_path / "served"
    root.mkdir()
    port = _free_port()
    daemon = subprocess.Popen(
        ["git", "daemon", "--reuseaddr", "--export-all", f"--base-path={root}", "--listen=127.0.0.1",
         f"--port={port}", str(root)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60  # generous: the machine may be busy
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
                break
            except OSError:
                assert daemon.poll() is None and time.monotonic() < deadline, "git daemon did not start"
                time.sleep(0.02)
        yield GitServer(root, port)
    finally:
        daemon.terminate()
        daemon.wait(timeout=10)
