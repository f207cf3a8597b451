# Sourced by the client scripts: starts the test server on a fresh temporary
# folder under a random path token and stops it on exit.
#   start_server <server binary>
# sets WORK (temporary folder, with root/ served and home/ as HOME), URL and
# SERVER_PID.
set -u

start_server() {
  WORK=$(mktemp -d)
  mkdir "$WORK/root" "$WORK/home"
  trap 'stop_server' EXIT INT TERM
  token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  DAV_TEST_LOG=1 "$1" "$WORK/root" "/$token" > "$WORK/url" 2> "$WORK/server.log" &
  SERVER_PID=$!
  i=0
  while ! grep -q '^URL ' "$WORK/url" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 100 ] || ! kill -0 "$SERVER_PID" 2>/dev/null; then
      echo "the test server did not start"
      cat "$WORK/server.log"
      exit 1
    fi
    sleep 0.1
  done
  URL=$(sed -n 's/^URL //p' "$WORK/url")
  export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_CACHE_HOME="$WORK/home/.cache"
}

stop_server() {
  if [ -n "${SERVER_PID:-}" ]; then
    kill "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
    SERVER_PID=
  fi
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
}
