"""A host run by an ordinary user under a process limit of 400 (`ulimit -u`):
every window's web process takes tens of the user's tasks, so only some of
100 pet windows fit. Asked for one by one or in one burst, each is made or
refused at once; the host runs on and every window it made answers."""

import os
import signal
import subprocess
import unittest

from desktop_session import session_as_user, wait_for
from ordinary_user import as_user, free_user_id, require_root

LIMIT = 400
PETS = 100
REFUSED = "failed to create window: Resource temporarily unavailable"
RELOAD_REFUSED = "failed to reload window: Resource temporarily unavailable"
# Said on standard error when a reload waits for room, and when it then loads.
WAITS_TO_RELOAD = "The window `%s` is not reloaded yet (" + RELOAD_REFUSED + ")"
RELOADED_LATE = "The window `%s` is reloaded now that there is room for a web process."
# What a new web process must leave free: its own 48 and the reserve of 64.
WINDOW_ROOM = 48 + 64
# Holds the user's tasks: argv[1] threads, until its input ends.
TASK_TAKER = """
import sys, threading
never = threading.Event()
for _ in range(int(sys.argv[1])):
    threading.Thread(target=never.wait, daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
"""


def user_tasks(uid):
    """The tasks the limit counts: the threads of every process of `uid`."""
    count = 0
    for name in os.listdir("/proc"):
        try:
            if name.isdigit() and os.stat("/proc/" + name).st_uid == uid:
                count += len(os.listdir("/proc/%s/task" % name))
        except OSError:
            pass
    return count


def newest_web_process(uid):
    """The web process of `uid` that started last."""
    found = []
    for name in os.listdir("/proc"):
        try:
            if not name.isdigit() or os.stat("/proc/" + name).st_uid != uid:
                continue
            with open("/proc/%s/comm" % name) as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open("/proc/%s/stat" % name) as f:
                found.append((int(f.read().rsplit(")", 1)[1].split()[19]), int(name)))
        except OSError:
            pass
    return max(found)[1]


def gone(pid):
    return not os.path.exists("/proc/%d" % pid)


def pet_args(number):
    return {"width": 64, "height": 64, "x": 70 * (number % 15), "y": 70 * (number // 15)}


class PetWindowsUnderAProcessLimit(unittest.TestCase):
    def start(self, name):
        require_root(self)
        uid = free_user_id()
        s = session_as_user(self, name, uid, LIMIT)
        s.uid = uid
        s.open_window("main")
        return s

    def fail_with_host(self, s, error):
        self.fail("%s; host %s; the user's tasks %d of %d; standard error:\n%s" % (
            error, "running" if s.host.running() else "ended with %s" % s.host.process.poll(),
            user_tasks(s.uid), LIMIT, s.host.stderr()[-3000:]))

    def assert_windows_answer(self, s, labels):
        """The host runs, and the page of every window named runs code."""
        self.assertTrue(s.host.running(), s.host.stderr()[-3000:])
        for label in labels:
            try:
                self.assertEqual(s.js(label, "return 6 * 7;"), ("ok", 42), label)
            except TimeoutError:
                ready = sorted({m.get("window") for m in s.seen if m.get("method") == "page-ready"})
                raise TimeoutError("the page of %s of %s does not answer; pages ready: %s" % (
                    label, labels, ready)) from None

    def make_pets(self, s, numbers, made, refused, until_refused=False):
        """Asks for each pet window in turn; one made is shown and its page
        waited for."""
        for number in numbers:
            label = "pet-%d" % number
            kind, value = s.host_request("window-create", dict(pet_args(number), window=label))
            if kind == "error":
                refused.append(value)
                if until_refused:
                    return
                continue
            self.assertEqual(value, True)
            self.assertEqual(s.host_request("window-op", {"window": label, "op": "show"}),
                             ("value", True))
            self.page_ready(s, label)
            made.append(label)

    def page_ready(self, s, label):
        ready = s.next(lambda m: m.get("method") == "page-ready" and m.get("window") == label, timeout=120)
        s.agent.send({"type": "result", "id": ready["id"], "value": True})

    def test_pet_windows_asked_for_one_by_one_are_made_or_refused(self):
        s = self.start("nproc-windows")
        made, refused = [], []
        try:
            self.make_pets(s, range(PETS), made, refused)
            self.assertTrue(made, refused)
            self.assertTrue(refused, "all %d windows were made" % PETS)
            self.assertEqual(set(refused), {REFUSED})
            self.assert_windows_answer(s, ["main", made[0], made[-1]])
        except (EOFError, TimeoutError) as error:
            self.fail_with_host(s, "%s; %d made, %d refused" % (error, len(made), len(refused)))

    def test_a_reload_that_would_start_a_web_process_past_the_reserve_is_refused(self):
        s = self.start("nproc-reload")
        made, refused = [], []
        try:
            self.make_pets(s, range(PETS), made, refused)
            # The last window's web process ends; new windows take what it held.
            killed = made.pop()
            pid = newest_web_process(s.uid)
            os.kill(pid, signal.SIGKILL)
            self.assertTrue(wait_for(lambda: gone(pid)))
            s.ok("window-op", {"window": killed, "op": "title", "title": "killed"})
            self.make_pets(s, range(PETS, 2 * PETS), made, refused, until_refused=True)
            self.assertEqual(s.host_request("window-op", {"window": killed, "op": "reload"}),
                             ("error", RELOAD_REFUSED))
            self.assert_windows_answer(s, ["main", made[0], made[-1]])
            # Once windows go, the reload starts a new web process and its page runs.
            for label in made[:2]:
                s.ok("window-op", {"window": label, "op": "destroy"})
            self.assertTrue(wait_for(lambda: s.host_request("window-op", {"window": killed, "op": "reload"})
                                     == ("value", True), interval=0.5))
            self.page_ready(s, killed)
            self.assert_windows_answer(s, [killed])
        except (EOFError, TimeoutError) as error:
            self.fail_with_host(s, "%s; %d made, %d refused" % (error, len(made), len(refused)))

    def take_tasks_until(self, s, free):
        """Threads of the host's user, started until `free` of its processes
        are left below the limit; returns what ends them."""
        # The system's python: the test's own may lie where that user cannot read.
        taker = subprocess.Popen(["/usr/bin/python3", "-c", TASK_TAKER, str(max(0, LIMIT - user_tasks(s.uid) - free))],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/",
                                 preexec_fn=as_user(s.uid, LIMIT))

        def end():
            if taker.poll() is None:
                taker.kill()
            taker.wait()
            taker.stdin.close()
            taker.stdout.close()
        self.addCleanup(end)
        self.assertEqual(taker.stdout.readline().strip(), "ready")
        return end

    def test_a_reload_of_a_looping_page_is_done_or_said(self):
        # The free processes left before the looping page's web process
        # ends, from the tasks that process holds: a reload that counts what
        # ending it frees finds room in the first case, and none in the second.
        cases = {
            "room once it ends": lambda held: WINDOW_ROOM - held // 2,
            "no room even then": lambda held: WINDOW_ROOM - held - 24,
        }
        for case, free in cases.items():
            with self.subTest(case):
                s = self.start("nproc-reload-loop")
                try:
                    self.make_pets(s, [0], [], [])
                    looping = "pet-0"
                    held = len(os.listdir("/proc/%d/task" % newest_web_process(s.uid)))
                    self.assertEqual(s.js(looping, "setTimeout(() => { for (;;) {} }, 0); return 1;"), ("ok", 1))
                    end_taker = self.take_tasks_until(s, free(held))
                    # Answered while the page still answers; its web process is
                    # found hung a few seconds later, and replaced then.
                    self.assertEqual(s.host_request("window-op", {"window": looping, "op": "reload"}),
                                     ("value", True))
                    if case == "room once it ends":
                        self.page_ready(s, looping)
                        self.assertNotIn(WAITS_TO_RELOAD % looping, s.host.stderr())
                    else:
                        self.assertTrue(wait_for(lambda: WAITS_TO_RELOAD % looping in s.host.stderr()),
                                        "the reload was answered true, and neither done nor said")
                        end_taker()
                        self.page_ready(s, looping)
                        self.assertIn(RELOADED_LATE % looping, s.host.stderr())
                    self.assert_windows_answer(s, ["main", looping])
                except (EOFError, TimeoutError) as error:
                    self.fail_with_host(s, "%s; %d of the user's tasks in the hung web process" % (error, held))

    def test_pet_windows_asked_for_in_one_burst_are_made_or_refused(self):
        s = self.start("nproc-burst")
        answers = {}
        try:
            for number in range(PETS):
                s.agent.send({"type": "host", "id": 1000 + number, "method": "window-create",
                              "args": dict(pet_args(number), window="pet-%d" % number)})

            def all_answered():
                for message in s.collect(0.5, lambda m: m.get("type") == "host-result"):
                    answers[message["id"] - 1000] = message
                return len(answers) == PETS
            self.assertTrue(wait_for(all_answered, timeout=240, interval=0.1), sorted(answers))
            made = ["pet-%d" % n for n, message in sorted(answers.items()) if "value" in message]
            self.assertTrue(made)
            self.assertEqual({m["value"] for m in answers.values() if "value" in m}, {True})
            self.assertEqual({m["error"] for m in answers.values() if "error" in m}, {REFUSED})
            for label in made:
                self.assertEqual(s.host_request("window-op", {"window": label, "op": "show"}),
                                 ("value", True))
            # Every page made runs (pages load hidden too: some were ready while the answers came).
            ready = lambda: {m["window"] for m in s.seen if m.get("method") == "page-ready"}
            self.assertTrue(wait_for(lambda: s.collect(0.2) is not None and set(made) <= ready(), timeout=120),
                            (made, ready()))
            self.assert_windows_answer(s, ["main"])
        except (EOFError, TimeoutError) as error:
            self.fail_with_host(s, "%s; %d answered" % (error, len(answers)))


if __name__ == "__main__":
    unittest.main()
