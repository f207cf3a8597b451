"""The HTTP plumbing of the web-API fakes: request bodies moved in 1 MiB
pieces (a large upload is never held whole), answers with their length, file
bodies sent whole or by Range with the faults of BODIES, and the TLS material
of the fakes that speak HTTPS."""
import json
import os
import re
import shutil
import ssl
import subprocess
import threading


def copy_body(rfile, n, out=None):
    """Reads n bytes of the request body into the file object out (or drops them)."""
    left = n
    while left:
        chunk = rfile.read(min(left, 1 << 20))
        if not chunk:
            raise ConnectionError("short body")
        if out is not None:
            out.write(chunk)
        left -= len(chunk)


def write_answer(handler, status, data=b"", headers=None, ctype=None):
    """One whole answer: a dict or list as JSON, bytes as they are; no
    Content-Type header when ctype is None."""
    if isinstance(data, (dict, list)):
        data = json.dumps(data).encode()
    handler.send_response(status)
    if ctype is not None:
        handler.send_header("Content-Type", ctype)
    for k, v in (headers or {}).items():
        handler.send_header(k, v)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def make_tls(spool):
    """A CA and a 127.0.0.1 certificate it signs, made with openssl under
    <spool>/tls; the CA's certificate is copied to <spool>/ca.pem. Returns the
    server context."""
    tls = os.path.join(spool, "tls")
    os.makedirs(tls, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=tls, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=Vellora test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "host.key", "-out", "host.csr",
        "-subj", "/CN=127.0.0.1")
    with open(os.path.join(tls, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "host.pem", "-days", "2", "-extfile", "ext.cnf")
    shutil.copy(os.path.join(tls, "ca.pem"), os.path.join(spool, "ca.pem"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(tls, "host.pem"), os.path.join(tls, "host.key"))
    return ctx


class Bodies:
    """File bodies as the fakes send them, and their scripted faults.

    The next body can be held after its first FIRST bytes until the test lets
    it go (or HOLD_LIMIT seconds pass: a client that waits for the whole body
    before handing any on then still ends), or cut there (the connection
    closed short). Control ops, answered with a dict (None: not one of these):
      bodies?next=hold|cut   the next file body sent is held or cut
      bodies?release=1       a held body goes on
      bodies                 {"sent", "holding", "held_too_long", "ranges"}:
                             file bytes sent, whether a body waits now, how
                             many holds ran out, the Range headers seen
    """
    FIRST = 64 * 1024
    HOLD_LIMIT = 60
    PIECE = 1 << 20

    def __init__(self):
        self.lock = threading.Lock()
        self.next = None
        self.release = threading.Event()
        self.sent = 0
        self.holding = False
        self.held_too_long = 0
        self.ranges = []

    def control(self, op, q):
        if op != "bodies":
            return None
        with self.lock:
            if q.get("next") in ("hold", "cut"):
                self.next = q["next"]
                self.release = threading.Event()
            if q.get("release") == "1":
                self.release.set()
            return {"sent": self.sent, "holding": self.holding, "held_too_long": self.held_too_long,
                    "ranges": list(self.ranges)}

    def span(self, handler, size):
        """(status, first, end, headers) for the request's Range header
        ("bytes=a-b" or "bytes=a-") over a body of size bytes."""
        rng = handler.headers.get("Range")
        if rng is None:
            return 200, 0, size, {}
        with self.lock:
            self.ranges.append(rng)
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip())
        if not m:
            return 200, 0, size, {}
        first = int(m.group(1))
        end = min(size, int(m.group(2)) + 1) if m.group(2) else size
        if first >= size or end <= first:
            return 416, 0, 0, {"Content-Range": "bytes */%d" % size}
        return 206, first, end, {"Content-Range": "bytes %d-%d/%d" % (first, end - 1, size)}

    def send(self, handler, read, first, end):
        """Writes bytes [first, end) as read(offset, n) gives them, with the
        scripted fault of this body."""
        with self.lock:
            fault, self.next = self.next, None
            release = self.release
            # Holding from before the first byte goes: a client that has the
            # first piece must find the rest held, however soon it asks.
            if fault == "hold" and first + self.FIRST < end:
                self.holding = True
        at = first
        while at < end:
            limit = first + self.FIRST if fault and at < first + self.FIRST else end
            piece = read(at, min(self.PIECE, limit - at))
            if not piece:
                break
            # Counted before it goes: a client that has it all finds it counted.
            with self.lock:
                self.sent += len(piece)
            handler.wfile.write(piece)
            at += len(piece)
            if fault and at == first + self.FIRST and at < end:
                handler.wfile.flush()
                if fault == "cut":
                    handler.close_connection = True
                    handler.connection.shutdown(2)
                    return
                in_time = release.wait(self.HOLD_LIMIT)
                with self.lock:
                    self.holding = False
                    self.held_too_long += not in_time
                fault = None

    def send_file(self, handler, path, size, headers=None, ctype="application/octet-stream"):
        """A stored file (path None: empty) whole, or the range asked for."""
        status, first, end, extra = self.span(handler, size)
        handler.send_response(status)
        if ctype is not None and status != 416:
            handler.send_header("Content-Type", ctype)
        for k, v in list((headers or {}).items()) + list(extra.items()):
            handler.send_header(k, v)
        handler.send_header("Content-Length", str(end - first))
        handler.end_headers()
        if not path or end <= first:
            return
        with open(path, "rb") as f:
            def read(at, n):
                f.seek(at)
                return f.read(n)
            self.send(handler, read, first, end)


BODIES = Bodies()
