#!/usr/bin/env python3
"""A read-only WebDAV server whose listings hold what real servers refuse to
store but services can list: names that are not one safe path segment, and
two entries of one folder with the same name.

Argument: a spool folder (unused beyond the log). Prints "PORT <n>" once it
listens on 127.0.0.1. Everything is served under /dav:

  /tree      a.txt twice, "..", "a\\b", sub/ (b.txt), dup/ twice (c.txt)
  /failing   a.txt and zsub/, whose listing answers 500
"""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote

FILES = {
    "/tree/a.txt": b"alpha",
    "/tree/sub/b.txt": b"bravo",
    "/tree/dup/c.txt": b"charlie",
    "/failing/a.txt": b"alpha",
}
# Folder -> its listed children (name as the href carries it, folder flag).
FOLDERS = {
    "/tree": [("a.txt", False), ("a.txt", False), ("..", True), ("a%5Cb", False),
              ("sub", True), ("dup", True), ("dup", True)],
    "/tree/sub": [("b.txt", False)],
    "/tree/dup": [("c.txt", False)],
    "/failing": [("a.txt", False), ("zsub", True)],
}
BROKEN = {"/failing/zsub"}


def response(href, is_dir, size):
    kind = "<d:resourcetype><d:collection/></d:resourcetype>" if is_dir else "<d:resourcetype/>"
    length = "" if is_dir else "<d:getcontentlength>%d</d:getcontentlength>" % size
    return ("<d:response><d:href>%s</d:href><d:propstat><d:prop>%s%s</d:prop>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>" % (href, kind, length))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def path_below(self):
        path = self.path.split("?")[0]
        if not path.startswith("/dav"):
            return None
        return path[len("/dav"):].rstrip("/") or "/"

    def answer(self, status, body=b"", ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_OPTIONS(self):
        self.send_response(200)
        self.send_header("DAV", "1")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_PROPFIND(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        folder = self.path_below()
        if folder in BROKEN:
            return self.answer(500, b"broken folder")
        if folder not in FOLDERS:
            return self.answer(404, b"not found")
        parts = [response("/dav" + quote(folder) + "/", True, 0)]
        for name, is_dir in FOLDERS[folder]:
            child = folder + "/" + name
            size = len(FILES.get(child, b""))
            parts.append(response("/dav" + quote(folder) + "/" + name + ("/" if is_dir else ""),
                                  is_dir, size))
        body = ('<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:">' +
                "".join(parts) + "</d:multistatus>").encode()
        self.answer(207, body, "application/xml; charset=utf-8")

    def do_GET(self):
        data = FILES.get(self.path_below())
        if data is None:
            return self.answer(404, b"not found")
        self.answer(200, data, "application/octet-stream")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
