"""Prints the benchmark's tables from the results of bench/rounds.

report.py RUNDIR [RUNDIR ...]

A run directory holds one JSON file per group (every time of every case), the order of
the groups, the syncs counted and what the run was. Every ratio is taken within one run,
between the medians of two cases of one group, measured in the same rounds; with several
run directories a figure is the first run's, with the spread over all runs in brackets.
A case is a tool's when its first word is a name of tools.list; a peer's when it is
neither a tool's nor a floor's (F1, today's floor, floor).
"""
import json
import os
import re
import statistics
import sys


def read_tools():
    """The tools, one a line in tools.list; the other lines are comments."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools.list")
    with open(path) as f:
        names = [line.rstrip("\n") for line in f]
    return tuple(n for n in names if re.fullmatch(r"[a-z0-9_]+", n))


TOOLS = read_tools()
FLOORS = ("F1", "today's floor", "floor")


def lines_of(run, name):
    path = os.path.join(run, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def meta(run):
    return dict(line.split(" ", 1) for line in lines_of(run, "meta"))


def groups(run):
    return list(dict.fromkeys(lines_of(run, "groups")))


def load(run, group):
    """Each case of the group by name: its median, fastest and slowest time, peak KiB."""
    path = os.path.join(run, group + ".json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        cases = json.load(f)
    return {c["name"]: {"median": statistics.median(c["seconds"]), "min": min(c["seconds"]),
                        "max": max(c["seconds"]), "peak": c["peak_kib"]} for c in cases}


def is_tool(name):
    return name.split(" ")[0].rstrip(",") in TOOLS and " F1" not in name


def is_floor(name):
    return name in FLOORS or name.endswith(" F1")


def shuffled(name):
    return "shuffled" in name


def ratio(a, b):
    return a / b if a and b else None


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return ""
    first = f"{values[0]:.2f}"
    if len(values) == 1:
        return first
    return f"{first} [{min(values):.2f}-{max(values):.2f}]"


def seconds(t):
    return f"{t * 1000:.1f} ms" if t < 1 else f"{t:.3f} s"


def floor_of(name, cases):
    """The floor a case is measured against: its own F1 (callarch F1 for callarch), the
    group's F1, or the group's floor (dupfind's, which syncs nothing)."""
    own = name.split(" ")[0] + " F1"
    if own in cases:
        return own
    return next((f for f in ("F1", "floor") if f in cases), None)


def fastest_peer(cases, tool):
    peers = [r["median"] for n, r in cases.items()
             if not is_tool(n) and not is_floor(n) and shuffled(n) == shuffled(tool)]
    return min(peers) if peers else None


def group_table(runs, group):
    first = load(runs[0], group)
    per_run = [load(run, group) for run in runs]
    print(f"{group}")
    print(f"  {'case':<42} {'median':>10} {'min-max (ms)':>17} {'x floor':>17} "
          f"{'x today':>17} {'peer/tool':>17} {'KiB':>6}")
    for name, r in first.items():
        f1 = floor_of(name, first)
        to_f1 = [ratio(p[name]["median"], p[f1]["median"]) for p in per_run
                 if name in p and f1 in p] if f1 and name != f1 else []
        to_today = [ratio(p[name]["median"], p["today's floor"]["median"]) for p in per_run
                    if name in p and "today's floor" in p] if name != "today's floor" else []
        versus = [ratio(fastest_peer(p, name), p[name]["median"])
                  for p in per_run if name in p] if is_tool(name) and group in TOOLS else []
        span = f"{r['min'] * 1000:.1f}-{r['max'] * 1000:.1f}"
        peak = str(r["peak"]) if is_tool(name) else ""
        print(f"  {name:<42} {seconds(r['median']):>10} {span:>17} {spread(to_f1):>17} "
              f"{spread(to_today):>17} {spread(versus):>17} {peak:>6}")
    print()


def pair(runs, group, a, b):
    values = []
    for run in runs:
        cases = load(run, group)
        values.append(ratio(cases.get(a, {}).get("median"), cases.get(b, {}).get("median")))
    return values


def goals(runs):
    rows = [
        ("localdel / F1", pair(runs, "localdel", "localdel", "F1")),
        ("callfix / F1", pair(runs, "callfix", "callfix", "F1")),
        ("callarch / F1", pair(runs, "callarch", "callarch", "F1")),
        ("callarch shuffled / F1", pair(runs, "callarch", "callarch shuffled", "F1")),
        ("today's floor / F1, localdel", pair(runs, "localdel", "today's floor", "F1")),
        ("today's floor / F1, callarch", pair(runs, "callarch", "today's floor", "F1")),
        ("filejoin / cat B >>A && sync A", pair(runs, "filejoin", "filejoin",
                                                 "cat B >>A && sync A")),
        ("mawk shuffled / callarch shuffled", pair(runs, "callarch", "mawk shuffled",
                                                  "callarch shuffled")),
        ("dupfind shuffled / dupfind", pair(runs, "dupfind", "dupfind shuffled", "dupfind")),
        ("callarch alternating / sorted", pair(runs, "switching", "callarch alternating",
                                              "callarch sorted")),
        ("terminal / no terminal, date preload", pair(runs, "terminal",
                                                      "on a terminal, date preload",
                                                      "no terminal, date preload")),
        ("terminal / no terminal", pair(runs, "terminal", "on a terminal", "no terminal")),
        ("callarch / F1, 100 KB", pair(runs, "directory", "callarch, 100 KB", "F1, 100 KB")),
        ("callarch / F1, 100 KB, 1,000 archives beside",
         pair(runs, "directory", "callarch, 100 KB, 1,000 archives beside",
              "F1, 100 KB, 1,000 archives beside")),
        ("1,000 archives beside / none, 100 KB",
         pair(runs, "directory", "callarch, 100 KB, 1,000 archives beside", "callarch, 100 KB")),
        ("callarch -V / true", pair(runs, "start", "callarch -V", "true")),
    ]
    for group in groups(runs[0]):
        if group.startswith("after-"):
            for tool in ("callfix", "localdel"):
                rows.append((f"{tool} / F1, the day after, {group[6:]} MB",
                             pair(runs, group, tool, tool + " F1")))
        if not group.startswith("daily-"):
            continue
        for tool in ("callarch", "callfix", "localdel"):
            rows.append((f"{tool} / F1, {group[6:]} MB", pair(runs, group, tool, tool + " F1")))
        rows.append((f"filejoin / cat B >>A && sync A, {group[6:]} MB",
                     pair(runs, group, "filejoin", "cat B >>A && sync A")))
    print("ratios of medians (first run [spread over the runs])")
    for label, values in rows:
        if any(v is not None for v in values):
            print(f"  {label:<48} {spread(values)}")
    print()


def syncs(runs):
    rows = [line.split("|") for line in lines_of(runs[0], "syncs")]
    if not rows:
        return
    print("syncs of one run (strace -c): fsync, fdatasync, sync_file_range (a hint)")
    for name, fsyncs, datasyncs, hints in rows:
        total = int(fsyncs) + int(datasyncs)
        print(f"  {name:<32} {total:>3} syncs: {fsyncs:>3} fsync {datasyncs:>3} fdatasync "
              f"{hints:>4} sync_file_range")
    print()


def main():
    runs = sys.argv[1:]
    if not runs:
        sys.exit("usage: report.py RUNDIR [RUNDIR ...]")
    about = [meta(run) for run in runs]
    print(f"\nlarge logs of {about[0].get('size', '?')} MB, {about[0].get('rounds', '?')} rounds; "
          f"runs: {len(runs)}")
    for m in about:
        print(f"  started {m.get('started', '?')}, load {m.get('load', '?')}")
    print()
    for group in groups(runs[0]):
        group_table(runs, group)
    syncs(runs)
    goals(runs)


if __name__ == "__main__":
    main()
