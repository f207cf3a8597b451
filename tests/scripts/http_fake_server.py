#!/usr/bin/env python3
"""Loopback HTTP server with scripted misbehaviour for the transport tests.

Prints "PORT <n>" on its first line of output once it listens on 127.0.0.1.

Routes (query parameters in brackets):
  /late-head [delay]         sleeps `delay` seconds, then answers 200 "late"
  /stall [first]             sends headers (Content-Length 1000) and `first`
                             bytes of the body in one write, then goes silent
                             for 30 s
  /trickle [n, gap]          sends n bytes one at a time, `gap` seconds apart
  /cut [first, wait]         sends headers (Content-Length 1000) and `first`
                             bytes of the body, then closes the connection
                             after `wait` seconds
  /status/<code> [body]      answers that status with the body text
  /bytes [hex]               answers 200 with the decoded bytes
  /big [n]                   answers 200 with n bytes of "x"
  /flood [length, chunked, id]  64 MiB of "f" in 64 KiB pieces: with
                             Content-Length `length`, chunked, or ended by
                             closing; afterwards /count holds "flood-<id>",
                             the bytes written before the client went away
  /overlong [extra, hold]    answers 200 "hello" with Content-Length 5 but
                             sends `extra` bytes more ("HTTP/1.1 200 OK" by
                             default, what a confused origin might send), and
                             keeps the connection open; with `hold` the extra
                             bytes wait for /release?id=<hold>, and /count then
                             holds "overlong-<hold>" once they are written
  /release [id]              lets the extra bytes of /overlong?hold=<id> go
  /echo                      answers 200 with the request body
  /inspect                   answers a JSON object: method, headers, body length
  /auth                      401 unless "Authorization: Bearer good"; counts calls
  /redirect [to]             302 to the given path
  /count                     JSON of how many times each route was asked for
  /slow-dav/<seconds>/...    a WebDAV folder with nothing in it whose PROPFIND
                             answers only after `seconds` (OPTIONS at once)
  /refusing-dav/...          an empty WebDAV folder that refuses every change
                             with 405 and an HTML page, a name taken or not
  /endless-dav/...           a WebDAV folder whose PROPFIND answer never ends: a
                             member "f" after another, chunked, until the client
                             goes away; /count then holds "endless-dav-sent", the
                             bytes written before it did. Under /endless-dav/one/
                             the answer is one member whose href never ends
                             ("endless-dav-one-sent"); under /endless-dav/<kind>/
                             the members have names of 900 KB ("names"), names
                             of 1,000 bytes ("wide"), or the answer is <a>
                             elements outside any member, each in the last
                             ("outside"), or one start tag ("tag") or comment
                             ("comment") never ends; "endless-dav-<kind>-sent"
                             counts the bytes
  /untitled-page/...         any request: 500 with an HTML page that has no
                             title and no text
  /s3/...                    a minimal S3 for faults a real store never shows:
     POST ?uploads           -> UploadId "up-1"
     PUT ?partNumber&uploadId-> ETag "etag-<n>"
     POST ?uploadId          -> 200 whose body holds an <Error>
     DELETE ?uploadId        -> 204 (recorded as "abort")
     GET /s3?list-type=2     -> truncated pages that repeat the same token
     GET .../big-<n>         -> n bytes with a Content-Length
     GET .../stream-<n>      -> n bytes ended by closing the connection
"""
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COUNTS = {}
LOCK = threading.Lock()
HELD = {}  # /overlong?hold=<id> -> the event that lets its extra bytes go


def held(name):
    with LOCK:
        return HELD.setdefault(name, threading.Event())


def bump(name):
    with LOCK:
        COUNTS[name] = COUNTS.get(name, 0) + 1


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def flood(self, q):
        total, piece = 64 << 20, b"f" * 65536
        chunked = q.get("chunked") == "1"
        self.send_response(200)
        if "length" in q:
            self.send_header("Content-Length", q["length"])
        elif chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        sent = 0
        try:
            while sent < total:
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    self.wfile.write(piece)
                sent += len(piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True
        with LOCK:
            COUNTS["flood-" + q.get("id", "")] = sent

    def answer(self, status, data=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data and self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        path = url.path
        data = self.body()
        if path == "/s3" or path.startswith("/s3/"):
            return self.fake_s3(path, q, data)
        route = path.split("/")[1] if "/" in path else path
        if route != "count":
            bump(route)
        if path.startswith("/slow-dav/"):
            return self.slow_dav(path)
        if path.startswith("/refusing-dav/"):
            return self.refusing_dav(path)
        if path.startswith("/untitled-page/"):
            page = b"<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><div></div></body></html>"
            return self.answer(500, page, {"Content-Type": "text/html; charset=utf-8"})
        if path.startswith("/endless-dav/"):
            kind = path.split("/")[2]
            if kind in ("names", "wide", "outside", "tag", "comment"):
                return self.endless_dav_shaped(kind)
            return self.endless_dav(path.startswith("/endless-dav/one/"))
        if path == "/late-head":
            time.sleep(float(q.get("delay", "2")))
            return self.answer(200, b"late")
        if path == "/stall":
            # The head and the first bytes in one write: they arrive together,
            # however late this thread runs, and the silence starts after them.
            first = int(q.get("first", "1"))
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"s" * first)
            self.wfile.flush()
            time.sleep(30)
            return
        if path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"c" * int(q.get("first", "1")))
            self.wfile.flush()
            time.sleep(float(q.get("wait", "0.3")))
            self.close_connection = True
            return
        if path == "/trickle":
            n, gap = int(q.get("n", "3")), float(q.get("gap", "0.2"))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for _ in range(n):
                time.sleep(gap)
                self.wfile.write(b"t")
                self.wfile.flush()
            return
        if path.startswith("/status/"):
            code = int(path.split("/")[2])
            return self.answer(code, q.get("body", "").encode())
        if path == "/bytes":
            return self.answer(200, bytes.fromhex(q.get("hex", "")))
        if path == "/big":
            return self.answer(200, b"x" * int(q.get("n", "0")))
        if path == "/flood":
            return self.flood(q)
        if path == "/overlong":
            self.send_response(200)
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(b"hello")
            self.wfile.flush()
            if "hold" in q:
                held(q["hold"]).wait(30)
            self.wfile.write(q.get("extra", "HTTP/1.1 200 OK").encode())
            self.wfile.flush()
            if "hold" in q:
                bump("overlong-" + q["hold"])
            return
        if path == "/release":
            held(q.get("id", "")).set()
            return self.answer(200, b"released")
        if path == "/echo":
            return self.answer(200, data)
        if path == "/inspect":
            out = {
                "method": self.command,
                "headers": [[k, v] for k, v in self.headers.items()],
                "length": len(data),
            }
            return self.answer(200, json.dumps(out).encode(), {"Content-Type": "application/json"})
        if path == "/auth":
            ok = self.headers.get("Authorization") == "Bearer good"
            return self.answer(200 if ok else 401, b"ok" if ok else b"no")
        if path == "/redirect":
            return self.answer(302, b"", {"Location": q.get("to", "/echo")})
        if path == "/count":
            with LOCK:
                return self.answer(200, json.dumps(COUNTS).encode())
        return self.answer(404, b"no such route")

    def slow_dav(self, path):
        if self.command != "PROPFIND":
            return self.answer(200, b"", {"DAV": "1, 2", "Allow": "OPTIONS, PROPFIND"})
        time.sleep(float(path.split("/")[2]))
        body = ('<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">'
                "<D:response><D:href>%s</D:href><D:propstat><D:prop><D:resourcetype>"
                "<D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                "</D:propstat></D:response></D:multistatus>" % path).encode()
        return self.answer(207, body, {"Content-Type": 'application/xml; charset="utf-8"'})

    def refusing_dav(self, path):
        if self.command != "PROPFIND":
            page = (b"<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n"
                    b"<title>405 Method Not Allowed</title>\n</head><body>\n<h1>Method Not Allowed</h1>\n"
                    b"</body></html>\n")
            return self.answer(405, page, {"Content-Type": "text/html; charset=iso-8859-1",
                                           "Allow": "OPTIONS, GET, HEAD, PROPFIND"})
        body = ('<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">'
                "<D:response><D:href>/refusing-dav/</D:href><D:propstat><D:prop><D:resourcetype>"
                "<D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                "</D:propstat></D:response></D:multistatus>").encode()
        return self.answer(207, body, {"Content-Type": 'application/xml; charset="utf-8"'})

    def endless_dav(self, one):
        self.send_response(207)
        self.send_header("Content-Type", 'application/xml; charset="utf-8"')
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        member = b"<D:response><D:href>/endless-dav/f</D:href></D:response>"
        piece = b"x" * (1 << 20) if one else member * 16384
        chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
        head = b'<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">'
        if one:
            head += b"<D:response><D:href>/endless-dav/one/"
        sent = 0
        try:
            self.wfile.write(b"%x\r\n" % len(head) + head + b"\r\n")
            while True:
                self.wfile.write(chunk)
                sent += len(piece)
        except OSError:
            pass
        self.close_connection = True
        with LOCK:
            COUNTS["endless-dav-one-sent" if one else "endless-dav-sent"] = sent

    def endless_dav_shaped(self, kind):
        self.send_response(207)
        self.send_header("Content-Type", 'application/xml; charset="utf-8"')
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        head = b'<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">'
        sent, n = 0, 0
        try:
            self.wfile.write(b"%x\r\n" % len(head) + head + b"\r\n")
            while True:
                if kind == "outside":
                    piece = b"<a>" * 65536
                elif kind in ("tag", "comment"):
                    if sent == 0:
                        self.wfile.write(b"6\r\n<a x=\"\r\n" if kind == "tag" else b"4\r\n<!--\r\n")
                    piece = b"y" * 65536
                else:
                    pad = b"x" * (900_000 if kind == "names" else 1000 - 12)
                    members = []
                    for _ in range(1 if kind == "names" else 256):
                        n += 1
                        members.append(b"<D:response><D:href>/endless-dav/%s/%012d%s</D:href></D:response>"
                                       % (kind.encode(), n, pad))
                    piece = b"".join(members)
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                sent += len(piece)
        except OSError:
            pass
        self.close_connection = True
        with LOCK:
            COUNTS["endless-dav-%s-sent" % kind] = sent

    def fake_s3(self, path, q, data):
        if "uploads" in q and self.command == "POST":
            bump("s3-start")
            return self.answer(200, b'<?xml version="1.0"?><InitiateMultipartUploadResult>'
                                    b"<UploadId>up-1</UploadId></InitiateMultipartUploadResult>")
        if "partNumber" in q and self.command == "PUT":
            bump("s3-part")
            return self.answer(200, b"", {"ETag": '"etag-%s"' % q["partNumber"]})
        if "uploadId" in q and self.command == "POST":
            bump("s3-complete")
            with LOCK:
                COUNTS["s3-complete-body"] = data.decode()
            return self.answer(200, b"<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code>"
                                    b"<Message>We encountered an internal error.</Message></Error>")
        if "uploadId" in q and self.command == "DELETE":
            bump("s3-abort")
            return self.answer(204)
        name = path.rsplit("/", 1)[-1]
        if self.command == "GET" and name.startswith("big-"):
            return self.answer(200, b"b" * int(name[4:]))
        if self.command == "GET" and name.startswith("stream-"):
            # No Content-Length: the body ends when the connection closes.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"s" * int(name[7:]))
            self.close_connection = True
            return
        if q.get("list-type") == "2":
            bump("s3-list")
            n = COUNTS["s3-list"]
            page = ("<ListBucketResult><IsTruncated>true</IsTruncated>"
                    "<NextContinuationToken>same</NextContinuationToken>"
                    "<Contents><Key>k%d</Key><Size>1</Size></Contents></ListBucketResult>" % n)
            return self.answer(200, page.encode())
        return self.answer(404, b"<Error><Code>NoSuchKey</Code></Error>")

    def __getattr__(self, name):  # any method token reaches handle_any
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client went away on purpose


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
