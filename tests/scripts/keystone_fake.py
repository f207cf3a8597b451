#!/usr/bin/python3
"""A Keystone v3 stand-in for the Swift tests, in front of a real Swift proxy.

POST /v3/auth/tokens takes the public API's password method with a project
scope. User and project names must carry their domains; a wrong name,
domain or password gets 401 as from Keystone. On success the token is a
real tempauth token fetched from the proxy (GET /auth/v1.0), so Swift itself
judges every later request; it travels in X-Subject-Token with a catalog
whose object-store endpoint is the proxy's storage URL. A second proxy of
the same cluster gives tokens of a short life (its own tempauth user; the
proxies share memcached, so either accepts both).

Knobs for the tests (JSON bodies):
  POST /control {"token": "proxy"|"short"|"bad"|"nonascii",
                 "catalog": "regions"|"by-name"|"internal-only"}
      "short" hands out the short-lived tokens; "bad" one that Swift refuses; "nonascii" one with a byte
      above 126. "regions" lists an internal endpoint and a public one of
      another region (both unusable) before the public one of RegionOne.
  GET /stats -> {"signins": n}   successful and refused sign-ins so far
  POST /reset                    counters to 0, knobs to their defaults

Usage: keystone_fake.py PORT PROXY_URL SHORT_PROXY_URL USER PASSWORD DOMAIN PROJECT
                        SWIFT_USER SHORT_SWIFT_USER SWIFT_KEY
"""
import json
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

(PORT, PROXY, SHORT_PROXY, USER, PASSWORD, DOMAIN, PROJECT, SWIFT_USER, SHORT_SWIFT_USER,
 SWIFT_KEY) = sys.argv[1:11]
DEFAULTS = {"token": "proxy", "catalog": "regions"}
STATE = {"signins": 0, **DEFAULTS}
LOCK = threading.Lock()
UNUSABLE = "http://127.0.0.1:9/unusable"


def proxy_token(proxy, user):
    """tempauth hands out the user's current token until it expires; one
    about to expire is waited out, so that every sign-in yields a token
    with at least two seconds to live."""
    while True:
        req = urllib.request.Request(proxy + "/auth/v1.0",
                                     headers={"X-Auth-User": user, "X-Auth-Key": SWIFT_KEY})
        with urllib.request.urlopen(req, timeout=30) as resp:
            left = int(resp.headers.get("X-Auth-Token-Expires") or 0)
            if left >= 2:
                return resp.headers["X-Auth-Token"], resp.headers["X-Storage-Url"]
        time.sleep(left + 1.05)


def catalog(shape, storage_url):
    identity = {"type": "identity", "name": "keystone", "id": "k",
                "endpoints": [{"interface": "public", "region": "RegionOne",
                               "url": "http://127.0.0.1:%s/v3" % PORT}]}
    if shape == "by-name":
        store = {"type": "storage", "name": "Swift", "id": "s",
                 "endpoints": [{"interface": "public", "url": storage_url + "/"}]}
    elif shape == "internal-only":
        store = {"type": "object-store", "name": "swift", "id": "s",
                 "endpoints": [{"interface": "internal", "region": "RegionOne",
                                "url": storage_url}]}
    else:
        store = {"type": "object-store", "name": "swift", "id": "s",
                 "endpoints": [
                     {"interface": "internal", "region": "RegionOne", "url": UNUSABLE},
                     {"interface": "public", "region": "RegionTwo", "url": UNUSABLE},
                     {"interface": "public", "region": "RegionOne", "url": storage_url + "/"}]}
    return [identity, store]


def named(obj, name):
    """True when obj is {"name": name, "domain": {"name": DOMAIN}}."""
    return (isinstance(obj, dict) and obj.get("name") == name
            and isinstance(obj.get("domain"), dict) and obj["domain"].get("name") == DOMAIN)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, payload, headers=()):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def unauthorized(self):
        self.answer(401, {"error": {"code": 401, "title": "Unauthorized",
                                    "message": "The request you have made requires authentication."}})

    def do_GET(self):
        if self.path == "/stats":
            with LOCK:
                self.answer(200, {"signins": STATE["signins"]})
        else:
            self.answer(404, {"error": {"code": 404, "title": "Not Found", "message": self.path}})

    def do_POST(self):
        raw = self.body()
        if self.path == "/control":
            with LOCK:
                STATE.update(json.loads(raw))
            self.answer(200, {})
            return
        if self.path == "/reset":
            with LOCK:
                STATE.update(signins=0, **DEFAULTS)
            self.answer(200, {})
            return
        if self.path != "/v3/auth/tokens":
            self.answer(404, {"error": {"code": 404, "title": "Not Found", "message": self.path}})
            return
        with LOCK:
            STATE["signins"] += 1
            mode, shape = STATE["token"], STATE["catalog"]
        try:
            auth = json.loads(raw)["auth"]
            identity = auth["identity"]
            user = identity["password"]["user"]
            ok = (identity["methods"] == ["password"] and named(user, USER)
                  and user.get("password") == PASSWORD
                  and named(auth["scope"]["project"], PROJECT))
        except (ValueError, KeyError, TypeError):
            self.answer(400, {"error": {"code": 400, "title": "Bad Request",
                                        "message": "malformed request"}})
            return
        if not ok:
            self.unauthorized()
            return
        if mode == "short":
            token, storage_url = proxy_token(SHORT_PROXY, SHORT_SWIFT_USER)
        else:
            token, storage_url = proxy_token(PROXY, SWIFT_USER)
        if mode == "bad":
            token = "AUTH_tk" + "0" * 32
        elif mode == "nonascii":
            token = token + "\u00e9"
        self.answer(201, {"token": {"methods": ["password"], "catalog": catalog(shape, storage_url),
                                    "project": {"name": PROJECT, "domain": {"name": DOMAIN}}}},
                    headers=[("X-Subject-Token", token)])


ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", int(PORT)), Handler).serve_forever()
