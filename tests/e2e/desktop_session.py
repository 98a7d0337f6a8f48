"""A scripted agent for the desktop tests: the real host with the fake agent
and the test frontend of tests/e2e/desktop/frontend, and helpers that read
the host's messages, answer the pages' calls, and drive X with xdotool."""

import itertools
import json
import os
import subprocess
import time

from agent_harness import Host, wait_for  # noqa: F401

FRONTEND = os.path.join(os.environ["MB_SOURCE_DIR"], "tests", "e2e", "desktop", "frontend")


class Session:
    """One running host with its connected agent. Every "invoke" the pages
    make is answered with true unless a caller of `next` wants it."""

    def __init__(self, name, env=None, frontend=FRONTEND):
        self.host = Host(name, frontend=frontend, env=env).start()
        try:
            self.agent = self.host.accept_agent()
            self.bootstrap = self.agent.read()
        except Exception:
            self.host.close()
            raise
        self.seen = []  # every message read, in order
        self._ids = itertools.count(1)

    def close(self):
        try:
            self.agent.close()
        finally:
            self.host.close()

    # Reading.

    def next(self, predicate, timeout=20.0, answer_invokes=True):
        """The first host message that satisfies predicate."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no matching message from the host")
            message = self.agent.read(left)
            self.seen.append(message)
            if predicate(message):
                return message
            if answer_invokes and message.get("type") == "invoke":
                self.agent.send({"type": "result", "id": message["id"], "value": True})

    def collect(self, seconds, predicate=lambda m: True):
        """Every matching message within the next `seconds`."""
        found = []
        deadline = time.monotonic() + seconds
        while True:
            try:
                found.append(self.next(predicate, max(0.01, deadline - time.monotonic())))
            except TimeoutError:
                return found
            if time.monotonic() >= deadline:
                return found

    def invoked(self, method, timeout=20.0, answer=True):
        """The next page call of `method` (its args), answered with `answer`."""
        message = self.next(lambda m: m.get("type") == "invoke" and m.get("method") == method, timeout)
        self.agent.send({"type": "result", "id": message["id"], "value": answer})
        return message

    # Host requests.

    def host_request(self, method, args=None, timeout=20.0):
        """The host-result for one request: ("value", v) or ("error", text)."""
        request_id = next(self._ids)
        self.agent.send({"type": "host", "id": request_id, "method": method, "args": args})
        reply = self.next(lambda m: m.get("type") == "host-result" and m.get("id") == request_id, timeout)
        return ("error", reply["error"]) if "error" in reply else ("value", reply["value"])

    def ok(self, method, args=None, timeout=20.0):
        kind, value = self.host_request(method, args, timeout)
        if kind != "value":
            raise AssertionError("%s failed: %s" % (method, value))
        return value

    # Windows and pages.

    def open_window(self, label, args=None, show=True):
        """Creates the window, shows it and waits for its page; returns page-ready's args."""
        self.ok("window-create", dict(args or {}, window=label))
        if show:
            self.ok("window-op", {"window": label, "op": "show"})
        ready = self.next(lambda m: m.get("type") == "invoke" and m.get("method") == "page-ready"
                          and m.get("window") == label, timeout=60)
        self.agent.send({"type": "result", "id": ready["id"], "value": True})
        return ready["args"]

    def js_start(self, label, code):
        """Starts code in the page of `label`; returns the tag for js_wait."""
        tag = next(self._ids)
        self.agent.send({"type": "event", "window": label, "value": {"do": "js", "tag": tag, "code": code}})
        return tag

    def js(self, label, code, timeout=20.0):
        """Runs code in the page of `label`; ("ok", value) or ("error", text)."""
        return self.js_wait(self.js_start(label, code), timeout)

    def js_wait(self, tag, timeout=20.0):
        message = self.next(lambda m: m.get("type") == "invoke" and m.get("method") == "js-result"
                            and m.get("args", {}).get("tag") == tag, timeout)
        self.agent.send({"type": "result", "id": message["id"], "value": True})
        args = message["args"]
        return ("ok", args["value"]) if args["ok"] else ("error", args["error"])


# X11 helpers (the tests run under Xvfb, without a window manager).

def x_clipboard_text():
    """The X clipboard's text as another client reads it."""
    code = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk; "
            "import sys; t = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text(); "
            "sys.stdout.buffer.write(b'\\0' if t is None else t.encode())")
    out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, check=True, timeout=20).stdout
    return None if out == b"\0" else out.decode()


def x_windows_named(title):
    done = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, text=True)
    return [int(w) for w in done.stdout.split()]


def x_window_named(title, timeout=20.0):
    found = wait_for(lambda: x_windows_named(title), timeout)
    if not found:
        raise AssertionError("no X window titled %r" % title)
    return found[-1]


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


def x_request_close(window):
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
