#!/usr/bin/python3
"""pyftpdlib server on 127.0.0.1 with one scripted misbehaviour, for the FTP
provider's tests. Run it with Debian's /usr/bin/python3.

  ftp_fault_server.py <root> <user> <password> <command log> [fault]

Prints "PORT <n>" on its first line of output once it listens. Every command
it receives is appended to the command log as one line ("PASS" without its
argument), and every new control connection as "CONNECT".

Faults:
  greeting    a three-line greeting: 220-Welcome, 220-second, 220 Ready
  user230     USER is answered 230 at once: logged in without PASS
  typei       TYPE is refused with 500
  pasv        the PASV answer names 10.0.0.5 and puts spaces around the numbers
  stor226     STOR is answered 226 at once instead of 150 ... 226
  stor553     STOR is refused with 553
  stor552     the transfer's final reply is 552 (the file is on disk by then)
  list450     LIST is refused with 450
  list226     LIST is answered 226 without a preliminary reply
  rnto        RNTO over an existing file is refused with 553
  rntostored  as rnto, and a file stored in this session may not be renamed
              onto a visible name at all
  idle        the server closes a control connection idle for one second,
              with a 421 reply first, and logs "TIMEOUT" when it does
  dropaside   as rnto, and the connection is closed without a reply at the
              first DELE (the removal of the old copy moved aside)
  hugelist    LIST sends listing lines without end, until the client stops
  endlessreply
              the greeting is a multi-line reply that never ends
  retrhold    RETR sends a file's first 64 KiB, then holds the rest back until
              a file ".release" appears in the root (for at most 60 seconds)
"""
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import BufferedIteratorProducer, FTPHandler
from pyftpdlib.servers import FTPServer

ROOT, USER, PASSWORD, LOG = sys.argv[1:5]
FAULT = sys.argv[5] if len(sys.argv) > 5 else ""


def endless(line, copies=2000):
    chunk = (line * copies).encode()
    while True:
        yield chunk


class HeldFile:
    """A file's first piece, then the rest once ROOT/.release exists."""

    piece = 65536

    def __init__(self, path):
        self.file = open(path, "rb")
        self.first = True

    def more(self):
        if not self.first:
            # Only the test's client is served: the wait holds up nothing else.
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(ROOT, ".release")) and time.monotonic() < deadline:
                time.sleep(0.01)
        self.first = False
        data = self.file.read(self.piece)
        if not data:
            self.file.close()
        return data


def record(line):
    with open(LOG, "a", encoding="utf-8", errors="surrogateescape") as f:
        f.write(line + "\n")


class Handler(FTPHandler):
    def on_connect(self):
        record("CONNECT")
        self._stored = set()
        self._stor_pending = False
        self._swallow_226 = False

    def pre_process_command(self, line, cmd, arg):
        record("PASS" if cmd == "PASS" else line)
        return super().pre_process_command(line, cmd, arg)

    def handle(self):
        if FAULT == "endlessreply":
            self.on_connect()
            self.push_with_producer(BufferedIteratorProducer(endless("220-and there is more\r\n")))
            return
        if FAULT != "greeting":
            return super().handle()
        self.on_connect()
        self.push("220-Welcome\r\n220-second\r\n")
        self.respond("220 Ready")

    def handle_timeout(self):
        record("TIMEOUT")
        return super().handle_timeout()

    def ftp_DELE(self, path):
        if FAULT == "dropaside":
            return self.close()
        return super().ftp_DELE(path)

    def respond(self, resp, *args, **kwargs):
        if FAULT == "pasv" and resp.startswith("227"):
            numbers = resp[resp.index("(") + 1:resp.rindex(")")].split(",")
            resp = "227 Entering Passive Mode ( 10, 0, 0, 5, %s , %s )" % (numbers[4], numbers[5])
        if self._stor_pending and resp[:3] in ("125", "150") and FAULT == "stor226":
            self._stor_pending = False
            self._swallow_226 = True
            resp = "226 Stored at once."
        elif self._swallow_226 and resp.startswith("226"):
            self._swallow_226 = False
            return
        elif self._stor_pending and resp.startswith("226") and FAULT == "stor552":
            self._stor_pending = False
            resp = "552 Storage allocation exceeded."
        return super().respond(resp, *args, **kwargs)

    def ftp_USER(self, line):
        if FAULT != "user230":
            return super().ftp_USER(line)
        self.username = line
        self.ftp_PASS(PASSWORD)

    def ftp_TYPE(self, line):
        if FAULT == "typei":
            return self.respond("500 TYPE not understood.")
        return super().ftp_TYPE(line)

    def ftp_STOR(self, file, mode="w"):
        if FAULT == "stor553":
            return self.respond("553 Could not create file.")
        self._stor_pending = True
        self._stored.add(file)
        return super().ftp_STOR(file, mode)

    def ftp_RETR(self, file):
        if FAULT != "retrhold":
            return super().ftp_RETR(file)
        return self.push_dtp_data(HeldFile(file), isproducer=True, cmd="RETR")

    def ftp_LIST(self, path):
        if FAULT == "list450":
            return self.respond("450 No listing today.")
        if FAULT == "list226":
            return self.respond("226 Nothing to list.")
        if FAULT == "hugelist":
            # Bare names: the shortest line that is an entry.
            return self.push_dtp_data(BufferedIteratorProducer(endless("f\r\n", 40000)), isproducer=True,
                                      cmd="LIST")
        return super().ftp_LIST(path)

    def ftp_RNTO(self, path):
        source = self._rnfr
        if FAULT in ("rnto", "rntostored", "dropaside") and source and self.fs.lexists(path):
            self._rnfr = None
            return self.respond("553 Will not overwrite an existing file.")
        if FAULT == "rntostored" and source in self._stored and \
                not os.path.basename(path).startswith("."):
            self._rnfr = None
            return self.respond("553 Renaming refused.")
        return super().ftp_RNTO(path)


def main():
    authorizer = DummyAuthorizer()
    authorizer.add_user(USER, PASSWORD, ROOT, perm="elradfmwMT")
    Handler.authorizer = authorizer
    if FAULT == "idle":
        Handler.timeout = 1
    server = FTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    # A bounded poll keeps the scheduler (the idle timer) running while no
    # socket stirs.
    server.serve_forever(timeout=0.2)


if __name__ == "__main__":
    main()
