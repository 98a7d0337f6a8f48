"""A host run by an ordinary user under a process limit of 400 (`ulimit -u`):
every window's web process takes tens of the user's tasks, so only some of
100 pet windows fit. Asked for one by one or in one burst, each is made or
refused at once; the host runs on and every window it made answers."""

import os
import unittest

from desktop_session import Session, wait_for
from ordinary_user import UserSetup, as_user, free_user_id, require_root

LIMIT = 400
PETS = 100
REFUSED = "failed to create window: Resource temporarily unavailable"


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


def pet_args(number):
    return {"width": 64, "height": 64, "x": 70 * (number % 15), "y": 70 * (number // 15)}


class PetWindowsUnderAProcessLimit(unittest.TestCase):
    def start(self, name):
        require_root(self)
        uid = free_user_id()
        made = {}

        def before_start(host):
            made["user"] = UserSetup(host, uid)
        try:
            s = Session(name, before_start=before_start, preexec_fn=as_user(uid, LIMIT))
        except BaseException:
            if "user" in made:
                made["user"].close()
            raise
        self.addCleanup(made["user"].close)
        self.addCleanup(s.close)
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
                self.assertEqual(s.js(label, "return 6 * 7;", timeout=60), ("ok", 42), label)
            except TimeoutError:
                raise TimeoutError("the page of %s of %s does not answer" % (label, labels)) from None

    def test_pet_windows_asked_for_one_by_one_are_made_or_refused(self):
        s = self.start("nproc-windows")
        made, refused = [], []
        try:
            for number in range(PETS):
                label = "pet-%d" % number
                kind, value = s.host_request("window-create", dict(pet_args(number), window=label), timeout=60)
                if kind == "error":
                    refused.append(value)
                    continue
                self.assertEqual(value, True)
                self.assertEqual(s.host_request("window-op", {"window": label, "op": "show"}, timeout=60),
                                 ("value", True))
                ready = s.next(lambda m: m.get("method") == "page-ready" and m.get("window") == label, timeout=120)
                s.agent.send({"type": "result", "id": ready["id"], "value": True})
                made.append(label)
            self.assertTrue(made, refused)
            self.assertTrue(refused, "all %d windows were made" % PETS)
            self.assertEqual(set(refused), {REFUSED})
            self.assert_windows_answer(s, ["main", made[0], made[-1]])
        except (EOFError, TimeoutError) as error:
            self.fail_with_host(s, "%s; %d made, %d refused" % (error, len(made), len(refused)))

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
                self.assertEqual(s.host_request("window-op", {"window": label, "op": "show"}, timeout=60),
                                 ("value", True))
            self.assert_windows_answer(s, ["main"] + made)
        except (EOFError, TimeoutError) as error:
            self.fail_with_host(s, "%s; %d answered" % (error, len(answers)))


if __name__ == "__main__":
    unittest.main()
