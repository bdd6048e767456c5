#!/usr/bin/env bash
# docfeeder's command line as a program: the usage text, the mapping file refusals, and options that come before
# both values. Usage: cli.sh <docfeeder> <qdx2d>
docfeeder=$1
qdx2d=$2
. "$(dirname "$0")/e2e-common.sh"

usage='Usage: docfeeder <connection> <data> [-d] [-m <mappingFile>]'
printf '%s\n\n' "$usage" > "$work/usage.expected"
printf 'Missing mapping file\n%s\n\n' "$usage" > "$work/missing.expected"
printf '<Mapping><Attribute trg="x"/></Mapping>' > "$work/nosrc.xml"
printf '<Mapping><Attribute src="a">' > "$work/broken.xml"
printf '<Mapping/>' > "$work/good.xml"

# expect <name> <exit code> <expected stderr file or text> -- <arguments>
expect() {
  local name=$1 code=$2 expected=$3
  shift 4
  run_feeder "$name" "$@"
  [ "$rc" -eq "$code" ] || fail "$name: exit $rc, expected $code"
  if [ -f "$expected" ]; then
    cmp -s "$expected" "$work/$name.err" || fail "$name: standard error differs from $expected"
  else
    [ "$(cat "$work/$name.err")" = "$expected" ] || fail "$name: standard error is not: $expected"
  fi
  [ ! -s "$work/$name.out" ] || fail "$name: printed on standard output"
}

expect none 1 "$work/usage.expected" --
expect one 1 "$work/usage.expected" -- "server=127.0.0.1;user=u"
expect empty-values 1 "$work/usage.expected" -- "" "conn" ""
expect m-last 1 "$work/missing.expected" -- conn "$work" -d -m
expect m-missing 1 "Cannot read mapping file: $work/none.xml" -- conn "$work" -m "$work/none.xml"
expect m-broken 1 "Cannot read mapping file: $work/broken.xml" -- conn "$work" -m "$work/broken.xml"
expect m-nosrc 1 "Cannot read attribute 'src'
Cannot read mapping file: $work/nosrc.xml" -- conn "$work" -m "$work/nosrc.xml"
# The last -m counts, whichever of the two is readable.
expect m-good-then-missing 1 "Cannot read mapping file: $work/none.xml" -- \
  conn "$work" -m "$work/good.xml" -m "$work/none.xml"
expect m-missing-then-good 2 "Failed to initialize, code: 1" -- conn "$work" -m "$work/none.xml" -m "$work/good.xml"
# Options before both values are values: "-d" is the connection (no usable keys) and "-m" the data.
expect d-first 2 "Failed to initialize, code: 1" -- -d "$work/none" conn
expect m-first 2 "Failed to initialize, code: 1" -- -m "$work/none.xml" "$work"
# With -d the data folder must be listable.
expect d-unlistable 1 "Cannot get directory content, directory: $work/none
Reason: No such file or directory" -- conn "$work/none" -d
echo "docfeeder command line: all cases behave"
