#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#
#   bash scripts/test.sh [--sanitize] [ctest arguments...]
#
# --sanitize (or VELLORA_SANITIZE=ON in the environment) builds in build-asan
# with AddressSanitizer and UBSan and runs the same suite there; any
# sanitizer report ends the test that caused it (ctest sets the sanitizer's
# options, tests/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=${VELLORA_SANITIZE:-OFF}
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=ON
  shift
fi
bash scripts/setup.sh
case "${sanitize,,}" in
  off | 0 | no | false | "")
    build=${VELLORA_BUILD_DIR:-build}
    sanitize=OFF
    ;;
  *)
    build=${VELLORA_BUILD_DIR:-build-asan}
    sanitize=ON
    ;;
esac
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLORA_TESTS=ON \
  -DVELLORA_SANITIZE="$sanitize" >/dev/null
cmake --build "$build"
jobs=$(nproc)
cd "$build"
ctest --output-on-failure --timeout 1800 -j "$jobs" "$@"
