"""The executable's entry: helper-mode dispatch, the libraries each role
maps, the desktop role wherever the executable is copied, the startup trace
and the exit statuses of the run sequence."""
import glob
import os
import re
import resource
import shutil
import subprocess
import tempfile
import time
import unittest

from image_files import fixture
from private_bus import tool
from waits import STUCK_AFTER
from x_windows import find_window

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


def run(args, env=None, stdin=b"", timeout=STUCK_AFTER):
    return subprocess.run([MARROWBAY, *args], input=stdin, capture_output=True, timeout=timeout,
                          env=own_env(env))


def start_desktop(args, env):
    return subprocess.Popen([MARROWBAY, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=own_env(env))


def bus_name_owner_pid(name):
    reply = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name],
        capture_output=True, text=True, timeout=STUCK_AFTER)
    words = reply.stdout.split()
    return int(words[-1]) if reply.returncode == 0 and words[-2:-1] == ["uint32"] else None


def wait_until(condition, proc, seconds=STUCK_AFTER):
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


# The desktop toolkit and what it brings: none of these may be loaded by a
# helper mode.
TOOLKIT = re.compile(r"(^|/)lib(gtk|gdk|webkit|javascriptcore|soup|glib-2|gobject-2|gio-2|gmodule|cairo|pango|"
                     r"harfbuzz|atk|epoxy|X11|xcb|wayland|EGL|GL|gst)[^/]*$")


def loaded_files(args, stdin, tmp, until=None):
    """Runs the executable with the loader's file log; returns (process, the
    paths it loaded). With `until`, the process is stopped once that trace
    line shows, instead of waiting for it to end."""
    log = os.path.join(tmp, "ld")
    env = {**os.environ, "LD_DEBUG": "files", "LD_DEBUG_OUTPUT": log}
    if until is None:
        done = subprocess.run([MARROWBAY, *args], input=stdin, capture_output=True, timeout=60, env=env)
    else:
        trace = os.path.join(tmp, "trace")
        done = subprocess.Popen([MARROWBAY, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env={**env, "PINEWELL_STARTUP_TRACE": trace})
        try:
            assert wait_for_line(trace, until, done), "the desktop role did not start"
        finally:
            done.kill()
            done.wait()
    files = set()
    for path in glob.glob(log + ".*"):
        with open(path, errors="replace") as f:
            files.update(re.findall(r"file=(\S+) \[", f.read()))
    return done, files


class LoadedLibraries(unittest.TestCase):
    def test_helper_modes_load_no_toolkit_library(self):
        with tempfile.TemporaryDirectory() as tmp:
            jpeg = os.path.join(tmp, "photo.jpg")
            fixture("jpeg", 64, 48, jpeg)
            resize = ('{"path":"%s","operations":[{"type":"resize","width":20}]}' % jpeg).encode()
            cases = [
                (["--image-operation"], resize, 0, "libjpeg"),
                (["--image-operation"], b"{}", 1, "libpng"),
                (["--file-icon"], b"{}", 1, "libpng"),
                (["--legacy-key"], b"", 1, "libdbus-1"),
            ]
            for args, stdin, status, expected in cases:
                with self.subTest(args=args, stdin=stdin), tempfile.TemporaryDirectory() as run_dir:
                    done, files = loaded_files(args, stdin, run_dir)
                    self.assertEqual(done.returncode, status, done.stderr)
                    # The log is real: it names a library the mode does use.
                    self.assertTrue(any(expected in f for f in files), files)
                    self.assertEqual(sorted(f for f in files if TOOLKIT.search(f)), [])

    def test_the_desktop_role_loads_the_toolkit(self):
        # The same log for the desktop role: the check above can see the toolkit.
        with tempfile.TemporaryDirectory() as tmp:
            _, files = loaded_files([], b"", tmp, until=" host-enter\n")
            names = {os.path.basename(f) for f in files if TOOLKIT.search(f)}
            self.assertTrue(any(n.startswith("libgtk-3") for n in names), files)
            self.assertTrue(any(n.startswith("libwebkit2gtk-4.1") for n in names), files)


class PlacedAlone(unittest.TestCase):
    """The executable copied alone into each layout the resource-directory
    rules know starts its desktop role: the startup window shows, and so does
    the message that no engine runtime is installed there."""

    def layout(self, root, kind):
        if kind == "beside lib/Marrowbay":
            os.makedirs(os.path.join(root, "lib", "Marrowbay"))
            return os.path.join(root, "bin")
        if kind == "lib/Marrowbay a link":
            os.makedirs(os.path.join(root, "elsewhere"))
            os.makedirs(os.path.join(root, "lib"))
            os.symlink(os.path.join(root, "elsewhere"), os.path.join(root, "lib", "Marrowbay"))
            return os.path.join(root, "bin")
        if kind == "no lib/Marrowbay":
            return os.path.join(root, "bin")
        return os.path.join(root, kind)

    def test_each_layout_shows_the_startup_window_and_its_message(self):
        for kind in ("beside lib/Marrowbay", "target", "target/debug", "lib/Marrowbay a link", "no lib/Marrowbay"):
            with self.subTest(layout=kind), tempfile.TemporaryDirectory() as root:
                folder = self.layout(root, kind)
                os.makedirs(folder, exist_ok=True)
                program = shutil.copy2(MARROWBAY, os.path.join(folder, "marrowbay"))
                env = {**os.environ, "PINEWELL_DATA_DIR": os.path.join(root, "data")}
                env.pop("APPDIR", None)
                env.pop("APPIMAGE", None)
                proc = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
                try:
                    self.assertIsNotNone(find_window("Marrowbay"), "no startup window")
                    self.assertIsNotNone(find_window("Marrowbay \u00b7 Startup failed"), "no message")
                finally:
                    proc.kill()
                    proc.wait()

    def test_a_desktop_part_that_cannot_load_exits_1_with_one_line(self):
        # Too little address space for the toolkit, enough for the entry.
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (96 << 20, 96 << 20))

        done = subprocess.run([MARROWBAY], capture_output=True, timeout=60, preexec_fn=limit)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr.decode(), r"^Marrowbay could not load its desktop part: [^\n]+\n$")
        self.assertEqual(done.stdout, b"")
        # The helper modes start under the same limit.
        icon = subprocess.run([MARROWBAY, "--file-icon"], input=b"{}", capture_output=True, timeout=60,
                              preexec_fn=limit)
        self.assertEqual((icon.returncode, icon.stderr), (1, b"Missing icon path\n"))


def memory_file_mappings(pid):
    """The address ranges of the process's mappings of memory files."""
    with open("/proc/%d/maps" % pid) as maps:
        return [line.split()[0] for line in maps if "/memfd:" in line]


def change_refusal(path):
    """How the memory file at path refuses a writer: the error of each of open
    for writing, a write and a shrink, or None where one went through."""
    try:
        fd = os.open(path, os.O_RDWR)
    except OSError as error:
        return error.errno
    try:
        refusals = []
        for attempt in (lambda: os.pwrite(fd, b"\0", 4096), lambda: os.ftruncate(fd, 4096)):
            try:
                attempt()
                refusals.append(None)
            except OSError as error:
                refusals.append(error.errno)
        return refusals
    finally:
        os.close(fd)


def unshared(args, setup):
    """Runs the executable in mount and pid namespaces of its own after the
    shell commands in setup; None where this machine cannot make them."""
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    probe = subprocess.run(["unshare", *user, "--mount", "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        return None
    script = setup + ' && exec "$@"'
    return subprocess.run(["unshare", *user, "--mount", "--pid", "--fork", "--mount-proc", "sh", "-c", script,
                           "sh", MARROWBAY, *args], capture_output=True, timeout=60, env=own_env())


class SealedParts(unittest.TestCase):
    def test_no_process_can_change_the_code_the_host_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            trace = os.path.join(tmp, "trace")
            proc = start_desktop([], {"PINEWELL_STARTUP_TRACE": trace})
            try:
                self.assertTrue(wait_for_line(trace, " host-enter\n", proc))
                # No descriptor of the host names a memory file.
                fds = "/proc/%d/fd" % proc.pid
                targets = [os.readlink(os.path.join(fds, n)) for n in os.listdir(fds)
                           if os.path.exists(os.path.join(fds, n))]
                self.assertEqual([t for t in targets if t.startswith("/memfd:")], [])
                # Its mapped code is there, sealed against every writer.
                mappings = memory_file_mappings(proc.pid)
                self.assertTrue(mappings, "the desktop part is not mapped from a memory file")
                for mapping in mappings:
                    refusal = change_refusal("/proc/%d/map_files/%s" % (proc.pid, mapping))
                    self.assertNotIn(None, refusal if isinstance(refusal, list) else [refusal], mapping)
                self.assertIsNotNone(find_window("Marrowbay"), "no startup window")
                self.assertIsNone(proc.poll())
            finally:
                proc.kill()
                proc.wait()

    def test_without_proc_a_part_fails_with_one_line(self):
        for args, name in (([], "desktop"), (["--legacy-key"], "legacy-key")):
            with self.subTest(part=name):
                done = unshared(args, "mount -t tmpfs none /proc")
                if done is None:
                    self.skipTest("no mount namespace here")
                self.assertEqual((done.returncode, done.stdout), (1, b""), done.stderr)
                self.assertEqual(done.stderr.decode(),
                                 "Marrowbay could not load its %s part: /proc is not mounted\n" % name)

    def test_a_part_written_before_its_seal_never_runs(self):
        # This build of the executable writes into each part's memory file
        # from another process just before the seal.
        racing = tool("marrowbay_racing_seal")
        for args, name in (([], "desktop"), (["--legacy-key"], "legacy-key")):
            with self.subTest(part=name), tempfile.TemporaryDirectory() as tmp:
                trace = os.path.join(tmp, "trace")
                proc = subprocess.Popen([racing, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=own_env({"PINEWELL_STARTUP_TRACE": trace}))
                try:
                    ran = wait_until(lambda: os.path.exists(trace), proc)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                    out, err = proc.communicate()
                self.assertFalse(ran, "the written part ran")
                self.assertEqual(err.decode(), "Marrowbay could not load its %s part: the memory file was changed "
                                 "before it was sealed\n" % name)
                self.assertEqual((proc.returncode, out), (1, b""))

    def test_a_part_loads_where_memory_files_may_not_be_executed(self):
        done = unshared(["--legacy-key"], "echo 2 > /proc/sys/vm/memfd_noexec")
        if done is None or b"memfd_noexec" in done.stderr:
            self.skipTest("vm.memfd_noexec cannot be set here")
        # The part ran: no Secret Service or wallet answers on this bus.
        self.assertEqual((done.returncode, done.stderr),
                         (1, b"The original protected credential key is unavailable.\n"))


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
