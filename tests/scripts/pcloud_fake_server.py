#!/usr/bin/env python3
"""A pCloud JSON API fake from the service's public API behaviour: two regions
on two loopback ports (the account lives on one; signing in at the other
answers 2321) and a file host that serves download links over TLS.

Argument 1: a folder for spooled file bodies and the TLS material. At start the
fake makes a CA and a certificate for 127.0.0.1 with openssl and writes the
CA's certificate to <folder>/ca.pem. Prints "PORTS <us> <eu> <files>" once it
listens.

API (either region; parameters from the query and a form body):
  userinfo?getauth=1&username&password     -> {"auth"}; 2000 bad login;
                                              2321 on the other region
  listfolder?auth&path                     -> {"metadata":{"contents":[...]}}; 2005
  getfilelink?auth&path&forcedownload      -> {"hosts":["127.0.0.1:<files>"],"path"}; 2009
  uploadfile?auth&path&filename&nopartial  multipart/form-data, one part "file";
                                              2005 when the folder is missing
  createfolder?auth&path                   2004 exists, 2002 no parent
  deletefile?auth&path                     2009
  deletefolderrecursive?auth&path          2005
  A missing token answers 1000, an unknown one 2094.
Control (on the US port): GET /_control/<op>
  set?home=us|eu                 the account's region
  expire                         forget every token (later calls: 2094)
  refuse?n=N&code=C              the next N API calls (not sign-ins) answer C
  stats                          {"logins":{"us":n,"eu":n},"calls":{method:n}}
  plant?path&size                a file made behind the API's back (zero bytes)
  bodies                         file bodies' faults (fake_http.Bodies); the
                                 file host honours Range
"""
import datetime
import json
import os
import secrets
import sys
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import fake_http

USER = "alice@example.com"
PASSWORD = "p&ss=w rd+%"
LOCK = threading.Lock()
SPOOL = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="pcloud-fake-")
TREE = {"/": {"folder": True, "modified": None}}  # path -> {"folder", "file", "size", "modified"}
TOKENS = set()
LINKS = {}  # link id -> spool file
STATE = {"home": "eu", "refuse": 0, "code": 2094, "files_port": 0}
STATS = {"logins": {"us": 0, "eu": 0}, "calls": {}}
PIECE = 256 * 1024


def stamp():
    return datetime.datetime.utcnow().strftime("%a, %d %b %Y %H:%M:%S +0000")


def norm(path):
    parts = [p for p in (path or "").split("/") if p]
    return "/" + "/".join(parts)


def parent_of(path):
    at = path.rfind("/")
    return "/" if at <= 0 else path[:at]


def spool_file():
    return os.path.join(SPOOL, "body-" + secrets.token_hex(8))


def remove_tree(path):
    for key in [k for k in TREE if k == path or k.startswith(path.rstrip("/") + "/")]:
        item = TREE.pop(key)
        if item.get("file"):
            try:
                os.unlink(item["file"])
            except OSError:
                pass


def make_tls():
    """A CA and a 127.0.0.1 certificate it signs; returns the server context."""
    return fake_http.make_tls(SPOOL)


class Api(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    region = "us"

    def log_message(self, *args):
        pass

    def answer(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def fail(self, code, text):
        self.answer(200, {"result": code, "error": text})

    def ok(self, **fields):
        self.answer(200, dict(result=0, **fields))

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_control/"):
            return self.control(url.path[len("/_control/"):], dict(urllib.parse.parse_qsl(url.query)))
        self.api(url, b"")

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        method = url.path.strip("/")
        length = int(self.headers.get("Content-Length") or 0)
        if method == "uploadfile":
            return self.api(url, None, length)
        body = self.rfile.read(length)
        self.api(url, body)

    def control(self, op, q):
        out = fake_http.BODIES.control(op, q)
        if out is not None:
            return self.answer(200, out)
        with LOCK:
            if op == "set":
                if "home" in q:
                    STATE["home"] = q["home"]
                return self.answer(200, {"ok": True})
            if op == "expire":
                TOKENS.clear()
                return self.answer(200, {"ok": True})
            if op == "refuse":
                STATE["refuse"] = int(q.get("n", "1"))
                STATE["code"] = int(q.get("code", "2094"))
                return self.answer(200, {"ok": True})
            if op == "stats":
                return self.answer(200, STATS)
            if op == "plant":
                path = norm(q["path"])
                TREE[path] = {"folder": False, "file": None, "size": int(q.get("size", "0")),
                              "modified": stamp()}
                return self.answer(200, {"ok": True})
        self.answer(404, {"error": "no such control"})

    def api(self, url, body, upload_length=None):
        method = url.path.strip("/")
        params = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if body:
            params.update(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        if method == "userinfo":
            return self.userinfo(params)
        with LOCK:
            STATS["calls"][method] = STATS["calls"].get(method, 0) + 1
            token = params.get("auth")
            refuse = None
            if STATE["refuse"] > 0:
                STATE["refuse"] -= 1
                refuse = STATE["code"]
        if upload_length is not None:
            # The body is read whatever the answer, so the connection stays usable.
            got = self.receive_upload(upload_length)
        if token is None:
            return self.fail(1000, "Log in required.")
        if token not in TOKENS or refuse == 2094:
            return self.fail(2094, "Invalid 'auth' provided.")
        if refuse is not None:
            return self.fail(refuse, "Refused by the test.")
        handler = getattr(self, "m_" + method, None)
        if handler is None:
            return self.answer(200, {"result": 1001, "error": "Unknown method."})
        if upload_length is not None:
            return handler(params, got)
        return handler(params)

    def userinfo(self, p):
        with LOCK:
            STATS["logins"][self.region] += 1
            if self.region != STATE["home"]:
                return self.fail(2321, "This user is on another location.")
            if p.get("getauth") != "1" or p.get("username") != USER or p.get("password") != PASSWORD:
                return self.fail(2000, "Log in failed.")
            token = secrets.token_hex(16)
            TOKENS.add(token)
        self.ok(auth=token, email=USER)

    def m_listfolder(self, p):
        path = norm(p.get("path"))
        with LOCK:
            item = TREE.get(path)
            if not item or not item["folder"]:
                return self.fail(2005, "Directory does not exist.")
            contents = []
            for key, it in TREE.items():
                if key != "/" and parent_of(key) == path:
                    entry = {"name": key.rsplit("/", 1)[1], "isfolder": it["folder"],
                             "modified": it["modified"], "path": key}
                    if not it["folder"]:
                        entry["size"] = it["size"]
                    contents.append(entry)
        self.ok(metadata={"name": path.rsplit("/", 1)[1] or "/", "isfolder": True, "contents": contents})

    def m_getfilelink(self, p):
        path = norm(p.get("path"))
        with LOCK:
            item = TREE.get(path)
            if not item or item["folder"]:
                return self.fail(2009, "File not found.")
            link = secrets.token_hex(8)
            LINKS[link] = item.get("file")
        self.ok(hosts=["127.0.0.1:%d" % STATE["files_port"]],
                path="/" + link + "/" + urllib.parse.quote(path.rsplit("/", 1)[1]))

    def m_createfolder(self, p):
        path = norm(p.get("path"))
        with LOCK:
            if path in TREE:
                return self.fail(2004, "File or folder alredy exists.")
            parent = TREE.get(parent_of(path))
            if not parent or not parent["folder"]:
                return self.fail(2002, "A component of parent directory does not exist.")
            TREE[path] = {"folder": True, "modified": stamp()}
        self.ok(metadata={"name": path.rsplit("/", 1)[1], "isfolder": True})

    def m_deletefile(self, p):
        path = norm(p.get("path"))
        with LOCK:
            item = TREE.get(path)
            if not item or item["folder"]:
                return self.fail(2009, "File not found.")
            remove_tree(path)
        self.ok(metadata={"isdeleted": True})

    def m_deletefolderrecursive(self, p):
        path = norm(p.get("path"))
        with LOCK:
            item = TREE.get(path)
            if not item or not item["folder"] or path == "/":
                return self.fail(2005, "Directory does not exist.")
            remove_tree(path)
        self.ok(deletedfiles=0, deletedfolders=1)

    def receive_upload(self, length):
        """Streams the one file part to the spool: (file, size) or None."""
        ctype = self.headers.get("Content-Type", "")
        if "boundary=" not in ctype:
            self.rfile.read(length)
            return None
        boundary = ctype.split("boundary=", 1)[1].strip().strip('"').encode()
        head = b""
        while b"\r\n\r\n" not in head and len(head) < min(length, 8192):
            chunk = self.rfile.read(1)
            if not chunk:
                return None
            head += chunk
        tail = b"\r\n--" + boundary + b"--\r\n"
        if not head.startswith(b"--" + boundary + b"\r\n") or b'name="file"' not in head:
            self.rfile.read(length - len(head))
            return None
        size = length - len(head) - len(tail)
        if size < 0:
            self.rfile.read(length - len(head))
            return None
        target = spool_file()
        left = size
        with open(target, "wb") as f:
            while left > 0:
                chunk = self.rfile.read(min(PIECE, left))
                if not chunk:
                    break
                f.write(chunk)
                left -= len(chunk)
        end = self.rfile.read(len(tail)) if left == 0 else b""
        if left != 0 or end != tail:
            os.unlink(target)  # nopartial: nothing of a cut upload stays
            return None
        return (target, size)

    def m_uploadfile(self, p, got):
        folder = norm(p.get("path"))
        name = p.get("filename", "")
        if got is None:
            return self.fail(2001, "Invalid file/folder name.")
        target, size = got
        with LOCK:
            parent = TREE.get(folder)
            if not parent or not parent["folder"] or not name or "/" in name:
                os.unlink(target)
                return self.fail(2005, "Directory does not exist.")
            path = norm(folder + "/" + name)
            old = TREE.get(path)
            if old and old["folder"]:
                os.unlink(target)
                return self.fail(2004, "File or folder alredy exists.")
            if old and old.get("file"):
                os.unlink(old["file"])
            TREE[path] = {"folder": False, "file": target, "size": size, "modified": stamp()}
        self.ok(fileids=[1], metadata=[{"name": name, "size": size}])


class UsApi(Api):
    region = "us"


class EuApi(Api):
    region = "eu"


class Files(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        link = self.path.strip("/").split("/", 1)[0]
        with LOCK:
            known = link in LINKS
            source = LINKS.get(link)
        if not known:
            body = b"no such link"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = os.path.getsize(source) if source else 0
        fake_http.BODIES.send_file(self, source, size)


def main():
    os.makedirs(SPOOL, exist_ok=True)
    ctx = make_tls()
    us = ThreadingHTTPServer(("127.0.0.1", 0), UsApi)
    eu = ThreadingHTTPServer(("127.0.0.1", 0), EuApi)
    files = ThreadingHTTPServer(("127.0.0.1", 0), Files)
    files.socket = ctx.wrap_socket(files.socket, server_side=True)
    for s in (us, eu, files):
        s.daemon_threads = True
    STATE["files_port"] = files.server_address[1]
    for s in (eu, files):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("PORTS %d %d %d" % (us.server_address[1], eu.server_address[1], files.server_address[1]),
          flush=True)
    us.serve_forever()


if __name__ == "__main__":
    main()
