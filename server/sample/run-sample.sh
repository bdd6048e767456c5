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
. "$sample/server-shell.sh"
server_scratch zeltrova-sample

cp -R "$sample/world" "$work/world"
sed "s|@SCRATCH@|$work|g" "$sample/ZeltrovaServer.xml.in" >"$work/ZeltrovaServer.xml"
chmod 600 "$work/ZeltrovaServer.xml"  # it holds the domains' passwords
"$server" -RegServer

if [ "$mode" != "--check" ]; then
    export ZELTROVA_SERVER_LISTEN="127.0.0.1:${ZELTROVA_SAMPLE_PORT:-7740}"
    export ZELTROVA_SERVER_CHECK_MS=1000
    echo "Sample world and logs: $work"
    echo "Web pages: http://$ZELTROVA_SERVER_LISTEN/ (admin / sample)"
    echo "Monitoring: http://$ZELTROVA_SERVER_LISTEN/nagios"
    echo
    # (exec keeps the scratch folder: the clean-up at the end of this script never runs)
    exec "$server" -CONFIG "$work/ZeltrovaServer.xml"
fi

export ZELTROVA_SERVER_LISTEN=127.0.0.1:0
export ZELTROVA_SERVER_CHECK_MS=50
"$server" -CONFIG "$work/ZeltrovaServer.xml" </dev/null >"$work/out" 2>&1 &
pid=$!
server_port || fail "the server did not start"
waitfor test -f "$work/world/domains/demo/outbox/2/document.xml" || fail "the documents were not sent"
waitfor line_is "/domain?name=demo" "1 1 0 0" || fail "demo is not connected with both documents sent"
line_is "" "1 1" || fail "application line"
[ "$(ls "$work/backup/demo" | wc -l)" -eq 2 ] || fail "expected two backups"
kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=
[ "$code" = 0 ] || fail "exit code $code"
echo ok
