#!/usr/bin/python3
"""A fake of the Vellora sync server for the account tests.

Written from the server's public contract: sixteen routes under /api/v1/,
bearer tokens, compact JSON bodies with sorted keys, standard base64 with
canonical padding. Its state lives in one JSON file, so the server can stop
and start again where it left off.

    fake_sync_server.py --state FILE [--port N] [--max-blob N]

Prints "PORT <n>" once it listens on 127.0.0.1.

Test routes (plain JSON, no checks):
  GET  /_test/mail?email=E      the last mailed code: {"code","purpose","expires"}
  POST /_test/account           makes a verified account from its stored
                                members (auth_key, email, kdf, recovery_auth,
                                recovery_wrapped_vault_key, salt,
                                wrapped_vault_key); with "session": true also
                                signs in a device and answers {"token"}
  POST /_test/script            queues one answer for a route: {"path":
                                "api/v1/prelogin", "status": 429, "body": text,
                                "headers": {...}, "delay": seconds,
                                "drop": true, "method": "PUT"}; answered
                                before any checks (method: only requests
                                with that method)
                                (drop: a head and a broken body); with
                                "hold": seconds instead, the route answers as
                                usual and the answer is held back that long
                                (two clients then read the same state)
  POST /_test/clock             {"advance": seconds}: moves the server's clock
  POST /_test/limit             {"max_blob": n}
  GET  /_test/state             the whole state
"""
import argparse
import base64
import binascii
import hashlib
import hmac
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "/api/v1/"
CODE_LIFETIME = 15 * 60
RESET_LIFETIME = 15 * 60
LOCK = threading.Lock()
STATE = {}
STATE_FILE = ""


class Answer(Exception):
    def __init__(self, status, body=None):
        super().__init__(status)
        self.status = status
        self.body = body


def refuse(status, error, message=None):
    body = {"error": error}
    if message:
        body["message"] = message
    raise Answer(status, body)


def fresh_state(max_blob):
    return {
        "accounts": {},      # email -> account
        "tokens": {},        # token -> {"email", "device"}
        "devices": {},       # device id -> {"email", "name", "created_at"}
        "mail": {},          # email -> {"code", "purpose", "expires"}
        "reset_tokens": {},  # reset token -> {"email", "expires"}
        "scripts": [],
        "conflicts": 0,      # vault uploads answered 409
        "clock_offset": 0,
        "max_blob": max_blob,
        "secret": secrets.token_hex(16),
    }


def save():
    tmp = STATE_FILE + ".tmp"
    with open(tmp, "w") as f:
        json.dump(STATE, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, STATE_FILE)


def now():
    return time.time() + STATE["clock_offset"]


def b64(value, name, sizes=None):
    """Standard base64 with canonical padding; the decoded bytes."""
    if not isinstance(value, str):
        refuse(400, "invalid", name + " must be base64 text")
    try:
        raw = base64.b64decode(value, validate=True)
    except (binascii.Error, ValueError):
        refuse(400, "invalid", name + " is not base64")
    if base64.b64encode(raw).decode() != value:
        refuse(400, "invalid", name + " is not canonical base64")
    if sizes is not None and len(raw) not in sizes:
        refuse(400, "invalid", name + " has the wrong length")
    return raw


def check_kdf(kdf, name):
    if not isinstance(kdf, dict) or set(kdf) != {"alg", "m", "p", "t"}:
        refuse(400, "invalid", name + " must hold alg, m, p and t")
    if kdf["alg"] != "argon2id":
        refuse(400, "invalid", name + " alg")
    for k, lo, hi in (("m", 65536, 2097152), ("t", 3, 20), ("p", 1, 16)):
        v = kdf[k]
        if not isinstance(v, int) or isinstance(v, bool) or not lo <= v <= hi:
            refuse(400, "invalid", name + " " + k)


def text(body, name):
    v = body.get(name)
    if not isinstance(v, str) or not v:
        refuse(400, "invalid", name + " is required")
    return v


def need(body, names):
    missing = [n for n in names if n not in body]
    if missing:
        refuse(400, "invalid", "missing " + ", ".join(missing))
    extra = [n for n in body if n not in names]
    if extra:
        refuse(400, "invalid", "unexpected " + ", ".join(extra))


def keys_from(body, prefix=""):
    b64(body[prefix + "auth_key"], prefix + "auth_key", {32})
    b64(body[prefix + "salt"], prefix + "salt", range(8, 65))
    b64(body[prefix + "wrapped_vault_key"], prefix + "wrapped_vault_key", {72})
    check_kdf(body[prefix + "kdf"], prefix + "kdf")
    return {
        "auth_key": body[prefix + "auth_key"],
        "salt": body[prefix + "salt"],
        "kdf": body[prefix + "kdf"],
        "wrapped_vault_key": body[prefix + "wrapped_vault_key"],
    }


def same(a, b):
    return hmac.compare_digest(a.encode(), b.encode())


def mail(email, purpose):
    code = "%06d" % secrets.randbelow(1000000)
    STATE["mail"][email] = {"code": code, "purpose": purpose, "expires": now() + CODE_LIFETIME}


def take_code(email, code, purpose):
    m = STATE["mail"].get(email)
    if (not m or m["purpose"] != purpose or m["expires"] < now()
            or not isinstance(code, str) or not same(m["code"], code)):
        refuse(401, "bad_code")
    del STATE["mail"][email]


def new_session(email, device_name):
    device = secrets.token_hex(8)
    token = secrets.token_urlsafe(32)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now()))
    STATE["devices"][device] = {"email": email, "name": device_name, "created_at": stamp}
    STATE["tokens"][token] = {"email": email, "device": device}
    return token


def revoke(email, keep=None):
    for token in [t for t, s in STATE["tokens"].items() if s["email"] == email and t != keep]:
        device = STATE["tokens"].pop(token)["device"]
        STATE["devices"].pop(device, None)


def verified(email):
    acct = STATE["accounts"].get(email)
    return acct if acct and acct.get("verified") else None


def made_up_salt(email):
    # Stable for an address, so an unknown address looks like a known one.
    mac = hmac.new(STATE["secret"].encode(), email.encode(), hashlib.sha256).digest()
    return base64.b64encode(mac[:16]).decode()


DEFAULT_KDF = {"alg": "argon2id", "m": 65536, "p": 1, "t": 3}


# ---- routes: (method, path) -> handler(body, session) ----

def r_prelogin(body, _):
    need(body, ["email"])
    email = text(body, "email")
    acct = STATE["accounts"].get(email)
    if acct:
        return 200, {"kdf": acct["kdf"], "salt": acct["salt"]}
    return 200, {"kdf": DEFAULT_KDF, "salt": made_up_salt(email)}


def r_register(body, _):
    need(body, ["auth_key", "email", "kdf", "recovery_auth", "recovery_wrapped_vault_key",
                "salt", "wrapped_vault_key"])
    email = text(body, "email")
    if verified(email):
        refuse(409, "exists", "An account with this email already exists.")
    acct = keys_from(body)
    b64(body["recovery_auth"], "recovery_auth", {32})
    b64(body["recovery_wrapped_vault_key"], "recovery_wrapped_vault_key", {72})
    acct.update({"email": email, "recovery_auth": body["recovery_auth"],
                 "recovery_wrapped_vault_key": body["recovery_wrapped_vault_key"],
                 "verified": False, "blob": None, "version": 0})
    STATE["accounts"][email] = acct
    mail(email, "verify")
    return 200, {}


def r_verify(body, _):
    need(body, ["code", "device_name", "email"])
    email = text(body, "email")
    acct = STATE["accounts"].get(email)
    if not acct:
        refuse(401, "bad_code")
    take_code(email, body["code"], "verify")
    acct["verified"] = True
    token = new_session(email, text(body, "device_name"))
    return 200, {"token": token, "vault_version": acct["version"],
                 "wrapped_vault_key": acct["wrapped_vault_key"]}


def r_resend(body, _):
    need(body, ["email"])
    email = text(body, "email")
    acct = STATE["accounts"].get(email)
    if acct and not acct["verified"]:
        mail(email, "verify")
    return 200, {}


def r_login(body, _):
    need(body, ["auth_key", "device_name", "email"])
    email = text(body, "email")
    b64(body["auth_key"], "auth_key", {32})
    acct = verified(email)
    if not acct or not same(acct["auth_key"], body["auth_key"]):
        refuse(401, "bad_credentials")
    token = new_session(email, text(body, "device_name"))
    return 200, {"token": token, "vault_version": acct["version"],
                 "wrapped_vault_key": acct["wrapped_vault_key"]}


def r_logout(body, session):
    need(body, [])
    token = session["token"]
    device = STATE["tokens"].pop(token)["device"]
    STATE["devices"].pop(device, None)
    return 200, {}


def r_reset_start(body, _):
    need(body, ["email"])
    email = text(body, "email")
    if verified(email):
        mail(email, "reset")
    return 200, {}


def r_reset_finish(body, _):
    need(body, ["auth_key", "code", "device_name", "email", "kdf", "recovery_auth",
                "recovery_wrapped_vault_key", "salt", "wrapped_vault_key"])
    email = text(body, "email")
    acct = verified(email)
    if not acct:
        refuse(401, "bad_code")
    take_code(email, body["code"], "reset")
    acct.update(keys_from(body))
    b64(body["recovery_auth"], "recovery_auth", {32})
    b64(body["recovery_wrapped_vault_key"], "recovery_wrapped_vault_key", {72})
    acct["recovery_auth"] = body["recovery_auth"]
    acct["recovery_wrapped_vault_key"] = body["recovery_wrapped_vault_key"]
    # A new vault key: the old vault can no longer be opened.
    acct["blob"] = None
    acct["version"] = 0
    revoke(email)
    return 200, {"token": new_session(email, text(body, "device_name"))}


def r_recover_start(body, _):
    need(body, ["email", "recovery_auth"])
    email = text(body, "email")
    b64(body["recovery_auth"], "recovery_auth", {32})
    acct = verified(email)
    if not acct or not same(acct["recovery_auth"], body["recovery_auth"]):
        refuse(401, "bad_credentials")
    reset_token = secrets.token_urlsafe(24)
    STATE["reset_tokens"][reset_token] = {"email": email, "expires": now() + RESET_LIFETIME}
    return 200, {"reset_token": reset_token,
                 "recovery_wrapped_vault_key": acct["recovery_wrapped_vault_key"]}


def r_recover_finish(body, _):
    need(body, ["auth_key", "device_name", "kdf", "reset_token", "salt", "wrapped_vault_key"])
    entry = STATE["reset_tokens"].pop(text(body, "reset_token"), None)
    if not entry or entry["expires"] < now() or not verified(entry["email"]):
        refuse(401, "expired")
    email = entry["email"]
    acct = STATE["accounts"][email]
    acct.update(keys_from(body))
    revoke(email)
    token = new_session(email, text(body, "device_name"))
    return 200, {"token": token, "vault_version": acct["version"]}


def r_password(body, session):
    need(body, ["auth_key", "new_auth_key", "new_kdf", "new_salt", "new_wrapped_vault_key"])
    acct = STATE["accounts"][session["email"]]
    b64(body["auth_key"], "auth_key", {32})
    if not same(acct["auth_key"], body["auth_key"]):
        refuse(401, "bad_credentials")
    acct.update(keys_from(body, "new_"))
    revoke(session["email"], keep=session["token"])
    return 200, {}


def r_delete_account(body, session):
    need(body, ["auth_key"])
    email = session["email"]
    b64(body["auth_key"], "auth_key", {32})
    if not same(STATE["accounts"][email]["auth_key"], body["auth_key"]):
        refuse(401, "bad_credentials")
    revoke(email)
    del STATE["accounts"][email]
    STATE["mail"].pop(email, None)
    return 200, {}


def r_devices(body, session):
    out = []
    for device, d in STATE["devices"].items():
        if d["email"] == session["email"]:
            out.append({"id": device, "name": d["name"], "created_at": d["created_at"],
                        "current": device == session["device"]})
    return 200, {"devices": out}


def r_delete_device(device, session):
    d = STATE["devices"].get(device)
    if not d or d["email"] != session["email"]:
        refuse(404, "not_found")
    for token in [t for t, s in STATE["tokens"].items() if s["device"] == device]:
        del STATE["tokens"][token]
    del STATE["devices"][device]
    return 200, {}


def r_get_vault(body, session):
    acct = STATE["accounts"][session["email"]]
    if acct["blob"] is None:
        return 204, None
    return 200, {"blob": acct["blob"], "version": acct["version"]}


def r_put_vault(body, session):
    need(body, ["base_version", "blob"])
    acct = STATE["accounts"][session["email"]]
    blob = body["blob"]
    base = body["base_version"]
    if not isinstance(blob, str) or not isinstance(base, int) or isinstance(base, bool):
        refuse(400, "invalid")
    if len(blob) > STATE["max_blob"]:
        refuse(413, "too_large")
    b64(blob, "blob")
    if base != acct["version"]:
        STATE["conflicts"] = STATE.get("conflicts", 0) + 1
        return 409, {"blob": acct["blob"], "version": acct["version"]}
    acct["blob"] = blob
    acct["version"] += 1
    return 200, {"version": acct["version"]}


ROUTES = {
    ("POST", "prelogin"): (r_prelogin, False),
    ("POST", "register"): (r_register, False),
    ("POST", "verify"): (r_verify, False),
    ("POST", "resend"): (r_resend, False),
    ("POST", "login"): (r_login, False),
    ("POST", "logout"): (r_logout, True),
    ("POST", "reset/start"): (r_reset_start, False),
    ("POST", "reset/finish"): (r_reset_finish, False),
    ("POST", "recover/start"): (r_recover_start, False),
    ("POST", "recover/finish"): (r_recover_finish, False),
    ("POST", "password"): (r_password, True),
    ("DELETE", "account"): (r_delete_account, True),
    ("GET", "devices"): (r_devices, True),
    ("GET", "vault"): (r_get_vault, True),
    ("PUT", "vault"): (r_put_vault, True),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.command, self.path))

    def send(self, status, body=None, raw=None, headers=None):
        data = raw if raw is not None else (b"" if body is None else
                                             json.dumps(body).encode())
        self.send_response(status)
        if data and raw is None:
            self.send_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path.startswith("/_test/"):
            return self.test_route(path[len("/_test/"):], url.query, raw)
        script = None
        with LOCK:
            for i, s in enumerate(STATE["scripts"]):
                if "/" + s["path"].lstrip("/") == path and \
                        s.get("method", self.command) == self.command:
                    script = STATE["scripts"].pop(i)
                    save()
                    break
        hold = 0
        if script is not None and "hold" in script:
            hold = float(script["hold"])
        elif script is not None:
            return self.scripted(script)
        if not path.startswith(PREFIX):
            return self.send(404, {"error": "not_found"})
        route = path[len(PREFIX):]
        with LOCK:
            try:
                status, body = self.route(route, raw)
            except Answer as a:
                status, body = a.status, a.body
            save()
        if hold:
            time.sleep(hold)
        self.send(status, body)

    def scripted(self, s):
        if s.get("delay"):
            time.sleep(float(s["delay"]))
        if s.get("drop"):
            # A head and part of the body, then the connection goes: a reply
            # that began and broke (a silent close would only make a client
            # try again on a fresh connection).
            self.close_connection = True
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{")
                self.wfile.flush()
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        body = s.get("body")
        self.send(int(s.get("status", 200)), raw=(body or "").encode(),
                  headers=s.get("headers"))

    def session(self):
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("Bearer "):
            refuse(401, "unauthorized")
        token = auth[len("Bearer "):]
        s = STATE["tokens"].get(token)
        if not s or s["email"] not in STATE["accounts"]:
            refuse(401, "unauthorized")
        return {"token": token, "email": s["email"], "device": s["device"]}

    def route(self, route, raw):
        method = self.command
        if method == "DELETE" and route.startswith("devices/"):
            session = self.session()
            return r_delete_device(urllib.parse.unquote(route[len("devices/"):]), session)
        entry = ROUTES.get((method, route))
        if entry is None:
            refuse(404, "not_found")
        handler, authed = entry
        session = self.session() if authed else None
        if self.headers.get("User-Agent") != "Vellora/1.3.3":
            refuse(400, "invalid", "unexpected user agent")
        if method in ("GET",) or (method == "POST" and route == "logout" and not raw):
            body = {}
        else:
            if not (self.headers.get("Content-Type") or "").startswith("application/json"):
                refuse(400, "invalid", "JSON bodies only")
            try:
                body = json.loads(raw)
            except ValueError:
                refuse(400, "invalid", "the body is not JSON")
            if not isinstance(body, dict):
                refuse(400, "invalid", "the body must be an object")
            canonical = json.dumps(body, separators=(",", ":"), sort_keys=True,
                                   ensure_ascii=False).encode()
            if raw != canonical:
                refuse(400, "invalid", "the body must be compact with its keys sorted")
        return handler(body, session)

    def test_route(self, route, query, raw):
        q = urllib.parse.parse_qs(query)
        body = json.loads(raw) if raw else {}
        with LOCK:
            if route == "mail":
                m = STATE["mail"].get(q.get("email", [""])[0])
                return self.send(200, m) if m else self.send(404, {"error": "no mail"})
            if route == "state":
                return self.send(200, STATE)
            if route == "account":
                email = body["email"]
                acct = {k: body[k] for k in ("auth_key", "kdf", "recovery_auth",
                                             "recovery_wrapped_vault_key", "salt",
                                             "wrapped_vault_key")}
                acct.update({"email": email, "verified": True, "blob": None, "version": 0})
                STATE["accounts"][email] = acct
                out = {}
                if body.get("session"):
                    out["token"] = new_session(email, body.get("device_name", "test"))
                save()
                return self.send(200, out)
            if route == "script":
                STATE["scripts"].append(body)
                save()
                return self.send(200, {})
            if route == "clock":
                STATE["clock_offset"] += float(body["advance"])
                save()
                return self.send(200, {})
            if route == "limit":
                STATE["max_blob"] = int(body["max_blob"])
                save()
                return self.send(200, {})
        self.send(404, {"error": "not_found"})


def main():
    global STATE, STATE_FILE
    ap = argparse.ArgumentParser()
    ap.add_argument("--state", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--max-blob", type=int, default=2_097_152)
    args = ap.parse_args()
    STATE_FILE = args.state
    if os.path.exists(STATE_FILE):
        with open(STATE_FILE) as f:
            STATE = json.load(f)
    else:
        STATE = fresh_state(args.max_blob)
        save()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
