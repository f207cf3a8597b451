#!/bin/sh
# rclone against a WebDAV server (see server_env.sh for the arguments)
# through an on-the-fly webdav remote: a tree with UTF-8 names (and a 20 MB
# file, an empty one, nested folders) copied up and checked byte for byte,
# copied back down and checked the other way, then a file and a folder moved
# and everything purged.
. "$(dirname "$0")/server_env.sh"
start_server "$@"

cd "$WORK/home" || exit 1
rc() { rclone --config /dev/null --retries 1 --low-level-retries 1 "$@"; }
remote=":webdav,url='$URL':dst"

mkdir -p "src/Ünïcödé/deeper/日本語" "src/sub/deeper"
head -c 20000000 /dev/urandom > src/big.bin
printf 'hello\n' > "src/Ünïcödé/a file ü #1.txt"
printf 'naïve café\n' > "src/Ünïcödé/deeper/日本語/ファイル.txt"
printf 'emoji\n' > "src/sub/😀 smile.txt"
printf 'x\n' > src/sub/deeper/x
: > src/empty

rc copy src "$remote" || fail "copy up"
rc check --download src "$remote" || fail "check after copy up"
rc copy "$remote" down || fail "copy down"
rc check --download down "$remote" || fail "check after copy down"
diff -r src down || fail "the tree copied down differs"
if [ -n "$STORE" ]; then
  cmp -s src/big.bin "$STORE/dst/big.bin" || fail "stored contents differ"
  cmp -s "src/Ünïcödé/deeper/日本語/ファイル.txt" "$STORE/dst/Ünïcödé/deeper/日本語/ファイル.txt" ||
    fail "a UTF-8 name was not stored as such"
fi

rc moveto "$remote/big.bin" "$remote/moved/big.bin" || fail "moveto"
if [ -n "$STORE" ]; then
  [ -f "$STORE/dst/moved/big.bin" ] && [ ! -e "$STORE/dst/big.bin" ] || fail "moveto result"
fi
rc move "$remote/sub" "$remote/sub2" || fail "move folder"
rc lsf -R "$remote" > listing.txt || fail "lsf"
cat listing.txt
grep -q '^moved/big.bin$' listing.txt || fail "moved file listing"
grep -q '^sub2/😀 smile.txt$' listing.txt || fail "moved folder listing"
grep -q '^sub2/deeper/x$' listing.txt || fail "moved nested folder listing"
grep -q '^big.bin$' listing.txt && fail "the moved file is still there"
rc purge "$remote" || fail "purge"
rc lsf "$remote" 2>/dev/null | grep -q . && fail "purge left something"
[ -n "$STORE" ] && [ -e "$STORE/dst" ] && fail "purge left the folder"
echo "rclone round trip passed"
