#!/usr/bin/env bash
# docfeeder against a running qdx2d: with -d over folders a, b (a page file missing) and c, a arrives, the run
# stops at b, which is named, and c is not read; the mapping file's rules show in the folders that qdx2d wrote; a
# single folder without -d; a send that the server refuses.
# Usage: send.sh <docfeeder> <qdx2d>
docfeeder=$1
qdx2d=$2
. "$(dirname "$0")/e2e-common.sh"

data=$work/data
make_document "$data/a" invoice Source=a Customer=ACME Note=kept ''=dropped
make_document "$data/b" invoice Source=b Customer=ACME
rm "$data/b/p2.bin"
make_document "$data/c" letter Source=c Customer=Other
# A mapping file named first and overridden by the second -m.
cat > "$work/ignored.xml" <<'XML'
<Mapping><Attribute src="Source" trg="Ignored"/></Mapping>
XML
cat > "$work/mapping.xml" <<'XML'
<?xml version="1.0"?>
<Mapping>
  <Attribute src="Document.type" trg="unused">
    <Value src="invoice" trg="bill"/>
  </Attribute>
  <Attribute src="Customer" trg="client">
    <Value src="ACME" trg="Acme Corporation"/>
  </Attribute>
</Mapping>
XML

start_qdx2d
run_feeder dir "$(connection)" "$data" -d -m "$work/ignored.xml" -m "$work/mapping.xml"
[ "$rc" -eq 0 ] || fail "docfeeder -d ended with $rc"
grep -qF "Missing file: $data/b/p2.bin" "$work/dir.err" || fail "the reason for b is not printed"
[ "$(tail -n 1 "$work/dir.err")" = "Cannot read document, path: $data/b" ] || fail "the run did not stop at b"
! grep -q "$data/c" "$work/dir.out" "$work/dir.err" || fail "c was named"
expect_line "$work/dir.out" "Authorization response: 0"
[ "$(grep -cx 'Document set was succefully sent' "$work/dir.out")" -eq 1 ] || fail "not one document sent"
grep -q "^Queue status 2     2 <- [0-9.]*kb/s $" "$work/dir.out" || fail "no queue status for the second page"

mapfile -t folders < <(received_folders)
[ "${#folders[@]}" -eq 1 ] || fail "qdx2d stored ${#folders[@]} documents, expected 1"
a=${folders[0]}
[ "$(attribute "$a" Source)" = a ] || fail "the stored document is not a"

# Without -d the data is one folder: c, through the same mapping.
run_feeder single "$(connection)" "$data/c" -m "$work/mapping.xml"
[ "$rc" -eq 0 ] || fail "docfeeder on one folder ended with $rc"
mapfile -t folders < <(received_folders)
[ "${#folders[@]}" -eq 2 ] || fail "the single folder did not arrive"
c=${folders[1]}
[ "$(attribute "$c" Source)" = c ] || fail "the second stored document is not c"
# Mapping: type translated, Customer renamed to client with its value translated or kept.
[ "$(attribute "$a" Document.type)" = bill ] || fail "a's type was not translated: $(attribute "$a" Document.type)"
[ "$(attribute "$c" Document.type)" = letter ] || fail "c's type changed"
[ "$(attribute "$a" client)" = "Acme Corporation" ] || fail "a's client is '$(attribute "$a" client)'"
[ "$(attribute "$c" client)" = Other ] || fail "c's client is '$(attribute "$c" client)'"
[ "$(attribute "$a" Note)" = kept ] || fail "a's Note is lost"
! has_attribute "$a" Ignored || fail "a was mapped by the first -m"
for f in "$a" "$c"; do
  ! has_attribute "$f" Customer || fail "$f still has Customer"
  ! has_attribute "$f" "" || fail "$f kept an attribute without a name"
done
# The pages arrive whole, in order.
for pair in "$a:$data/a" "$c:$data/c"; do
  stored=${pair%%:*} source=${pair#*:}
  cmp -s "$stored/page-0001.txt" "$source/p1.txt" || fail "$stored: page 1 differs"
  cmp -s "$stored/page-0002.bin" "$source/p2.bin" || fail "$stored: page 2 differs"
done

# A broken folder without -d is named and nothing is sent.
run_feeder single-broken "$(connection)" "$data/b"
[ "$rc" -eq 0 ] || fail "docfeeder on a broken folder ended with $rc"
expect_line "$work/single-broken.err" "Cannot read document, path: $data/b"
[ "$(received_folders | wc -l)" -eq 2 ] || fail "something arrived from the broken folder"

# A send that the server refuses (a file stands where its work folder was) stops the run there; the exit code stays
# 0.
rm -rf "$received/.incoming"
touch "$received/.incoming"
run_feeder refused "$(connection)" "$data" -d
[ "$rc" -eq 0 ] || fail "docfeeder with a refused send ended with $rc"
expect_line "$work/refused.out" "Failed to sent document set"
# The server's reason follows on a line of its own.
[ "$(head -n 1 "$work/refused.err")" = "Cannot send document, path: $data/a, return code: 6" ] ||
  fail "a refused send is not reported first"
grep -qx 'Reason: The server refused the document: cannot .*\.incoming.*: Not a directory' "$work/refused.err" ||
  fail "the server's reason is not reported: $(cat "$work/refused.err")"
[ "$(wc -l < "$work/refused.err")" -eq 2 ] || fail "a refused send is not reported alone (b and c must not be read)"
[ "$(received_folders | wc -l)" -eq 2 ] || fail "something arrived after the refusal"

stop_qdx2d
echo "docfeeder: -d sends a mapped and stops at b; single folders; a refusal stops the run"
