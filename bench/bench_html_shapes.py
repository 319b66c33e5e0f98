"""Hostile shapes of HTML read by the tokenizer on the file road (`readers._strip_html`) and the
page road (`site_crawler.strip_html`), beside html.parser reading the same markup: seconds at each
size, so that a shape whose time grows faster than its size shows.

    .venv/bin/python bench/bench_html_shapes.py [--mb 4 16 64] [--parser-mb 16]

Shapes: a script never closed, script end tags with attributes, end tags cut short, a start tag of
millions of attributes (past what the pattern matcher takes) with and without its end, start tags
that never end, title edges between words, and table cells and definitions each holding only a
character reference the parser drops. html.parser runs only up to --parser-mb, in a
child process given --cap seconds.
"""

import argparse
import multiprocessing
import time
from html.parser import HTMLParser

from vexo_retrieval import readers, site_crawler

SHAPES = {
    "script never closed": lambda n: "<p>w</p><script>" + "var a = '</p>';\n" * (n // 16),
    "script end tags with attributes": lambda n: "<script>x</script a>" * (n // 20),
    "script end tags cut short": lambda n: "<script>" + "</script x" * (n // 10),
    "script end tag, quote never closed": lambda n: "<script>" + '</script a="' * (n // 12) + ">",
    "one tag of millions of attributes": lambda n: "<div " + "a=1 " * (n // 4) + ">x",
    "the same, a quote never closed": lambda n: "<div " + "a=1 " * (n // 4) + 'b="x>',
    "start tags that never end": lambda n: "<a " * (n // 3),
    "title edges between words": lambda n: "<title>t</title>w" * (n // 17),
    "cells of references dropped": lambda n: "<td>&#x1;" * (n // 9),
    "definitions of references dropped": lambda n: "<dt>&#0;<dd>&#x1;" * (n // 17),
}


class Words(HTMLParser):
    def __init__(self):
        super().__init__()
        self.words = []

    def handle_data(self, data):
        if not self.cdata_elem:
            self.words.append(data)


def seconds(call, markup):
    start = time.perf_counter()
    call(markup)
    return time.perf_counter() - start


def host_parser(markup):
    p = Words()
    p.feed(markup)
    p.close()


def capped_host_seconds(markup, cap):
    """html.parser's seconds in a child process, or None past the cap (some shapes are quadratic there)."""
    done = multiprocessing.Queue()
    child = multiprocessing.Process(target=lambda: done.put(seconds(host_parser, markup)))
    child.start()
    child.join(cap)
    if child.is_alive():
        child.kill()
        child.join()
        return None
    return done.get()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, nargs="+", default=[4, 16, 64])
    parser.add_argument("--parser-mb", type=int, default=16)
    parser.add_argument("--cap", type=float, default=60, help="seconds html.parser is given per read")
    args = parser.parse_args()
    multiprocessing.set_start_method("fork")

    print(f"{'shape':36} {'MB':>4} {'file road s':>12} {'page road s':>12} {'html.parser s':>14}")
    for name, make in SHAPES.items():
        for mb in args.mb:
            markup = make(mb << 20)
            file_road = seconds(readers._strip_html, markup)
            page_road = seconds(lambda m: site_crawler.strip_html(m.encode()), markup)
            host = capped_host_seconds(markup, args.cap) if mb <= args.parser_mb else "-"
            host = f"{host:14.2f}" if isinstance(host, float) else f"{host or f'>{args.cap:g}':>14}"
            print(f"{name:36} {mb:4} {file_road:12.2f} {page_road:12.2f} {host}", flush=True)


if __name__ == "__main__":
    main()
