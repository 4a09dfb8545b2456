#!/usr/bin/env bash
# Throughput, latency and memory of the local API under load: starts the built program on a temporary
# $HOME, drives two cheap GET routes with wrk (64 connections), and prints requests per second, latency
# percentiles and the program's resident memory idle and after each round.
#
#   bench/api_bench.sh [path/to/varno] [seconds per run]      (default: build/src/bin/varno/varno, 10)
#
# Targets on a 2-core machine: at least 20,000 requests/s, p99 under 5 ms, no failed request;
# under 30 MB resident idle, and no growth across repeated rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/src/bin/varno/varno}
secs=${2:-10}
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps.sh"; exit 1; }

home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
HOME="$home" "$bin" 2>/dev/null &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:9518/api/privacy/telemetry/status && break; sleep 0.05; done
curl -s -o /dev/null -X PUT -H 'content-type: application/json' -d '"bench"' http://127.0.0.1:9518/api/prefs/bench

rss() { awk '/VmRSS/ {printf "%.1f MB", $2/1024}' "/proc/$pid/status"; }
echo "resident memory idle: $(rss)"
for round in 1 2 3; do
  for path in /api/privacy/telemetry/status /api/prefs/bench; do
    echo "== round $round: GET $path, 64 connections, ${secs}s"
    wrk -t2 -c64 -d"${secs}s" --latency "http://127.0.0.1:9518$path" |
      grep -E 'Requests/sec|Non-2xx|Socket errors|^ +(50|75|90|99)%'
  done
  echo "resident memory after round $round: $(rss)"
done
