# Sourced by the client scripts: starts a WebDAV server for them on a fresh
# temporary folder and stops it on exit.
#   start_server plain|opaque <server program> [arguments...]
# runs `<server program> [arguments...] <folder>`. The server prints
# "URL <url>" on standard output once it serves, and writes its request log
# to the file VELLORA_DAV_LOG names. "plain": the folder then holds the
# served tree as plain files, which the scripts check too; "opaque": the
# files are kept elsewhere (a storage peer of the server's own).
# Sets WORK (the temporary folder; home/ is HOME), URL, PORT, TOKEN (the
# URL's path token), LOG (the request log), STORE (the served folder, empty
# when opaque) and SERVER_PID.
set -u

start_server() {
  stored=$1
  shift
  WORK=$(mktemp -d)
  chmod 755 "$WORK"
  mkdir "$WORK/store" "$WORK/home"
  STORE=
  [ "$stored" = plain ] && STORE="$WORK/store"
  trap 'stop_server' EXIT INT TERM
  LOG="$WORK/dav.log"
  VELLORA_DAV_LOG="$LOG" TMPDIR="$WORK/home" "$@" "$WORK/store" > "$WORK/url" 2> "$WORK/server.log" &
  SERVER_PID=$!
  i=0
  while ! grep -q '^URL ' "$WORK/url" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 600 ] || ! kill -0 "$SERVER_PID" 2>/dev/null; then
      echo "the server did not start"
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
    echo "FAILED: the server reported a sanitizer error"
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
