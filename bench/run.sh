#!/usr/bin/env bash
# Measures every tool beside the standard tools that do the same job, on the same
# synthetic log, in one run, and prints a table: median, min-max, the ratio to the
# limit (cat LOG >OUT && sync OUT), the ratio of the fastest peer to the tool, and
# peak memory.
#
#   bench/run.sh [MEGABYTES [RUNS]]   the log size (default 100) and runs per command (10)
#   bench/run.sh --smoke              a tiny log and two runs: shows that the benchmark works
#   bench/run.sh --memory             peak memory of every tool at 10 MB and at 1 GB
#
# The archive-switching pair (a log whose archived lines change month on every line,
# and the same lines sorted by month) uses a log of at most 10 MB.
#
# The log is warmed into the page cache before every timed run, the commands are pinned
# to one processor, and rewriting peers sync their output as the tools do.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=100
runs=10
mode=table
case "${1:-}" in
  --smoke) size=1; runs=2 ;;
  --memory) mode=memory ;;
  "") ;;
  *) size=$1; runs=${2:-10} ;;
esac

build=$root/build/default
bin=$build/bin
if [[ ! -x $bin/callarch || ! -x $bin/genlog ]]; then
  cmake --preset default -S "$root" >/dev/null
  cmake --build --preset default -j"$(nproc)" >/dev/null
fi
for tool in hyperfine mawk taskset /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/calllog-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
pin="taskset -c $(( $(nproc) > 1 ? 1 : 0 ))"

# Free disk for the log, its copies and the outputs of the biggest case.
need_space() {
  local mb=$1 avail
  avail=$(df --output=avail -BM "$work" | tail -1 | tr -dc 0-9)
  if (( avail < mb * 7 )); then
    echo "bench: ${mb} MB needs about $((mb * 7)) MB free in $work, $avail MB are" >&2
    exit 1
  fi
}

# Today as callarch counts days, for the awk peer.
read -r year month day < <(date '+%Y %-m %-d')
today=$(( year * 365 + month * 30 + day ))
yy=$(( year % 100 ))

# One directory per case; prepare() restores its input and warms it.
setup() {
  local mb=$1
  need_space "$mb"
  "$bin/genlog" "$mb" >"$work/base.tel"
  # The switching pair at most 10 MB: a switch on every line costs an open and a close.
  local switching=$(( mb < 10 ? mb : 10 ))
  "$bin/genlog" "$switching" --alternate >"$work/alternate.tel"
  "$bin/genlog" "$switching" --sorted >"$work/sorted.tel"
  for d in limit callarch callarch-awk callfix callfix-awk localdel localdel-grep localdel-awk \
           dupfind dupfind-uniq filejoin filejoin-cat alternate sorted; do
    mkdir -p "$work/$d"
  done
}

prepare() {  # prepare DIR SOURCE [SECOND]: the log as Data.tel (and B.tel for filejoin)
  local dir=$work/$1 src=$work/$2
  echo "find $dir -mindepth 1 -delete && cp $src $dir/Data.tel ${3:+&& cp $work/$3 $dir/B.tel} && sync && cat $dir/Data.tel ${3:+$dir/B.tel} >/dev/null"
}

in_dir() { echo "cd $work/$1 && $pin $2"; }

# group NAME TOOL-CASE ...: label, command, prepare triples after the limit
group() {
  local name=$1; shift
  local args=(--runs "$runs" --warmup 1 --export-json "$work/$name.json" --style basic)
  args+=(--command-name limit --prepare "$(prepare limit base.tel)"
         "$(in_dir limit 'sh -c "cat Data.tel >out.tel && sync out.tel"')")
  while (($#)); do
    args+=(--command-name "$1" --prepare "$2" "$3")
    shift 3
  done
  hyperfine "${args[@]}" >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; exit 1; }
}

peak_kb() {  # peak_kb DIR COMMAND...: maximum resident set size of one run, in KiB
  local dir=$1; shift
  (cd "$work/$dir" && /usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident/ {print $NF}')
}

memory_row() {  # memory_row MB: peak memory of every tool on a log of MB
  local mb=$1
  setup "$mb"
  local row="$mb MB"
  eval "$(prepare callarch base.tel)"
  row+=" $(peak_kb callarch "$bin/callarch")"
  eval "$(prepare callfix base.tel)"
  row+=" $(peak_kb callfix "$bin/callfix")"
  eval "$(prepare localdel base.tel)"
  row+=" $(peak_kb localdel "$bin/localdel")"
  eval "$(prepare dupfind base.tel)"
  row+=" $(printf 'Data.tel\n' | peak_kb dupfind "$bin/dupfind")"
  eval "$(prepare filejoin base.tel base.tel)"
  row+=" $(printf 'Data.tel\nB.tel\n' | peak_kb filejoin "$bin/filejoin")"
  echo "$row"
  rm -rf "${work:?}"/*
}

if [[ $mode == memory ]]; then
  echo "peak memory (KiB): size callarch callfix localdel dupfind filejoin"
  memory_row 10
  memory_row 1000
  exit 0
fi

setup "$size"
echo "log: $size MB, $(wc -l <"$work/base.tel") lines; $runs runs per command" >&2

peers=$root/bench/peers
group localdel \
  localdel "$(prepare localdel base.tel)" "$(in_dir localdel "$bin/localdel")" \
  "grep -E" "$(prepare localdel-grep base.tel)" "$(in_dir localdel-grep "sh $peers/localdel-grep.sh")" \
  mawk "$(prepare localdel-awk base.tel)" "$(in_dir localdel-awk "sh $peers/localdel-awk.sh")"

group callfix \
  callfix "$(prepare callfix base.tel)" "$(in_dir callfix "$bin/callfix")" \
  mawk "$(prepare callfix-awk base.tel)" "$(in_dir callfix-awk "sh $peers/callfix-awk.sh $yy")"

group callarch \
  callarch "$(prepare callarch base.tel)" "$(in_dir callarch "$bin/callarch")" \
  mawk "$(prepare callarch-awk base.tel)" "$(in_dir callarch-awk "sh $peers/callarch-awk.sh $today")"

group switching \
  "callarch alternating" "$(prepare alternate alternate.tel)" "$(in_dir alternate "$bin/callarch")" \
  "callarch sorted" "$(prepare sorted sorted.tel)" "$(in_dir sorted "$bin/callarch")"

group dupfind \
  dupfind "$(prepare dupfind base.tel)" "$(in_dir dupfind "sh $peers/tool.sh $bin/dupfind Data.tel")" \
  "uniq + uniq -D" "$(prepare dupfind-uniq base.tel)" "$(in_dir dupfind-uniq "sh $peers/dupfind-uniq.sh")"

group filejoin \
  filejoin "$(prepare filejoin base.tel base.tel)" \
  "$(in_dir filejoin "sh $peers/tool.sh $bin/filejoin Data.tel B.tel")" \
  "cat B >>A" "$(prepare filejoin-cat base.tel base.tel)" "$(in_dir filejoin-cat "sh -c 'cat B.tel >>Data.tel'")"

# Peak memory of each tool on this log.
mem=()
eval "$(prepare callarch base.tel)"; mem+=("callarch=$(peak_kb callarch "$bin/callarch")")
eval "$(prepare callfix base.tel)"; mem+=("callfix=$(peak_kb callfix "$bin/callfix")")
eval "$(prepare localdel base.tel)"; mem+=("localdel=$(peak_kb localdel "$bin/localdel")")
eval "$(prepare dupfind base.tel)"
mem+=("dupfind=$(printf 'Data.tel\n' | peak_kb dupfind "$bin/dupfind")")
eval "$(prepare filejoin base.tel base.tel)"
mem+=("filejoin=$(printf 'Data.tel\nB.tel\n' | peak_kb filejoin "$bin/filejoin")")

python3 "$root/bench/report.py" "$work" "$size" "${mem[@]}"
