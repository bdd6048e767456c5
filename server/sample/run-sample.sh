#!/bin/sh
# Runs the document server on a copy of the sample world: domain "demo" holds two received documents, which the
# server processes, backs up and sends; domain "branch" cannot reach its server and stays "Inactive".
#   run-sample.sh <ZeltrovaServer> [--check]
# Without --check the server runs in the foreground with its console menu (Q then Y, or Ctrl+C, ends it) and its
# web pages on http://127.0.0.1:${ZELTROVA_SAMPLE_PORT:-7740}/ (log in as admin, password sample). The console
# clears the screen for its menu, so once the server listens the address and the login are shown again below the
# menu and, on a terminal, in its title (the window's, a tab's or tmux's status line) for the rest of the run. Once
# the server has ended, the script says what was processed and where the logs, the backups and its scratch folder
# are (the copy stays there for a look). With --check it runs the same in the background, waits until both
# documents are sent, checks the monitoring lines, stops the server and removes the copy (for the tests).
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

# Once the server listens (it has shown its menu by then): the address with the port it took, and the login, below
# the menu and in the terminal's title.
remind() {
    i=0
    until listening; do
        i=$((i + 1))
        [ $i -lt 1200 ] || return 0
        sleep 0.1
    done
    server_port
    [ -t 1 ] && printf '\033]0;Zeltrova Server sample: %s/ (admin / sample)\007' "$base"
    printf '\n== Sample: web pages on %s/ (log in as admin, password sample); monitoring on %s/nagios\n\n' \
        "$base" "$base"
}

if [ "$mode" != "--check" ]; then
    export ZELTROVA_SERVER_LISTEN="127.0.0.1:${ZELTROVA_SAMPLE_PORT:-7740}"
    export ZELTROVA_SERVER_CHECK_MS=1000
    echo "Sample world and logs: $work"
    echo "Web pages: http://$ZELTROVA_SERVER_LISTEN/ (admin / sample)"
    echo "Monitoring: http://$ZELTROVA_SERVER_LISTEN/nagios"
    echo
    # The copy stays for a look afterwards; Ctrl+C ends the server, and this script goes on to sum up.
    trap - EXIT
    trap : INT
    [ -t 1 ] && printf '\033[22;0t'  # keeps the terminal's title, where the terminal can
    remind &
    reminder=$!
    code=0
    "$server" -CONFIG "$work/ZeltrovaServer.xml" || code=$?
    kill "$reminder" 2>/dev/null || true
    [ -t 1 ] && printf '\033[23;0t'
    processed=$(cat "$work"/logs/demo-*.log 2>/dev/null | grep -c "Document was processed." || true)
    sent=$(ls "$work/world/domains/demo/outbox" 2>/dev/null | wc -l)
    backups=$(ls "$work/backup/demo" 2>/dev/null | wc -l)
    echo
    echo "== The sample server has ended (exit code $code)."
    echo "   Domain demo: $processed documents processed, $backups backed up, $sent sent (to world/domains/demo/outbox)."
    echo "   Logs:    $work/logs (system-*.log: the server; demo-*.log, branch-*.log: each domain's documents)"
    echo "   Backups: $work/backup/demo (a folder per document)"
    echo "   Everything is in the scratch folder $work (world, configuration, registry store);"
    echo "   it stays until you remove it: rm -rf $work"
    exit "$code"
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
