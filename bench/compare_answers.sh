#!/usr/bin/env bash
# Before/after comparison of the API's answers: fills one data folder (chat sessions and messages with
# awkward texts and times, a chat of 3,000 messages, installed models, downloads, network-log rows,
# preferences; part-way, a discovery cache of 1,300 entries), then starts the
# old program and the new one in turn on identical copies of it, records the status line, headers and
# body of every route's answer (and of refusals: 400, 403, 404, 405, HEAD; answers asked for twice, and
# again after a write), and diffs the two records.
# Figures that change from one call to the next (usage, free memory and space, and times of today: the
# launch's own network-log rows, the preview, touched sessions) are masked.
#
#   bench/compare_answers.sh [old varno] [new varno]
#
# Without an old program it builds one from the base commit (VARNO_BASE, default 6ddddb4) in a temporary
# folder. Runs in a network namespace of its own. Exits 1 when any answer differs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VARNO_BENCH_NETNS:-}" ]; then
  exec unshare -n env VARNO_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

old=${1:-}
new=$(realpath "${2:-build/src/bin/varno/varno}")
if [ -z "$old" ]; then
  base=${VARNO_BASE:-6ddddb4}
  mkdir -p "$work/base"
  git archive "$base" | tar -x -C "$work/base"
  cmake -S "$work/base" -B "$work/base/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_BUILD_TESTS=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build "$work/base/build" -j3 --target varno >/dev/null
  old="$work/base/build/src/bin/varno/varno"
fi
old=$(realpath "$old")

api=http://127.0.0.1:9518
home="$work/home"
start() {
  HOME="$home" "$1" 2>/dev/null &
  pid=$!
  for _ in $(seq 200); do curl -s -o /dev/null "$api/api/privacy/telemetry/status" && return; sleep 0.05; done
  echo "the program did not start: $1" >&2
  exit 1
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

# The data folder: the schema from a first start, then rows written straight into the database.
mkdir -p "$home"
start "$new"
curl -s -o /dev/null -X PUT -H 'content-type: application/json' -d '"dark"' "$api/api/prefs/theme"
# A discovery cache of 1,300 entries (the built-in ones again under new ids), put in place part-way.
curl -s "$api/api/catalog" | python3 bench/discovery_cache.py 1300 2026-01-02T03:04:05Z >"$work/discovered.json"
stop
python3 - "$home/.varno/varno.db" "$home" <<'EOF'
import sqlite3, sys, uuid
db, home = sys.argv[1], sys.argv[2]
c = sqlite3.connect(db)
times = ["2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05.120+00:00", "2026-01-02T03:04:05.123456+00:00",
         "2026-01-02T03:04:05.123456789+00:00", "2026-01-02T03:04:05.5+00:00", "2026-01-02 03:04:05Z",
         "2026-01-02T05:04:05.25+02:00", "2024-02-29T23:59:59.999000+00:00", "2026-01-02T03:04:05.120000+00:00",
         "1999-12-31T23:59:60+00:00"]
titles = ["plain", "quote \" and backslash \\", "tab\tnew\nline\r", "caf\u00e9 \u2014 \U0001F600", "\x01\x1f\x7f",
          "<script>&amp;</script>", "\u2028\u2029", "", "x" * 300, "slash / and }{]["]
for i in range(60):
    sid = str(uuid.UUID(int=i + 1))
    t = times[i % len(times)]
    c.execute("INSERT INTO chat_sessions (id, title, model_id, system_prompt, temperature, top_p, max_tokens,"
              " created_at, updated_at, workspace, web_enabled, auto_approve)"
              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              (sid, titles[i % len(titles)], None if i % 3 else "llama-3.2-1b", "be brief" if i % 2 else "",
               0.7 if i % 2 else 1, 0.95, 2048 + i, t, times[(i + 3) % len(times)],
               None if i % 4 else home + "/ws", i % 2, (i // 2) % 2))
    for n in range(i % 4):
        c.execute("INSERT INTO chat_messages (id, session_id, role, content, reasoning, tools, ordinal, created_at)"
                  " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  (str(uuid.UUID(int=1000 + i * 10 + n)), sid, "user" if n % 2 == 0 else "assistant",
                   titles[(i + n) % len(titles)], "thinking" if n == 1 else None,
                   '[{"name":"calc"}]' if n == 2 else None, n, times[(i + n) % len(times)]))
for i in range(12):
    c.execute("INSERT INTO installed_models (id, model_id, quant_label, path, bytes, sha256, source, installed_at,"
              " ollama_tag, ollama_digest, architecture) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              (str(uuid.UUID(int=5000 + i)), "model-%d" % i, "Q4_K_M", home + "/models/m%d.gguf" % i,
               1234567 * i, "ab" * 32, "adopted" if i % 2 else "downloaded", times[i % len(times)],
               "tag:%d" % i if i % 2 else None, None, ["llama", "qwen2", "unknownarch", None][i % 4]))
# No queued or active row: the program would resume those at launch, at its own pace.
statuses = ["paused", "completed", "failed", "cancelled"]
for i in range(12):
    c.execute("INSERT INTO downloads (id, model_id, quant_label, url, target_path, total_bytes, received_bytes,"
              " sha256_expected, status, started_at, updated_at, error, throughput_bps, eta_seconds)"
              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              (str(uuid.UUID(int=7000 + i)), "model-%d" % i, "Q8_0", "http://127.0.0.1:1/m%d.gguf" % i,
               home + "/models/d%d.gguf" % i, 1 << 30, (1 << 20) * i, "cd" * 32, statuses[i % len(statuses)],
               times[i % len(times)], times[(i + 1) % len(times)], "disk \"full\"" if i % 6 == 4 else None,
               1000 * i, i if i % 2 else None))
for i in range(30):
    c.execute("INSERT INTO net_log (ts, method, url, purpose, bytes_out, bytes_in, status, note)"
              " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              (times[i % len(times)], "GET", "https://example.invalid/p?q=%d&x=\u00e9" % i, "catalog refresh",
               i, 1000 * i, None if i % 5 == 0 else 200, None if i % 3 else "note \\ %d" % i))
# A long chat: the detail of many messages, every stored form of a time among them.
long_id = str(uuid.UUID(int=999))
c.execute("INSERT INTO chat_sessions (id, title, model_id, system_prompt, temperature, top_p, max_tokens,"
          " created_at, updated_at, workspace, web_enabled, auto_approve)"
          " VALUES (?, 'long', 'm', '', 0.7, 0.95, 2048, ?, ?, NULL, 1, 0)", (long_id, times[1], times[2]))
for n in range(3000):
    c.execute("INSERT INTO chat_messages (id, session_id, role, content, reasoning, tools, ordinal, created_at)"
              " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              (str(uuid.UUID(int=100000 + n)), long_id, "user" if n % 2 == 0 else "assistant",
               titles[n % len(titles)] * (1 + n % 7), "r %d" % n if n % 3 == 1 else None,
               '[{"name":"calc","n":%d}]' % n if n % 5 == 2 else None, n,
               times[n % len(times)] if n % 11 else "2026-01-02T03:04:%02d.%03d+00:00" % (n % 60, n % 1000)))
c.execute("INSERT OR REPLACE INTO prefs (key, value) VALUES ('weird', ?)", ('{"a":[1,2,{"b":"\\u00e9"}]}',))
c.execute("INSERT OR REPLACE INTO prefs (key, value) VALUES ('telemetry_enabled', 'true')")
c.commit()
EOF
mkdir -p "$home/ws" "$home/models"
echo "hello" >"$home/ws/a.txt"
cp -a "$home" "$work/pristine"

# One line per request: method, path, and extra curl arguments.
requests=(
  "GET /api/hardware" "GET /api/catalog" "GET /api/catalog/status" "GET /api/fit/verdicts"
  "GET /api/fit/verdicts?contextLength=8192&kvType=q8_0" "GET /api/fit/verdicts?contextLength=x"
  "GET /api/fit/verdict/llama-3.2-1b/Q4_K_M" "GET /api/fit/verdict/none/none" "GET /api/library"
  "GET /api/library/dir" "GET /api/fit/local/00000000-0000-0000-0000-000000001388" "GET /api/fit/local/none"
  "GET /api/downloads" "GET /api/ollama/models" "GET /api/runtime/status" "GET /api/privacy/network-log"
  "GET /api/privacy/telemetry/status" "GET /api/privacy/telemetry/preview" "GET /api/prefs/theme"
  "GET /api/prefs/weird" "GET /api/prefs/missing" "GET /api/prefs/bad%ff" "GET /api/chat/sessions"
  "GET /api/chat/sessions/00000000-0000-0000-0000-000000000004" "GET /api/chat/sessions/none"
  "GET /api/chat/sessions/00000000-0000-0000-0000-000000000001/workspace" "HEAD /api/chat/sessions"
  "HEAD /api/catalog/status" "GET /api/nothing" "GET /" "GET /assets/none.js" "DELETE /api/library"
  "OPTIONS /api/library -H Origin:varno://app" "GET /api/library -H Origin:varno://app"
  "GET /api/library -H Host:evil.example" "POST /api/prefs/theme" "POST /api/chat/sessions/x/rename -d {}"
  "POST /api/chat/sessions/00000000-0000-0000-0000-000000000002/rename -H content-type:application/json -d {\"title\":\"renamed\"}"
  "GET /api/chat/sessions/00000000-0000-0000-0000-000000000002"
  "GET /api/chat/sessions/00000000-0000-0000-0000-0000000003e7" "GET /api/chat/sessions/00000000-0000-0000-0000-0000000003e7"
  "GET /api/chat/sessions/00000000-0000-0000-0000-000000000004" "GET /api/chat/sessions"
  "POST /api/chat/sessions/00000000-0000-0000-0000-0000000003e7/rename -H content-type:application/json -d {\"title\":\"long\"}"
  "GET /api/chat/sessions/00000000-0000-0000-0000-0000000003e7" "GET /api/chat/sessions"
  "DELETE /api/chat/sessions/00000000-0000-0000-0000-000000000005" "GET /api/chat/sessions/00000000-0000-0000-0000-000000000005"
  "GET /api/catalog" "GET /api/fit/verdicts" "CACHE" "GET /api/catalog" "GET /api/catalog" "GET /api/catalog/status"
  "GET /api/fit/verdicts" "GET /api/fit/verdicts" "GET /api/fit/verdicts?ctx=4096&kvTypeBytes=1"
  "GET /api/fit/verdict/llama-3-2-1b-instruct-7/Q8_0" "HEAD /api/catalog"
  "PUT /api/prefs/theme -H content-type:application/json -d [1,{\"z\":1,\"a\":2}]" "GET /api/prefs/theme"
)

record() {
  local out=$1
  : >"$out"
  for line in "${requests[@]}"; do
    if [ "$line" = CACHE ]; then
      mkdir -p "$home/.varno/catalog" && cp "$work/discovered.json" "$home/.varno/catalog/"
      echo "### the discovery cache written" >>"$out"
      continue
    fi
    read -r -a words <<<"$line"
    local method=${words[0]} path=${words[1]}
    local args=()
    for ((i = 2; i < ${#words[@]}; i += 2)); do args+=("${words[i]}" "${words[i + 1]/:/: }"); done
    local flag=(-X "$method")
    [ "$method" = HEAD ] && flag=(-I)
    {
      echo "### $line"
      curl -s -i --path-as-is "${flag[@]}" "${args[@]}" "$api$path"
      echo
    } >>"$out"
  done
  # The clock, usage and free figures change between calls; everything else must not.
  python3 - "$out" "$(date -u +%Y-%m-%d)" <<'EOF'
import re, sys
p, today = sys.argv[1], sys.argv[2]
s = open(p, encoding="utf-8", errors="surrogateescape").read()
for key in ["usagePercent", "availableBytes", "usedBytes", "freeBytes", "frequencyMhz", "ramAvailBytes", "ramAvailableBytes",
            "vramFreeBytes"]:
    s = re.sub(r'("%s":)("[^"]*"|[-0-9.e]+)' % re.escape(key), r'\1"*"', s)
s = re.sub(r'[0-9.]+ GB RAM available|RAM \([0-9.]+ GB\)', 'RAM N', s)
s = re.sub(re.escape(today) + r'T[0-9:.]+(Z|\+00:00)', 'TODAY', s)
# The masked figures' own lengths change the length of those answers.
blocks = s.split("### ")
for i, b in enumerate(blocks):
    if " /api/hardware" in b.split("\n", 1)[0] or " /api/fit/" in b.split("\n", 1)[0] or "TODAY" in b:
        b = re.sub(r"Content-Length: [0-9]+", "Content-Length: *", b)
        # Without a GPU, a need near the free memory goes either way as other programs use memory: the
        # verdicts that compare against it show which side it fell on, not what the program computed.
        b = re.sub(r'"verdict":"(CPU_ONLY|EXCEEDS_MACHINE)"(,"nGpuLayers":0,(?:(?!"computedAt").)*?"explainability":)"[^"]*RAM N[^"]*"',
                   r'"verdict":"CPU_ONLY or EXCEEDS_MACHINE"\2"*"', b)
        blocks[i] = b
s = "### ".join(blocks)
open(p, "w", encoding="utf-8", errors="surrogateescape").write(s)
EOF
}

rm -rf "$home" && cp -a "$work/pristine" "$home"
start "$old"
record "$work/old.txt"
stop
rm -rf "$home" && cp -a "$work/pristine" "$home"
start "$new"
record "$work/new.txt"
stop

echo "$(grep -c '^### ' "$work/new.txt") requests, $(wc -c <"$work/new.txt") bytes of answers recorded"
if diff -u "$work/old.txt" "$work/new.txt"; then
  echo "every answer is byte for byte the same"
else
  echo "answers differ"; cp "$work/old.txt" "$work/new.txt" /tmp/ 2>/dev/null || true
  exit 1
fi
