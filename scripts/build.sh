#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything into build/ with all cores.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
werror=OFF
if [ "${VARNO_WERROR:-1}" = 1 ]; then werror=ON; fi
# A shipped build: the interface's development server is never an allowed origin here.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_WERROR=$werror -DVARNO_DEV_ORIGINS=OFF "$@" >/dev/null
cmake --build build -j "$(nproc)"
