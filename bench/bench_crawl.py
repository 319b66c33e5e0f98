"""The crawl of a 500-page local site and strip_html, beside a plain Python crawler.

    .venv/bin/python bench/bench_crawl.py [--pages 500]

The comparison crawler is written from the same rules with urllib and html.parser (what a user
would otherwise write). Each crawl runs in its own process so that its peak memory is its own.
"""

import argparse
import http.server
import os
import re
import resource
import subprocess
import sys
import threading
import time
from html.parser import HTMLParser

WORDS = "the quick brown fox jumps over a lazy dog while seven wizards quietly judge boxing".split()


def page(i, pages):
    links = "".join(f'<li><a href="/p{(i * 7 + k) % pages}.html">link {k}</a></li>' for k in range(1, 9))
    body = "".join(f"<p>{' '.join(WORDS[(i + j + k) % len(WORDS)] for k in range(60))}</p>" for j in range(12))
    return (f"<html><head><title>Page {i}</title><style>p{{margin:0}}</style></head><body><nav><ul>{links}</ul></nav>"
            f"<article>{body}</article><ul>{links}</ul></body></html>").encode()


def serve(pages):
    site = {f"/p{i}.html": page(i, pages) for i in range(pages)}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            body = site.get(self.path, b"")
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd, f"http://127.0.0.1:{httpd.server_address[1]}/p0.html"


class _Text(HTMLParser):
    SKIP = {"script", "style", "nav", "footer", "header", "noscript"}

    def __init__(self):
        super().__init__()
        self.parts, self.skip, self.links = [], 0, []

    def handle_starttag(self, tag, attrs):
        if tag in self.SKIP:
            self.skip += 1
        if tag == "a":
            self.links += [v for n, v in attrs if n == "href" and v]

    def handle_endtag(self, tag):
        if tag in self.SKIP:
            self.skip = max(0, self.skip - 1)

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)


def python_crawl(start, max_pages):
    import urllib.parse
    import urllib.request
    from collections import deque
    queue, seen, out = deque([(start, 0)]), set(), []
    host = urllib.parse.urlparse(start).netloc
    while queue and len(out) < max_pages:
        url, depth = queue.popleft()
        if url in seen:
            continue
        seen.add(url)
        with urllib.request.urlopen(urllib.request.Request(url, headers={"User-Agent": "bench"}), timeout=30) as r:
            body = r.read()
        parser = _Text()
        parser.feed(body.decode("utf-8", "replace"))
        out.append(re.sub(r"[ \t]+", " ", "".join(parser.parts)).strip())
        if depth < 3:
            for link in sorted({urllib.parse.urljoin(url, l).split("#")[0] for l in parser.links}):
                if urllib.parse.urlparse(link).netloc == host and link not in seen:
                    queue.append((link, depth + 1))
    return out


def run_child(kind, start, pages):
    started = time.perf_counter()
    if kind == "vexo":
        from vexo_retrieval import site_crawler
        import contextlib
        import io
        with contextlib.redirect_stdout(io.StringIO()):
            got = site_crawler.crawl(start, max_depth=3, max_pages=pages)
    else:
        got = python_crawl(start, pages)
    seconds = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{len(got)} {seconds} {peak}")


def strip_rate(pages):
    from vexo_retrieval import site_crawler
    docs = [page(i, pages) for i in range(200)]
    mb = sum(len(d) for d in docs) / 1e6
    t = time.perf_counter()
    for d in docs:
        site_crawler.strip_html(d, "text/html; charset=utf-8")
    ours = mb / (time.perf_counter() - t)
    t = time.perf_counter()
    for d in docs:
        p = _Text()
        p.feed(d.decode("utf-8", "replace"))
        re.sub(r"[ \t]+", " ", "".join(p.parts)).strip()
    theirs = mb / (time.perf_counter() - t)
    return ours, theirs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pages", type=int, default=500)
    parser.add_argument("--child", nargs=2)
    args = parser.parse_args()
    if args.child:
        return run_child(args.child[0], args.child[1], args.pages)
    httpd, start = serve(args.pages)
    print(f"crawl of a {args.pages}-page site on 127.0.0.1 (depth 3), each crawler in its own process")
    print("| crawler | pages | pages/s | peak MB |")
    print("|---|---|---|---|")
    for kind in ("vexo", "python (urllib + html.parser)"):
        out = subprocess.run([sys.executable, __file__, "--pages", str(args.pages), "--child", kind.split()[0], start],
                             capture_output=True, text=True, check=True).stdout.split()
        n, seconds, peak = int(out[0]), float(out[1]), float(out[2])
        print(f"| {kind} | {n} | {n / seconds:.0f} | {peak:.0f} |")
    httpd.shutdown()
    ours, theirs = strip_rate(args.pages)
    print(f"\nstrip_html: {ours:.1f} MB/s; html.parser: {theirs:.1f} MB/s ({ours / theirs:.1f}x)")


if __name__ == "__main__":
    main()
