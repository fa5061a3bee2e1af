#!/usr/bin/env bash
# Builds the tools and runs every test: a normal build, then one with AddressSanitizer
# and UndefinedBehaviorSanitizer, a short run of every fuzzer, a smoke run of the
# benchmark, then the layout and lint checks. On a fresh Debian
# machine run as root it first installs what is missing.
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake g++ clang libclang-rt-14-dev clang-format clang-tidy libgtest-dev faketime
          libvterm-dev hyperfine mawk groff-base man-db)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
    echo "== installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing packages: ${missing[*]} (install them with apt-get install)" >&2
    exit 1
  fi
fi

jobs=$(nproc)
for preset in default asan; do
  echo "== build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done

echo "== fuzzing (libFuzzer, 8 s a target)"
bash fuzz/run.sh 8

echo "== benchmark smoke run"
bash bench/run.sh --smoke >/dev/null

echo "== layout (clang-format)"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find common tests callarch callfix localdel dupfind filejoin bench -name '*.cpp' -o -name '*.h')
clang-format --dry-run --Werror "${sources[@]}"

echo "== lint (clang-tidy)"
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$')
if ! lint=$(printf '%s\n' "${units[@]}" | xargs -P "$jobs" -n 4 clang-tidy -p build/default --quiet 2>&1); then
  printf '%s\n' "$lint" | grep -v -E '^[0-9]+ warnings? generated|^Suppressed|^Use -header-filter' >&2
  echo "clang-tidy found problems" >&2
  exit 1
fi
echo "== all tests passed"
