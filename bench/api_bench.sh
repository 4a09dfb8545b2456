#!/usr/bin/env bash
# The local API under load, side by side with nginx serving the program's own answers as static files of
# the same bytes (set up as a production nginx is: bench/wrk_nginx.sh). Both servers are pinned to the
# same two cores, wrk (-t2) to two others; everything runs in a network namespace of its own (so
# 127.0.0.1:9518 is free). Each measurement is a pair: both sides warmed the same way (a second of wrk
# each), then measured one after the other, the order swapped every round, so every ratio comes from
# figures taken a few seconds apart. Each round starts every program afresh on its own data folder.
#
#   bench/api_bench.sh [path/to/varno] [seconds] [rounds] [another varno...]   (defaults build/src/bin/varno/varno, 5, 3)
#
# Further programs (an older build) are measured in the same rounds, each against its own nginx pairs
# and against the first program round by round. Per route and program it prints the ratio to nginx
# (program ÷ nginx requests/s) of every round and their median, the median requests/s of both sides, the
# median p99 of the program beside nginx's, the longest request, failed requests and the processor time
# per request of both sides (all their threads and processes; on a busy machine a steadier figure than
# the rates):
#   - the small routes (prefs, telemetry status, library, downloads, runtime status, catalog status, fit
#     verdicts of the built-in catalog), 64 connections;
#   - GET /api/chat/sessions at 260, 1,000 and 10,000 sessions, and GET /api/prefs/bench (56 connections)
#     while 8 connections fetch the 10,000-session list; resident memory idle and after those bursts;
#   - GET /api/fit/verdicts with a discovery cache of VARNO_BENCH_CATALOG entries (default 1300), 64
#     connections, alone and beside VARNO_BENCH_BUSY busy loops (default 2) on the servers' cores;
#   - GET /api/prefs/bench (48 connections) beside 8 connections fetching the 10,000-session list and 8
#     the long catalog's verdicts, and nginx the same beside the same load on its files.
#
# VARNO_BENCH_CPUS (default "2,3") and VARNO_BENCH_WRK_CPUS (default "4,5") choose the cores, and
# VARNO_BENCH_LIST_CPUS (default "6,7") those of the wrk that fetches the long list beside a small route
# (on wrk's own cores, its copying of the long answers slowed the small route's client, whose p99 then
# told of wrk rather than of the program).
# Targets: every small route at a median of at least 0.5 of nginx, p99 under 3 ms, no failed request
# (the built-in catalog's fit verdicts also a p99 within twice nginx's); the lists of 260 and 1,000 chat
# sessions at least 0.5 of nginx with a p99 within twice nginx's, the one of 1,000 under 50 ms; at 10,000
# rows no request over 500 ms; memory after the bursts within 20 MB of idle; the verdicts of the long
# catalog at least 0.5 of nginx with a p99 within twice nginx's, with and without the busy loops; the small
# route beside both long answers at least 0.5 of nginx beside the same load, with a p99 within twice nginx's.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VARNO_BENCH_NETNS:-}" ]; then
  exec unshare -n env VARNO_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
programs=("$(realpath "${1:-build/src/bin/varno/varno}")")
names=("${1:-build/src/bin/varno/varno}")
secs=${2:-5}
rounds=${3:-3}
for extra in "${@:4}"; do
  programs+=("$(realpath "$extra")")
  names+=("$extra")
done
cpus=${VARNO_BENCH_CPUS:-2,3}
wrk_cpus=${VARNO_BENCH_WRK_CPUS:-4,5}
list_cpus=${VARNO_BENCH_LIST_CPUS:-6,7}
catalog_entries=${VARNO_BENCH_CATALOG:-1300}
busy_loops=${VARNO_BENCH_BUSY:-2}
for tool in wrk nginx curl python3 taskset; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing: run scripts/install-deps.sh"; exit 1; }
done
source bench/wrk_nginx.sh
busy_pids=()
stop_busy() {
  for b in "${busy_pids[@]}"; do kill "$b" 2>/dev/null || true; done
  for b in "${busy_pids[@]}"; do wait "$b" 2>/dev/null || true; done
  busy_pids=()
}
trap 'stop_busy; cleanup' EXIT

ours=http://127.0.0.1:9518
theirs=http://127.0.0.1:9519

# start <program index>: the program on its own data folder, answering.
start() {
  HOME="$work/home$1" taskset -c "$cpus" "${programs[$1]}" 2>/dev/null &
  pid=$!
  for _ in $(seq 200); do curl -s -o /dev/null "$ours/api/privacy/telemetry/status" && return; sleep 0.05; done
  echo "program ${names[$1]} did not answer"
  exit 1
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}
rss() { awk '/VmRSS/ {printf "%.1f", $2/1024}' "/proc/$pid/status"; }

# Chat sessions written straight into a data folder's database, in the program's stored forms, two
# messages each: add_sessions <program index> <first> <count>.
add_sessions() {
  python3 - "$work/home$1/.varno/varno.db" "$2" "$3" <<'EOF'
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

small_routes=(/api/prefs/bench /api/privacy/telemetry/status /api/library /api/downloads /api/runtime/status
  /api/catalog/status /api/fit/verdicts)
static_name() { echo "$1" | tr '/' '_'; }
# capture <route> <file>: the first program's answer as nginx's file (written anew, never over a file
# nginx may hold open).
capture() { curl -s -o "$work/static/$2" "$ours$1"; }

# Every data folder alike: the preference the bench reads and 260 chat sessions (a list just past the
# 32 KiB at which a built answer moves off the I/O thread), 1,000 later.
for i in "${!programs[@]}"; do
  mkdir -p "$work/home$i"
  start "$i"
  curl -s -o /dev/null -X PUT -H 'content-type: application/json' -d '"bench"' "$ours/api/prefs/bench"
  stop
  add_sessions "$i" 0 260
done
start 0
for route in "${small_routes[@]}"; do capture "$route" "$(static_name "$route")"; done
capture /api/chat/sessions sessions-260
curl -s "$ours/api/catalog" | python3 bench/discovery_cache.py "$catalog_entries" >"$work/discovered.json"
stop
start_static_nginx
for _ in $(seq 100); do curl -s -o /dev/null "$theirs/$(static_name /api/prefs/bench)" && break; sleep 0.05; done

measure() { wrk_figures "$1" "$2" "${3:-$secs}"; }
# measured <connections> <url> <pid...>: wrk's figures, then the processor time of the server's
# processes per request in microseconds (on a shared machine a steadier figure than the rate).
measured() {
  local conns=$1 url=$2 before after figures
  shift 2
  before=$(cpu_ticks "$@")
  figures=$(measure "$conns" "$url")
  after=$(cpu_ticks "$@")
  echo "$figures $(awk -v t=$((after - before)) -v hz="$clock_ticks" -v n="${figures##* }" \
    'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')"
}
rows=$work/rows
: >"$rows"
# pair <section> <round> <program index> <connections> <route> <nginx file>: one row of both sides'
# figures, "section route program round" then, for ours and nginx, "rps p99 max failed requests cpu".
pair() {
  local a b
  measure "$4" "$ours$5" 1 >/dev/null
  measure "$4" "$theirs/$6" 1 >/dev/null
  if [ $(($2 % 2)) = 1 ]; then
    a=$(measured "$4" "$ours$5" "$pid")
    b=$(measured "$4" "$theirs/$6" $(nginx_pids))
  else
    b=$(measured "$4" "$theirs/$6" $(nginx_pids))
    a=$(measured "$4" "$ours$5" "$pid")
  fi
  echo "$1 $5 $3 $2 $a $b" >>"$rows"
}
# The programs in turn, the order turned every round.
order() {
  local n=${#programs[@]} k
  for k in $(seq 0 $((n - 1))); do echo $(((k + $1) % n)); done
}

# each_round <command...>: every round, each program started afresh in turn (the order turned every
# round) and "<command...> <round> <program index>" run against it.
each_round() {
  local r i
  for r in $(seq "$rounds"); do
    for i in $(order "$r"); do
      start "$i"
      "$@" "$r" "$i"
      stop
    done
  done
}
# more_sessions <first> <count> <file>: the sessions added to every data folder, and the list they make
# captured as nginx's file.
more_sessions() {
  for i in "${!programs[@]}"; do add_sessions "$i" "$1" "$2"; done
  start 0
  capture /api/chat/sessions "$3"
  stop
}

small_round() {
  for route in "${small_routes[@]}"; do pair small "$1" "$2" 64 "$route" "$(static_name "$route")"; done
  pair sessions-260 "$1" "$2" 64 /api/chat/sessions sessions-260
}
sessions_round() { pair sessions-1000 "$1" "$2" 64 /api/chat/sessions sessions-1000; }
# beside_round <round> <program index>: the 10,000-session list, then a small route beside 8 connections
# fetching it, and the memory before and after.
beside_round() {
  local idle small big
  idle=$(rss)
  pair sessions-10000 "$1" "$2" 64 /api/chat/sessions sessions-10000
  wrk_cpus=$list_cpus measure 8 "$ours/api/chat/sessions" "$((secs + 2))" >"$work/big.txt" &
  big=$!
  sleep 1
  small=$(measure 56 "$ours/api/prefs/bench")
  wait "$big"
  echo "beside /api/prefs/bench $2 $1 $small 0 0 0 0" >>"$rows"
  echo "beside 10000-list $2 $1 $(cat "$work/big.txt") 0 0 0 0" >>"$rows"
  sleep 2
  echo "memory - $2 $1 $idle $(rss) 0 0 0 0 0 0" >>"$rows"
}
# beside_both_pair <round> <program index>: GET /api/prefs/bench (48 connections) beside 8 connections
# fetching the 10,000-session list and 8 the long catalog's verdicts, and nginx the same beside the same
# load on its own files; the order turned every round. A row as pair writes it (no processor time).
beside_both_pair() {
  local a b
  beside_both_side() {
    local big1 big2 small
    wrk_cpus=$list_cpus measure 8 "$2" "$((secs + 2))" >/dev/null &
    big1=$!
    wrk_cpus=$list_cpus measure 8 "$3" "$((secs + 2))" >/dev/null &
    big2=$!
    sleep 1
    small=$(measure 48 "$1")
    wait "$big1" "$big2"
    echo "$small 0"
  }
  if [ $(($1 % 2)) = 1 ]; then
    a=$(beside_both_side "$ours/api/prefs/bench" "$ours/api/chat/sessions" "$ours/api/fit/verdicts")
    b=$(beside_both_side "$theirs/$(static_name /api/prefs/bench)" "$theirs/sessions-10000" "$theirs/verdicts-long")
  else
    b=$(beside_both_side "$theirs/$(static_name /api/prefs/bench)" "$theirs/sessions-10000" "$theirs/verdicts-long")
    a=$(beside_both_side "$ours/api/prefs/bench" "$ours/api/chat/sessions" "$ours/api/fit/verdicts")
  fi
  echo "beside-both /api/prefs/bench $2 $1 $a $b" >>"$rows"
}
verdicts_round() {
  pair verdicts "$1" "$2" 64 /api/fit/verdicts verdicts-long
  beside_both_pair "$1" "$2"
  for _ in $(seq "$busy_loops"); do
    taskset -c "$cpus" sh -c 'while :; do :; done' &
    busy_pids+=($!)
  done
  pair verdicts-busy "$1" "$2" 64 /api/fit/verdicts verdicts-long
  stop_busy
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== small routes and GET /api/chat/sessions at 260 sessions, 64 connections, ${secs}s each"
each_round small_round

more_sessions 260 740 sessions-1000
echo "== GET /api/chat/sessions, 1,000 sessions, 64 connections"
each_round sessions_round

more_sessions 1000 9000 sessions-10000
echo "== 10,000 sessions: the list, and GET /api/prefs/bench beside 8 connections fetching it"
each_round beside_round

for i in "${!programs[@]}"; do
  mkdir -p "$work/home$i/.varno/catalog"
  cp "$work/discovered.json" "$work/home$i/.varno/catalog/discovered.json"
done
start 0
capture /api/fit/verdicts verdicts-long
stop
echo "== GET /api/fit/verdicts, $catalog_entries-entry discovery cache ($(stat -c %s "$work/static/verdicts-long") bytes), 64 connections, alone and beside $busy_loops busy loops"
each_round verdicts_round
echo "load: before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$rows" "$work/static" "${names[@]}" <<'EOF'
import os, statistics as st, sys
rows, static, names = sys.argv[1], sys.argv[2], sys.argv[3:]
data = {}
for line in open(rows):
    f = line.split()
    data.setdefault((f[0], f[1]), {}).setdefault(int(f[2]), {})[int(f[3])] = [float(x) for x in f[4:]]
med = st.median
titles = {"small": "small routes, 64 connections",
          "sessions-260": "GET /api/chat/sessions, 260 sessions, 64 connections",
          "sessions-1000": "GET /api/chat/sessions, 1,000 sessions, 64 connections",
          "sessions-10000": "GET /api/chat/sessions, 10,000 sessions, 64 connections",
          "verdicts": "GET /api/fit/verdicts, long catalog, 64 connections",
          "verdicts-busy": "the same beside busy loops on the servers' cores",
          "beside-both": "GET /api/prefs/bench (48 connections) beside 8 fetching the 10,000-session list and"
                         " 8 the long verdicts, nginx beside the same load"}
label = lambda i: names[i][-28:]
head = "%-30s %-28s %-22s %6s %8s %8s %8s %8s %8s %6s %7s %7s" % (
    "route", "program", "ratio per round", "median", "req/s", "nginx", "p99 ms", "ngx p99", "max ms", "failed",
    "cpu us", "ngx us")
for section in ("small", "sessions-260", "sessions-1000", "sessions-10000", "verdicts", "verdicts-busy",
                "beside-both"):
    print("== " + titles[section])
    print(head)
    for (s, route), progs in data.items():
        if s != section:
            continue
        for i in sorted(progs):
            rs = progs[i]
            ratio = [rs[r][0] / rs[r][6] if rs[r][6] else 0 for r in sorted(rs)]
            print("%-30s %-28s %-22s %6.2f %8.0f %8.0f %8.2f %8.2f %8.1f %6d %7.1f %7.1f" % (
                route, label(i), " ".join("%.2f" % x for x in ratio), med(ratio),
                med(v[0] for v in rs.values()), med(v[6] for v in rs.values()), med(v[1] for v in rs.values()),
                med(v[7] for v in rs.values()), max(v[2] for v in rs.values()), sum(v[3] for v in rs.values()),
                med(v[5] for v in rs.values()), med(v[11] for v in rs.values())))
        for i in sorted(progs):
            if i == 0:
                continue
            # The first program's rate against this one's, round by round (each beside its own nginx).
            per = [progs[0][r][0] / progs[i][r][0] for r in sorted(progs[i]) if r in progs[0] and progs[i][r][0]]
            print("%-30s %s against %s: %s, median %.2fx" % (
                "", label(0), label(i), " ".join("%.2f" % x for x in per), med(per)))
print("== beside: GET /api/prefs/bench (56 connections) while 8 connections fetch the 10,000-session list")
for (s, route), progs in data.items():
    if s != "beside":
        continue
    for i in sorted(progs):
        rs = progs[i].values()
        print("%-30s %-28s req/s %7.0f  p99 %7.2f ms  max %7.1f ms  failed %d" % (
            route, label(i), med(v[0] for v in rs), med(v[1] for v in rs), max(v[2] for v in rs),
            sum(v[3] for v in rs)))
print("== resident memory (MB): idle after start, after the 10,000-session bursts; medians over the rounds")
for i, rs in sorted(data.get(("memory", "-"), {}).items()):
    idle, after = med(v[0] for v in rs.values()), med(v[1] for v in rs.values())
    print("%-28s idle %5.1f  after %5.1f  (+%.1f)" % (label(i), idle, after, after - idle))
print("answers: " + ", ".join("%s %d bytes" % (n, os.path.getsize(os.path.join(static, n)))
                              for n in ("sessions-260", "sessions-1000", "sessions-10000", "verdicts-long")))
EOF
