# Shell helpers for scripts that run the document server: the sample run and the end-to-end checks source this
# file after setting $logs (the server's log folder); line_is also needs $port (its web port).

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
# True when the monitoring line /nagios<suffix> reads the text given.
line_is() { test "$(curl -s "http://127.0.0.1:$port/nagios$1")" = "$2"; }
