#!/usr/bin/env python3
"""What the program alone spends on the interface's 1-second polls, and while nothing asks it anything.

Starts each program given (an old and a new build, say) on a temporary $HOME with the stand-in inference
server (tests/standins), starts a model through POST /api/runtime/start and waits for it to run, then
measures, over `seconds` each: no request at all, and the window's poll, once a second GET /api/hardware
and GET /api/runtime/status at the same time on two kept connections, as the web view sends them (origin
"varno://app", Content-Type application/json, and each route's preflight every 5 s, the time a browser
keeps a preflight's answer that names no max age). The programs take turns, `rounds` times, each started
afresh. Prints per program the medians over the rounds: CPU of all its threads (from their schedstat, in
% of one core) and context switches per second, idle and polled, and what one poll (the two requests)
costs. Runs in a network namespace of its own.

    bench/poll_bench.py [seconds] [rounds] path/to/varno...     (defaults 10 and 3)

Target: per poll, fewer CPU milliseconds and context switches than the old build.
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from proc_figures import context_switches, load
from standin_model import gguf, require_standin

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

if not os.environ.get("VARNO_BENCH_NETNS"):
    os.execvp("unshare", ["unshare", "-n", "env", "VARNO_BENCH_NETNS=1", "sh", "-c",
                          'ip link set lo up && exec "$0" "$@"', sys.executable, *sys.argv])

args = sys.argv[1:]
seconds = float(args.pop(0)) if args and not os.path.exists(args[0]) else 10.0
rounds = int(args.pop(0)) if args and not os.path.exists(args[0]) else 3
programs = [os.path.abspath(p) for p in args] or [os.path.join(ROOT, "build/test-program/varno")]
for program in programs:
    require_standin(program)

ORIGIN = "varno://app"
PREFLIGHT_EVERY = 5.0


class Connection:
    """One kept HTTP/1.1 connection to the program."""

    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", 9518))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, method, path, extra=""):
        self.s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1:9518\r\nOrigin: %s\r\nAccept: */*\r\n%s\r\n"
                        % (method, path, ORIGIN, extra)).encode())

    def answer(self):
        while b"\r\n\r\n" not in self.buf:
            self.buf += self._recv()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(self.buf) < length:
            self.buf += self._recv()
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(head.split(b" ")[1]), body

    def _recv(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise RuntimeError("the program closed the connection")
        return chunk


def call(method, path, body=None):
    c = Connection()
    data = json.dumps(body) if body is not None else ""
    c.send(method, path, "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(data), data)
           if body is not None else "")
    status, answer = c.answer()
    c.s.close()
    return json.loads(answer or b"null")


def cost(pid):
    """CPU nanoseconds of the program's threads (live ones) and their context switches."""
    ns = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                ns += int(f.read().split()[0])
        except OSError:
            pass  # a thread that has just ended
    return ns, context_switches(pid)


def measure(pid, poll):
    conns = [Connection(), Connection()] if poll else []
    routes = ["/api/hardware", "/api/runtime/status"]
    before, t0 = cost(pid), time.monotonic()
    polls = 0
    next_preflight = t0
    while time.monotonic() - t0 < seconds:
        tick = t0 + polls
        time.sleep(max(0.0, tick - time.monotonic()))
        if poll:
            preflight = tick >= next_preflight
            if preflight:
                next_preflight = tick + PREFLIGHT_EVERY
                for c, route in zip(conns, routes):
                    c.send("OPTIONS", route, "Access-Control-Request-Method: GET\r\n"
                           "Access-Control-Request-Headers: content-type\r\n")
                for c in conns:
                    c.answer()
            for c, route in zip(conns, routes):
                c.send("GET", route, "Content-Type: application/json\r\n")
            for c in conns:
                status, _ = c.answer()
                assert status == 200, status
        polls += 1
    after, wall = cost(pid), time.monotonic() - t0
    for c in conns:
        c.s.close()
    return {"cpu": (after[0] - before[0]) / 1e9 / wall * 100, "switches": (after[1] - before[1]) / wall,
            "polls": polls if poll else 0}


def run(program):
    home = tempfile.mkdtemp()
    env = dict(os.environ, HOME=home, VARNO_LLAMA_SERVER=os.path.join(ROOT, "tests/standins/llama_server_standin.py"),
               STANDIN_HEALTHY_AFTER_MS="0", VARNO_NVML_LIBRARY="/nonexistent/libnvidia-ml.so.1")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = None
    try:
        for _ in range(200):
            try:
                call("GET", "/api/runtime/status")
                break
            except OSError:
                time.sleep(0.05)
        model = os.path.join(home, "m.gguf")
        gguf(model)
        started = call("POST", "/api/runtime/start", {"modelPath": model, "modelId": "org/model",
                                                      "quantLabel": "Q4_K_M", "nGpuLayers": 0,
                                                      "contextLength": 4096})
        assert started["ok"], started
        server = started["data"]["pid"]
        for _ in range(300):
            status = call("GET", "/api/runtime/status")["data"]
            if status["kind"] == "running":
                break
            time.sleep(0.05)
        if status["kind"] != "running":
            sys.exit("the stand-in did not come up: %s" % status)
        call("GET", "/api/hardware")  # the probe's first snapshot
        time.sleep(1)
        idle = measure(proc.pid, False)
        polled = measure(proc.pid, True)
        call("POST", "/api/runtime/stop")
        return idle, polled
    finally:
        proc.terminate()
        proc.wait()
        if server:
            try:
                os.killpg(server, 9)
            except OSError:
                pass
        shutil.rmtree(home, ignore_errors=True)


results = {p: [] for p in programs}
print("load average at start: %s" % load())
for _ in range(rounds):
    for program in programs:
        results[program].append(run(program))
print("load average at end: %s" % load())
print()
print("| program | idle: % of a core / switches a second | polled | per poll: CPU ms / switches |")
print("|---|---|---|---|")
for program, runs in results.items():
    idle_cpu = statistics.median(i["cpu"] for i, _ in runs)
    idle_sw = statistics.median(i["switches"] for i, _ in runs)
    poll_cpu = statistics.median(p["cpu"] for _, p in runs)
    poll_sw = statistics.median(p["switches"] for _, p in runs)
    # One poll a second: the polled figure's excess over idle, in % of a core, is ms per poll times 0.1.
    per_poll_ms = statistics.median((p["cpu"] - i["cpu"]) * 10 for i, p in runs)
    per_poll_sw = statistics.median(p["switches"] - i["switches"] for i, p in runs)
    print("| %s | %.2f / %.1f | %.2f / %.1f | %.3f / %.1f |"
          % (program, idle_cpu, idle_sw, poll_cpu, poll_sw, per_poll_ms, per_poll_sw))
