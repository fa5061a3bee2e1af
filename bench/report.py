"""Prints the benchmark table from hyperfine's JSON exports in the work directory."""
import json
import os
import sys

GROUPS = ["localdel", "callfix", "callarch", "switching", "dupfind", "filejoin"]
TOOLS = {"localdel", "callfix", "callarch", "dupfind", "filejoin"}


def main():
    work, size = sys.argv[1], sys.argv[2]
    memory = dict(arg.split("=", 1) for arg in sys.argv[3:])
    print(f"\n{size} MB log, page-cached (switching: at most 10 MB); times in seconds\n")
    print(f"{'group':<10} {'command':<22} {'median':>8} {'min-max':>15} {'/limit':>7} "
          f"{'peer/tool':>9} {'peak KiB':>9}")
    for group in GROUPS:
        path = os.path.join(work, group + ".json")
        if not os.path.exists(path):
            continue
        results = json.load(open(path))["results"]
        by_name = {r["command"]: r for r in results}
        limit = by_name["limit"]["median"]
        peers = [r["median"] for r in results if r["command"] not in TOOLS | {"limit"}
                 and not r["command"].startswith("callarch ")]
        fastest_peer = min(peers) if peers else None
        for r in results:
            name = r["command"]
            median = r["median"]
            span = f"{r['min']:.3f}-{r['max']:.3f}"
            ratio = median / limit if limit else float("nan")
            versus = ""
            if name in TOOLS and fastest_peer:
                versus = f"{fastest_peer / median:.1f}x"
            mem = memory.get(name, "")
            print(f"{group:<10} {name:<22} {median:>8.3f} {span:>15} {ratio:>7.2f} "
                  f"{versus:>9} {mem:>9}")
        print()


if __name__ == "__main__":
    main()
