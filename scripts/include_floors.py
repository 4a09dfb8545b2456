#!/usr/bin/python3
"""The floors of the source tree, and the check that every folder includes only its own floor or lower.

A folder is a folder of src/ (`src/bin/<name>` counts as `bin/<name>`) or shell/. Each `#include
"<folder>/..."` line of its files names the folder it uses. The check fails when a folder includes one on
a higher floor, when a file or an include names a folder on no floor, and when folders of one floor
include each other round in a cycle. Headers from outside the tree are included with <...>. A new folder gets its line here, on the floor of what it is.

    include_floors.py [--root DIR] [--graph]

--root is the tree to check (default: the one this script is in); --graph prints the floors and, for
each folder, the folders it includes.
"""
import argparse
import os
import re
import sys

# Lowest first. A folder may include folders of its own floor and of every floor below it.
FLOORS = [
    ("base", ["base"]),
    ("leaves", ["platform", "json", "http", "db", "gguf", "net"]),
    ("contract", ["api"]),
    ("modules", ["catalog", "discovery", "probe", "fit", "runtime", "library", "download", "ollama", "chat",
                 "tools", "agent", "shell"]),
    ("assembly", ["app"]),
    ("programs", ["bin/varno", "bin/orvane"]),
]

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"')


def floor_of():
    return {folder: i for i, (_, folders) in enumerate(FLOORS) for folder in folders}


def folder_of_file(rel):
    """The folder a file (a path relative to the root, with '/') belongs to, or None outside src/ and shell/."""
    parts = rel.split("/")
    if parts[0] == "shell" and len(parts) > 1:
        return "shell"
    if parts[0] != "src" or len(parts) < 3:
        return None
    if parts[1] == "bin":
        return "bin/" + parts[2] if len(parts) > 3 else None
    return parts[1]


def folder_of_include(top, floors):
    """The folder an include's first part names: src/<top>, src/bin/<top> or the root's <top>."""
    if top in floors:
        return top
    if "bin/" + top in floors:
        return "bin/" + top
    return None


def source_files(root):
    for base in ("src", "shell"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, base)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(dirpath, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/"), path


def read_graph(root):
    """(edges, faults): edges maps a folder to {included folder: first 'file:line'}."""
    floors = floor_of()
    edges = {}
    faults = []
    for rel, path in source_files(root):
        folder = folder_of_file(rel)
        if folder is None:
            continue
        if folder not in floors:
            faults.append(f"{rel}: folder {folder} is on no floor")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                top = m.group(1)
                used = folder_of_include(top, floors)
                where = f"{rel}:{number}"
                if used is None:  # outside headers come in <...>, so a quoted folder is one of ours
                    faults.append(f"{where}: includes {top}/, a folder on no floor")
                    continue
                if used == folder:
                    continue
                if floors[used] > floors[folder]:
                    faults.append(f"{where}: {folder} ({FLOORS[floors[folder]][0]}) includes {used}, "
                                  f"which is higher ({FLOORS[floors[used]][0]})")
                edges.setdefault(folder, {}).setdefault(used, where)
    return edges, faults


def find_cycle(edges):
    """One cycle of folders as a list (first folder repeated last), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, {})):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--graph", action="store_true")
    args = parser.parse_args(argv)

    edges, faults = read_graph(args.root)
    cycle = find_cycle(edges)
    if cycle:
        steps = " -> ".join(f"{a} ({edges[a][b]})" for a, b in zip(cycle, cycle[1:]))
        faults.append(f"folders include each other round: {steps} -> {cycle[-1]}")
    if args.graph:
        for i, (name, folders) in reversed(list(enumerate(FLOORS))):
            print(f"{i} {name}:")
            for folder in folders:
                used = sorted(edges.get(folder, {}))
                print(f"    {folder}" + (f" -> {' '.join(used)}" if used else ""))
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} include fault(s); the floors are at the top of {os.path.basename(__file__)}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
