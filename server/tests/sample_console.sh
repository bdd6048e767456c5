#!/bin/sh
# The server sample as a newcomer runs it, on a terminal (script(1) gives it one): the console clears the screen for
# its menu, and after that clear the web address, with the port that the server took, and the login stand below the
# menu and in the terminal's title; Q then Y ends the server, and the summary follows.
#   sample_console.sh <ZeltrovaServer>
set -eu
server=$1
sample=$(cd "$(dirname "$0")/../sample" && pwd)
tmp=$(mktemp -d)
runner=
# The server of a sample that failed goes with the terminal that script(1) gave it; its files, once it has gone.
cleanup() {
    if [ -n "$runner" ]; then
        kill "$runner" 2>/dev/null || true
        for server_pid in $(pgrep -f -- "-CONFIG $tmp/" || true); do
            kill -KILL "$server_pid" 2>/dev/null || true
        done
        wait "$runner" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    echo "== what the terminal showed:" >&2
    cat -v "$tmp/out" >&2
    exit 1
}
# Waits up to 2 minutes for the command to succeed.
waitfor() {
    deadline=$(($(date +%s) + 120))
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}
ended() { ! kill -0 "$runner" 2>/dev/null; }

mkfifo "$tmp/keys"
# The sample keeps its scratch folder for a look afterwards: it goes with ours.
TMPDIR=$tmp ZELTROVA_SAMPLE_PORT=0 script -qec "sh '$sample/run-sample.sh' '$server'" /dev/null <"$tmp/keys" \
    >"$tmp/out" 2>&1 &
runner=$!
exec 3>"$tmp/keys"

note="== Sample: web pages on http://127.0.0.1:[1-9][0-9]*/ (log in as admin, password sample)"
waitfor grep -q "$note" "$tmp/out" || fail "no address and login after the menu"
port=$(sed -n 's|.*== Sample: web pages on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$tmp/out" | head -1)
grep -q "listening on port $port " "$tmp"/zeltrova-sample.*/logs/system-*.log ||
    fail "port $port is not the one the server took"
esc=$(printf '\033')
cleared=$(grep -ab "$esc\[2J" "$tmp/out" | tail -1 | cut -d: -f1)
shown=$(grep -ab "$note" "$tmp/out" | tail -1 | cut -d: -f1)
[ -n "$cleared" ] || fail "the console did not clear the screen"
[ "$shown" -gt "$cleared" ] || fail "the address is shown before the console cleared the screen"
grep -q "$esc]0;Zeltrova Server sample: http://127.0.0.1:$port/ (admin / sample)" "$tmp/out" ||
    fail "the terminal's title does not show the address and the login"

printf 'qy' >&3
exec 3>&-
waitfor ended || fail "the sample did not end"
code=0
wait "$runner" || code=$?
runner=
[ "$code" = 0 ] || fail "the sample ended with $code"
grep -q "== The sample server has ended (exit code 0)." "$tmp/out" || fail "no summary"
echo ok
