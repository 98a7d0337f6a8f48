#!/usr/bin/python3
"""An agent that floods its host once the page is ready: cheap host requests
for FLOOD_SECONDS, then 64 KiB events to the page for as long, then a last
event every half second until the page has seen one (those before it may
have been dropped). It keeps reading what the host writes all along and
notes, in $FAKE_AGENT_DIR, when each flood starts and ends, how many lines it
wrote, how many requests were answered and how many events the page counted."""
import json
import os
import sys
import threading
import time

FOLDER = os.environ["FAKE_AGENT_DIR"]
SECONDS = float(os.environ.get("FLOOD_SECONDS", "8"))
FIRST_ID = 1_000_000
out_lock = threading.Lock()
answered = 0
answered_changed = threading.Condition()
page_counted = threading.Event()


def write(data):
    with out_lock:
        view = memoryview(data)
        while view:
            view = view[os.write(1, view):]


def line(message):
    return json.dumps(message, separators=(",", ":")).encode() + b"\n"


def note(name, value):
    path = os.path.join(FOLDER, name)
    with open(path + ".tmp", "w") as f:
        json.dump(value, f)
    os.rename(path + ".tmp", path)


def flood():
    note("flood-start", {})
    batch = b"".join(line({"type": "host", "id": FIRST_ID + i, "method": "flood-ping", "args": {"n": i}})
                     for i in range(256))
    sent = 0
    until = time.monotonic() + SECONDS
    while time.monotonic() < until:
        write(batch)
        sent += 256
    note("host-done", {"sent": sent})
    with answered_changed:
        answered_changed.wait_for(lambda: answered >= sent, timeout=300)
        note("host-answered", {"answered": answered})
    tick = line({"type": "event", "channel": "soak/tick", "window": "main",
                 "value": {"last": False, "pad": "x" * (64 * 1024 - 100)}})
    events = 0
    until = time.monotonic() + SECONDS
    while time.monotonic() < until:
        write(tick)
        events += 1
    last = line({"type": "event", "channel": "soak/tick", "window": "main", "value": {"last": True}})
    while True:
        write(last)
        events += 1
        if page_counted.wait(0.5):
            break
    note("events-done", {"sent": events})


def main():
    global answered
    pending = b""
    flooding = None
    while True:
        chunk = os.read(0, 1 << 16)
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for text in lines:
            if b'"host-result"' in text:
                with answered_changed:
                    answered += 1
                    answered_changed.notify_all()
                continue
            message = json.loads(text)
            kind, method = message.get("type"), message.get("method")
            if kind == "bootstrap":
                write(line({"type": "host", "id": 1, "method": "update-ready",
                            "args": {"version": message["version"]}})
                      + line({"type": "host", "id": 2, "method": "window-create", "args": {"window": "main"}})
                      + line({"type": "host", "id": 3, "method": "window-op",
                              "args": {"window": "main", "op": "show"}}))
            elif kind == "invoke":
                write(line({"type": "result", "id": message["id"], "value": True}))
                if method == "page-ready" and flooding is None:
                    with answered_changed:
                        answered = 0  # the start-up requests' answers are in
                    flooding = threading.Thread(target=flood, daemon=True)
                    flooding.start()
                elif method == "soak-count":
                    note("page-count", message["args"])
                    page_counted.set()
            elif kind == "app-quit":
                write(line({"type": "host", "id": 4, "method": "quit", "args": {}}))


if __name__ == "__main__":
    sys.exit(main())
