"""The host under the open-file limits a desktop sets (`ulimit -n`): it raises
its own soft limit to the hard limit, so that many windows open; the programs
it starts get the user's limit back; and near a hard limit it keeps a reserve
of descriptors: a window or a dialog past it answers an error at once, and the
host runs on and answers."""

import os
import resource
import unittest

from desktop_session import FRONTEND, Session, wait_for

WINDOW_REFUSED = "failed to create window: Too many open files"
DIALOG_REFUSED = "failed to open dialog: Too many open files"
PROBE_URL = "https://example.com/limit-probe"


def open_file_limit(soft, hard):
    """A preexec function: the host starts under these limits."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def install_probe(host):
    """Makes a script of the test's own the desktop's default program for
    https links: it writes the open-file limits it starts with and its
    argument."""
    home = host.env["HOME"]
    probe = os.path.join(host.root, "probe.sh")
    with open(probe, "w") as f:
        f.write('#!/bin/sh\necho "$(ulimit -Sn) $(ulimit -Hn) $1" > "%s.part"\nmv "%s.part" "%s"\n'
                % ((host.probe_out,) * 3))
    os.chmod(probe, 0o755)
    applications = os.path.join(host.env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "mb-limit-probe.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Limit probe\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/https;\n" % probe)
    config = host.env.get("XDG_CONFIG_HOME", os.path.join(home, ".config"))
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=mb-limit-probe.desktop\n")


def read_probe(path):
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return None


def pet_args(number):
    return {"width": 64, "height": 64, "x": 70 * (number % 15), "y": 70 * (number // 15)}


class LowSoftLimit(unittest.TestCase):
    """A soft limit of 96 under a hard limit of 20,000: about 17 windows' worth."""

    @classmethod
    def setUpClass(cls):
        def before_start(host):
            host.probe_out = os.path.join(host.root, "probe-out.txt")
            install_probe(host)
        cls.s = Session("nofile-soft", before_start=before_start, preexec_fn=open_file_limit(96, 20000))

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_thirty_pet_windows_open(self):
        try:
            for number in range(30):
                self.s.open_window("pet-%d" % number, pet_args(number))
            self.assertEqual(self.s.host_request("window-op", {"window": "pet-0", "op": "title", "title": "t"}),
                             ("value", True))
        except (EOFError, TimeoutError, AssertionError) as error:
            self.fail("%s; host %s; standard error:\n%s" % (
                error, "running" if self.s.host.running() else "ended with %s" % self.s.host.process.poll(),
                self.s.host.stderr()[-3000:]))

    def test_the_agent_gets_the_users_limit(self):
        self.assertEqual(self.s.agent.start_info()["open_files"], [96, 20000])

    def test_a_program_the_opener_starts_gets_the_users_limit(self):
        self.assertEqual(self.s.host_request("open-external", {"url": PROBE_URL}), ("value", True))
        self.assertEqual(wait_for(lambda: read_probe(self.s.host.probe_out)), ["96", "20000", PROBE_URL])


def soft_open_files(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no open-file limit for %d" % pid)


class Relaunch(unittest.TestCase):
    def test_a_relaunched_host_raises_the_users_limit_again_and_its_agent_gets_it(self):
        s = Session("nofile-relaunch", preexec_fn=open_file_limit(96, 20000))
        try:
            host = s.bootstrap["hostPid"]
            first = s.agent.start_info()["pid"]
            self.assertIn(s.last_host_request("relaunch"), (("value", True), None))
            s.agent = s.host.accept_agent()
            self.assertEqual(s.agent.read()["hostPid"], host)
            start = wait_for(lambda: (lambda info: info if info["pid"] != first else None)(s.agent.start_info()))
            self.assertEqual(start["open_files"], [96, 20000])
            self.assertEqual(soft_open_files(host), 20000)
        finally:
            s.close()


class DeepProfile(unittest.TestCase):
    """A profile 200 folders deep, more than a soft limit of 96 lets the
    backup and the restore hold open: a trial backs it up, and the start
    after an unconfirmed trial restores it."""

    LEVELS = 200

    def test_a_trial_backs_up_and_rolls_back_a_profile_deeper_than_the_soft_limit(self):
        deep = os.path.join("vault", *["d"] * self.LEVELS)
        low = open_file_limit(96, 20000)
        # The start that backs up and tries the release, under the low limit
        # or not; the start that rolls it back, under the low limit.
        for first in (low, None):
            with self.subTest(backup_under_the_limit=first is not None):
                def before_start(host):
                    host.stage_update("1.2.3", FRONTEND)
                    os.makedirs(os.path.join(host.data_dir, deep))
                    with open(os.path.join(host.data_dir, deep, "leaf.txt"), "w") as f:
                        f.write("leaf")
                s = Session("nofile-deep", before_start=before_start, preexec_fn=first, confirm=False)
                try:
                    self.assertEqual(s.bootstrap["version"], "1.2.3", s.host.stderr()[-3000:])
                    # The trial changes the deep folder, then ends unconfirmed.
                    os.unlink(os.path.join(s.host.data_dir, deep, "leaf.txt"))
                    with open(os.path.join(s.host.data_dir, deep, "trial.txt"), "w") as f:
                        f.write("trial")
                    s.host.process.terminate()
                    s.host.wait()
                    s.host._stderr.close()
                    s.agent.close()
                    s.host.start(preexec_fn=low)
                    try:
                        s.agent = s.host.accept_agent()
                    except TimeoutError as error:
                        self.fail(str(error))
                    self.assertEqual(s.agent.read()["version"], "1.0.0", s.host.stderr()[-3000:])
                    self.assertEqual(sorted(os.listdir(os.path.join(s.host.data_dir, deep))), ["leaf.txt"])
                    self.assertFalse(os.path.exists(os.path.join(s.host.storage_root(), "trial.json")))
                finally:
                    s.close()


class LowHardLimit(unittest.TestCase):
    """Soft and hard limit 100: no more windows than the descriptors allow."""

    def test_windows_past_the_reserve_are_refused_and_the_host_runs_on(self):
        s = Session("nofile-hard", preexec_fn=open_file_limit(100, 100))
        try:
            made, refused = [], []
            try:
                for number in range(40):
                    label = "pet-%d" % number
                    kind, value = s.host_request("window-create", dict(pet_args(number), window=label))
                    if kind == "error":
                        refused.append(value)
                        continue
                    self.assertEqual(value, True)
                    s.ok("window-op", {"window": label, "op": "show"})
                    s.invoked("page-ready")
                    made.append(label)
                # A dialog and a message box past the reserve answer at once.
                dialogs = [s.host_request(method, args) for method, args in (
                    ("error-dialog", {"title": "nofile-box", "message": "past the reserve"}),
                    ("dialog-open", {"title": "nofile-dialog"}))]
            except (EOFError, TimeoutError) as error:
                self.fail("%s; host %s; standard error:\n%s" % (
                    error, "running" if s.host.running() else "ended with %s" % s.host.process.poll(),
                    s.host.stderr()[-3000:]))
            self.assertTrue(made, refused)
            self.assertTrue(refused, "every window opened: %d" % len(made))
            self.assertEqual(set(refused), {WINDOW_REFUSED})
            self.assertEqual(dialogs, [("error", DIALOG_REFUSED)] * 2)
            # The host still answers, and windows that go make room for new ones.
            self.assertEqual(s.host_request("window-op", {"window": made[0], "op": "title", "title": "t"}),
                             ("value", True))
            for label in made[:4]:
                s.ok("window-op", {"window": label, "op": "destroy"})
            self.assertTrue(wait_for(lambda: s.host_request("window-create", {"window": "pet-again"})
                                     == ("value", True), interval=0.5), s.host.stderr()[-3000:])
            self.assertTrue(s.host.running())
        finally:
            s.close()

    def test_windows_asked_for_in_one_burst_leave_the_reserve_free(self):
        s = Session("nofile-burst", preexec_fn=open_file_limit(100, 100))
        try:
            count = 30
            for number in range(count):
                s.agent.send({"type": "host", "id": 1000 + number, "method": "window-create",
                              "args": dict(pet_args(number), window="pet-%d" % number)})
            answers = {}

            def all_answered():
                for message in s.collect(0.5, lambda m: m.get("type") == "host-result"):
                    answers[message["id"] - 1000] = message
                return len(answers) == count
            try:
                self.assertTrue(wait_for(all_answered, interval=0.1), sorted(answers))
                made = sorted(n for n, message in answers.items() if "value" in message)
                for number in made:
                    s.ok("window-op", {"window": "pet-%d" % number, "op": "show"})
                # Pages load hidden too: some were ready while the answers came.
                ready = lambda: {m["window"] for m in s.seen if m.get("method") == "page-ready"}
                self.assertTrue(wait_for(lambda: s.collect(0.2) is not None and len(ready()) == len(made)),
                                (made, ready()))
            except (EOFError, TimeoutError) as error:
                self.fail("%s; host %s; standard error:\n%s" % (
                    error, "running" if s.host.running() else "ended with %s" % s.host.process.poll(),
                    s.host.stderr()[-3000:]))
            self.assertTrue(made)
            self.assertEqual({m["error"] for m in answers.values() if "error" in m}, {WINDOW_REFUSED})
            # What the windows took once their pages run leaves most of the reserve.
            host = s.bootstrap["hostPid"]
            free = lambda: 100 - len(os.listdir("/proc/%d/fd" % host))
            self.assertTrue(wait_for(lambda: free() >= 24), "%d free with %d windows made" % (free(), len(made)))
            self.assertEqual(s.host_request("window-op", {"window": "pet-%d" % made[0], "op": "title", "title": "t"}),
                             ("value", True))
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
