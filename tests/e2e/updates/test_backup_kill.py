"""A start killed with SIGKILL while it backs the profile up leaves nothing
behind: the next start clears the partial backup and the profile is
byte-identical, modes and links included.

backup_runner (tests/tools/backup_runner) runs one start's boot selection
over a prepared data folder with a pending update. Most kills land at a
seeded random time after the backup marker, within the time a backup takes;
the others wait for one of the steps around the final flush and the
snapshot, which the runner reports and then pauses at, and land in that
pause. BACKUP_KILL_SEED replays a plan (the timing stays the machine's).
"""
import concurrent.futures
import hashlib
import itertools
import json
import os
import random
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from private_bus import tool
from waits import STUCK_AFTER

RUNNER = tool("backup_runner")
SEED = int(os.environ.get("BACKUP_KILL_SEED", "20261216"))
# An aimed kill comes within AIM_MS of the report; the runner pauses far
# longer, so a test thread slowed by a busy machine still kills in the pause.
AIM_MS = 80
PAUSE_MS = 10_000
# Reported steps a kill can be aimed at: the copies written but not yet
# flushed, flushed but not yet described, the snapshot written but not yet
# in place, and the backup complete but not yet recorded as a trial.
TARGETS = ["syncfs", "syncfs done", "rename snapshot.json", "rename snapshot.json done"]
MARKER_WRITTEN = "rename preparing-backup.json done"
TIMED_KILLS = 32
AIMED_KILLS_PER_TARGET = 7
WORKERS = 4  # rounds side by side: most of a round is waiting for the disk
# Every step of a start with a pending update, in the order they must run.
START_STEPS = [
    "rename preparing-backup.json", "rename preparing-backup.json done",
    "syncfs", "syncfs done",
    "rename snapshot.json", "rename snapshot.json done",
    "rename trial.json", "rename trial.json done",
]


def tree_state(root):
    """Every profile item below root with its mode: folders, files by
    SHA-256, links by target; the update storage and the payload are not
    profile."""
    state = {}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder == ".":
            dirs[:] = [d for d in dirs if d not in ("code-updates", "payload")]
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.normpath(os.path.join(rel_folder, name))
            info = os.lstat(path)
            mode = stat.S_IMODE(info.st_mode)
            if stat.S_ISLNK(info.st_mode):
                state[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                state[rel] = ("folder", mode)
            else:
                with open(path, "rb") as f:
                    state[rel] = ("file", mode, hashlib.sha256(f.read()).hexdigest())
    return state


def without_modes(state):
    return {rel: item if item[0] == "link" else (item[0],) + item[2:] for rel, item in state.items()}


class Start:
    """A running backup_runner start whose reported steps are timed."""

    def __init__(self, data, boot_id, pause_at=None):
        env = dict(os.environ, BACKUP_RUNNER_PAUSE_MS=str(PAUSE_MS))
        env.pop("BACKUP_RUNNER_PAUSE_AT", None)
        if pause_at:
            env["BACKUP_RUNNER_PAUSE_AT"] = pause_at
        self.began = time.monotonic()
        self.process = subprocess.Popen([RUNNER, "start", data, boot_id], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.steps = []  # (seconds since spawn, line)
        self._partial = b""

    def _read(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            return False
        chunk = os.read(self.process.stdout.fileno(), 4096)
        if not chunk:
            return None
        now = time.monotonic() - self.began
        lines = (self._partial + chunk).split(b"\n")
        self._partial = lines.pop()
        self.steps += [(now, line.decode()) for line in lines]
        return True

    def wait_for(self, step, timeout=60):
        deadline = time.monotonic() + timeout
        while not any(line == step for _, line in self.steps):
            if time.monotonic() > deadline or self._read(deadline - time.monotonic()) is None:
                raise AssertionError("start never reached %r: %r" % (step, self.steps))

    def finish(self, timeout=60):
        while self._read(timeout) is not None:
            pass
        self.process.wait(timeout)
        self.stderr = self.process.stderr.read().decode()
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(30)
        while self._read(0):
            pass  # steps reported before the kill
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode == -signal.SIGKILL


class BackupKillTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="mb-backup-kill-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.folders = itertools.count()

    def prepare(self):
        data = os.path.join(self.root, "data-%d" % next(self.folders))
        out = subprocess.run([RUNNER, "prepare", data], capture_output=True, text=True, timeout=60, check=True)
        return data, out.stdout.strip()

    def clear(self, data):
        shutil.rmtree(data)

    def calibrate(self):
        """Seconds from the backup marker to the complete backup, median of
        three starts; each start also has to run its steps in order, so the
        snapshot never comes before the flush."""
        spans = []
        for i in range(3):
            data, _ = self.prepare()
            start = Start(data, "calibrate-%d" % i)
            self.assertEqual(start.finish(), 0, start.stderr)
            lines = [line for _, line in start.steps]
            self.assertEqual(lines, START_STEPS + ["trial 1.2.3"])
            at = dict((line, when) for when, line in start.steps)
            spans.append(at["rename snapshot.json done"] - at[MARKER_WRITTEN])
            self.clear(data)
        return sorted(spans)[1]

    def kill_and_restart(self, number, target, delay):
        """One round: a start killed `delay` seconds after it reported
        `target` (or the backup marker), then the next start. Returns
        "missed" when the start ended first, else what the kill left: "none",
        "partial" (a backup folder, not recorded) or "trial"."""
        note = "round %d (seed %d, target %r)" % (number, SEED, target)
        data, storage = self.prepare()
        backups = os.path.join(storage, "backups")
        before = tree_state(data)

        start = Start(data, "killed-%d" % number, pause_at=target)
        try:
            start.wait_for(target or MARKER_WRITTEN)
            time.sleep(delay)
        finally:
            killed = start.kill()
        if not killed:
            self.clear(data)
            return "missed"
        left = set(os.listdir(backups))
        trial_recorded = os.path.exists(os.path.join(storage, "trial.json"))

        next_start = subprocess.run([RUNNER, "start", data, "next-%d" % number], capture_output=True, text=True,
                                    timeout=STUCK_AFTER)
        self.assertEqual(next_start.returncode, 0, note + ": " + next_start.stderr)
        self.assertFalse(os.path.exists(os.path.join(storage, "preparing-backup.json")), note)
        now = set(os.listdir(backups))
        self.assertFalse(left & now, note + ": a backup of the killed start is still there")
        if trial_recorded:
            # The backup was complete and recorded: the next start rolls that
            # trial back, and restored copies take fresh modes.
            self.assertEqual(next_start.stdout.splitlines()[-1], "boot 1.0.0", note)
            self.assertEqual(now, set(), note)
            self.assertEqual(without_modes(tree_state(data)), without_modes(before), note)
        else:
            # Whatever the killed start left is gone and the update is tried again.
            self.assertEqual(next_start.stdout.splitlines()[-1], "trial 1.2.3", note)
            with open(os.path.join(storage, "trial.json")) as f:
                self.assertEqual(now, {json.load(f)["backup"]}, note)
            self.assertEqual(tree_state(data), before, note)
        self.clear(data)
        return "trial" if trial_recorded else "partial" if left else "none"

    def test_killed_backup_is_cleared_and_the_profile_is_unchanged(self):
        rng = random.Random(SEED)
        span = self.calibrate()
        plan = [None] * TIMED_KILLS + TARGETS * AIMED_KILLS_PER_TARGET
        rng.shuffle(plan)

        outcomes = {target: {} for target in [None] + TARGETS}
        numbers = itertools.count()
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for attempt in range(8):
                # Timed kills land in the backup; aimed ones in the pause. A
                # retried timed kill comes sooner: the start it missed ran
                # quicker than calibrated.
                window = span / (2 ** attempt)
                rounds = [(next(numbers), target, rng.uniform(0, window if target is None else AIM_MS / 1000.0))
                          for target in plan]
                results = list(pool.map(lambda job: self.kill_and_restart(*job), rounds))
                for (_, target, _), outcome in zip(rounds, results):
                    outcomes[target][outcome] = outcomes[target].get(outcome, 0) + 1
                # A start quicker than calibrated ended first: try it again.
                plan = [target for (_, target, _), outcome in zip(rounds, results) if outcome == "missed"]
                if not plan:
                    break

        # A paused start cannot end first, and each aimed step lies between
        # the marker and the trial record.
        for target in TARGETS:
            self.assertEqual(outcomes[target], {"partial": AIMED_KILLS_PER_TARGET}, (target, outcomes))
        self.assertFalse(plan, outcomes)
        partial = sum(counts.get("partial", 0) for counts in outcomes.values())
        self.assertGreaterEqual(partial, 50, outcomes)


if __name__ == "__main__":
    unittest.main()
