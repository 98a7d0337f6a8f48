"""One desktop application per identifier on the session bus: a second launch
hands over and exits; an isolated profile has a bus name of its own."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from private_bus import PrivateBus, tool
from siphash_reference import profile_path_hash
from waits import STUCK_AFTER

MARROWBAY = os.environ["MARROWBAY"]
IDENTIFIER = "app.marrowbay.desktop"
INTERFACE = "org.SingleInstance.DBus"
MARKER = '{"kind":"marrowbay-qualification-profile","schema":1,"synthetic":true}'


def qualification_identifier(canonical):
    return "%s.qualification%016x" % (IDENTIFIER, profile_path_hash(canonical.encode()))


def object_path(name):
    return "/" + name.replace(".", "/").replace("-", "_")


class SingleInstance(unittest.TestCase):
    def setUp(self):
        self.bus = PrivateBus()
        self.addCleanup(self.bus.close)
        self.procs = []
        self.addCleanup(self._stop_all)
        self.tmp = tempfile.mkdtemp(prefix="mb-shell-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # Keep the engine's data away from the real profile.
        # No accessibility bus on the private bus: keep GTK from warning about it.
        self.env = {**self.bus.env, "PINEWELL_DATA_DIR": os.path.join(self.tmp, "data"), "NO_AT_BRIDGE": "1"}

    def _stop_all(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()

    def start(self, *args, env=None):
        proc = subprocess.Popen([MARROWBAY, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env or self.env)
        self.procs.append(proc)
        return proc

    def run_second(self, *args, env=None, cwd=None):
        return subprocess.run([MARROWBAY, *args], capture_output=True, text=True, timeout=60,
                              env=env or self.env, cwd=cwd)

    def wait_owned(self, name, proc):
        deadline = time.monotonic() + STUCK_AFTER
        while time.monotonic() < deadline:
            if self.bus.name_has_owner(name):
                return
            if proc.poll() is not None:
                self.fail("first instance ended: %r" % proc.stderr.read())
            time.sleep(0.1)
        self.fail(name + " was never owned")

    def gdbus(self, *args):
        return subprocess.run(["gdbus", *args], capture_output=True, text=True, timeout=STUCK_AFTER, env=self.env)

    def profile(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path)
        with open(os.path.join(path, "marrowbay-qualification-profile.json"), "w") as f:
            f.write(MARKER)
        return os.path.realpath(path)

    def test_second_launch_hands_over_and_exits_0(self):
        name = IDENTIFIER + ".SingleInstance"
        first = self.start()
        self.wait_owned(name, first)

        second = self.run_second("--anything", "file.txt")
        self.assertEqual((second.returncode, second.stderr), (0, ""))
        self.assertIsNone(first.poll(), "the first instance keeps running")

        # From a working directory that no longer exists the hand-over still works.
        gone = subprocess.run(["sh", "-c", 'mkdir -p d && cd d && rmdir ../d && exec "$0"', MARROWBAY],
                              cwd=self.tmp, env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual((gone.returncode, gone.stderr), (0, ""))
        self.assertIsNone(first.poll())

    def test_exported_object_and_its_method(self):
        name = IDENTIFIER + ".SingleInstance"
        first = self.start()
        self.wait_owned(name, first)
        path = object_path(name)
        self.assertEqual(path, "/app/marrowbay/desktop/SingleInstance")

        introspected = self.gdbus("introspect", "--session", "--dest", name, "--object-path", path)
        self.assertEqual(introspected.returncode, 0, introspected.stderr)
        self.assertIn("interface " + INTERFACE, introspected.stdout)
        self.assertRegex(introspected.stdout, r"ExecuteCallback\(in\s+as argv,\s*in\s+s cwd\);")

        called = self.gdbus("call", "--session", "--dest", name, "--object-path", path,
                            "--method", INTERFACE + ".ExecuteCallback", "['a', 'b']", "/tmp")
        self.assertEqual((called.returncode, called.stdout.strip()), (0, "()"), called.stderr)

        wrong = self.gdbus("call", "--session", "--dest", name, "--object-path", path,
                           "--method", INTERFACE + ".ExecuteCallback", "'only-a-string'")
        self.assertNotEqual(wrong.returncode, 0)

        props = self.gdbus("call", "--session", "--dest", name, "--object-path", path,
                           "--method", "org.freedesktop.DBus.Properties.GetAll", INTERFACE)
        self.assertEqual((props.returncode, props.stdout.strip()), (0, "(@a{sv} {},)"), props.stderr)
        self.assertIsNone(first.poll())

    def test_isolated_profile_owns_a_name_of_its_own(self):
        normal = self.start()
        self.wait_owned(IDENTIFIER + ".SingleInstance", normal)

        profile = self.profile("qualify")
        isolated_name = qualification_identifier(profile) + ".SingleInstance"
        self.assertRegex(isolated_name, r"\.qualification[0-9a-f]{16}\.SingleInstance$")
        isolated = self.start("--isolated-profile", profile)
        self.wait_owned(isolated_name, isolated)
        self.assertIsNone(normal.poll())

        # The same profile by another spelling hands over to the isolated one.
        again = self.run_second("--isolated-profile", profile + "/../qualify/")
        self.assertEqual((again.returncode, again.stderr), (0, ""))
        self.assertIsNone(isolated.poll())

        # Another profile neither hands over nor is handed over to.
        other = self.profile("other")
        other_proc = self.start("--isolated-profile", other)
        self.wait_owned(qualification_identifier(other) + ".SingleInstance", other_proc)

        # A normal launch still hands over to the normal instance.
        plain = self.run_second()
        self.assertEqual((plain.returncode, plain.stderr), (0, ""))

    def test_failed_hand_over_reports_and_exits_1(self):
        name = IDENTIFIER + ".SingleInstance"
        self.bus.start_service([tool("bus_name_holder"), name])
        second = self.run_second()
        self.assertEqual(second.returncode, 1)
        prefix = ("Could not start Marrowbay: failed to initialize plugin `single-instance`: "
                  "failed to forward arguments to the running instance: ")
        self.assertTrue(second.stderr.startswith(prefix), second.stderr)
        self.assertTrue(second.stderr.endswith("\n") and second.stderr.count("\n") == 1, second.stderr)
        self.assertGreater(len(second.stderr), len(prefix) + 1)

    def test_without_a_session_bus_every_launch_runs(self):
        env = {**self.env, "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmp, "no-bus")}
        trace = os.path.join(self.tmp, "trace")
        env["PINEWELL_STARTUP_TRACE"] = trace
        first = self.start(env=env)
        second = self.start(env=env)

        def pids_at(step):
            if not os.path.exists(trace):
                return set()
            with open(trace) as f:
                return {int(line.split()[0]) for line in f if line.endswith(" %s\n" % step)}

        # Past the single-instance check, each runs its own start-up.
        deadline = time.monotonic() + STUCK_AFTER
        while pids_at("backend-enter") != {first.pid, second.pid} and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(pids_at("backend-enter"), {first.pid, second.pid})
        self.assertIsNone(first.poll(), first.stderr.read1() if first.poll() is not None else "")
        self.assertIsNone(second.poll(), second.stderr.read1() if second.poll() is not None else "")


if __name__ == "__main__":
    unittest.main()
