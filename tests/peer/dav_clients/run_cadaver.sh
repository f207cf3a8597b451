#!/bin/sh
# A scripted cadaver session against a WebDAV server (see server_env.sh for
# the arguments): folders, upload, listing, copy, move, lock, download,
# properties, delete, a name that needs escaping, and a move or copy into its
# own subtree that must be refused.
. "$(dirname "$0")/server_env.sh"
start_server "$@"

cd "$WORK/home" || exit 1
printf 'hello cadaver\n' > local.txt
cadaver "$URL" > cadaver.out 2>&1 <<'CMDS'
mkcol docs
cd docs
put local.txt a.txt
put local.txt "my file ü.txt"
ls
copy a.txt b.txt
move b.txt c.txt
lock a.txt
unlock a.txt
get c.txt back.txt
propget a.txt
delete a.txt
cd ..
move docs docs/inner
copy docs docs/inner
ls docs
quit
CMDS
cat cadaver.out

[ "$(grep -c 'succeeded' cadaver.out)" -eq 11 ] || fail "not every operation succeeded"
[ "$(grep -c '403 Forbidden' cadaver.out)" -eq 2 ] || fail "a move or copy into its own subtree was not refused"
grep -q 'getcontentlength = 14' cadaver.out || fail "propget"
grep -q 'my file ü.txt' cadaver.out || fail "the escaped name is not listed"
cmp -s back.txt local.txt || fail "downloaded contents differ"
if [ -n "$STORE" ]; then
  root="$STORE"
  cmp -s "$root/docs/c.txt" local.txt || fail "copied contents differ"
  cmp -s "$root/docs/my file ü.txt" local.txt || fail "the escaped name was not stored as such"
  [ ! -e "$root/docs/a.txt" ] && [ ! -e "$root/docs/b.txt" ] || fail "delete or move left a file"
  [ ! -e "$root/docs/inner" ] || fail "the refused move or copy created something"
fi
grep -q 'MOVE /[^ ]*/docs/\{0,1\} -> 403' "$LOG" || fail "the refused move is not in the request log"
echo "cadaver session passed"
