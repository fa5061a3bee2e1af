#!/usr/bin/env bash
# Measures every tool beside the least work its job needs and beside the standard tools
# that give the same output, all in one run, and prints the tables: medians of
# interleaved rounds (bench/rounds runs every case of a group once per round), and ratios
# taken within the run.
#
#   bench/run.sh [--repeat N] [--rounds R] [MEGABYTES]
#                           the size of the large logs (default 100), rounds per case (10);
#                           with --repeat the whole measurement N times, and the tables
#                           give each ratio of the first with its spread over all
#   bench/run.sh --smoke    small logs and two rounds: shows that the benchmark works
#   bench/run.sh --memory   peak memory of every tool at 10 MB, 100 MB and 1 GB
#   bench/report.py DIR...  the tables again, from the results of runs made before (a
#                           run keeps them in build/bench/)
#
# The groups, each measured side by side:
# - every tool on the large log (in date order, and shuffled for callarch and dupfind)
#   beside F1, the floor of its job (bench/floor --in-place: the log read once, the kept
#   bytes written back in place, the archives and Scan.cfg appended, each synced once),
#   beside the floor of the design of today (the new text in a temporary file, copied
#   over the log), and beside the peers a user would write, which leave the same files:
#   the log rewritten in its own file (it keeps its inode), synced;
# - the daily run: callarch, callfix, localdel and filejoin on logs of 100 KB, 1 MB and
#   10 MB of the last 40 days, beside F1 and `cat B >>A && sync A`, in a directory on the
#   disk of the checkout and in one in memory (tmpfs), where a sync costs nothing;
# - the day after: callfix and localdel on the log they left the day before, with a day's
#   new calls (a fortieth of the log) behind, beside F1 (which writes every kept byte);
# - callarch with 1,000 other archives in its directory, and without;
# - callarch switching archives on every line, beside the same lines sorted, and on a
#   terminal (a pseudo-terminal, 120 x 40) beside no terminal, with the date preload
#   and without;
# - the start of a run: `true`, `callarch -V`, localdel without a log;
# - the syncs of each run of the daily and the large logs (strace -c).
#
# The logs are made by bench/genlog. callarch and callfix run under a date preload
# (libfaketime) that makes the day 22/12/2026, so that every run archives the same
# calls whatever the day it is made. Before every timed run the case's directory gets a
# fresh copy of its files, synced and read into the page cache; every command is pinned
# to one processor. The peers are checked first to leave the same files as the tools.
# CALLLOG_BIN names another directory of tools to measure (the floor, the generator and
# the timer stay these).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=100
rounds=10
repeat=1
mode=table
while (($#)); do
  case $1 in
    --smoke) size=1; rounds=2; mode=smoke; shift ;;
    --memory) mode=memory; shift ;;
    --repeat) repeat=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) size=$1; shift ;;
  esac
done

mapfile -t tools < <(grep -E '^[a-z0-9_]+$' "$root/tools.list")
for t in "${tools[@]}"; do
  [[ $t =~ ^(callarch|callfix|localdel|dupfind|filejoin)$ ]] ||
    { echo "bench: no measurement of $t (tools.list)" >&2; exit 1; }
done

build=$root/build/default
own=$build/bin
# Built every time (a build that is up to date costs a second), so that the tools measured
# are those of the checkout, never an older build left in place.
[[ -e $build/CMakeCache.txt ]] || cmake --preset default -S "$root" >/dev/null
cmake --build "$build" -j"${CALLLOG_JOBS:-$(nproc)}" >/dev/null
bin=${CALLLOG_BIN:-$own}
preload_lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
for need in mawk shuf strace python3 "$preload_lib"; do
  command -v "$need" >/dev/null || [[ -e $need ]] || { echo "bench: $need is missing" >&2; exit 1; }
done

# Where the cases run: on the disk of the checkout, and in memory.
mkdir -p "$root/build"
disk=$(mktemp -d "$root/build/bench-work-XXXXXX")
memory=
if [[ -d /dev/shm && -w /dev/shm ]]; then memory=$(mktemp -d /dev/shm/calllog-bench-XXXXXX); fi
trap 'rm -rf "$disk" ${memory:+"$memory"}' EXIT
# A smoke run keeps nothing; the others keep their results for report.py.
results=$root/build/bench/$(date +%Y%m%d-%H%M%S)
[[ $mode == smoke ]] && results=$disk/results
mkdir -p "$results"

ncpu=$(nproc)
tool_cpu=$(( ncpu > 1 ? 1 : 0 ))
timer_cpu=$(( ncpu > 2 ? 2 : 0 ))

# The day of the runs, for the tools (the preload) and for the peers.
bench_date=2026-12-22
day_number=$(( 2026 * 365 + 12 * 30 + 22 ))
year_digits=26
dated=("env LD_PRELOAD=$preload_lib" "env FAKETIME=@$bench_date 12:00:00"
       "env FAKETIME_DONT_FAKE_MONOTONIC=1")

need_space() {  # need_space DIR MEGABYTES
  local avail
  avail=$(df --output=avail -BM "$1" | tail -1 | tr -dc 0-9)
  if (( avail < $2 )); then
    echo "bench: about $2 MB must be free in $1, $avail MB are" >&2
    exit 1
  fi
}

# --- the logs --------------------------------------------------------------------------

logs=$disk/logs
mkdir -p "$logs"
make_logs() {
  local mb=$1 switching
  switching=$(awk -v m="$mb" 'BEGIN { print (m < 10 ? m : 10) }')
  "$own/genlog" "$mb" >"$logs/base.tel"
  shuf --random-source=<(yes 20240520) "$logs/base.tel" >"$logs/shuffled.tel"
  "$own/genlog" "$switching" --alternate >"$logs/alternate.tel"
  "$own/genlog" "$switching" --sorted >"$logs/sorted.tel"
  "$own/genlog" 0.1 >"$logs/small.tel"
  for daily in "${daily_sizes[@]}"; do
    "$own/genlog" "$daily" --daily "$bench_date" >"$logs/daily-$daily.tel"
    "$own/genlog" "$(awk -v m="$daily" 'BEGIN { print m / 40 }')" --daily "$bench_date" \
      --start 90000000 >"$logs/day-$daily.tel"
  done
  # The settings of a daily run: a scan due today, calls under 10 seconds dropped.
  mkdir -p "$logs/settings"
  printf 'SavingDayCount=31\r\nLastUpdate=21/12/26\r\nScanPeriod=1\r\n' >"$logs/settings/Scan.cfg"
  printf 'MinDuration=10\r\n' >"$logs/settings/MovShort.cfg"
  printf 'Data.tel\n' >"$logs/dupfind.in"
  printf 'Data.tel\nB.tel\n' >"$logs/filejoin.in"
  # 1,000 archives of other years, beside the log of the directory group.
  mkdir -p "$logs/archives"
  local y m
  for ((y = 1900; y < 1984; y++)); do
    for ((m = 1; m <= 12; m++)); do printf 'x\r\n' >"$logs/archives/Dt$(printf %02d $m)$y.tel"; done
  done
}

# --- a case and its plan ---------------------------------------------------------------

# fresh DIR SOURCE [SECOND] [KEEP]: the shell command that gives DIR a fresh copy of the log
# as Data.tel (and of SECOND as B.tel) and of the settings, synced and read into the page
# cache; the names that match KEEP (a find pattern) stay.
fresh() {
  local dir=$1 src=$logs/$2 second=${3:-} keep=${4:-}
  local files="$dir/Data.tel${second:+ $dir/B.tel} $dir/Scan.cfg $dir/MovShort.cfg"
  printf '%s' "mkdir -p $dir && find $dir -mindepth 1 ${keep:+! -name '$keep'} -delete" \
    " && cp $src $dir/Data.tel${second:+ && cp $logs/$second $dir/B.tel}" \
    " && cp $logs/settings/* $dir/ && sync $files $dir && cat $files >/dev/null"
}

# add PLAN NAME DIR PREPARE COMMAND [PLAN LINE ...]: a case of the group's plan; a
# COMMAND that begins with "$ " is run by the shell.
add() {
  local plan=$1 name=$2 dir=$3 prepare=$4 command=$5
  shift 5
  {
    echo "case $name"
    echo "dir $dir"
    echo "prepare $prepare"
    echo "cpu $tool_cpu"
    local line
    for line in "$@"; do echo "$line"; done
    if [[ $command == '$ '* ]]; then echo "shell ${command#\$ }"; else echo "run $command"; fi
  } >>"$plan"
}

# measure OUT NAME PLAN [ROUNDS]: runs the plan's rounds; the report takes the groups in
# the order of OUT/groups.
measure() {
  local out=$1 name=$2 plan=$3 n=${4:-$rounds}
  echo "$name" >>"$out/groups"
  taskset -c "$timer_cpu" "$own/rounds" "$plan" "$n" "$out/$name.json"
}

# What a tool's run leaves, as the floor's arguments: the size of the new log, then every
# other file the run made (NAME=BYTES) or changed (NAME:BYTES). The tool runs once on a
# fresh copy, in the reference directory ref-NAME, which stays for the peers' check.
outputs() {  # outputs NAME TOOL LOG [SECOND]
  local name=$1 tool=$2 log=$3 second=${4:-} dir=$disk/ref-$1
  sh -c "$(fresh "$dir" "$log" "$second")"
  (
    cd "$dir"
    if [[ $tool == callarch || $tool == callfix ]]; then
      export LD_PRELOAD=$preload_lib FAKETIME="@$bench_date 12:00:00" FAKETIME_DONT_FAKE_MONOTONIC=1
    fi
    if [[ -e $logs/$tool.in ]]; then
      setsid "$own/$tool" <"$logs/$tool.in" >/dev/null
    else
      setsid "$own/$tool" </dev/null >/dev/null
    fi
  )
  local sizes=("$(stat -c %s "$dir/Data.tel")") f name
  for f in "$dir"/*; do
    name=$(basename "$f")
    [[ $name == Data.tel || $name == B.tel ]] && continue
    if [[ -e $logs/settings/$name ]]; then
      cmp -s "$f" "$logs/settings/$name" || sizes+=("$name:$(stat -c %s "$f")")
    else
      sizes+=("$name=$(stat -c %s "$f")")
    fi
  done
  echo "${sizes[*]}"
}

# The floor of today's design takes the temporary file first: the new log's size.
as_temporary() {  # as_temporary TEMP SIZES
  local temp=$1 kept
  read -r kept rest <<<"$2"
  echo "$temp=$kept${rest:+ $rest}"
}

# check_peer NAME COMMAND LOG [FILES]: the peer run once leaves the files of the tool's
# reference run (FILES, a glob; default Data.tel), and the log keeps its inode.
check_peer() {
  local name=$1 command=$2 log=$3 files=${4:-Data.tel} dir=$disk/check
  sh -c "$(fresh "$dir" "$log" "${5:-}")"
  local inode
  inode=$(stat -c %i "$dir/Data.tel")
  (cd "$dir" && sh -c "$command" </dev/null >/dev/null)
  [[ $(stat -c %i "$dir/Data.tel") == "$inode" ]] ||
    { echo "bench: the peer $name gives the log a new file" >&2; exit 1; }
  local ref=$disk/ref-$name want have f
  want=$(cd "$ref" && eval "ls -1 $files" | sort)
  have=$(cd "$dir" && eval "ls -1 $files" | sort)
  [[ $want == "$have" ]] || { echo "bench: the peer of $name leaves other files" >&2; exit 1; }
  for f in $want; do
    cmp -s "$ref/$f" "$dir/$f" || { echo "bench: the peer of $name leaves another $f" >&2; exit 1; }
  done
}

# --- the groups ------------------------------------------------------------------------

peers=$root/bench/peers

group_large() {  # group_large OUT: every tool on the large log
  local out=$1 plan d
  d=$disk/large

  plan=$out/localdel.plan
  add "$plan" F1 "$d/f1" "$(fresh "$d/f1" base.tel)" "$own/floor --in-place Data.tel ${sizes[localdel]}" "keeps Data.tel"
  add "$plan" "today's floor" "$d/f0" "$(fresh "$d/f0" base.tel)" \
    "$own/floor Data.tel $(as_temporary DataTel.tmp "${sizes[localdel]}")" "keeps Data.tel"
  add "$plan" localdel "$d/t" "$(fresh "$d/t" base.tel)" "$bin/localdel" "keeps Data.tel"
  add "$plan" "grep -E" "$d/p1" "$(fresh "$d/p1" base.tel)" "sh $peers/localdel-grep.sh" "keeps Data.tel"
  add "$plan" mawk "$d/p2" "$(fresh "$d/p2" base.tel)" "sh $peers/localdel-awk.sh" "keeps Data.tel"
  measure "$out" localdel "$plan"

  # callarch and callfix run under the date preload, and so do their yardsticks.
  plan=$out/callfix.plan
  add "$plan" F1 "$d/f1" "$(fresh "$d/f1" base.tel)" "$own/floor --in-place Data.tel ${sizes[callfix]}" \
    "keeps Data.tel" "${dated[@]}"
  add "$plan" "today's floor" "$d/f0" "$(fresh "$d/f0" base.tel)" \
    "$own/floor Data.tel $(as_temporary DataTmp.tmp "${sizes[callfix]}")" "keeps Data.tel" "${dated[@]}"
  add "$plan" callfix "$d/t" "$(fresh "$d/t" base.tel)" "$bin/callfix" "keeps Data.tel" "${dated[@]}"
  add "$plan" mawk "$d/p1" "$(fresh "$d/p1" base.tel)" "sh $peers/callfix-awk.sh $year_digits" \
    "keeps Data.tel" "${dated[@]}"
  measure "$out" callfix "$plan"

  plan=$out/callarch.plan
  add "$plan" F1 "$d/f1" "$(fresh "$d/f1" base.tel)" "$own/floor --in-place Data.tel ${sizes[callarch]}" \
    "keeps Data.tel" "${dated[@]}"
  add "$plan" "today's floor" "$d/f0" "$(fresh "$d/f0" base.tel)" \
    "$own/floor Data.tel $(as_temporary DataTel.tmp "${sizes[callarch]}")" "keeps Data.tel" "${dated[@]}"
  add "$plan" callarch "$d/t" "$(fresh "$d/t" base.tel)" "$bin/callarch" "keeps Data.tel" "${dated[@]}"
  add "$plan" "callarch shuffled" "$d/ts" "$(fresh "$d/ts" shuffled.tel)" "$bin/callarch" \
    "keeps Data.tel" "${dated[@]}"
  add "$plan" mawk "$d/p1" "$(fresh "$d/p1" base.tel)" "sh $peers/callarch-awk.sh $day_number" \
    "keeps Data.tel" "${dated[@]}"
  add "$plan" "mawk shuffled" "$d/p1s" "$(fresh "$d/p1s" shuffled.tel)" \
    "sh $peers/callarch-awk.sh $day_number" "keeps Data.tel" "${dated[@]}"
  measure "$out" callarch "$plan"

  plan=$out/dupfind.plan
  add "$plan" floor "$d/f0" "$(fresh "$d/f0" base.tel)" "$own/floor --unsynced Data.tel ${sizes[dupfind]#* }"
  add "$plan" dupfind "$d/t" "$(fresh "$d/t" base.tel)" "$bin/dupfind" "input $logs/dupfind.in"
  add "$plan" "dupfind shuffled" "$d/ts" "$(fresh "$d/ts" shuffled.tel)" "$bin/dupfind" \
    "input $logs/dupfind.in"
  add "$plan" mawk "$d/p1" "$(fresh "$d/p1" base.tel)" "sh $peers/dupfind-awk.sh"
  add "$plan" "mawk shuffled" "$d/p1s" "$(fresh "$d/p1s" shuffled.tel)" "sh $peers/dupfind-awk.sh"
  measure "$out" dupfind "$plan"

  plan=$out/filejoin.plan
  add "$plan" filejoin "$d/t" "$(fresh "$d/t" base.tel base.tel)" "$bin/filejoin" \
    "input $logs/filejoin.in" "keeps Data.tel"
  add "$plan" "cat B >>A" "$d/p1" "$(fresh "$d/p1" base.tel base.tel)" '$ cat B.tel >>Data.tel' \
    "keeps Data.tel"
  add "$plan" "cat B >>A && sync A" "$d/p2" "$(fresh "$d/p2" base.tel base.tel)" \
    '$ cat B.tel >>Data.tel && sync Data.tel' "keeps Data.tel"
  measure "$out" filejoin "$plan"
}

group_edges() {  # group_edges OUT: archives beside, switching, the terminal, the start
  local out=$1 plan d=$disk/edges
  plan=$out/directory.plan
  local dir
  for dir in "$d/beside" "$d/beside1"; do
    [[ -d $dir ]] && continue
    mkdir -p "$dir"
    cp "$logs"/archives/* "$dir/"
    sync "$dir"/* "$dir"
  done
  local keep='Dt??19??.tel' f1="$own/floor --in-place Data.tel ${sizes[small]}"
  add "$plan" "callarch, 100 KB" "$d/alone" "$(fresh "$d/alone" small.tel)" "$bin/callarch" "${dated[@]}"
  add "$plan" "F1, 100 KB" "$d/alone1" "$(fresh "$d/alone1" small.tel)" "$f1" "${dated[@]}"
  add "$plan" "callarch, 100 KB, 1,000 archives beside" "$d/beside" \
    "$(fresh "$d/beside" small.tel "" "$keep")" "$bin/callarch" "${dated[@]}"
  add "$plan" "F1, 100 KB, 1,000 archives beside" "$d/beside1" \
    "$(fresh "$d/beside1" small.tel "" "$keep")" "$f1" "${dated[@]}"
  measure "$out" directory "$plan" "$(( rounds * 3 ))"

  plan=$out/switching.plan
  add "$plan" "callarch alternating" "$d/alt" "$(fresh "$d/alt" alternate.tel)" "$bin/callarch" "${dated[@]}"
  add "$plan" "callarch sorted" "$d/sorted" "$(fresh "$d/sorted" sorted.tel)" "$bin/callarch" "${dated[@]}"
  measure "$out" switching "$plan"

  plan=$out/terminal.plan
  local term=("terminal 120x40" "env TERM=xterm")
  add "$plan" "on a terminal, date preload" "$d/t1" "$(fresh "$d/t1" alternate.tel)" "$bin/callarch" \
    "${term[@]}" "${dated[@]}"
  add "$plan" "no terminal, date preload" "$d/n1" "$(fresh "$d/n1" alternate.tel)" "$bin/callarch" \
    "env TERM=xterm" "${dated[@]}"
  add "$plan" "on a terminal" "$d/t2" "$(fresh "$d/t2" alternate.tel)" "$bin/callarch" "${term[@]}"
  add "$plan" "no terminal" "$d/n2" "$(fresh "$d/n2" alternate.tel)" "$bin/callarch" "env TERM=xterm"
  measure "$out" terminal "$plan" "$(( rounds * 3 ))"

  plan=$out/start.plan
  mkdir -p "$d/start"
  add "$plan" true "$d/start" "true" "true"
  add "$plan" "callarch -V" "$d/start" "true" "$bin/callarch -V"
  add "$plan" "localdel, no log" "$d/start" "rm -f $d/start/*" "$bin/localdel"
  measure "$out" start "$plan" "$(( rounds * 5 ))"
}

group_daily() {  # group_daily OUT PLACE DIR SIZE: the daily run of each tool beside its F1
  local out=$1 place=$2 d=$3/daily-$4 log=daily-$4.tel plan
  plan=$out/daily-$place-$4.plan
  local key=$4
  add "$plan" "callarch F1" "$d/a1" "$(fresh "$d/a1" "$log")" \
    "$own/floor --in-place Data.tel ${daily_out[callarch-$key]}" "keeps Data.tel" "${dated[@]}"
  add "$plan" callarch "$d/a" "$(fresh "$d/a" "$log")" "$bin/callarch" "keeps Data.tel" "${dated[@]}"
  add "$plan" "callfix F1" "$d/c1" "$(fresh "$d/c1" "$log")" \
    "$own/floor --in-place Data.tel ${daily_out[callfix-$key]}" "keeps Data.tel" "${dated[@]}"
  add "$plan" callfix "$d/c" "$(fresh "$d/c" "$log")" "$bin/callfix" "keeps Data.tel" "${dated[@]}"
  add "$plan" "localdel F1" "$d/l1" "$(fresh "$d/l1" "$log")" \
    "$own/floor --in-place Data.tel ${daily_out[localdel-$key]}" "keeps Data.tel"
  add "$plan" localdel "$d/l" "$(fresh "$d/l" "$log")" "$bin/localdel" "keeps Data.tel"
  add "$plan" "cat B >>A && sync A" "$d/j1" "$(fresh "$d/j1" "$log" "$log")" \
    '$ cat B.tel >>Data.tel && sync Data.tel' "keeps Data.tel"
  add "$plan" filejoin "$d/j" "$(fresh "$d/j" "$log" "$log")" "$bin/filejoin" \
    "input $logs/filejoin.in" "keeps Data.tel"
  measure "$out" "daily-$place-$4" "$plan" "$daily_rounds"
}

group_after() {  # group_after OUT SIZE: callfix and localdel the day after, beside F1
  local out=$1 d=$disk/after-$2 key=$2 plan t
  plan=$out/after-$2.plan
  for t in callfix localdel; do
    local log=after-$t-$key.tel env=()
    [[ $t == callfix ]] && env=("${dated[@]}")
    add "$plan" "$t F1" "$d/${t}1" "$(fresh "$d/${t}1" "$log")" \
      "$own/floor --in-place Data.tel ${after_out[$t-$key]}" "keeps Data.tel" "${env[@]}"
    add "$plan" "$t" "$d/$t" "$(fresh "$d/$t" "$log")" "$bin/$t" "keeps Data.tel" "${env[@]}"
  done
  measure "$out" "after-$2" "$plan" "$daily_rounds"
}

# syncs OUT: the syncs of one run of each tool and of its F1, as strace counts them.
syncs() {
  local out=$1 d=$disk/syncs rows=() name log command extra second
  while IFS='|' read -r name log command extra; do
    second=
    [[ $extra == filejoin.in ]] && second=$log
    sh -c "$(fresh "$d" "$log" "$second")"
    local env=()
    [[ $extra == dated ]] &&
      env=(LD_PRELOAD="$preload_lib" "FAKETIME=@$bench_date 12:00:00" FAKETIME_DONT_FAKE_MONOTONIC=1)
    local input=/dev/null
    [[ $extra == *.in ]] && input=$logs/$extra
    (cd "$d" && env "${env[@]}" setsid strace -f -qq -c -o "$d.count" \
      -e trace=fsync,fdatasync,sync_file_range,sync,syncfs $command <"$input" >/dev/null)
    rows+=("$name|$(awk '$NF ~ /^(fsync|fdatasync|sync_file_range|sync|syncfs)$/ { n[$NF] = $4 }
      END { printf "%d|%d|%d", n["fsync"] + n["sync"] + n["syncfs"], n["fdatasync"], n["sync_file_range"] }' "$d.count")")
  done <<EOF
callarch, one archive|daily-${daily_sizes[0]}.tel|$bin/callarch|dated
callarch F1|daily-${daily_sizes[0]}.tel|$own/floor --in-place Data.tel ${daily_out[callarch-${daily_sizes[0]}]}|
callfix|daily-${daily_sizes[0]}.tel|$bin/callfix|dated
callfix F1|daily-${daily_sizes[0]}.tel|$own/floor --in-place Data.tel ${daily_out[callfix-${daily_sizes[0]}]}|
localdel|daily-${daily_sizes[0]}.tel|$bin/localdel|
localdel F1|daily-${daily_sizes[0]}.tel|$own/floor --in-place Data.tel ${daily_out[localdel-${daily_sizes[0]}]}|
filejoin|daily-${daily_sizes[0]}.tel|$bin/filejoin|filejoin.in
callfix, the day after|after-callfix-${daily_sizes[0]}.tel|$bin/callfix|dated
localdel, the day after|after-localdel-${daily_sizes[0]}.tel|$bin/localdel|
callarch, ${size} MB|base.tel|$bin/callarch|dated
callarch F1, ${size} MB|base.tel|$own/floor --in-place Data.tel ${sizes[callarch]}|
EOF
  printf '%s\n' "${rows[@]}" >"$out/syncs"
}

# --- the run ---------------------------------------------------------------------------

if [[ $mode == smoke ]]; then
  daily_sizes=(0.1)
  daily_rounds=2
else
  daily_sizes=(0.1 1 10)
  daily_rounds=$(( rounds * 3 ))
fi
need_space "$disk" $(( size * 12 + 200 ))
[[ -n $memory ]] && need_space "$memory" 200

if [[ $mode == memory ]]; then
  echo "peak memory (KiB): size ${tools[*]} callarch-shuffled"
  daily_sizes=()
  for mb in 10 100 1000; do
    need_space "$disk" $(( mb * 12 ))
    make_logs "$mb"
    plan=$disk/memory.plan
    rm -f "$plan"
    for t in "${tools[@]}"; do
      second=; input=()
      [[ $t == filejoin ]] && second=base.tel
      [[ -e $logs/$t.in ]] && input=("input $logs/$t.in")
      add "$plan" "$t" "$disk/m-$t" "$(fresh "$disk/m-$t" base.tel "$second")" "$bin/$t" "${input[@]}" "${dated[@]}"
    done
    add "$plan" callarch-shuffled "$disk/m-s" "$(fresh "$disk/m-s" shuffled.tel)" "$bin/callarch" "${dated[@]}"
    "$own/rounds" "$plan" 1 "$disk/memory.json"
    python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))
print(sys.argv[2], "MB", " ".join(str(c["peak_kib"]) for c in r))' "$disk/memory.json" "$mb"
  done
  exit 0
fi

echo "bench: logs of $size MB, $rounds rounds a case; tools from $bin; results in $results" >&2
make_logs "$size"
declare -A sizes daily_out after_out
sizes[localdel]=$(outputs localdel localdel base.tel)
sizes[callfix]=$(outputs callfix callfix base.tel)
sizes[callarch]=$(outputs callarch callarch base.tel)
sizes[dupfind]=$(outputs dupfind dupfind base.tel)
sizes[small]=$(outputs small callarch small.tel)
outputs filejoin filejoin base.tel base.tel >/dev/null
for daily in "${daily_sizes[@]}"; do
  for t in callarch callfix localdel; do
    daily_out[$t-$daily]=$(outputs "daily-$t" "$t" "daily-$daily.tel")
  done
  # The day after: what the tool left, and a day's new calls behind it.
  for t in callfix localdel; do
    cat "$disk/ref-daily-$t/Data.tel" "$logs/day-$daily.tel" >"$logs/after-$t-$daily.tel"
    after_out[$t-$daily]=$(outputs "after-$t" "$t" "after-$t-$daily.tel")
  done
done

# The peers leave what the tools leave.
check_peer localdel "sh $peers/localdel-grep.sh" base.tel
check_peer localdel "sh $peers/localdel-awk.sh" base.tel
check_peer callfix "sh $peers/callfix-awk.sh $year_digits" base.tel
check_peer callarch "sh $peers/callarch-awk.sh $day_number" base.tel 'Data.tel Dt*.tel'
check_peer dupfind "sh $peers/dupfind-awk.sh" base.tel 'lalala.tmp povtors.tmp'
check_peer filejoin "sh -c 'cat <B.tel >>Data.tel && sync <Data.tel'" base.tel Data.tel base.tel

dirs=()
for ((r = 1; r <= repeat; r++)); do
  out=$results/run$r
  mkdir -p "$out"
  dirs+=("$out")
  echo "bench: run $r of $repeat, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  {
    echo "size $size"
    echo "rounds $rounds"
    echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "started $(date '+%Y-%m-%d %H:%M')"
  } >"$out/meta"
  group_large "$out"
  for daily in "${daily_sizes[@]}"; do
    group_daily "$out" disk "$disk" "$daily"
    [[ -n $memory ]] && group_daily "$out" memory "$memory" "$daily"
    group_after "$out" "$daily"
  done
  group_edges "$out"
  syncs "$out"
done

python3 "$root/bench/report.py" "${dirs[@]}"
