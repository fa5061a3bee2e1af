#!/usr/bin/env bash
# Measures every tool beside the least work its output needs (the floor, bench/floor) and
# beside the standard tools that do the same job, on the same synthetic log, in one run,
# and prints a table: median, min-max, the ratio to the floor, the ratio of the fastest
# peer to the tool, and peak memory.
#
#   bench/run.sh [--repeat N] [MEGABYTES [RUNS]]
#                           the log size (default 100), runs per command (10); with
#                           --repeat the whole measurement N times, and the table gives
#                           each ratio of every repeat and their spread
#   bench/run.sh --smoke    a tiny log and two runs: shows that the benchmark works
#   bench/run.sh --memory   peak memory of every tool at 10 MB, 100 MB and 1 GB
#
# The logs: the synthetic log in date order, the same lines shuffled (callarch and
# dupfind), and a pair of at most 10 MB whose archived lines change month on every line
# and the same lines sorted by month. filejoin appends the log to a copy of itself.
#
# The tools are those of tools.list, each measured by its bench_TOOL below; a tool
# without one stops the benchmark.
#
# The log is warmed into the page cache before every timed run, the commands are pinned
# to one processor, and rewriting peers sync their output as the tools do. CALLLOG_BIN
# names another directory of tools to measure (the floor and the generator stay these).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=100
runs=10
repeat=1
mode=table
while (($#)); do
  case $1 in
    --smoke) size=1; runs=2; shift ;;
    --memory) mode=memory; shift ;;
    --repeat) repeat=$2; shift 2 ;;
    *) size=$1; runs=${2:-10}; break ;;
  esac
done

# The tools: one a line in tools.list.
mapfile -t tools < <(grep -E '^[a-z0-9_]+$' "$root/tools.list")

build=$root/build/default
own=$build/bin
built=yes
for program in "${tools[@]}" genlog floor; do [[ -x $own/$program ]] || built=no; done
if [[ $built == no ]]; then
  cmake --preset default -S "$root" >/dev/null
  cmake --build --preset default -j"$(nproc)" >/dev/null
fi
bin=${CALLLOG_BIN:-$own}
for tool in hyperfine mawk shuf taskset /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/calllog-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
pin="taskset -c $(( $(nproc) > 1 ? 1 : 0 ))"

# Free disk for the logs, their copies and the outputs of the biggest case.
need_space() {
  local mb=$1 avail
  avail=$(df --output=avail -BM "$work" | tail -1 | tr -dc 0-9)
  if (( avail < mb * 9 )); then
    echo "bench: ${mb} MB needs about $((mb * 9)) MB free in $work, $avail MB are" >&2
    exit 1
  fi
}

# Today as callarch counts days, for the awk peer.
read -r year month day < <(date '+%Y %-m %-d')
today=$(( year * 365 + month * 30 + day ))
yy=$(( year % 100 ))

# The same lines in an order that is the same on every run.
shuffle() { shuf --random-source=<(yes 20240520) "$1"; }

# What sets a tool's runs apart, by its name: the names it is given on its standard input
# (the second one a copy of the log as B.tel), the temporary file its floor writes first
# ("-": none; no entry: no floor), and whether its peak memory is taken on the shuffled
# log as well.
declare -A typed=([dupfind]="Data.tel" [filejoin]="Data.tel B.tel")
declare -A floor_temp=([callarch]=DataTel.tmp [callfix]=DataTmp.tmp [localdel]=DataTel.tmp
                       [dupfind]=-)
declare -A shuffled_memory=([callarch]=yes)

# The logs of one size; prepare() makes a case's directory and restores its input.
setup() {
  local mb=$1
  need_space "$mb"
  "$own/genlog" "$mb" >"$work/base.tel"
  shuffle "$work/base.tel" >"$work/shuffled.tel"
  # The switching pair at most 10 MB: before archives were kept open, a switch on every
  # line cost an open and a close.
  local switching=$(( mb < 10 ? mb : 10 ))
  "$own/genlog" "$switching" --alternate >"$work/alternate.tel"
  "$own/genlog" "$switching" --sorted >"$work/sorted.tel"
}

prepare() {  # prepare DIR SOURCE [SECOND]: the log as Data.tel (and B.tel for filejoin)
  local dir=$work/$1 src=$work/$2
  mkdir -p "$dir"
  echo "find $dir -mindepth 1 -delete && cp $src $dir/Data.tel ${3:+&& cp $work/$3 $dir/B.tel} && sync && cat $dir/Data.tel ${3:+$dir/B.tel} >/dev/null"
}

in_dir() { echo "cd $work/$1 && $pin $2"; }

# What a tool's run leaves, as the floor's arguments: the temporary file with the size of
# the new log first, then every other file the run made or changed.
outputs() {  # outputs TOOL TEMP [--unsynced]: runs the tool once on a copy of the log
  local tool=$1 temp=$2 dir=$work/ref-$1
  rm -rf "$dir" && mkdir -p "$dir" && cp "$work/base.tel" "$dir/Data.tel"
  if [[ -n ${typed[$tool]:-} ]]; then
    # shellcheck disable=SC2086 # the names, one a line
    (cd "$dir" && printf '%s\n' ${typed[$tool]} | "$own/$tool" >/dev/null)
  else
    (cd "$dir" && "$own/$tool" >/dev/null)
  fi
  local sizes=()
  [[ $temp != - ]] && sizes+=("$temp=$(stat -c %s "$dir/Data.tel")")
  for f in "$dir"/*; do
    [[ $(basename "$f") == Data.tel ]] && continue
    sizes+=("$(basename "$f")=$(stat -c %s "$f")")
  done
  rm -rf "$dir"
  echo "${sizes[*]}"
}

# group NAME LABEL PREPARE COMMAND ...: the triples measured side by side in one run; the
# report takes the groups in the order of the file groups
group() {
  local out=$1 name=$2; shift 2
  echo "$name" >>"$out/groups"
  local args=(--runs "$runs" --warmup 1 --export-json "$out/$name.json" --style basic)
  while (($#)); do
    args+=(--command-name "$1" --prepare "$2" "$3")
    shift 3
  done
  hyperfine "${args[@]}" >"$out/$name.log" 2>&1 || { cat "$out/$name.log" >&2; exit 1; }
}

peak_kb() {  # peak_kb DIR COMMAND...: maximum resident set size of one run, in KiB
  local dir=$1; shift
  (cd "$work/$dir" && /usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident/ {print $NF}')
}

# The memory figures, as NAME TOOL LOG lines: every tool on the log, some on the shuffled
# one too, in a directory of that name.
memory_cases() {
  local t
  for t in "${tools[@]}"; do
    echo "$t $t base.tel"
    if [[ -n ${shuffled_memory[$t]:-} ]]; then echo "$t-shuffled $t shuffled.tel"; fi
  done
}

# Peak memory of every tool on the logs of the current size, as NAME=KiB words.
memory_words() {
  local words=() name t log second
  while read -r name t log; do
    second=
    if [[ ${typed[$t]:-} == *" B.tel" ]]; then second=$log; fi
    eval "$(prepare "$name" "$log" "$second")"
    if [[ -n ${typed[$t]:-} ]]; then
      # shellcheck disable=SC2086 # the names, one a line
      words+=("$name=$(printf '%s\n' ${typed[$t]} | peak_kb "$name" "$bin/$t")")
    else
      words+=("$name=$(peak_kb "$name" "$bin/$t")")
    fi
  done < <(memory_cases)
  echo "${words[*]}"
}

if [[ $mode == memory ]]; then
  mapfile -t names < <(memory_cases | cut -d' ' -f1)
  echo "peak memory (KiB): size ${names[*]}"
  for mb in 10 100 1000; do
    setup "$mb"
    row="$mb MB"
    for word in $(memory_words); do row+=" ${word#*=}"; done
    echo "$row"
    rm -rf "${work:?}"/*
  done
  exit 0
fi

setup "$size"
echo "log: $size MB, $(wc -l <"$work/base.tel") lines; $runs runs per command; tools from $bin" >&2
declare -A floor_files
for t in "${tools[@]}"; do
  if [[ -n ${floor_temp[$t]:-} ]]; then floor_files[$t]=$(outputs "$t" "${floor_temp[$t]}"); fi
done

peers=$root/bench/peers
tool() { echo "sh $peers/tool.sh $bin/$*"; }

# The groups of a tool, each the tool beside its floor and its peers, in the run directory
# $out: bench_TOOL for every tool of tools.list.
bench_localdel() {
  group "$out" localdel \
    floor "$(prepare floor-localdel base.tel)" "$(in_dir floor-localdel "$own/floor Data.tel ${floor_files[localdel]}")" \
    localdel "$(prepare localdel base.tel)" "$(in_dir localdel "$bin/localdel")" \
    "grep -E" "$(prepare localdel-grep base.tel)" "$(in_dir localdel-grep "sh $peers/localdel-grep.sh")" \
    mawk "$(prepare localdel-awk base.tel)" "$(in_dir localdel-awk "sh $peers/localdel-awk.sh")"
}

bench_callfix() {
  group "$out" callfix \
    floor "$(prepare floor-callfix base.tel)" "$(in_dir floor-callfix "$own/floor Data.tel ${floor_files[callfix]}")" \
    callfix "$(prepare callfix base.tel)" "$(in_dir callfix "$bin/callfix")" \
    mawk "$(prepare callfix-awk base.tel)" "$(in_dir callfix-awk "sh $peers/callfix-awk.sh $yy")"
}

bench_callarch() {
  group "$out" callarch \
    floor "$(prepare floor-callarch base.tel)" "$(in_dir floor-callarch "$own/floor Data.tel ${floor_files[callarch]}")" \
    callarch "$(prepare callarch base.tel)" "$(in_dir callarch "$bin/callarch")" \
    "callarch shuffled" "$(prepare callarch-shuffled shuffled.tel)" "$(in_dir callarch-shuffled "$bin/callarch")" \
    mawk "$(prepare callarch-awk base.tel)" "$(in_dir callarch-awk "sh $peers/callarch-awk.sh $today")" \
    "mawk shuffled" "$(prepare callarch-awk-shuffled shuffled.tel)" \
    "$(in_dir callarch-awk-shuffled "sh $peers/callarch-awk.sh $today")"

  group "$out" switching \
    "callarch alternating" "$(prepare alternate alternate.tel)" "$(in_dir alternate "$bin/callarch")" \
    "callarch sorted" "$(prepare sorted sorted.tel)" "$(in_dir sorted "$bin/callarch")"
}

bench_dupfind() {
  group "$out" dupfind \
    floor "$(prepare floor-dupfind base.tel)" "$(in_dir floor-dupfind "$own/floor --unsynced Data.tel ${floor_files[dupfind]}")" \
    dupfind "$(prepare dupfind base.tel)" "$(in_dir dupfind "$(tool dupfind Data.tel)")" \
    "dupfind shuffled" "$(prepare dupfind-shuffled shuffled.tel)" "$(in_dir dupfind-shuffled "$(tool dupfind Data.tel)")" \
    "uniq + uniq -D" "$(prepare dupfind-uniq base.tel)" "$(in_dir dupfind-uniq "sh $peers/dupfind-uniq.sh")" \
    "uniq shuffled" "$(prepare dupfind-uniq-shuffled shuffled.tel)" "$(in_dir dupfind-uniq-shuffled "sh $peers/dupfind-uniq.sh")"
}

bench_filejoin() {
  group "$out" filejoin \
    filejoin "$(prepare filejoin base.tel base.tel)" "$(in_dir filejoin "$(tool filejoin Data.tel B.tel)")" \
    "cat B >>A" "$(prepare filejoin-cat base.tel base.tel)" "$(in_dir filejoin-cat "sh -c 'cat B.tel >>Data.tel'")" \
    "cat B >>A, sync A" "$(prepare filejoin-cat-sync base.tel base.tel)" \
    "$(in_dir filejoin-cat-sync "sh -c 'cat B.tel >>Data.tel && sync Data.tel'")"
}

for t in "${tools[@]}"; do
  declare -F "bench_$t" >/dev/null || { echo "bench: no measurement of $t (tools.list)" >&2; exit 1; }
done

dirs=()
for ((r = 1; r <= repeat; r++)); do
  out=$work/run$r
  mkdir -p "$out"
  dirs+=("$out")
  echo "bench: run $r of $repeat, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  echo "$(cut -d' ' -f1-3 /proc/loadavg)" >"$out/load"
  for t in "${tools[@]}"; do "bench_$t"; done
done

python3 "$root/bench/report.py" "$size" "$(memory_words)" "${dirs[@]}"
