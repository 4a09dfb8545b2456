#!/usr/bin/env python3
"""Time to the first token of the agent stream, side by side with the direct road.

Starts the program on a temporary $HOME with the stand-in inference server (tests/standins), starts a
model through POST /api/runtime/start, then alternates, `rounds` times: the direct road (POST the
stand-in's /v1/chat/completions, streamed, until its first content delta) and ours (POST /api/chat/agent
until its first "token" event). Prints both medians and what the agent stream adds. Runs in a network
namespace of its own.

    bench/agent_bench.py [path/to/varno] [rounds]     (default build/src/bin/varno/varno, 200)

Target: the agent stream adds under 0.3 ms to the first token.
"""
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

if not os.environ.get("VARNO_BENCH_NETNS"):
    os.execvp("unshare", ["unshare", "-n", "env", "VARNO_BENCH_NETNS=1", "sh", "-c",
                          'ip link set lo up && exec "$0" "$@"', sys.executable, *sys.argv])

program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/src/bin/varno/varno"))
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200


def gguf(path):
    """A model file with only its architecture: enough for the runtime to start the stand-in."""
    def text(s):
        b = s.encode()
        return struct.pack("<Q", len(b)) + b
    with open(path, "wb") as f:
        f.write(b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + text("general.architecture") + struct.pack("<I", 8)
                + text("llama"))


def request(port, method, path, body=None):
    """One HTTP/1.1 request on a new connection; returns the socket with the request sent."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    data = json.dumps(body).encode() if body is not None else b""
    s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
               "Content-Length: %d\r\n\r\n" % (method, path, port, len(data))).encode() + data)
    return s


def read_all(s):
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return out
        out += chunk


def until(s, marker):
    """Reads until `marker` has arrived; returns the time it did."""
    seen = b""
    while marker not in seen:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("stream ended before %r: %r" % (marker, seen[-300:]))
        seen += chunk
    return time.perf_counter()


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
    port = status["port"]
    messages = [{"role": "user", "content": "hi"}]
    direct, ours = [], []
    for i in range(rounds + 5):
        t0 = time.perf_counter()
        s = request(port, "POST", "/v1/chat/completions", {"messages": messages, "stream": True})
        t1 = until(s, b'"content"')
        s.close()
        t2 = time.perf_counter()
        s = request(9518, "POST", "/api/chat/agent", {"messages": messages})
        t3 = until(s, b'"type":"token"')
        read_all(s)
        s.close()
        if i >= 5:  # the first few warm both roads up
            direct.append(t1 - t0)
            ours.append(t3 - t2)
    d, o = statistics.median(direct) * 1000, statistics.median(ours) * 1000
    print("first token, median of %d: direct %.3f ms, agent stream %.3f ms, added %.3f ms" % (rounds, d, o, o - d))
    call(9518, "POST", "/api/runtime/stop")
finally:
    proc.terminate()
    proc.wait()
    shutil.rmtree(home, ignore_errors=True)
