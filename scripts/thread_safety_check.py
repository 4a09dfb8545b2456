#!/usr/bin/env python3
"""Clang's thread-safety analysis over the program's C++ code.

Reads the build's compile_commands.json and takes the translation units under src/ and shell/ of the source
tree that include the lock annotations (src/base/thread_annotations.h, through the quoted includes of the
tree; a unit without them has nothing to check). Each is parsed by clang++ (-fsyntax-only: no code is
generated) with -Wthread-safety as errors, in parallel. The build's own compiler is swapped for clang and
its warning, optimisation, debug and output flags are dropped; defines, include folders and the language
standard stay as the build has them. A plain standard lock type (std::mutex, std::lock_guard, ...) in
src/ or shell/ fails the check too: the analysis cannot see into those, so the program uses base/mutex.h.

  thread_safety_check.py BUILD_DIR                # the whole check
  thread_safety_check.py BUILD_DIR --cases FILE   # the planted faults of FILE (see below)

With --cases, FILE is compiled once with -DVARNO_LOCK_CASE=0, which must pass, and once for each line
"// case N: TEXT" in it with -DVARNO_LOCK_CASE=N, which must fail with a thread-safety error containing
TEXT. That shows that the flags and the annotated lock types still catch what they are meant to catch.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

CHECK_FLAGS = ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
# Flags of the build that say nothing about what the code means.
DROPPED_PREFIXES = ("-W", "-O", "-g", "-M")
DROPPED_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}


def clang_args(entry, clang, source):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = [clang]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg in DROPPED_WITH_VALUE:
            skip = True
            continue
        if arg == "-c" or arg.startswith(DROPPED_PREFIXES) or arg == entry["file"]:
            continue
        out.append(arg)
    return out + CHECK_FLAGS + [source]


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
ANNOTATIONS = "src/base/thread_annotations.h"
# Lock types that the analysis cannot see into; the program uses base/mutex.h instead.
PLAIN_LOCKS = re.compile(r"\bstd::(mutex|recursive_mutex|timed_mutex|shared_mutex|shared_timed_mutex|lock_guard|"
                         r"unique_lock|scoped_lock|shared_lock)\b")


def include_dirs(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    dirs = []
    for i, arg in enumerate(args):
        if arg.startswith("-I") and len(arg) > 2:
            dirs.append(Path(entry["directory"], arg[2:]).resolve())
        elif arg in ("-I", "-iquote") and i + 1 < len(args):
            dirs.append(Path(entry["directory"], args[i + 1]).resolve())
    return tuple(dirs)


class IncludeGraph:
    """The project files each file reaches through its quoted includes."""

    def __init__(self):
        self.includes = {}

    def direct(self, path, dirs):
        key = (path, dirs)
        if key not in self.includes:
            try:
                text = path.read_text(errors="replace")
            except OSError:
                text = ""
            found = []
            for name in INCLUDE.findall(text):
                for folder in (path.parent,) + dirs:
                    candidate = (folder / name).resolve()
                    if candidate.is_file():
                        found.append(candidate)
                        break
            self.includes[key] = found
        return self.includes[key]

    def reaches(self, unit, dirs, target):
        seen = {unit}
        pending = [unit]
        while pending:
            for header in self.direct(pending.pop(), dirs):
                if header == target:
                    return True
                if header not in seen:
                    seen.add(header)
                    pending.append(header)
        return False


def plain_locks(source_dir):
    found = []
    for root in ("src", "shell"):
        for path in sorted((source_dir / root).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".cc") or path == source_dir / "src/base/mutex.h":
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                if PLAIN_LOCKS.search(line.split("//")[0]):
                    found.append(f"{path.relative_to(source_dir)}:{number}: {line.strip()}")
    return found


def program_units(commands, source_dir):
    roots = [source_dir / "src", source_dir / "shell"]
    units = []
    for entry in commands:
        path = Path(entry["directory"], entry["file"]).resolve()
        if path.suffix in (".cpp", ".cc") and any(root in path.parents for root in roots):
            units.append((path, entry))
    return sorted(units, key=lambda unit: str(unit[0]))


def run(args, cwd):
    start = time.monotonic()
    done = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout, time.monotonic() - start


def check_tree(commands, source_dir, clang, jobs):
    plain = plain_locks(source_dir)
    if plain:
        print("plain standard lock types, which the analysis cannot check (use Mutex and MutexLock of "
              "base/mutex.h):")
        print("\n".join(plain))
    units = program_units(commands, source_dir)
    if not units:
        print(f"no translation units of {source_dir}/src or {source_dir}/shell in compile_commands.json")
        return 1
    # A unit that does not include the annotations has nothing the analysis could check.
    graph = IncludeGraph()
    annotations = source_dir / ANNOTATIONS
    annotated = [(path, entry) for path, entry in units
                 if graph.reaches(path, include_dirs(entry), annotations)]
    print(f"{len(annotated)} of {len(units)} translation units use the lock annotations")
    units = annotated
    start = time.monotonic()
    failed = []
    times = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {
            pool.submit(run, clang_args(entry, clang, str(path)), entry["directory"]): path
            for path, entry in units
        }
        for future in concurrent.futures.as_completed(futures):
            code, output, seconds = future.result()
            times.append((seconds, futures[future]))
            if code != 0:
                failed.append(futures[future])
                print(output, end="")
    seconds = time.monotonic() - start
    print(f"{len(units)} translation units, {len(failed)} failed, {seconds:.1f} s with {jobs} jobs "
          f"({sum(t for t, _ in times):.1f} s in all)")
    for unit_seconds, path in sorted(times, reverse=True)[:5]:
        print(f"slowest: {unit_seconds:5.1f} s {path.relative_to(source_dir)}")
    for path in sorted(failed):
        print(f"failed: {path.relative_to(source_dir)}")
    return 1 if failed or plain else 0


def check_cases(commands, source_dir, clang, jobs, case_file):
    # Flags of a translation unit of src/base, with the case file in its place.
    base = [(path, entry) for path, entry in program_units(commands, source_dir)
            if (source_dir / "src" / "base") in path.parents]
    if not base:
        print("no translation unit of src/base in compile_commands.json")
        return 1
    _, entry = base[0]
    cases = [(int(n), text.strip())
             for n, text in re.findall(r"^// case (\d+): (.+)$", case_file.read_text(), re.MULTILINE)]
    if not cases:
        print(f"{case_file}: no \"// case N: TEXT\" lines")
        return 1

    def compile_case(n):
        return run(clang_args(entry, clang, str(case_file)) + [f"-DVARNO_LOCK_CASE={n}"], entry["directory"])

    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        clean = pool.submit(compile_case, 0)
        results = [(n, text, pool.submit(compile_case, n)) for n, text in cases]
        code, output, _ = clean.result()
        if code != 0:
            failures += 1
            print(f"case 0 (no fault) did not compile cleanly:\n{output}")
        for n, text, future in results:
            code, output, _ = future.result()
            caught = code != 0 and any(text in line and "[-Werror,-Wthread-safety" in line
                                       for line in output.splitlines())
            if not caught:
                failures += 1
                print(f"case {n}: expected a thread-safety error with \"{text}\", got (exit {code}):\n{output}")
    print(f"{len(cases)} planted faults, {failures} not caught as expected")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", type=Path)
    parser.add_argument("--source-dir", type=Path, default=Path(__file__).resolve().parent.parent)
    parser.add_argument("--clang", default=os.environ.get("VARNO_CLANG", "clang++"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--cases", type=Path)
    options = parser.parse_args()

    if shutil.which(options.clang) is None:
        print(f"{options.clang} not found: scripts/install-deps.sh installs clang")
        return 1
    database = options.build_dir / "compile_commands.json"
    try:
        commands = json.loads(database.read_text())
    except OSError as e:
        print(f"cannot read {database}: {e}")
        return 1
    source_dir = options.source_dir.resolve()
    if options.cases:
        return check_cases(commands, source_dir, options.clang, options.jobs, options.cases.resolve())
    return check_tree(commands, source_dir, options.clang, options.jobs)


if __name__ == "__main__":
    sys.exit(main())
