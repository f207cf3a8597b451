"""The accounts of the MEGA fake (tests/scripts/fake_mega.py): logins with
both key versions and two-factor codes, a node tree per account with own,
share and RSA-wrapped node keys, the "^!keys" container, the event channel's
events, downloads by range, and uploads checked at "p" (the key record, the
condensed MAC and the fingerprint are recomputed from the plaintext).

Every function runs under the fake's one lock."""
import base64
import hashlib
import json
import os
import secrets
import tempfile
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

INITIAL_KEY_V1 = bytes.fromhex("93C467E37DB0C7A4D1BE3F810152CB56")
RSA_KEY = None  # one key for every account: generating one is slow


def b64(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64(text):
    if "=" in text:
        raise ValueError("padding")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def ecb(key):
    return Cipher(algorithms.AES(key), modes.ECB())


def ecb_encrypt(key, data):
    return ecb(key).encryptor().update(data)


def ecb_decrypt(key, data):
    return ecb(key).decryptor().update(data)


def ctr(key, nonce, data, offset=0):
    counter = (int.from_bytes(nonce + bytes(8), "big") + offset // 16).to_bytes(16, "big")
    c = Cipher(algorithms.AES(key), modes.CTR(counter)).encryptor()
    skip = offset % 16
    return c.update(bytes(skip) + data)[skip:]


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


class Mac:
    """The condensed MAC, fed in order with any piece sizes."""

    def __init__(self, key, nonce):
        self.key, self.nonce = key, nonce
        self.ecb = ecb(key).encryptor()
        self.file_mac = bytes(16)
        self.size = 131072
        self.pending = b""

    def _chunk(self, chunk):
        if len(chunk) % 16:
            chunk = bytes(chunk) + bytes(-len(chunk) % 16)
        cbc = Cipher(algorithms.AES(self.key), modes.CBC(self.nonce + self.nonce)).encryptor()
        last = cbc.update(chunk)[-16:]
        self.file_mac = self.ecb.update(xor(self.file_mac, last))
        if self.size <= 1048575:
            self.size += 131072

    def feed(self, data):
        # Chunks are views, not copies of the rest: a gigabyte fed at once
        # would otherwise be copied once per chunk.
        view = memoryview(self.pending + data if self.pending else data)
        at = 0
        while len(view) - at >= self.size:
            size = self.size
            self._chunk(view[at:at + size])
            at += size
        self.pending = bytes(view[at:])

    def condensed(self):
        if self.pending:
            self._chunk(self.pending)
            self.pending = b""
        m = self.file_mac
        return xor(m[0:4], m[4:8]) + xor(m[8:12], m[12:16])


def crc_part(data):
    n = len(data)
    if n <= 16:
        return data + bytes(16 - n)
    crcs = []
    if n <= 8192:
        crcs = [zlib.crc32(data[n * i // 4:n * (i + 1) // 4]) for i in range(4)]
    else:
        for i in range(4):
            c = 0
            for j in range(32):
                off = (n - 64) * (32 * i + j) // 127
                c = zlib.crc32(data[off:off + 64], c)
            crcs.append(c)
    return b"".join(c.to_bytes(4, "big") for c in crcs)


def fingerprint(data, mtime):
    t = b""
    while mtime > 0:
        t += bytes([mtime & 0xFF])
        mtime >>= 8
    return b64(crc_part(data) + bytes([len(t)]) + t)


def encode_attrs(key16, attrs):
    plain = b"MEGA" + json.dumps(attrs, separators=(",", ":")).encode()
    plain += bytes(-len(plain) % 16)
    return b64(Cipher(algorithms.AES(key16), modes.CBC(bytes(16))).encryptor().update(plain))


def decode_attrs(key16, text):
    plain = Cipher(algorithms.AES(key16), modes.CBC(bytes(16))).decryptor().update(unb64(text))
    if not plain.startswith(b"MEGA"):
        raise ValueError("no MEGA marker")
    return json.loads(plain[4:].rstrip(b"\0"))


def password_key_v1(password):
    blocks = [password[i:i + 16].ljust(16, b"\0") for i in range(0, len(password), 16)]
    encs = [ecb(b).encryptor() for b in blocks]
    key = INITIAL_KEY_V1
    for _ in range(65536):
        for e in encs:
            key = e.update(key)
    return key


def user_hash_v1(email, pk):
    buf = bytearray(16)
    for i, c in enumerate(email.encode()):
        buf[i % 16] ^= c
    e = ecb(pk).encryptor()
    buf = bytes(buf)
    for _ in range(16384):
        buf = e.update(buf)
    return b64(buf[0:4] + buf[8:12])


def new_handle(nodes, size=6):
    while True:
        h = b64(secrets.token_bytes(size))
        if h not in nodes:
            return h


class Account:
    def __init__(self, desc, rsa_key, mpi, rsa_blob):
        self.email = desc["email"].lower()
        password = desc["password"].encode()
        self.version = desc.get("version", 2)
        self.salt = secrets.token_bytes(32)
        if self.version == 1:
            self.pk = password_key_v1(password)
            self.uh = user_hash_v1(self.email, self.pk)
        else:
            dk = hashlib.pbkdf2_hmac("sha512", password, self.salt, 100000, 32)
            self.pk, self.uh = dk[:16], b64(dk[16:])
        self.mfa = desc.get("mfa")
        self.confirmed = desc.get("confirmed", True)
        self.throttled = desc.get("throttled", False)
        self.patch_pre = desc.get("patch_pre", {})
        self.patch_login = desc.get("patch_login", {})
        self.short_csid = desc.get("short_csid", False)
        self.master = secrets.token_bytes(16)
        self.handle = b64(secrets.token_bytes(8))
        self.rsa, self.mpi, self.rsa_blob = rsa_key, mpi, rsa_blob
        self.share_handle = b64(secrets.token_bytes(6))
        self.share_key = secrets.token_bytes(16)
        self.nodes = {}
        self.events = []
        self.seq = 0
        for kind, name in ((2, "Root"), (3, "Inbox"), (4, "Trash")):
            h = new_handle(self.nodes)
            self.nodes[h] = {"h": h, "p": "", "t": kind, "name": name, "ts": 1600000000,
                             "u": self.handle}
        self.root = next(h for h, n in self.nodes.items() if n["t"] == 2)
        self.trash = next(h for h, n in self.nodes.items() if n["t"] == 4)

    # -- login --

    def prelogin(self):
        out = {"v": self.version}
        if self.version == 2:
            out["s"] = b64(self.salt)
        out.update(self.patch_pre)
        return {k: v for k, v in out.items() if v is not None}

    def login(self, command, sessions):
        if not self.confirmed:
            return -13
        if self.throttled:
            return -6
        if command.get("uh") != self.uh:
            return -9
        if self.mfa is not None and command.get("mfa") != self.mfa:
            return -26
        if "sek" not in command:
            return -2
        sid = b"\x01" + secrets.token_bytes(47)
        secret = sid[:20] if self.short_csid else sid
        pub = self.rsa.public_key().public_numbers()
        csid = self.mpi(pow(int.from_bytes(secret, "big"), pub.e, pub.n))
        sessions[b64(sid[:43])] = self.email
        out = {"ach": 1, "csid": b64(csid), "k": b64(ecb_encrypt(self.pk, self.master)),
               "privk": b64(ecb_encrypt(self.master, self.rsa_blob)), "u": self.handle,
               "sek": command["sek"]}
        out.update(self.patch_login)
        return {k: v for k, v in out.items() if v is not None}

    # -- nodes --

    def wrap_key(self, key, mode):
        if mode == "share":
            return "%s:%s" % (self.share_handle, b64(ecb_encrypt(self.share_key, key)))
        if mode == "rsa":
            pub = self.rsa.public_key().public_numbers()
            m = int.from_bytes(key + secrets.token_bytes(200 - len(key)), "big")
            return "%s:%s" % (self.handle, b64(self.mpi(pow(m, pub.e, pub.n))))
        return "%s:%s" % (self.handle, b64(ecb_encrypt(self.master, key)))

    def record(self, n):
        out = {"h": n["h"], "p": n["p"], "u": n["u"], "t": n["t"], "ts": n["ts"], "a": n.get("a", "")}
        if n["t"] in (0, 1):
            out["k"] = n["k"]
        if n["t"] == 0:
            out["s"] = n["size"]
        return out

    def event(self, e):
        self.seq += 1
        self.events.append((self.seq, e))

    def add_node(self, node, announce):
        self.nodes[node["h"]] = node
        if announce:
            self.event({"a": "t", "ou": self.handle, "t": {"f": [self.record(node)]}})

    def subtree(self, h):
        out, todo = [], [h]
        while todo:
            x = todo.pop(0)
            out.append(x)
            todo += [c for c, n in self.nodes.items() if n["p"] == x]
        return out

    def new_file_key(self, mode):
        while True:
            key, nonce = secrets.token_bytes(16), secrets.token_bytes(8)
            if mode != "rsa" or key[0]:
                return key, nonce

    def put(self, desc, store_dir):
        parent = desc.get("parent") or self.resolve(desc.get("path", "/"))
        if parent is None:
            raise KeyError("no parent")
        kind = 1 if desc.get("kind") == "folder" else 0
        mode = desc.get("key", "own")
        h = new_handle(self.nodes)
        node = {"h": h, "p": parent, "t": kind, "name": desc["name"], "u": self.handle,
                "ts": desc.get("ts", 1700000000)}
        sha = None
        if kind == 1:
            key = secrets.token_bytes(16)
            while mode == "rsa" and not key[0]:
                key = secrets.token_bytes(16)
            attrs = {"n": desc["name"]}
            if desc.get("mtime") is not None:
                attrs["t"] = desc["mtime"]
            node["a"] = encode_attrs(key, attrs)
            node["k"] = self.wrap_key(key, mode)
            node["key"] = key
        else:
            key, nonce = self.new_file_key(mode)
            mac = Mac(key, nonce)
            if "generate" in desc:
                # A large file made piecewise from a keystream, kept on disk.
                size = desc["generate"]
                path = os.path.join(store_dir, h)
                digest = hashlib.sha256()
                seed = Cipher(algorithms.AES(bytes(16)), modes.CTR(bytes(16))).encryptor()
                enc = Cipher(algorithms.AES(key), modes.CTR(nonce + bytes(8))).encryptor()
                with open(path, "wb") as f:
                    done = 0
                    while done < size:
                        piece = seed.update(bytes(min(4 << 20, size - done)))
                        digest.update(piece)
                        mac.feed(piece)
                        f.write(enc.update(piece))
                        done += len(piece)
                node["file"], node["size"] = path, size
                sha = digest.hexdigest()
                fp_data = None
            else:
                data = unb64(desc.get("data", ""))
                mac.feed(data)
                node["data"], node["size"] = ctr(key, nonce, data), len(data)
                fp_data = data
            condensed = mac.condensed()
            full = xor(key, nonce + condensed) + nonce + condensed
            attrs = {"n": desc["name"]}
            if desc.get("mtime") is not None and fp_data is not None:
                attrs["c"] = fingerprint(fp_data, desc["mtime"])
            node["a"] = encode_attrs(key, attrs)
            node["k"] = self.wrap_key(full, mode)
            node["key"] = full
        self.add_node(node, desc.get("event", False))
        return {"h": h, "sha256": sha}

    def resolve(self, path):
        cur = self.root
        for part in [p for p in path.split("/") if p]:
            kids = [h for h, n in self.nodes.items() if n["p"] == cur and n["name"] == part]
            if not kids:
                return None
            cur = kids[0]
        return cur

    def rename(self, h, name):
        n = self.nodes[h]
        key = n["key"] if n["t"] == 1 else xor(n["key"][:16], n["key"][16:])
        n["name"] = name
        n["a"] = encode_attrs(key, {"n": name})
        self.event({"a": "u", "n": h, "u": self.handle, "at": n["a"], "ts": n["ts"]})

    def delete(self, h):
        for x in self.subtree(h):
            self.nodes.pop(x, None)
        self.event({"a": "d", "n": h, "ou": self.handle})

    def tree_view(self):
        out = []
        for n in self.nodes.values():
            item = {"h": n["h"], "p": n["p"], "t": n["t"], "name": n["name"]}
            if n["t"] == 0:
                item["size"] = n["size"]
                if "data" in n:
                    k = n["key"]
                    item["data"] = b64(ctr(xor(k[:16], k[16:]), k[16:24], n["data"]))
            out.append(item)
        return out

    def ciphertext(self, h, start, end):
        n = self.nodes[h]
        if "file" in n:
            with open(n["file"], "rb") as f:
                f.seek(start)
                return f.read(end - start)
        return n["data"][start:end]

    # -- commands --

    def run(self, c, ctx):
        a = c.get("a")
        if a == "f":
            return {"f": [self.record(n) for n in self.nodes.values()], "sn": str(self.seq)}
        if a == "uga":
            if c.get("ua") != "^!keys":
                return -9
            value = ctx["container"](self.master, [(48, unb64(self.share_handle) + self.share_key + b"\0"),
                                                   (5, b"x")])
            return {"av": value, "v": "k1"}
        if a == "g":
            n = self.nodes.get(c.get("n"))
            if n is None or n["t"] != 0:
                return -9
            if c.get("ssl") != 2 or c.get("g") != 1:
                ctx["violation"]("g without ssl 2 or g 1")
            token = secrets.token_hex(8)
            ctx["downloads"][token] = (self.email, n["h"])
            return {"g": ctx["base"] + "/dl/" + token, "s": n["size"], "at": n["a"]}
        if a == "u":
            if c.get("ssl") != 2:
                ctx["violation"]("u without ssl 2")
            token = secrets.token_hex(8)
            ctx["upload_targets"][token] = (self.email, c.get("s"))
            return {"p": ctx["base"] + "/ul/" + token}
        if a == "p":
            return self.put_nodes(c, ctx)
        if a == "m":
            n, t = self.nodes.get(c.get("n")), self.nodes.get(c.get("t"))
            if n is None or t is None or not c.get("i"):
                return -9 if c.get("i") else -2
            moved = self.subtree(n["h"])
            n["p"] = t["h"]
            self.event({"a": "d", "n": n["h"], "ou": self.handle})
            self.event({"a": "t", "ou": self.handle,
                        "t": {"f": [self.record(self.nodes[x]) for x in moved]}})
            return 0
        if a == "d":
            if c.get("n") not in self.nodes or not c.get("i"):
                return -9 if c.get("i") else -2
            self.delete(c["n"])
            return 0
        return 0

    def put_nodes(self, c, ctx):
        parent = self.nodes.get(c.get("t"))
        if parent is None or parent["t"] not in (1, 2) or not c.get("i") or len(c.get("n", [])) != 1:
            return -2 if parent is not None else -9
        desc = c["n"][0]
        if "fa" not in desc or desc["fa"] is not None:
            ctx["violation"]("p without fa null")
        try:
            raw = ecb_decrypt(self.master, unb64(desc["k"]))
            if desc["t"] == 1:
                if len(raw) != 16 or desc["h"] != "xxxxxxxx":
                    raise ValueError("folder key record")
                attrs = decode_attrs(raw, desc["a"])
                node = {"t": 1, "key": raw, "size": 0}
            else:
                if len(raw) != 32:
                    raise ValueError("file key record of %d bytes" % len(raw))
                upload = ctx["completions"].pop(desc["h"], None)
                if upload is None or upload[0] != self.email:
                    raise ValueError("unknown completion handle")
                key, nonce, mac = xor(raw[:16], raw[16:]), raw[16:24], raw[24:32]
                plain = ctr(key, nonce, upload[1])
                m = Mac(key, nonce)
                m.feed(plain)
                if m.condensed() != mac:
                    raise ValueError("condensed MAC differs")
                attrs = decode_attrs(key, desc["a"])
                fp = unb64(attrs.get("c", ""))
                if fp[:16] != crc_part(plain) or len(fp) < 17 or len(fp) != 17 + fp[16]:
                    raise ValueError("fingerprint differs")
                node = {"t": 0, "key": raw, "data": upload[1], "size": len(plain)}
        except (ValueError, KeyError, TypeError) as e:
            ctx["violation"]("p refused: %s" % e)
            return -2
        h = new_handle(self.nodes)
        node.update({"h": h, "p": parent["h"], "name": attrs["n"], "u": self.handle,
                     "ts": ctx["now"](), "a": desc["a"],
                     "k": "%s:%s" % (self.handle, desc["k"])})
        self.add_node(node, True)
        return {"f": [self.record(node)]}


def make_account(desc, rsa_material):
    return Account(desc, *rsa_material)


def store_dir():
    return tempfile.mkdtemp(prefix="fake-mega-")
