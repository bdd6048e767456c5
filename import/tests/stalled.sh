#!/usr/bin/env bash
# docfeeder against a qdx2d that stops (SIGSTOP) in the middle of a page: docfeeder ends by itself after its send
# time-out, says why, and exits 0 like any stopped run. Usage: stalled.sh <docfeeder> <qdx2d>
docfeeder=$1
qdx2d=$2
. "$(dirname "$0")/e2e-common.sh"

# One page far larger than the socket buffers; sparse, so it costs no disk on this side.
doc=$work/data/big
mkdir -p "$doc"
truncate -s 1G "$doc/big.bin"
cat > "$doc/document.xml" <<'XML'
<?xml version="1.0"?>
<Document><Attributes><Attribute name="Document.type" value="invoice"/></Attributes>
<Files><File name="big.bin" mimeType="application/octet-stream" pageNumber="1"/></Files></Document>
XML

start_qdx2d
"$docfeeder" "$(connection);timeout=3" "$doc" > "$work/feeder.out" 2> "$work/feeder.err" &
feeder=$!
# Once the page has begun to arrive, the server stops.
for _ in $(seq 1 1000); do
  compgen -G "$received/.incoming/lumbrix-page-*" > /dev/null && break
  sleep 0.01
done
compgen -G "$received/.incoming/lumbrix-page-*" > /dev/null || fail "the page never began to arrive"
kill -STOP "$qdx2d_pid"

ended=
for _ in $(seq 1 600); do
  kill -0 "$feeder" 2> /dev/null || { ended=1; break; }
  sleep 0.1
done
if [ -z "$ended" ]; then
  kill -KILL "$feeder"
  wait "$feeder"
  fail "docfeeder still waited a minute after the server stopped"
fi
wait "$feeder"
rc=$?
kill -CONT "$qdx2d_pid"
[ "$rc" -eq 0 ] || fail "docfeeder ended with $rc"
expect_line "$work/feeder.err" "Error, status=5, the server took no data for 3 s; the connection was given up"
expect_line "$work/feeder.err" "Cannot send document, path: $doc, return code: 5"
[ "$(received_folders | wc -l)" -eq 0 ] || fail "a document was stored"
stop_qdx2d
echo "docfeeder: a stopped server ends the send after the time-out, with the reason"
