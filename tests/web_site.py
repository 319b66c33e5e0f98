"""A web site on 127.0.0.1 that a test starts and shapes route by route."""

import http.server
import re
import socket
import string
import threading

UNRESERVED = frozenset(string.ascii_letters + string.digits + "-._~")


def unreserved_decoded(path):
    """The path as servers match it to their routes: escapes of unreserved characters are those
    characters (RFC 3986 section 2.3)."""
    return re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m[1], 16)) if chr(int(m[1], 16)) in UNRESERVED else m[0], path)


class Site:
    """Routes: path -> (status, headers, body) or a callable(handler) that answers itself."""

    def __init__(self, host="127.0.0.1"):
        self.routes, self.requests = {}, []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                site.requests.append((self.path, dict(self.headers)))
                route = site.routes.get(self.path, site.routes.get(unreserved_decoded(self.path)))
                if callable(route):
                    return route(self)
                status, headers, body = route or (404, {"Content-Type": "text/plain"}, b"missing")
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

        self.httpd = Server((host, 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.handle_error = lambda request, address: None  # a client that hung up early is expected
        self.base = f"http://{f'[{host}]' if ':' in host else host}:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def page(self, path, html, content_type="text/html; charset=utf-8", status=200):
        self.routes[path] = (status, {"Content-Type": content_type} if content_type else {}, html if isinstance(html, bytes) else html.encode())

    def held(self, path):
        """A route whose body comes a byte a second (never a stretch without data long enough to be
        given up) until released: the events (reached, release)."""
        reached, release = threading.Event(), threading.Event()

        def drip(handler):
            handler.send_response(200)
            handler.send_header("Content-Type", "text/html")
            handler.send_header("Content-Length", "100000")
            handler.end_headers()
            reached.set()
            try:
                while not release.wait(1):
                    handler.wfile.write(b"x")
                    handler.wfile.flush()
            except OSError:
                pass

        self.routes[path] = drip
        return reached, release

    def redirect(self, path, target, status=302):
        self.routes[path] = (status, {"Location": target}, b"")

    def url(self, path):
        return self.base + path

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


