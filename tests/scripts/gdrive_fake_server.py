#!/usr/bin/env python3
"""A Google Drive v3 fake with its authorization server (oauth_fake.py) on one
loopback port, from the services' public API behaviour.

Prints "PORT <n>" once it listens on 127.0.0.1. File bodies are spooled to a
folder of their own (argument 1, else a temporary one), never held whole.

Drive (every route needs "Authorization: Bearer <live access token>", else 401):
  GET    /drive/v3/files?q&fields&pageSize&pageToken   the query grammar:
         clauses joined by "and": '<id>' in parents | name = '<text>' |
         mimeType = '<text>' | trashed = true|false; texts escape \\ and \';
         anything else is 400; pageSize 1..1000; page tokens opaque
  GET    /drive/v3/files/<id>?alt=media               Range honoured (fake_http.Bodies)
  POST   /drive/v3/files                               metadata JSON (folders)
  PATCH  /drive/v3/files/<id>                          metadata JSON ("trashed")
  POST   /upload/drive/v3/files?uploadType=multipart|resumable
  PATCH  /upload/drive/v3/files/<id>?uploadType=media|resumable
  PUT    <session URL>                                 Content-Length must equal
                                                       X-Upload-Content-Length
OAuth:   GET /o/oauth2/v2/auth, POST /token (see oauth_fake.py)
Control: GET /_control/<op>?...  set, client, mint, expire, stats (OAuth);
         plant?name&parent&folder&count (items made behind the API's back;
         with count, names get a 5-digit suffix),
         repeat_pages?on=1, items (every item as JSON), counts,
         bodies (fake_http.Bodies)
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_http import BODIES, copy_body, write_answer  # noqa: E402
from oauth_fake import AuthServer  # noqa: E402

FOLDER = "application/vnd.google-apps.folder"
AUTH = AuthServer()
LOCK = threading.Lock()
ITEMS = {"root": {"id": "root", "name": "My Drive", "mimeType": FOLDER, "parents": [],
                  "trashed": False, "modifiedTime": "2024-01-01T00:00:00.000Z", "size": 0}}
ORDER = ["root"]
PAGES = {}       # page token -> offset
SESSIONS = {}    # upload id -> {"length", "file_id" or "meta"}
COUNTS = {}
STATE = {"repeat_pages": False}
SPOOL = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="gdrive-fake-")


def now():
    return datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def bump(name):
    with LOCK:
        COUNTS[name] = COUNTS.get(name, 0) + 1


class QueryError(Exception):
    pass


def tokenize(q):
    out, i = [], 0
    while i < len(q):
        c = q[i]
        if c.isspace():
            i += 1
        elif c == "=":
            out.append(("op", "="))
            i += 1
        elif c == "'":
            i += 1
            text = ""
            while True:
                if i >= len(q):
                    raise QueryError("unterminated text")
                if q[i] == "\\":
                    if i + 1 >= len(q) or q[i + 1] not in "\\'":
                        raise QueryError("bad escape")
                    text += q[i + 1]
                    i += 2
                elif q[i] == "'":
                    i += 1
                    break
                else:
                    text += q[i]
                    i += 1
            out.append(("text", text))
        else:
            j = i
            while j < len(q) and not q[j].isspace() and q[j] not in "='":
                j += 1
            out.append(("word", q[i:j]))
            i = j
    return out


def parse_query(q):
    toks = tokenize(q)
    clauses, i = [], 0
    while True:
        if i + 2 >= len(toks):
            raise QueryError("short clause")
        a, b, c = toks[i], toks[i + 1], toks[i + 2]
        if a[0] == "text" and b == ("word", "in") and c == ("word", "parents"):
            clauses.append(("parent", a[1]))
        elif a == ("word", "name") and b == ("op", "=") and c[0] == "text":
            clauses.append(("name", c[1]))
        elif a == ("word", "mimeType") and b == ("op", "=") and c[0] == "text":
            clauses.append(("mime", c[1]))
        elif a == ("word", "trashed") and b == ("op", "=") and c[0] == "word" and c[1] in ("true", "false"):
            clauses.append(("trashed", c[1] == "true"))
        else:
            raise QueryError("unknown clause")
        i += 3
        if i == len(toks):
            return clauses
        if toks[i] != ("word", "and"):
            raise QueryError("expected and")
        i += 1


def matches(item, clauses):
    for kind, value in clauses:
        if kind == "parent" and value not in item["parents"]:
            return False
        if kind == "name" and item["name"] != value:
            return False
        if kind == "mime" and item["mimeType"] != value:
            return False
        if kind == "trashed" and item["trashed"] != value:
            return False
    return True


def split_fields(fields):
    top, depth, cur = [], 0, ""
    for ch in fields:
        if ch == "," and depth == 0:
            top.append(cur)
            cur = ""
            continue
        depth += ch == "("
        depth -= ch == ")"
        cur += ch
    if cur:
        top.append(cur)
    want_next, file_fields = False, None
    for f in top:
        f = f.strip()
        if f == "nextPageToken":
            want_next = True
        elif f.startswith("files(") and f.endswith(")"):
            file_fields = [x.strip() for x in f[6:-1].split(",")]
        elif f == "files":
            file_fields = None
        else:
            raise QueryError("unknown field " + f)
    return want_next, file_fields


def public(item, fields=None):
    out = {"kind": "drive#file", "id": item["id"], "name": item["name"],
           "mimeType": item["mimeType"], "modifiedTime": item["modifiedTime"],
           "trashed": item["trashed"], "parents": item["parents"]}
    if item["mimeType"] != FOLDER:
        out["size"] = str(item["size"])
    if fields is not None:
        out = {k: v for k, v in out.items() if k in fields}
    return out


def new_item(name, parent, mime, size=0):
    fid = "f" + secrets.token_hex(6)
    item = {"id": fid, "name": name, "mimeType": mime, "parents": [parent], "trashed": False,
            "modifiedTime": now(), "size": size}
    ITEMS[fid] = item
    ORDER.append(fid)
    return item


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    # ---- plumbing ----
    def length(self):
        return int(self.headers.get("Content-Length") or 0)

    def read_body(self, cap=64 << 20):
        n = self.length()
        if n > cap:
            raise QueryError("body too large")
        return self.rfile.read(n) if n else b""

    def spool(self, n, into):
        with open(into, "wb") as f:
            copy_body(self.rfile, n, f)

    def send(self, status, data=b"", headers=None, ctype="application/json; charset=UTF-8"):
        bare = not data and status in (204, 302)
        write_answer(self, status, data, headers, None if bare else ctype)

    def error(self, status, message):
        self.send(status, {"error": {"code": status, "message": message}})

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    # ---- dispatch ----
    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, url.query
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if path.startswith("/_control/"):
            return self.control(path[10:], q)
        if path == "/o/oauth2/v2/auth" and method == "GET":
            status, headers, body = AUTH.consent(query)
            return self.send(status, body, headers, "text/plain")
        if path == "/token" and method == "POST":
            status, out = AUTH.token(self.read_body())
            return self.send(status, b"" if out is None else out)
        if not (path.startswith("/drive/v3/") or path.startswith("/upload/drive/v3/")):
            self.read_body()
            return self.error(404, "no such route")
        if not AUTH.bearer_ok(self.headers.get("Authorization")):
            bump("401")
            self.rfile.read(self.length()) if self.length() < (64 << 20) else None
            self.close_connection = True
            return self.error(401, "Invalid Credentials")
        try:
            if path.startswith("/upload/"):
                return self.upload(method, path[len("/upload/drive/v3"):], q)
            return self.drive(method, path[len("/drive/v3"):], q)
        except QueryError as e:
            return self.error(400, str(e))

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PATCH(self):
        self.handle_any("PATCH")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    # ---- control ----
    def control(self, op, q):
        out = AUTH.control(op, q)
        if out is None:
            out = BODIES.control(op, q)
        if out is not None:
            return self.send(200, out)
        with LOCK:
            if op == "plant":
                mime = FOLDER if q.get("folder") == "1" else "text/plain"
                count = int(q.get("count", "1"))
                names = [q["name"]] if count == 1 else ["%s%05d" % (q["name"], i) for i in range(count)]
                made = [public(new_item(n, q.get("parent", "root"), mime)) for n in names]
                out = made[0] if count == 1 else {"count": count}
            elif op == "repeat_pages":
                STATE["repeat_pages"] = q.get("on") == "1"
                out = {"ok": True}
            elif op == "items":
                out = [public(ITEMS[i]) for i in ORDER]
            elif op == "counts":
                out = dict(COUNTS)
            else:
                return self.error(404, "no such control")
        self.send(200, out)

    # ---- metadata and listing ----
    def drive(self, method, path, q):
        if path == "/files" and method == "GET":
            bump("list")
            clauses = parse_query(q.get("q", ""))
            size = int(q.get("pageSize", "100"))
            if size < 1 or size > 1000:
                raise QueryError("pageSize must be 1 to 1000")
            want_next, fields = split_fields(q.get("fields", "nextPageToken,files(id,name,mimeType)"))
            with LOCK:
                found = [ITEMS[i] for i in ORDER if i != "root" and matches(ITEMS[i], clauses)]
                start = 0
                if "pageToken" in q:
                    if q["pageToken"] not in PAGES:
                        raise QueryError("bad pageToken")
                    start = PAGES[q["pageToken"]]
                page = found[start:start + size]
                out = {"kind": "drive#fileList", "files": [public(i, fields) for i in page]}
                if start + size < len(found) and want_next:
                    token = "same-token" if STATE["repeat_pages"] else secrets.token_urlsafe(12) + "/+="
                    PAGES[token] = start + size
                    out["nextPageToken"] = token
            return self.send(200, out)
        if path == "/files" and method == "POST":
            bump("create")
            meta = json.loads(self.read_body() or b"{}")
            with LOCK:
                parent = (meta.get("parents") or ["root"])[0]
                if parent not in ITEMS:
                    return self.error(404, "parent not found")
                item = new_item(meta.get("name", "Untitled"), parent, meta.get("mimeType", "text/plain"))
                out = public(item)
            return self.send(200, out)
        fid = path[len("/files/"):] if path.startswith("/files/") else None
        with LOCK:
            item = ITEMS.get(urllib.parse.unquote(fid or ""))
        if item is None:
            self.read_body()
            return self.error(404, "File not found: %s" % fid)
        if method == "GET" and q.get("alt") == "media":
            bump("media")
            return self.media(item)
        if method == "PATCH":
            bump("patch")
            meta = json.loads(self.read_body() or b"{}")
            with LOCK:
                for k in ("name", "trashed"):
                    if k in meta:
                        item[k] = meta[k]
                item["modifiedTime"] = now()
                out = public(item)
            return self.send(200, out)
        self.read_body()
        return self.error(400, "unsupported")

    def media(self, item):
        if item["mimeType"] == FOLDER:
            return self.error(403, "folders have no content")
        BODIES.send_file(self, item.get("blob"), item["size"])

    # ---- content ----
    def store(self, item, src, size):
        blob = os.path.join(SPOOL, item["id"])
        os.replace(src, blob)
        item["blob"] = blob
        item["size"] = size
        item["modifiedTime"] = now()

    def fresh_spool(self):
        return os.path.join(SPOOL, "in-" + secrets.token_hex(6))

    def upload(self, method, path, q):
        kind = q.get("uploadType", "")
        if method == "PUT" and kind == "resumable":
            return self.put_session(q.get("upload_id", ""))
        fid = urllib.parse.unquote(path[len("/files/"):]) if path.startswith("/files/") else None
        if fid is not None and fid not in ITEMS:
            self.read_body()
            return self.error(404, "File not found: %s" % fid)
        bump("upload-" + kind)
        if kind == "media" and method == "PATCH" and fid:
            tmp = self.fresh_spool()
            self.spool(self.length(), tmp)
            with LOCK:
                self.store(ITEMS[fid], tmp, os.path.getsize(tmp))
                out = public(ITEMS[fid])
            return self.send(200, out)
        if kind == "multipart" and method == "POST" and fid is None:
            ctype = self.headers.get("Content-Type", "")
            if not ctype.startswith("multipart/related; boundary="):
                raise QueryError("multipart/related expected")
            boundary = ctype.split("boundary=", 1)[1].encode()
            body = self.read_body()
            parts = body.split(b"--" + boundary)
            if len(parts) != 4 or parts[3] != b"--\r\n" or parts[0] != b"":
                raise QueryError("bad multipart framing")
            heads = []
            for p in parts[1:3]:
                if not p.startswith(b"\r\n") or not p.endswith(b"\r\n"):
                    raise QueryError("bad part")
                head, _, value = p[2:-2].partition(b"\r\n\r\n")
                heads.append((head.decode(), value))
            if "application/json" not in heads[0][0]:
                raise QueryError("metadata part first")
            meta = json.loads(heads[0][1])
            tmp = self.fresh_spool()
            with open(tmp, "wb") as f:
                f.write(heads[1][1])
            with LOCK:
                parent = (meta.get("parents") or ["root"])[0]
                if parent not in ITEMS:
                    return self.error(404, "parent not found")
                item = new_item(meta["name"], parent, "application/octet-stream")
                self.store(item, tmp, len(heads[1][1]))
                out = public(item)
            return self.send(200, out)
        if kind == "resumable":
            total = self.headers.get("X-Upload-Content-Length")
            if total is None or not total.isdigit():
                raise QueryError("X-Upload-Content-Length required")
            meta = json.loads(self.read_body() or b"{}")
            sid = secrets.token_hex(8)
            with LOCK:
                SESSIONS[sid] = {"length": int(total), "file_id": fid, "meta": meta}
            loc = self.base() + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + sid
            return self.send(200, b"", {"Location": loc})
        self.read_body()
        raise QueryError("unsupported upload")

    def put_session(self, sid):
        with LOCK:
            s = SESSIONS.pop(sid, None)
        if s is None:
            self.read_body()
            return self.error(404, "no such upload session")
        bump("upload-put")
        if self.length() != s["length"]:
            self.close_connection = True
            return self.error(400, "Content-Length does not match X-Upload-Content-Length")
        tmp = self.fresh_spool()
        self.spool(self.length(), tmp)
        with LOCK:
            if s["file_id"]:
                item = ITEMS[s["file_id"]]
            else:
                parent = (s["meta"].get("parents") or ["root"])[0]
                item = new_item(s["meta"].get("name", "Untitled"), parent, "application/octet-stream")
            self.store(item, tmp, s["length"])
            out = public(item)
        return self.send(200, out)


def main():
    os.makedirs(SPOOL, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
