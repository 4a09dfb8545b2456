#!/usr/bin/env python3
"""Time to the first token of the agent stream, side by side with the direct road.

Starts the program on a temporary $HOME with the stand-in inference server (tests/standins), starts a
model through POST /api/runtime/start, then alternates, `rounds` times: the direct road (POST the
stand-in's /v1/chat/completions, streamed, until its first content delta) and ours (POST /api/chat/agent
until its first "token" event). Prints both medians and what the agent stream adds, and the program's
CPU time and context switches per agent turn. Each request starts 20 ms after the one before ended, as
a person's next message would come much later: what a road leaves behind (a connection the program opens
ahead of the next turn, the stand-in's thread for it) is done before the other road is timed. Runs in a
network namespace of its own.

    bench/agent_bench.py [path/to/varno] [rounds]     (default build/test-program/varno, 200)

Target: the agent stream adds under 0.3 ms to the first token.
"""
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from proc_figures import context_switches, cpu_ticks
from standin_model import gguf, require_standin

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

if not os.environ.get("VARNO_BENCH_NETNS"):
    os.execvp("unshare", ["unshare", "-n", "env", "VARNO_BENCH_NETNS=1", "sh", "-c",
                          'ip link set lo up && exec "$0" "$@"', sys.executable, *sys.argv])

# The stand-in is named through VARNO_LLAMA_SERVER, which counts only when no server sits beside the
# program: by default the build's copy without one.
program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/test-program/varno"))
require_standin(program)
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200
SETTLE = 0.02  # seconds between the end of one request and the start of the next


# The first delta with text: the opening chunk's `"content": null` is not a token yet.
FIRST_CONTENT = re.compile(rb'"content": ?"[^"]')
FIRST_TOKEN = re.compile(rb'"type":"token"')


def request(port, method, path, body=None, key=None):
    """One HTTP/1.1 request on a new connection, which the server closes after its answer; returns the
    socket with the request sent. `key`: the inference server's key, sent as the interface sends it."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    data = json.dumps(body).encode() if body is not None else b""
    auth = "Authorization: Bearer %s\r\n" % key if key else ""
    s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n%s"
               "Content-Length: %d\r\nConnection: close\r\n\r\n" % (method, path, port, auth, len(data))).encode() + data)
    return s


def read_all(s):
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return out
        out += chunk


def until(s, marker):
    """Reads until `marker` (a compiled pattern) has matched; returns the time it did."""
    seen = b""
    while not marker.search(seen):
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("stream ended before %r: %r" % (marker, seen[-300:]))
        seen += chunk
    return time.perf_counter()


def program_cost(pid):
    """CPU seconds the program has used, and the context switches of all its threads."""
    cpu = cpu_ticks(pid) / os.sysconf("SC_CLK_TCK")
    return cpu, context_switches(pid)


def call(port, method, path, body=None):
    s = request(port, method, path, body)
    answer = read_all(s)
    s.close()
    return json.loads(answer.split(b"\r\n\r\n", 1)[1] or b"null")


home = tempfile.mkdtemp()
env = dict(os.environ, HOME=home, VARNO_LLAMA_SERVER=os.path.join(ROOT, "tests/standins/llama_server_standin.py"),
           STANDIN_HEALTHY_AFTER_MS="0", VARNO_TEST_HEALTH_TIMINGS="50,20,50,1000,3,1000")
proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    for _ in range(200):
        try:
            call(9518, "GET", "/api/runtime/status")
            break
        except OSError:
            time.sleep(0.05)
    model = os.path.join(home, "m.gguf")
    gguf(model)
    started = call(9518, "POST", "/api/runtime/start", {"modelPath": model, "modelId": "org/model",
                                                         "quantLabel": "Q4_K_M", "nGpuLayers": 0,
                                                         "contextLength": 4096})
    assert started["ok"], started
    for _ in range(300):
        status = call(9518, "GET", "/api/runtime/status")["data"]
        if status["kind"] == "running":
            break
        time.sleep(0.05)
    if status["kind"] != "running":
        sys.exit("the stand-in did not come up: %s" % status)
    port = status["port"]
    key = call(9518, "GET", "/api/runtime/key")["data"]
    messages = [{"role": "user", "content": "hi"}]
    direct, ours = [], []
    cost_before = None
    for i in range(rounds + 5):
        if i == 5:
            cost_before = program_cost(proc.pid)
        time.sleep(SETTLE)
        t0 = time.perf_counter()
        s = request(port, "POST", "/v1/chat/completions", {"messages": messages, "stream": True}, key)
        t1 = until(s, FIRST_CONTENT)
        read_all(s)  # to its end: a stream cut off makes the stand-in log a broken pipe into the program
        s.close()
        time.sleep(SETTLE)
        t2 = time.perf_counter()
        s = request(9518, "POST", "/api/chat/agent", {"messages": messages})
        t3 = until(s, FIRST_TOKEN)
        read_all(s)
        s.close()
        if i >= 5:  # the first few warm both roads up
            direct.append(t1 - t0)
            ours.append(t3 - t2)
    cost_after = program_cost(proc.pid)
    d, o = statistics.median(direct) * 1000, statistics.median(ours) * 1000
    print("first token, median of %d: direct %.3f ms, agent stream %.3f ms, added %.3f ms" % (rounds, d, o, o - d))
    print("program per agent turn: %.3f ms of CPU, %.1f context switches (threads that did not end counted)"
          % ((cost_after[0] - cost_before[0]) * 1000 / rounds, (cost_after[1] - cost_before[1]) / rounds))
    call(9518, "POST", "/api/runtime/stop")
finally:
    proc.terminate()
    proc.wait()
    shutil.rmtree(home, ignore_errors=True)
