#!/bin/sh
# A repository folder as the outside sees it: a new one holds `db`, `data` and the owner's `lock` only and its
# counters start at 1 (read with the sqlite3 shell); a `db` file of junk is refused with SQLite's reason and the
# three messages, innermost first.
set -eu
probe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$probe" "$work/new/repository"
entries=$(ls -A "$work/new/repository" | tr '\n' ' ')
[ "$entries" = "data db lock " ] || fail "new folder holds: $entries"
ids=$(sqlite3 "$work/new/repository/db" 'select * from dbAutoIds')
[ "$ids" = "1|1|1" ] || fail "dbAutoIds holds: $ids"

mkdir "$work/junk"
head -c 4096 /dev/zero | tr '\0' j >"$work/junk/db"
if "$probe" "$work/junk" 2>"$work/err"; then fail "junk db opened"; fi
sed 's/^[^:]*([0-9]*): //' "$work/err" >"$work/messages"
cat >"$work/expected" <<END
file is not a database
Cannot open database.
File: $work/junk/db
Cannot open database. File: $work/junk/db
Cannot open repository: $work/junk
END
diff "$work/expected" "$work/messages" || fail "unexpected messages"
echo "ok"
