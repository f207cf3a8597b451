"""A Microsoft Graph v1.0 drive fake with its authorization server
(oauth_fake.py), from the public API's behaviour. Two ports:

Graph port (first):
  /consumers/oauth2/v2.0/authorize, /consumers/oauth2/v2.0/token (oauth_fake)
  /v1.0/me/drive/root[:/<path>:]/<suffix> and /v1.0/me/drive/root[:/<path>]
    GET  children  $top (1..1000), next pages by "@odata.nextLink" ($skiptoken)
    GET  content   302 to the second port (a pre-authorised download URL)
    PUT  content   at most 4 MiB, missing parents made, 201 new / 200 replaced;
                   ?@microsoft.graph.conflictBehavior=fail: 409 nameAlreadyExists on a taken name
    POST children  folder creation; "fail" on an existing name answers 409
    POST createUploadSession  {"uploadUrl"} on the second port; with the item's
                   conflictBehavior "fail", 409 nameAlreadyExists on a taken name, then
                   and again at the last piece
    DELETE <item>  204, folders with their contents
  Every route but the token ones needs a live bearer token (401 otherwise).
Second port (no Authorization accepted there: 401 when one comes):
  GET /download/<token>: the bytes; Range honoured.
  PUT /upload/<sid>: Content-Range "bytes a-b/total"; a is the next expected
    byte, pieces are multiples of 327,680 bytes but the last and at most
    60 MiB; 202 {"nextExpectedRanges"} until complete, then 201 with the item.
  DELETE /upload/<sid>: cancels the session (204).
Control (Graph port, GET /_control/<op>): oauth_fake's ops, plant?path=&folder=
  &count=&size=, set?last202=1|fail_piece=N|next_port=P (next links on
  another port), counts, items, sessions, bodies (fake_http.Bodies).
Bodies are spooled to disk.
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
from fake_http import BODIES  # noqa: E402
from oauth_fake import AuthServer  # noqa: E402

AUTH = AuthServer()
LOCK = threading.Lock()
SPOOL = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="onedrive-fake-")
ITEMS = {"/": {"folder": True, "file": None, "size": 0, "mtime": "2024-01-01T00:00:00Z", "id": "root"}}
SESSIONS = {}    # sid -> {"path", "size", "next", "file", "done", "cancelled"}
DOWNLOADS = {}   # token -> path
COUNTS = {}
KNOBS = {"last202": "0", "fail_piece": "0", "next_port": ""}
PORTS = {}
UNIT = 327680
MAX_PIECE = 60 << 20
MAX_SIMPLE = 4 << 20


def now():
    return datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ")


def bump(name):
    with LOCK:
        COUNTS[name] = COUNTS.get(name, 0) + 1


def parent_of(path):
    return path.rsplit("/", 1)[0] or "/"


def name_of(path):
    return path.rsplit("/", 1)[1]


def public(path):
    it = ITEMS[path]
    out = {"id": it["id"], "name": name_of(path) if path != "/" else "root",
           "lastModifiedDateTime": it["mtime"], "size": it["size"]}
    if it["folder"]:
        out["folder"] = {"childCount": sum(1 for p in ITEMS if p != "/" and parent_of(p) == path)}
    else:
        out["file"] = {"mimeType": "application/octet-stream"}
    return out


def children(path):
    return sorted(p for p in ITEMS if p != "/" and parent_of(p) == path)


def make_parents(path):
    p = parent_of(path)
    if p in ITEMS:
        return ITEMS[p]["folder"]
    if not make_parents(p):
        return False
    ITEMS[p] = {"folder": True, "file": None, "size": 0, "mtime": now(), "id": secrets.token_hex(6)}
    return True


def store(path, src, size):
    """Puts the spooled file in place; the answer's status (201 new, 200 replaced)."""
    old = ITEMS.get(path)
    if old and old["file"]:
        os.unlink(old["file"])
    ITEMS[path] = {"folder": False, "file": src, "size": size, "mtime": now(),
                   "id": old["id"] if old else secrets.token_hex(6)}
    return 200 if old else 201


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def length(self):
        return int(self.headers.get("Content-Length") or 0)

    def read_body(self, cap=1 << 20):
        n = self.length()
        if n > cap:
            self.close_connection = True
            return None
        return self.rfile.read(n) if n else b""

    def drain(self):
        if self.length() <= (64 << 20):
            self.read_body(64 << 20)
        else:
            self.close_connection = True

    def spool(self, n, into, mode="wb"):
        with open(into, mode) as f:
            left = n
            while left:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    raise ConnectionError("short body")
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

    def error(self, status, code, message):
        self.send(status, {"error": {"code": code, "message": message}})

    def do_GET(self):
        self.dispatch("GET")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_POST(self):
        self.dispatch("POST")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def do_PATCH(self):
        self.dispatch("PATCH")

    def dispatch(self, method):
        try:
            if self.server.server_address[1] == PORTS["content"]:
                return self.content(method)
            return self.graph(method)
        except ConnectionError:
            self.close_connection = True

    # ---- the Graph port ----
    def graph(self, method):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path.startswith("/_control/"):
            return self.control(url.path[10:], q)
        if url.path == "/consumers/oauth2/v2.0/authorize" and method == "GET":
            status, headers, body = AUTH.consent(url.query)
            return self.send(status, body, headers, "text/plain")
        if url.path == "/consumers/oauth2/v2.0/token" and method == "POST":
            status, out = AUTH.token(self.read_body())
            return self.send(status, b"" if out is None else out)
        if not AUTH.bearer_ok(self.headers.get("Authorization")):
            bump("401")
            self.drain()
            return self.error(401, "InvalidAuthenticationToken", "Access token is empty or invalid.")
        prefix = "/v1.0/me/drive/root"
        if not url.path.startswith(prefix):
            self.drain()
            return self.error(404, "invalidRequest", "no such route")
        rest = url.path[len(prefix):]
        path, suffix = "/", ""
        if rest.startswith(":/"):
            rest = rest[1:]
            at = rest.find(":")
            if at >= 0:
                path, tail = rest[:at], rest[at + 1:]
                if tail and not tail.startswith("/"):
                    return self.error(400, "invalidRequest", "bad address")
                suffix = tail[1:]
            else:
                path = rest
            path = urllib.parse.unquote(path, errors="strict")
            if path.endswith("/") or "//" in path:
                self.drain()
                return self.error(400, "invalidRequest", "bad path")
        elif rest.startswith("/"):
            suffix = rest[1:]
        elif rest:
            self.drain()
            return self.error(404, "invalidRequest", "no such route")
        return self.item(method, path, suffix, q)

    def item(self, method, path, suffix, q):
        if suffix == "children" and method == "GET":
            bump("list")
            top = int(q.get("$top", "200"))
            if not 1 <= top <= 1000:
                return self.error(400, "invalidRequest", "bad $top")
            with LOCK:
                if path not in ITEMS or not ITEMS[path]["folder"]:
                    return self.error(404, "itemNotFound", "The resource could not be found.")
                names = children(path)
                skip = int(q.get("$skiptoken", "0"))
                page = [public(p) for p in names[skip:skip + top]]
            out = {"value": page}
            if skip + top < len(names):
                here = self.path.split("?")[0]
                port = int(KNOBS["next_port"] or PORTS["graph"])
                out["@odata.nextLink"] = "http://127.0.0.1:%d%s?$top=%d&$skiptoken=%d" % (
                    port, here, top, skip + top)
            return self.send(200, out)
        if suffix == "children" and method == "POST":
            raw = self.read_body()
            try:
                body = json.loads(raw)
            except (ValueError, TypeError):
                return self.error(400, "invalidRequest", "body is not JSON")
            name = body.get("name")
            if not isinstance(name, str) or not name or "/" in name or "folder" not in body:
                return self.error(400, "invalidRequest", "bad folder")
            with LOCK:
                if path not in ITEMS or not ITEMS[path]["folder"]:
                    return self.error(404, "itemNotFound", "The resource could not be found.")
                full = (path.rstrip("/") + "/" + name)
                if full in ITEMS:
                    if body.get("@microsoft.graph.conflictBehavior") == "fail":
                        return self.error(409, "nameAlreadyExists", "The specified item name already exists.")
                ITEMS[full] = {"folder": True, "file": None, "size": 0, "mtime": now(),
                               "id": secrets.token_hex(6)}
                out = public(full)
            return self.send(201, out)
        if suffix == "content" and method == "GET":
            bump("content_get")
            with LOCK:
                if path not in ITEMS or ITEMS[path]["folder"]:
                    return self.error(404, "itemNotFound", "The resource could not be found.")
                token = secrets.token_hex(8)
                DOWNLOADS[token] = path
            return self.send(302, headers={
                "Location": "http://127.0.0.1:%d/download/%s" % (PORTS["content"], token)})
        if suffix == "content" and method == "PUT":
            n = self.length()
            if n > MAX_SIMPLE:
                self.close_connection = True
                return self.error(413, "requestTooLarge", "use an upload session above 4 MiB")
            tmp = os.path.join(SPOOL, secrets.token_hex(8))
            self.spool(n, tmp)
            bump("simple_put")
            with LOCK:
                if path == "/" or (path in ITEMS and ITEMS[path]["folder"]) or not make_parents(path):
                    os.unlink(tmp)
                    return self.error(409, "nameAlreadyExists", "a folder is in the way")
                if q.get("@microsoft.graph.conflictBehavior") == "fail" and path in ITEMS:
                    os.unlink(tmp)
                    return self.error(409, "nameAlreadyExists", "The specified item name already exists.")
                status = store(path, tmp, n)
                out = public(path)
            return self.send(status, out)
        if suffix == "createUploadSession" and method == "POST":
            raw = self.read_body()
            try:
                body = json.loads(raw) if raw else {}
            except ValueError:
                return self.error(400, "invalidRequest", "body is not JSON")
            behavior = body.get("item", {}).get("@microsoft.graph.conflictBehavior")
            with LOCK:
                if path == "/" or (path in ITEMS and ITEMS[path]["folder"]):
                    return self.error(409, "nameAlreadyExists", "a folder is in the way")
                if behavior == "fail" and path in ITEMS:
                    return self.error(409, "nameAlreadyExists", "The specified item name already exists.")
                sid = secrets.token_hex(8)
                SESSIONS[sid] = {"path": path, "next": 0, "size": None, "done": False, "cancelled": False,
                                 "file": os.path.join(SPOOL, "s-" + sid), "pieces": 0,
                                 "behavior": body.get("item", {}).get("@microsoft.graph.conflictBehavior")}
                COUNTS["sessions"] = COUNTS.get("sessions", 0) + 1
            open(SESSIONS[sid]["file"], "wb").close()
            return self.send(200, {"uploadUrl": "http://127.0.0.1:%d/upload/%s" % (PORTS["content"], sid),
                                   "expirationDateTime": "2099-01-01T00:00:00Z",
                                   "nextExpectedRanges": ["0-"]})
        if suffix == "" and method == "DELETE":
            with LOCK:
                if path == "/" or path not in ITEMS:
                    return self.error(404, "itemNotFound", "The resource could not be found.")
                for p in [p for p in ITEMS if p == path or p.startswith(path + "/")]:
                    if ITEMS[p]["file"]:
                        os.unlink(ITEMS[p]["file"])
                    del ITEMS[p]
            return self.send(204)
        if suffix == "" and method == "GET":
            with LOCK:
                if path not in ITEMS:
                    return self.error(404, "itemNotFound", "The resource could not be found.")
                out = public(path)
            return self.send(200, out)
        self.drain()
        return self.error(400, "invalidRequest", "unsupported request")

    # ---- the pre-authorised host ----
    def content(self, method):
        url = urllib.parse.urlsplit(self.path)
        if self.headers.get("Authorization") is not None:
            bump("auth_on_content")
            self.drain()
            return self.error(401, "unauthenticated", "no Authorization on pre-authorised URLs")
        if url.path.startswith("/download/") and method == "GET":
            with LOCK:
                path = DOWNLOADS.get(url.path[10:])
                it = ITEMS.get(path) if path else None
                if not it or it["folder"]:
                    return self.error(404, "itemNotFound", "gone")
                src, size = it["file"], it["size"]
            BODIES.send_file(self, src, size)
            return None
        if url.path.startswith("/upload/"):
            sid = url.path[8:]
            with LOCK:
                s = SESSIONS.get(sid)
            if s is None or s["cancelled"] or s["done"]:
                self.drain()
                return self.error(404, "itemNotFound", "no such upload session")
            if method == "DELETE":
                with LOCK:
                    s["cancelled"] = True
                    COUNTS["cancelled"] = COUNTS.get("cancelled", 0) + 1
                os.unlink(s["file"])
                return self.send(204)
            if method == "PUT":
                return self.piece(s)
        self.drain()
        return self.error(400, "invalidRequest", "unsupported request")

    def piece(self, s):
        n = self.length()
        rng = self.headers.get("Content-Range", "")
        try:
            unit, content_range = rng.split(" ", 1)
            span, total = content_range.split("/")
            first, last = (int(x) for x in span.split("-"))
            total = int(total)
            assert unit == "bytes"
        except (ValueError, AssertionError):
            self.drain()
            return self.error(400, "invalidRange", "bad Content-Range")
        with LOCK:
            s["pieces"] += 1
            fail = int(KNOBS["fail_piece"]) == s["pieces"]
        if (s["size"] not in (None, total) or first != s["next"] or last < first or last - first + 1 != n
                or last >= total or n > MAX_PIECE or (last + 1 < total and n % UNIT)):
            self.drain()
            return self.error(416, "invalidRange", "the range is not the next expected one")
        if fail:
            self.drain()
            return self.error(500, "generalException", "the piece was lost")
        self.spool(n, s["file"], "ab")
        with LOCK:
            s["size"] = total
            s["next"] = last + 1
            complete = s["next"] == total
            if not complete or KNOBS["last202"] == "1":
                return self.send(202, {"expirationDateTime": "2099-01-01T00:00:00Z",
                                       "nextExpectedRanges": ["%d-" % s["next"]] if not complete else ["0-0"]})
            s["done"] = True
            if not make_parents(s["path"]):
                return self.error(409, "nameAlreadyExists", "a file is in the way")
            if s["behavior"] == "fail" and s["path"] in ITEMS:
                os.unlink(s["file"])
                return self.error(409, "nameAlreadyExists", "The specified item name already exists.")
            store(s["path"], s["file"], total)
            out = public(s["path"])
        return self.send(201, out)

    # ---- control ----
    def control(self, op, q):
        out = AUTH.control(op, q)
        if out is None:
            out = BODIES.control(op, q)
        if out is not None:
            if op == "set":
                with LOCK:
                    KNOBS.update({k: v for k, v in q.items() if k in KNOBS})
            return self.send(200, out)
        with LOCK:
            if op == "plant":
                base = q["path"]
                count = int(q.get("count", "1"))
                paths = [base] if count == 1 else ["%s%05d" % (base, i) for i in range(count)]
                for p in paths:
                    make_parents(p)
                    if q.get("folder") == "1":
                        ITEMS[p] = {"folder": True, "file": None, "size": 0, "mtime": now(),
                                    "id": secrets.token_hex(6)}
                    else:
                        tmp = os.path.join(SPOOL, secrets.token_hex(8))
                        size = int(q.get("size", "0"))
                        with open(tmp, "wb") as f:
                            f.write(b"x" * size)
                        store(p, tmp, size)
                out = {"count": count}
            elif op == "items":
                out = {p: public(p) for p in ITEMS}
            elif op == "counts":
                out = dict(COUNTS)
            elif op == "sessions":
                out = [{k: v for k, v in s.items() if k != "file"} for s in SESSIONS.values()]
            else:
                return self.error(404, "invalidRequest", "no such control")
        return self.send(200, out)


def main():
    os.makedirs(SPOOL, exist_ok=True)
    graph = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    content = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    for s in (graph, content):
        s.daemon_threads = True
    PORTS["graph"] = graph.server_address[1]
    PORTS["content"] = content.server_address[1]
    threading.Thread(target=content.serve_forever, daemon=True).start()
    print("PORT %d %d" % (PORTS["graph"], PORTS["content"]), flush=True)
    graph.serve_forever()


if __name__ == "__main__":
    main()
