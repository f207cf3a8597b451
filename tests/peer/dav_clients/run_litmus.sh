#!/bin/sh
# litmus -k against a WebDAV server (see server_env.sh for the arguments).
# The basic, copymove and http suites must pass whole. The props and locks
# suites are reported only: the server keeps no dead properties (every
# PROPPATCH is refused, so propset, propmanyns and the propget that reads
# their values fail) and grants locks without keeping them (so a locked
# resource can be deleted by anyone, bogus lock tokens and If conditions are
# not refused, and the copy test finds its source already deleted by
# notowner_modify).
. "$(dirname "$0")/server_env.sh"
start_server "$@"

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
[ $status -eq 0 ] || fail "litmus"
exit 0
