#!/usr/bin/python3
"""The benchmark's agent service: confirms its start, opens the main window,
answers every "echo" invoke with its arguments, notes the host's CPU time and
context switches at every "mark", writes the page's "report" with those notes
to $BENCH_REPORT and asks the host to quit.

It answers everything it has read before it reads again, in one write, so
that the agent is not what limits a run with many calls in flight."""
import json
import os


def sample(pid):
    """The UI process's CPU time in clock ticks (all threads, from stat) and
    its context switches (all threads, and the main thread alone)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    switches = 0
    main_switches = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                count = sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
        except OSError:
            continue  # a thread that ended meanwhile
        switches += count
        if task == str(pid):
            main_switches = count
    return {"cpuTicks": int(fields[11]) + int(fields[12]), "switches": switches, "mainSwitches": main_switches}


def write_all(data):
    while data:
        data = data[os.write(1, data):]


def main():
    host_pid = None
    marks = {}
    pending = b""
    while True:
        chunk = os.read(0, 1 << 16)
        if not chunk:
            return
        *lines, pending = (pending + chunk).split(b"\n")
        out = []
        for line in lines:
            message = json.loads(line)
            kind = message.get("type")
            if kind == "bootstrap":
                host_pid = message.get("hostPid")
                out.append({"type": "host", "id": 1, "method": "update-ready",
                            "args": {"version": message.get("version")}})
                out.append({"type": "host", "id": 2, "method": "window-create", "args": {"window": "main"}})
                out.append({"type": "host", "id": 3, "method": "window-op", "args": {"window": "main", "op": "show"}})
            elif kind == "invoke" and message.get("method") == "mark":
                marks[message.get("args")] = sample(host_pid)
                out.append({"type": "result", "id": message["id"], "value": None})
            elif kind == "invoke" and message.get("method") == "report":
                with open(os.environ["BENCH_REPORT"] + ".tmp", "w") as f:
                    json.dump({"page": message.get("args"), "marks": marks}, f)
                os.rename(os.environ["BENCH_REPORT"] + ".tmp", os.environ["BENCH_REPORT"])
                out.append({"type": "result", "id": message["id"], "value": True})
                out.append({"type": "host", "id": 4, "method": "quit", "args": {}})
            elif kind == "invoke":
                out.append({"type": "result", "id": message["id"], "value": message.get("args")})
            elif kind == "app-quit":
                out.append({"type": "host", "id": 5, "method": "quit", "args": {}})
        if out:
            write_all("".join(json.dumps(m, separators=(",", ":")) + "\n" for m in out).encode())


if __name__ == "__main__":
    main()
