#!/bin/sh
# ZeltrovaCoreTest run as a user runs it, in a fresh working directory.
#   selfcheck.sh <program> registry <name>   that registry alone passes and leaves no scratch folder
#   selfcheck.sh <program> all               every suite passes; the working directory is empty afterwards
#   selfcheck.sh <program> unknown_registry  the last argument counts; a name no registry holds runs every suite
#   selfcheck.sh <program> blocked_repository  a plain file "repository": exit 2, the reason on standard error,
#                                            the scratch folders kept
#   selfcheck.sh <program> linked_repository   a scratch folder that is a symbolic link: exit 2, the reason on
#                                            standard error, the link and what it points to left as they are
#   selfcheck.sh <program> no_working_directory  exit 1 when the working directory is gone
set -eu
program=$1
scenario=$2
work=$(mktemp -d)
trap 'cd /; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in out err; do [ -f "$work/$f" ] && { echo "--- $f" >&2; cat "$work/$f" >&2; }; done
  exit 1
}

# Runs the program in $work/run with the given arguments; sets rc.
run() {
  mkdir -p "$work/run"
  rc=0
  (cd "$work/run" && "$program" "$@") >"$work/out" 2>"$work/err" || rc=$?
}

# The text runner's summary line says how many checks ran.
expect_passed() {
  [ "$rc" -eq 0 ] || fail "exit code $rc, expected 0"
  grep -qx "OK ($1 tests)" "$work/out" || fail "expected $1 checks to run and pass"
  left=$(ls -A "$work/run")
  [ -z "$left" ] || fail "left behind: $left"
}

all=27
case $scenario in
registry)
  case $3 in
  Repository) n=15 ;;
  MultipleRepositories) n=2 ;;
  Persistency) n=8 ;;
  UnknownHandler) n=2 ;;
  *) fail "unknown registry $3" ;;
  esac
  run "$3"
  expect_passed $n
  ;;
all)
  run
  expect_passed $all
  ;;
unknown_registry)
  run NoSuchRegistry UnknownHandler
  expect_passed 2
  run UnknownHandler NoSuchRegistry
  expect_passed $all
  ;;
blocked_repository)
  mkdir -p "$work/run"
  : >"$work/run/repository"
  run
  [ "$rc" -eq 2 ] || fail "exit code $rc, expected 2"
  grep -q "^Cannot open repository: repository$" "$work/err" || fail "no 'Cannot open repository' on standard error"
  [ -f "$work/run/repository" ] || fail "the file 'repository' is gone"
  [ -d "$work/run/repositories/9" ] || fail "the folder 'repositories' was not kept after the failure"
  ;;
linked_repository)
  for name in repository repositories; do
    rm -rf "$work/run" "$work/outside"
    mkdir -p "$work/run" "$work/outside/db"
    echo precious >"$work/outside/keep"
    ln -s "$work/outside" "$work/run/$name"
    run
    [ "$rc" -eq 2 ] || fail "$name: exit code $rc, expected 2"
    grep -q "symbolic link.*$name" "$work/err" || fail "$name: no reason on standard error"
    [ -L "$work/run/$name" ] || fail "$name: the link is gone"
    [ "$(cat "$work/outside/keep")" = precious ] || fail "$name: the linked folder lost its content"
    [ -d "$work/outside/db" ] || fail "$name: the linked folder lost its content"
  done
  ;;
no_working_directory)
  mkdir "$work/gone"
  rc=0
  (cd "$work/gone" && rmdir "$work/gone" && "$program") >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq 1 ] || fail "exit code $rc, expected 1"
  grep -qx "Fatal Error: initialization failed" "$work/out" || fail "no initialisation message"
  ;;
*)
  fail "unknown scenario $scenario"
  ;;
esac
echo ok
