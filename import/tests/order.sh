#!/usr/bin/env bash
# docfeeder sends a folder's pages while qdx2d still stores the folder before it: what it prints keeps each
# folder's lines together, in the order of the folders, and they are stored in that order; a document that qdx2d
# refuses stops the run, and the folder after it (whose pages were already on their way) is neither stored nor
# named. Usage: order.sh <docfeeder> <qdx2d>
docfeeder=$1
qdx2d=$2
. "$(dirname "$0")/e2e-common.sh"

start_qdx2d '<Limits documentPages="2"/>'

data=$work/data
for name in a b c d; do make_document "$data/$name" invoice Source=$name; done
run_feeder ordered "$(connection)" "$data" -d
[ "$rc" -eq 0 ] || fail "docfeeder ended with $rc"
[ ! -s "$work/ordered.err" ] || fail "docfeeder printed errors"
expected="Authorization response: 0"
for name in a b c d; do
  expected+=$'\nQueue status 2     1\nQueue status 2     2\nDocument set was succefully sent'
done
# The rates vary from run to run.
[ "$(sed -E 's| <- [0-9.]+kb/s $||' "$work/ordered.out")" = "$expected" ] ||
  fail "the lines of the folders are not each together and in order"
mapfile -t folders < <(received_folders)
[ "${#folders[@]}" -eq 4 ] || fail "qdx2d stored ${#folders[@]} documents, expected 4"
i=0
for name in a b c d; do
  [ "$(attribute "${folders[$i]}" Source)" = $name ] || fail "stored document $((i + 1)) is not $name"
  i=$((i + 1))
done

# e has a page more than qdx2d takes; f follows it.
refused=$work/refused
make_document "$refused/d" invoice Source=d2
make_document "$refused/e" invoice Source=e
make_document "$refused/f" invoice Source=f
printf 'third page\n' > "$refused/e/p3.txt"
sed -i 's|</Files>|<File name="p3.txt" mimeType="text/plain" pageNumber="3"/></Files>|' "$refused/e/document.xml"
run_feeder refused "$(connection)" "$refused" -d
[ "$rc" -eq 0 ] || fail "docfeeder with a refused document ended with $rc"
[ "$(head -n 1 "$work/refused.err")" = "Cannot send document, path: $refused/e, return code: 6" ] ||
  fail "the refusal is not reported first"
grep -q "^Reason: .*the document has 3 pages; this server takes at most 2 per document" "$work/refused.err" ||
  fail "the server's reason is not reported"
! grep -q "$refused/f" "$work/refused.out" "$work/refused.err" || fail "the folder after the refused one was named"
grep -q 'abandoned by the client: Not sent: the document before it was not acknowledged' "$work"/qdx2d.* ||
  fail "f was not on its way when e was refused"
[ "$(grep -cx 'Document set was succefully sent' "$work/refused.out")" -eq 1 ] || fail "not only d was sent"
mapfile -t folders < <(received_folders)
[ "${#folders[@]}" -eq 5 ] || fail "qdx2d holds ${#folders[@]} documents, expected 5 (f must not be stored)"
[ "$(attribute "${folders[4]}" Source)" = d2 ] || fail "the last stored document is not d"
stop_qdx2d
echo "docfeeder: folders stored and reported in order; a refusal stops the run before the next folder is stored"
