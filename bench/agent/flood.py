"""The host under a flood: host memory, the longest gap between the main
page's animation frames and the events lost, in seven kinds, and how soon
the host hears the end of an agent behind a slow page. The agent
(bench_agent_flood) writes as fast as the host takes it, for
MB_FLOOD_SECONDS (20 by default): cheap host requests ("host") or 64 KiB
events for the main page ("event"); a pet page fires 2,000 of its own
framework calls every 5 ms while the agent sends a host request every 20 ms
("page-calls"); the agent floods a pet page that has an alert() open with
64 KiB events while the main page calls the agent, one call after the other
("stuck-page"). Or it writes a burst: 6,000 events of 1 KiB to a pet page
that spends 2 ms on each ("slow-page"); 5,000 events of 4 KiB to each of 30
pet pages that have an alert() open, in turn ("many-stuck-windows"); or
10,000 events of 1 KiB to a pet page that spends 20 ms on each (200 s of
work) while the agent sends a host request and an event for the main page
every 20 ms ("slow-page-behind"). Pets are pet-sized (160 px), side by side.
In "agent-ends-behind" the agent sends a pet page that spends 20 ms on each
event more tiny events than the host's budget holds and, once the host has
stopped reading them, kills itself (SIGKILL); the main page starts it again
when it hears that the service stopped: the figures are the time from the
kill until the host has reaped the agent and until the new agent has its
bootstrap (goal: at most 2 s), beside the memory the host took before the kill.
Lost: host requests not answered (host, and the timed requests of
page-calls), or the flood's events sent less those that their page says it
ran (a page held by its alert() runs none); for slow-page-behind, all three; beside it, what the host says it
dropped ("Dropped N events for the window ..." on its standard error). A
pet page tells the agent its count as it goes; after the flood the agent
waits until its pets have run all it sent them or their counts have not
changed for 3 s, then closes them; the main page notes its longest frame
gap also until then, apart from that closing.
Several rounds (MB_BENCH_ROUNDS, 3 by default), the kinds alternated;
medians and the worst round, each beside its goal: memory at most 64 MiB
above where it stood before the flood and no frame gap over 100 ms, for
every kind; none lost for host, event, page-calls, slow-page and
slow-page-behind (a stuck page loses its share of a full budget, by design);
the 99th percentile of the agent's host requests (page-calls,
slow-page-behind) and of the main page's calls (stuck-page) at most 100 ms. MB_FLOOD_<KIND>_RATE (MB_FLOOD_HOST_RATE,
MB_FLOOD_SLOW_PAGE_RATE, ...) caps the agent's lines a second (no cap by
default); MB_FLOOD_KINDS picks kinds (all by default);
MB_FLOOD_WITHOUT_SYS_NICE=1 runs the host without CAP_SYS_NICE, as a
desktop session's processes run: with it (root), WebKitGTK puts its IPC
threads on real-time priority of its own accord. A host still busy
with the flood MB_FLOOD_DRAIN_LIMIT seconds after it (120 by default) is
shown with its memory figures only; one that has not let the agent end its
flood MB_FLOOD_END_LIMIT seconds after its start (300 by default), as not
ended.
usage: flood.py FLOOD_AGENT (env as for the e2e tests)"""
import json
import os
import re
import statistics
import subprocess
import sys
import time

from agent_harness import Host, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
ALL_KINDS = "host,event,page-calls,stuck-page,slow-page,many-stuck-windows,slow-page-behind,agent-ends-behind"
KINDS = os.environ.get("MB_FLOOD_KINDS", ALL_KINDS).split(",")
# Goals: None where there is none.
GROWTH_GOAL_MIB = 64
GAP_GOAL_MS = 100
P99_GOAL_MS = {"page-calls": 100, "stuck-page": 100, "slow-page-behind": 100}
RESTART_GOAL_S = 2
ENDS = "agent-ends-behind"
LOST_GOAL = {"host": 0, "event": 0, "page-calls": 0, "slow-page": 0, "slow-page-behind": 0}
WITH_PETS = ("page-calls", "stuck-page", "slow-page", "many-stuck-windows", "slow-page-behind", ENDS)
TIMED = ("page-calls", "slow-page-behind")
DROPPED = re.compile(r"Dropped (\d+) events for the window `([^`]*)`")


def host_dropped(text):
    """What the host says it dropped, all windows together."""
    return sum(int(m.group(1)) for m in DROPPED.finditer(text))


def host_wrapper():
    if os.environ.get("MB_FLOOD_WITHOUT_SYS_NICE") != "1":
        return ()
    return ("setpriv", "--bounding-set", "-sys_nice", "--inh-caps", "-sys_nice")


def run(agent, kind):
    host = Host("bench-flood", agent=agent, frontend=os.path.join(HERE, "flood-frontend"))
    report = os.path.join(host.root, "report.json")
    host.env.update({"BENCH_REPORT": report, "FLOOD_KIND": kind,
                     "FLOOD_RATE": os.environ.get("MB_FLOOD_%s_RATE" % kind.upper().replace("-", "_"), "0"),
                     "FLOOD_SECONDS": os.environ.get("MB_FLOOD_SECONDS", "20")})
    limit = float(os.environ.get("MB_FLOOD_DRAIN_LIMIT", "120"))
    result = None
    try:
        host.start(wrapper=host_wrapper())
        if not wait_for(lambda: os.path.exists(report + ".flood"),
                        timeout=float(os.environ.get("MB_FLOOD_END_LIMIT", "300"))):
            result = {"kind": kind, "ended": False}
        elif kind == ENDS:
            result = agent_end(report, limit)
        elif wait_for(lambda: os.path.exists(report), timeout=limit):
            with open(report) as f:
                result = json.load(f)
            # The agent has asked the host to quit: its last lines on
            # standard error are those of the windows it closes.
            try:
                host.wait(30)
            except subprocess.TimeoutExpired:
                pass  # ended by close() below
        else:
            with open(report + ".flood") as f:
                result = json.load(f)
            result["drainSeconds"] = None
        result["hostDropped"] = host_dropped(host.stderr())
        return result
    finally:
        host.close()


def agent_end(report, limit):
    """agent-ends-behind: when the killed agent was reaped and when the new
    one came, in seconds after the kill (None: not within `limit`)."""
    with open(report + ".flood") as f:
        result = json.load(f)
    proc = "/proc/%d" % result["agentPid"]
    # A zombie keeps its /proc entry until it is reaped.
    result["reapedSeconds"] = (time.monotonic() - result["killedAt"]
                               if wait_for(lambda: not os.path.exists(proc), timeout=limit, interval=0.005) else None)
    result["restartSeconds"] = None
    if wait_for(lambda: os.path.exists(report), timeout=limit):
        with open(report) as f:
            result["restartSeconds"] = json.load(f)["restartedAt"] - result["killedAt"]
    return result


def figures(r):
    mib = lambda kib: kib / 1024.0  # noqa: E731
    kind = r["kind"]
    if kind == ENDS:
        never = float("inf")
        if not r.get("ended", True):
            return {"kind": kind, "ended": False, "growthMib": never, "beforeMib": never, "peakMib": never,
                    "hostDropped": r["hostDropped"], "reapedSeconds": never, "restartSeconds": never}
        return {"kind": kind, "growthMib": mib(r["peakKib"] - r["beforeKib"]), "beforeMib": mib(r["beforeKib"]),
                "peakMib": mib(r["peakKib"]), "hostDropped": r["hostDropped"],
                "reapedSeconds": never if r["reapedSeconds"] is None else r["reapedSeconds"],
                "restartSeconds": never if r["restartSeconds"] is None else r["restartSeconds"]}
    if not r.get("ended", True):
        # The agent's writes were held for good: nothing to measure.
        inf = float("inf")
        return {"kind": kind, "ended": False, "growthMib": inf, "beforeMib": inf, "peakMib": inf,
                "gapMs": inf, "gapBeforeClosingMs": None, "frames": 0, "perSecond": 0.0, "mibPerSecond": 0.0,
                "drainSeconds": None, "sent": 0, "lost": inf, "hostDropped": r["hostDropped"],
                "p99Ms": inf if kind in P99_GOAL_MS else None}
    done = r["drainSeconds"] is not None
    if kind == "host":
        seen = r["answered"]
    elif kind == "page-calls":
        seen = r.get("timedAnswered")
    elif kind == "event":
        seen = r["page"]["events"] if done else None
    elif kind == "slow-page-behind":
        seen = r.get("timedAnswered") + r["petEvents"] + r["page"]["events"] if done else None
    else:
        seen = r["petEvents"]
    p99 = r.get("hostP99Ms") if kind in TIMED else r["page"].get("callP99Ms") if done else None
    return {
        "kind": kind,
        "p99Ms": p99 if p99 is not None else (float("inf") if kind in P99_GOAL_MS else None),
        "growthMib": mib(r["peakKib"] - r["beforeKib"]),
        "beforeMib": mib(r["beforeKib"]),
        "peakMib": mib(r["peakKib"]),
        "gapMs": r["page"]["longestGapMs"] if done else float("inf"),
        "gapBeforeClosingMs": r["page"].get("longestGapBeforeClosingMs") if done and kind in WITH_PETS else None,
        "frames": r["page"]["frames"] if done else 0,
        "perSecond": r["lines"] / r["floodSeconds"],
        "mibPerSecond": mib(r["bytes"] / 1024.0) / r["floodSeconds"],
        "drainSeconds": r["drainSeconds"],
        "sent": r["lines"],
        "lost": r["lines"] - seen if seen is not None else float("inf"),
        "hostDropped": r["hostDropped"],
    }


def show(name, f):
    if not f.get("ended", True):
        print("  %-18s the flood never ended: the host stopped reading the agent for good (MB_FLOOD_END_LIMIT %s s)"
              % (name, os.environ.get("MB_FLOOD_END_LIMIT", "300")))
        sys.stdout.flush()
        return
    if f["kind"] == ENDS:
        print("  %-18s RSS %6.1f -> peak %6.1f MiB (+%6.1f) before the kill; reaped %s, restarted %s after it "
              "(host: dropped %d)" % (name, f["beforeMib"], f["peakMib"], f["growthMib"], seconds(f["reapedSeconds"]),
                                      seconds(f["restartSeconds"]), f["hostDropped"]))
        sys.stdout.flush()
        return
    head = ("  %-18s RSS %6.1f -> peak %6.1f MiB (+%6.1f); %9.0f lines/s (%6.1f MiB/s); "
            "lost %s of %d (host: dropped %d); ") % (
        name, f["beforeMib"], f["peakMib"], f["growthMib"], f["perSecond"], f["mibPerSecond"],
        number(f["lost"]), f["sent"], f["hostDropped"])
    if f["drainSeconds"] is None:
        print(head + "no report from the page %s s after the flood: the host was still busy with it"
              % os.environ.get("MB_FLOOD_DRAIN_LIMIT", "120"))
    else:
        timed = "; calls p99 %7.1f ms" % f["p99Ms"] if f["p99Ms"] is not None else ""
        before = " (%s before closing the pets)" % ms(f["gapBeforeClosingMs"]) if f["kind"] in WITH_PETS else ""
        print(head + "longest frame gap %7.1f ms%s over %5d frames; report %5.1f s after the flood%s"
              % (f["gapMs"], before, f["frames"], f["drainSeconds"], timed))
    sys.stdout.flush()


def seconds(value):
    return "%.2f s" % value if value != float("inf") else "never"


def ms(value):
    return "%.1f ms" % value if value is not None else "none"


def number(value):
    return "%d" % value if value != float("inf") else "no count"


def against(median, goal):
    """The goal beside a median: "goal <= 64 met"."""
    if goal is None:
        return "no goal"
    return "goal <= %s %s" % (goal, "met" if median <= goal else "MISSED")


def summary(kind, runs):
    if kind == ENDS:
        reaped = [f["reapedSeconds"] for f in runs]
        restart = [f["restartSeconds"] for f in runs]
        growth = [f["growthMib"] for f in runs]
        print("  %s:" % kind)
        print("    reaped after      %8.2f s   (%8.2f)  no goal" % (statistics.median(reaped), max(reaped)))
        print("    restarted after   %8.2f s   (%8.2f)  %s"
              % (statistics.median(restart), max(restart), against(statistics.median(restart), RESTART_GOAL_S)))
        print("    memory growth     %8.1f MiB (%8.1f)  no goal; the host says it dropped %d (%d)"
              % (statistics.median(growth), max(growth), statistics.median([f["hostDropped"] for f in runs]),
                 max(f["hostDropped"] for f in runs)))
        return
    growth = [f["growthMib"] for f in runs]
    gaps = [f["gapMs"] for f in runs]
    lost = [f["lost"] for f in runs]
    dropped = [f["hostDropped"] for f in runs]
    rate = [f["perSecond"] for f in runs]
    p99 = [f["p99Ms"] for f in runs if f["p99Ms"] is not None]
    print("  %s: %9.0f lines/s" % (kind, statistics.median(rate)))
    print("    memory growth     %8.1f MiB (%8.1f)  %s"
          % (statistics.median(growth), max(growth), against(statistics.median(growth), GROWTH_GOAL_MIB)))
    print("    longest frame gap %8.1f ms  (%8.1f)  %s"
          % (statistics.median(gaps), max(gaps), against(statistics.median(gaps), GAP_GOAL_MS)))
    before = [f["gapBeforeClosingMs"] for f in runs if f["gapBeforeClosingMs"] is not None]
    if before:
        print("      before closing pets%6.1f ms  (%8.1f)  in %d of %d rounds"
              % (statistics.median(before), max(before), len(before), len(runs)))
    print("    lost              %8s     (%8s)  %s; the host says it dropped %d (%d)"
          % (number(statistics.median(lost)), number(max(lost)),
             against(statistics.median(lost), LOST_GOAL[kind]) if kind in LOST_GOAL
             else "no goal: a stuck page loses its share of a full budget",
             statistics.median(dropped), max(dropped)))
    if p99:
        print("    calls p99         %8.1f ms  (%8.1f)  %s"
              % (statistics.median(p99), max(p99), against(statistics.median(p99), P99_GOAL_MS.get(kind))))


def main():
    rounds = int(os.environ.get("MB_BENCH_ROUNDS", "3"))
    if host_wrapper():
        print("the host runs without CAP_SYS_NICE")
    runs = {kind: [] for kind in KINDS}
    for number_ in range(rounds):
        print("round %d" % (number_ + 1))
        for kind in KINDS:
            runs[kind].append(figures(run(sys.argv[1], kind)))
            show(kind, runs[kind][-1])
    print("over %d rounds: median (worst)" % rounds)
    for kind in KINDS:
        summary(kind, runs[kind])
    sys.stdout.flush()


if __name__ == "__main__":
    main()
