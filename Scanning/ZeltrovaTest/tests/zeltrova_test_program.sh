#!/usr/bin/env bash
# Drives the client self-check program: its runner modes, its exit codes and its start-up failure.
set -u
program="$1"
here=$(cd "$(dirname "$0")/.." && pwd)
# Set up as an installation would have it, in a scratch folder $work.
. "$here/self-check-shell.sh"
zeltrova_test_scratch

passed=0
failed=0
check() {  # check <name> <condition...>
    local name="$1"
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name"
        echo "--- output:"; cat "$work/out"; echo "--- errors:"; cat "$work/err"
    fi
}
run() {  # run <arguments...>: exit code in $rc, output in out and err
    "$program" "$@" >"$work/out" 2>"$work/err"
    rc=$?
}

run /AUTO
check "/AUTO passes every suite" test "$rc" -eq 0
check "/AUTO uses the text runner" grep -q '^OK (' "$work/out"
check "/AUTO shows no notice" bash -c "! grep -q 'dialog runner' '$work/err'"
check "the scratch folder is made" test -d "$work/tmp/ZeltrovaTestRepository"

run first /auto last
check "/auto anywhere selects the text runner" test "$rc" -eq 0
check "/auto shows no notice" bash -c "! grep -q 'dialog runner' '$work/err'"

touch "$work/tmp/ZeltrovaTestRepository/left-over"
run /Auto
check "/Auto runs the text runner after a notice" test "$rc" -eq 0
check "/Auto gives the notice" grep -q 'The dialog runner is not available on this platform' "$work/err"
check "the scratch folder is emptied at start" test ! -e "$work/tmp/ZeltrovaTestRepository/left-over"

ZELTROVA_CAPTURE_ROOT= run /AUTO
check "without the capture application a check fails: exit 2" test "$rc" -eq 2
check "the failing suite is the automation one" grep -q 'TestCOM::testStartCOM' "$work/out"
check "the failure tells why" grep -q 'Unknown ProgID Quennmark.Zeltrova: CO_E_CLASSSTRING' "$work/out"

# By hand, as the README says: the same set-up in a scratch folder of its own, which goes afterwards.
"$here/run-zeltrova-test.sh" "$program" >"$work/out" 2>"$work/err"
rc=$?
check "run-zeltrova-test.sh passes every suite" test "$rc" -eq 0
check "run-zeltrova-test.sh uses the text runner" grep -q '^OK (' "$work/out"
check "run-zeltrova-test.sh leaves nothing behind" bash -c "! ls '$work/tmp' | grep -q '^zeltrova-test\.'"

rm "$work/bin/Zeltrova.xml"
run /AUTO
check "a missing system configuration ends with 1" test "$rc" -eq 1
check "no suite runs without the configuration" bash -c "! grep -q 'OK (' '$work/out'"
check "the failure names the file" grep -q "Failed to read configuration: $work/bin/Zeltrova.xml" "$work/err"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
