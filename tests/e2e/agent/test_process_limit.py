"""A host run by an ordinary user under a low process limit (`ulimit -u`):
an agent that asks for more message boxes than the user may start threads
for leaves the host running and able to open windows.

The limit binds only users without the privilege to pass it, so the host
runs as a user id of the test's own, which no other process has: what it
counts is the host's tasks alone."""

import os
import shutil
import subprocess
import tempfile
import unittest

from agent_harness import TEST_FRONTEND, Host, wait_for
from ordinary_user import UserSetup, as_user, free_user_id, require_root
from x_windows import x_windows_named

LIMIT = 400
BOXES = 500
BOX_TITLE = "nproc-box"
# A pet page that says it runs.
PET_PAGE = """<!doctype html>
<meta charset="utf-8">
<script>
window.__MARROWBAY__.invoke("desktop_invoke", { channel: "pinewell:pet", method: "pet-ready", args: {} });
</script>
"""


class LowProcessLimit(unittest.TestCase):
    def setUp(self):
        require_root(self)
        self.uid = free_user_id()
        folder = os.path.join(os.environ["MB_BINARY_DIR"], "e2e-agent")
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=folder) as frontend:
            shutil.copytree(TEST_FRONTEND, frontend, dirs_exist_ok=True)
            os.makedirs(os.path.join(frontend, "src"))
            with open(os.path.join(frontend, "src", "pet.html"), "w") as f:
                f.write(PET_PAGE)
            self.host = Host("nproc", frontend=frontend)
        try:
            self.user = UserSetup(self.host, self.uid)
        except BaseException:
            self.host.close()
            raise

    def tearDown(self):
        try:
            self.host.close()
        finally:
            self.user.close()

    def start_host(self):
        host = self.host
        host._stderr = open(host.stderr_path, "wb")
        host.process = subprocess.Popen([host.executable], env=host.env, cwd=host.root, stdout=subprocess.DEVNULL,
                                        stderr=host._stderr, preexec_fn=as_user(self.uid, LIMIT))

    def test_more_message_boxes_than_processes_leave_the_host_running_and_opening_windows(self):
        self.start_host()
        agent = self.host.accept_agent()
        try:
            agent.read()  # bootstrap
            agent.open_main_window()
            ready = agent.read_until(lambda m: m.get("type") == "invoke" and m.get("method") == "page-ready")
            agent.send({"type": "result", "id": ready["id"], "value": True})
            for number in range(1, BOXES + 1):
                agent.send({"type": "host", "id": number, "method": "error-dialog",
                            "args": {"title": BOX_TITLE, "message": "box %d" % number}})
            # Every box is either open or refused at once.
            refused = {}

            def settled():
                while True:
                    try:
                        message = agent.read(timeout=0.2)
                    except TimeoutError:
                        break
                    if message.get("type") == "host-result" and 1 <= message.get("id", 0) <= BOXES:
                        refused[message["id"]] = message
                    else:
                        agent.skipped.append(message)
                return len(refused) + len(x_windows_named(BOX_TITLE)) >= BOXES
            self.assertTrue(wait_for(settled, timeout=240, interval=0.5),
                            "%d refused, %d open; host %s; standard error:\n%s" % (
                                len(refused), len(x_windows_named(BOX_TITLE)),
                                "running" if self.host.running() else "ended with %s" % self.host.process.poll(),
                                self.host.stderr()[-3000:]))
            self.assertTrue(refused, "the limit refused no box")
            self.assertEqual({m.get("error") for m in refused.values()},
                             {"failed to spawn thread: Resource temporarily unavailable"})
            # A new window opens and its page runs.
            try:
                self.assertEqual(agent.host("window-create", {"window": "pet-1"}, id=9001).get("value"), True)
                self.assertEqual(agent.host("window-op", {"window": "pet-1", "op": "show"}, id=9002).get("value"),
                                 True)
                pet = agent.read_until(lambda m: m.get("type") == "invoke" and m.get("method") == "pet-ready",
                                       timeout=120)
                self.assertEqual(pet["window"], "pet-1")
                agent.send({"type": "result", "id": pet["id"], "value": True})
                self.assertEqual(agent.host("window-geometry", None, id=9003).get("type"), "host-result")
            except (EOFError, TimeoutError) as error:
                self.fail("%s; %d boxes refused; host %s; standard error:\n%s" % (
                    error, len(refused), "running" if self.host.running() else
                    "ended with %s" % self.host.wait(10), self.host.stderr()[-3000:]))
            self.assertTrue(self.host.running(), self.host.stderr()[-3000:])
        finally:
            agent.close()


if __name__ == "__main__":
    unittest.main()
