# Sourced by the client scripts: starts the drive server over a storage peer
# on a fresh temporary folder and stops everything on exit.
#   start_server <vellora_davfs_serve> <webdav|s3|ftp|pyftp>
# sets WORK (temporary folder: peer/ holds the peer's files, home/ is HOME),
# URL (the drive URL), KIND, LOG (the request log) and SERVER_PID.
set -u

start_server() {
  KIND=$2
  WORK=$(mktemp -d)
  chmod 755 "$WORK"
  mkdir "$WORK/peer" "$WORK/home"
  trap 'stop_server' EXIT INT TERM
  LOG="$WORK/dav.log"
  VELLORA_DAV_LOG="$LOG" TMPDIR="$WORK/home" "$1" "$KIND" "$WORK/peer" > "$WORK/url" 2> "$WORK/server.log" &
  SERVER_PID=$!
  i=0
  while ! grep -q '^URL ' "$WORK/url" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 600 ] || ! kill -0 "$SERVER_PID" 2>/dev/null; then
      echo "the drive server did not start"
      cat "$WORK/server.log"
      exit 1
    fi
    sleep 0.1
  done
  URL=$(sed -n 's/^URL //p' "$WORK/url")
  PORT=$(echo "$URL" | sed 's|http://127.0.0.1:\([0-9]*\)/.*|\1|')
  TOKEN=$(echo "$URL" | sed 's|http://127.0.0.1:[0-9]*/\([0-9a-f]*\)/|\1|')
  export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_CACHE_HOME="$WORK/home/.cache"
}

stop_server() {
  status=$?
  # A script may leave a client waiting on a gate; let it go.
  if [ -n "${WORK:-}" ] && [ -p "$WORK/home/gate" ]; then
    exec 3<>"$WORK/home/gate"
    echo go >&3
  fi
  if [ -n "${SERVER_PID:-}" ]; then
    kill "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
    SERVER_PID=
  fi
  # A sanitizer report of the server fails the run even when the client was
  # content.
  if [ -n "${WORK:-}" ] && grep -q 'ERROR: AddressSanitizer\|ERROR: LeakSanitizer\|runtime error:' "$WORK/server.log" 2>/dev/null; then
    echo "FAILED: the drive server reported a sanitizer error"
    cat "$WORK/server.log"
    status=1
  fi
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
  WORK=
  exit $status
}

fail() {
  echo "FAILED: $*"
  echo "--- server log"
  cat "$WORK/server.log"
  echo "--- request log (last 40 lines)"
  tail -n 40 "$LOG" 2>/dev/null
  exit 1
}
