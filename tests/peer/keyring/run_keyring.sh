#!/bin/sh
# Runs a test program against a private Secret Service: a fresh session bus
# (dbus-run-session) with gnome-keyring-daemon unlocked by a throw-away
# password, everything under a temporary HOME that is removed afterwards.
#   run_keyring.sh running|unreachable PROGRAM [ARGS...]
# "unreachable" runs PROGRAM with a session bus address that leads nowhere.
set -eu
mode=$1
shift

base=$(mktemp -d "${TMPDIR:-/tmp}/vellora-keyring-XXXXXX")
# The daemons write their process ids here; whatever way this script ends,
# they are stopped before their folder goes.
pids="$base/daemons.pid"
cleanup() {
  if [ -f "$pids" ]; then
    while read -r p; do kill "$p" 2>/dev/null || true; done <"$pids"
  fi
  rm -rf "$base"
}
trap cleanup EXIT
trap 'exit 143' INT TERM
mkdir -p "$base/home" "$base/data" "$base/config" "$base/cache" "$base/runtime" "$base/tmp"
chmod 700 "$base/runtime"

unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS \
  VELLORA_DATA_DIR VELLORA_NO_KEYCHAIN
export HOME="$base/home" XDG_DATA_HOME="$base/data" XDG_CONFIG_HOME="$base/config" \
  XDG_CACHE_HOME="$base/cache" XDG_RUNTIME_DIR="$base/runtime" TMPDIR="$base/tmp" \
  VELLORA_KEYRING_PEER="$mode" VELLORA_KEYRING_PIDS="$pids"

status=0
if [ "$mode" = unreachable ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$base/runtime/no-bus"
  "$@" || status=$?
  exit $status
fi

dbus-run-session -- sh -c '
  log="$XDG_RUNTIME_DIR/keyring.log"
  printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >"$log" 2>&1 &
  pid=$!
  echo $pid >>"$VELLORA_KEYRING_PIDS"
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.DBus 2>/dev/null |
    awk "/uint32/ { print \$2 }" >>"$VELLORA_KEYRING_PIDS" || true
  # Wait until the daemon owns the service name, so that no second daemon is
  # started by bus activation.
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ] || ! kill -0 $pid 2>/dev/null; then
      echo "run_keyring: gnome-keyring-daemon did not start" >&2
      cat "$log" >&2
      kill $pid 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
  done
  status=0
  "$@" || status=$?
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  # Both daemons end with this session; nothing is left to stop.
  : >"$VELLORA_KEYRING_PIDS"
  exit $status
' sh "$@" || status=$?
exit $status
