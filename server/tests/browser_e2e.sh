#!/bin/sh
# The web pages in a real browser: the server runs on a small world whose domain name and document attributes are
# hostile HTML, and browser_check.mjs drives headless Chromium through them (login, status, domain and detail
# pages, a delete from a page of another origin, the delete through the form, logout). KEEP_WORK=1 keeps the
# scratch folder.
#   browser_e2e.sh <ZeltrovaServer>
set -eu
server=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../sample/server-shell.sh"
server_scratch zeltrova-browser-e2e

command -v chromium >/dev/null || fail "chromium is missing (scripts/install-deps installs it)"
command -v node >/dev/null || fail "node is missing (scripts/install-deps installs it: nodejs)"

hostile='<img src=x onerror=alert(5)>'
mkdir -p "$work/world/domains/demo/inbox/3000000001" "$work/world/domains/$hostile"
echo '<Domain user="scan" password="scan-pw"/>' >"$work/world/domains/demo/domain.xml"
echo '<Domain user="scan" password="scan-pw"/>' >"$work/world/domains/$hostile/domain.xml"
# A document without pages fails and stays pending, so the domain page links its detail.
cat >"$work/world/domains/demo/inbox/3000000001/document.xml" <<'END'
<?xml version="1.0" encoding="UTF-8"?>
<Document>
  <Attributes>
    <Attribute name="Customer" value="&lt;script&gt;window.pwned=1&lt;/script&gt;Miller &amp; Sons"/>
    <Attribute name="Note" value="&quot;&gt;&lt;img src=x onerror=&quot;window.pwned=2&quot;&gt;"/>
    <Attribute name="Quote" value="' onmouseover='window.pwned=3' x='"/>
    <Attribute name="&lt;b onmouseover=alert(4)&gt;Kind" value="invoice"/>
  </Attributes>
  <Files/>
</Document>
END
cat >"$work/conf.xml" <<END
<ZeltrovaServer logDirectory="$work/logs">
  <Domains>
    <Domain name="demo" user="scan" password="scan-pw"/>
    <Domain name="&lt;img src=x onerror=alert(5)&gt;" user="scan" password="scan-pw"/>
  </Domains>
  <Users>
    <User name="admin" passwordHash="\$6\$samplesalt\$smC5ET9NJttPfD598y0r0JQhYI6pFcv/KdDFfA/1GbyfbgWDXthvT5.cyHzLFRRCdZ7GyXSlwDJM9beKbX5oZ0"/>
  </Users>
</ZeltrovaServer>
END
chmod 600 "$work/conf.xml"

export ZELTROVA_SERVER_LISTEN=127.0.0.1:0
export ZELTROVA_SERVER_CHECK_MS=50
"$server" -RegServer >"$work/out" 2>&1 || fail "-RegServer"
"$server" -CONFIG "$work/conf.xml" </dev/null >>"$work/out" 2>&1 &
pid=$!
server_port || fail "the server did not start"
waitfor line_is "/domain?name=demo" "1 1 2 1" ||
    fail "demo did not connect with its document failed"

node "$here/browser_check.mjs" "$port" "$work/world" "$work/browser" || fail "the browser check failed"

kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=
[ "$code" = 0 ] || fail "exit code $code"
echo ok
