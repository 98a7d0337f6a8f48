#!/usr/bin/env python3
"""Start time of an update (profile backup) and of the rollback that
follows it, on a large profile, for two builds side by side.

    rollback_start.py <backup_runner A> <backup_runner B> <work-folder> [files=100000] [rounds=3]

Each round runs, for A and for B in turn (the order alternates by round):
a start with a pending update, which backs the profile up and picks the
trial, then the next start, which finds the unconfirmed trial and rolls it
back. Both are timed as whole processes, in wall time and in processor
time (user + system). The profile is the runner's own
plus `files` small files: nine in ten with portable names (packed into the
catalogue) in folders of 200, the rest with names that are copied. It
prints every round, the medians and the ratios of medians B / A. Run it on
a disk, not on tmpfs; the work folder is removed at the end.
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time


def make_profile(data, files):
    for i in range(files):
        if i % 10 == 9:
            folder = os.path.join(data, "files", "Folder %d" % (i // 2000))
            name = "Document %d.PDF" % i
        else:
            folder = os.path.join(data, "vault", "d%d" % (i // 200))
            name = "note-%d.json" % i
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as out:
            out.write((b"%d " % i) * (50 + i % 200))


def build_dir(runner):
    # The runner finds the test signing key relative to its build folder.
    return os.path.dirname(os.path.dirname(os.path.abspath(runner)))


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command):
    """Wall time, processor time (user + system) and the last line printed.
    The processor time says little about flushes, whose waits on a shared
    disk make most of the wall time's spread."""
    start = time.monotonic()
    cpu = cpu_of_children()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=build_dir(command[0]))
    elapsed = time.monotonic() - start
    cpu = cpu_of_children() - cpu
    if result.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(command), result.stderr.strip()))
    return elapsed, cpu, result.stdout.strip().splitlines()[-1]


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    runners = {"A": os.path.abspath(sys.argv[1]), "B": os.path.abspath(sys.argv[2])}
    work = os.path.abspath(sys.argv[3])
    files = int(sys.argv[4]) if len(sys.argv) > 4 else 100_000
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    data = os.path.join(work, "data")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    storage = subprocess.run([runners["A"], "prepare", data], stdout=subprocess.PIPE, text=True, check=True,
                             cwd=build_dir(runners["A"])).stdout.strip()
    make_profile(data, files)
    pending = os.path.join(storage, "pending.json")
    kinds = ("update", "rollback", "update cpu", "rollback cpu")
    times = {name: {kind: [] for kind in kinds} for name in runners}
    boot = 0
    for round_ in range(rounds):
        order = ["A", "B"] if round_ % 2 == 0 else ["B", "A"]
        for name in order:
            with open(pending, "w") as out:
                out.write('{\n  "version": "1.2.3"\n}\n')
            subprocess.run(["sync"], check=True)
            boot += 1
            update, update_cpu, picked = timed([runners[name], "start", data, "boot-%d" % boot])
            if not picked.startswith("trial"):
                sys.exit("expected a trial, got: " + picked)
            subprocess.run(["sync"], check=True)
            boot += 1
            rollback, rollback_cpu, picked = timed([runners[name], "start", data, "boot-%d" % boot])
            if not picked.startswith("boot"):
                sys.exit("expected the previous release, got: " + picked)
            for kind, value in zip(kinds, (update, rollback, update_cpu, rollback_cpu)):
                times[name][kind].append(value)
            print("round %d %s: update start %.2f s (cpu %.2f s), rollback start %.2f s (cpu %.2f s)" %
                  (round_, name, update, update_cpu, rollback, rollback_cpu), flush=True)
    print("medians (%d files, %d rounds):" % (files, rounds))
    for kind in kinds:
        a = statistics.median(times["A"][kind])
        b = statistics.median(times["B"][kind])
        print("  %-12s  A %.2f s  B %.2f s  B/A %.2fx" % (kind, a, b, b / a))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
