#!/usr/bin/python3
"""Prints the fixtures of the MEGA key tests (tests/unit/mega/utils_test.cpp):
an RSA private key in the login's MPI layout, a session challenge for it, and
key containers under the master key 00..0f. Run with Debian's python3 (it
needs python3-cryptography); the RSA key is fresh on every run, so the test's
constants change together."""
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_mega  # noqa: E402


def main():
    master = bytes(range(16))
    key = fake_mega.new_rsa_key(1024)
    sid = bytes(range(1, 44)) + b"\x07" * 5
    challenge = fake_mega.rsa_challenge(key, sid)
    entries = [(b"\x01\x02\x03\x04\x05\x06", bytes([0xA0 + i for i in range(16)])),
               (b"\x06\x05\x04\x03\x02\x01", bytes([0xB0 + i for i in range(16)]))]
    out = {
        "privk": fake_mega.b64(fake_mega.rsa_private_blob(key)),
        "csid": fake_mega.b64(challenge),
        "sid": fake_mega.b64(sid[:43]),
        "container_two_keys_then_tag5": fake_mega.container(
            master, [(48, fake_mega.share_record(entries)), (5, b"xyz")]),
        "container_tag5_then_keys": fake_mega.container(
            master, [(5, b"abc"), (48, fake_mega.share_record(entries, last_short=True))]),
        "container_no_share_record": fake_mega.container(master, [(1, b"x"), (2, b"")]),
        "container_empty_share_record": fake_mega.container(master, [(48, b""), (5, b"q")]),
        "container_repeated_handle": fake_mega.container(
            master, [(48, fake_mega.share_record([entries[0], (entries[0][0], bytes(16))]))]),
        "container_unknown_tag": fake_mega.container(master, [(7, b"x")]),
        "container_record_runs_past_end": fake_mega.container(master, [(48, b"\x00" * 23)], cut=5),
    }
    json.dump(out, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
