#!/usr/bin/env bash
# Builds the tools and runs every test. On a fresh Debian machine run as root it first
# installs what is missing (packages, and the locales of the locale tests).
#
#   ./test.sh         everything: the normal build and its tests, the build with
#                     AddressSanitizer and UndefinedBehaviorSanitizer and its tests, the
#                     builds packagers make (g++ and clang++ with Debian's flags), a short
#                     run of every fuzzer, a smoke run of the benchmark, layout and lint
#   ./test.sh quick   the normal build and every test but the long crash and fault runs
#
# CALLLOG_JOBS sets the parallel jobs (default: the number of processors). The output
# of each step goes to build/logs/; a step that fails shows the end of its log.
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-full}
case $mode in
  full | quick) ;;
  *) echo "usage: ./test.sh [quick]" >&2; exit 2 ;;
esac
jobs=${CALLLOG_JOBS:-$(nproc)}
logs=build/logs
mkdir -p "$logs"
started=$SECONDS

# --- what the tests need --------------------------------------------------------------

packages=(cmake g++ clang libclang-rt-14-dev clang-format clang-tidy libgtest-dev pkg-config
          faketime libvterm-dev mawk groff-base man-db ninja-build locales lintian
          systemd dpkg-dev python3 strace xfsprogs e2fsprogs)
# The Debian package built from debian/, and cron's check of the crontab lines.
packages+=(build-essential debhelper cron)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
    echo "== installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >"$logs/apt.log" 2>&1 || { tail -n 40 "$logs/apt.log"; exit 1; }
  else
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

# The locales of the locale tests: one for each Cyrillic character set and UTF-8, and an
# English one for the operator's lines in another language.
locales=("ru_RU KOI8-R ru_RU.KOI8-R" "ru_RU CP1251 ru_RU.CP1251" "ru_RU ISO-8859-5 ru_RU.ISO-8859-5"
         "ru_RU IBM866 ru_RU.CP866" "ru_RU UTF-8 ru_RU.UTF-8" "en_US UTF-8 en_US.UTF-8")
have=$(locale -a 2>/dev/null | tr 'A-Z' 'a-z' | tr -d '_.-')
for entry in "${locales[@]}"; do
  read -r source charset name <<<"$entry"
  key=$(tr 'A-Z' 'a-z' <<<"$name" | tr -d '_.-')
  grep -qx "$key" <<<"$have" && continue
  if [[ $(id -u) != 0 ]]; then
    echo "missing locale $name: make it with: localedef -i $source -f $charset $name" >&2
    exit 1
  fi
  echo "== making the locale $name"
  localedef -i "$source" -f "$charset" "$name" 2>>"$logs/locales.log" ||
    { cat "$logs/locales.log"; exit 1; }
done

# --- steps -----------------------------------------------------------------------------

passed=0
failed=0
skipped=0

# step NAME COMMAND...: runs the command with its output in build/logs/NAME.log.
step() {
  local name=$1 from=$SECONDS
  shift
  printf '== %-34s' "$name"
  if "$@" >"$logs/$name.log" 2>&1; then
    printf '%4d s\n' $((SECONDS - from))
  else
    printf '%4d s FAILED\n' $((SECONDS - from))
    tail -n 60 "$logs/$name.log"
    echo "(the whole output: $logs/$name.log)"
    exit 1
  fi
}

# Ninja where it is there, unless the build directory was made with another generator.
generator_for() {
  local cache=$1/CMakeCache.txt
  if [[ -f $cache ]]; then
    sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache"
  elif command -v ninja >/dev/null; then
    echo Ninja
  else
    echo "Unix Makefiles"
  fi
}

# build PRESET: configure and build a preset.
build() {
  CMAKE_GENERATOR=$(generator_for "build/$1") cmake --preset "$1" &&
    cmake --build --preset "$1" -j"$jobs"
}

# tests PRESET [ctest arguments]: runs the tests and counts them.
tests() {
  local preset=$1
  shift
  ctest --preset "$preset" -j"$jobs" "$@" | tee "$logs/$preset.counts"
}

# ctest counts a skipped test among the passed ones; here it is told apart, with its name.
count() {
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of' "$logs/$1.counts" | tail -n1)
  local total=${line##* out of }
  local bad=${line#*passed, }
  bad=${bad%% test*}
  local skips
  skips=$(grep -cE '\(Skipped\)$' "$logs/$1.counts" || true)
  if ((skips > 0)); then
    echo "   $skips skipped (why: in $logs/tests-$1.log):"
    grep -E '\(Skipped\)$' "$logs/$1.counts" | sed -E 's/^[[:space:]]*[0-9]+ - /     /; s/  # GetParam.*//; s/ \(Skipped\)$//'
  fi
  passed=$((passed + total - bad - skips))
  failed=$((failed + bad))
  skipped=$((skipped + skips))
}

# packager COMPILER [cmake arguments]: a plain Release build with Debian's flags, as a
# package is built (at -O3, where g++ warns most); here every warning is an error.
packager() {
  local cxx=$1 dir=build/packager-$1 flags cppflags ldflags
  shift
  if command -v dpkg-buildflags >/dev/null; then
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    flags=$(dpkg-buildflags --get CXXFLAGS)
    cppflags=$(dpkg-buildflags --get CPPFLAGS)
    ldflags=$(dpkg-buildflags --get LDFLAGS)
  else
    flags="-g -O2 -fstack-protector-strong -Wformat -Werror=format-security"
    cppflags="-D_FORTIFY_SOURCE=2"
    ldflags="-Wl,-z,relro -Wl,-z,now"
  fi
  rm -rf "$dir"
  CXX=$cxx CXXFLAGS="$flags $cppflags" LDFLAGS=$ldflags CMAKE_GENERATOR=$(generator_for "$dir") \
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" &&
    cmake --build "$dir" -j"$jobs"
}


layout() {
  clang-format --dry-run --Werror "${sources[@]}"
}

# Every file once, with the flags of the normal build.
lint() {
  local out
  if ! out=$(printf "%s\n" "${units[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy -p build/default --quiet 2>&1); then
    printf '%s\n' "$out" | grep -v -E '^[0-9]+ warnings? generated|^Suppressed|^Use -header-filter'
    echo "clang-tidy found problems"
    return 1
  fi
}

mapfile -t tools < <(grep -E '^[a-z0-9_]+$' tools.list)
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null ||
  find common tests "${tools[@]}" bench fuzz -name '*.cpp' -o -name '*.h')
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$')

step build-default build default
if [[ $mode == quick ]]; then
  step tests-quick tests quick
  count quick
else
  step tests-default tests default
  count default
  step build-asan build asan
  step tests-asan tests asan
  count asan
  # The fuzzers run one at a time, on one processor each: beside the steps below.
  fuzz_from=$SECONDS
  # In a session of its own, so that a failing step can stop it with all it started.
  CMAKE_GENERATOR=$(generator_for build/fuzz) CALLLOG_FUZZ_JOBS=$jobs \
    setsid bash fuzz/run.sh 8 >"$logs/fuzz.log" 2>&1 &
  fuzz_pid=$!
  trap 'kill -- -"$fuzz_pid" 2>/dev/null || true' EXIT
  # g++ builds the tests too; clang++ only the tools, as the lint parses the rest with it.
  step packager-g++ packager g++
  step packager-clang++ packager clang++ -DCALLLOG_TESTS=OFF
  step benchmark-smoke bash bench/run.sh --smoke
  step layout layout
  step lint lint
  fuzz_rc=0
  wait "$fuzz_pid" || fuzz_rc=$?
  trap - EXIT
  printf '== %-34s%4d s' "fuzz (beside the steps above)" $((SECONDS - fuzz_from))
  if ((fuzz_rc != 0)); then
    printf ' FAILED\n'
    tail -n 60 "$logs/fuzz.log"
    exit 1
  fi
  printf '\n'
fi
echo "== done in $((SECONDS - started)) s"
echo "test.sh $mode: $passed passed, $failed failed, $skipped skipped"
