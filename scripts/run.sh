#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${VELLORA_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORA_TESTS=OFF >/dev/null
cmake --build "$build"
if [ ! -x "$build/vellora" ]; then
  echo "The desktop program was not built: the GTK 3 or WebKitGTK 4.1 (2.40 or later)" >&2
  echo "development files are missing (see cmake's warning); scripts/setup.sh installs them." >&2
  exit 1
fi
# The program is a desktop window: without a display session it cannot start.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Vellora is built ($build/vellora) but cannot start here: it opens a desktop window and" >&2
  echo "this shell has no display (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "Run it inside an X11 or Wayland session, or on a virtual display:" >&2
  echo "  xvfb-run -a scripts/run.sh" >&2
  exit 1
fi
exec "$build/vellora" "$@"
