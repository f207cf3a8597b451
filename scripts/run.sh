#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${VELLORA_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORA_TESTS=OFF >/dev/null
cmake --build "$build"
if [ ! -x "$build/vellora" ]; then
  echo "The desktop application is not part of this build yet: the core libraries build, and" >&2
  echo "scripts/test.sh runs what exists. The window arrives with the start-up work." >&2
  exit 1
fi
exec "$build/vellora" "$@"
