"""Holds the extension host's lock as vellora-files does, but does not stop
on SIGTERM: it notes each one in a file and runs on until it is killed.

Usage: stubborn_host.py LOCK_FILE NOTE_FILE (prints "holding" once the lock
is taken).
"""
import fcntl
import os
import signal
import sys

lock_path, note_path = sys.argv[1], sys.argv[2]
os.makedirs(os.path.dirname(lock_path), exist_ok=True)
fd = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o600)
# A record lock on the whole file, whose holder the application can ask for.
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)


def on_term(signum, frame):
    with open(note_path, "a") as note:
        note.write("SIGTERM\n")


signal.signal(signal.SIGTERM, on_term)
print("holding", flush=True)
while True:
    signal.pause()
