# Shared by the end-to-end scripts: a scratch folder, a qdx2d on a loopback port of its own choosing, document
# folders and a look into what qdx2d wrote. Source it after setting docfeeder and qdx2d.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../../Communication/qdx2d/qdx2d-start.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/docfeeder-e2e.XXXXXX")
qdx2d_pid=
cleanup() {
  # A stopped server takes no SIGTERM until it runs again.
  [ -n "$qdx2d_pid" ] && kill -CONT "$qdx2d_pid" 2>/dev/null && kill "$qdx2d_pid" 2>/dev/null && wait "$qdx2d_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; tail -30 "$f" >&2; }; done
  exit 1
}

# The login qdx2d accepts; the password is made up per run.
user=feeder
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
received=$work/received

# Starts qdx2d on 127.0.0.1 with a port it picks (and the configuration elements given, if any); sets port and
# qdx2d_pid.
start_qdx2d() {
  qdx2d_write_config "$work/qdx2d.xml" "$received" "$user" "$password" "${1:-}"
  qdx2d_start "$qdx2d" "$work/qdx2d.xml" "$work/qdx2d.out" "$work/qdx2d.err" || fail "$qdx2d_error"
  port=$qdx2d_port
}

# Stops qdx2d with SIGTERM and checks that it ended cleanly.
stop_qdx2d() {
  kill -TERM "$qdx2d_pid"
  wait "$qdx2d_pid"
  local rc=$?
  qdx2d_pid=
  [ "$rc" -eq 0 ] || fail "qdx2d ended with $rc on SIGTERM"
}

connection() { echo "server=127.0.0.1;port=$port;user=$user;password=${1:-$password}"; }

# Runs docfeeder with the given arguments; its output in $work/<name>.out and .err, its exit code in rc.
run_feeder() {
  local name=$1
  shift
  "$docfeeder" "$@" > "$work/$name.out" 2> "$work/$name.err"
  rc=$?
}

# make_document <folder> <type> <name=value>... : a document folder with two text pages.
make_document() {
  local folder=$1 type=$2
  shift 2
  mkdir -p "$folder"
  printf 'first page of %s\n' "$folder" > "$folder/p1.txt"
  head -c 200000 /dev/urandom > "$folder/p2.bin"
  {
    echo '<?xml version="1.0"?>'
    echo '<Document><Attributes>'
    echo "<Attribute name=\"Document.type\" value=\"$type\"/>"
    for pair in "$@"; do echo "<Attribute name=\"${pair%%=*}\" value=\"${pair#*=}\"/>"; done
    echo '</Attributes><Files>'
    echo '<File name="p1.txt" mimeType="text/plain" pageNumber="1"/>'
    echo '<File name="p2.bin" mimeType="application/octet-stream" pageNumber="2" origName="scan.bin"/>'
    echo '</Files></Document>'
  } > "$folder/document.xml"
}

# The document folders qdx2d wrote, in the order it wrote them.
received_folders() { find "$received" -mindepth 1 -maxdepth 1 -type d -name 'doc-*' | sort; }

# attribute <folder> <name>: the value of an attribute in a received folder's document.xml.
attribute() {
  xmllint --xpath "string(/Document/Attributes/Attribute[@name='$2']/@value)" "$1/document.xml"
}
has_attribute() {
  [ "$(xmllint --xpath "count(/Document/Attributes/Attribute[@name='$2'])" "$1/document.xml")" != 0 ]
}

# expect_text <file> <text>: the file holds the text as a whole line.
expect_line() { grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"; }
