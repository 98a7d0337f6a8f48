"""The host under a flood from its agent: host memory and the longest gap
between the page's animation frames while the agent (bench_agent_flood)
writes for MB_FLOOD_SECONDS (20 by default) as fast as the host takes it,
cheap host requests in one run, 64 KiB events in the other. Several rounds
(MB_BENCH_ROUNDS, 3 by default), the two kinds alternated; medians and the
worst round. Goals: memory at most 64 MiB above where it stood before the
flood, no gap over 100 ms, nothing lost (every request answered, every event
seen by the page). MB_FLOOD_HOST_RATE and MB_FLOOD_EVENT_RATE cap the
agent's lines a second (no cap by default); MB_FLOOD_KINDS picks "host",
"event" or both (the default). A host still busy with the flood
MB_FLOOD_DRAIN_LIMIT seconds after it (120 by default) is shown with its
memory figures only.
usage: flood.py FLOOD_AGENT (env as for the e2e tests)"""
import json
import os
import statistics
import sys

from agent_harness import Host, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
KINDS = os.environ.get("MB_FLOOD_KINDS", "host,event").split(",")


def run(agent, kind):
    host = Host("bench-flood", agent=agent, frontend=os.path.join(HERE, "flood-frontend"))
    report = os.path.join(host.root, "report.json")
    host.env.update({"BENCH_REPORT": report, "FLOOD_KIND": kind,
                     "FLOOD_RATE": os.environ.get("MB_FLOOD_%s_RATE" % kind.upper(), "0"),
                     "FLOOD_SECONDS": os.environ.get("MB_FLOOD_SECONDS", "20")})
    limit = float(os.environ.get("MB_FLOOD_DRAIN_LIMIT", "120"))
    try:
        host.start()
        if not wait_for(lambda: os.path.exists(report + ".flood"), timeout=300):
            sys.exit("the flood never ended:\n" + host.stderr())
        if wait_for(lambda: os.path.exists(report), timeout=limit):
            with open(report) as f:
                return json.load(f)
        with open(report + ".flood") as f:
            partial = json.load(f)
        partial["drainSeconds"] = None
        return partial
    finally:
        host.close()


def figures(r):
    mib = lambda kib: kib / 1024.0  # noqa: E731
    done = r["drainSeconds"] is not None
    seen = r["answered"] if r["kind"] == "host" else r["page"]["events"] if done else None
    return {
        "growthMib": mib(r["peakKib"] - r["beforeKib"]),
        "beforeMib": mib(r["beforeKib"]),
        "peakMib": mib(r["peakKib"]),
        "gapMs": r["page"]["longestGapMs"] if done else float("inf"),
        "frames": r["page"]["frames"] if done else 0,
        "perSecond": r["lines"] / r["floodSeconds"],
        "mibPerSecond": mib(r["bytes"] / 1024.0) / r["floodSeconds"],
        "drainSeconds": r["drainSeconds"],
        "lost": r["lines"] - seen if done else 0,
    }


def show(name, f):
    head = "  %-6s RSS %6.1f -> peak %6.1f MiB (+%6.1f); %9.0f lines/s (%6.1f MiB/s); " % (
        name, f["beforeMib"], f["peakMib"], f["growthMib"], f["perSecond"], f["mibPerSecond"])
    if f["drainSeconds"] is None:
        print(head + "no report from the page %s s after the flood: the host was still busy with it"
              % os.environ.get("MB_FLOOD_DRAIN_LIMIT", "120"))
    else:
        print(head + "longest frame gap %7.1f ms over %5d frames; report %5.1f s after the flood; %d lost"
              % (f["gapMs"], f["frames"], f["drainSeconds"], f["lost"]))
    sys.stdout.flush()


def main():
    rounds = int(os.environ.get("MB_BENCH_ROUNDS", "3"))
    runs = {kind: [] for kind in KINDS}
    for number in range(rounds):
        print("round %d" % (number + 1))
        for kind in KINDS:
            runs[kind].append(figures(run(sys.argv[1], kind)))
            show(kind, runs[kind][-1])
    print("over %d rounds: median (worst)" % rounds)
    for kind in KINDS:
        growth = [f["growthMib"] for f in runs[kind]]
        gaps = [f["gapMs"] for f in runs[kind]]
        rate = [f["perSecond"] for f in runs[kind]]
        print("  %-6s memory growth %6.1f MiB (%6.1f)  longest frame gap %7.1f ms (%7.1f)  %9.0f lines/s  lost %d"
              % (kind, statistics.median(growth), max(growth), statistics.median(gaps), max(gaps),
                 statistics.median(rate), sum(f["lost"] for f in runs[kind])))


if __name__ == "__main__":
    main()
