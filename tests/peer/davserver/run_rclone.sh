#!/bin/sh
# An rclone round trip against the test server through an on-the-fly webdav
# remote: copy a tree up (a 20 MB file, an empty one, nested folders, names
# that need escaping), check it byte for byte, copy it back down, move a file
# and a folder, then purge.
. "$(dirname "$0")/server_env.sh"
start_server "$1"

cd "$WORK/home" || exit 1
fail() {
  echo "FAILED: $*"
  cat "$WORK/server.log"
  exit 1
}
rc() { rclone --config /dev/null --retries 1 --low-level-retries 1 "$@"; }
remote=":webdav,url='$URL':dst"

mkdir -p src/sub/deeper
head -c 20000000 /dev/urandom > src/big.bin
printf 'hello\n' > "src/sub/a file ü #1.txt"
printf 'x\n' > src/sub/deeper/x
: > src/empty

rc copy src "$remote" || fail "copy up"
rc check --download src "$remote" || fail "check after copy"
rc copy "$remote" down || fail "copy down"
diff -r src down || fail "the tree copied down differs"
cmp -s src/big.bin "$WORK/root/dst/big.bin" || fail "stored contents differ"

rc moveto "$remote/big.bin" "$remote/moved/big.bin" || fail "moveto"
[ -f "$WORK/root/dst/moved/big.bin" ] && [ ! -e "$WORK/root/dst/big.bin" ] || fail "moveto result"
rc move "$remote/sub" "$remote/sub2" || fail "move folder"
rc lsf -R "$remote" > listing.txt || fail "lsf"
cat listing.txt
grep -q '^sub2/a file ü #1.txt$' listing.txt || fail "moved folder listing"
rc purge "$remote" || fail "purge"
[ ! -e "$WORK/root/dst" ] || fail "purge left the folder"
echo "rclone round trip passed"
