#!/usr/bin/env bash
# docfeeder with a document whose attribute is larger than one QDX2 frame: nothing of it is sent, the reason names
# the limit, the connection was not broken (the document before it arrived whole), and the run stops there like
# after any refused send. A run over more folders than it may hold files open sends them all.
# Usage: limits.sh <docfeeder> <qdx2d>
docfeeder=$1
qdx2d=$2
. "$(dirname "$0")/e2e-common.sh"

data=$work/data
make_document "$data/a" invoice Source=a
make_document "$data/b" invoice Source=b Note="$(head -c 2097152 /dev/zero | tr '\0' x)"
make_document "$data/c" invoice Source=c

start_qdx2d
run_feeder big "$(connection)" "$data" -d
[ "$rc" -eq 0 ] || fail "docfeeder ended with $rc"
grep -qxE "Log, status=7, Document not sent: the document's identifiers, type and attributes take 2[0-9]{6} bytes in one frame; the server takes at most 1052672 \(1 MiB \+ 4 KiB\)" "$work/big.err" ||
  fail "the reason does not name the limit"
expect_line "$work/big.err" "Cannot send document, path: $data/b, return code: 7"
! grep -q "connection closed" "$work/big.err" || fail "the connection broke"
mapfile -t folders < <(received_folders)
[ "${#folders[@]}" -eq 1 ] || fail "qdx2d stored ${#folders[@]} documents, expected 1"
[ "$(attribute "${folders[0]}" Source)" = a ] || fail "the stored document is not a"

# Each document folder is held open from its load to its send: a run over more folders than the process may
# hold files open still sends them all.
many=$work/many
for i in $(seq -w 1 40); do make_document "$many/d$i" invoice Source="$i"; done
(ulimit -n 32 && exec "$docfeeder" "$(connection)" "$many" -d > "$work/many.out" 2> "$work/many.err")
rc=$?
[ "$rc" -eq 0 ] || fail "docfeeder over 40 folders ended with $rc"
[ "$(grep -cx 'Document set was succefully sent' "$work/many.out")" -eq 40 ] ||
  fail "not all 40 folders were sent with 32 open files at most"
stop_qdx2d
echo "docfeeder: a document larger than a frame is refused before sending, naming the limit; many folders in a run"
