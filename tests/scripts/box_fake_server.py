#!/usr/bin/env python3
"""A Box API 2.0 fake with its authorization server (oauth_fake.py), from the
service's public API behaviour, on three loopback ports: API, upload and
download. Prints "PORTS <api> <upload> <download>" once it listens on
127.0.0.1. File bodies are spooled to a folder of their own (argument 1, else a
temporary one), never held whole.

API port (bearer token required, else 401):
  GET    /2.0/folders/<id>/items?limit&offset|usemarker=true&marker&fields
         limit at most 1000 (default 100); pages by offset (no next_marker)
         unless usemarker=true; mini entries (id, type, name, etag) unless
         fields names more
  GET    /2.0/files/<id>/content   302 to the download port
  POST   /2.0/folders              {"name","parent":{"id"}}; 409 on a name in use
  DELETE /2.0/files/<id>, /2.0/folders/<id>[?recursive=true]
  POST   /oauth2/token             see oauth_fake.py (refresh tokens single-use)
Upload port (bearer token required):
  POST   /api/2.0/files/content, /api/2.0/files/<id>/content
         multipart/form-data, the attributes part before the file part;
         409 on a name in use
  POST   /api/2.0/files/upload_sessions, /api/2.0/files/<id>/upload_sessions
         at least 20,000,000 bytes; the fake chooses the part size
  PUT    <upload_part>   Content-Range on a part boundary, exactly part_size
         bytes but the last, Digest of the part checked
  POST   <commit>        the parts in order and the whole file's Digest
  DELETE <abort>
Download port: GET /d/<token>, no bearer; Range honoured.
Control (any port): GET /_control/<op>?...  set, client, mint, expire, stats
  (OAuth); box?part_size&commit_202&retry_after&fail_part (session knobs;
  commit_202 = how many commits answer 202, fail_part = the 1-based part that
  answers 500, foreign_endpoints=1 puts the session's endpoints on the
  API port); plant?name&parent&folder&count&size; counts; items; bodies
  (fake_http.Bodies).
"""
import base64
import hashlib
import json
import os
import re
import secrets
import sys
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_http import BODIES  # noqa: E402
from oauth_fake import AuthServer  # noqa: E402

AUTH = AuthServer()
AUTH.knobs["rotate"] = "1"
LOCK = threading.Lock()
ITEMS = {"0": {"id": "0", "type": "folder", "name": "All Files", "parent": None, "size": 0,
               "content_modified_at": "2024-01-01T00:00:00-08:00", "etag": "0"}}
ORDER = ["0"]
MARKERS = {}     # marker -> offset
DOWNLOADS = {}   # download token -> item id
SESSIONS = {}
COUNTS = {}
KNOBS = {"part_size": "8388608", "commit_202": "0", "retry_after": "1", "fail_part": "0",
         "foreign_endpoints": "0"}
MIN_SESSION = 20_000_000
PORTS = {}
SPOOL = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="box-fake-")
SEQ = [100]


class ApiError(Exception):
    def __init__(self, status, code, message=""):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def bump(name):
    with LOCK:
        COUNTS[name] = COUNTS.get(name, 0) + 1


def new_id():
    SEQ[0] += 1
    return str(SEQ[0])


def new_item(name, parent, kind, size=0):
    iid = new_id()
    item = {"id": iid, "type": kind, "name": name, "parent": parent, "size": size,
            "content_modified_at": "2024-05-06T07:08:09-07:00", "etag": "0"}
    ITEMS[iid] = item
    ORDER.append(iid)
    return item


def children(folder_id):
    return [ITEMS[i] for i in ORDER if ITEMS[i]["parent"] == folder_id]


def name_taken(parent, name):
    return next((c for c in children(parent) if c["name"] == name), None)


def full(item):
    out = {"id": item["id"], "type": item["type"], "name": item["name"], "etag": item["etag"],
           "size": item["size"], "content_modified_at": item["content_modified_at"]}
    return out


def mini(item, fields):
    out = {"id": item["id"], "type": item["type"]}
    if fields is None:
        out.update({"name": item["name"], "etag": item["etag"]})
        return out
    every = full(item)
    for f in fields:
        if f in every:
            out[f] = every[f]
    return out


def b64sha(data_hash):
    return "sha=" + base64.b64encode(data_hash.digest()).decode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def role(self):
        return self.server.role

    def length(self):
        return int(self.headers.get("Content-Length") or 0)

    def read_body(self, cap=1 << 20):
        n = self.length()
        if n > cap:
            self.close_connection = True
            raise ApiError(400, "bad_request", "body too large")
        return self.rfile.read(n) if n else b""

    def spool(self, n, into, digest=None):
        with open(into, "wb") as f:
            left = n
            while left:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    raise ConnectionError("short body")
                if digest is not None:
                    digest.update(chunk)
                f.write(chunk)
                left -= len(chunk)

    def send(self, status, data=b"", headers=None, ctype="application/json"):
        if isinstance(data, (dict, list)):
            data = json.dumps(data).encode()
        self.send_response(status)
        if data:
            self.send_header("Content-Type", ctype)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def base(self, role):
        return "http://127.0.0.1:%d" % PORTS[role]

    def fresh_spool(self):
        return os.path.join(SPOOL, "in-" + secrets.token_hex(6))

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, url.query
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        try:
            if path.startswith("/_control/"):
                return self.control(path[10:], q)
            if self.role() == "download":
                return self.download(path)
            if path == "/oauth2/token" and method == "POST" and self.role() == "api":
                status, out = AUTH.token(self.read_body())
                return self.send(status, b"" if out is None else out)
            if not AUTH.bearer_ok(self.headers.get("Authorization")):
                bump("401")
                if self.length():
                    self.close_connection = True
                return self.send(401, b"", {"WWW-Authenticate": 'Bearer error="invalid_token"'})
            if self.role() == "api" and path.startswith("/2.0/"):
                return self.api(method, path[4:], q)
            if self.role() == "upload" and path.startswith("/api/2.0/"):
                return self.upload(method, path[8:], q)
            raise ApiError(404, "not_found", "no such route")
        except ApiError as e:
            if self.length() and not self.close_connection:
                self.close_connection = True
            return self.send(e.status, {"type": "error", "status": e.status, "code": e.code,
                                        "message": e.message})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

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
            if op == "box":
                KNOBS.update(q)
                out = {"ok": True}
            elif op == "plant":
                kind = "folder" if q.get("folder") == "1" else "file"
                count = int(q.get("count", "1"))
                names = [q["name"]] if count == 1 else ["%s%05d" % (q["name"], i) for i in range(count)]
                made = [new_item(n, q.get("parent", "0"), kind, int(q.get("size", "0"))) for n in names]
                out = full(made[0]) if count == 1 else {"count": count, "last": full(made[-1])}
            elif op == "counts":
                out = dict(COUNTS)
            elif op == "items":
                out = [full(ITEMS[i]) for i in ORDER]
            else:
                return self.send(404, {"error": "no such control"})
        return self.send(200, out)

    # ---- API host ----
    def api(self, method, path, q):
        m = re.fullmatch(r"/folders/([^/]+)/items", path)
        if m and method == "GET":
            return self.items(urllib.parse.unquote(m.group(1)), q)
        m = re.fullmatch(r"/files/([^/]+)/content", path)
        if m and method == "GET":
            bump("content")
            with LOCK:
                item = ITEMS.get(urllib.parse.unquote(m.group(1)))
                if item is None or item["type"] != "file":
                    raise ApiError(404, "not_found", "Not Found")
                token = secrets.token_urlsafe(12)
                DOWNLOADS[token] = item["id"]
            return self.send(302, b"", {"Location": self.base("download") + "/d/" + token})
        if path == "/folders" and method == "POST":
            bump("mkdir")
            meta = json.loads(self.read_body() or b"{}")
            with LOCK:
                parent = (meta.get("parent") or {}).get("id")
                if ITEMS.get(parent, {}).get("type") != "folder":
                    raise ApiError(404, "not_found", "parent not found")
                if name_taken(parent, meta.get("name")):
                    raise ApiError(409, "item_name_in_use", "Item with the same name already exists")
                out = full(new_item(meta["name"], parent, "folder"))
            return self.send(201, out)
        m = re.fullmatch(r"/(files|folders)/([^/]+)", path)
        if m and method == "DELETE":
            kind = "file" if m.group(1) == "files" else "folder"
            bump("delete-" + kind)
            with LOCK:
                item = ITEMS.get(urllib.parse.unquote(m.group(2)))
                if item is None or item["type"] != kind or item["id"] == "0":
                    raise ApiError(404, "not_found", "Not Found")
                if kind == "folder" and children(item["id"]) and q.get("recursive") != "true":
                    raise ApiError(400, "folder_not_empty", "folder not empty")
                self.drop(item["id"])
            return self.send(204)
        raise ApiError(404, "not_found", "no such route")

    def drop(self, iid):
        for c in children(iid):
            self.drop(c["id"])
        ORDER.remove(iid)
        blob = ITEMS.pop(iid).get("blob")
        if blob and os.path.exists(blob):
            os.remove(blob)

    def items(self, folder_id, q):
        bump("items")
        limit = int(q.get("limit", "100"))
        if limit < 1 or limit > 1000:
            raise ApiError(400, "bad_request", "limit must be 1 to 1000")
        fields = None
        if "fields" in q:
            fields = [f for f in q["fields"].split(",") if f]
        with LOCK:
            folder = ITEMS.get(folder_id)
            if folder is None or folder["type"] != "folder":
                raise ApiError(404, "not_found", "Not Found")
            found = children(folder_id)
            if q.get("usemarker") == "true":
                start = 0
                if q.get("marker"):
                    if q["marker"] not in MARKERS:
                        raise ApiError(400, "bad_request", "bad marker")
                    start = MARKERS[q["marker"]]
                page = found[start:start + limit]
                out = {"entries": [mini(i, fields) for i in page], "limit": limit}
                if start + limit < len(found):
                    marker = secrets.token_urlsafe(12) + "/+="
                    MARKERS[marker] = start + limit
                    out["next_marker"] = marker
            else:
                start = int(q.get("offset", "0"))
                page = found[start:start + limit]
                out = {"entries": [mini(i, fields) for i in page], "limit": limit, "offset": start,
                       "total_count": len(found)}
        return self.send(200, out)

    # ---- download host ----
    def download(self, path):
        bump("download")
        with LOCK:
            iid = DOWNLOADS.get(path[len("/d/"):]) if path.startswith("/d/") else None
            item = ITEMS.get(iid) if iid else None
        if item is None:
            return self.send(404, b"gone", ctype="text/plain")
        BODIES.send_file(self, item.get("blob"), item["size"])

    # ---- upload host ----
    def store(self, item, src, size):
        blob = os.path.join(SPOOL, "blob-" + item["id"])
        os.replace(src, blob)
        item["blob"] = blob
        item["size"] = size
        item["etag"] = str(int(item["etag"]) + 1)

    def placed(self, fid, name, parent):
        """The item a finished upload lands in: the file fid (a new version) or a new file."""
        if fid is not None:
            item = ITEMS.get(fid)
            if item is None or item["type"] != "file":
                raise ApiError(404, "not_found", "Not Found")
            if name:
                item["name"] = name
            return item
        if ITEMS.get(parent, {}).get("type") != "folder":
            raise ApiError(404, "not_found", "parent not found")
        if name_taken(parent, name):
            raise ApiError(409, "item_name_in_use", "Item with the same name already exists")
        return new_item(name, parent, "file")

    def upload(self, method, path, q):
        m = re.fullmatch(r"/files(?:/([^/]+))?/content", path)
        if m and method == "POST":
            return self.multipart(urllib.parse.unquote(m.group(1)) if m.group(1) else None)
        m = re.fullmatch(r"/files(?:/([^/]+))?/upload_sessions", path)
        if m and method == "POST":
            return self.open_session(urllib.parse.unquote(m.group(1)) if m.group(1) else None)
        m = re.fullmatch(r"/files/upload_sessions/([^/]+)(/commit)?", path)
        if m:
            with LOCK:
                s = SESSIONS.get(m.group(1))
            if s is None:
                raise ApiError(404, "not_found", "no such session")
            if method == "PUT" and not m.group(2):
                return self.put_part(s)
            if method == "POST" and m.group(2):
                return self.commit(m.group(1), s)
            if method == "DELETE" and not m.group(2):
                bump("abort")
                with LOCK:
                    SESSIONS.pop(m.group(1), None)
                for p in s["parts"]:
                    os.remove(p["file"])
                return self.send(204)
        raise ApiError(404, "not_found", "no such route")

    def multipart(self, fid):
        bump("upload")
        ctype = self.headers.get("Content-Type", "")
        if not ctype.startswith("multipart/form-data; boundary="):
            raise ApiError(400, "bad_request", "multipart/form-data expected")
        boundary = ctype.split("boundary=", 1)[1].encode()
        total = self.length()
        tmp = self.fresh_spool()
        self.spool(total, tmp)
        try:
            with open(tmp, "rb") as f:
                head = f.read(65536)
                tail_text = b"\r\n--" + boundary + b"--\r\n"
                f.seek(max(0, total - len(tail_text)))
                if f.read() != tail_text:
                    raise ApiError(400, "bad_request", "bad multipart tail")
            sep = b"--" + boundary + b"\r\n"
            if not head.startswith(sep):
                raise ApiError(400, "bad_request", "bad multipart framing")
            first_head, _, rest = head[len(sep):].partition(b"\r\n\r\n")
            if b'name="attributes"' not in first_head:
                raise ApiError(400, "bad_request", "attributes must come before the file")
            attributes, _, rest = rest.partition(b"\r\n" + sep)
            file_head, found, _ = rest.partition(b"\r\n\r\n")
            if not found or b'name="file"' not in file_head:
                raise ApiError(400, "bad_request", "no file part")
            start = len(head) - len(rest) + len(file_head) + 4
            size = total - len(tail_text) - start
            meta = json.loads(attributes)
            blob = self.fresh_spool()
            with open(tmp, "rb") as src, open(blob, "wb") as dst:
                src.seek(start)
                left = size
                while left:
                    chunk = src.read(min(left, 1 << 20))
                    dst.write(chunk)
                    left -= len(chunk)
        finally:
            os.remove(tmp)
        with LOCK:
            try:
                item = self.placed(fid, meta.get("name"), (meta.get("parent") or {}).get("id"))
            except ApiError:
                os.remove(blob)
                raise
            self.store(item, blob, size)
            out = {"total_count": 1, "entries": [full(item)]}
        return self.send(201, out)

    def open_session(self, fid):
        bump("session")
        meta = json.loads(self.read_body() or b"{}")
        size = meta.get("file_size")
        if not isinstance(size, int) or size < MIN_SESSION:
            raise ApiError(400, "file_size_too_small", "sessions need at least 20000000 bytes")
        with LOCK:
            if fid is None:
                parent = meta.get("folder_id")
                if ITEMS.get(parent, {}).get("type") != "folder":
                    raise ApiError(404, "not_found", "parent not found")
                if name_taken(parent, meta.get("file_name")):
                    raise ApiError(409, "item_name_in_use", "Item with the same name already exists")
            elif fid not in ITEMS:
                raise ApiError(404, "not_found", "Not Found")
            sid = secrets.token_hex(8)
            part_size = int(KNOBS["part_size"])
            SESSIONS[sid] = {"fid": fid, "name": meta.get("file_name"), "parent": meta.get("folder_id"),
                             "size": size, "part_size": part_size, "parts": [], "sent": 0}
        host = "api" if KNOBS["foreign_endpoints"] == "1" else "upload"
        url = self.base(host) + "/api/2.0/files/upload_sessions/" + sid
        return self.send(201, {
            "id": sid, "type": "upload_session", "part_size": part_size,
            "total_parts": (size + part_size - 1) // part_size, "num_parts_processed": 0,
            "session_endpoints": {"upload_part": url, "commit": url + "/commit", "abort": url,
                                  "list_parts": url + "/parts", "status": url,
                                  "log_event": url + "/log"}})

    def put_part(self, s):
        bump("part")
        m = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", self.headers.get("Content-Range", ""))
        if not m:
            raise ApiError(400, "bad_request", "Content-Range required")
        first, last, total = (int(x) for x in m.groups())
        n = last - first + 1
        if total != s["size"] or first % s["part_size"] or n != self.length() or \
                (n != s["part_size"] and last != total - 1) or n > s["part_size"]:
            raise ApiError(416, "range_not_satisfiable", "bad part range")
        with LOCK:
            s["sent"] += 1
            fail = s["sent"] == int(KNOBS["fail_part"])
        h = hashlib.sha1()
        tmp = self.fresh_spool()
        self.spool(n, tmp, h)
        if fail:
            os.remove(tmp)
            raise ApiError(500, "internal_server_error", "part failed")
        if self.headers.get("Digest") != b64sha(h):
            os.remove(tmp)
            raise ApiError(412, "sha1_mismatch", "part digest does not match")
        part = {"part_id": secrets.token_hex(4).upper(), "offset": first, "size": n,
                "sha1": h.hexdigest()}
        with LOCK:
            s["parts"].append(dict(part, file=tmp))
        return self.send(200, {"part": part})

    def commit(self, sid, s):
        bump("commit")
        meta = json.loads(self.read_body(16 << 20) or b"{}")
        with LOCK:
            if int(KNOBS["commit_202"]) > 0:
                KNOBS["commit_202"] = str(int(KNOBS["commit_202"]) - 1)
                return self.send(202, b"", {"Retry-After": KNOBS["retry_after"]})
        parts = sorted(s["parts"], key=lambda p: p["offset"])
        want = [{k: v for k, v in p.items() if k != "file"} for p in parts]
        if meta.get("parts") != want or sum(p["size"] for p in parts) != s["size"]:
            raise ApiError(400, "bad_request", "parts do not cover the file")
        h = hashlib.sha1()
        blob = self.fresh_spool()
        with open(blob, "wb") as dst:
            for p in parts:
                with open(p["file"], "rb") as src:
                    while True:
                        chunk = src.read(1 << 20)
                        if not chunk:
                            break
                        h.update(chunk)
                        dst.write(chunk)
        for p in parts:
            os.remove(p["file"])
        if self.headers.get("Digest") != b64sha(h):
            os.remove(blob)
            raise ApiError(422, "sha1_mismatch", "file digest does not match")
        with LOCK:
            SESSIONS.pop(sid, None)
            item = self.placed(s["fid"], s["name"], s["parent"])
            self.store(item, blob, s["size"])
            out = {"total_count": 1, "entries": [full(item)]}
        return self.send(201, out)


def main():
    os.makedirs(SPOOL, exist_ok=True)
    servers = []
    for role in ("api", "upload", "download"):
        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        server.role = role
        PORTS[role] = server.server_address[1]
        servers.append(server)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS %d %d %d" % (PORTS["api"], PORTS["upload"], PORTS["download"]), flush=True)
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
