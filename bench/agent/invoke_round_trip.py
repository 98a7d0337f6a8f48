"""desktop_invoke round trips per second from a page through the host to an
echo agent and back, beside a bare WebKitGTK page-to-native round trip, in
the same run with the same measuring script (frontend/measure.js).
usage: invoke_round_trip.py BARE_ROUND_TRIP (env as for the e2e tests)"""
import json
import os
import subprocess
import sys

from agent_harness import Host, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))


def host_figures():
    host = Host("bench-invoke", agent=os.path.join(HERE, "echo_agent.py"),
                frontend=os.path.join(HERE, "frontend"))
    report = os.path.join(host.root, "report.json")
    host.env["BENCH_REPORT"] = report
    try:
        host.start()
        if not wait_for(lambda: os.path.exists(report) and os.path.getsize(report) > 0, timeout=600):
            sys.exit("the page reported nothing:\n" + host.stderr())
        with open(report) as f:
            return json.load(f)
    finally:
        host.close()


def bare_figures(program):
    done = subprocess.run([program, os.path.join(HERE, "frontend", "measure.js")],
                          capture_output=True, timeout=600)
    if done.returncode != 0:
        sys.exit(done.stderr.decode(errors="replace"))
    return json.loads(done.stdout.decode().strip().splitlines()[-1])


def show(name, figures):
    print(name)
    for case, f in figures.items():
        median = "  median %.3f ms" % f["medianMs"] if "medianMs" in f else ""
        print("  %-16s %10.1f round trips/s  (%d calls)%s" % (case, f["perSecond"], f["count"], median))


def main():
    # Alternated, so that a busy machine weighs on both alike.
    for _ in range(2):
        show("desktop_invoke: page -> host -> echo agent -> host -> page", host_figures())
        show("bare WebKitGTK: page -> script message handler with reply -> page", bare_figures(sys.argv[1]))


if __name__ == "__main__":
    main()
