"""Shared pieces of the startup tests: data and resource directories and the
page driver."""
import json
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(os.environ.get("MB_BINARY_DIR", ""), "bin", "startup_page_driver")
LOCALES = "lib/Marrowbay/runtime/payload/frontend/src/locales"


def _place_program(path, folder):
    """Links (or copies) an executable into `folder`, so that the resource
    directory it derives from its own location is the test's tree rather than
    the build's staged runtime."""
    target = os.path.join(folder, os.path.basename(path))
    if os.path.exists(target):
        return target
    try:
        os.link(path, target)
    except OSError:
        shutil.copy2(path, target)
    return target


class Profile:
    """A data directory and a resource tree beside the test's own copy of an
    executable: lib/Marrowbay holds the catalogues and no engine runtime."""

    def __init__(self, settings=None, workspace=None, catalogues=None):
        self._dir = tempfile.TemporaryDirectory()
        self.root = self._dir.name
        self.data = os.path.join(self.root, "data")
        os.makedirs(self.data)
        if settings is not None:
            with open(os.path.join(self.data, "settings.json"), "w") as out:
                json.dump(settings, out)
        if workspace is not None:
            with open(os.path.join(self.data, "workspace.json"), "w") as out:
                json.dump(workspace, out)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        folder = os.path.join(self.root, LOCALES)
        os.makedirs(folder)
        for tag, strings in (catalogues or {}).items():
            with open(os.path.join(folder, tag + ".json"), "w") as out:
                json.dump({"locale": tag, "strings": strings}, out)

    def env(self):
        env = dict(os.environ)
        for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"):
            env.pop(name, None)
        env.pop("APPDIR", None)
        env.pop("APPIMAGE", None)
        env.update(PINEWELL_DATA_DIR=self.data)
        return env

    def program(self, path):
        """The executable at `path`, placed in this profile's tree."""
        return _place_program(path, self.bin)

    def close(self):
        self._dir.cleanup()


def run_page(profile, checks, close=False, timeout=120):
    """Runs the named observation steps of page_checks.js in the startup
    window; returns the report, or the exit status when `close` is set."""
    with open(os.path.join(HERE, "page_checks.js")) as source:
        body = source.read()
    prefix = "window.__STARTUP_CHECKS__=%s;window.__STARTUP_CLOSE__=%s;" % (json.dumps(checks), json.dumps(close))
    with tempfile.NamedTemporaryFile("w", suffix=".js") as script:
        script.write(prefix + body)
        script.flush()
        done = subprocess.run([profile.program(DRIVER), script.name], capture_output=True, timeout=timeout, env=profile.env())
    if close:
        return done.returncode, done.stdout.decode()
    if done.returncode != 0:
        raise AssertionError("driver ended with %d: %s" % (done.returncode, done.stderr.decode(errors="replace")))
    report = json.loads(done.stdout.decode().strip().splitlines()[-1])
    if "crashed" in report:
        raise AssertionError(report["crashed"])
    return report


def find_window(name, timeout=30.0):
    """The X window id of the first window titled `name`, or None."""
    import time
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name],
                               capture_output=True, text=True)
        ids = found.stdout.split()
        if ids:
            return int(ids[0])
        time.sleep(0.1)
    return None


def window_geometry(window):
    """(x, y, width, height) of the window on the screen."""
    shown = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                           capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in shown.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def request_close(window):
    """Sends WM_DELETE_WINDOW, as a window manager does for its close button."""
    import ctypes
    import ctypes.util

    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 17)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("no X display")
    try:
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = window
        event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)
