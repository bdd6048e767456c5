# The set-up that the client self-check program ZeltrovaTest needs, as an installation gives it: its system
# configuration Zeltrova.xml in its program folder, naming the domain "Scan"; the capture application's world with
# that domain; and temporary and per-user folders of its own. run-zeltrova-test.sh and the program's test source
# this file.

# zeltrova_test_scratch: makes the scratch folder $work (under $TMPDIR, else /tmp) with bin/Zeltrova.xml, world/,
# tmp/, config/ and data/, and points the program at them (ZELTROVA_BIN_DIR, ZELTROVA_CAPTURE_ROOT, TMPDIR,
# XDG_CONFIG_HOME, XDG_DATA_HOME), so that nothing outside it is written. $work goes at the end of the script.
zeltrova_test_scratch() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/zeltrova-test.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/bin" "$work/tmp" "$work/config" "$work/data" "$work/world/domains/Scan"
    printf '<?xml version="1.0"?>\n<Config>\n <Item name="Zeltrova.Domain" value="Scan" />\n</Config>' \
        >"$work/bin/Zeltrova.xml"
    printf '<Domain user="scan" password="pw"/>' >"$work/world/domains/Scan/domain.xml"
    export ZELTROVA_BIN_DIR="$work/bin" ZELTROVA_CAPTURE_ROOT="$work/world" TMPDIR="$work/tmp" \
        XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
}
