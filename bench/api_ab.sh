#!/usr/bin/env bash
# One route of the local API, several programs side by side (an old and a new build) and nginx serving
# the first program's answer as a static file (set up as a production nginx is: bench/wrk_nginx.sh), in
# alternating short rounds: each round starts every program afresh on an empty $HOME, warms it for a
# second and measures it under wrk (-t2), and warms and measures nginx the same way, nginx first in
# every other round. Prints per program and connection count the ratio to that round's nginx of every
# round, the medians over the rounds of requests/s, of that ratio and of p99 (with their ranges) beside
# nginx's median p99, the longest request, failed requests and the program's peak resident memory
# (VmHWM, over its whole run); with several programs, each one's rate against the first's, round by
# round. Short alternating rounds and medians keep a busy machine's noise out of the comparison.
#
#   bench/api_ab.sh <route> <seconds> <rounds> <varno>...     e.g. bench/api_ab.sh /api/fit/verdicts 2 8 old new
#
# VARNO_BENCH_CPUS (default "6,7") and VARNO_BENCH_WRK_CPUS (default "0,1") choose the cores;
# VARNO_BENCH_CONNS (default "64") the connection counts, each measured in every round (e.g. "1 64").
# VARNO_BENCH_CACHE=1 gives each program a discovery cache (the built-in catalog at a newer revision);
# VARNO_BENCH_CATALOG=N makes that cache N entries long (the built-in entries again under new ids).
# VARNO_BENCH_MESSAGES=N gives each program the chat session 00000000-0000-0000-0000-00000000feed with N
# messages (short questions and answers of about 170 bytes, some with reasoning or tool calls).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VARNO_BENCH_NETNS:-}" ]; then
  exec unshare -n env VARNO_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
route=$1 secs=$2 rounds=$3
shift 3
cpus=${VARNO_BENCH_CPUS:-6,7}
wrk_cpus=${VARNO_BENCH_WRK_CPUS:-0,1}
conns=${VARNO_BENCH_CONNS:-64}
source bench/wrk_nginx.sh
measure() { wrk_figures "$1" "$2" "${3:-$secs}"; }

write_cache() {
  mkdir -p "$work/home/.varno/catalog"
  curl -s http://127.0.0.1:9518/api/catalog | python3 bench/discovery_cache.py "${VARNO_BENCH_CATALOG:-}" \
    >"$work/home/.varno/catalog/discovered.json"
}

write_messages() {
  python3 - "$work/home/.varno/varno.db" "$1" <<'EOF'
import sqlite3, sys, uuid
db, count = sys.argv[1], int(sys.argv[2])
c = sqlite3.connect(db, timeout=30)
sid = "00000000-0000-0000-0000-00000000feed"
c.execute("INSERT INTO chat_sessions (id, title, model_id, system_prompt, temperature, top_p, max_tokens,"
          " created_at, updated_at, workspace, web_enabled, auto_approve) VALUES (?, 'A long chat',"
          " 'llama-3.2-1b', 'be brief', 0.7, 0.95, 2048, '2026-01-02T03:04:05.120+00:00',"
          " '2026-01-03T03:04:05+00:00', NULL, 1, 0)", (sid,))
answer = ("Here is what I found about caf\u00e9 \u2014 \"quoted\" words, a tab\tand a few lines:\n"
          "1. the first point, with some detail that runs on for a while;\n2. the second one\n")
tools = '[{"name":"calculator","arguments":"{\\"expression\\":\\"2+2\\"}","result":"4"}]'
for n in range(count):
    user = n % 2 == 0
    c.execute("INSERT INTO chat_messages (id, session_id, role, content, reasoning, tools, ordinal, created_at)"
              " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              (str(uuid.UUID(int=n + 1)), sid, "user" if user else "assistant",
               "Question %d: what about the next step?" % n if user else answer,
               "Thinking it over: the user asked for the next step." if n % 6 == 1 else None,
               tools if n % 10 == 3 else None, n,
               "2026-01-02T%02d:%02d:%02d.%03d+00:00" % (n // 3600 % 24, n // 60 % 60, n % 60, n % 1000)))
c.commit()
EOF
}

start() {
  rm -rf "$work/home" && mkdir -p "$work/home"
  HOME="$work/home" taskset -c "$cpus" "$1" 2>/dev/null &
  pid=$!
  for _ in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:9518/api/privacy/telemetry/status && break; sleep 0.02; done
  curl -s -o /dev/null -X PUT -H 'content-type: application/json' -d '"bench"' http://127.0.0.1:9518/api/prefs/bench
  if [ -n "${VARNO_BENCH_CACHE:-}${VARNO_BENCH_CATALOG:-}" ]; then write_cache; fi
  if [ -n "${VARNO_BENCH_MESSAGES:-}" ]; then write_messages "$VARNO_BENCH_MESSAGES"; fi
}
peak_rss() { awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$pid/status"; }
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
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
measure_nginx() {
  measure 64 http://127.0.0.1:9519/answer 1 >/dev/null
  for c in $conns; do echo "nginx $c $(measure "$c" http://127.0.0.1:9519/answer)" >>"$work/rows"; done
}
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 0 ]; then measure_nginx; fi
  for i in $(seq "$#"); do
    start "$(realpath "${!i}")"
    measure 64 "http://127.0.0.1:9518$route" 1 >/dev/null
    for c in $conns; do echo "$i $c $(measure "$c" "http://127.0.0.1:9518$route")" >>"$work/rows"; done
    echo "rss $i $(peak_rss)" >>"$work/rows"
    stop
  done
  if [ $((r % 2)) = 1 ]; then measure_nginx; fi
  echo "end" >>"$work/rows"
done
echo "load: before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/rows" "$route" "$(stat -c %s "$work/static/answer")" "$@" <<'EOF'
import statistics as st, sys
rows, route, size, names = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
rounds, cur, rss = [], {}, {}
for line in open(rows):
    f = line.split()
    if f[0] == "end":
        rounds.append(cur)
        cur = {}
    elif f[0] == "rss":
        rss.setdefault(f[1], []).append(float(f[2]))
    else:
        cur[(f[0], f[1])] = (float(f[2]), float(f[3]), float(f[4]), int(f[5]))
conns = sorted({c for r in rounds for (_, c) in r}, key=int)
print("%s (%d bytes), %d rounds" % (route, size, len(rounds)))
keys = [(str(i + 1), n) for i, n in enumerate(names)] + [("nginx", "nginx")]
for c in conns:
    nginx_p99 = st.median(r[("nginx", c)][1] for r in rounds)
    for key, name in keys:
        rps = [r[(key, c)][0] for r in rounds]
        ratio = [r[(key, c)][0] / r[("nginx", c)][0] for r in rounds]
        p99 = [r[(key, c)][1] for r in rounds]
        peak = "  peak RSS %5.1f MB (to %5.1f)" % (st.median(rss[key]), max(rss[key])) if key in rss else ""
        beside = "" if key == "nginx" else "  nginx p99 %7.2f ms" % nginx_p99
        print("-c%-3s %-36s req/s %7.0f  ratio %.3f (%.3f-%.3f)  p99 %7.2f ms (%.2f-%.2f)%s  max %7.1f ms"
              "  failed %d%s" % (c, name[-36:], st.median(rps), st.median(ratio), min(ratio), max(ratio),
                                 st.median(p99), min(p99), max(p99), beside, max(r[(key, c)][2] for r in rounds),
                                 sum(r[(key, c)][3] for r in rounds), peak))
        if key != "nginx":
            print("      %-36s ratio per round: %s" % ("", " ".join("%.2f" % x for x in ratio)))
for c in conns:
    for i in range(2, len(names) + 1):
        per = [r[(str(i), c)][0] / max(r[("1", c)][0], 1) for r in rounds]
        print("-c%-3s %s against %s: req/s %.2fx (%.2f-%.2f) round by round" % (
            c, names[i - 1][-30:], names[0][-30:], st.median(per), min(per), max(per)))
EOF
