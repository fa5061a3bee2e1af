"""Prints the benchmark tables from hyperfine's JSON exports.

report.py MEGABYTES "NAME=KiB ..." RUNDIR [RUNDIR ...]

Every ratio is taken within one run (one hyperfine group, the commands side by side);
with several run directories the tables give the first run's figure and, in brackets,
the spread of that ratio over all runs. A command is a tool's when its first word is a
name of tools.list.
"""
import json
import os
import re
import sys


def read_tools():
    """The tools, one a line in tools.list; the other lines are comments."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools.list")
    with open(path) as f:
        names = [line.rstrip("\n") for line in f]
    return tuple(n for n in names if re.fullmatch(r"[a-z0-9_]+", n))


TOOLS = read_tools()


def groups(run):
    """The groups of a run, in the order run.sh measured them."""
    with open(os.path.join(run, "groups")) as f:
        return list(dict.fromkeys(line.strip() for line in f if line.strip()))


def load(run, group):
    path = os.path.join(run, group + ".json")
    if not os.path.exists(path):
        return {}
    return {r["command"]: r for r in json.load(open(path))["results"]}


def is_tool(name):
    return name.split(" ")[0] in TOOLS


def shuffled(name):
    return "shuffled" in name


def fastest_peer(results, tool):
    """The fastest peer of the tool's row on the same log (date order or shuffled)."""
    peers = [r["median"] for n, r in results.items()
             if n != "floor" and not is_tool(n) and shuffled(n) == shuffled(tool)]
    return min(peers) if peers else None


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return ""
    first = f"{values[0]:.2f}"
    if len(values) == 1:
        return first
    return f"{first} [{min(values):.2f}-{max(values):.2f}]"


def ratio(a, b):
    return a / b if a and b else None


def main():
    size, memory_words, runs = sys.argv[1], sys.argv[2], sys.argv[3:]
    memory = dict(w.split("=", 1) for w in memory_words.split())
    loads = [open(os.path.join(r, "load")).read().strip() for r in runs]
    print(f"\n{size} MB log, page-cached (switching: at most 10 MB); times in seconds")
    print(f"runs: {len(runs)}; load averages at their start: {' | '.join(loads)}\n")
    print(f"{'group':<10} {'command':<22} {'median':>8} {'min-max':>15} {'x floor':>18} "
          f"{'peer/tool':>18} {'peak KiB':>9}")
    for group in groups(runs[0]):
        first = load(runs[0], group)
        if not first:
            continue
        for name, r in first.items():
            per_run = [load(run, group) for run in runs]
            floors = [ratio(p[name]["median"], p.get("floor", {}).get("median"))
                      for p in per_run if name in p]
            versus = [ratio(fastest_peer(p, name), p[name]["median"])
                      for p in per_run if name in p] if is_tool(name) else []
            key = name.replace(" ", "-") if is_tool(name) else ""
            span = f"{r['min']:.3f}-{r['max']:.3f}"
            print(f"{group:<10} {name:<22} {r['median']:>8.3f} {span:>15} "
                  f"{spread(floors) if name != 'floor' else '':>18} {spread(versus):>18} "
                  f"{memory.get(key, ''):>9}")
        print()

    # The figures that the goals name.
    def pair(group, a, b):
        return [ratio(load(run, group).get(a, {}).get("median"),
                      load(run, group).get(b, {}).get("median")) for run in runs]

    goals = [
        ("callarch shuffled / callarch in date order", pair("callarch", "callarch shuffled",
                                                           "callarch")),
        ("mawk shuffled / callarch shuffled", pair("callarch", "mawk shuffled",
                                                  "callarch shuffled")),
        ("callarch alternating / sorted (10 MB)", pair("switching", "callarch alternating",
                                                      "callarch sorted")),
        ("dupfind shuffled / dupfind in date order", pair("dupfind", "dupfind shuffled",
                                                         "dupfind")),
        ("filejoin / cat B >>A", pair("filejoin", "filejoin", "cat B >>A")),
        ("filejoin / cat B >>A, sync A", pair("filejoin", "filejoin", "cat B >>A, sync A")),
    ]
    print("ratios (first run [spread over the runs])")
    for label, values in goals:
        print(f"  {label:<45} {spread(values)}")


if __name__ == "__main__":
    main()
