#!/usr/bin/env bash
# lumbrixTest with its port held by another listener (a running qdx2d) fails with exit code 2; once qdx2d has
# stopped on SIGTERM (exit 0) and the port is free, the whole program passes with exit code 0.
# Usage: port_held.sh <lumbrixTest> <qdx2d>
set -u
. "$(dirname "$0")/../../qdx2d/qdx2d-start.sh"
lumbrix_test=$1
qdx2d=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/lumbrix-port.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
  exit 1
}

qdx2d_write_config "$work/qdx2d.xml" "$work/received" holder "$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"

qdx2d_start "$qdx2d" "$work/qdx2d.xml" "$work/qdx2d.out" "$work/qdx2d.err"
started=$?
pid=$qdx2d_pid
[ "$started" -eq 0 ] || fail "$qdx2d_error"
port=$qdx2d_port

mkdir "$work/tmp"
LUMBRIX_TEST_PORT=$port TMPDIR=$work/tmp "$lumbrix_test" > "$work/held.out" 2>&1
rc=$?
[ "$rc" -eq 2 ] || fail "lumbrixTest with port $port held ended with $rc, expected 2"
grep -q '!!!FAILURES!!!' "$work/held.out" || fail "lumbrixTest reported no failures"

kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 0 ] || fail "qdx2d ended with $rc on SIGTERM, expected 0"

LUMBRIX_TEST_PORT=$port TMPDIR=$work/tmp "$lumbrix_test" > "$work/free.out" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "lumbrixTest with port $port free ended with $rc, expected 0"
[ -z "$(ls -A "$work/tmp")" ] || fail "lumbrixTest left files behind: $(ls -A "$work/tmp")"
echo "lumbrixTest: exit 2 with the port held, 0 with it free; qdx2d: exit 0 on SIGTERM"
