#!/usr/bin/env python3
"""Checks C and C++ files against the tree's .clang-format with `clang-format --dry-run --Werror`.

In a git checkout it checks the tracked C/C++ files of the checked folders (src, shell, tests, bench):
with a base (--base, or the VARNO_FORMAT_BASE environment variable, which wins), only those changed
since the point where HEAD left the base, committed or not; without one, all of them. It exits 0 when every checked file is formatted, 1 when one is not (the
files and clang-format's notes are printed), 2 on a bad base, and 77 (the test's skip code) when
clang-format or git is missing or the source folder is not a git checkout.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

SKIP = 77
FOLDERS = ("src", "shell", "tests", "bench")
SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp")
# clang-format's note on a line it would change: "<path>:<line>:<column>: error: ...".
NOTE = re.compile(r"^(.+?):\d+:\d+: (?:error|warning): ", re.MULTILINE)


def git(root, *args):
    return subprocess.run(["git", "-C", root, *args], capture_output=True, text=True)


def checked_files(root, base):
    if base:
        fork = git(root, "merge-base", base, "HEAD")
        if fork.returncode != 0:
            print(f"format_check: no common commit of '{base}' and HEAD: {fork.stderr.strip()}")
            return None
        listing = git(root, "diff", "--name-only", "--diff-filter=ACMR", "-z", fork.stdout.strip(),
                      "--", *FOLDERS)
    else:
        listing = git(root, "ls-files", "-z", "--", *FOLDERS)
    if listing.returncode != 0:
        print(f"format_check: git failed: {listing.stderr.strip()}")
        return None
    # A tracked file deleted in the working tree has nothing to check.
    return sorted(p for p in listing.stdout.split("\0")
                  if p.endswith(SUFFIXES) and os.path.exists(os.path.join(root, p)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source folder (holds .clang-format)")
    parser.add_argument("--base", default="", help="check only the files changed since this commit")
    parser.add_argument("--clang-format", default="clang-format", help="the clang-format program")
    args = parser.parse_args()

    clang_format = shutil.which(args.clang_format)
    if clang_format is None:
        print(f"format_check: skipped, no {args.clang_format}")
        return SKIP
    if shutil.which("git") is None:
        print("format_check: skipped, no git")
        return SKIP
    inside = git(args.root, "rev-parse", "--is-inside-work-tree")
    if inside.returncode != 0 or inside.stdout.strip() != "true":
        print(f"format_check: skipped, {args.root} is not a git checkout")
        return SKIP
    root = git(args.root, "rev-parse", "--show-toplevel").stdout.strip()

    base = os.environ.get("VARNO_FORMAT_BASE") or args.base
    files = checked_files(root, base)
    if files is None:
        return 2
    scope = f"C/C++ files changed since {base}" if base else "tracked C/C++ files"
    if not files:
        print(f"format_check: no {scope} to check")
        return 0

    failed = []
    chunk = 64
    for i in range(0, len(files), chunk):
        group = files[i:i + chunk]
        run = subprocess.run([clang_format, "--dry-run", "--Werror", "--style=file", *group], cwd=root,
                             capture_output=True, text=True)
        if run.returncode == 0:
            continue
        notes = run.stderr
        named = set(NOTE.findall(notes))
        failed.extend([p for p in group if p in named] or group)
        sys.stdout.write(notes)
    if failed:
        print(f"format_check: {len(failed)} of the {len(files)} {scope} differ from .clang-format "
              f"(clang-format -i <file> formats one):")
        for p in failed:
            print(f"  {p}")
        return 1
    print(f"format_check: the {len(files)} {scope} follow .clang-format")
    return 0


if __name__ == "__main__":
    sys.exit(main())
