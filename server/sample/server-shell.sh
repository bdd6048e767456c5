# Shell helpers for scripts that run the document server: the sample run and the end-to-end checks source this file.

# server_scratch <name>: makes the scratch folder $work (under $TMPDIR, else /tmp) and puts the server's registry
# store (etc/registry), its world folder (world) and, by $logs, its log folder (logs) in it. At the end of the
# script the server in $pid, if any, is killed and $work removed, unless KEEP_WORK is set.
server_scratch() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    logs=$work/logs
    pid=
    export ZELTROVA_REGISTRY_MACHINE="$work/etc/registry"
    export ZELTROVA_CAPTURE_ROOT="$work/world"
    trap server_cleanup EXIT
}
server_cleanup() {
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
# Ends the script: FAIL with the reason, then what the server printed ($work/out, $work/err) and logged.
fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/out "$work"/err "$logs"/*.log; do
        [ -f "$f" ] && { echo "== $f" >&2; cat "$f" >&2; }
    done
    exit 1
}

# Runs the command until it succeeds, for at most 20 seconds.
waitfor() {
    i=0
    until "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        [ $i -lt 400 ] || return 1
        sleep 0.05
    done
}
syslog() { cat "$logs"/system-*.log 2>/dev/null || true; }
listening() { syslog | grep -q "listening on port"; }
# Waits until the server has logged its web port; then $port holds it and $base its address. False when it does not.
server_port() {
    waitfor listening || return 1
    port=$(syslog | sed -n 's/.*listening on port \([0-9]*\).*/\1/p' | head -1)
    base="http://127.0.0.1:$port"
}
# True when the monitoring line /nagios<suffix> reads the text given.
line_is() { test "$(curl -s "http://127.0.0.1:$port/nagios$1")" = "$2"; }
