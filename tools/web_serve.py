#!/usr/bin/python3
"""Serves the web page's folder on 127.0.0.1 (port 8000, or the one given;
0 picks a free one) and prints its address.

A file's gzipped copy beside it (index.wasm.gz, made by tools/web-build.sh)
is sent in its place, with Content-Encoding: gzip, to a browser that accepts
gzip. Only the page's own files are served: nothing else of the folder is
listed or sent.

usage: tools/web_serve.py [folder, default build-web] [port]"""

import functools
import http.server
import os
import sys

# What the page is made of, and its types (a browser compiles the wasm as it
# arrives only when it comes as application/wasm).
SITE = {
    "/index.html": "text/html; charset=utf-8",
    "/index.js": "text/javascript; charset=utf-8",
    "/index.wasm": "application/wasm",
    "/README.txt": "text/plain; charset=utf-8",
    "/favicon.svg": "image/svg+xml",
}


class Handler(http.server.SimpleHTTPRequestHandler):
    quiet = False

    def send_head(self):
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        if path == "/":
            path = "/index.html"
        kind = SITE.get(path)
        file = os.path.join(self.directory, path[1:]) if kind else None
        if not file or not os.path.isfile(file):
            self.send_error(404, "Not found")
            return None
        packed = file + ".gz"
        gzipped = "gzip" in self.headers.get("Accept-Encoding", "") and os.path.isfile(packed) and (
            os.path.getmtime(packed) >= os.path.getmtime(file))
        try:
            f = open(packed if gzipped else file, "rb")
        except OSError:
            self.send_error(404, "Not found")
            return None
        self.send_response(200)
        self.send_header("Content-Type", kind)
        if gzipped:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Vary", "Accept-Encoding")
        self.send_header("Content-Length", str(os.fstat(f.fileno()).st_size))
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        return f

    def log_message(self, *args):
        if not self.quiet:
            super().log_message(*args)


def serve(folder, port, quiet=False):
    """A threading server of folder's page on 127.0.0.1:port (not yet serving)."""
    handler = functools.partial(type("PageHandler", (Handler,), {"quiet": quiet}), directory=folder)
    return http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "build-web"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 8000
    server = serve(folder, port)
    print("Zindrel is at http://127.0.0.1:%d/ (Ctrl+C stops the server)" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    server.server_close()


if __name__ == "__main__":
    main()
