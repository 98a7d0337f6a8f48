"""The executable's entry: helper-mode dispatch, the startup trace and the
exit statuses of the run sequence."""
import os
import subprocess
import tempfile
import time
import unittest

MARROWBAY = os.environ["MARROWBAY"]
BUS_NAME = "app.marrowbay.desktop.SingleInstance"

_scratch = tempfile.TemporaryDirectory(prefix="mb-entry-")


def own_env(extra=None):
    """The caller's environment with a home and data directory of this
    test's own, so no run reads or writes the real user's files."""
    home = os.path.join(_scratch.name, "home")
    return {**os.environ, "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "PINEWELL_DATA_DIR": os.path.join(_scratch.name, "data"), **(extra or {})}


def run(args, env=None, stdin=b"", timeout=30):
    return subprocess.run([MARROWBAY, *args], input=stdin, capture_output=True, timeout=timeout,
                          env=own_env(env))


def start_desktop(args, env):
    return subprocess.Popen([MARROWBAY, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=own_env(env))


def bus_name_owner_pid(name):
    reply = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name],
        capture_output=True, text=True, timeout=10)
    words = reply.stdout.split()
    return int(words[-1]) if reply.returncode == 0 and words[-2:-1] == ["uint32"] else None


def wait_until(condition, proc, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def wait_for_line(path, needle, proc):
    def written():
        if not os.path.exists(path):
            return False
        with open(path) as f:
            return needle in f.read()
    return wait_until(written, proc)


class HelperModes(unittest.TestCase):
    def test_file_icon_mode_always_fails_with_one_line(self):
        cases = [
            (b'{"path":"/usr/bin/env"}',
             "File icons are not available on this platform; use the installed desktop icon path\n"),
            (b"{}", "Missing icon path\n"),
        ]
        for stdin, stderr in cases:
            with self.subTest(stdin=stdin):
                done = run(["--file-icon"], stdin=stdin)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.decode(), stderr)
                self.assertEqual(done.stdout, b"")

    def test_only_an_exact_first_argument_selects_a_helper_mode(self):
        # Each of these starts the desktop application instead, which writes
        # its trace step; a helper mode would end at once without it.
        for args in (["--FILE-ICON"], ["--file-icon "], ["x", "--file-icon"], ["--file-icon=1"]):
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                trace = os.path.join(tmp, "trace")
                proc = start_desktop(args, {"PINEWELL_STARTUP_TRACE": trace})
                try:
                    self.assertTrue(wait_for_line(trace, " host-enter\n", proc), proc.stderr.read1() if proc.poll() is not None else b"")
                finally:
                    proc.kill()
                    proc.wait()


class RunSequence(unittest.TestCase):
    def test_refused_isolated_profile_exits_1_and_leaves_the_trace_alone(self):
        with tempfile.TemporaryDirectory() as tmp:
            trace = os.path.join(tmp, "trace")
            with open(trace, "w") as f:
                f.write("1 earlier\n")
            done = run(["--isolated-profile", "relative/dir"], env={"PINEWELL_STARTUP_TRACE": trace})
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stderr.decode(),
                             "Marrowbay isolated launch refused: The isolated profile must be absolute.\n")
            with open(trace) as f:
                self.assertEqual(f.read(), "1 earlier\n")

    def test_trace_appends_one_line_with_the_process_id(self):
        with tempfile.TemporaryDirectory() as tmp:
            trace = os.path.join(tmp, "trace")
            with open(trace, "w") as f:
                f.write("1 earlier\n")
            proc = start_desktop([], {"PINEWELL_STARTUP_TRACE": trace})
            try:
                self.assertTrue(wait_for_line(trace, " host-enter\n", proc))
            finally:
                proc.kill()
                proc.wait()
            with open(trace) as f:
                self.assertEqual(f.read(), f"1 earlier\n{proc.pid} host-enter\n")

    def test_unwritable_trace_does_not_stop_start_up(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A directory cannot be opened for appending; start-up goes on and
            # reaches the single-instance bus name.
            proc = start_desktop([], {"PINEWELL_STARTUP_TRACE": tmp})
            try:
                self.assertTrue(wait_until(lambda: bus_name_owner_pid(BUS_NAME) == proc.pid, proc),
                                proc.stderr.read1() if proc.poll() is not None else b"")
            finally:
                proc.kill()
                proc.wait()
            self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        _scratch.cleanup()
