#!/bin/sh
# Runs the document server on a copy of the sample world: domain "demo" holds two received documents, which the
# server processes, backs up and sends; domain "branch" cannot reach its server and stays "Inactive".
#   run-sample.sh <ZeltrovaServer> [--check]
# Without --check the server runs in the foreground with its console menu (Q then Y, or Ctrl+C, ends it) and its
# web pages on http://127.0.0.1:${ZELTROVA_SAMPLE_PORT:-7740}/ (log in as admin, password sample); the copy stays
# in a scratch folder for a look at the logs, the backups and the world. With --check it runs the same in the
# background, waits until both documents are sent, checks the monitoring lines, stops the server and removes
# the copy (for the tests).
set -eu
server=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
mode=${2:-}
sample=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zeltrova-sample.XXXXXX")

cp -R "$sample/world" "$scratch/world"
sed "s|@SCRATCH@|$scratch|g" "$sample/ZeltrovaServer.xml.in" >"$scratch/ZeltrovaServer.xml"
chmod 600 "$scratch/ZeltrovaServer.xml"  # it holds the domains' passwords

export ZELTROVA_REGISTRY_MACHINE="$scratch/etc/registry"
export ZELTROVA_CAPTURE_ROOT="$scratch/world"
"$server" -RegServer

if [ "$mode" != "--check" ]; then
    export ZELTROVA_SERVER_LISTEN="127.0.0.1:${ZELTROVA_SAMPLE_PORT:-7740}"
    export ZELTROVA_SERVER_CHECK_MS=1000
    echo "Sample world and logs: $scratch"
    echo "Web pages: http://$ZELTROVA_SERVER_LISTEN/ (admin / sample)"
    echo "Monitoring: http://$ZELTROVA_SERVER_LISTEN/nagios"
    echo
    exec "$server" -CONFIG "$scratch/ZeltrovaServer.xml"
fi

pid=
cleanup() {
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$scratch"/logs/*.log >&2 2>/dev/null || true; exit 1; }
logs=$scratch/logs
. "$sample/server-shell.sh"

export ZELTROVA_SERVER_LISTEN=127.0.0.1:0
export ZELTROVA_SERVER_CHECK_MS=50
"$server" -CONFIG "$scratch/ZeltrovaServer.xml" </dev/null >"$scratch/out" 2>&1 &
pid=$!
waitfor listening || fail "the server did not start"
port=$(syslog | sed -n 's/.*listening on port \([0-9]*\).*/\1/p' | head -1)
waitfor test -f "$scratch/world/domains/demo/outbox/2/document.xml" || fail "the documents were not sent"
waitfor line_is "/domain?name=demo" "1 1 0 0" || fail "demo is not connected with both documents sent"
line_is "" "1 1" || fail "application line"
[ "$(ls "$scratch/backup/demo" | wc -l)" -eq 2 ] || fail "expected two backups"
kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=
[ "$code" = 0 ] || fail "exit code $code"
echo ok
