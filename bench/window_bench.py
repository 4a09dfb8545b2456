#!/usr/bin/python3
"""The desktop window as a user meets it: the real program with its window on a private Xvfb, the stand-in
inference server as its runtime, every view walked with real pointer clicks, one chat turn typed on the
keyboard. Prints the time from launch to the window mapped and to the interface painted, the PSS of the
program and of WebKit's network and web processes (at start, after the walk, after the chat turn), and
idle CPU over 10 s samples with the window visible (a model running: the live dot pulsing), with nothing
animated on screen (the settings view, the sidebar collapsed) and minimised.

Run it by hand, inside a network namespace of its own (the program binds 127.0.0.1:9518):

    unshare -n sh -c 'ip link set lo up && bench/window_bench.py build/src/bin/varno/varno'

`--floors <rounds> [program]` measures idle CPU only: the bare web view of bench/window_floor with a blank page,
with one live dot paced as the interface paces it, with the status poll and with both, in turns with the
program's window showing only the live dot and nothing animated:

    unshare -n sh -c 'ip link set lo up && bench/window_bench.py --floors 3 build/test-program/varno'

`--launches <rounds> <program>...` measures only the launch (and the PSS once started) of several programs in
turn, round by round, e.g. an old build, the new one and the bare web view of bench/window_floor:

    unshare -n sh -c 'ip link set lo up && bench/window_bench.py --launches 10 /tmp/old/varno \
        build/src/bin/varno/varno build/bench/window_floor "build/bench/window_floor --interface"'

Needs Xvfb, libX11 and libXtst (the pointer and keys are sent through the XTEST extension).
"""
import ctypes
import ctypes.util
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from proc_figures import cpu_ticks, load, stat_fields

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(REPO, "tests", "standins", "llama_server_standin.py")
API = "http://127.0.0.1:9518"
SAMPLE_S = 10
CLK_TCK = os.sysconf("SC_CLK_TCK")

# Where the interface puts what the walk clicks, in the 1320x900 window (CSS pixels from its top left).
SKIP_ONBOARDING = (459, 678)
NAV = {
    "dashboard": (115, 114),
    "browser": (115, 152),
    "library": (115, 190),
    "chat": (115, 228),
    "privacy": (115, 301),
    "settings": (115, 339),
}
COMPOSER = (893, 814)
MENU = (29, 22)
# The interface's first paint: the onboarding screen (--paper) or the sidebar (--panel), dark theme.
PAINTED_AT = (20, 60)
PAINTED_COLOURS = [(0x15, 0x12, 0x0D), (0x1C, 0x18, 0x13)]

# ---- X11 through ctypes ----------------------------------------------------------------------------


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
        ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
        ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p),
    ]


class XImageHead(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)


class X:
    """Just enough of Xlib and XTEST: find the window, read a pixel, click, type, unmap and map."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.t = ctypes.CDLL("libXtst.so.6")
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"))
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        x.XGetImage.restype = ctypes.POINTER(XImageHead)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.POINTER(XImageHead), ctypes.c_int, ctypes.c_int]
        x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_ulong)]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.t.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                ctypes.c_ulong]
        self.t.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.libc.free.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler(ERROR_HANDLER)  # an unmapped window's image is an error to ignore, not a reason to end
        self.d = x.XOpenDisplay(display.encode())
        if not self.d:
            raise RuntimeError(f"cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.d)

    def find_window(self, title):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.d, self.root, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                                 ctypes.byref(n)):
            return None
        found = None
        for i in range(n.value):
            name = ctypes.c_char_p()
            if self.x.XFetchName(self.d, children[i], ctypes.byref(name)) and name.value is not None:
                if name.value.decode(errors="replace") == title:
                    found = children[i]
                self.x.XFree(name)
        if children:
            self.x.XFree(children)
        return found

    def viewable(self, w):
        a = XWindowAttributes()
        return bool(self.x.XGetWindowAttributes(self.d, w, ctypes.byref(a))) and a.map_state == 2

    def pixel(self, w, at):
        img = self.x.XGetImage(self.d, w, at[0], at[1], 1, 1, 0xFFFFFFFF, 2)
        if not img:
            return None
        p = self.x.XGetPixel(img, 0, 0)
        self.libc.free(img.contents.data)
        self.libc.free(ctypes.cast(img, ctypes.c_void_p))
        return ((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF)

    def origin(self, w):
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.x.XTranslateCoordinates(self.d, w, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y), ctypes.byref(child))
        return x.value, y.value

    def click(self, w, at):
        ox, oy = self.origin(w)
        self.t.XTestFakeMotionEvent(self.d, -1, ox + at[0], oy + at[1], 0)
        self.x.XFlush(self.d)
        time.sleep(0.05)
        self.t.XTestFakeButtonEvent(self.d, 1, 1, 0)
        self.t.XTestFakeButtonEvent(self.d, 1, 0, 0)
        self.x.XFlush(self.d)

    def type(self, text):
        for ch in text:
            name = {" ": "space", "\n": "Return"}.get(ch, ch)
            code = self.x.XKeysymToKeycode(self.d, self.x.XStringToKeysym(name.encode()))
            self.t.XTestFakeKeyEvent(self.d, code, 1, 0)
            self.t.XTestFakeKeyEvent(self.d, code, 0, 0)
            self.x.XFlush(self.d)
            time.sleep(0.02)

    def unmap(self, w):
        self.x.XUnmapWindow(self.d, w)
        self.x.XSync(self.d, 0)

    def map(self, w):
        self.x.XMapWindow(self.d, w)
        self.x.XSync(self.d, 0)


# ---- processes -------------------------------------------------------------------------------------


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if int(stat_fields(int(entry))[1]) == pid:
                out.append(int(entry))
        except OSError:
            pass
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def processes(program):
    """The program and WebKit's helpers: {"program": [pid], "network": [...], "web": [...]}."""
    groups = {"program": [program], "network": [], "web": []}
    for c in children(program):
        name = comm(c)
        if name.startswith("WebKitNetwork"):
            groups["network"].append(c)
        elif name.startswith("WebKitWebProc"):
            groups["web"].append(c)
    return groups


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss(program):
    groups = processes(program)
    mb = {k: sum(pss_kb(p) for p in v) / 1024 for k, v in groups.items()}
    mb["total"] = sum(mb.values())
    return mb


def cpu(program, seconds=SAMPLE_S):
    return cpu_of(processes(program), seconds)


def cpu_of(groups, seconds=SAMPLE_S):
    before = {k: sum(cpu_ticks(p) for p in v) for k, v in groups.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    pct = {k: (sum(cpu_ticks(p) for p in groups[k]) - before[k]) / CLK_TCK / wall * 100 for k in groups}
    pct["total"] = sum(pct.values())
    return pct


# ---- the API -------------------------------------------------------------------------------------


def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(API + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def port_open():
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", 9518)) == 0


def wait(pred, limit=30.0, step=0.005):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return None


# ---- the run -------------------------------------------------------------------------------------


def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=[w], stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(r)
    return xvfb, ":" + number.decode().strip()


class Program:
    """A command on `home` with the bench's stand-ins; on the X display `display`, or on none (None)."""

    def __init__(self, command, home, display):
        env = dict(os.environ, HOME=home, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   VARNO_LLAMA_SERVER=STANDIN, STANDIN_HEALTHY_AFTER_MS="0", VARNO_HUB_BASE_URL="none",
                   VARNO_NVML_LIBRARY="/nonexistent/libnvidia-ml.so.1", VARNO_LOG=os.environ.get("VARNO_LOG", "info"))
        if display is None:
            env.pop("DISPLAY", None)
        else:
            env["DISPLAY"] = display
        command = command if isinstance(command, list) else [command]
        # varno.log for the program, window_floor.log beside it for the bare view.
        self.log = open(os.path.join(home, os.path.basename(command[0]) + ".log"), "w")
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=self.log,
                                     start_new_session=True)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        self.log.close()


def launch(command, home, x):
    """Starts the program (a path, or a command as a list); gives (program, window, seconds to mapped, seconds
    to painted)."""
    prog = Program(command, home, x_display)
    win = wait(lambda: (lambda w: w if w and x.viewable(w) else None)(x.find_window("Varno")), limit=20)
    if not win:
        prog.stop()
        raise RuntimeError("no window")
    mapped = time.monotonic() - prog.t0

    def painted():
        p = x.pixel(win, PAINTED_AT)
        return p is not None and any(all(abs(a - b) <= 3 for a, b in zip(p, c)) for c in PAINTED_COLOURS)

    if not wait(painted, limit=20, step=0.002):
        prog.stop()
        raise RuntimeError("the interface was not painted")
    return prog, win, mapped, time.monotonic() - prog.t0


def row(name, figure, issue):
    print(f"| {name} | {figure} | {issue} |")


def median(values):
    v = sorted(values)
    return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2


def launches(rounds, commands):
    """Launch to mapped and to painted of several programs started in turn, round by round, each on a home
    of its own (the first launch on a fresh one, the later ones onboarded and warm: the walk's skip is
    clicked once), and the PSS of each once started; medians of the later launches and their ratio to the
    first program's."""
    global x_display
    if port_open():
        sys.exit("port 9518 is taken: run the bench in a network namespace of its own")
    xvfb, x_display = start_xvfb()
    homes = [tempfile.mkdtemp(prefix="varno-window-bench-") for _ in commands]
    figures = [[] for _ in commands]
    at_start = [None for _ in commands]
    try:
        x = X(x_display)
        print(f"load average at start: {load()}")
        for r in range(rounds + 1):
            for i, command in enumerate(commands):
                wait(lambda: not port_open(), limit=10)
                prog, win, mapped, painted = launch(command, homes[i], x)
                figures[i].append((mapped, painted))
                if r == 0:
                    time.sleep(3)
                    at_start[i] = pss(prog.proc.pid)
                    x.click(win, SKIP_ONBOARDING)
                time.sleep(1)
                prog.stop()
        print(f"load average at end: {load()}")
    finally:
        xvfb.terminate()
        xvfb.wait()
        for home in homes:
            shutil.rmtree(home, ignore_errors=True)
    print()
    print("| program | first launch: mapped / painted (s) | later launches, median: mapped / painted (s) | "
          "painted, ratio to the first program | later painted, range (s) | PSS at start (MB: program / "
          "network / web = total) |")
    print("|---|---|---|---|---|---|")
    base = median([t for _, t in figures[0][1:]])
    for command, f, m in zip(commands, figures, at_start):
        later = f[1:]
        painted = median([t for _, t in later])
        print(f"| {' '.join(command)} | {f[0][0]:.2f} / {f[0][1]:.2f} | {median([a for a, _ in later]):.3f} / "
              f"{painted:.3f} | {painted / base:.2f} | {min(t for _, t in later):.2f}-{max(t for _, t in later):.2f} "
              f"| {m['program']:.0f} / {m['network']:.0f} / {m['web']:.0f} = {m['total']:.0f} |")


def start_with_model(binary, home, x):
    """Launches the program, skips the onboarding and starts a model on the stand-in; gives (program, window,
    seconds to mapped, seconds to painted, PSS once started, the inference server's pid)."""
    prog, win, mapped, painted = launch(binary, home, x)
    try:
        wait(port_open, limit=10)
        time.sleep(3)
        at_start = pss(prog.proc.pid)
        x.click(win, SKIP_ONBOARDING)
        started = call("POST", "/api/runtime/start", {"modelPath": os.path.join(home, "nowhere.gguf"),
                                                      "modelId": "org/model", "quantLabel": "Q4_K_M",
                                                      "nGpuLayers": 0, "contextLength": 4096})
        if not started.get("ok"):
            raise RuntimeError(f"runtime start refused: {started}")
        pid = started["data"]["pid"]
        wait(lambda: call("GET", "/api/runtime/status")["data"]["kind"] == "running", limit=20, step=0.1)
    except BaseException:
        prog.stop()
        raise
    return prog, win, mapped, painted, at_start, pid


def end_runtime(pid):
    # The inference server runs in a process group of its own and outlives the program.
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def idle_scenes(prog, win, x):
    """From the dashboard: the settings view (which polls nothing of its own) with only the sidebar's live dot
    moving, then with the sidebar collapsed, nothing animated; leaves the dashboard shown, sidebar open."""
    x.click(win, NAV["settings"])
    time.sleep(3)
    dot = cpu(prog.proc.pid)
    x.click(win, MENU)
    time.sleep(3)
    floor = cpu(prog.proc.pid)
    x.click(win, MENU)
    time.sleep(1)  # the sidebar's items are where the walk clicks once it is open again
    x.click(win, NAV["dashboard"])
    return dot, floor


def share(c):
    return f"{c['program']:.1f} / {c['network']:.1f} / {c['web']:.1f} = {c['total']:.1f}"


FLOOR = os.path.join(REPO, "build", "bench", "window_floor")
FLOOR_PAGES = [("blank page", []), ("one live dot at the interface's pace", ["--pulse"]),
               ("the status poll", ["--poll"]), ("the live dot and the status poll", ["--pulse", "--poll"])]


def floors(rounds, binary):
    """WebKit's own idle cost next to the program's, in turns, round by round: the bare view of window_floor
    with a blank page, with one live dot paced as the interface paces it, with the status poll (answered by
    the program itself started without a display, whose CPU is counted as the server's), and with both; then
    the program's window with a model running, on the settings view with only the live dot moving and with
    nothing animated. Medians."""
    global x_display
    if port_open():
        sys.exit("port 9518 is taken: run the bench in a network namespace of its own")
    xvfb, x_display = start_xvfb()
    home = tempfile.mkdtemp(prefix="varno-window-bench-")
    runs = {name: [] for name, _ in FLOOR_PAGES}
    runs["program: only the live dot"] = []
    runs["program: nothing animated"] = []
    server = None
    try:
        x = X(x_display)
        print(f"load average at start: {load()}")
        for _ in range(rounds):
            server = Program(binary, home, None)
            if not wait(port_open, limit=10):
                raise RuntimeError("the program without a display did not listen")
            for name, args in FLOOR_PAGES:
                floor = Program([FLOOR] + args, home, x_display)
                try:
                    if not wait(lambda: x.find_window("Varno"), limit=20):
                        raise RuntimeError("no floor window")
                    time.sleep(4)
                    groups = processes(floor.proc.pid)
                    groups["server"] = [server.proc.pid]
                    c = cpu_of(groups)
                    runs[name].append(c)
                finally:
                    floor.stop()
            server.stop()
            server = None
            wait(lambda: not port_open(), limit=10)
            prog, win, _m, _p, _pss, pid = start_with_model(binary, home, x)
            try:
                dot, still = idle_scenes(prog, win, x)
            finally:
                prog.stop()
                end_runtime(pid)
            runs["program: only the live dot"].append(dot)
            runs["program: nothing animated"].append(still)
        print(f"load average at end: {load()}")
    finally:
        if server:
            server.stop()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)
    print()
    print("| what is on screen | idle CPU, median (% of a core: program / network / web = total; the floor's "
          "program is its bare window, plus the server) | total, range |")
    print("|---|---|---|")
    for name, cs in runs.items():
        med = {k: median([c[k] for c in cs]) for k in cs[0]}
        parts = f"{med['program']:.1f} / {med['network']:.1f} / {med['web']:.1f}"
        if "server" in med:
            parts += f" (+ server {med['server']:.1f})"
        print(f"| {name} | {parts} = {med['total']:.1f} | "
              f"{min(c['total'] for c in cs):.1f}-{max(c['total'] for c in cs):.1f} |")


def main():
    global x_display
    if len(sys.argv) > 1 and sys.argv[1] == "--launches":
        rounds = int(sys.argv[2])
        commands = [shlex.split(c) for c in sys.argv[3:]] or [[os.path.join(REPO, "build/src/bin/varno/varno")]]
        launches(rounds, [[os.path.abspath(c[0])] + c[1:] for c in commands])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--floors":
        rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
        floors(rounds, os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else os.path.join(REPO, "build/src/bin/varno/varno")))
        return
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build/src/bin/varno/varno"))
    if port_open():
        sys.exit("port 9518 is taken: run the bench in a network namespace of its own")
    xvfb, x_display = start_xvfb()
    home = tempfile.mkdtemp(prefix="varno-window-bench-")
    prog = None
    runtime_pids = []
    try:
        x = X(x_display)
        print(f"load average at start: {load()}")
        prog, win, mapped, painted, at_start, pid = start_with_model(binary, home, x)
        runtime_pids.append(pid)
        for view in ["browser", "library", "chat", "privacy", "settings", "dashboard", "chat"]:
            x.click(win, NAV[view])
            time.sleep(2)
        after_walk = pss(prog.proc.pid)

        x.click(win, COMPOSER)
        time.sleep(0.3)
        x.type("hello there\n")

        def answered():
            sessions = call("GET", "/api/chat/sessions").get("data") or []
            for s in sessions:
                msgs = (call("GET", f"/api/chat/sessions/{s['id']}").get("data") or {}).get("messages") or []
                if any(m.get("role") == "assistant" and m.get("content") for m in msgs):
                    return True
            return False

        turn = wait(answered, limit=30, step=0.2)
        time.sleep(2)
        after_chat = pss(prog.proc.pid)

        # Only what moves by itself: the live dot, then nothing animated (only the 1 s status poll).
        dot, floor = idle_scenes(prog, win, x)
        time.sleep(3)
        visible = cpu(prog.proc.pid)
        x.unmap(win)
        time.sleep(2)
        hidden = cpu(prog.proc.pid)
        x.map(win)
        time.sleep(1)
        prog.stop()
        prog = None

        # Later starts (onboarded, warm caches): launch to mapped and painted, three times.
        relaunch = []
        for _ in range(3):
            wait(lambda: not port_open(), limit=10)
            p, _w, m, t = launch(binary, home, x)
            relaunch.append((m, t))
            time.sleep(1)
            p.stop()

        print(f"load average at end: {load()}")
        print()
        print("| figure | measured | the issue's figure before |")
        print("|---|---|---|")
        row("idle CPU, dashboard visible, a model running (% of a core: program / network / web = total)",
            share(visible), "web 155-235, program 6-9")
        row("idle CPU, only the live dot moving: settings view, sidebar open (% of a core)", share(dot), "")
        row("idle CPU, nothing animated on screen: settings view, sidebar collapsed (% of a core)", share(floor),
            "about 1")
        row("idle CPU, minimised (% of a core)", share(hidden), "about 0.4")
        for name, m, issue in [("PSS at start (MB: program / network / web = total)", at_start, "350-387"),
                               ("PSS after visiting every view", after_walk, "510"),
                               ("PSS after one chat turn" + ("" if turn else " (the turn did not finish)"),
                                after_chat, "421")]:
            row(name, f"{m['program']:.0f} / {m['network']:.0f} / {m['web']:.0f} = {m['total']:.0f}", issue)
        row("first launch to window mapped / interface painted (s)", f"{mapped:.2f} / {painted:.2f}",
            "0.22-0.34 / 0.78-0.98")
        row("later launches to mapped / painted (s)",
            ", ".join(f"{m:.2f} / {t:.2f}" for m, t in relaunch), "")
    finally:
        if prog:
            prog.stop()
        for pid in runtime_pids:
            end_runtime(pid)
        xvfb.terminate()
        xvfb.wait()
        if os.environ.get("KEEP_HOME"):
            print(f"home kept: {home}")
        else:
            shutil.rmtree(home, ignore_errors=True)


x_display = None

if __name__ == "__main__":
    main()
