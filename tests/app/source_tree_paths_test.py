#!/usr/bin/env python3
"""Where the build compiles a folder of the machine into the program.

Usage: source_tree_paths_test.py BUILD_DIR SOURCE_DIR LOOKUPS(0|1) PROGRAM_DIR

Reads the build's compile_commands.json. Among the program's object files (those the build makes under its
src/ and shell/ folders; the catalog generator's src/bin/orvane/ aside, which is no part of the program), the
definitions (-D) of exactly one name the source tree or the build folder when LOOKUPS is 1: the source
tree's folder in platform/source_tree.cpp. With LOOKUPS 0 none does, and no byte string of the program's
files (the ELF files in PROGRAM_DIR: the program, its modules and the bundled server's files) holds either folder, in its debug
information neither (the build maps both out of file names).
"""
import json
import os
import shlex
import sys


def program_compiles(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    for entry in entries:
        args = shlex.split(entry["command"])
        output = args[args.index("-o") + 1] if "-o" in args else ""
        output = os.path.relpath(os.path.join(entry["directory"], output), build_dir)
        if not output.startswith(("src" + os.sep, "shell" + os.sep)) or output.startswith(
                os.path.join("src", "bin", "orvane") + os.sep):
            continue
        yield entry["file"], [a[2:] for a in args if a.startswith("-D")]


def main():
    build_dir, source_dir, lookups = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2]), sys.argv[3]
    folders = {source_dir, build_dir}
    found = []
    count = 0
    for source, definitions in program_compiles(build_dir):
        count += 1
        for definition in definitions:
            if any(folder in definition for folder in folders):
                found.append((os.path.relpath(source, source_dir), definition))
    want = [(os.path.join("src", "platform", "source_tree.cpp"), 'VARNO_SOURCE_TREE_DIR="%s"' % source_dir)]
    failures = []
    if lookups != "1":
        want = []
        program_dir = sys.argv[4]
        files = 0
        paths = sorted(os.path.join(top, name) for top, _, names in os.walk(program_dir) for name in names)
        for path in paths:
            if "CMakeFiles" in path.split(os.sep) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            if not data.startswith(b"\x7fELF"):
                continue
            files += 1
            for folder in sorted(folders):
                if folder.encode() in data:
                    failures.append("%s holds %s" % (path, folder))
        if files < 2:
            failures.append("only %d program files in %s" % (files, program_dir))
    if count < 100:
        failures.append("only %d of the program's files in compile_commands.json" % count)
    if found != want:
        failures.append("definitions naming the source tree or the build folder: %s, expected %s" % (found, want))
    for failure in failures:
        print("source_tree_paths_test: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
