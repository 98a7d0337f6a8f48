"""X11 helpers for the end-to-end tests, which run under Xvfb without a
window manager; they read and drive windows as another client would."""
import subprocess
import time

from waits import STUCK_AFTER


def x_clipboard_text():
    """The X clipboard's text as another client reads it."""
    code = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk; "
            "import sys; t = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text(); "
            "sys.stdout.buffer.write(b'\\0' if t is None else t.encode())")
    out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, check=True, timeout=STUCK_AFTER).stdout
    return None if out == b"\0" else out.decode()


def x_windows_named(title):
    done = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, text=True)
    return [int(w) for w in done.stdout.split()]


def find_window(name, timeout=STUCK_AFTER):
    """The X window id of the first visible window titled `name`, or None."""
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


def xwininfo(window):
    out = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True, check=True).stdout
    info = {}
    for line in out.splitlines():
        key, sep, value = line.strip().partition(":")
        if sep:
            info[key.strip()] = value.strip()
    return info


def xprop(window, name):
    done = subprocess.run(["xprop", "-id", str(window), name], capture_output=True, text=True)
    return done.stdout.strip()


def xdotool(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True, capture_output=True)


def request_close(window):
    """Asks a window to close as a window manager would: WM_DELETE_WINDOW."""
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
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the X display")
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


def x_window_exists(window):
    return subprocess.run(["xwininfo", "-id", str(window)], capture_output=True).returncode == 0
