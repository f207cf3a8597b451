#!/usr/bin/python3
"""A fake of MEGA's API service on 127.0.0.1, for the MEGA library's tests.

Run with Debian's python3 (it needs python3-cryptography). Prints "PORT <n>"
once it listens.

The API as a client sees it:
  POST /cs?id=<n>[&sid=<s>][&...]  a batch: a JSON array of command objects,
      answered by a JSON array (one element per command) or a bare code.
      - every batch needs "id" (else a violation, answered -2);
      - a "sid" must be a live session, else the bare answer -15;
      - per session (or per anonymous client when there is no sid) a batch
        runs once per id: a repeat with the same body replays the stored
        answer, a repeat with another body is a violation answered -2;
      - while a challenge is armed, a batch without a valid "x-hashcash"
        answer gets 402 with a fresh "x-hashcash" challenge;
      - commands this fake knows nothing of are answered 0.
  GET /sc?sn=<cursor>&sid=<s>      the event channel: {"a": [], "sn": cursor};
                                   for an account's session its events after
                                   the cursor, or {"w": ...} when there are none.
Accounts (fake_mega_accounts.py): "us0", "us", "f", "uga", "g", "u", "p", "m"
and "d" act on the session's account; downloads by range from the "g" URL,
uploads to the "u" URL, checked at "p".
  GET /dl/<name>                   a stored file's bytes.
  POST /ul/<name>                  stores the body (Content-Length or chunked);
                                   answers a handle text.
  GET|POST /status/<code>          answers that status.
Transfers must carry no "sid" and no User-Agent (else a violation).

Test routes (JSON in, JSON out):
  POST /test/session               -> {"sid": ...} a new live session
  POST /test/faults  [fault, ...]  queued; each /cs request takes the first:
      {"bare": "<text>"}                 200 with that body, batch not run
      {"status": 503}                    that status, batch not run
      {"402": true}                      402 without "x-hashcash"
      {"402": "<header value>"}          402 with that "x-hashcash"
      {"drop": "before"|"after"}         close without an answer, before or
                                         after running the batch
      {"slow": <seconds>}                wait, then go on as usual
      {"answer": <json>}                 run the batch, answer this instead
      {"pretend": <json>}                answer this, batch not run
  POST /test/challenge {"easiness": e} arm a challenge (null disarms)
  POST /test/file {"name", "data"}     store a file (data in base64url)
  GET  /test/log                       every request seen, in order
  GET  /test/runs                      how often each (session, id) ran
  GET  /test/violations                the rule breaks seen
  GET  /test/uploads                   the stored files (base64url) with the
                                       Content-Length each upload stated
  POST /test/reset                     forget faults, logs and challenges
  POST /test/account {email, password, version, mfa, confirmed, throttled,
                      patch_pre, patch_login, short_csid}   a new account
  POST /test/put {email, path | parent, name, kind, data | generate, key
                  (own|share|rsa), mtime, ts, event}  -> {"h", "sha256"}
  POST /test/rename {email, h, name}   a "u" event
  POST /test/remove {email, h}         a "d" event
  POST /test/corrupt {email, h, at}    flips one stored ciphertext byte (at
                                       that index, else the middle one)
  POST /test/expire {email}            every session of the account ends
  POST /test/sc_faults [fault, ...]    each /sc request takes the first:
                                       {"bare": text} answers that body
  POST /test/tree {email}              the account's nodes (plaintexts in
                                       base64url)
  POST /test/stall {"path": p, "count": n, "answer": a}  the next n requests
                                       whose path starts with p are taken in
                                       and held unanswered until /test/release
                                       (or 120 s), then served as usual; with
                                       "answer": true they are served at once
                                       and only their answers held
  POST /test/release                   lets every held request go on
  GET  /test/stalled                   how many requests are held now
  POST /test/bodies {next, release}    download bodies held or cut after
                                       their first bytes (fake_http.Bodies)
"""
import hashlib
import json
import os
import secrets
import shutil
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_mega_accounts as accounts  # noqa: E402
from fake_http import BODIES  # noqa: E402

# ---- MEGA's formats -------------------------------------------------------


b64, unb64 = accounts.b64, accounts.unb64


def mpi(n):
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    return n.bit_length().to_bytes(2, "big") + raw


def new_rsa_key(bits=2048):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def rsa_private_blob(key):
    """p, q, d, u as four MPIs, padded to whole AES blocks."""
    n = key.private_numbers()
    blob = mpi(n.p) + mpi(n.q) + mpi(n.d) + mpi(n.iqmp)
    return blob + b"\0" * (-len(blob) % 16)


def rsa_challenge(key, secret):
    """The session challenge: the secret as an integer, raised to e mod n."""
    pub = key.public_key().public_numbers()
    return mpi(pow(int.from_bytes(secret, "big"), pub.e, pub.n))


def container_key(master_key):
    return HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=b"\x01").derive(master_key)


def share_record(entries, last_short=False):
    value = b"".join(h + k + b"\0" for h, k in entries)
    return value[:-1] if last_short else value


def container(master_key, records, cut=0):
    plain = b"".join(bytes([tag]) + len(v).to_bytes(3, "big") + v for tag, v in records)
    if cut:
        plain = plain[:-cut]
    nonce = secrets.token_bytes(12)
    sealed = AESGCM(container_key(master_key)).encrypt(nonce, plain, None)
    return b64(bytes([20, 0]) + nonce + sealed)


def hashcash_threshold(easiness):
    return ((2 * (easiness % 64) + 1) << (3 + 7 * (easiness // 64))) & 0xFFFFFFFF


def hashcash_ok(token, nonce, easiness):
    digest = hashlib.sha256(nonce + token * 262144).digest()
    return int.from_bytes(digest[:4], "big") <= hashcash_threshold(easiness)


# ---- the service ------------------------------------------------------------

LOCK = threading.Lock()
STATE = {}
RELEASE = threading.Event()  # set: the requests held on it go on
STALL_LIMIT = 120


def reset():
    STATE.update(sessions={}, faults=[], log=[], runs={}, answers={}, violations=[],
                 challenge=None, files={}, uploads={}, accounts={}, downloads={},
                 upload_targets={}, completions={}, sc_faults=[], stalls=[], stalled=0)
    release_held()


def release_held():
    # Held requests wait on the event they found; a fresh one holds the next.
    global RELEASE
    old, RELEASE = RELEASE, threading.Event()
    old.set()


RSA = []
STORE = []


def rsa_material():
    if not RSA:
        key = new_rsa_key(2048)
        RSA.append((key, mpi, rsa_private_blob(key)))
    return RSA[0]


reset()
START = time.monotonic()


def violation(text):
    STATE["violations"].append(text)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    # -- plumbing --

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, body, headers=()):
        if getattr(self, "held_answer", None) is not None:
            release, self.held_answer = self.held_answer, None
            self.hold(release)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer_json(self, value, status=200):
        self.answer(status, json.dumps(value, separators=(",", ":")),
                    [("Content-Type", "application/json")])

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(2)
        except OSError:
            pass

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if not path.startswith("/test/"):
            self.maybe_stall(path)
        return path, urllib.parse.parse_qsl(url.query, keep_blank_values=True)

    def maybe_stall(self, path):
        with LOCK:
            stall = next((x for x in STATE["stalls"] if path.startswith(x["path"])), None)
            if stall is None:
                return
            stall["count"] -= 1
            if stall["count"] <= 0:
                STATE["stalls"].remove(stall)
            if stall.get("answer"):
                # Served now, from the state as it stands; the answer waits.
                self.held_answer = RELEASE
                return
            release = RELEASE
        self.hold(release)

    def hold(self, release):
        with LOCK:
            STATE["stalled"] += 1
        release.wait(STALL_LIMIT)
        with LOCK:
            STATE["stalled"] -= 1

    def note(self, path, query, body):
        entry = {"method": self.command, "path": path, "query": query,
                 "t": time.monotonic() - START,
                 "hashcash": self.headers.get("x-hashcash"),
                 "user_agent": self.headers.get("User-Agent"),
                 "content_length": self.headers.get("Content-Length"),
                 "chunked": self.headers.get("Transfer-Encoding", "").lower() == "chunked",
                 "content_type": self.headers.get("Content-Type"),
                 # A transfer's bytes are not kept: decoding megabytes of
                 # ciphertext costs the fake more than the transfer itself.
                 "body": "" if path.startswith("/ul/") else body.decode("utf-8", "replace"),
                 "size": len(body)}
        with LOCK:
            STATE["log"].append(entry)

    # -- methods --

    def do_GET(self):
        path, query = self.route()
        self.note(path, query, b"")
        if path.startswith("/test/"):
            return self.test_get(path)
        if path == "/sc":
            return self.events(dict(query))
        if path.startswith("/dl/"):
            return self.download(path[4:], query)
        if path.startswith("/status/"):
            return self.answer(int(path[8:]), "status")
        self.answer(404, "no such route")

    def do_POST(self):
        path, query = self.route()
        body = self.read_body()
        self.note(path, query, body)
        if path.startswith("/test/"):
            return self.test_post(path, json.loads(body or b"null"))
        if path == "/cs":
            return self.batch(query, body)
        if path.startswith("/ul/"):
            return self.upload(path[4:], query, body)
        if path.startswith("/status/"):
            return self.answer(int(path[8:]), "status")
        self.answer(404, "no such route")

    # -- the command endpoint --

    def batch(self, query, body):
        q = dict(query)
        with LOCK:
            fault = STATE["faults"].pop(0) if STATE["faults"] else None
        if fault and "slow" in fault:
            time.sleep(fault["slow"])
            fault = None
        if fault and "drop" in fault and fault["drop"] == "before":
            return self.drop()
        if fault and "bare" in fault:
            return self.answer(200, fault["bare"])
        if fault and "status" in fault:
            return self.answer(fault["status"], "server trouble")
        if fault and "pretend" in fault:
            return self.answer_json(fault["pretend"])
        if fault and "402" in fault:
            headers = [] if fault["402"] is True else [("x-hashcash", fault["402"])]
            return self.answer(402, "", headers)

        if "id" not in q:
            with LOCK:
                violation("batch without id")
            return self.answer(200, "-2")
        sid = q.get("sid")
        with LOCK:
            if sid is not None and sid not in STATE["sessions"]:
                return self.answer(200, "-15")
            challenge = STATE["challenge"]
        if challenge is not None and not self.challenge_met(challenge):
            token = secrets.token_bytes(48)
            with LOCK:
                challenge["tokens"].add(b64(token))
            value = "1:%d:%d:%s" % (challenge["easiness"], int(time.time()), b64(token))
            return self.answer(402, "", [("x-hashcash", value)])

        key = (sid or "", q["id"])
        if sid is None and ('"us0"' in body.decode("utf-8", "replace") or '"us"' in body.decode("utf-8", "replace")):
            # Every login starts its own counter at 0: tell them apart by body.
            key = ("login-" + hashlib.sha256(body).hexdigest()[:12], q["id"])
        with LOCK:
            stored = STATE["answers"].get(key)
            if stored is not None:
                if stored[0] != body:
                    violation("id %s reused with another batch" % q["id"])
                    return self.answer(200, "-2")
                reply = stored[1]
            else:
                try:
                    commands = json.loads(body)
                    reply = json.dumps([self.run(c, sid) for c in commands], separators=(",", ":"))
                except (ValueError, TypeError, AttributeError):
                    reply = "-2"
                STATE["answers"][key] = (body, reply)
                STATE["runs"]["%s/%s" % key] = STATE["runs"].get("%s/%s" % key, 0) + 1
        if fault and fault.get("drop") == "after":
            return self.drop()
        if fault and "answer" in fault:
            reply = json.dumps(fault["answer"], separators=(",", ":"))
            with LOCK:
                STATE["answers"][key] = (body, reply)
        self.answer(200, reply, [("Content-Type", "application/json")])

    def run(self, command, sid):
        if not isinstance(command, dict) or "a" not in command:
            return -2
        a = command["a"]
        if a in ("us0", "us"):
            acct = STATE["accounts"].get(str(command.get("user", "")).lower())
            if a == "us0":
                return acct.prelogin() if acct else {"v": 2, "s": b64(b"unknown" + bytes(25))}
            return acct.login(command, STATE["sessions"]) if acct else -9
        email = STATE["sessions"].get(sid) if sid else None
        if email is None or email not in STATE["accounts"]:
            return 0
        return STATE["accounts"][email].run(command, self.context())

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def context(self):
        return {"base": self.base(), "violation": violation, "downloads": STATE["downloads"],
                "upload_targets": STATE["upload_targets"], "completions": STATE["completions"],
                "container": container, "now": lambda: int(time.time())}

    def challenge_met(self, challenge):
        value = self.headers.get("x-hashcash")
        if not value:
            return False
        parts = value.split(":")
        if len(parts) != 3 or parts[0] != "1":
            return False
        with LOCK:
            if parts[1] not in challenge["tokens"]:
                return False
        try:
            token, nonce = unb64(parts[1]), unb64(parts[2])
        except ValueError:
            return False
        return len(nonce) == 4 and hashcash_ok(token, nonce, challenge["easiness"])

    # -- the event channel and transfers --

    def events(self, q):
        with LOCK:
            live = q.get("sid") in STATE["sessions"]
            fault = STATE["sc_faults"].pop(0) if STATE["sc_faults"] else None
            email = STATE["sessions"].get(q.get("sid"))
            acct = STATE["accounts"].get(email) if email else None
        if fault and "bare" in fault:
            return self.answer(200, fault["bare"])
        if not live:
            return self.answer(200, "-15")
        if acct is None:
            return self.answer_json({"a": [], "sn": q.get("sn", "")})
        with LOCK:
            try:
                since = int(q.get("sn", ""))
            except ValueError:
                return self.answer(200, "-9")
            if since > acct.seq:
                return self.answer(200, "-9")
            pending = [e for n, e in acct.events if n > since]
            reply = {"a": pending, "sn": str(acct.seq)} if pending else {"w": self.base() + "/wsc"}
        self.answer_json(reply)

    def plain_transfer(self, query, what):
        with LOCK:
            if any(k == "sid" for k, _ in query):
                violation("%s with a session id" % what)
            if self.headers.get("User-Agent") is not None:
                violation("%s with a User-Agent" % what)

    def download(self, name, query):
        self.plain_transfer(query, "download")
        if "/" in name:
            return self.node_download(name)
        with LOCK:
            data = STATE["files"].get(name)
        if data is None:
            return self.answer(404, "no such file")
        self.answer(200, data, [("Content-Type", "application/octet-stream")])

    def node_download(self, name):
        token, _, rng = name.partition("/")
        with LOCK:
            target = STATE["downloads"].get(token)
        try:
            first, last = (int(x) for x in rng.split("-"))
        except ValueError:
            return self.answer(400, "bad range")
        if target is None:
            return self.answer(404, "no such download")
        with LOCK:
            acct = STATE["accounts"][target[0]]
            node = acct.nodes.get(target[1])
            if node is None:
                return self.answer(404, "gone")
            end = min(last + 1, node["size"])
        self.send_response(200)
        self.send_header("Content-Length", str(max(0, end - first)))
        self.end_headers()

        def read(at, n):
            with LOCK:
                return acct.ciphertext(target[1], at, at + n)
        BODIES.send(self, read, first, end)

    def upload(self, name, query, body):
        self.plain_transfer(query, "upload")
        if "/" in name:
            token, _, rest = name.partition("/")
            with LOCK:
                target = STATE["upload_targets"].get(token)
                if target is None or rest != "0":
                    return self.answer(404, "no such upload")
                if target[1] != len(body):
                    violation("upload of %d bytes announced as %s" % (len(body), target[1]))
                if self.headers.get("Content-Length") != str(len(body)):
                    violation("upload without its exact Content-Length")
                handle = b64(secrets.token_bytes(27))
                STATE["completions"][handle] = (target[0], body)
            return self.answer(200, handle)
        with LOCK:
            STATE["files"][name] = body
            STATE["uploads"][name] = {"data": b64(body),
                                      "content_length": self.headers.get("Content-Length")}
        self.answer(200, b64(hashlib.sha256(body).digest()[:27]))

    # -- test routes --

    def test_get(self, path):
        with LOCK:
            if path == "/test/log":
                return self.answer_json(STATE["log"])
            if path == "/test/runs":
                return self.answer_json(STATE["runs"])
            if path == "/test/violations":
                return self.answer_json(STATE["violations"])
            if path == "/test/uploads":
                return self.answer_json(STATE["uploads"])
            if path == "/test/stalled":
                return self.answer_json(STATE["stalled"])
        self.answer(404, "no such test route")

    def test_post(self, path, arg):
        with LOCK:
            if path == "/test/session":
                sid = b64(secrets.token_bytes(43))
                STATE["sessions"][sid] = None
                return self.answer_json({"sid": sid})
            if path == "/test/faults":
                STATE["faults"].extend(arg)
                return self.answer_json(len(STATE["faults"]))
            if path == "/test/challenge":
                e = arg.get("easiness") if arg else None
                STATE["challenge"] = None if e is None else {"easiness": e, "tokens": set()}
                return self.answer_json(True)
            if path == "/test/file":
                STATE["files"][arg["name"]] = unb64(arg["data"])
                return self.answer_json(True)
            if path == "/test/reset":
                reset()
                return self.answer_json(True)
            if path == "/test/account":
                acct = accounts.make_account(arg, rsa_material())
                STATE["accounts"][acct.email] = acct
                return self.answer_json({"handle": acct.handle, "root": acct.root, "trash": acct.trash})
            if path == "/test/sc_faults":
                STATE["sc_faults"].extend(arg)
                return self.answer_json(len(STATE["sc_faults"]))
            if path == "/test/stall":
                STATE["stalls"].append({"path": arg["path"], "count": int(arg.get("count", 1)),
                                        "answer": bool(arg.get("answer", False))})
                return self.answer_json(True)
            if path == "/test/release":
                release_held()
                return self.answer_json(True)
            if path == "/test/bodies":
                return self.answer_json(BODIES.control("bodies", arg or {}))
            acct = STATE["accounts"].get(str((arg or {}).get("email", "")).lower())
            if acct is not None:
                if path == "/test/put":
                    if not STORE:
                        STORE.append(accounts.store_dir())
                    return self.answer_json(acct.put(arg, STORE[0]))
                if path == "/test/rename":
                    acct.rename(arg["h"], arg["name"])
                    return self.answer_json(True)
                if path == "/test/remove":
                    acct.delete(arg["h"])
                    return self.answer_json(True)
                if path == "/test/corrupt":
                    node = acct.nodes[arg["h"]]
                    data = bytearray(node["data"])
                    data[arg.get("at", len(data) // 2)] ^= 1
                    node["data"] = bytes(data)
                    return self.answer_json(True)
                if path == "/test/expire":
                    for sid in [s for s, e in STATE["sessions"].items() if e == acct.email]:
                        del STATE["sessions"][sid]
                    return self.answer_json(True)
                if path == "/test/tree":
                    return self.answer_json(acct.tree_view())
        self.answer(404, "no such test route")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    # The test harness stops the fake with SIGTERM: leave through SystemExit
    # so that the stored file data (up to a gigabyte) is removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    finally:
        for d in STORE:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--check":
        print("ok")
    else:
        main()
