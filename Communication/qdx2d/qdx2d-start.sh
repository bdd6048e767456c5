# Shell helpers for scripts and tests that run qdx2d: source it, then
#   qdx2d_write_config <config file> <output folder> <user> <password> [<more elements>]
# writes a configuration (mode 0600) for one login on 127.0.0.1 with a port that qdx2d picks (and the elements
# given, such as <Limits .../>), and
#   qdx2d_start <qdx2d> <config file> <stdout file> <stderr file>
# starts qdx2d in the background and waits (up to 10 s) until it reports the port it listens on. On success it
# answers 0 with qdx2d_pid and qdx2d_port set; else 1 with the reason in qdx2d_error (qdx2d_pid is empty when
# qdx2d has already ended, else the caller stops it).
qdx2d_write_config() {
  (umask 077 && cat > "$1" <<XML
<?xml version="1.0"?>
<Qdx2d>
 <Listen address="127.0.0.1" port="0"/>
 <Output folder="$2"/>${5:+
 $5}
 <Login user="$3" password="$4"/>
</Qdx2d>
XML
  ) && chmod 600 "$1"
}

qdx2d_start() {
  local program=$1 config=$2 out=$3 err=$4
  qdx2d_port=
  qdx2d_error=
  "$program" "$config" > "$out" 2> "$err" &
  qdx2d_pid=$!
  for _ in $(seq 1 500); do
    qdx2d_port=$(sed -n 's/^qdx2d: listening on .* port \([0-9][0-9]*\)$/\1/p' "$out")
    [ -n "$qdx2d_port" ] && return 0
    if ! kill -0 "$qdx2d_pid" 2>/dev/null; then
      wait "$qdx2d_pid" 2>/dev/null
      qdx2d_pid=
      qdx2d_error="qdx2d ended before it listened"
      return 1
    fi
    sleep 0.02
  done
  qdx2d_error="qdx2d did not report its port"
  return 1
}
