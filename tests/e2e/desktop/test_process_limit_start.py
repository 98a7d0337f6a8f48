"""A start under a process limit (`ulimit -u`) too low for the main window:
it fails in words that name the limit, what the start needs and what the
user's other processes hold, on standard error and in the failed-start box,
before anything of the start takes a task. The least limit it accepts makes
the main window.

The limit binds only users without the privilege to pass it, so the host
runs as a user id of the test's own (ordinary_user.py), whose only other
process is its session bus. Root, whom the kernel does not hold to the
limit, is held to it by the host as by its windows' reserve."""

import re
import resource
import unittest

from agent_harness import Host
from desktop_session import FRONTEND, session_as_user, wait_for
from ordinary_user import UserSetup, as_user, free_user_id, require_root
from x_windows import request_close, x_windows_named

FAILED_TITLE = "Marrowbay \u00b7 Startup failed"
SAID = re.compile(r"Could not start Marrowbay: the process limit \(ulimit -u\) is (\d+); the start needs (\d+) "
                  r"tasks and the user's other processes hold (\d+): raise it to at least (\d+)\n")


def process_limit(limit):
    return lambda: resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))


class StartUnderAProcessLimit(unittest.TestCase):
    def host_as_user(self, name):
        """A staged host that starts as an ordinary user of its own."""
        require_root(self)
        self.uid = free_user_id()
        host = Host(name, frontend=FRONTEND)
        try:
            self.user = UserSetup(host, self.uid)
        except BaseException:
            host.close()
            raise
        self.addCleanup(self.user.close)
        self.addCleanup(host.close)
        return host

    def failed_start(self, host):
        """The failed start's line, its numbers read; the host is left
        running its box."""
        said = wait_for(lambda: SAID.search(host.stderr()) or not host.running())
        host_state = "running" if host.running() else "ended with %s" % host.process.poll()
        self.assertTrue(SAID.search(host.stderr()), "host %s; its standard error:\n%s" % (host_state, host.stderr()))
        return [int(n) for n in SAID.search(host.stderr()).groups()]

    def test_a_limit_too_low_for_the_main_window_fails_the_start_in_words(self):
        # 150: the startup window runs, the main window would be refused; 100:
        # even the startup window would be refused.
        for limit in (150, 100):
            with self.subTest(limit=limit):
                host = self.host_as_user("nproc-start-%d" % limit)
                host.start(preexec_fn=as_user(self.uid, limit))
                said_limit, needs, others, least = self.failed_start(host)
                self.assertEqual(said_limit, limit)
                self.assertGreater(needs, limit)
                self.assertGreaterEqual(others, 1)  # its session bus
                self.assertEqual(least, needs + others)
                boxes = wait_for(lambda: x_windows_named(FAILED_TITLE))
                self.assertTrue(boxes, "no box titled with the failed start")
                self.assertEqual([step for _, step in host.trace_steps()], ["host-enter"],
                                 "the start went on past the check")
                # The box is the host's last word: closed, the host ends.
                request_close(boxes[0])
                self.assertTrue(wait_for(lambda: not host.running()), "the host runs on after its box")

    def test_a_limit_with_no_room_for_the_box_is_said_on_standard_error_and_the_host_ends(self):
        # The host's first task and its user's bus take 2 of 3: the toolkit
        # would abort as it started a thread for the box.
        host = self.host_as_user("nproc-start-3")
        host.start(preexec_fn=as_user(self.uid, 3))
        self.assertEqual(self.failed_start(host)[0], 3)
        self.assertEqual(host.wait(), 1)
        self.assertIn("Could not show the message box: failed to open dialog: Resource temporarily unavailable\n"
                      "Marrowbay \u00b7 Startup failed: the process limit (ulimit -u) is 3;", host.stderr())

    def test_the_least_limit_the_start_accepts_makes_the_main_window(self):
        host = self.host_as_user("nproc-start-probe")
        host.start(preexec_fn=as_user(self.uid, 150))
        least = self.failed_start(host)[3]
        # The user's other process again its bus alone, as when the figure was said.
        host.close()
        self.user.close()
        s = session_as_user(self, "nproc-start-least", self.uid, least)
        s.open_window("main")
        self.assertEqual(s.js("main", "return 6 * 7;"), ("ok", 42))

    def test_root_is_held_to_the_limit(self):
        require_root(self)
        host = Host("nproc-start-root", frontend=FRONTEND)
        self.addCleanup(host.close)
        host.start(preexec_fn=process_limit(150))
        self.assertEqual(self.failed_start(host)[0], 150)


if __name__ == "__main__":
    unittest.main()
