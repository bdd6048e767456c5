#!/bin/sh
# The document server as a program: registration, start with a world folder and a configuration, a document that
# arrives in a domain's inbox being processed, backed up and sent, the web pages through curl (login, status,
# domain, detail, delete with the form token), the monitoring lines, the logs, and the ways it stops (SIGTERM,
# the console's quit, Ctrl+C), as a console program and as a service. KEEP_WORK=1 keeps the scratch folder.
set -eu
server=$1
. "$(cd "$(dirname "$0")" && pwd)/../sample/server-shell.sh"
server_scratch zeltrova-server-e2e
contains() { printf '%s' "$1" | grep -qF -- "$2"; }
syslog_has() { syslog | grep -q -- "$1"; }

export ZELTROVA_SERVER_LISTEN=127.0.0.1:0
export ZELTROVA_SERVER_CHECK_MS=50

# The world: alpha accepts the server's login, beta does not.
mkdir -p "$work/world/domains/alpha" "$work/world/domains/beta"
echo '<Domain user="scan" password="dom-secret-1"/>' >"$work/world/domains/alpha/domain.xml"
echo '<Domain user="scan" password="other"/>' >"$work/world/domains/beta/domain.xml"
cat >"$work/conf.xml" <<END
<ZeltrovaServer logDirectory="$work/logs" backupDocuments="$work/backup">
  <Domains>
    <Domain name="alpha" user="scan" password="dom-secret-1"/>
    <Domain name="beta" user="scan" password="dom-secret-1"/>
  </Domains>
  <Users>
    <User name="admin" passwordHash="\$6\$e2esalt\$Cd7Fu84Hla34EnrvyOouuKlFvtbCODuRGEjkb2ixM4d26NwWkQJEhHgeHUSPRkvzLv7Gpn4zrw2e9iND2HFpw0"/>
    <User name="viewer" password="viewer-secret-2"/>
  </Users>
</ZeltrovaServer>
END
chmod 600 "$work/conf.xml"

# Puts a document into a domain's inbox the way a writer must: built under a hidden name, then renamed.
# document <domain> <id> <attributes xml> [<file name> <type>]...
document() {
    dir="$work/world/domains/$1/inbox"
    mkdir -p "$dir/.$2"
    files=
    id=$2
    attributes=$3
    shift 3
    while [ $# -ge 2 ]; do
        echo "content of $1" >"$dir/.$id/$1"
        files="$files<File name=\"$1\" mimeType=\"$2\" pageNumber=\"1\"/>"
        shift 2
    done
    echo "<Document><Attributes>$attributes</Attributes><Files>$files</Files></Document>" >"$dir/.$id/document.xml"
    mv "$dir/.$id" "$dir/$id"
}

# Starts the server in the background with stdin from $1 (default /dev/null) and waits for its web port.
start() {
    rm -f "$work/logs"/system-*.log
    "$server" -CONFIG "$work/conf.xml" <"${1:-/dev/null}" >"$work/out" 2>"$work/err" &
    pid=$!
    server_port || fail "the server did not start"
}
# Waits for the server to end; its exit code must be $1.
ended() {
    code=0
    wait "$pid" || code=$?
    pid=
    [ "$code" = "$1" ] || fail "exit code $code, expected $1"
}
nagios() { curl -s "$base/nagios$1"; }
nagios_is() { test "$(nagios "$1")" = "$2"; }

# --- registration ---------------------------------------------------------------------------------------------
code=0
"$server" -CONFIG "$work/conf.xml" </dev/null >"$work/out" 2>"$work/err" || code=$?
[ "$code" = 2 ] || fail "an unregistered server gave $code"
grep -q "not registered" "$work/err" || fail "no word on the missing registration"
"$server" -RegServer || fail "-RegServer"
grep -q '^SOFTWARE\\Classes\\AppID\\{DD04DCDB-E0F1-494E-B1EB-D191D5C89E9F}=ZeltrovaServer$' "$work/etc/registry" ||
    fail "no AppID key"

# --- a document arrives, is processed, backed up and sent -------------------------------------------------------
start
document alpha 5 \
    '<Attribute name="Customer" value="Miller &amp; Sons"/><Attribute name="Document.type" value="invoice"/>' \
    scan.pdf application/pdf form.zpk Zeltrova.Package
waitfor test -f "$work/world/domains/alpha/outbox/5/document.xml" || fail "document 5 was not sent"
waitfor nagios_is /domain?name=alpha "1 1 0 0" || fail "alpha line: $(nagios /domain?name=alpha)"
[ "$(nagios '')" = "1 1" ] || fail "application line: $(nagios '')"
backup=$(ls -d "$work"/backup/alpha/*)
[ "$(ls "$backup" | tr '\n' ' ')" = "1.pdf 2.zpk document.xml " ] || fail "backup holds: $(ls "$backup")"
grep -q '<File name="2.zpk" mimeType="Zeltrova.Package"/>' "$backup/document.xml" || fail "backup file list"
grep -q '<Attribute name="Customer" value="Miller &amp; Sons"/>' "$backup/document.xml" || fail "backup attributes"

# --- the web pages ------------------------------------------------------------------------------------------------
jar="$work/cookies"
code=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "$base/auth/status")
[ "$code" = "302 $base/login" ] || fail "no redirect to the login: $code"
# After a failed login, that name from that address must wait 1 s; the page says for how long. A pair whose second
# login came back 1 s or more after the first was sent (a busy machine) shows nothing: its right password was let in,
# which forgets the failure, and the pair is sent again.
pairs=0
while :; do
    pairs=$((pairs + 1))
    sent=$(date +%s%N)
    code=$(curl -s -o /dev/null -w '%{http_code}' -c "$jar" -d 'name=admin&pass=Gu3ss-9' "$base/login")
    [ "$code" = 200 ] || fail "wrong password gave $code"
    code=$(curl -s -o "$work/page" -w '%{http_code}' -d 'name=admin&pass=s3cret' "$base/login")
    gap=$((($(date +%s%N) - sent) / 1000000))
    [ "$code" = 429 ] && break
    [ "$gap" -ge 1000 ] || fail "a login ${gap} ms after a failed one gave $code"
    [ "$pairs" -lt 20 ] || fail "20 pairs of logins, each with 1 s or more from the first to the second"
done
grep -q sessionId "$jar" && fail "a wrong password got a session"
grep -q 'Logins are paused after failed attempts: try again in 1 second.' "$work/page" ||
    fail "the 429 page does not say for how long: $(cat "$work/page")"
# Failed logins are logged with the name and the address, never the password.
syslog | grep -q '2 Web login refused: user "admin" from 127.0.0.1: wrong user or password' ||
    fail "no log line for the failed login"
syslog | grep -q 'Gu3ss-9' && fail "the password went into the log"
# Neither another user from the same address nor the same user from another address is held up.
code=$(curl -s -o /dev/null -w '%{http_code}' -d 'name=viewer&pass=viewer-secret-2' "$base/login")
[ "$code" = 302 ] || fail "another user's login gave $code"
code=$(curl -s -o /dev/null -w '%{http_code}' --interface 127.0.0.2 -d 'name=admin&pass=s3cret' "$base/login")
[ "$code" = 302 ] || fail "a login from another address gave $code"
sleep 2
code=$(curl -s -o /dev/null -w '%{http_code}' -c "$jar" -d 'name=admin&pass=s3cret' "$base/login")
[ "$code" = 302 ] || fail "login gave $code"
page=$(curl -s -b "$jar" "$base/auth/status")
contains "$page" "<p>Zeltrova Status: Running</p>" || fail "status page: $page"
contains "$page" '<li><a href="domain?name=beta">beta</a> - Inactive</li>' || fail "status page: $page"
page=$(curl -s -b "$jar" "$base/auth/domain?name=alpha")
contains "$page" "<li>Processed documents : 1</li>" || fail "domain page: $page"

# A document without pages fails; its detail page offers the deletion, which needs the page's token.
document alpha 6 '<Attribute name="Note" value="&lt;no pages&gt;"/>'
waitfor nagios_is /domain?name=alpha "1 1 2 1" || fail "alpha line: $(nagios /domain?name=alpha)"
page=$(curl -s -b "$jar" "$base/auth/domain?name=alpha")
contains "$page" 'href="detail?name=alpha&amp;docid=6"' || fail "no detail link: $page"
page=$(curl -s -b "$jar" "$base/auth/detail?name=alpha&docid=6")
contains "$page" "<li>Note = &lt;no pages&gt;</li>" || fail "detail page: $page"
token=$(printf '%s' "$page" | sed -n 's/.*name="token" value="\([0-9a-f]*\)".*/\1/p')
[ -n "$token" ] || fail "no token in the detail page"
code=$(curl -s -o /dev/null -w '%{http_code}' -b "$jar" -d 'name=alpha&docid=6' "$base/auth/delete-document")
[ "$code" = 403 ] || fail "delete without token gave $code"
page=$(curl -s -b "$jar" -d "name=alpha&docid=6&token=$token" "$base/auth/delete-document")
contains "$page" "<p>Document was deleted.</p>" || fail "delete page: $page"
test -f "$work/world/domains/alpha/removed/6/document.xml" || fail "document 6 not removed"
code=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -b "$jar" -c "$jar" "$base/logout")
[ "$code" = "302 $base/login" ] || fail "logout gave $code"
code=$(curl -s -o /dev/null -w '%{http_code}' -b "$jar" "$base/auth/status")
[ "$code" = 302 ] || fail "the session outlived the logout"

# A second server on the same port cannot start its web server and ends.
code=0
ZELTROVA_SERVER_LISTEN=127.0.0.1:$port "$server" -CONFIG "$work/conf.xml" </dev/null >/dev/null 2>&1 || code=$?
[ "$code" = 1 ] || fail "a second server on the port gave $code"
syslog_has "Failed to start web server" || fail "no word on the failed web server"

# SIGTERM stops everything in order; the domain is disconnected.
kill -TERM "$pid"
ended 0
syslog_has "Stopping server" && syslog_has "Server stopped" ||
    fail "no stop lines"
grep -q 'status="0"' "$work/world/domains/alpha/domain.xml" || fail "alpha still connected"
grep -q "Document was processed." "$work"/logs/alpha-*.log || fail "daily log: processed"
grep -q "Document was deleted, id=6" "$work"/logs/alpha-*.log || fail "daily log: deleted"
syslog_has "Web user viewer has a clear password" || fail "no clear-password warning"
if grep -rq -e "viewer-secret-2" -e "dom-secret-1" -e "s3cret" "$work/logs" "$work/out" "$work/err"; then
    fail "a password reached a log"
fi

# --- the console --------------------------------------------------------------------------------------------------
mkfifo "$work/keys"
start "$work/keys" &
starter=$!
exec 3>"$work/keys"
wait "$starter" || fail "the console server did not start"
# The starter ran in a subshell: find the server again.
pid=$(pgrep -n -f -- "-CONFIG $work/conf.xml") || fail "no server process"
# The web server listens before the application has started: the info shows its status once that is known.
waitfor syslog_has "Zeltrova is running" || fail "the application did not start"
printf 'i' >&3
waitfor grep -q "Status : Running" "$work/out" || fail "no server info"
printf 'qn' >&3
menus() { test "$(grep -c 'D. Domain' "$work/out")" -ge 2; }
waitfor menus || fail "no main menu after the question"
printf 'qy' >&3
exec 3>&-
waitfor grep -q "Quiting ..." "$work/out" || fail "no quit"
i=0
while kill -0 "$pid" 2>/dev/null; do i=$((i + 1)); [ $i -lt 400 ] || fail "the server did not quit"; sleep 0.05; done
pid=
syslog_has "Server stopped" || fail "no stop line after the quit"

# Ctrl+C in the console ends the program with exit code 0.
start
kill -INT "$pid"
ended 0
grep -q "Quiting ..." "$work/out" || fail "no quit on Ctrl+C"

# --- as a service -------------------------------------------------------------------------------------------------
# The service runs as the owner of its configuration, never as root; the unit names the file by its full path.
if [ "$(id -u)" = 0 ]; then
    (cd "$work" && "$server" -Service -CONFIG conf.xml) 2>"$work/err" && fail "-Service for root's configuration"
    grep -q "belongs to root" "$work/err" || fail "no reason for refusing root's configuration"
    chown nobody "$work/conf.xml"
fi
(cd "$work" && "$server" -Service -CONFIG conf.xml) || fail "-Service"
grep -q "^ExecStart=\"$server\" -CONFIG \"$work/conf.xml\"$" "$work/etc/ZeltrovaServer.service" || fail "unit file"
grep -q "^User=$(stat -c %U "$work/conf.xml")$" "$work/etc/ZeltrovaServer.service" || fail "unit user"
start
kill -TERM "$pid"
ended 0
grep -q "D. Domain" "$work/out" && fail "a service opened the console"
grep -q "ZeltrovaServer: Service started" "$work/err" && grep -q "ZeltrovaServer: Service stopped" "$work/err" ||
    fail "no service events"
"$server" -UnregServer || fail "-UnregServer"
test -f "$work/etc/ZeltrovaServer.service" && fail "the unit file stayed"
echo ok
