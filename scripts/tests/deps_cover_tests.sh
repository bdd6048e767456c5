#!/usr/bin/env bash
# What a fresh Debian 12 machine needs to run the tests: every outside program that they run must come from a
# package that each Debian 12 system has (essential, or of required priority) or that scripts/install-deps
# installs (one it lists, or a dependency of one). The programs are found in CTest's commands, in the scripts that
# these commands run and in the scripts that those name by file name, in turn (tested-programs.awk reads a shell
# script's commands), and in what a Node script spawns. A program that is not installed here at all fails too.
#   deps_cover_tests.sh <source folder> <build folder>
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The file of that name in the source tree (not in a build folder or .git), if there is one.
in_tree() {
    find "$src" \( -path "$build" -o -path "$src/build" -o -path "$src/.git" \) -prune -o -type f -name "$1" -print |
        head -1
}
is_script() {
    case $1 in *.sh | *.mjs) return 0 ;; esac
    [ "$(head -c 2 "$1")" = "#!" ]
}

# CTest's commands: their programs, and the scripts among their arguments.
: >"$work/programs"
: >"$work/queue"
(cd "$build" && ctest -N -V) | sed -n 's/^[0-9]*: Test command: //p' >"$work/commands"
[ -s "$work/commands" ] || { echo "FAIL: CTest lists no test in $build" >&2; exit 1; }
while read -r line; do
    xargs printf '%s\n' <<<"$line" >"$work/words"
    first=1
    while read -r word; do
        if [ -f "$word" ] && case $word in "$build"/*) false ;; "$src"/*) true ;; *) false ;; esac &&
            is_script "$word"; then
            echo "$word" >>"$work/queue"
        elif [ $first = 1 ]; then
            case $word in "$build"/*) ;; *) echo "$word" >>"$work/programs" ;; esac
        fi
        first=0
    done <"$work/words"
done <"$work/commands"

# The scripts, each read once; a script that names another by file name brings that one in.
: >"$work/seen"
while [ -s "$work/queue" ]; do
    script=$(head -1 "$work/queue")
    sed -i 1d "$work/queue"
    grep -qxF -- "$script" "$work/seen" && continue
    echo "$script" >>"$work/seen"
    case $script in
        *.mjs) sed -n "s/.*spawn(['\"]\([^'\"]*\)['\"].*/\1/p" "$script" >>"$work/programs" ;;
        *) awk -f "$here/tested-programs.awk" "$script" >>"$work/programs" ;;
    esac
    for name in $(grep -o '[A-Za-z0-9_.-]*\.\(sh\|mjs\)\b' "$script" | sort -u); do
        found=$(in_tree "$name")
        [ -n "$found" ] && is_script "$found" && echo "$found" >>"$work/queue"
    done
done
# The scripts' own functions are no programs.
sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*()[[:space:]]*{.*/\1/p' $(cat "$work/seen") |
    sort -u >"$work/functions"

# What install-deps brings: its packages and, among the installed packages, everything they depend on.
"$src/scripts/install-deps" --list >"$work/listed"
[ -s "$work/listed" ] || { echo "FAIL: install-deps --list names no package" >&2; exit 1; }
dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Provides}|${Depends}, ${Pre-Depends}\n' |
    awk -F'|' '
        # "a (>= 1) | b:any, c" -> the names a b c
        function names(text, out,   n, parts, i) {
            gsub(/\([^)]*\)/, "", text)
            gsub(/:[a-z0-9]+/, "", text)
            gsub(/[,|]/, " ", text)
            return split(text, out, " ")
        }
        FILENAME == "-" && $1 ~ /^ii/ {
            depends[$2] = $4
            n = names($3, provided)
            for (i = 1; i <= n; i++) providers[provided[i]] = providers[provided[i]] " " $2
            next
        }
        FILENAME != "-" { queue[++tail] = $1 }
        END {
            for (head = 1; head <= tail; head++) {
                p = queue[head]
                if (p in seen) continue
                seen[p] = 1
                print p
                n = names(depends[p] " " providers[p], next_names)
                for (i = 1; i <= n; i++) if (!(next_names[i] in seen)) queue[++tail] = next_names[i]
            }
        }' - "$work/listed" >"$work/installed-by-deps"

# Each program's file, with the names dpkg may know it by (some under /bin rather than /usr/bin, or the other way).
failures=0
: >"$work/paths"
for program in $(sort -u "$work/programs"); do
    grep -qxF -- "$program" "$work/functions" && continue
    path=
    case $(type -t "$program" || true) in
        builtin | keyword) continue ;;
        file) path=$(type -P "$program") ;;
    esac
    # type -P names a file that cannot run when no other is found
    if [ -z "$path" ] || [ ! -x "$path" ]; then
        echo "FAIL: the tests run $program, which is not installed here (scripts/install-deps must bring it)"
        failures=$((failures + 1))
        continue
    fi
    real=$(readlink -f "$path")
    for candidate in "$path" "$real" "${real#/usr}" "/usr$real"; do echo "$program $path $candidate"; done >>"$work/paths"
done
[ -s "$work/paths" ] || { echo "FAIL: no outside program found in the tests" >&2; exit 1; }
# One dpkg call for all of them: "package[:arch][, other]: file".
# shellcheck disable=SC2046
dpkg -S $(cut -d' ' -f3 "$work/paths" | sort -u) 2>/dev/null | grep -v '^diversion' |
    sed 's/^\([^:,]*\)[^ ]* \(.*\)$/\2 \1/' >"$work/owners" || true

checked=0
for program in $(cut -d' ' -f1 "$work/paths" | uniq); do
    path=$(grep -m1 "^$program " "$work/paths" | cut -d' ' -f2)
    package=
    for candidate in $(grep "^$program " "$work/paths" | cut -d' ' -f3); do
        package=$(grep -m1 "^$candidate " "$work/owners" | cut -d' ' -f2 || true)
        [ -n "$package" ] && break
    done
    checked=$((checked + 1))
    if [ -z "$package" ]; then
        echo "FAIL: the tests run $program ($path), which no Debian package holds"
        failures=$((failures + 1))
        continue
    fi
    IFS='|' read -r essential priority <<<"$(dpkg-query -W -f='${Essential}|${Priority}' "$package" 2>/dev/null || true)"
    if [ "$essential" = yes ] || [ "$priority" = required ] || grep -qxF -- "$package" "$work/installed-by-deps"; then
        echo "ok   $program ($package)"
    else
        echo "FAIL: the tests run $program ($path, package $package), which scripts/install-deps does not install"
        failures=$((failures + 1))
    fi
done
[ $failures -eq 0 ] || exit 1
echo "ok: $checked programs in $(wc -l <"$work/seen") scripts"
