"""The authorization-server half of the web-API fakes, from the public
OAuth 2.0 (RFC 6749) and PKCE (RFC 7636) behaviour.

Consent (GET <auth path>): checks the client, the redirect URI's form and the
S256 challenge, then answers 302 to the redirect URI with a fresh code and the
state, or with an error when a knob asks for one.

Token endpoint (POST <token path>, form body):
  authorization_code: the code exists and is unused (single use), the
    redirect URI, client and secret are the code's, SHA-256 of the verifier
    matches the challenge;
  refresh_token: the refresh token is active and the client's; with
    rotation on, the answer carries a new refresh token and the old one dies.
Knobs (set with control "set"): rotate (0/1), lifetime (seconds),
  fail_next ("invalid_grant" = 400 invalid_grant, "empty_401" = 401 with
  an empty body, "expires_text" = 200 whose "expires_in" is a text),
  consent ("code", "error", "error_description", "no_code").
"""
import base64
import hashlib
import json
import secrets
import threading
import time
import urllib.parse

LOCK = threading.Lock()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class AuthServer:
    def __init__(self):
        self.clients = {"cid": "csecret"}
        self.codes = {}
        self.refresh = {}   # refresh token -> {"client": id, "active": bool}
        self.access = {}    # access token -> expiry (epoch seconds)
        self.knobs = {"rotate": "0", "lifetime": "3600", "fail_next": "", "consent": "code",
                      "error": "access_denied", "error_description": ""}
        self.counts = {"authorization_code": 0, "refresh_token": 0, "consent": 0}

    # ---- tokens ----
    def issue(self, client, with_refresh=True):
        at = "at-" + secrets.token_hex(8)
        life = int(self.knobs["lifetime"])
        self.access[at] = time.time() + life
        out = {"access_token": at, "token_type": "Bearer", "expires_in": life,
               "scope": "https://www.googleapis.com/auth/drive"}
        if with_refresh:
            rt = "rt-" + secrets.token_hex(8)
            self.refresh[rt] = {"client": client, "active": True}
            out["refresh_token"] = rt
        return out

    def bearer_ok(self, header):
        if not header or not header.startswith("Bearer "):
            return False
        with LOCK:
            exp = self.access.get(header[7:])
        return exp is not None and exp > time.time()

    def expire_all(self):
        with LOCK:
            for k in self.access:
                self.access[k] = 0

    # ---- routes ----
    def consent(self, query):
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        with LOCK:
            self.counts["consent"] += 1
            if q.get("client_id") not in self.clients:
                return 400, {}, b"unknown client"
            redirect = q.get("redirect_uri", "")
            if not redirect.startswith("http://127.0.0.1:") or not redirect.endswith("/callback"):
                return 400, {}, b"bad redirect_uri"
            if q.get("code_challenge_method") != "S256" or len(q.get("code_challenge", "")) != 43:
                return 400, {}, b"bad challenge"
            if q.get("response_type") != "code":
                return 400, {}, b"bad response_type"
            mode = self.knobs["consent"]
            pairs = []
            if mode == "code":
                code = "code-" + secrets.token_hex(8)
                self.codes[code] = {"client": q["client_id"], "redirect": redirect,
                                    "challenge": q["code_challenge"], "used": False}
                pairs.append(("code", code))
            elif mode == "error":
                pairs.append(("error", self.knobs["error"]))
                if self.knobs["error_description"]:
                    pairs.append(("error_description", self.knobs["error_description"]))
            elif mode == "empty_code":
                pairs.append(("code", ""))
            pairs.append(("state", q.get("state", "")))
            if mode == "wrong_state":
                pairs[-1] = ("state", "not-the-state")
        return 302, {"Location": redirect + "?" + urllib.parse.urlencode(pairs)}, b""

    def token(self, body):
        form = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        grant = form.get("grant_type", "")
        with LOCK:
            if grant in self.counts:
                self.counts[grant] += 1
            fail = self.knobs["fail_next"]
            self.knobs["fail_next"] = ""
            if fail == "invalid_grant":
                return 400, {"error": "invalid_grant"}
            if fail == "empty_401":
                return 401, None
            client = form.get("client_id", "")
            if client not in self.clients:
                return 401, {"error": "invalid_client"}
            secret = self.clients[client]
            if secret is not None and form.get("client_secret") != secret:
                return 401, {"error": "invalid_client"}
            if grant == "authorization_code":
                c = self.codes.get(form.get("code", ""))
                if not c or c["used"] or c["client"] != client:
                    return 400, {"error": "invalid_grant"}
                c["used"] = True
                if c["redirect"] != form.get("redirect_uri"):
                    return 400, {"error": "invalid_grant", "error_description": "redirect_uri"}
                verifier = form.get("code_verifier", "")
                if b64url(hashlib.sha256(verifier.encode()).digest()) != c["challenge"]:
                    return 400, {"error": "invalid_grant", "error_description": "code_verifier"}
                out = self.issue(client)
            elif grant == "refresh_token":
                r = self.refresh.get(form.get("refresh_token", ""))
                if not r or not r["active"] or r["client"] != client:
                    return 400, {"error": "invalid_grant"}
                rotate = self.knobs["rotate"] == "1"
                out = self.issue(client, with_refresh=rotate)
                if rotate:
                    r["active"] = False
            else:
                return 400, {"error": "unsupported_grant_type"}
            if fail == "expires_text":
                out["expires_in"] = str(out["expires_in"])
            return 200, out

    def control(self, op, q):
        with LOCK:
            if op == "set":
                self.knobs.update(q)
                return {"ok": True}
            if op == "client":
                self.clients[q["id"]] = q.get("secret")
                return {"ok": True}
            if op == "mint":
                return self.issue("cid")
            if op == "stats":
                return dict(self.counts)
        if op == "expire":
            self.expire_all()
            return {"ok": True}
        return None
