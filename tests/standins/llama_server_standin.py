#!/usr/bin/python3
"""A stand-in for the inference server, started by tests as a real child process.

It takes the inference server's command line, listens on --host/--port and answers /health,
/completion and /v1/chat/completions (streamed or not) from scripted answers. Every knob is an
environment variable; README.md beside this file lists them. Standard library only.
"""

import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

START = time.monotonic()

# Flags that take a value; every other flag is a switch. Unknown flags are kept as they came.
VALUE_FLAGS = {
    "-m": "model", "--model": "model",
    "--host": "host",
    "--port": "port",
    "-c": "ctx_size", "--ctx-size": "ctx_size",
    "-ngl": "n_gpu_layers", "--n-gpu-layers": "n_gpu_layers", "--gpu-layers": "n_gpu_layers",
    "-ctk": "cache_type_k", "--cache-type-k": "cache_type_k",
    "-ctv": "cache_type_v", "--cache-type-v": "cache_type_v",
    "--api-key": "api_key",
    "--cors-origins": "cors_origins",
    "--cors-headers": "cors_headers",
}
SWITCHES = {"--jinja": "jinja", "--metrics": "metrics", "--no-webui": "no_webui"}
FLASH_ATTN = {"-fa", "--flash-attn"}
FLASH_ATTN_VALUES = {"on", "off", "auto"}


def log_out(text):
    """One line to stdout, flushed: the runtime reads it through a pipe."""
    sys.stdout.buffer.write(text.encode() + b"\n")
    sys.stdout.buffer.flush()


def log_err(text):
    sys.stderr.buffer.write(text.encode() + b"\n")
    sys.stderr.buffer.flush()


def parse_args(argv):
    """The settings the stand-in acts on, plus `extra`: every item it does not know, in order."""
    parsed = {"host": "127.0.0.1", "port": 8080, "jinja": False, "metrics": False, "no_webui": False,
              "flash_attn": None, "api_key": None, "cors_origins": "*", "cors_headers": "*", "extra": []}
    i = 0
    while i < len(argv):
        item = argv[i]
        key, eq, inline = item.partition("=")
        if key in VALUE_FLAGS:
            if eq:
                value = inline
            elif i + 1 < len(argv):
                i += 1
                value = argv[i]
            else:
                raise SystemExit(f"error: {item} needs a value")
            parsed[VALUE_FLAGS[key]] = value
        elif item in SWITCHES:
            parsed[SWITCHES[item]] = True
        elif key in FLASH_ATTN:
            if eq:
                parsed["flash_attn"] = inline
            elif i + 1 < len(argv) and argv[i + 1] in FLASH_ATTN_VALUES:
                i += 1
                parsed["flash_attn"] = argv[i]
            else:
                parsed["flash_attn"] = "on"
        else:
            parsed["extra"].append(item)
        i += 1
    try:
        parsed["port"] = int(parsed["port"])
    except ValueError:
        raise SystemExit(f"error: invalid port {parsed['port']!r}")
    return parsed


def write_json_atomically(path, value):
    temp = f"{path}.tmp-{os.getpid()}"
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(temp, path)


def env_ms(name, default):
    try:
        return int(os.environ.get(name, default))
    except ValueError:
        return default


def print_noise():
    """Start-up output as a server prints it, made as awkward as STANDIN_NOISE asks."""
    spec = [s.strip() for s in os.environ.get("STANDIN_NOISE", "").split(",") if s.strip()]
    lines = 5
    for s in spec:
        if s.startswith("lines="):
            lines = int(s[len("lines="):])
        elif s == "all":
            lines = max(lines, 250)
    crlf = "crlf" in spec or "all" in spec
    end = b"\r\n" if crlf else b"\n"
    for n in range(lines):
        sys.stdout.buffer.write(f"stand-in stdout line {n}".encode() + end)
        sys.stderr.buffer.write(f"stand-in stderr line {n}".encode() + end)
    if "long" in spec or "all" in spec:
        sys.stderr.buffer.write(b"L" * 10000 + end)
    if "binary" in spec or "all" in spec:
        sys.stderr.buffer.write(b"bad bytes \xff\xfe\xc3 end" + end)
    sys.stdout.buffer.flush()
    sys.stderr.buffer.flush()


def stream_timings():
    """The figures of an answer, as the real server reports them under "timings"."""
    return json.loads(os.environ.get(
        "STANDIN_TIMINGS", '{"prompt_n":14,"prompt_ms":7.0,"predicted_n":128,"predicted_ms":1600.0}'))


class Script:
    """The chat answers: one turn per request, in order; the default answer once they run out."""

    DEFAULT = [{"content": "Hello"}, {"content": " from the"}, {"content": " stand-in."},
               {"finish_reason": "stop"}]

    def __init__(self, path):
        self.turns = []
        if path:
            with open(path, encoding="utf-8") as f:
                self.turns = json.load(f)
        self.next = 0
        self.lock = threading.Lock()

    def take(self):
        with self.lock:
            if self.next < len(self.turns):
                turn = self.turns[self.next]
                self.next += 1
            else:
                turn = self.DEFAULT
        if isinstance(turn, list):
            turn = {"chunks": turn}
        return turn


def delta_of(step):
    """The delta object and finish reason of one script step, or None for a step that is no chunk."""
    if "delta" in step:
        return step["delta"], step.get("finish_reason")
    delta = {}
    if "content" in step:
        delta["content"] = step["content"]
    if "reasoning" in step:
        delta["reasoning_content"] = step["reasoning"]
    if "tool_call" in step:
        tc = step["tool_call"]
        piece = {}
        if "index" in tc:
            piece["index"] = tc["index"]
        if "id" in tc:
            piece["id"] = tc["id"]
            piece["type"] = "function"
        function = {}
        if "name" in tc:
            function["name"] = tc["name"]
        if "arguments" in tc:
            function["arguments"] = tc["arguments"]
        if function:
            piece["function"] = function
        delta["tool_calls"] = [piece]
    if not delta and "finish_reason" not in step:
        return None
    return delta, step.get("finish_reason")


def merged_message(chunks):
    """The whole assistant message the steps of a turn add up to (for "stream": false)."""
    message = {"role": "assistant", "content": ""}
    reasoning = ""
    calls = []
    finish = "stop"
    for step in chunks:
        got = delta_of(step)
        if got is None:
            continue
        delta, reason = got
        if reason:
            finish = reason
        if isinstance(delta.get("content"), str):
            message["content"] += delta["content"]
        if isinstance(delta.get("reasoning_content"), str):
            reasoning += delta["reasoning_content"]
        for piece in delta.get("tool_calls") or []:
            index = piece.get("index", 0)
            while len(calls) <= index:
                calls.append({"id": "", "type": "function", "function": {"name": "", "arguments": ""}})
            call = calls[index]
            if piece.get("id"):
                call["id"] = piece["id"]
            function = piece.get("function") or {}
            if function.get("name"):
                call["function"]["name"] = function["name"]
            call["function"]["arguments"] += function.get("arguments", "")
    if reasoning:
        message["reasoning_content"] = reasoning
    if calls:
        message["tool_calls"] = calls
    return message, finish


def api_keys(parsed):
    """The keys a request may carry, as the real server takes them: LLAMA_API_KEY and --api-key, each a
    comma-separated list."""
    keys = []
    for source in (os.environ.get("LLAMA_API_KEY"), parsed["api_key"]):
        if source:
            keys += [k for k in source.split(",") if k]
    return keys


class State:
    def __init__(self, parsed):
        self.parsed = parsed
        self.keys = api_keys(parsed)
        self.mode = os.environ.get("STANDIN_MODE", "")
        self.healthy_after = env_ms("STANDIN_HEALTHY_AFTER_MS", 300) / 1000.0
        self.script = Script(os.environ.get("STANDIN_CHAT_SCRIPT"))
        self.request_log = os.environ.get("STANDIN_REQUEST_LOG")
        self.log_lock = threading.Lock()

    def healthy(self):
        if self.mode == "never-healthy":
            return False
        return time.monotonic() - START >= self.healthy_after

    def record(self, path, raw):
        if not self.request_log:
            return
        text = raw.decode("utf-8", errors="replace")
        try:
            body = json.loads(text)
        except ValueError:
            body = None
        line = json.dumps({"path": path, "body": body, "raw": text})
        with self.log_lock, open(self.request_log, "a", encoding="utf-8") as f:
            f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server_version = "standin"
    state = None  # set before serving

    def log_message(self, fmt, *args):
        log_err("request: " + (fmt % args))

    # --- plumbing -------------------------------------------------------------------------------

    def cors_headers(self):
        # As the real server: "*" echoes the request's Origin; any other --cors-origins value is sent as
        # it stands.
        allowed = self.state.parsed["cors_origins"]
        origin = self.headers.get("Origin")
        if allowed != "*":
            self.send_header("Access-Control-Allow-Origin", allowed)
            return
        self.send_header("Access-Control-Allow-Origin", origin or "*")
        if origin:
            self.send_header("Vary", "Origin")

    def authorized(self):
        """True when the server has no key or the request carries one ("Bearer " optional). Unlike the
        real server, which lets /health pass without it, every path but a preflight needs the key here,
        so that tests see each of the program's requests carry it. A refused request gets the real
        server's 401."""
        if not self.state.keys:
            return True
        given = self.headers.get("Authorization") or self.headers.get("X-Api-Key") or ""
        if given.startswith("Bearer "):
            given = given[len("Bearer "):]
        if given in self.state.keys:
            return True
        self.send_json(401, {"error": {"code": 401, "message": "Invalid API Key",
                                       "type": "authentication_error"}})
        return False

    def send_body(self, status, body, content_type="application/json; charset=utf-8"):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.cors_headers()
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_json(self, status, value):
        self.send_body(status, json.dumps(value))

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def hang_if_asked(self):
        if self.state.mode == "hang":
            self.close_connection = True
            while True:
                time.sleep(3600)

    # --- routes ---------------------------------------------------------------------------------

    def do_OPTIONS(self):
        self.hang_if_asked()
        # As the real server answers a preflight: 200, the --cors-headers (default any), credentials
        # allowed, no max age, no key needed.
        self.send_response(200)
        self.cors_headers()
        self.send_header("Access-Control-Allow-Credentials", "true")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", self.state.parsed["cors_headers"])
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.hang_if_asked()
        if not self.authorized():
            return
        path = self.path.split("?", 1)[0]
        if path == "/health":
            if self.state.healthy():
                self.send_json(200, {"status": "ok"})
            else:
                self.send_json(503, {"error": {"code": 503, "message": "Loading model",
                                               "type": "unavailable_error"}})
        else:
            self.send_json(404, {"error": {"code": 404, "message": "File Not Found",
                                           "type": "not_found_error"}})

    def do_POST(self):
        self.hang_if_asked()
        path = self.path.split("?", 1)[0]
        raw = self.read_body()
        if not self.authorized():
            return
        self.state.record(path, raw)
        if path == "/completion":
            self.completion(raw)
        elif path in ("/v1/chat/completions", "/chat/completions"):
            self.chat(raw)
        else:
            self.send_json(404, {"error": {"code": 404, "message": "File Not Found",
                                           "type": "not_found_error"}})

    def completion(self, raw):
        status = int(os.environ.get("STANDIN_COMPLETION_STATUS", "200"))
        if "STANDIN_COMPLETION_BODY" in os.environ:
            self.send_body(status, os.environ["STANDIN_COMPLETION_BODY"], "text/plain; charset=utf-8")
            return
        if status >= 300:
            self.send_json(status, {"error": {"code": status, "message": "stand-in failure",
                                              "type": "server_error"}})
            return
        timings = stream_timings()
        try:
            request = json.loads(raw or b"{}")
        except ValueError:
            request = {}
        n_predict = request.get("n_predict", 16) if isinstance(request, dict) else 16
        self.send_json(status, {"content": " a stand-in" * 4, "model": self.state.parsed.get("model"),
                                "stop": True, "tokens_predicted": n_predict, "timings": timings})

    def chat(self, raw):
        try:
            request = json.loads(raw or b"{}")
        except ValueError:
            self.send_json(400, {"error": {"code": 400, "message": "invalid JSON",
                                           "type": "invalid_request_error"}})
            return
        turn = self.state.script.take()
        if turn.get("drop"):
            # Read, then closed without a byte of answer: a kept connection the server let go meanwhile.
            self.close_connection = True
            return
        if "status" in turn and int(turn["status"]) >= 300:
            body = turn.get("body", "")
            if isinstance(body, str):
                self.send_body(int(turn["status"]), body, "text/plain; charset=utf-8")
            else:
                self.send_json(int(turn["status"]), body)
            return
        chunks = turn.get("chunks", [])
        stream = isinstance(request, dict) and request.get("stream") is True
        if stream:
            self.chat_stream(turn, chunks)
        else:
            message, finish = merged_message(chunks)
            self.send_json(200, {"id": "chatcmpl-standin", "object": "chat.completion",
                                 "created": int(time.time()), "model": "standin",
                                 "choices": [{"index": 0, "finish_reason": finish, "message": message}],
                                 "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}})

    def write_chunk(self, data):
        self.wfile.write(f"{len(data):X}\r\n".encode() + data + b"\r\n")
        self.wfile.flush()

    def chat_stream(self, turn, chunks):
        self.send_response(200)
        self.cors_headers()
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("X-Accel-Buffering", "no")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        created = int(time.time())

        def event(delta, finish):
            body = {"choices": [{"finish_reason": finish, "index": 0, "delta": delta}],
                    "created": created, "id": "chatcmpl-standin", "model": "standin",
                    "object": "chat.completion.chunk"}
            if finish is not None:
                # The real server's last chunk carries the turn's figures.
                body["timings"] = stream_timings()
            self.write_chunk(b"data: " + json.dumps(body).encode() + b"\n\n")

        event({"role": "assistant", "content": None}, None)
        for step in chunks:
            if "sleep_ms" in step:
                time.sleep(step["sleep_ms"] / 1000.0)
            if "raw" in step:
                self.write_chunk(step["raw"].encode("utf-8"))
                continue
            got = delta_of(step)
            if got is not None:
                event(*got)
        if turn.get("abort"):
            # Leave the chunked body unfinished: the client sees the stream break.
            self.close_connection = True
            return
        if turn.get("done", True):
            self.write_chunk(b"data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


def main():
    parsed = parse_args(sys.argv[1:])
    argv_file = os.environ.get("STANDIN_ARGV_FILE")
    if argv_file:
        write_json_atomically(argv_file, sys.argv[1:])

    state = State(parsed)
    if state.mode == "exit-now":
        log_err("stand-in: failed to load model (asked to exit)")
        sys.exit(1)

    print_noise()
    Handler.state = state
    try:
        server = ThreadingHTTPServer((parsed["host"], parsed["port"]), Handler)
    except OSError as e:
        log_err(f"stand-in: couldn't bind HTTP server socket, hostname: {parsed['host']}, "
                f"port: {parsed['port']}: {e}")
        sys.exit(1)
    server.daemon_threads = True
    port = server.server_address[1]
    log_out(f"stand-in: server is listening on http://{parsed['host']}:{port}")

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if state.mode == "die-after":
        def die():
            log_err("stand-in: dying as asked")
            os._exit(1)
        threading.Timer(env_ms("STANDIN_DIE_AFTER_MS", 1000) / 1000.0, die).start()

    threading.Thread(target=server.serve_forever, daemon=True).start()
    stop.wait()
    server.shutdown()
    server.server_close()
    log_err("stand-in: stopped")


if __name__ == "__main__":
    main()
