#!/usr/bin/env bash
# docfeeder cannot log in: a wrong password and a stopped server each end with exit code 2 and the
# init-failure line (for the stopped server followed by its reason), and nothing is stored.
# Usage: failures.sh <docfeeder> <qdx2d>
docfeeder=$1
qdx2d=$2
. "$(dirname "$0")/e2e-common.sh"

make_document "$work/data/a" invoice Source=a
start_qdx2d

run_feeder wrong "$(connection "not-$password")" "$work/data" -d
[ "$rc" -eq 2 ] || fail "wrong password: exit $rc, expected 2"
expected="Authorization response: 3
 - message: wrong user or password
Failed to initialize, code: 3"
[ "$(cat "$work/wrong.err")" = "$expected" ] || fail "wrong password: unexpected standard error"
! grep -q "$password" "$work/wrong.out" "$work/wrong.err" "$work/qdx2d.out" "$work/qdx2d.err" ||
  fail "a password was printed"
[ "$(received_folders | wc -l)" -eq 0 ] || fail "a document arrived without a login"

stop_qdx2d
run_feeder stopped "$(connection)" "$work/data" -d
[ "$rc" -eq 2 ] || fail "stopped server: exit $rc, expected 2"
expected="Failed to initialize, code: 2
Reason: connect: Connection refused"
[ "$(cat "$work/stopped.err")" = "$expected" ] || fail "stopped server: unexpected standard error"
[ ! -s "$work/stopped.out" ] || fail "stopped server: printed on standard output"
[ "$(received_folders | wc -l)" -eq 0 ] || fail "a document arrived at a stopped server"
echo "docfeeder: wrong password and stopped server end with exit 2 and the init-failure line"
