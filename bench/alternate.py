#!/usr/bin/env python3
"""Runs two builds of one benchmark in alternating rounds and prints their figures side by side.

    bench/alternate.py [--rounds N] [--cpus LIST] [--busy N] [--figure NAME=REGEX]... -- OLD... -- NEW...

Each round runs the old command and the new one (the order swapped every other round), pinned with
taskset to --cpus (default "4,5"). Each --figure names a regular expression whose first group is a
number in the output; its medians over the rounds, old and new, their ranges and the ratio new/old are
printed. Without --figure, the "_median" lines of Google Benchmark are taken. --busy N starts N loops
of busy work on the same cores for the length of the run (a busy machine), ended when the run ends.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys


def split_commands(argv):
    if argv.count("--") < 2:
        sys.exit("usage: alternate.py [options] -- OLD... -- NEW...")
    first = argv.index("--")
    second = argv.index("--", first + 1)
    return argv[:first], argv[first + 1:second], argv[second + 1:]


def figures_of(text, patterns):
    found = {}
    if patterns:
        for name, rx in patterns:
            values = [float(m.group(1)) for m in re.finditer(rx, text)]
            if values:
                found[name] = values
    else:
        for m in re.finditer(r"^(\S+)_median\s+([0-9.]+) (\S+)", text, re.M):
            found[f"{m.group(1)} ({m.group(3)})"] = [float(m.group(2))]
    return found


def start_load(count, cpus):
    loops = []
    for _ in range(count):
        loops.append(subprocess.Popen(["taskset", "-c", cpus, "sh", "-c", "while :; do :; done"],
                                      start_new_session=True))
    return loops


def main():
    options, old, new = split_commands(sys.argv[1:])
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="4,5")
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--figure", action="append", default=[])
    args = parser.parse_args(options)
    patterns = [tuple(f.split("=", 1)) for f in args.figure]

    loops = start_load(args.busy, args.cpus)
    results = {"old": {}, "new": {}}
    try:
        for r in range(args.rounds):
            order = [("old", old), ("new", new)]
            if r % 2:
                order.reverse()
            for label, command in order:
                out = subprocess.run(["taskset", "-c", args.cpus] + command, capture_output=True, text=True)
                if out.returncode != 0:
                    sys.stderr.write(out.stdout + out.stderr)
                    sys.exit(f"{label} failed in round {r + 1}")
                for name, values in figures_of(out.stdout, patterns).items():
                    results[label].setdefault(name, []).extend(values)
    finally:
        for p in loops:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()

    load = f"{args.busy} busy loops on" if args.busy else "no extra load on"
    print(f"{args.rounds} alternating rounds, {load} cpus {args.cpus}; machine load {os.getloadavg()[0]:.1f}")
    print(f"{'figure':50} {'old median [range]':>26} {'new median [range]':>26} {'new/old':>8}")
    for name, values in results["old"].items():
        news = results["new"].get(name, [])
        if not news:
            continue
        o, n = statistics.median(values), statistics.median(news)
        print(f"{name:50} {o:9.2f} [{min(values):6.2f}-{max(values):6.2f}] "
              f"{n:9.2f} [{min(news):6.2f}-{max(news):6.2f}] {n / o if o else float('nan'):8.3f}")


if __name__ == "__main__":
    main()
