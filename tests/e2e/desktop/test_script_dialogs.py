"""A page's alert(), confirm() and prompt() show WebKit's own dialog, one turn
of the host's loop after the page asks, and the user's answer reaches the
page; also when several pages open theirs at once."""
import subprocess
import time
import unittest

from desktop_session import STUCK_AFTER, Session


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


if __name__ == "__main__":
    unittest.main()
