"""The host under a flood: host memory and the longest gap between the main
page's animation frames for MB_FLOOD_SECONDS (20 by default), in four kinds:
the agent (bench_agent_flood) writes as fast as the host takes it cheap host
requests ("host") or 64 KiB events for the main page ("event"); a pet page
fires 2,000 of its own framework calls every 5 ms while the agent sends a
host request every 20 ms ("page-calls"); the agent floods a pet page that has
an alert() open with 64 KiB events while the main page calls the agent, one
call after the other ("stuck-page"). Several rounds (MB_BENCH_ROUNDS, 3 by
default), the kinds alternated; medians and the worst round. Goals: memory
at most 64 MiB above where it stood before the flood; no frame gap over
100 ms (host, event, page-calls); the 99th percentile of the agent's host
requests (page-calls) and of the main page's calls (stuck-page) at most
100 ms; every host request answered. Events that a page does not take in
time are dropped by design and shown as such. MB_FLOOD_HOST_RATE and
MB_FLOOD_EVENT_RATE cap the agent's lines a second (no cap by default);
MB_FLOOD_KINDS picks kinds (all by default). A host still busy with the
flood MB_FLOOD_DRAIN_LIMIT seconds after it (120 by default) is shown with
its memory figures only; one that has not let the agent end its flood
MB_FLOOD_END_LIMIT seconds after its start (300 by default), as not ended.
usage: flood.py FLOOD_AGENT (env as for the e2e tests)"""
import json
import os
import statistics
import sys

from agent_harness import Host, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
KINDS = os.environ.get("MB_FLOOD_KINDS", "host,event,page-calls,stuck-page").split(",")


def run(agent, kind):
    host = Host("bench-flood", agent=agent, frontend=os.path.join(HERE, "flood-frontend"))
    report = os.path.join(host.root, "report.json")
    host.env.update({"BENCH_REPORT": report, "FLOOD_KIND": kind,
                     "FLOOD_RATE": os.environ.get("MB_FLOOD_%s_RATE" % kind.upper().replace("-", "_"), "0"),
                     "FLOOD_SECONDS": os.environ.get("MB_FLOOD_SECONDS", "20")})
    limit = float(os.environ.get("MB_FLOOD_DRAIN_LIMIT", "120"))
    try:
        host.start()
        if not wait_for(lambda: os.path.exists(report + ".flood"),
                        timeout=float(os.environ.get("MB_FLOOD_END_LIMIT", "300"))):
            return {"kind": kind, "ended": False}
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
    if not r.get("ended", True):
        # The agent's writes were held for good: nothing to measure.
        inf = float("inf")
        return {"kind": r["kind"], "ended": False, "growthMib": inf, "beforeMib": inf, "peakMib": inf,
                "gapMs": inf, "frames": 0, "perSecond": 0.0, "mibPerSecond": 0.0, "drainSeconds": None,
                "lost": 0, "p99Ms": inf}
    done = r["drainSeconds"] is not None
    kind = r["kind"]
    seen = r["answered"] if kind == "host" else r.get("timedAnswered") if kind == "page-calls" else \
        r["page"]["events"] if done else None
    p99 = r.get("hostP99Ms") if kind == "page-calls" else r["page"].get("callP99Ms") if done else None
    return {
        "kind": kind,
        "p99Ms": p99 if p99 is not None else (float("inf") if kind in ("page-calls", "stuck-page") else None),
        "growthMib": mib(r["peakKib"] - r["beforeKib"]),
        "beforeMib": mib(r["beforeKib"]),
        "peakMib": mib(r["peakKib"]),
        "gapMs": r["page"]["longestGapMs"] if done else float("inf"),
        "frames": r["page"]["frames"] if done else 0,
        "perSecond": r["lines"] / r["floodSeconds"],
        "mibPerSecond": mib(r["bytes"] / 1024.0) / r["floodSeconds"],
        "drainSeconds": r["drainSeconds"],
        "lost": r["lines"] - seen if done and kind != "stuck-page" else 0,
    }


def show(name, f):
    if not f.get("ended", True):
        print("  %-10s the flood never ended: the host stopped reading the agent for good (MB_FLOOD_END_LIMIT %s s)"
              % (name, os.environ.get("MB_FLOOD_END_LIMIT", "300")))
        sys.stdout.flush()
        return
    head = "  %-10s RSS %6.1f -> peak %6.1f MiB (+%6.1f); %9.0f lines/s (%6.1f MiB/s); " % (
        name, f["beforeMib"], f["peakMib"], f["growthMib"], f["perSecond"], f["mibPerSecond"])
    if f["drainSeconds"] is None:
        print(head + "no report from the page %s s after the flood: the host was still busy with it"
              % os.environ.get("MB_FLOOD_DRAIN_LIMIT", "120"))
    else:
        timed = "; calls p99 %7.1f ms" % f["p99Ms"] if f["p99Ms"] is not None else ""
        print(head + "longest frame gap %7.1f ms over %5d frames; report %5.1f s after the flood; %d %s%s"
              % (f["gapMs"], f["frames"], f["drainSeconds"], f["lost"],
                 "dropped" if f["kind"] == "event" else "lost", timed))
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
        p99 = [f["p99Ms"] for f in runs[kind] if f["p99Ms"] is not None]
        timed = "  calls p99 %7.1f ms (%7.1f)" % (statistics.median(p99), max(p99)) if p99 else ""
        print("  %-10s memory growth %6.1f MiB (%6.1f)  longest frame gap %7.1f ms (%7.1f)  %9.0f lines/s  %s %d%s"
              % (kind, statistics.median(growth), max(growth), statistics.median(gaps), max(gaps),
                 statistics.median(rate), "dropped" if kind == "event" else "lost",
                 sum(f["lost"] for f in runs[kind]), timed))


if __name__ == "__main__":
    main()
