#!/usr/bin/env bash
# Builds the tools and runs callarch on a copy of the bundled example logs in a scratch
# directory: shows the logs and settings before, the console transcript, then the logs,
# settings and monthly archives after. The logs are code page 866 with CR LF line
# ends; they are shown converted to UTF-8. CALLLOG_BUILD_DIR picks another build tree.
set -euo pipefail
cd "$(dirname "$0")"

build=${CALLLOG_BUILD_DIR:-build/default}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" -j "${CALLLOG_JOBS:-2}" >/dev/null
callarch=$(realpath "$build/bin/callarch")

work=$(mktemp -d "${TMPDIR:-/tmp}/callarch-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp examples/Data.tel examples/DataQUOR.txt examples/Scan.cfg "$work"/

show() {
    local file
    for file in "$@"; do
        echo "--- $file"
        iconv -f CP866 -t UTF-8 "$work/$file" | tr -d '\r'
    done
}

echo "=== before, in $work"
show Data.tel DataQUOR.txt Scan.cfg

echo
echo "=== callarch, $(date +%d.%m.%Y)"
# A session of its own has no terminal, so the console is a plain transcript.
status=0
(cd "$work" && setsid -w "$callarch" </dev/null) || status=$?
echo "(exit code $status)"

echo
echo "=== after"
show Data.tel DataQUOR.txt Scan.cfg
echo
echo "=== monthly archives"
mapfile -t archives < <(cd "$work" && ls -1 -- *.tel 2>/dev/null | grep -v '^Data\.tel$' || true)
if ((${#archives[@]})); then show "${archives[@]}"; else echo "(none)"; fi
exit "$status"
