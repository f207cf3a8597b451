#!/usr/bin/env python3
"""A Dropbox API v2 fake with its authorization server (oauth_fake.py), from
the service's public API behaviour. Two loopback ports, as the service has two
hosts: the API port (metadata calls, the token endpoint, control) and the
content port (downloads and uploads). A call on the wrong host is refused.

Prints "PORTS <api> <content>" once both listen on 127.0.0.1. File bodies are
spooled to a folder of their own (argument 1, else a temporary one).

Every /2/ call needs "Authorization: Bearer <live access token>", else 401.
Paths are matched without regard to case, as Dropbox does; "" is the root in
list_folder, which refuses "/". Missing paths and conflicts are 409 with an
"error_summary".
API:     POST /2/files/list_folder           {"path", "limit" 1..2000, ...}; unknown fields 400
         POST /2/files/list_folder/continue  {"cursor"}
         POST /2/files/create_folder_v2, /2/files/delete_v2   {"path"}
         POST /oauth2/token                  (see oauth_fake.py)
Content: POST /2/files/download              no Content-Type allowed; Range honoured
         POST /2/files/upload                at most 150 MiB per request; mode "overwrite",
                                             or "add" without autorename: a taken path is a
                                             conflict (a file of the same bytes only with
                                             strict_conflict)
         POST /2/files/upload_session/start, append_v2, finish   offsets checked
         The "Dropbox-API-Arg" header must be ASCII.
Control: GET /_control/<op>?...  set, client, mint, expire, stats (OAuth);
         plant?path&folder&count (with count, names get a 5-digit suffix);
         knobs?repeat_cursor=1|drop_cursor=1|fail_append=N (the Nth append
         of the fake's life answers 500); items; counts; bodies (fake_http.Bodies)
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

MAX_REQUEST = 150 << 20
AUTH = AuthServer()
LOCK = threading.Lock()
# lower-cased path -> {"name", "path", "folder", "size", "blob", "modified"}
ITEMS = {"": {"name": "", "path": "", "folder": True, "size": 0, "blob": None, "modified": ""}}
CURSORS = {}     # cursor -> (folder key, offset, limit)
SESSIONS = {}    # session id -> {"blob", "size"}
COUNTS = {}
KNOBS = {"repeat_cursor": "0", "drop_cursor": "0", "fail_append": "0"}
SPOOL = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="dropbox-fake-")
LIST_FIELDS = {"path", "recursive", "include_media_info", "include_deleted",
               "include_has_explicit_shared_members", "include_mounted_folders", "limit",
               "shared_link", "include_property_groups", "include_non_downloadable_files"}


def now():
    return datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ")


def bump(name):
    with LOCK:
        COUNTS[name] = COUNTS.get(name, 0) + 1
        return COUNTS[name]


class Refusal(Exception):
    def __init__(self, status, body):
        super().__init__(body)
        self.status = status
        self.body = body


def bad_input(endpoint, message):
    return Refusal(400, 'Error in call to API function "%s": %s' % (endpoint, message))


def conflict(summary, tag):
    return Refusal(409, {"error_summary": summary + "/..", "error": {".tag": tag}})


def key(path):
    return path.lower().rstrip("/")


def parent_key(k):
    return k.rsplit("/", 1)[0] if "/" in k else ""


def check_path(endpoint, path):
    if not isinstance(path, str) or (path and not path.startswith("/")) or path.endswith("/") and path != "/":
        raise bad_input(endpoint, "request body: path: 'path' did not match pattern")
    if path == "/":
        raise bad_input(endpoint, 'request body: path: Specify the root folder as an empty string rather than as "/".')
    return path


def metadata(item):
    out = {".tag": "folder" if item["folder"] else "file", "name": item["name"],
           "path_lower": item["path"].lower(), "path_display": item["path"],
           "id": "id:" + item["path"].lower()}
    if not item["folder"]:
        out.update({"size": item["size"], "client_modified": item["modified"],
                    "server_modified": item["modified"], "rev": "0123456789abcdef"})
    return out


def ensure_parents(path):
    """Creates the missing folders above path, as uploads do; a file in the way is a conflict."""
    parts = path.strip("/").split("/")[:-1]
    cur = ""
    for p in parts:
        cur += "/" + p
        item = ITEMS.get(key(cur))
        if item is None:
            ITEMS[key(cur)] = {"name": p, "path": cur, "folder": True, "size": 0, "blob": None, "modified": ""}
        elif not item["folder"]:
            raise conflict("path/conflict/file", "path")


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def children(k):
    return sorted((i for kk, i in ITEMS.items() if kk and parent_key(kk) == k), key=lambda i: i["path"].lower())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    content = False

    def log_message(self, fmt, *args):
        pass

    def length(self):
        return int(self.headers.get("Content-Length") or 0)

    def read_small(self):
        n = self.length()
        if n > (1 << 20):
            self.drain()
            raise Refusal(400, "body too large")
        return self.rfile.read(n) if n else b""

    def drain(self):
        copy_body(self.rfile, self.length())

    def spool_into(self, f):
        copy_body(self.rfile, self.length(), f)

    def send(self, status, data=b"", headers=None, ctype="application/json"):
        if isinstance(data, str):
            data = data.encode()
            ctype = "text/plain; charset=utf-8"
        write_answer(self, status, data, headers, ctype)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path.startswith("/_control/") and not self.content:
            return self.control(url.path[10:], q)
        self.send(404, "no such route")

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/oauth2/token" and not self.content:
            status, out = AUTH.token(self.read_small())
            return self.send(status, b"" if out is None else out)
        if not path.startswith("/2/"):
            self.drain()
            return self.send(404, "no such route")
        endpoint = path[3:]
        try:
            if not AUTH.bearer_ok(self.headers.get("Authorization")):
                bump("401")
                self.drain()
                raise Refusal(401, {"error_summary": "expired_access_token/..",
                                    "error": {".tag": "expired_access_token"}})
            if self.content:
                return self.content_call(endpoint)
            return self.api_call(endpoint)
        except Refusal as r:
            self.send(r.status, r.body)

    # ---- control ----
    def control(self, op, q):
        out = AUTH.control(op, q)
        if out is None:
            out = BODIES.control(op, q)
        if out is not None:
            return self.send(200, out)
        with LOCK:
            if op == "plant":
                count = int(q.get("count", "1"))
                base = q["path"]
                paths = [base] if count == 1 else ["%s%05d" % (base, i) for i in range(count)]
                for p in paths:
                    ensure_parents(p)
                    ITEMS[key(p)] = {"name": p.rsplit("/", 1)[1], "path": p, "folder": q.get("folder") == "1",
                                     "size": 0, "blob": None, "modified": now()}
                out = {"count": count}
            elif op == "knobs":
                KNOBS.update(q)
                out = {"ok": True}
            elif op == "items":
                out = sorted(i["path"] for k, i in ITEMS.items() if k)
            elif op == "counts":
                out = dict(COUNTS)
            else:
                return self.send(404, "no such control")
        self.send(200, out)

    # ---- the API host ----
    def api_call(self, endpoint):
        if endpoint.startswith("files/download") or endpoint.startswith("files/upload"):
            self.drain()
            raise bad_input(endpoint, "this function is served by the content host")
        if not (self.headers.get("Content-Type") or "").startswith("application/json"):
            self.drain()
            raise bad_input(endpoint, 'Bad HTTP "Content-Type" header: expecting "application/json"')
        try:
            body = json.loads(self.read_small() or b"null")
        except ValueError:
            raise bad_input(endpoint, "request body: could not decode input as JSON")
        if not isinstance(body, dict):
            raise bad_input(endpoint, "request body: expected an object")
        if endpoint == "files/list_folder":
            bump("list_folder")
            for f in body:
                if f not in LIST_FIELDS:
                    raise bad_input(endpoint, "request body: unknown field '%s'" % f)
            path = check_path(endpoint, body.get("path"))
            limit = body.get("limit", 2000)
            if not isinstance(limit, int) or isinstance(limit, bool) or limit < 1 or limit > 2000:
                raise bad_input(endpoint, "request body: limit: %r is not within 1 and 2000" % (limit,))
            with LOCK:
                folder = ITEMS.get(key(path))
                if folder is None:
                    raise conflict("path/not_found", "path")
                if not folder["folder"]:
                    raise conflict("path/not_folder", "path")
                return self.send(200, self.page(key(path), 0, limit))
        if endpoint == "files/list_folder/continue":
            bump("list_folder/continue")
            if set(body) != {"cursor"} or not isinstance(body["cursor"], str):
                raise bad_input(endpoint, "request body: expected exactly the field 'cursor'")
            with LOCK:
                state = CURSORS.get(body["cursor"])
                if state is None:
                    raise conflict("reset", "reset")
                return self.send(200, self.page(*state))
        if endpoint in ("files/create_folder_v2", "files/delete_v2"):
            bump(endpoint)
            if set(body) != {"path"}:
                raise bad_input(endpoint, "request body: expected exactly the field 'path'")
            path = check_path(endpoint, body["path"])
            if path == "":
                raise bad_input(endpoint, "request body: path: the root is not allowed here")
            with LOCK:
                k = key(path)
                if endpoint == "files/create_folder_v2":
                    if k in ITEMS:
                        raise conflict("path/conflict/folder", "path")
                    ensure_parents(path)
                    ITEMS[k] = {"name": path.rsplit("/", 1)[1], "path": path, "folder": True, "size": 0,
                                "blob": None, "modified": ""}
                    return self.send(200, {"metadata": metadata(ITEMS[k])})
                item = ITEMS.get(k)
                if item is None:
                    raise conflict("path_lookup/not_found", "path_lookup")
                for kk in [kk for kk in ITEMS if kk == k or kk.startswith(k + "/")]:
                    del ITEMS[kk]
                return self.send(200, {"metadata": metadata(item)})
        raise bad_input(endpoint, "unknown function")

    def page(self, k, offset, limit):
        items = children(k)
        chunk = items[offset:offset + limit]
        more = offset + limit < len(items)
        out = {"entries": [metadata(i) for i in chunk], "has_more": more}
        if KNOBS["repeat_cursor"] == "1":
            cursor = "same-cursor"
        else:
            cursor = "c-" + secrets.token_urlsafe(16)
        CURSORS[cursor] = (k, offset + limit, limit)
        if not (more and KNOBS["drop_cursor"] == "1"):
            out["cursor"] = cursor
        return out

    # ---- the content host ----
    def content_call(self, endpoint):
        raw = self.headers.get("Dropbox-API-Arg")
        if raw is None or any(ord(c) > 127 for c in raw):
            self.drain()
            raise bad_input(endpoint, 'Bad HTTP "Dropbox-API-Arg" header: must be ASCII JSON')
        try:
            arg = json.loads(raw)
        except ValueError:
            self.drain()
            raise bad_input(endpoint, 'Bad HTTP "Dropbox-API-Arg" header: could not decode JSON')
        if endpoint == "files/download":
            bump("download")
            if self.headers.get("Content-Type") is not None:
                self.drain()
                raise bad_input(endpoint, 'Bad HTTP "Content-Type" header: "%s". Expecting one of '
                                '"text/plain", "text/plain; charset=utf-8", "application/octet-stream", '
                                '"application/octet-stream; charset=utf-8".' % self.headers["Content-Type"])
            self.drain()
            return self.download(arg)
        if self.headers.get("Content-Type") != "application/octet-stream":
            self.drain()
            raise bad_input(endpoint, 'Bad HTTP "Content-Type" header: expecting "application/octet-stream"')
        if self.length() > MAX_REQUEST:
            self.close_connection = True
            raise bad_input(endpoint, "request body is larger than 150 MiB")
        if endpoint == "files/upload":
            bump("upload")
            tmp = self.fresh()
            with open(tmp, "wb") as f:
                self.spool_into(f)
            return self.commit(arg, tmp)
        if endpoint == "files/upload_session/start":
            bump("start")
            sid = "s-" + secrets.token_hex(8)
            blob = self.fresh()
            with open(blob, "wb") as f:
                self.spool_into(f)
            with LOCK:
                SESSIONS[sid] = {"blob": blob, "size": os.path.getsize(blob)}
            return self.send(200, {"session_id": sid})
        if endpoint in ("files/upload_session/append_v2", "files/upload_session/finish"):
            n = bump("append" if endpoint.endswith("append_v2") else "finish")
            if endpoint.endswith("append_v2") and KNOBS["fail_append"] == str(n):
                self.drain()
                raise Refusal(500, "internal error")
            cursor = arg.get("cursor") or {}
            with LOCK:
                s = SESSIONS.get(cursor.get("session_id"))
            if s is None:
                self.drain()
                raise conflict("lookup_failed/not_found", "lookup_failed")
            if cursor.get("offset") != s["size"]:
                self.drain()
                raise Refusal(409, {"error_summary": "lookup_failed/incorrect_offset/..",
                                    "error": {".tag": "lookup_failed",
                                              "lookup_failed": {".tag": "incorrect_offset",
                                                                "correct_offset": s["size"]}}})
            with open(s["blob"], "ab") as f:
                self.spool_into(f)
            s["size"] = os.path.getsize(s["blob"])
            if endpoint.endswith("append_v2"):
                return self.send(200, b"null")
            with LOCK:
                SESSIONS.pop(cursor["session_id"], None)
            return self.commit(arg.get("commit") or {}, s["blob"])
        self.drain()
        raise bad_input(endpoint, "unknown function")

    def fresh(self):
        return os.path.join(SPOOL, "in-" + secrets.token_hex(8))

    def commit(self, arg, blob):
        path = check_path("files/upload", arg.get("path", ""))
        mode = arg.get("mode")
        if mode not in ("overwrite", "add") or (mode == "add" and arg.get("autorename")):
            raise bad_input("files/upload", "this fake knows the overwrite mode and add without autorename")
        with LOCK:
            k = key(path)
            old = ITEMS.get(k)
            if old is not None and old["folder"]:
                os.unlink(blob)
                raise conflict("path/conflict/folder", "path")
            if old is not None and mode == "add":
                same = not arg.get("strict_conflict") and same_bytes(old["blob"], blob)
                os.unlink(blob)
                if not same:
                    raise conflict("path/conflict/file", "path")
                return self.send(200, metadata(old))
            ensure_parents(path)
            item = {"name": path.rsplit("/", 1)[1], "path": old["path"] if old else path, "folder": False,
                    "size": os.path.getsize(blob), "blob": blob, "modified": now()}
            ITEMS[k] = item
            if old and old["blob"]:
                os.unlink(old["blob"])
            return self.send(200, metadata(item))

    def download(self, arg):
        path = check_path("files/download", arg.get("path", ""))
        with LOCK:
            item = ITEMS.get(key(path))
        if item is None:
            raise conflict("path/not_found", "path")
        if item["folder"]:
            raise conflict("path/not_file", "path")
        BODIES.send_file(self, item["blob"], item["size"], {"Dropbox-API-Result": json.dumps(metadata(item))})


class ContentHandler(Handler):
    content = True


def main():
    os.makedirs(SPOOL, exist_ok=True)
    api = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    content = ThreadingHTTPServer(("127.0.0.1", 0), ContentHandler)
    for s in (api, content):
        s.daemon_threads = True
    threading.Thread(target=content.serve_forever, daemon=True).start()
    print("PORTS %d %d" % (api.server_address[1], content.server_address[1]), flush=True)
    api.serve_forever()


if __name__ == "__main__":
    main()
