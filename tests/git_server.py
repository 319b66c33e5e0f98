"""A git daemon on 127.0.0.1 serving repositories the tests make: clones go over the git://
protocol, the way they would reach a real host, since local paths and file:// are refused."""

import base64
import http.server
import os
import socket
import subprocess
import threading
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


class _SmartHttp(__import__("http.server").server.BaseHTTPRequestHandler):
    """Answers git's smart HTTP protocol through `git http-backend`, run as CGI for each request."""

    root = None

    def log_message(self, *args):
        pass

    def _backend(self):
        path, _, query = self.path.partition("?")
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        env = {"PATH": "/usr/bin:/bin", "GIT_PROJECT_ROOT": str(self.root), "GIT_HTTP_EXPORT_ALL": "1",
               "REQUEST_METHOD": self.command, "PATH_INFO": path, "QUERY_STRING": query,
               "CONTENT_TYPE": self.headers.get("Content-Type", ""), "CONTENT_LENGTH": str(len(body)),
               "REMOTE_ADDR": "127.0.0.1", "GIT_HTTP_MAX_REQUEST_BUFFER": "100M"}
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        done = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True)
        head, _, payload = done.stdout.partition(b"\r\n\r\n")
        status, headers = 200, []
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(": ")
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name:
                headers.append((name, value))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = _backend


@pytest.fixture
def git_http_server(tmp_path):
    """Repositories under `.root` served over smart HTTP on 127.0.0.1; `.url(rel)` addresses one."""
    import http.server
    import threading

    root = tmp_path / "served-http"
    root.mkdir()
    handler = type("Handler", (_SmartHttp,), {"root": root})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    served = GitServer(root, server.server_address[1])
    served.url = lambda rel: f"http://127.0.0.1:{served.port}/{rel}"
    try:
        yield served
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


class GitOverHttp:
    """Bare repositories under root served over git's smart HTTP protocol (git http-backend) on
    127.0.0.1, to one user and password only; `authorizations` keeps what each request sent."""

    def __init__(self, root, user, password):
        self.root, self.authorizations = str(root), []
        expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        served = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):
                self.answer()

            def do_POST(self):
                self.answer()

            def answer(self):
                sent = self.headers.get("Authorization")
                served.authorizations.append(sent)
                if sent != expected:
                    return self.reply(401, [("WWW-Authenticate", 'Basic realm="repos"')], b"")
                path, _, query = self.path.partition("?")
                length = int(self.headers.get("Content-Length") or 0)
                env = dict(os.environ, GIT_PROJECT_ROOT=served.root, GIT_HTTP_EXPORT_ALL="1", PATH_INFO=path,
                           QUERY_STRING=query, REQUEST_METHOD=self.command, REMOTE_USER=user, REMOTE_ADDR="127.0.0.1",
                           CONTENT_TYPE=self.headers.get("Content-Type", ""),
                           HTTP_CONTENT_ENCODING=self.headers.get("Content-Encoding", ""),
                           GIT_PROTOCOL=self.headers.get("Git-Protocol", ""))
                out = subprocess.run(["git", "http-backend"], input=self.rfile.read(length), env=env,
                                     capture_output=True).stdout
                head, _, body = out.partition(b"\r\n\r\n")
                status, headers = 200, []
                for line in head.decode().split("\r\n"):
                    name, _, value = line.partition(":")
                    if name.lower() == "status":
                        status = int(value.split()[0])
                    elif name:
                        headers.append((name, value.strip()))
                self.reply(status, headers, body)

            def reply(self, status, headers, body):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def bare_repo(self, name, files, tmp_path):
        """A bare copy, served as /<name>.git, of a repository holding files."""
        work = make_repo(tmp_path / f"{name}-work", files)
        subprocess.run(["git", "clone", "-q", "--bare", str(work), f"{self.root}/{name}.git"], check=True,
                       capture_output=True, stdin=subprocess.DEVNULL)
        return f"http://127.0.0.1:{self.port}/{name}.git"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
