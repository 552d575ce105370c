#!/usr/bin/python3
"""Prints the benchmark's table from the figures that measure.sh left.

Times are hyperfine's medians (steadier than means on a shared machine);
start-up's are averaged over its alternating rounds. Each target is judged
on ratios taken within the same run, except the one absolute bound on
listing the largest registry.

usage: report.py DATA_DIR LARGEST_SIZE
       report.py --busy-host DATA_DIR SERVERS IDLE_PROCESSES
"""

import json
import os
import sys

STARTUP_LIMIT = 2.0       # zarv's version screen against /bin/true
GROWTH_LIMIT = 12.0       # ten times the servers, at most this much longer
LARGEST_LIST_LIMIT = 0.3  # seconds to list the largest registry
CHECK_GROWTH_LIMIT = 4.5  # four times the servers, at most this much longer (linear)
LARGEST_CHECK_LIMIT = 1.0  # seconds to check the largest fleet
OVERVIEW_LIMIT = 1.0  # seconds for status --all over 100 servers
BUSY_HOST_LIMIT = 1.0  # each view on the busy host against ss -tulpn


def medians(data, name):
    """Command name -> (median, mean, stddev) in seconds, from a hyperfine export."""
    with open(os.path.join(data, name)) as f:
        results = json.load(f)["results"]
    return {r["command"]: (r["median"], r["mean"], r["stddev"]) for r in results}


def verdict(ok):
    return "PASS" if ok else "MISS"


def row(group, label, figures, ratio="", target="", ok=None):
    median, mean, stddev = figures
    timing = f"{median * 1000:9.2f} ms  {mean * 1000:8.2f} ± {stddev * 1000:.2f} ms"
    judged = verdict(ok) if ok is not None else ""
    print(f"{group:<9} {label:<16} {timing:<34} {ratio:<18} {target:<9} {judged}")


def mean_over_rounds(times, name):
    """The figures of the rounds named `name 1`, `name 2`, ..., averaged."""
    rounds = [figures for command, figures in times.items() if command.rsplit(" ", 1)[0] == name]
    return tuple(sum(column) / len(rounds) for column in zip(*rounds))


def report_startup(data):
    times = medians(data, "startup.json")
    true, zarv = mean_over_rounds(times, "true"), mean_over_rounds(times, "zarv")
    ratio = zarv[0] / true[0]
    row("start-up", "/bin/true", true)
    row("", "zarv (version)", zarv, f"{ratio:.2f}x /bin/true", f"≤ {STARTUP_LIMIT:g}x", ratio <= STARTUP_LIMIT)


def report_growth(data, command, sizes, absolute_limit=None, growth_limit=GROWTH_LIMIT):
    times = medians(data, f"{command}.json")
    for index, size in enumerate(sizes):
        figures = times[f"{command} {size}"]
        group = command if index == 0 else ""
        if index == 0:
            row(group, f"{size:,} servers", figures)
            continue
        ratio = figures[0] / times[f"{command} {sizes[index - 1]}"][0]
        last = index == len(sizes) - 1
        row(group, f"{size:,} servers", figures, f"{ratio:.2f}x {sizes[index - 1]:,}",
            f"≤ {growth_limit:g}x" if last else "", ratio <= growth_limit if last else None)
        if last and absolute_limit is not None:
            print(f"{'':<9} {'':<16} {'':<34} {'':<18} {'< ' + format(absolute_limit * 1000, 'g') + ' ms':<9} "
                  f"{verdict(figures[0] < absolute_limit)}")


def report_memory(data, largest):
    with open(os.path.join(data, "memory.txt")) as f:
        peak_kib = dict(line.split() for line in f)
    file_size = os.path.getsize(os.path.join(data, f"registry-{largest}.json"))
    base = int(peak_kib["version"]) * 1024
    print(f"memory    registry of {largest:,} servers: {file_size / 1e6:.1f} MB; "
          f"version screen peak RSS {base / 1e6:.1f} MB")
    for command in ("list", "add"):
        peak = int(peak_kib[command]) * 1024
        print(f"{'':<9} {command:<16} peak RSS {peak / 1e6:6.1f} MB = {peak / file_size:.2f}x the file "
              f"({(peak - base) / file_size:.2f}x above the version screen)")


def report_busy_host(data, servers, idle_processes):
    times = medians(data, "busy.json")
    ss = mean_over_rounds(times, "ss")
    print()
    print(f"busy host: {servers} direct servers binding their ports, {idle_processes:,} other processes")
    print(f"{'':<9} {'':<16} {'median     mean ± σ':<34} {'ratio':<18} {'target':<9}")
    row("busy", "ss -tulpn", ss)
    for name, label in (("status-all", "status --all"), ("status-name", "status NAME"), ("check", "check")):
        figures = mean_over_rounds(times, name)
        ratio = figures[0] / ss[0]
        row("", label, figures, f"{ratio:.2f}x ss -tulpn", f"≤ {BUSY_HOST_LIMIT:g}x", ratio <= BUSY_HOST_LIMIT)
    pkill = mean_over_rounds(times, "pkill")
    row("", "pkill (alone)", pkill, f"{pkill[0] / ss[0]:.2f}x ss -tulpn")


def main():
    if sys.argv[1] == "--busy-host":
        report_busy_host(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    data, largest = sys.argv[1], int(sys.argv[2])
    sizes = sorted(int(name.split("-")[1].split(".")[0])
                   for name in os.listdir(data) if name.startswith("registry-"))
    print()
    print(f"{'':<9} {'':<16} {'median     mean ± σ':<34} {'ratio':<18} {'target':<9}")
    report_startup(data)
    report_growth(data, "list", sizes, LARGEST_LIST_LIMIT)
    report_growth(data, "add", sizes)
    report_growth(data, "check", [400, 1600], LARGEST_CHECK_LIMIT, CHECK_GROWTH_LIMIT)
    overview = medians(data, "overview.json")["status --all 100"]
    row("status", "--all, 100", overview, "", f"< {OVERVIEW_LIMIT:g} s", overview[0] < OVERVIEW_LIMIT)
    report_memory(data, largest)


if __name__ == "__main__":
    main()
