"""A loopback HTTPS file server for the update tests: the manifest and the
release archives are files the test puts under <spool>/www.

Usage: update_server.py <spool>. Makes a CA and a 127.0.0.1 certificate with
openssl (the CA's certificate at <spool>/ca.pem), then prints "PORTS <https>".

Per served path, beside the file in www:
  <path>.status   a number: answer that status with an empty body instead
  <path>.delay    seconds to wait before answering
Anything else missing answers 404. Every request is appended to
<spool>/requests.log as "<method> <path>".
"""
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import fake_http

SPOOL = sys.argv[1]
WWW = os.path.join(SPOOL, "www")
LOCK = threading.Lock()


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


class Files(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        rel = urllib.parse.urlsplit(self.path).path.lstrip("/")
        with LOCK:
            with open(os.path.join(SPOOL, "requests.log"), "a") as log:
                log.write("GET /%s\n" % rel)
        local = os.path.normpath(os.path.join(WWW, rel))
        if not local.startswith(WWW + os.sep):
            fake_http.write_answer(self, 404)
            return
        delay = read_text(local + ".delay")
        if delay:
            time.sleep(float(delay))
        status = read_text(local + ".status")
        if status:
            fake_http.write_answer(self, int(status))
            return
        if not os.path.isfile(local):
            fake_http.write_answer(self, 404)
            return
        size = os.path.getsize(local)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(local, "rb") as f:
            while True:
                piece = f.read(1 << 16)
                if not piece:
                    break
                self.wfile.write(piece)


def main():
    os.makedirs(WWW, exist_ok=True)
    ctx = fake_http.make_tls(SPOOL)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Files)
    server.daemon_threads = True
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORTS %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
