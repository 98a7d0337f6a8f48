#!/usr/bin/python3
"""The sample engine's agent service: one JSON object per line on standard
input and output. It confirms its start, opens the main window, answers the
pages' invokes and sends them events."""
import json
import sys
import threading
import time

out_lock = threading.Lock()
next_id = 0
waiting = {}
state = {"version": "", "monitors": [], "ticks": 0, "started": time.time()}


def send(message):
    line = json.dumps(message, separators=(",", ":"), ensure_ascii=False)
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def host(method, args=None, then=None):
    global next_id
    next_id += 1
    if then:
        waiting[next_id] = then
    send({"type": "host", "id": next_id, "method": method, "args": args or {}})


def event(value, channel="pinewell:event", window="main"):
    send({"type": "event", "channel": channel, "window": window, "value": value})


def answer_invoke(message):
    method = message.get("method")
    args = message.get("args")
    if method == "ping":
        return {"value": {"pong": True, "echo": args}}
    if method == "hostInfo":
        return {"value": {"version": state["version"], "monitors": state["monitors"],
                          "uptime": round(time.time() - state["started"], 1)}}
    if method == "notify":
        event({"type": "notice", "text": (args or {}).get("text", "")})
        return {"value": True}
    return {"error": "Unknown method: %s" % method}


def ticker():
    while True:
        time.sleep(2)
        state["ticks"] += 1
        event({"type": "tick", "n": state["ticks"]})


def on_line(message):
    kind = message.get("type")
    if kind == "bootstrap":
        state["version"] = message.get("version", "")
        state["monitors"] = message.get("monitors", [])
        host("update-ready", {"version": state["version"]})
        host("window-create", {"window": "main", "width": 960, "height": 680},
             then=lambda _: host("window-op", {"window": "main", "op": "show"}))
        threading.Thread(target=ticker, daemon=True).start()
    elif kind == "invoke":
        reply = {"type": "result", "id": message.get("id")}
        reply.update(answer_invoke(message))
        send(reply)
    elif kind == "asset":
        send({"type": "result", "id": message.get("id"), "value": {"status": 404}})
    elif kind == "host-result":
        then = waiting.pop(message.get("id"), None)
        if then:
            then(message)
    elif kind == "screen" and "monitors" in message:
        state["monitors"] = message["monitors"]
    elif kind == "app-quit":
        host("quit")
    elif kind == "window-event" and message.get("event") == "close":
        host("quit")


def main():
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if isinstance(message, dict):
            on_line(message)


if __name__ == "__main__":
    main()
