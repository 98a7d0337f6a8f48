"""docs/page-api.md, called as written: every example row of the doc is one
call a page of the real host makes, in the doc's order, with the doc's
arguments, and the answer must be the doc's (an "e.g." answer its form).
Every command the doc lists has an example, so none goes untried.

A window that is neither "main" nor a pet may call nothing that would carry
an outcome back (desktop_invoke and events are refused to it), so its page
runs its rows by itself when it loads and sends each outcome as an image
address, which reaches the agent as an "asset" request."""
import json
import os
import re
import shutil
import tempfile
import unittest
import urllib.parse

from desktop_session import FRONTEND, Session

DOC = os.path.join(os.environ["MB_SOURCE_DIR"], "docs", "page-api.md")
EXAMPLE_HEADER = ["window", "command", "args", "answer"]
REFERENCE_HEADER = ["command", "args (default)", "answer", "errors"]
OUTCOME_PREFIX = "pinewell-image://localhost/outcome/"
# How long one answer may take: about a stuck host, not a slow one.
STUCK = 120.0


def cells(row):
    """A table row's cells; "\\|" is a pipe inside a cell."""
    parts = re.split(r"(?<!\\)\|", row.strip())[1:-1]
    return [part.strip().replace("\\|", "|") for part in parts]


def tables(text):
    """(section heading, header, rows) for every table of the doc."""
    section, found, block = "", [], []
    for line in text.splitlines() + [""]:
        if line.startswith("|"):
            block.append(cells(line))
            continue
        if block:
            found.append((section, block[0], block[2:]))
            block = []
        if line.startswith("## ") or line.startswith("### "):
            section = line.lstrip("#").strip().replace("`", "")
    return found


def command_key(section, name):
    if ":" in name or not section.startswith("plugin:"):
        return name
    return section + "|" + name


def parse_answer(cell):
    rejected = re.fullmatch(r'rejects "(.*)"', cell)
    if rejected:
        return "error", rejected.group(1)
    example = re.fullmatch(r"(e\.g\. )?`(.*)`", cell)
    assert example, "an answer the test cannot read: %r" % cell
    return ("like" if example.group(1) else "ok"), json.loads(example.group(2))


def read_doc():
    """The documented commands, those of them that take "label", and the
    example calls in the doc's order: (window, key, args, (kind, value), the
    row as written)."""
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    documented, labelled, examples = {}, [], []
    for section, header, rows in tables(text):
        if header == REFERENCE_HEADER:
            for row in rows:
                names = re.findall(r"`([^`]+)`", row[0])
                assert names, "a reference row that names no command: %r" % row
                for name in names:
                    documented.setdefault(section, []).append(command_key(section, name))
                    if row[1].startswith('"label"'):
                        labelled.append(command_key(section, name))
        elif header == EXAMPLE_HEADER:
            for row in rows:
                window, command, args, answer = row
                keys = documented.get(section, []) if command == "every one" else [
                    command_key(section, re.fullmatch(r"`([^`]+)`", command).group(1))]
                assert keys, "an example of no command: %r" % row
                args_json = re.fullmatch(r"`(.*)`", args)
                assert args_json, "arguments the test cannot read: %r" % row
                for key in keys:
                    examples.append((window, key, json.loads(args_json.group(1)), parse_answer(answer), row))
    # The application commands have a section each, and no reference table.
    application = text.split("## Application commands", 1)[1].split("\n## ", 1)[0]
    listed = [key for keys in documented.values() for key in keys]
    listed += re.findall(r"^### `([a-z_]+)`$", application, re.M)
    return listed, labelled, examples


def same_form(value, example):
    """Whether value has the example's form: the same JSON types, the same
    members, every item of a list like the example's first; a text that
    is not empty, absolute where the example's is."""
    if isinstance(example, str):
        # A path stands for a path.
        return isinstance(value, str) and bool(value) and value.startswith("/") == example.startswith("/")
    if isinstance(example, bool) or example is None:
        return type(value) is type(example)
    if isinstance(example, (int, float)):
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if isinstance(example, list):
        return isinstance(value, list) and (not example or all(same_form(item, example[0]) for item in value))
    return (isinstance(value, dict) and sorted(value) == sorted(example)
            and all(same_form(value[name], example[name]) for name in example))


# Runs the rows of one window in its page and sends each outcome out.
SELF_RUNNING_PAGE = """<script>
(async () => {
  if (window.__PINEWELL_WINDOW__ !== %(label)s) return;
  const api = window.__MARROWBAY__;
  const calls = %(calls)s;
  const sent = (window.outcomeImages = []);
  for (const [index, [command, args]] of calls.entries()) {
    let outcome;
    try { outcome = { ok: true, value: await api.invoke(command, args) }; }
    catch (error) { outcome = { ok: false, error: String(error) }; }
    const image = new Image();  // kept, so that its load is not collected with it
    image.src = %(prefix)s + index + "?" + encodeURIComponent(JSON.stringify(outcome));
    sent.push(image);
  }
})();
</script>
"""

SELF_RUNNING = "settings"


def frontend_with_self_running_rows(folder, calls):
    """The desktop test frontend, whose main page runs `calls` when it is
    loaded in the window SELF_RUNNING."""
    shutil.copytree(FRONTEND, folder)
    with open(os.path.join(folder, "index.html"), "a", encoding="utf-8") as f:
        f.write(SELF_RUNNING_PAGE % {"label": json.dumps(SELF_RUNNING), "calls": json.dumps(calls),
                                     "prefix": json.dumps(OUTCOME_PREFIX)})


class PageApiDoc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.documented, cls.labelled, cls.examples = read_doc()
        cls.self_running = [e for e in cls.examples if e[0] == SELF_RUNNING]
        with tempfile.TemporaryDirectory() as scratch:
            frontend = os.path.join(scratch, "frontend")
            frontend_with_self_running_rows(frontend, [[key, args] for _, key, args, _, _ in cls.self_running])
            cls.s = Session("page-api-doc", frontend=frontend)
        try:
            cls.s.open_window("main")
            cls.s.open_window("pet-1", {"width": 100, "height": 100})
        except Exception:
            cls.s.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def call(self, label, key, args):
        """One page call, answered as the doc's agent answers: ("ok", value)
        or ("error", text)."""
        tag = self.s.js_start(label, "return await api.invoke(%s, %s);" % (json.dumps(key), json.dumps(args)))
        while True:
            message = self.s.next(lambda m: m.get("type") == "invoke", STUCK, answer_invokes=False)
            method, reply = message["method"], {"type": "result", "id": message["id"]}
            if method == "ping":
                reply["value"] = {"pong": True}
            elif method in ("js-result", "page-ready", "saw-event"):
                reply["value"] = True
            else:
                reply["error"] = "Unknown method"
            self.s.agent.send(reply)
            if method == "js-result" and message["args"]["tag"] == tag:
                outcome = message["args"]
                return ("ok", outcome["value"]) if outcome["ok"] else ("error", outcome["error"])

    def check(self, outcome, answer, row):
        kind, expected = answer
        if kind == "like":
            self.assertEqual(outcome[0], "ok", row)
            self.assertTrue(same_form(outcome[1], expected), "%r answered %r" % (row, outcome[1]))
        else:
            self.assertEqual(outcome, answer, row)

    def test_every_documented_command_has_an_example(self):
        tried = {key for _, key, _, _, _ in self.examples}
        self.assertGreater(len(self.documented), 90)
        self.assertEqual([key for key in self.documented if key not in tried], [])

    def test_every_command_that_takes_a_label_refuses_one_of_another_type(self):
        # As "How calls fail" says for a text argument; none answers about
        # the caller's own window instead. A null label is no label.
        self.assertGreater(len(self.labelled), 20)
        wrong = [(5, "a number"), ([], "a sequence"), (True, "a boolean"), ({"label": "main"}, "a map")]
        for index, key in enumerate(self.labelled):
            value, kind = wrong[index % len(wrong)]
            with self.subTest(key=key, label=value):
                self.assertEqual(self.call("pet-1", key, {"label": value}), (
                    "error", "invalid args `label` for command `%s`: invalid type: %s, expected a string" % (key, kind)))
                if key != "plugin:window|internal_toggle_maximize":
                    self.assertEqual(self.call("pet-1", key, {"label": None}), self.call("pet-1", key, {}))

    def test_examples_of_the_main_and_pet_windows(self):
        rows = [e for e in self.examples if e[0] != SELF_RUNNING]
        self.assertTrue({"main", "pet-1"} >= {e[0] for e in rows}, "windows the test does not open")
        for label, key, args, answer, row in rows:
            with self.subTest(row=" | ".join(row)):
                self.check(self.call(label, key, args), answer, row)

    def test_examples_of_another_window(self):
        self.assertTrue(self.self_running)
        self.s.ok("window-create", {"window": SELF_RUNNING}, STUCK)
        self.s.ok("window-op", {"window": SELF_RUNNING, "op": "show"}, STUCK)
        outcomes = {}
        while len(outcomes) < len(self.self_running):
            asset = self.s.next(lambda m: m.get("type") == "asset" and m["url"].startswith(OUTCOME_PREFIX), STUCK)
            self.s.agent.send({"type": "result", "id": asset["id"], "value": {"status": 204}})
            index, _, query = asset["url"][len(OUTCOME_PREFIX):].partition("?")
            outcomes[int(index)] = json.loads(urllib.parse.unquote(query))
        for index, (_, _, _, answer, row) in enumerate(self.self_running):
            outcome = outcomes[index]
            with self.subTest(row=" | ".join(row)):
                self.check(("ok", outcome["value"]) if outcome["ok"] else ("error", outcome["error"]), answer, row)


if __name__ == "__main__":
    unittest.main()
