#!/usr/bin/python3
"""The programs of the crash tests, each logging what it did so the test
knows exactly which contents were closed.

The log holds one JSON object a line, flushed as written:
  {"begin": {"writes": {rel: sha256}, "removes": [rel], "renames": [[from, to]]}}
before an operation, then {"done": true} once every call of it answered
success, or {"failed": "<reason>"} (and the program ends with 1). A write
that failed is followed by {"closed_part": {rel: sha256}} once the part
written before it was closed. Paths are
relative to the drive's folder. "written" is logged (as {"written": rel})
when a held write has written its first half.

  crash_writer.py LOG tree SRC DRIVE DEST      copy SRC's files one by one
  crash_writer.py LOG saves DRIVE NAME COUNT [nofsync]
                                               an editor's save loop: write a temporary
                                               file, fsync, rename it over NAME
  crash_writer.py LOG hold DRIVE REL RELEASE   rewrite REL (O_TRUNC), write half,
                                               wait for the file RELEASE, write the rest
  crash_writer.py LOG fill DRIVE DEST COUNT SIZE
                                               new files of SIZE bytes until COUNT or a failure
  crash_writer.py LOG run SRC DRIVE DEST -- CMD...
                                               one operation: CMD, which puts SRC's files at DEST
  crash_writer.py LOG patches DRIVE COUNT SEED REL...
                                               COUNT writes in place into the existing RELs
                                               (O_WRONLY or O_RDWR without O_TRUNC: a part
                                               overwritten, or appended to), each opened,
                                               written and closed
  crash_writer.py LOG second DRIVE REL SIZE GO1 GO2
                                               rewrite REL whole (SIZE bytes) and close it;
                                               once the file GO1 exists a second program
                                               (patch-held) writes into it in place
  crash_writer.py LOG patch-held DRIVE REL GO  open REL without O_TRUNC, overwrite its last
                                               MiB and log "written"; once the file GO
                                               exists overwrite its first KiB, then close
"""
import hashlib
import json
import os
import random
import subprocess
import sys
import time

HOLD_LIMIT = 600  # seconds a held write waits for its release at most


class Log:
    def __init__(self, path):
        self.path = path
        self.f = open(path, "a")

    def put(self, obj):
        self.f.write(json.dumps(obj) + "\n")
        self.f.flush()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def files_of(src):
    out = []
    for root, dirs, names in os.walk(src):
        dirs.sort()
        for n in sorted(names):
            full = os.path.join(root, n)
            out.append(os.path.relpath(full, src))
    return out


def write_whole(log, rel, path, data, fsync=False):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    written = 0
    try:
        view = memoryview(data)
        while view:
            n = os.write(fd, view)
            view = view[n:]
            written += n
        if fsync:
            os.fsync(fd)
    except OSError:
        # A write failed: what was written before it is the file's content
        # once it is closed, a content the program closed too.
        os.close(fd)
        log.put({"closed_part": {rel: sha(data[:written])}})
        raise
    os.close(fd)


def tree(log, src, drive, dest):
    for rel in files_of(src):
        with open(os.path.join(src, rel), "rb") as f:
            data = f.read()
        target = os.path.join(dest, rel)
        log.put({"begin": {"writes": {target: sha(data)}}})
        os.makedirs(os.path.dirname(os.path.join(drive, target)), exist_ok=True)
        write_whole(log, target, os.path.join(drive, target), data)
        log.put({"done": True})


def saves(log, drive, name, count, fsync=True):
    folder, leaf = os.path.split(name)
    temp = os.path.join(folder, "." + leaf + ".swp")
    for i in range(count):
        data = ("version %d\n" % i).encode() * (1 + i % 50)
        log.put({"begin": {"writes": {temp: sha(data)}}})
        write_whole(log, temp, os.path.join(drive, temp), data, fsync=fsync)
        log.put({"done": True})
        log.put({"begin": {"renames": [[temp, name]]}})
        os.rename(os.path.join(drive, temp), os.path.join(drive, name))
        log.put({"done": True})


def wait_for(path):
    end = time.monotonic() + HOLD_LIMIT
    while not os.path.exists(path):
        if time.monotonic() > end:
            raise TimeoutError("never released")
        time.sleep(0.02)


def read_whole(path):
    with open(path, "rb") as f:
        return f.read()


def patches(log, drive, count, seed, rels):
    rng = random.Random(seed)
    # The only writer of these files: what it wrote is what they hold.
    now = {rel: bytearray(read_whole(os.path.join(drive, rel))) for rel in rels}
    for i in range(count):
        rel = rels[i % len(rels)]
        data = now[rel]
        part = (b"%s %d of %s\n" % (b"patch" if i % 2 else b"PATCH", i, rel.encode())) * rng.randint(1, 40)
        how = rng.choice(["overwrite-wronly", "overwrite-rdwr", "append", "append-rdwr"])
        at = rng.randint(0, len(data)) if how.startswith("overwrite") else len(data)
        after = bytearray(data)
        after[at:at + len(part)] = part
        log.put({"begin": {"writes": {rel: sha(bytes(after))}}})
        path = os.path.join(drive, rel)
        if how == "append":
            fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        else:
            fd = os.open(path, os.O_RDWR if how.endswith("rdwr") else os.O_WRONLY)
        try:
            if how == "append":
                os.write(fd, part)
            else:
                if how == "overwrite-rdwr":
                    # A reader-writer looks at what is there first.
                    os.pread(fd, 64, at)
                view = memoryview(part)
                off = at
                while view:
                    n = os.pwrite(fd, view, off)
                    view = view[n:]
                    off += n
        finally:
            os.close(fd)
        now[rel] = after
        log.put({"done": True})


def second(log, drive, rel, size, go1, go2):
    data = random.Random(size).randbytes(size)
    log.put({"begin": {"writes": {rel: sha(data)}}})
    write_whole(log, rel, os.path.join(drive, rel), data)
    log.put({"done": True})
    wait_for(go1)
    code = subprocess.call([sys.executable, os.path.abspath(__file__), log.path, "patch-held", drive, rel, go2])
    if code != 0:
        raise RuntimeError("the second program ended with %d" % code)


def patch_held(log, drive, rel, go):
    path = os.path.join(drive, rel)
    data = bytearray(read_whole(path))
    tail = max(0, len(data) - (1 << 20))
    last = b"B" * (len(data) - tail)
    first = b"b" * min(1024, len(data))
    after = bytearray(data)
    after[tail:] = last
    after[:len(first)] = first
    log.put({"begin": {"writes": {rel: sha(bytes(after))}}})
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, last, tail)
        log.put({"written": rel})
        wait_for(go)
        os.pwrite(fd, first, 0)
    finally:
        os.close(fd)
    log.put({"done": True})


def hold(log, drive, rel, release):
    data = b"".join(b"line %05d of the rewritten document\n" % i for i in range(100))
    log.put({"begin": {"writes": {rel: sha(data)}}})
    fd = os.open(os.path.join(drive, rel), os.O_WRONLY | os.O_TRUNC)
    try:
        half = len(data) // 2
        os.write(fd, data[:half])
        log.put({"written": rel})
        wait_for(release)
        os.write(fd, data[half:])
    finally:
        os.close(fd)
    log.put({"done": True})


def fill(log, drive, dest, count, size):
    os.makedirs(os.path.join(drive, dest), exist_ok=True)
    for i in range(count):
        data = (b"%08d" % i) * (size // 8)
        rel = os.path.join(dest, "fill-%03d.bin" % i)
        log.put({"begin": {"writes": {rel: sha(data)}}})
        write_whole(log, rel, os.path.join(drive, rel), data)
        log.put({"done": True})


def run(log, src, dest, cmd):
    writes = {}
    for rel in files_of(src):
        with open(os.path.join(src, rel), "rb") as f:
            writes[os.path.join(dest, rel)] = sha(f.read())
    log.put({"begin": {"writes": writes}})
    code = subprocess.call(cmd)
    if code != 0:
        raise RuntimeError("%s ended with %d" % (cmd[0], code))
    log.put({"done": True})


def main():
    log = Log(sys.argv[1])
    what, args = sys.argv[2], sys.argv[3:]
    try:
        if what == "tree":
            tree(log, *args)
        elif what == "saves":
            saves(log, args[0], args[1], int(args[2]), args[3:] != ["nofsync"])
        elif what == "hold":
            hold(log, *args)
        elif what == "fill":
            fill(log, args[0], args[1], int(args[2]), int(args[3]))
        elif what == "patches":
            patches(log, args[0], int(args[1]), int(args[2]), args[3:])
        elif what == "second":
            second(log, args[0], args[1], int(args[2]), args[3], args[4])
        elif what == "patch-held":
            patch_held(log, *args)
        elif what == "run":
            cut = args.index("--")
            src, _drive, dest = args[:cut]
            run(log, src, dest, args[cut + 1:])
        else:
            raise ValueError("unknown program " + what)
    except Exception as e:  # noqa: BLE001 - every failure ends the program, logged
        log.put({"failed": "%s: %s" % (type(e).__name__, e)})
        sys.exit(1)


if __name__ == "__main__":
    main()
