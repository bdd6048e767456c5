#!/bin/sh
# Two processes on one repository folder: while one holds it, a second open is refused with its reason; a sqlite3
# shell holding a read transaction makes a commit wait but loses nothing.
set -eu
probe=$1
work=$(mktemp -d)
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Waits (bounded) until the file holds the line.
wait_for_line() {
  i=0
  while ! grep -qx "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le 300 ] || fail "no '$2' in $1"
    sleep 0.1
  done
}
repo=$work/repository
"$probe" "$repo"

mkfifo "$work/in"
"$probe" "$repo" hold <"$work/in" >"$work/hold.out" &
holder=$!
exec 3>"$work/in"
wait_for_line "$work/hold.out" open
if "$probe" "$repo" 2>"$work/err"; then fail "a second process opened the folder"; fi
grep -q "Repository is in use: $repo\$" "$work/err" || fail "no 'Repository is in use' message"
grep -q "Cannot open repository: $repo\$" "$work/err" || fail "no 'Cannot open repository' message"
exec 3>&-
wait "$holder" || fail "the holder failed"
holder=
"$probe" "$repo" || fail "the folder stayed locked after its owner ended"

(echo "BEGIN; SELECT 'reading', count(*) FROM dbDocument;"; sleep 1; echo "COMMIT;") | sqlite3 "$repo/db" >"$work/reader.out" &
reader=$!
wait_for_line "$work/reader.out" "reading|0"
"$probe" "$repo" write 2>"$work/err" || { cat "$work/err" >&2; fail "the commit failed while a reader held the database"; }
wait "$reader"
[ "$(sqlite3 "$repo/db" 'select count(*) from dbDocument')" = 1 ] || fail "the document is not stored"
[ "$(sqlite3 "$repo/db" 'pragma integrity_check')" = ok ] || fail "integrity check"
echo ok
