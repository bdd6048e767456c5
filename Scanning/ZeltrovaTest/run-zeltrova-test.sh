#!/bin/sh
# Runs the client self-check program by hand, set up as an installation would have it (self-check-shell.sh), in a
# scratch folder that it removes afterwards:
#   run-zeltrova-test.sh <ZeltrovaTest> [arguments]     (no arguments: /AUTO)
# Ends with the program's exit code: 0 every check passed, 2 a check failed, 1 it could not initialise.
set -eu
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
[ $# -gt 0 ] || set -- /AUTO
. "$(dirname "$0")/self-check-shell.sh"
zeltrova_test_scratch
code=0
"$program" "$@" || code=$?
exit "$code"
