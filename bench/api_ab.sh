#!/usr/bin/env bash
# One route of the local API, several programs side by side (an old and a new build) and nginx serving
# the first program's answer as a static file, in alternating short rounds: each round starts every
# program afresh on an empty $HOME, warms it for a second and measures it under wrk (-t2 -c64), then
# measures nginx. Prints per program the medians over the rounds of requests/s, of the ratio to that
# round's nginx, and of p99 (with their ranges), the longest request and failed requests. Short
# alternating rounds and medians keep a busy machine's noise out of the comparison.
#
#   bench/api_ab.sh <route> <seconds> <rounds> <varno>...     e.g. bench/api_ab.sh /api/fit/verdicts 2 8 old new
#
# VARNO_BENCH_CPUS (default "6,7") and VARNO_BENCH_WRK_CPUS (default "0,1") choose the cores;
# VARNO_BENCH_CACHE=1 gives each program a discovery cache (the built-in catalog at a newer revision).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VARNO_BENCH_NETNS:-}" ]; then
  exec unshare -n env VARNO_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
route=$1 secs=$2 rounds=$3
shift 3
cpus=${VARNO_BENCH_CPUS:-6,7}
wrk_cpus=${VARNO_BENCH_WRK_CPUS:-0,1}
source bench/wrk_nginx.sh
measure() { wrk_figures 64 "$1" "${2:-$secs}"; }
start() {
  rm -rf "$work/home" && mkdir -p "$work/home"
  HOME="$work/home" taskset -c "$cpus" "$1" 2>/dev/null &
  pid=$!
  for _ in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:9518/api/privacy/telemetry/status && break; sleep 0.02; done
  curl -s -o /dev/null -X PUT -H 'content-type: application/json' -d '"bench"' http://127.0.0.1:9518/api/prefs/bench
  if [ -n "${VARNO_BENCH_CACHE:-}" ]; then
    mkdir -p "$work/home/.varno/catalog"
    curl -s http://127.0.0.1:9518/api/catalog | python3 -c 'import json, sys
d = json.load(sys.stdin)["data"]
d.update(revision=2000000000, verifiedSignature=None, source="huggingface")
print(json.dumps(d, indent=2), end="")' >"$work/home/.varno/catalog/discovered.json"
  fi
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

start "$(realpath "$1")"
curl -s -o "$work/static/answer" "http://127.0.0.1:9518$route"
stop
start_static_nginx
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:9519/answer && break; sleep 0.05; done

: >"$work/rows"
for _ in $(seq "$rounds"); do
  for i in $(seq "$#"); do
    start "$(realpath "${!i}")"
    measure "http://127.0.0.1:9518$route" 1 >/dev/null
    echo "$i $(measure "http://127.0.0.1:9518$route")" >>"$work/rows"
    stop
  done
  echo "nginx $(measure http://127.0.0.1:9519/answer)" >>"$work/rows"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/rows" "$route" "$@" <<'EOF'
import statistics as st, sys
rows, route, names = sys.argv[1], sys.argv[2], sys.argv[3:]
rounds, cur = [], {}
for line in open(rows):
    key, rps, p99, top, fail = line.split()
    cur[key] = (float(rps), float(p99), float(top), int(fail))
    if key == "nginx":
        rounds.append(cur)
        cur = {}
print("%s, %d rounds" % (route, len(rounds)))
for key, name in [(str(i + 1), n) for i, n in enumerate(names)] + [("nginx", "nginx")]:
    rps = [r[key][0] for r in rounds]
    ratio = [r[key][0] / r["nginx"][0] for r in rounds]
    p99 = [r[key][1] for r in rounds]
    print("%-40s req/s %7.0f  ratio %.2f (%.2f-%.2f)  p99 %5.2f ms (%.2f-%.2f)  max %6.1f ms  failed %d" % (
        name[-40:], st.median(rps), st.median(ratio), min(ratio), max(ratio), st.median(p99), min(p99), max(p99),
        max(r[key][2] for r in rounds), sum(r[key][3] for r in rounds)))
EOF
