#!/usr/bin/python3
"""An HTTP/1.1 relay between a client and one origin that tells what passes
and can hold requests, for tests that must act while a request is in flight.

  fault_proxy.py --port P --upstream-port U --hold-file F --status-file S [--refuse-file R]

Prints "listening P" once it takes connections, then for every request
"REQ <method> <path>" as its head arrives. While the file F exists and holds
a method name (say "PUT"), requests of that method are held before anything
of them reaches the origin: "HELD <method> <path>" is printed and the request
goes on once F is gone; one whose client goes away meanwhile is dropped:
"GONE <method> <path>". "GET /dav/slow/" holds only the method's requests
whose path holds that text. The file S of --status-file holds the number of
requests whose answer has not passed yet. A client that goes away mid-request takes the
origin's connection with it, as a dead sender does; nothing partial is
completed on its behalf. Answers are relayed as they come; "RES <status>
<method> <path>" is printed as each answer's head passes, "GONE <method>
<path>" for a request passed on whose answer never came. While the file R
exists, each of its lines "<method> <text> <status>" answers requests of
that method whose path holds the text with that status itself (empty body,
the connection closed after it), never reaching the origin: "REFUSED
<status> <method> <path>" is printed.
"""
import argparse
import os
import socket
import sys
import threading
import time

LOCK = threading.Lock()
IN_FLIGHT = [0]  # requests sent on whose answer is still to come


def say(line):
    with LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def in_flight(change, status_file):
    """Counts requests in flight; the file holds the count, replaced whole."""
    with LOCK:
        IN_FLIGHT[0] += change
        temp = status_file + ".tmp"
        with open(temp, "w") as f:
            f.write("%d\n" % IN_FLIGHT[0])
        os.replace(temp, status_file)


class Closed(Exception):
    pass


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise Closed()
        self.buf += data

    def until(self, mark):
        while mark not in self.buf:
            self.fill()
        i = self.buf.index(mark) + len(mark)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def take(self, n):
        """Up to n bytes (at least one)."""
        if not self.buf:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def header(head, name):
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == name:
            return v.strip().decode("latin-1")
    return None


def relay_body(reader, out, head):
    """Sends the message body that follows head from reader to out."""
    if (header(head, b"transfer-encoding") or "").lower() == "chunked":
        while True:
            size_line = reader.until(b"\r\n")
            out.sendall(size_line)
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                # Trailers, then the empty line.
                while True:
                    line = reader.until(b"\r\n")
                    out.sendall(line)
                    if line == b"\r\n":
                        return
            left = size + 2
            while left:
                part = reader.take(left)
                out.sendall(part)
                left -= len(part)
        return
    left = int(header(head, b"content-length") or 0)
    while left:
        part = reader.take(min(left, 65536))
        out.sendall(part)
        left -= len(part)


def held(hold_file, method, path):
    """Whether the hold file names this request: its method, and the text
    its path must hold when one follows."""
    try:
        with open(hold_file) as f:
            words = f.read().split()
    except OSError:
        return False
    if not words or words[0] != method:
        return False
    return len(words) < 2 or words[1] in path


def refusal(refuse_file, method, path):
    """The status the refuse file gives a request of this method and path."""
    if not refuse_file:
        return None
    try:
        with open(refuse_file) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        parts = line.split()
        if len(parts) == 3 and parts[0] == method and parts[1] in path:
            return parts[2]
    return None


class Sink:
    def sendall(self, data):
        pass


def refuse(reader, client, head, pending, status, method, path):
    """Answers the request here, after the answers before it have passed."""
    # A client waiting for "100 Continue" sends no body after a final answer.
    if (header(head, b"expect") or "").lower() != "100-continue":
        relay_body(reader, Sink(), head)
    while pending:
        time.sleep(0.01)
    client.sendall(("HTTP/1.1 %s Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                    % status).encode("latin-1"))
    say("REFUSED %s %s %s" % (status, method, path))
    raise Closed()


def answers(upstream, client, pending, done, status_file):
    """Relays the origin's answers, naming each answer's head."""
    reader = Reader(upstream)
    try:
        while True:
            head = reader.until(b"\r\n\r\n")
            status = head.split(b" ", 2)[1].decode("latin-1")
            client.sendall(head)
            if status.startswith("1"):
                # "100 Continue": the request's answer is still to come.
                continue
            method, path = ("?", "?")
            if pending:
                method, path = pending.pop(0)
                in_flight(-1, status_file)
            say("RES %s %s %s" % (status, method, path))
            if method == "HEAD" or status in ("204", "304"):
                continue
            if header(head, b"content-length") is None and \
                    (header(head, b"transfer-encoding") or "").lower() != "chunked":
                # Ends with the connection.
                while True:
                    data = upstream.recv(65536)
                    if not data:
                        break
                    client.sendall(data)
                break
            relay_body(reader, client, head)
    except (Closed, OSError, ValueError, IndexError):
        pass
    finally:
        done.set()
        for s in (client, upstream):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def client_gone(sock):
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def serve(client, args):
    upstream = None
    done = threading.Event()
    try:
        pending = []
        reader = Reader(client)
        while not done.is_set():
            head = reader.until(b"\r\n\r\n")
            method, path = head.split(b" ", 2)[:2]
            method, path = method.decode("latin-1"), path.decode("latin-1")
            say("REQ %s %s" % (method, path))
            if held(args.hold_file, method, path):
                say("HELD %s %s" % (method, path))
                while held(args.hold_file, method, path):
                    if client_gone(client):
                        say("GONE %s %s" % (method, path))
                        raise Closed()
                    time.sleep(0.02)
            status = refusal(args.refuse_file, method, path)
            if status:
                refuse(reader, client, head, pending, status, method, path)
            if upstream is None:
                # Only once a request goes on: a held one keeps none of the
                # origin's workers waiting.
                upstream = socket.create_connection(("127.0.0.1", args.upstream_port))
                threading.Thread(target=answers, args=(upstream, client, pending, done, args.status_file),
                                 daemon=True).start()
            pending.append((method, path))
            in_flight(+1, args.status_file)
            upstream.sendall(head)
            relay_body(reader, upstream, head)
    except (Closed, OSError, ValueError, IndexError):
        pass
    finally:
        for s in (client, upstream):
            if s is None:
                continue
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if upstream is not None:
            # Answers that will never come no longer count.
            done.wait(10)
            if pending:
                left = len(pending)
                for method, path in pending:
                    say("GONE %s %s" % (method, path))
                del pending[:]
                in_flight(-left, args.status_file)
        for s in (client, upstream):
            if s is not None:
                s.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--upstream-port", type=int, required=True)
    p.add_argument("--hold-file", required=True)
    p.add_argument("--status-file", required=True)
    p.add_argument("--refuse-file")
    args = p.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    in_flight(0, args.status_file)
    say("listening %d" % args.port)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, args), daemon=True).start()


if __name__ == "__main__":
    main()
