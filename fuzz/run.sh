#!/usr/bin/env bash
# Builds the fuzz targets (clang++, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build/fuzz, then runs every target for a bounded time on its corpus and says how many
# inputs it ran, how many a second, and how many edges of the code they covered:
#
#     fuzz/run.sh [seconds per target, default 10] [target ...]
#
# Exits non-zero when a target finds a crash, a leak, a timeout or a sanitizer report
# (or a broken rule of its own); the input that did it is kept in build/fuzz/findings/,
# and `build/fuzz/bin/<target> <input>` runs it again. The inputs a run discovers go to
# build/fuzz/work/, never into the committed corpus.
set -euo pipefail

seconds=${1:-10}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CALLLOG_FUZZ_BUILD:-$root/build/fuzz}
jobs=${CALLLOG_FUZZ_JOBS:-2}

all=(line_reader_fuzz text_to_int_fuzz)
while read -r tool; do
  [[ $tool =~ ^[a-z0-9_]+$ && -f $root/fuzz/${tool}_fuzz.cpp ]] && all+=("${tool}_fuzz")
done <"$root/tools.list"
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

echo "== fuzz: build in $build"
mkdir -p "$build/findings" "$build/logs"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCALLLOG_FUZZ=ON -DCALLLOG_SANITIZE=ON -DCALLLOG_TESTS=OFF >"$build/logs/configure.log" 2>&1 ||
  { cat "$build/logs/configure.log"; exit 1; }
cmake --build "$build" --target "${targets[@]}" -j"$jobs" >"$build/logs/build.log" 2>&1 ||
  { tail -n 80 "$build/logs/build.log"; exit 1; }

passed=0
failed=0
for t in "${targets[@]}"; do
  work=$build/work/$t
  log=$build/logs/$t.log
  rm -rf "$work" "$build/findings/$t"-*
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -timeout=30 -max_len=4096 -print_final_stats=1
        -artifact_prefix="$build/findings/$t-")
  case $t in
    line_reader_fuzz) args+=(-dict="$root/fuzz/lines.dict") ;;
    text_to_int_fuzz) ;;
    *) args+=(-dict="$root/fuzz/tools.dict") ;;
  esac
  if "$build/bin/$t" "${args[@]}" "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    status=ok
    passed=$((passed + 1))
  else
    status=FAILED
    failed=$((failed + 1))
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -a -o 'DONE *cov: [0-9]*' "$log" | grep -o '[0-9]*$' || true)
  printf '%-18s %-6s %8s runs in %s s, %6s a second, %5s edges\n' "$t" "$status" "${runs:-?}" \
    "$seconds" "${rate:-?}" "${cov:-?}"
  if [[ $status == FAILED ]]; then
    grep -v -E '^#[0-9]+ +(NEW|REDUCE|pulse)' "$log" | tail -n 80
    for finding in "$build/findings/$t"-*; do
      [[ -e $finding ]] && echo "again: $build/bin/$t $finding"
    done
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
