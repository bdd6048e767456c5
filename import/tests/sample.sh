#!/usr/bin/env bash
# scripts/run-sample, the body of `make run`: the sample folders arrive mapped, the broken one is named, and
# qdx2d is stopped afterwards, also when docfeeder fails. Usage: sample.sh <run-sample> <bin folder>
set -u
run_sample=$1
bin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/docfeeder-sample.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/run.out" ] && tail -40 "$work/run.out" >&2
  exit 1
}

ZELTROVA_SAMPLE_RUN=$work/run "$run_sample" "$bin" > "$work/run.out" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "run-sample ended with $rc"
for line in "== 3 documents received in $work/run/received" \
            "   Document.type = Invoice" "   Document.type = Correspondence" "   CustomerName = ACME Corporation" \
            "   CaptureStation = mailroom" "== docfeeder ended with exit code 0"; do
  grep -qxF -- "$line" "$work/run.out" || fail "missing line: $line"
done
grep -q '^Cannot read document, path: .*/import/sample/data/04-broken$' "$work/run.out" || fail "04-broken not named"
grep -q '^   The errors above about 04-broken are expected' "$work/run.out" || fail "04-broken's errors not called expected"
grep -q 'stopping on SIGTERM' "$work/run/qdx2d.log" || fail "qdx2d was not stopped"
[ "$(stat -c %a "$work/run/qdx2d.xml")" = 600 ] || fail "the configuration is not mode 0600"

# A docfeeder that fails: its exit code comes through and qdx2d is stopped all the same.
mkdir "$work/bin"
ln -s "$bin/qdx2d" "$work/bin/qdx2d"
printf '#!/bin/sh\necho "Failed to initialize, code: 3" >&2\nexit 2\n' > "$work/bin/docfeeder"
chmod +x "$work/bin/docfeeder"
ZELTROVA_SAMPLE_RUN=$work/run "$run_sample" "$work/bin" > "$work/run.out" 2>&1
rc=$?
[ "$rc" -eq 2 ] || fail "run-sample with a failing docfeeder ended with $rc, expected 2"
grep -q 'stopping on SIGTERM' "$work/run/qdx2d.log" || fail "qdx2d was not stopped after docfeeder failed"
grep -qxF "== 0 documents received in $work/run/received" "$work/run.out" || fail "documents arrived"
grep -q 'are expected' "$work/run.out" && fail "a failing docfeeder's errors called expected"
echo "run-sample: sample sent and shown, qdx2d stopped, also after a failing docfeeder"
