#!/usr/bin/env bash
# The example generator: for the README's day it writes exactly the committed example
# files, and for any other day logs on which callarch makes an archiving run, as the
# demo promises.
#
#   SOURCE_DIR=. BUILD_DIR=build/default bash tests/examples_test.sh
set -uo pipefail
export LC_ALL=C.UTF-8
: "${SOURCE_DIR:?}" "${BUILD_DIR:?}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/examples-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
generate() {
    mkdir -p "$2" && python3 "$SOURCE_DIR/examples/make-examples.py" --today "$1" --out "$2"
}

generate 2026-12-22 "$scratch/readme" || fail "the generator failed"
for file in Data.tel DataQUOR.txt Scan.cfg; do
    cmp -s "$scratch/readme/$file" "$SOURCE_DIR/examples/$file" ||
        fail "$file for 2026-12-22 differs from examples/$file"
done

callarch=$(realpath "$BUILD_DIR/bin/callarch")
for day in 2025-01-01 2026-03-01 2027-06-30 2031-12-31; do
    dir=$scratch/$day
    generate "$day" "$dir" || { fail "the generator failed for $day"; continue; }
    # The clock of that day; a sanitized build must let faketime come first.
    shown=$(cd "$dir" && FAKETIME="@$day 12:00:00" FAKETIME_DONT_FAKE_MONOTONIC=1 \
        LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 \
        ASAN_OPTIONS=verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1 \
        setsid -w "$callarch" </dev/null 2>&1)
    rc=$?
    ((rc == 0)) || fail "$day: callarch ended with $rc: $shown"
    # Both logs are archived, and the calls of about the last month stay (13 on the
    # README's day; months count 30 days, so the number moves a little with the day).
    [[ $shown == *"Запись в файл: Dt"* && $shown == *"Запись в файл: QU"* ]] ||
        fail "$day: no archiving run: $shown"
    [[ $shown == *"Следующая проверка будет через 7 дней."* ]] || fail "$day: $shown"
    kept=$(wc -l <"$dir/Data.tel")
    ((kept >= 10 && kept <= 16)) || fail "$day: Data.tel keeps $kept of its 33 calls"
done

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "the examples are those of the README's day, and every day gives an archiving run"
