#!/usr/bin/python3
"""The benchmark's agent service: confirms its start, opens the main window,
answers every "echo" invoke with its arguments, writes the page's "report"
to $BENCH_REPORT and asks the host to quit."""
import json
import os
import sys


def send(message):
    sys.stdout.write(json.dumps(message, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def main():
    for line in sys.stdin:
        message = json.loads(line)
        kind = message.get("type")
        if kind == "bootstrap":
            send({"type": "host", "id": 1, "method": "update-ready", "args": {"version": message.get("version")}})
            send({"type": "host", "id": 2, "method": "window-create", "args": {"window": "main"}})
            send({"type": "host", "id": 3, "method": "window-op", "args": {"window": "main", "op": "show"}})
        elif kind == "invoke" and message.get("method") == "report":
            with open(os.environ["BENCH_REPORT"], "w") as f:
                json.dump(message.get("args"), f)
            send({"type": "result", "id": message["id"], "value": True})
            send({"type": "host", "id": 4, "method": "quit", "args": {}})
        elif kind == "invoke":
            send({"type": "result", "id": message["id"], "value": message.get("args")})
        elif kind == "app-quit":
            send({"type": "host", "id": 5, "method": "quit", "args": {}})


if __name__ == "__main__":
    main()
