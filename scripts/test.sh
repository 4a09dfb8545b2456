#!/usr/bin/env bash
# Installs what is missing, builds, checks that a second build would do nothing, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# Right after a build nothing is out of date: a step that runs on every build (a re-checked glob, a copy
# or an embedding without inputs) fails here, with what would run and why.
if ! plan=$(ninja -C build -n 2>&1) || ! grep -q "no work to do" <<<"$plan"; then
  echo "test.sh: a second build would do work:" >&2
  head -n 40 <<<"$plan" >&2
  echo "test.sh: why ('ninja -C build -n -d explain'):" >&2
  ninja -C build -n -d explain 2>&1 | grep '^ninja explain' | grep -v ' is dirty$' | head -n 20 >&2
  exit 1
fi
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
