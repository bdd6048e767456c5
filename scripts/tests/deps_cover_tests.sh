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

is_script() {
    case $1 in *.sh | *.mjs) return 0 ;; esac
    local start=
    read -r -n 2 start <"$1" || true
    [ "$start" = "#!" ]
}
in_source() { case $1 in "$build"/*) return 1 ;; "$src"/*) return 0 ;; *) return 1 ;; esac; }

# The scripts of the tree by file name (build folders and .git left out).
declare -A tree=()
while read -r path; do
    tree[${path##*/}]=$path
done < <(find "$src" \( -path "$build" -o -path "$src/build" -o -path "$src/.git" \) -prune -o -type f \
    \( -name '*.sh' -o -name '*.mjs' \) -print)

# CTest's commands: their programs, and the scripts among their arguments.
programs=()
queue=()
commands=$(cd "$build" && ctest -N -V | sed -n 's/^[0-9]*: Test command: //p')
[ -n "$commands" ] || { echo "FAIL: CTest lists no test in $build" >&2; exit 1; }
while read -r line; do
    eval "words=($line)"
    first=1
    for word in "${words[@]}"; do
        if [ -f "$word" ] && in_source "$word" && is_script "$word"; then
            queue+=("$word")
        elif [ $first = 1 ] && ! case $word in "$build"/*) true ;; *) false ;; esac; then
            programs+=("$word")
        fi
        first=0
    done
done <<<"$commands"

# The scripts, each read once; a script that names another by file name brings that one in.
declare -A seen=()
while [ ${#queue[@]} -gt 0 ]; do
    script=${queue[0]}
    queue=("${queue[@]:1}")
    [ -n "${seen[$script]:-}" ] && continue
    seen[$script]=1
    case $script in
        *.mjs) mapfile -t -O ${#programs[@]} programs < <(sed -n "s/.*spawn(['\"]\([^'\"]*\)['\"].*/\1/p" "$script") ;;
        *) mapfile -t -O ${#programs[@]} programs < <(awk -f "$here/tested-programs.awk" "$script") ;;
    esac
    for name in $(grep -o '[A-Za-z0-9_.-]*\.\(sh\|mjs\)\b' "$script" | sort -u); do
        found=${tree[$name]:-}
        if [ -n "$found" ] && is_script "$found"; then queue+=("$found"); fi
    done
done
# The scripts' own functions are no programs.
declare -A functions=()
for name in $(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*()[[:space:]]*{.*/\1/p' "${!seen[@]}"); do
    functions[$name]=1
done

# What install-deps brings: its packages and, among the installed packages, everything they depend on.
listed=$("$src/scripts/install-deps" --list)
[ -n "$listed" ] || { echo "FAIL: install-deps --list names no package" >&2; exit 1; }
declare -A brought=()
for package in $(dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Provides}|${Depends}, ${Pre-Depends}\n' |
    awk -F'|' '
        # "a (>= 1) | b:any, c" -> the names a b c
        function names(text, out) {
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
        }' - <(echo "$listed")); do
    brought[$package]=1
done
declare -A everywhere=()
while IFS='|' read -r package essential priority; do
    if [ "$essential" = yes ] || [ "$priority" = required ]; then everywhere[$package]=1; fi
done < <(dpkg-query -W -f='${Package}|${Essential}|${Priority}\n')

# Each program's file, with the names dpkg may know it by (some under /bin rather than /usr/bin, or the other way).
failures=0
declare -A path_of=()
candidates=()
for program in $(printf '%s\n' "${programs[@]}" | sort -u); do
    [ -n "${functions[$program]:-}" ] && continue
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
    path_of[$program]=$path
    real=$(readlink -f "$path")
    candidates+=("$path" "$real" "${real#/usr}" "/usr$real")
done
[ ${#path_of[@]} -gt 0 ] || { echo "FAIL: no outside program found in the tests" >&2; exit 1; }
# One dpkg call for all of them: "package[:arch][, other]: file".
declare -A owner=()
while read -r file package; do
    owner[$file]=$package
done < <(dpkg -S "${candidates[@]}" 2>/dev/null | grep -v '^diversion' | sed 's/^\([^:,]*\)[^ ]* \(.*\)$/\2 \1/' || true)

for program in $(printf '%s\n' "${!path_of[@]}" | sort); do
    path=${path_of[$program]}
    real=$(readlink -f "$path")
    package=
    for candidate in "$path" "$real" "${real#/usr}" "/usr$real"; do
        package=${owner[$candidate]:-}
        [ -n "$package" ] && break
    done
    if [ -z "$package" ]; then
        echo "FAIL: the tests run $program ($path), which no Debian package holds"
        failures=$((failures + 1))
    elif [ -n "${everywhere[$package]:-}" ] || [ -n "${brought[$package]:-}" ]; then
        echo "ok   $program ($package)"
    else
        echo "FAIL: the tests run $program ($path, package $package), which scripts/install-deps does not install"
        failures=$((failures + 1))
    fi
done
[ $failures -eq 0 ] || exit 1
echo "ok: ${#path_of[@]} programs in ${#seen[@]} scripts"
