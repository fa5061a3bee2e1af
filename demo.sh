#!/usr/bin/env bash
# Builds the five tools (nothing else: no tests) and runs callarch on the example logs
# in a scratch directory, dated back from today so that the run archives the older
# calls: shows the logs and settings before, the console transcript, then the logs,
# settings and monthly archives after. The logs are code page 866 with CR LF line ends;
# they are shown converted to UTF-8. CALLLOG_BUILD_DIR picks another build tree,
# CALLLOG_JOBS the parallel jobs of the build.
set -euo pipefail
cd "$(dirname "$0")"

# What the build needs, with the Debian package that brings each: CMake drives make or
# ninja, whichever is there.
need=()
pkgs=()
for tool in cmake:cmake g++:g++ python3:python3 iconv:libc-bin; do
  command -v "${tool%%:*}" >/dev/null || { need+=("${tool%%:*}"); pkgs+=("${tool#*:}"); }
done
other=
if ! command -v make >/dev/null && ! command -v ninja >/dev/null; then
  need+=("make or ninja")
  pkgs+=(make)
  other=" (or ninja-build in place of make)"
fi
if ((${#need[@]})); then
  list=$(printf ', %s' "${need[@]}")
  echo "demo: missing ${list:2}; on Debian: apt-get install ${pkgs[*]}$other" >&2
  exit 1
fi

build=${CALLLOG_BUILD_DIR:-build/tools}
generator=()
if [[ ! -f $build/CMakeCache.txt ]] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
echo "=== configuring the tools in $build"
cmake --preset tools -B "$build" "${generator[@]}" >/dev/null
mapfile -t tools < <(grep -E '^[a-z0-9_]+$' tools.list)
echo "=== building ${tools[*]}"
cmake --build "$build" -j "${CALLLOG_JOBS:-$(nproc)}" --target "${tools[@]}" | sed 's/^/    /'
callarch=$(realpath "$build/bin/callarch")

work=$(mktemp -d "${TMPDIR:-/tmp}/callarch-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
today=$(date +%F)
python3 examples/make-examples.py --today "$today" --out "$work"

show() {
  local file
  for file in "$@"; do
    echo "--- $file"
    iconv -f CP866 -t UTF-8 "$work/$file" | tr -d '\r'
  done
}

echo
echo "=== before, in $work (the example logs dated back from today)"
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
