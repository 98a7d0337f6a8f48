"""docs/releases.md, followed as written: its shell steps and the script it
says to save, run in order, make a signed update release that the real host
boots on trial and confirms on "update-ready"; an agent that ends before it
confirmed leaves a trial that the next start rolls back. A step done wrong
(another key, the pretty manifest signed, a file changed after signing, a
folder not named after its version) is refused at the start with the
reason. The release whose agent is the example agent of
docs/agent-protocol.md confirms itself and answers its page.
"""
import json
import os
import re
import signal
import subprocess
import unittest

from agent_harness import FAKE_AGENT, FAKE_AGENT_DIR, TEST_FRONTEND, Host, stage_runtime, wait_for
from x_windows import x_clipboard_text

DOCS = os.path.join(os.environ["MB_SOURCE_DIR"], "docs")
BASELINE = "1.0.0"
FAILED_START = "Could not start Marrowbay: "


def doc_text(name):
    with open(os.path.join(DOCS, name), encoding="utf-8") as f:
        return f.read()


def release_doc():
    """The shell steps of docs/releases.md in order, and the files it says to save."""
    text = doc_text("releases.md")
    steps = re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M)
    saved = dict(re.findall(r"Save this as `([^`]+)`:\s*```python\n(.*?)^```", text, re.S | re.M))
    assert len(steps) >= 3 and "openssl genpkey" in steps[0], "the key pair is no longer the first step"
    assert saved, "the doc no longer says which script to save"
    return steps[0], "\n".join(steps[1:]), saved


def example_agent():
    """The example agent of docs/agent-protocol.md."""
    found = re.findall(r"^```python\n(#!.*?)^```", doc_text("agent-protocol.md"), re.S | re.M)
    assert len(found) == 1, "the protocol doc no longer has one example agent"
    return found[0]


def mutated(script, old, new):
    assert old in script, "the doc no longer has %r" % old
    return script.replace(old, new)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


# A release agent made of more than one file: its code lies under data/.
FAKE_RELEASE_AGENT = '#!/bin/sh\nexec /usr/bin/python3 "$(dirname "$0")/../data/fake_agent.py" "$@"\n'

# Asks the example agent for "ping" and leaves the answer on the clipboard.
PING_PAGE = """<!doctype html><meta charset="utf-8"><script>
const api = window.__MARROWBAY__;
api.invoke("desktop_invoke", { channel: "pinewell:invoke", method: "ping", args: {} })
  .then((value) => api.invoke("text_clipboard", { action: "write", text: "answered " + value }));
</script>"""


class DocRelease:
    """A host whose runtime pins the key the doc's first step makes, and an
    engine build for the doc's steps to release."""

    def __init__(self, test, name, engine):
        self.test = test
        self.host = Host(name, stage=False)
        self.closed = False
        test.addCleanup(self.close)
        self.work = os.path.join(self.host.root, "work")
        os.makedirs(self.work)
        self.keys_step, self.release_steps, self.saved = release_doc()
        self.run(self.keys_step)
        stage_runtime.stage(self.host.runtime, FAKE_AGENT, TEST_FRONTEND,
                            os.path.join(self.work, "keys", "update-public.pem"), BASELINE,
                            {"agent/fake_agent.py": os.path.join(FAKE_AGENT_DIR, "fake_agent.py")})
        self.engine = os.path.join(self.work, "engine-build")
        for rel, (text, mode) in engine.items():
            write(os.path.join(self.engine, rel), text, mode)
        for name, text in self.saved.items():
            write(os.path.join(self.work, name), text)
        self.storage = self.host.storage_root()

    def close(self):
        if not self.closed:
            self.closed = True
            self.host.close()

    def run(self, script):
        env = dict(os.environ, PINEWELL_DATA_DIR=self.host.data_dir, RUNTIME=self.host.runtime)
        if hasattr(self, "engine"):
            env["ENGINE"] = self.engine
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=self.work, env=env,
                              capture_output=True, text=True, timeout=120)
        self.test.assertEqual(done.returncode, 0, "a documented step failed:\n%s\n%s" % (script, done.stderr))

    def staged(self):
        """(version, release folder) of the one staged pointer."""
        names = os.listdir(os.path.join(self.storage, "staged"))
        self.test.assertEqual(len(names), 1, names)
        with open(os.path.join(self.storage, "staged", names[0])) as f:
            pointer = json.load(f)
        self.test.assertEqual(names[0], pointer["version"] + ".json")
        return pointer["version"], os.path.join(self.storage, "releases", pointer["directory"])

    def pointer(self, name):
        path = os.path.join(self.storage, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def backups(self):
        return sorted(os.listdir(os.path.join(self.storage, "backups")))

    def start_again(self):
        self.host.process.send_signal(signal.SIGTERM)
        self.host.process.wait(30)
        self.host._stderr.close()
        self.host.start()


FAKE_ENGINE = {
    "frontend/index.html": (open(os.path.join(TEST_FRONTEND, "index.html")).read(), 0o644),
    "agent/engine-agent": (FAKE_RELEASE_AGENT, 0o755),
    "data/fake_agent.py": (open(os.path.join(FAKE_AGENT_DIR, "fake_agent.py")).read(), 0o644),
}


class ReleaseDoc(unittest.TestCase):
    def test_the_documented_release_boots_on_trial_and_update_ready_makes_it_active(self):
        d = DocRelease(self, "release-doc", FAKE_ENGINE)
        d.run(d.release_steps)
        version, folder = d.staged()
        self.assertNotEqual(version, BASELINE)
        self.assertEqual(d.pointer("pending.json"), {"version": version})

        agent = d.host.start().accept_agent()
        self.addCleanup(agent.close)
        bootstrap = agent.read()
        self.assertEqual((bootstrap["type"], bootstrap["version"]), ("bootstrap", version))
        self.assertEqual(os.path.realpath(bootstrap["root"]), os.path.realpath(folder))
        self.assertEqual(os.path.realpath(agent.start_info()["cwd"]), os.path.realpath(folder))
        trial = d.pointer("trial.json")
        self.assertEqual(trial["version"], version)
        self.assertEqual(trial["previous"], None)
        self.assertIsNone(d.pointer("pending.json"))
        self.assertEqual(d.backups(), [trial["backup"]])
        self.assertTrue(trial["backup"].startswith(version + "-"))

        ready = agent.host("update-ready", {"version": version}, id=7)
        self.assertEqual(ready, {"id": 7, "type": "host-result", "value": {"ready": True, "version": version}})
        self.assertEqual(d.pointer("active.json")["version"], version)
        self.assertEqual(d.pointer("active.json")["directory"], os.path.basename(folder))
        self.assertIsNone(d.pointer("trial.json"))
        self.assertEqual(d.backups(), [])

    def test_a_trial_whose_agent_ends_unconfirmed_is_rolled_back_at_the_next_start(self):
        d = DocRelease(self, "release-doc-rollback", FAKE_ENGINE)
        d.run(d.release_steps)
        version, _ = d.staged()
        settings = os.path.join(d.host.data_dir, "settings.json")
        write(settings, '{"before": "the trial"}\n')

        agent = d.host.start().accept_agent()
        self.assertEqual(agent.read()["version"], version)
        # What the release on trial does to the profile before it ends.
        write(settings, '{"written": "by the trial"}\n')
        write(os.path.join(d.host.data_dir, "workspace.json"), "{}\n")
        agent.command("exit 3")
        agent.close()
        self.assertTrue(wait_for(lambda: "The agent service ended with exit status 3." in d.host.stderr(), 30),
                        d.host.stderr())
        self.assertEqual(d.pointer("trial.json")["version"], version)

        d.start_again()
        agent = d.host.accept_agent()
        self.addCleanup(agent.close)
        self.assertEqual(agent.read()["version"], BASELINE)
        with open(settings) as f:
            self.assertEqual(f.read(), '{"before": "the trial"}\n')
        self.assertFalse(os.path.exists(os.path.join(d.host.data_dir, "workspace.json")))
        for name in ("trial.json", "active.json", "pending.json"):
            self.assertIsNone(d.pointer(name), name)
        self.assertEqual(d.backups(), [])

    def test_a_step_done_wrong_is_refused_at_the_start_with_its_reason(self):
        cases = [
            ("signed with a key the runtime does not pin",
             lambda d, steps: mutated(steps, "-inkey keys/update-signing.pem", "-inkey other-keys/update-signing.pem"),
             "Select verified native runtime: signature is missing or not trusted"),
            ("the pretty manifest signed instead of its canonical bytes",
             lambda d, steps: mutated(steps, "-in manifest.canonical", "-in manifest.json"),
             "Select verified native runtime: signature is missing or not trusted"),
            ("a file of the release changed after signing",
             lambda d, steps: steps + '\nprintf x >> "$STORAGE/releases/$RELEASE/frontend/index.html"\n',
             "Select verified native runtime: invalid update metadata: file size/type/mode mismatch: "
             "frontend/index.html"),
            ("a release folder not named after its version",
             lambda d, steps: mutated(steps, "RELEASE=$VERSION-1", "RELEASE=build-1"),
             "Select verified native runtime: invalid update metadata: release pointer does not match signed "
             "version"),
        ]
        for name, wrong, reason in cases:
            with self.subTest(name):
                d = DocRelease(self, "release-doc-wrong", FAKE_ENGINE)
                d.run(mutated(d.keys_step, "keys", "other-keys"))
                d.run(wrong(d, d.release_steps))
                d.host.start()
                failed = wait_for(lambda: FAILED_START in d.host.stderr() and d.host.stderr(), 60)
                self.assertIn(FAILED_START + reason + "\n", failed or d.host.stderr())
                # Nothing is deleted: the next start fails the same way.
                self.assertIsNotNone(d.pointer("pending.json"))
                self.assertIsNone(d.pointer("trial.json"))
                self.assertEqual(d.backups(), [])
                d.close()

    def test_the_example_agent_confirms_its_release_and_answers_its_page(self):
        d = DocRelease(self, "release-doc-example", {
            "frontend/index.html": (PING_PAGE, 0o644),
            "agent/engine-agent": (example_agent(), 0o755),
        })
        d.run(d.release_steps)
        version, _ = d.staged()
        d.host.start()
        confirmed = wait_for(lambda: (d.pointer("active.json") or {}).get("version"), 60)
        self.assertEqual(confirmed, version, d.host.stderr())
        self.assertTrue(wait_for(lambda: x_clipboard_text() == "answered pong", 30), x_clipboard_text())


if __name__ == "__main__":
    unittest.main()
