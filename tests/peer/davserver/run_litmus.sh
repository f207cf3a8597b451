#!/bin/sh
# litmus -k against the test server. Fails when a test of the basic, copymove
# or http suites fails. The props and locks suites are reported only: the
# server keeps no dead properties (every PROPPATCH is refused) and grants
# locks without keeping them (no request is refused because of a lock, no If
# header is evaluated), which those suites expect.
. "$(dirname "$0")/server_env.sh"
start_server "$1"

cd "$WORK/home" || exit 1
litmus -k "$URL" > litmus.out 2>&1
cat litmus.out

status=0
for suite in basic copymove http; do
  line=$(grep "summary for \`$suite'" litmus.out)
  if [ -z "$line" ]; then
    echo "FAILED: suite $suite did not run"
    status=1
  elif ! echo "$line" | grep -q ' 0 failed'; then
    echo "FAILED: suite $suite: $line"
    status=1
  fi
done
for suite in props locks; do
  echo "reported only: $(grep "summary for \`$suite'" litmus.out)"
done
[ $status -eq 0 ] || cat "$WORK/server.log"
exit $status
