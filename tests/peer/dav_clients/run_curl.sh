#!/bin/sh
# curl against a drive: the answers the File Provider extension relies on
# (OPTIONS with a DAV header, 502 and a closed connection for a foreign
# token, empty failure bodies), the request log lines, two clients at once on
# 127.0.0.1 and ::1, and a client that resets in the middle of a GET. The
# arguments are those of server_env.sh, for a drive's server.
. "$(dirname "$0")/server_env.sh"
start_server "$@"

cd "$WORK/home" || exit 1
base="http://127.0.0.1:$PORT"
c() { curl -sS --max-time 120 "$@"; }

# OPTIONS on the drive URL.
c -D opt.head -o /dev/null -X OPTIONS "$URL" || fail "OPTIONS"
grep -qi '^HTTP/1.1 200' opt.head || fail "OPTIONS status"
grep -qi '^dav: ' opt.head || fail "no DAV header"

# A foreign or stale token: 502, connection closed, empty body.
c -D bad.head -o bad.body "$base/ffffffffffffffffffffffffffffffff/x" || fail "foreign token"
grep -qi '^HTTP/1.1 502' bad.head || fail "foreign token status"
grep -qi '^connection: close' bad.head || fail "foreign token: connection not closed"
[ ! -s bad.body ] || fail "foreign token: a body"

# A failure: its status, an empty body, content-length 0.
c -D miss.head -o miss.body "${URL}missing.txt" || fail "GET missing"
grep -qi '^HTTP/1.1 404' miss.head || fail "missing file status"
grep -qi '^content-length: 0' miss.head || fail "missing file: content-length"
[ ! -s miss.body ] || fail "missing file: a body"

# Upload and download; the query never reaches the log.
head -c 3000000 /dev/urandom > big.bin
c -T big.bin "${URL}big.bin" || fail "PUT"
c -o back.bin "${URL}big.bin?secret=query" || fail "GET"
cmp -s big.bin back.bin || fail "the downloaded file differs"
grep -q 'secret' "$LOG" && fail "a query reached the log"
grep -q "$TOKEN" "$LOG" && fail "the path token reached the log"

t='[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]'
grep -q "^$t accept 127\.0\.0\.1:[0-9]*\$" "$LOG" || fail "no accept line"
grep -q "^$t OPTIONS /<token>/ -> 200 OK in [0-9.]*\(s\|ms\|µs\|ns\)\$" "$LOG" || fail "no OPTIONS line"
grep -q "^$t GET /ffffffffffffffffffffffffffffffff/x -> 502 Bad Gateway in " "$LOG" || fail "no 502 line"
grep -q "^$t PUT /<token>/big.bin -> 201 Created in " "$LOG" || fail "no PUT line"
grep -q "^$t GET /<token>/big.bin -> 200 OK in " "$LOG" || fail "no GET line"
grep -q "^$t close 127\.0\.0\.1:[0-9]* Ok(())\$" "$LOG" || fail "no close line"

# Two clients at once: an upload on 127.0.0.1 whose body stops halfway until
# the client on ::1 has been answered.
mkfifo gate
accepted=$(grep -c ' accept ' "$LOG")
(head -c 100000 big.bin; read -r _ < gate; tail -c +100001 big.bin | head -c 100000) |
  c -T - -o /dev/null "${URL}slow.bin" &
slow=$!
i=0
while [ "$(grep -c ' accept ' "$LOG")" -le "$accepted" ]; do
  i=$((i + 1))
  [ $i -gt 600 ] && fail "the slow upload did not connect"
  sleep 0.1
done
if curl -sS -g --max-time 60 -o /dev/null -X PROPFIND -H 'Depth: 1' "http://[::1]:$PORT/$TOKEN/"; then
  grep -q "^$t accept \[::1\]:[0-9]*\$" "$LOG" || fail "no accept line for ::1"
  grep -q "^$t PROPFIND /<token>/ -> 207 Multi-Status in " "$LOG" || fail "no PROPFIND line"
  grep -q "PUT /<token>/slow.bin" "$LOG" && fail "the slow upload was answered before its body ended"
else
  echo "no ::1 on this machine: the IPv6 client is left out"
fi
echo go > gate
wait $slow || fail "slow upload"
c -o slow.bin "${URL}slow.bin" || fail "GET of the slow upload"
head -c 200000 big.bin | cmp -s - slow.bin || fail "the slow upload differs"

# A client that resets in the middle of a GET: the request line is written
# with its status, and the close line carries the error.
head -c 67108864 /dev/zero > huge.bin
c -T huge.bin "${URL}huge.bin" || fail "PUT huge"
python3 - "$PORT" "/$TOKEN/huge.bin" <<'PY' || fail "the resetting client"
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % sys.argv[2]).encode())
got = s.recv(65536)
assert got.startswith(b"HTTP/1.1 200"), got[:100]
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
PY
i=0
while ! grep -q ' close .* Err(' "$LOG"; do
  i=$((i + 1))
  [ $i -gt 300 ] && fail "no close line with an error after the reset"
  sleep 0.1
done
grep -n "GET /<token>/huge.bin -> 200 OK in \| close .* Err(" "$LOG"
grep -q "^$t close 127\.0\.0\.1:[0-9]* Err(.*)\$" "$LOG" || fail "the error close line is malformed"
echo "curl checks passed"
