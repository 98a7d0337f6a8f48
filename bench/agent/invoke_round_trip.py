"""desktop_invoke round trips per second from a page through the host to an
echo agent and back, beside a bare WebKitGTK page-to-native round trip, in
the same run with the same measuring script (frontend/measure.js). Both sides
note the UI process's CPU time (/proc/PID/stat, all threads) and context
switches (/proc/PID/task/*/status) around every case. The two alternate for
several rounds; the figure is the ratio of the medians.
usage: invoke_round_trip.py BARE_ROUND_TRIP (env as for the e2e tests;
MB_BENCH_ROUNDS rounds, 5 by default; MB_BENCH_AGENT the echo agent,
bench_agent_echo when run by its target, echo_agent.py by default)"""
import json
import os
import statistics
import subprocess
import sys

from agent_harness import Host, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
TICK_US = 1e6 / os.sysconf("SC_CLK_TCK")
CASES = ["oneAtATime", "inFlight1000", "sustained200", "kib64"]


def host_run():
    host = Host("bench-invoke", agent=os.environ.get("MB_BENCH_AGENT", os.path.join(HERE, "echo_agent.py")),
                frontend=os.path.join(HERE, "frontend"))
    report = os.path.join(host.root, "report.json")
    host.env["BENCH_REPORT"] = report
    try:
        host.start()
        if not wait_for(lambda: os.path.exists(report), timeout=600):
            sys.exit("the page reported nothing:\n" + host.stderr())
        with open(report) as f:
            return json.load(f)
    finally:
        host.close()


def bare_run(program):
    done = subprocess.run([program, os.path.join(HERE, "frontend", "measure.js")],
                          capture_output=True, timeout=600)
    if done.returncode != 0:
        sys.exit(done.stderr.decode(errors="replace"))
    return json.loads(done.stdout.decode().strip().splitlines()[-1])


def figures(run):
    """Per case: calls per second, and the UI process's CPU µs and context
    switches (all threads; main thread alone) per call."""
    out = {}
    for case in CASES:
        page = run["page"][case]
        start, end = run["marks"][case + ":start"], run["marks"][case + ":end"]
        count = page["count"]
        out[case] = {
            "perSecond": page["perSecond"],
            "cpuUs": (end["cpuTicks"] - start["cpuTicks"]) * TICK_US / count,
            "switches": (end["switches"] - start["switches"]) / count,
            "mainSwitches": (end["mainSwitches"] - start["mainSwitches"]) / count,
            "refused": page.get("refused", 0),
        }
    return out


def show(name, run):
    print(name)
    for case, f in run.items():
        print("  %-13s %9.1f calls/s  %7.1f us CPU/call  %5.2f switches/call (main thread %5.2f)  %d refused"
              % (case, f["perSecond"], f["cpuUs"], f["switches"], f["mainSwitches"], f["refused"]))
    sys.stdout.flush()


def main():
    rounds = int(os.environ.get("MB_BENCH_ROUNDS", "5"))
    host_runs, bare_runs = [], []
    # Alternated, so that a busy machine weighs on both alike.
    for number in range(rounds):
        host_runs.append(figures(host_run()))
        show("round %d  desktop_invoke: page -> host -> echo agent -> host -> page" % (number + 1), host_runs[-1])
        bare_runs.append(figures(bare_run(sys.argv[1])))
        show("round %d  bare WebKitGTK: page -> script message handler with reply -> page" % (number + 1),
             bare_runs[-1])
    print("medians over %d rounds (host / bare = ratio)" % rounds)
    for case in CASES:
        line = "  %-13s" % case
        for key, unit in (("perSecond", "calls/s"), ("cpuUs", "us CPU/call"), ("switches", "switches/call")):
            host = statistics.median(r[case][key] for r in host_runs)
            bare = statistics.median(r[case][key] for r in bare_runs)
            ratio = host / bare if bare else float("nan")
            line += "  %s %.1f / %.1f = %.2fx" % (unit, host, bare, ratio) if key != "switches" else \
                "  %s %.2f / %.2f = %.2fx" % (unit, host, bare, ratio)
        print(line)


if __name__ == "__main__":
    main()
