"""A host run by an ordinary user under a low process limit (`ulimit -u`):
an agent that asks for more message boxes than the user may start threads
for leaves the host running and able to open windows.

The limit binds only users without the privilege to pass it, so the host
runs as a user id of the test's own, which no other process has: what it
counts is the host's tasks alone."""

import os
import pwd
import resource
import shutil
import subprocess
import tempfile
import unittest

from agent_harness import TEST_FRONTEND, Host, wait_for
from private_bus import _CONFIG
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


def free_user_id():
    """A user id that names no account and runs no process."""
    busy = set()
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                busy.add(os.stat("/proc/" + name).st_uid)
            except OSError:
                pass
    for uid in range(61000 + os.getpid() % 3000, 65000):
        if uid not in busy:
            try:
                pwd.getpwuid(uid)
            except KeyError:
                return uid
    raise unittest.SkipTest("no free user id between 61000 and 65000")


def chown_tree(path, uid):
    for folder, dirs, names in os.walk(path):
        os.lchown(folder, uid, uid)
        for name in dirs + names:
            os.lchown(os.path.join(folder, name), uid, uid)


def as_user(uid, nproc=None):
    """A preexec function: the child drops to `uid`, under `nproc` if given."""
    def drop():
        os.setgroups([])
        os.setgid(uid)
        if nproc is not None:
            resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
        os.setuid(uid)
    return drop


class LowProcessLimit(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the host as a user of its own")
        self.uid = free_user_id()
        folder = os.path.join(os.environ["MB_BINARY_DIR"], "e2e-agent")
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=folder) as frontend:
            shutil.copytree(TEST_FRONTEND, frontend, dirs_exist_ok=True)
            os.makedirs(os.path.join(frontend, "src"))
            with open(os.path.join(frontend, "src", "pet.html"), "w") as f:
                f.write(PET_PAGE)
            self.host = Host("nproc", frontend=frontend)
        self.bus = None
        root = self.host.root
        # A copy, not the link to the build's executable: the tree changes owner.
        os.unlink(self.host.executable)
        shutil.copy2(os.environ["MARROWBAY"], self.host.executable)
        home = os.path.join(root, "home")
        runtime = os.path.join(root, "run")
        bus_dir = os.path.join(root, "bus")
        for folder in (home, bus_dir):
            os.makedirs(folder)
        os.makedirs(runtime, mode=0o700)
        with open(os.path.join(bus_dir, "bus.conf"), "w") as f:
            f.write(_CONFIG.format(dir=bus_dir))
        chown_tree(root, self.uid)
        for folder in (os.path.dirname(root),):
            os.chmod(folder, os.stat(folder).st_mode | 0o055)
        # The user's own session bus: a bus lets only its own user in.
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + os.path.join(bus_dir, "bus.conf"), "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, preexec_fn=as_user(self.uid))
        address = self.bus.stdout.readline().strip()
        self.assertTrue(address, "dbus-daemon gave no address")
        self.host.env.update({
            "DBUS_SESSION_BUS_ADDRESS": address,
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
        })

    def tearDown(self):
        try:
            self.host.close()
        finally:
            if self.bus:
                self.bus.terminate()
                self.bus.wait()
                self.bus.stdout.close()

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
