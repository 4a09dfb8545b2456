#!/usr/bin/env bash
# The local API under load, side by side with nginx serving the program's own answers as static files of
# the same bytes. Both servers are pinned to the same two cores, wrk (-t2 -c64) to two others; everything
# runs in a network namespace of its own (so 127.0.0.1:9518 is free). Prints, per route, requests/s of
# both, the ratio, p99 and the longest request of both, and failed requests; then the chat-session list at
# 1,000 and 10,000 rows, a small route beside big answers, and resident memory idle and after the bursts.
#
#   bench/api_bench.sh [path/to/varno] [seconds per run] [rounds]   (default build/src/bin/varno/varno, 5, 2)
#
# VARNO_BENCH_CPUS (default "2,3") and VARNO_BENCH_WRK_CPUS (default "4,5") choose the cores.
# Targets: every small route at least 0.5 of nginx, p99 under 3 ms, no failed request; the list of 1,000
# chat sessions p99 under 50 ms; at 10,000 rows no request over 500 ms; memory after the bursts within
# 20 MB of idle.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VARNO_BENCH_NETNS:-}" ]; then
  exec unshare -n env VARNO_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
bin=$(realpath "${1:-build/src/bin/varno/varno}")
secs=${2:-5}
rounds=${3:-2}
cpus=${VARNO_BENCH_CPUS:-2,3}
wrk_cpus=${VARNO_BENCH_WRK_CPUS:-4,5}
for tool in wrk nginx curl python3 taskset; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing: run scripts/install-deps.sh"; exit 1; }
done
source bench/wrk_nginx.sh
mkdir -p "$work/home"

ours=http://127.0.0.1:9518
theirs=http://127.0.0.1:9519

HOME="$work/home" taskset -c "$cpus" "$bin" 2>/dev/null &
pid=$!
for _ in $(seq 200); do curl -s -o /dev/null "$ours/api/privacy/telemetry/status" && break; sleep 0.05; done
curl -s -o /dev/null -X PUT -H 'content-type: application/json' -d '"bench"' "$ours/api/prefs/bench"

# Chat sessions written straight into the database, in the program's stored forms, two messages each.
add_sessions() {
  python3 - "$work/home/.varno/varno.db" "$1" "$2" <<'EOF'
import sqlite3, sys, uuid
db, start, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
c = sqlite3.connect(db, timeout=30)
for i in range(start, start + count):
    sid = str(uuid.UUID(int=i + 1))
    t = "2026-01-%02dT%02d:%02d:%02d.%03d+00:00" % (1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 1000)
    c.execute("INSERT INTO chat_sessions (id, title, model_id, system_prompt, temperature, top_p, max_tokens,"
              " created_at, updated_at) VALUES (?, ?, ?, '', 0.7, 0.95, 2048, ?, ?)",
              (sid, "Chat \"%d\" about caf\u00e9 \u2014 tabs\tand lines" % i, "llama-3.2-1b" if i % 2 else None, t, t))
    for n in range(2):
        c.execute("INSERT INTO chat_messages (id, session_id, role, content, ordinal, created_at)"
                  " VALUES (?, ?, 'user', 'hello', ?, ?)", (str(uuid.uuid4()), sid, n, t))
c.commit()
EOF
}
add_sessions 0 1000

rss() { awk '/VmRSS/ {printf "%.1f", $2/1024}' "/proc/$pid/status"; }

small_routes=(/api/prefs/bench /api/privacy/telemetry/status /api/library /api/downloads /api/runtime/status
  /api/catalog/status /api/fit/verdicts)
static_name() { echo "$1" | tr '/' '_'; }
for route in "${small_routes[@]}" /api/chat/sessions; do
  curl -s -o "$work/static/$(static_name "$route")" "$ours$route"
done

start_static_nginx
for _ in $(seq 100); do curl -s -o /dev/null "$theirs/$(static_name /api/prefs/bench)" && break; sleep 0.05; done

measure() { wrk_figures "$1" "$2" "${3:-$secs}"; }

row_header() {
  printf '%-34s %10s %10s %6s %9s %9s %9s %9s %6s\n' route ours nginx ratio "p99 ours" "p99 ngx" "max ours" \
    "max ngx" failed
}
# One route, ours then nginx, `rounds` times; each round's ratio comes from the same round.
compare() {
  local route=$1 conns=${2:-64}
  for r in $(seq "$rounds"); do
    read -r a_rps a_p99 a_max a_fail <<<"$(measure "$conns" "$ours$route")"
    read -r b_rps b_p99 b_max _ <<<"$(measure "$conns" "$theirs/$(static_name "$route")")"
    printf '%-34s %10s %10s %6.2f %9s %9s %9s %9s %6s\n' "$route" "$a_rps" "$b_rps" \
      "$(awk -v a="$a_rps" -v b="$b_rps" 'BEGIN { print (b > 0 ? a / b : 0) }')" "$a_p99" "$b_p99" "$a_max" \
      "$b_max" "$a_fail"
  done
}

idle=$(rss)
echo "resident memory idle: $idle MB"
echo "== small routes, 64 connections, ${secs}s each (requests/s, ms)"
row_header
for route in "${small_routes[@]}"; do compare "$route"; done
echo "== GET /api/chat/sessions, 1,000 sessions ($(stat -c %s "$work/static/$(static_name /api/chat/sessions)") bytes)"
row_header
compare /api/chat/sessions

add_sessions 1000 9000
curl -s -o "$work/static/$(static_name /api/chat/sessions)" "$ours/api/chat/sessions"
echo "== GET /api/chat/sessions, 10,000 sessions ($(stat -c %s "$work/static/$(static_name /api/chat/sessions)") bytes)"
row_header
compare /api/chat/sessions

echo "== GET /api/prefs/bench (56 connections) while 8 connections fetch the 10,000-session list"
printf '%-34s %10s %9s %9s %6s\n' "" "req/s" p99 max failed
measure 8 "$ours/api/chat/sessions" "$((secs + 2))" >"$work/big.txt" &
big=$!
sleep 1
read -r s_rps s_p99 s_max s_fail <<<"$(measure 56 "$ours/api/prefs/bench")"
wait "$big"
read -r l_rps l_p99 l_max l_fail <"$work/big.txt"
printf '%-34s %10s %9s %9s %6s\n' "small, beside the big answers" "$s_rps" "$s_p99" "$s_max" "$s_fail"
printf '%-34s %10s %9s %9s %6s\n' "10,000-session list, 8 conns" "$l_rps" "$l_p99" "$l_max" "$l_fail"

sleep 2
after=$(rss)
echo "resident memory: idle $idle MB, after the bursts $after MB (+$(awk -v a="$after" -v b="$idle" 'BEGIN { printf "%.1f", a - b }') MB)"
