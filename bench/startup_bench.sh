#!/usr/bin/env bash
# Start-up of the built program against the program of an older commit, side by side in one run:
# builds <commit> from `git archive` in a temporary folder (not a worktree), then runs startup_bench on
# both inside a private network namespace (both bind 127.0.0.1:9518).
#
#   bench/startup_bench.sh <commit> [rounds]      (the new program: build/src/bin/varno/varno)
set -euo pipefail
cd "$(dirname "$0")/.."
commit=${1:?usage: bench/startup_bench.sh <commit> [rounds]}
rounds=${2:-20}
new=build/src/bin/varno/varno
bench=build/bench/startup_bench
[ -x "$new" ] && [ -x "$bench" ] || { echo "build first: cmake --build build --target varno startup_bench"; exit 1; }

old_dir=$(mktemp -d)
trap 'rm -rf "$old_dir"' EXIT
mkdir "$old_dir/src"
git archive "$commit" | tar -x -C "$old_dir/src"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$old_dir/src" -B "$old_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_BUILD_TESTS=OFF \
  -DVARNO_BUILD_BENCH=OFF -DVARNO_UI_DIST="$PWD/ui/dist" "${launcher[@]}" >/dev/null
cmake --build "$old_dir/build" --target varno -j"${JOBS:-3}" >/dev/null
unshare -rn sh -c "ip link set lo up && $bench $new $old_dir/build/src/bin/varno/varno $rounds"
