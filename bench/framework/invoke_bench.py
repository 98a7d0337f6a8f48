"""Round trips per second of invoke("echo", args) from a page through the
framework (the framework test driver) and back, beside the bare WebKitGTK
window of the desktop_invoke benchmark (a script message handler with a
reply that reads the arguments as JSON and answers them), in the same run
with the same measuring script (measure_invoke.js). The two alternate for
several rounds, the one that goes first swapping each round; the figure is
the ratio of the medians.
usage: invoke_bench.py FRAMEWORK_DRIVER BARE_ROUND_TRIP (MB_BENCH_ROUNDS rounds, 5 by default)"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MEASURE = os.path.join(HERE, "measure_invoke.js")
CASES = ["small", "mib", "mibUnicode", "smallConcurrent"]
# The framework driver's page: its "report" command prints the arguments as one line and exits.
FRAMEWORK_CALLS = """
measureRoundTrips((args) => window.__MARROWBAY__.invoke("echo", args),
                  (out) => window.__MARROWBAY__.invoke("report", { page: out }),
                  () => Promise.resolve());
"""


def last_line_json(command):
    done = subprocess.run(command, capture_output=True, timeout=600)
    if done.returncode != 0:
        sys.exit("%s failed:\n%s" % (command[0], done.stderr.decode(errors="replace")))
    return json.loads(done.stdout.decode().strip().splitlines()[-1])["page"]


def framework_run(driver):
    with open(MEASURE) as f, tempfile.NamedTemporaryFile("w", suffix=".js") as script:
        script.write(f.read() + FRAMEWORK_CALLS)
        script.flush()
        return last_line_json([driver, "main", script.name])


def bare_run(program):
    return last_line_json([program, MEASURE])


def show(name, page):
    print(name)
    for case in CASES:
        f = page[case]
        median = "  median %.0f ms" % f["medianMs"] if "medianMs" in f else ""
        print("  %-16s %10.1f round trips/s  (%d calls)%s" % (case, f["perSecond"], f["count"], median))
    sys.stdout.flush()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    driver, bare = sys.argv[1], sys.argv[2]
    rounds = int(os.environ.get("MB_BENCH_ROUNDS", "5"))
    runs = {"framework": [], "bare": []}
    programs = [("framework", lambda: framework_run(driver), "framework invoke: page -> framework command -> page"),
                ("bare", lambda: bare_run(bare), "bare WebKitGTK: page -> script message handler with reply -> page")]
    # Alternated, so that a busy machine weighs on both alike.
    for number in range(rounds):
        for name, run, title in programs if number % 2 == 0 else reversed(programs):
            runs[name].append(run())
            show("round %d  %s" % (number + 1, title), runs[name][-1])
    # Round trips per second only: the page's clock ticks in whole
    # milliseconds, too coarse for the ratio of per-call medians.
    print("medians over %d rounds (framework / bare = ratio)" % rounds)
    for case in CASES:
        framework = statistics.median(r[case]["perSecond"] for r in runs["framework"])
        reference = statistics.median(r[case]["perSecond"] for r in runs["bare"])
        print("  %-16s round trips/s %10.1f / %10.1f = %.2fx" % (case, framework, reference, framework / reference))

if __name__ == "__main__":
    main()
