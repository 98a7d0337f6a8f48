"""Time from exec to the first paint of the startup page, for the host and for
a bare GTK + WebKitGTK window that shows the same page with the same boot
script, alternating in one run.
usage: first_paint.py MARROWBAY BARE_WINDOW PAGE_DIR [ROUNDS]

The run has an X display and a session bus of its own (the bus starts no
services, so a lookup of an absent service answers at once for both). The
host runs as it would be installed: its own copy of the executable in bin/,
beside lib/Marrowbay/runtime, staged with an agent that opens no window (it
reads the host's messages until the host goes), and a data directory of its
own. Nothing then covers the startup window while it is watched.

First paint, the same for both: the first time the watched area, the right
half of the centred window's wordmark, shows the wordmark's lilac end. Each
program starts in a session of its own; after each run every process of that
session is ended and waited for, and the screen is clear again, before the
next program starts.
"""
import ctypes
import ctypes.util
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "sample-engine"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import stage_runtime  # noqa: E402
from private_bus import PrivateBus  # noqa: E402

BOOT = ('window.__PINEWELL_BOOT_APPEARANCE__={"animatedStars":null,"chatScale":null,"palette":"pinewell",'
        '"uiScale":null};window.__MARROW_BOOT_LOCALE__={"locale":"en-GB","strings":{'
        '"Bringing your projects and saved work into view.":"Bringing your projects and saved work into view.",'
        '"Copy":"Copy","Opening your workspace":"Opening your workspace","Paste":"Paste",'
        '"Preparing Marrowbay":"Preparing Marrowbay","Text actions":"Text actions",'
        '"YOUR SPACE TO BUILD":"YOUR SPACE TO BUILD"}};')

# The agent: started by the host as any agent is, it answers nothing and
# ends when the host closes its input. The shell waits for cat and so keeps
# its output open: an agent whose output ends counts as lost.
QUIET_AGENT = "#!/bin/sh\ncat >/dev/null\n"

WINDOW_HEIGHT = 360
TIMEOUT = 30.0


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Display:
    """An Xvfb display of the run's own."""

    def __init__(self):
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as answer:
            number = answer.readline().strip()
        if not number:
            self.close()
            raise RuntimeError("Xvfb gave no display number")
        self.name = ":" + number

    def close(self):
        self.server.terminate()
        self.server.wait()


class Screen:
    def __init__(self, display_name):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(display_name.encode())
        if not self.display:
            raise RuntimeError("cannot open display " + display_name)
        self.root = self.x11.XDefaultRootWindow(self.display)
        self.width = self.x11.XDisplayWidth(self.display, 0)
        self.height = self.x11.XDisplayHeight(self.display, 0)

    def close(self):
        self.x11.XCloseDisplay(self.display)

    def lilac_pixels(self, x, y, width, height):
        """Pixels of the wordmark's lilac end: a light dialog's grey is not one."""
        image = self.x11.XGetImage(self.display, self.root, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return 0
        stride = image.contents.bytes_per_line
        data = ctypes.string_at(image.contents.data, stride * height)
        self.x11.XFree(image.contents.data)
        self.x11.XFree(image)
        count = 0
        for row in range(height):
            at = row * stride
            for i in range(at, at + width * 4, 4):
                b = data[i]
                # Blue first: the dark page and background fail here, cheaply.
                if b > 220 and data[i + 2] > 150 and b - data[i + 2] > 25:
                    count += 1
        return count

    def wordmark_shown(self):
        # The wordmark's right half, with the window centred on the screen.
        x = self.width // 2
        y = (self.height - WINDOW_HEIGHT) // 2 + 60
        return self.lilac_pixels(x, y, 200, 80) >= 30


def session_members(sid):
    """Live processes of session `sid` (zombies count as gone)."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) == sid:
            members.append(int(name))
    return members


def end_session(process):
    """Ends every process the run started (the webview's helpers, the agent)
    and waits until they are gone."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        members = session_members(process.pid)
        if process.poll() is None:
            members.append(process.pid)
        if not members:
            return
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        process.poll()
        time.sleep(0.01)
    raise RuntimeError("processes of session %d do not end" % process.pid)


def first_paint(screen, command, env, painted=None):
    """Milliseconds from the start of `command` to its first paint, or None.
    `painted`, when given, is called with the process after its first paint."""
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    took = None
    try:
        while time.monotonic() - start < TIMEOUT:
            if screen.wordmark_shown():
                took = (time.monotonic() - start) * 1000
                break
            if process.poll() is not None:
                break
            time.sleep(0.001)
        if took is not None and painted:
            painted(process)
    finally:
        end_session(process)
    deadline = time.monotonic() + 5
    while screen.wordmark_shown() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)  # the server settles before the next run
    return took


class HostTree:
    """The host as installed: bin/marrowbay beside lib/Marrowbay/runtime, with
    the quiet agent, and a data directory."""

    def __init__(self, root, marrowbay):
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        self.executable = os.path.join(bin_dir, "marrowbay")
        shutil.copy2(marrowbay, self.executable)
        scratch = os.path.join(root, "staging")
        agent = os.path.join(scratch, "agent")
        frontend = os.path.join(scratch, "frontend")
        os.makedirs(frontend)
        with open(agent, "w") as f:
            f.write(QUIET_AGENT)
        with open(os.path.join(frontend, "index.html"), "w") as f:
            f.write("<!doctype html><title>quiet</title>\n")
        public = stage_runtime.make_key_pair(os.path.join(scratch, "keys"))
        runtime = stage_runtime.stage(os.path.join(root, "lib", "Marrowbay", "runtime"), agent, frontend, public)
        self.agent = os.path.join(runtime, "payload", stage_runtime.AGENT_PATH)
        self.data = os.path.join(root, "data")
        self.trace = os.path.join(root, "trace.txt")


def running_in_session(sid, path):
    """Whether the agent at `path` runs in the session. The host starts a
    copy of it from memory, so it is known by its working directory, the
    release folder that holds it."""
    for pid in session_members(sid):
        try:
            folder = os.readlink("/proc/%d/cwd" % pid)
        except OSError:
            continue
        if pid != sid and path.startswith(folder.rstrip("/") + "/"):
            return True
    return False


def check_tree(screen, tree, env):
    """One unmeasured start whose agent must start and stay: a tree the host
    refuses would put a message box over the window, and a lost agent is a
    start the host does not make in use."""
    problems = []

    def agent_stays(process):
        deadline = time.monotonic() + 10
        while "agent-spawned" not in trace_steps(tree.trace) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        if not running_in_session(process.pid, tree.agent):
            problems.append("the agent is not running half a second after its start")

    took = first_paint(screen, [tree.executable], dict(env, PINEWELL_STARTUP_TRACE=tree.trace), agent_stays)
    if took is None:
        problems.append("no first paint")
    if problems:
        raise RuntimeError("the host in its tree: %s; trace steps: %s" % ("; ".join(problems), trace_steps(tree.trace)))


def trace_steps(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.split(" ", 1)[1].strip() for line in f if " " in line]


def summary(name, values):
    if not values:
        return "%s: never painted" % name
    return "%s: runs %d, median %.1f ms, mean %.1f ms, min %.1f ms, max %.1f ms" % (
        name, len(values), statistics.median(values), statistics.mean(values), min(values), max(values))


def main():
    marrowbay, bare, page_dir = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 15
    display = Display()
    bus = PrivateBus()
    root = tempfile.mkdtemp(prefix="mb-first-paint-")
    screen = None
    try:
        screen = Screen(display.name)
        tree = HostTree(root, marrowbay)
        env = dict(bus.env, DISPLAY=display.name, PINEWELL_DATA_DIR=tree.data, LANG="C.UTF-8")
        for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "WAYLAND_DISPLAY", "APPDIR", "APPIMAGE",
                     "PINEWELL_STARTUP_TRACE"):
            env.pop(name, None)
        commands = {"host": [tree.executable], "bare": [bare, page_dir, BOOT]}
        check_tree(screen, tree, env)  # also warms the caches for both
        first_paint(screen, commands["bare"], env)
        times = {"host": [], "bare": []}
        paired = []  # host / bare within one round: both ran under the same load
        for round_number in range(rounds):
            # Each program goes first in every other round.
            order = ("host", "bare") if round_number % 2 == 0 else ("bare", "host")
            row = {name: first_paint(screen, commands[name], env) for name in order}
            for name, took in row.items():
                if took is not None:
                    times[name].append(took)
            if row["host"] is not None and row["bare"] is not None:
                paired.append(row["host"] / row["bare"])
            print("round %d: host %s, bare %s" % (round_number + 1, *(
                "-" if row[n] is None else "%.1f ms" % row[n] for n in ("host", "bare"))), flush=True)
    finally:
        if screen:
            screen.close()
        shutil.rmtree(root, ignore_errors=True)
        bus.close()
        display.close()
    for name in ("host", "bare"):
        print(summary(name, times[name]))
    if times["host"] and times["bare"]:
        ratio = statistics.median(times["host"]) / statistics.median(times["bare"])
        print("host / bare (medians): %.3f" % ratio)
    if paired:
        print("host / bare within a round (median of %d rounds): %.3f" % (len(paired), statistics.median(paired)))


if __name__ == "__main__":
    main()
