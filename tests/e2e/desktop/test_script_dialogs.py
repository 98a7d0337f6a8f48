"""A page's alert(), confirm() and prompt() show WebKit's own dialog, one turn
of the host's loop after the page asks, and the user's answer reaches the
page; also when several pages open theirs at once. A reload of a page with a
dialog open, or in a script that never ends, loads a new document."""
import os
import subprocess
import tempfile
import time
import unittest

from desktop_session import STUCK_AFTER, Session, wait_for, x_window_named, xdotool, xwininfo


def press_in_every_window(key):
    """`key` in each visible window of the host, as a user would go round them."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Marrowbay$"],
                           capture_output=True, text=True)
    for window in found.stdout.split():
        # A window may be gone by now; the next round finds the rest.
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", key], capture_output=True)


class ScriptDialogs(unittest.TestCase):
    def setUp(self):
        self.s = Session("script-dialogs")
        self.addCleanup(self.s.close)
        self.s.open_window("main")

    def open_dialog(self, label, expression):
        """The page opens a dialog and reports its answer as "dialog-answer"."""
        code = "setTimeout(() => call('dialog-answer', { answer: %s }), 0); return 1;" % expression
        self.assertEqual(self.s.js(label, code), ("ok", 1))

    def answers(self, key, count):
        """Presses `key` in every window of the host until `count` pages have
        reported their answers; a press that comes before a dialog is up does
        nothing."""
        got = {}
        deadline = time.monotonic() + STUCK_AFTER
        while time.monotonic() < deadline:
            press_in_every_window(key)
            for message in self.s.collect(0.3, lambda m: m.get("type") == "invoke"
                                          and m.get("method") == "dialog-answer"):
                self.s.agent.send({"type": "result", "id": message["id"], "value": True})
                got[message["window"]] = message["args"]["answer"]
            if len(got) == count:
                return got
        self.fail("answers from %d of %d pages" % (len(got), count))

    def test_the_users_answer_reaches_the_page(self):
        cases = [
            ('alert("held") === undefined', "Return", True),
            ('confirm("sure?")', "Return", True),
            ('confirm("sure?")', "Escape", False),
            ('prompt("name?", "pine")', "Return", "pine"),
            ('prompt("name?", "pine")', "Escape", None),
        ]
        for expression, key, answer in cases:
            with self.subTest(expression, key=key):
                self.open_dialog("main", expression)
                self.assertEqual(self.answers(key, 1), {"main": answer})

    def test_pages_opening_dialogs_at_once_each_get_theirs(self):
        labels = ["main", "pet-a", "pet-b"]
        for label in labels[1:]:
            self.s.open_window(label)
        for label in labels:
            self.open_dialog(label, 'confirm("%s?")' % label)
        self.assertEqual(self.answers("Return", len(labels)), {label: True for label in labels})


def window_look(window):
    """A digest of what the X window shows now, pixel by pixel."""
    info = xwininfo(window)  # fails once the window is gone
    area = "%sx%s+%s+%s" % (info["Width"], info["Height"], info["Absolute upper-left X"], info["Absolute upper-left Y"])
    with tempfile.TemporaryDirectory() as work:
        shot = os.path.join(work, "screen.png")
        subprocess.run(["import", "-window", "root", shot], check=True, capture_output=True, timeout=60)
        return subprocess.run(["convert", shot, "-crop", area, "+repage", "-format", "%#", "info:"], check=True,
                              capture_output=True, text=True, timeout=60).stdout.strip()


# What the agent sends to reload a window's page.
RELOADS = {
    "window-op reload": lambda label: ("window-op", {"window": label, "op": "reload"}),
    "window-create again": lambda label: ("window-create", {"window": label}),
}

# Code that leaves the page in a dialog; the page runs it once the test has its answer.
DIALOGS = {
    "alert": 'alert("held");',
    "confirm": 'confirm("sure?");',
    "prompt": 'prompt("name?", "pine");',
    # Each one closed, the next opens: dismissing only the one on screen
    # leaves the page held again before the reload gets to it.
    "alert after alert": 'window.again = () => { alert("again"); setTimeout(again, 0); }; again();',
}


class ReloadWithADialogOpen(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session("reload-dialogs")
        cls.s.open_window("main", {"width": 1000, "height": 700, "x": 0, "y": 0})
        cls.s.open_window("pet-a", {"width": 180, "height": 120, "x": 1050, "y": 0})
        cls.windows = {}
        for label in ("main", "pet-a"):
            cls.s.ok("window-op", {"window": label, "op": "title", "title": label + "-title"})
            cls.windows[label] = x_window_named(label + "-title")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def reloads(self, label, how):
        """The agent reloads the page of `label` as `how`; the new document
        says it is ready, runs scripts, and the window shows no dialog."""
        method, args = RELOADS[how](label)
        self.assertEqual(self.s.host_request(method, args), ("value", True))
        ready = self.s.next(lambda m: m.get("type") == "invoke" and m.get("method") == "page-ready"
                            and m.get("window") == label)
        self.s.agent.send({"type": "result", "id": ready["id"], "value": True})
        self.assertEqual(self.s.js(label, "return typeof window.oldDocument;"), ("ok", "undefined"))

    def held_in(self, label, code):
        """The page of `label` runs `code`, which opens a dialog; returns once
        the dialog is on screen, with the look of the window before it."""
        window = self.windows[label]
        before = window_look(window)
        self.assertEqual(self.s.js(label, "window.oldDocument = true; setTimeout(() => { %s }, 0); return 1;" % code),
                         ("ok", 1))
        self.assertTrue(wait_for(lambda: window_look(window) != before, 30), "no dialog on screen")
        return before

    def test_a_reload_closes_the_dialog_and_loads_a_new_document(self):
        cases = [
            ("main", "alert", "window-op reload"),
            ("main", "alert", "window-create again"),
            ("pet-a", "alert", "window-op reload"),
            ("pet-a", "alert", "window-create again"),
            ("main", "confirm", "window-op reload"),
            ("pet-a", "prompt", "window-create again"),
            ("main", "alert after alert", "window-op reload"),
            ("pet-a", "alert after alert", "window-create again"),
        ]
        for label, dialog, how in cases:
            with self.subTest(label=label, dialog=dialog, how=how):
                before = self.held_in(label, DIALOGS[dialog])
                self.reloads(label, how)
                # WebKit's own dialog is gone from the window with its page.
                window = self.windows[label]
                self.assertTrue(wait_for(lambda: window_look(window) == before, 30), "a dialog is still shown")
        self.assertNotIn("CRITICAL", self.s.host.stderr())

    def test_a_page_that_asks_before_it_is_left_is_left(self):
        # The question comes with the agent's reload, or is on screen already
        # (the page leaves itself) when the reload comes.
        cases = [(how, False) for how in RELOADS] + [("window-op reload", True)]
        for how, asking in cases:
            with self.subTest(how=how, asking=asking):
                self.assertEqual(self.s.js("main", """window.oldDocument = true;
                    addEventListener("beforeunload", (event) => { event.preventDefault(); event.returnValue = "stay"; });
                    addEventListener("mousedown", () => { window.used = true; });
                    return 1;"""), ("ok", 1))
                # A page asks before it is left only once the user has used it.
                xdotool("mousemove", "--window", self.windows["main"], 200, 200, "click", "1")
                self.assertTrue(wait_for(lambda: self.s.js("main", "return window.used === true;") == ("ok", True)))
                if asking:
                    self.held_in("main", "location.reload();")
                self.reloads("main", how)
        self.assertNotIn("CRITICAL", self.s.host.stderr())

    def test_a_page_in_a_script_that_never_ends_is_reloaded(self):
        for label, how in (("main", "window-op reload"), ("pet-a", "window-create again")):
            with self.subTest(label=label, how=how):
                self.assertEqual(self.s.js(label, "window.oldDocument = true; setTimeout(() => { for (;;) {} }, 0);"
                                                  " return 1;"), ("ok", 1))
                self.reloads(label, how)


if __name__ == "__main__":
    unittest.main()
