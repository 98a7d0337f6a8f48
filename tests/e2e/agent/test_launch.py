"""Launching the agent service: trace, bootstrap, process setup, failed starts
and the vault key."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from agent_harness import FAKE_AGENT_DIR, Host, same_size_edit, wait_for
from private_bus import tool

LAUNCH_STEPS = [
    "host-enter", "backend-enter", "locate-runtime", "locate-profile", "verify-runtime",
    "read-runtime-inventory", "read-runtime-trust", "construct-update-runtime", "select-runtime",
    "runtime-selected", "read-vault-key", "read-display-layout", "spawn-agent", "agent-spawned",
]
BOOTSTRAP_KEYS = ["baselineRoot", "environment", "executable", "hostPid", "masterKey", "monitors",
                  "packaged", "profile", "root", "type", "version"]


class Launch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host("launch", env={"NODE_OPTIONS": "--inspect", "ELECTRON_RUN_AS_NODE": "1",
                                       "PINEWELL_DESKTOP_HOST": "inherited", "SHELL": "/bin/test-shell",
                                       "LANGUAGE": "fr:de", "LC_ALL": None, "LC_MESSAGES": None,
                                       "LANG": "ja_JP.UTF-8"})
        cls.host.start()
        cls.agent = cls.host.accept_agent()
        cls.bootstrap_line = cls.agent.read_line()
        cls.bootstrap = json.loads(cls.bootstrap_line)
        cls.info = cls.agent.start_info()

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.host.close()

    def test_trace_steps_in_order_with_the_host_pid(self):
        steps = wait_for(lambda: len(self.host.trace_steps()) >= len(LAUNCH_STEPS) and self.host.trace_steps())
        self.assertEqual([step for _, step in steps], LAUNCH_STEPS)
        self.assertEqual({pid for pid, _ in steps}, {str(self.host.process.pid)})

    def test_bootstrap_members_and_their_wire_order(self):
        keys = list(json.loads(self.bootstrap_line, object_pairs_hook=lambda pairs: [k for k, _ in pairs]))
        self.assertEqual(keys, BOOTSTRAP_KEYS)
        b = self.bootstrap
        runtime = os.path.realpath(self.host.runtime)
        self.assertEqual(b["type"], "bootstrap")
        self.assertEqual(b["root"], os.path.join(runtime, "payload"))
        self.assertEqual(b["baselineRoot"], runtime)
        self.assertEqual(b["profile"], self.host.data_dir)
        self.assertEqual(os.path.realpath(b["executable"]), os.path.realpath(self.host.executable))
        self.assertEqual(b["version"], "1.0.0")
        self.assertIs(b["packaged"], True)
        self.assertEqual(b["hostPid"], self.host.process.pid)
        self.assertIsNone(b["masterKey"])  # no Secret Service on this bus
        # Xvfb's one screen of 1280x1024 at scale 1.
        self.assertEqual(b["monitors"], [{"id": 0, "scaleFactor": 1.0,
                                          "workArea": {"height": 1024, "width": 1280, "x": 0, "y": 0}}])
        self.assertIn(b'"workArea":{"height":1024,"width":1280,"x":0,"y":0}', self.bootstrap_line)
        env = b["environment"]
        self.assertEqual(list(env), ["architecture", "os", "shell", "systemLanguages", "tools", "version"])
        self.assertEqual((env["os"], env["architecture"], env["shell"]), ("Linux", "x64", "/bin/test-shell"))
        self.assertEqual(env["systemLanguages"], ["fr", "de", "ja_JP.UTF-8"])
        self.assertIn("python3", env["tools"])

    def test_agent_process_environment_and_setup(self):
        info = self.info
        self.assertEqual(info["cwd"], self.bootstrap["root"])
        self.assertEqual(info["argv"][1:], [])  # start_agent.sh passed on no argument
        self.assertEqual(info["pgid"], info["pid"])  # a process group of its own
        env = info["env"]
        self.assertEqual(env["PINEWELL_DATA_DIR"], self.host.data_dir)
        self.assertEqual(env["PINEWELL_DESKTOP_HOST"], "gtk")
        self.assertNotIn("NODE_OPTIONS", env)
        self.assertNotIn("ELECTRON_RUN_AS_NODE", env)
        self.assertEqual(env["FAKE_AGENT_DIR"], self.host.agent_dir)  # the rest is inherited
        # No standard signal ignored (SIGPIPE is back to default) and nothing blocked. The C
        # library's two internal real-time signals (32, 33) are its own business.
        self.assertEqual(int(info["signals"]["SigIgn"], 16) & 0x7FFFFFFF, 0)
        self.assertEqual(int(info["signals"]["SigBlk"], 16), 0)
        # Only the standard streams and what python opened itself (the listing's own fd).
        self.assertEqual({fd: target for fd, target in info["open_fds"].items() if int(fd) > 2}, {})

    def test_the_vault_key_is_never_in_the_trace(self):
        with open(self.host.trace) as f:
            self.assertNotIn("masterKey", f.read())


class FailedStart(unittest.TestCase):
    def test_missing_runtime_is_reported_on_stderr_and_in_a_message_box(self):
        host = Host("nort", stage=False)
        try:
            # The resource folder exists, its runtime does not.
            os.makedirs(os.path.join(host.root, "lib", "Marrowbay"))
            host.start()
            line = wait_for(lambda: "Could not start" in host.stderr() and host.stderr())
            runtime = os.path.join(host.root, "lib", "Marrowbay", "runtime")
            self.assertIn("Could not start Marrowbay: Locate runtime resources at %s: "
                          "No such file or directory (os error 2)\n" % runtime, line)
            steps = [s for _, s in host.trace_steps()]
            self.assertEqual(steps, ["host-enter", "backend-enter", "locate-runtime", "backend-start-failed"])
            found = wait_for(lambda: subprocess.run(
                ["xdotool", "search", "--name", "Startup failed"], capture_output=True, text=True).stdout.strip())
            self.assertTrue(found, "no message box titled with the failed start")
            self.assertTrue(host.running())  # the startup window stays until the user closes it
        finally:
            host.close()

    def test_unspawnable_agent_names_program_and_folder(self):
        host = Host("nox")
        try:
            agent = os.path.join(host.root, "bad-agent")
            # A bad interpreter line: exec fails although the file checks pass.
            with open(agent, "w") as f:
                f.write("#!/nonexistent/interpreter\n")
            import stage_runtime
            stage_runtime.stage(host.runtime + ".new", agent, os.path.join(host.runtime, "payload", "frontend"),
                                os.path.join(host.keys, "update-public.pem"))
            os.rename(host.runtime, host.runtime + ".old")
            os.rename(host.runtime + ".new", host.runtime)
            host.start()
            text = wait_for(lambda: "Could not start" in host.stderr() and host.stderr())
            payload = os.path.join(os.path.realpath(host.runtime), "payload")
            self.assertIn("Could not start Marrowbay: Start native agent at %s/agent/pinewell-agent "
                          "(working directory %s): No such file or directory (os error 2)\n" % (payload, payload),
                          text)
            self.assertEqual([s for _, s in host.trace_steps()][-2:], ["spawn-agent", "backend-start-failed"])
        finally:
            host.close()


class LinkedFolders(unittest.TestCase):
    def test_links_above_the_data_directory_and_the_runtime_are_followed(self):
        host = Host("linked")
        try:
            # A linked home folder, and the runtime's lib folder reached through a
            # link as /lib is on merged-/usr systems.
            os.makedirs(os.path.join(host.root, "real-home"))
            os.symlink("real-home", os.path.join(host.root, "home"))
            os.rename(os.path.join(host.root, "lib"), os.path.join(host.root, "usr-lib"))
            os.symlink("usr-lib", os.path.join(host.root, "lib"))
            data_dir = os.path.join(host.root, "home", "data")
            host.env["PINEWELL_DATA_DIR"] = data_dir
            host.start()
            agent = host.accept_agent()
            bootstrap = agent.read()
            self.assertEqual(bootstrap["profile"], data_dir)
            self.assertEqual(agent.start_info()["env"]["PINEWELL_DATA_DIR"], data_dir)
            self.assertTrue(os.path.isdir(os.path.join(host.root, "real-home", "data", "code-updates")))
            agent.close()
        finally:
            host.close()

    def test_a_linked_data_directory_itself_is_refused(self):
        host = Host("linkeddata")
        try:
            os.makedirs(os.path.join(host.root, "elsewhere"))
            data_dir = os.path.join(host.root, "data-link")
            os.symlink("elsewhere", data_dir)
            host.env["PINEWELL_DATA_DIR"] = data_dir
            host.start()
            text = wait_for(lambda: "Could not start" in host.stderr() and host.stderr())
            self.assertIn("Could not start Marrowbay: invalid update metadata: runtime root contains a "
                          "non-directory or reparse point: %s\n" % data_dir, text)
        finally:
            host.close()


def rewrite_in_place(path, text):
    """Rewrites the file where it is. Should the host hold a read lease on it,
    an open for writing waits until the host lets the file go; the first try,
    which does not wait, has then already broken the lease, and the rewrite
    waits on a thread, which is returned (None when the rewrite is done)."""
    def rewrite(fd):
        with os.fdopen(fd, "w") as f:
            f.write(text)

    try:
        fd = os.open(path, os.O_WRONLY | os.O_TRUNC | os.O_NONBLOCK)
    except BlockingIOError:
        thread = threading.Thread(target=lambda: rewrite(os.open(path, os.O_WRONLY | os.O_TRUNC)))
        thread.start()
        return thread
    rewrite(fd)
    return None


class AgentSwap(unittest.TestCase):
    def test_an_agent_changed_after_its_check_never_runs(self):
        for how in ("renamed over", "rewritten in place"):
            with self.subTest(how=how):
                host = Host("swap")
                try:
                    calls, hold = os.path.join(host.root, "secret-calls"), os.path.join(host.root, "release")
                    # The vault-key read blocks in this Secret Service until the test is done.
                    host.bus.start_service([tool("fake_secret_service"), "--log", calls, "--hold", hold, "k"])
                    host.start()
                    self.assertTrue(wait_for(lambda: os.path.exists(calls)), "no vault-key read")
                    agent = os.path.join(host.runtime, "payload", "agent", "pinewell-agent")
                    marker = os.path.join(host.root, "swapped-agent-ran")
                    swapped = "#!/bin/sh\necho ran > '%s'\n" % marker
                    time.sleep(0.05)  # a change within the clock tick of the check would keep its times
                    rewriting = None
                    if how == "renamed over":
                        with open(agent + ".new", "w") as f:
                            f.write(swapped)
                        os.chmod(agent + ".new", 0o755)
                        os.rename(agent + ".new", agent)
                    else:
                        rewriting = rewrite_in_place(agent, swapped)
                    # The swap came after the check and before the start.
                    self.assertIn("runtime-selected", [s for _, s in host.trace_steps()])
                    self.assertNotIn("spawn-agent", [s for _, s in host.trace_steps()])
                    open(hold, "w").close()
                    text = wait_for(lambda: "Could not start" in host.stderr() and host.stderr())
                    self.assertTrue(text, "no failed start; standard error:\n" + host.stderr())
                    payload = os.path.join(os.path.realpath(host.runtime), "payload")
                    self.assertIn("Could not start Marrowbay: Start native agent at %s/agent/pinewell-agent "
                                  "(working directory %s): agent changed after it was verified\n"
                                  % (payload, payload), text)
                    if rewriting:
                        rewriting.join(timeout=60)
                        self.assertFalse(rewriting.is_alive(), "the host kept the agent's file")
                    self.assertFalse(os.path.exists(marker))
                finally:
                    host.close()


class WritersNearTheAgent(unittest.TestCase):
    """Other programs open the agent's file for writing while the host waits
    for a Secret Service that answers 2 s after each call."""

    def start_with_slow_secret_service(self, name):
        host = Host(name)
        calls = os.path.join(host.root, "secret-calls")
        host.bus.start_service([tool("fake_secret_service"), "--log", calls, "--delay", "2000", "k"])
        host.start()
        self.assertTrue(wait_for(lambda: os.path.exists(calls)), "no vault-key read")
        return host, os.path.join(host.runtime, "payload", "agent", "pinewell-agent")

    def assert_not_held_up(self, host, action):
        began = time.monotonic()
        action()
        # Well before the Secret Service answers: the host did not keep the writer waiting.
        self.assertLess(time.monotonic() - began, 1.0, "the writer waited for the host")
        self.assertNotIn("spawn-agent", [s for _, s in host.trace_steps()])

    def test_an_open_for_writing_that_changes_nothing_is_not_held_up_and_the_agent_starts(self):
        host, agent = self.start_with_slow_secret_service("openwrite")
        try:
            self.assert_not_held_up(host, lambda: open(agent, "ab").close())  # printf '' >> agent
            conn = host.accept_agent()
            self.assertEqual(conn.read()["type"], "bootstrap")
            conn.close()
            self.assertNotIn("Could not start", host.stderr())
        finally:
            host.close()

    def test_a_same_size_edit_is_not_held_up_and_the_agent_is_refused(self):
        host, agent = self.start_with_slow_secret_service("sizeedit")
        try:
            self.assert_not_held_up(host, lambda: same_size_edit(agent))
            text = wait_for(lambda: "Could not start" in host.stderr() and host.stderr())
            self.assertTrue(text, "no failed start; standard error:\n" + host.stderr())
            payload = os.path.join(os.path.realpath(host.runtime), "payload")
            self.assertIn("Could not start Marrowbay: Start native agent at %s/agent/pinewell-agent "
                          "(working directory %s): agent changed after it was verified\n" % (payload, payload), text)
            self.assertNotIn("agent-spawned", [s for _, s in host.trace_steps()])
        finally:
            host.close()


class AgentOnFuse(unittest.TestCase):
    """The runtime reached through a FUSE mount (bindfs) that keeps the
    file's times for a minute: a write in the folder behind the mount breaks
    no lease and changes no time the host sees."""

    @unittest.skipUnless(shutil.which("bindfs") and os.path.exists("/dev/fuse"), "bindfs is not installed")
    def test_an_agent_edited_behind_the_mount_during_the_start_is_refused(self):
        host = Host("fuse")
        behind = host.runtime + "-behind"
        os.rename(host.runtime, behind)
        os.makedirs(host.runtime)
        mounted = subprocess.run(["bindfs", "-o", "attr_timeout=60,entry_timeout=60", behind, host.runtime],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            host.close()
            self.skipTest("bindfs cannot mount here: " + mounted.stderr.strip())
        try:
            calls = os.path.join(host.root, "secret-calls")
            host.bus.start_service([tool("fake_secret_service"), "--log", calls, "--delay", "2000", "k"])
            host.start()
            self.assertTrue(wait_for(lambda: os.path.exists(calls)), "no vault-key read")
            same_size_edit(os.path.join(behind, "payload", "agent", "pinewell-agent"))
            text = wait_for(lambda: "Could not start" in host.stderr() and host.stderr())
            self.assertTrue(text, "the edited agent was started; start-up steps %s" % host.trace_steps())
            self.assertIn("agent changed after it was verified\n", text)
            self.assertNotIn("agent-spawned", [s for _, s in host.trace_steps()])
        finally:
            host.close()
            subprocess.run(["umount", "-l", host.runtime], capture_output=True)


SELF_FINDING = os.path.join(os.environ["MB_SOURCE_DIR"], "tests", "tools", "self_finding_agents")


class AgentsThatFindThemselves(unittest.TestCase):
    """Agents see their release file as their own: their path, their
    neighbours and a copy of themselves started by that path."""

    def run_agent(self, name, agent, beside):
        beside = [os.path.join(SELF_FINDING, n) for n in beside] + [os.path.join(FAKE_AGENT_DIR, "fake_agent.py")]
        host = Host(name, agent=agent, beside_agent=beside)
        try:
            host.start()
            conn = host.accept_agent()
            self.assertEqual(conn.read()["type"], "bootstrap")
            conn.close()
            folder = host.agent_dir
            records = [n for n in os.listdir(folder) if n.startswith("self-")]
            self.assertEqual(len(records), 1, records)
            with open(os.path.join(folder, records[0])) as f:
                seen = json.load(f)
            release_file = os.path.join(os.path.realpath(host.runtime), "payload", "agent", "pinewell-agent")
            return seen, release_file
        finally:
            host.close()

    def test_a_python_agent_imports_its_neighbour_and_starts_a_copy_of_itself(self):
        seen, release_file = self.run_agent("python-self", os.path.join(SELF_FINDING, "python_agent.py"),
                                            ["neighbour.py"])
        self.assertEqual((seen["file"], seen["argv0"]), (release_file, release_file))
        self.assertEqual(seen["copy"], "hello from beside\n")

    def test_a_compiled_agent_starts_itself_again_through_proc_self_exe(self):
        seen, release_file = self.run_agent("elf-self", tool("reexec_agent"), [])
        self.assertEqual(seen, {"exe": release_file, "argv0": release_file, "copy": "again"})

    @unittest.skipUnless(shutil.which("node"), "node is not installed")
    def test_a_node_agent_requires_its_neighbour_and_starts_a_copy_of_itself(self):
        seen, release_file = self.run_agent("node-self", os.path.join(SELF_FINDING, "node_agent.js"),
                                            ["neighbour.js"])
        self.assertEqual((seen["file"], seen["argv0"]), (release_file, release_file))
        self.assertEqual(seen["copy"], "hello from beside\n")


def in_memory(pid, needle):
    """True when the bytes appear in a writable private mapping of the process. Mappings
    over 256 MiB are passed over: WebKit reserves tens of GiB it never touches, while the
    host's own allocations live in the C library's heap and arenas."""
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if not fields[1].startswith("rw") or fields[1][3] != "p" or end - start > 256 << 20:
                continue
            tail = b""
            for at in range(start, end, 1 << 24):
                try:
                    mem.seek(at)
                    chunk = tail + mem.read(min(1 << 24, end - at))
                except (OSError, OverflowError, ValueError):
                    break
                if needle in chunk:
                    return True
                tail = chunk[-len(needle):]
    return False


# The C library picks its copy routines, and so the registers a copy of the key
# passes through, by CPU: as it is, without AVX-512, and with SSE2 alone.
CPU_VARIANTS = [None, "glibc.cpu.hwcaps=-AVX512F,-AVX512VL,-AVX512BW,-AVX512DQ,-AVX512CD",
                "glibc.cpu.hwcaps=-AVX512F,-AVX512VL,-AVX512BW,-AVX512DQ,-AVX512CD,-AVX2,-AVX,-ERMS,-FSRM"]


class VaultKey(unittest.TestCase):
    def assert_no_copy(self, host, key):
        self.assertEqual(len(key), 44)
        # A freed block's first bytes are reused by the allocator; the rest of a copy stays.
        tail = key[16:].encode()
        self.assertTrue(wait_for(lambda: not in_memory(host.process.pid, tail)),
                        "the vault key is still in the host's memory")

    def test_the_host_keeps_no_copy_once_the_bootstrap_is_written(self):
        for tunables in CPU_VARIANTS:
            with self.subTest(cpu=tunables):
                host = Host("vaultwipe", keyring=True, env={"GLIBC_TUNABLES": tunables})
                try:
                    host.start()
                    agent = host.accept_agent()
                    self.assert_no_copy(host, agent.read()["masterKey"])
                    agent.close()
                finally:
                    host.close()

    def test_a_launch_that_ends_without_an_agent_keeps_no_copy(self):
        agents = os.path.join(os.environ["MB_BINARY_DIR"], "e2e-agent")
        os.makedirs(agents, exist_ok=True)
        cases = [("spawn fails", "#!/nonexistent/interpreter\n", "Could not start Marrowbay: Start native agent"),
                 ("agent ends at once", "#!/bin/sh\nexit 0\n", "agent-spawned")]
        for how, script, sign in cases:
            for tunables in CPU_VARIANTS:
                with self.subTest(how=how, cpu=tunables), tempfile.NamedTemporaryFile("w", dir=agents) as agent:
                    agent.write(script)
                    agent.flush()
                    host = Host("vaultfail", agent=agent.name, keyring=True, env={"GLIBC_TUNABLES": tunables})
                    try:
                        host.start()
                        self.assertTrue(wait_for(lambda: sign in host.stderr() + str(host.trace_steps())),
                                        host.stderr())
                        time.sleep(0.5)  # past the launch's end
                        self.assertTrue(host.running(), host.stderr())
                        key = host.bus.secret_tool("lookup", "service", "Pinewell Live", "account", "native-vault-v1")
                        self.assert_no_copy(host, key.stdout)
                    finally:
                        host.close()

    def test_created_once_stored_and_sent_again(self):
        host = Host("vault", keyring=True)
        try:
            keys = []
            for _ in range(2):
                host.start()
                agent = host.accept_agent()
                keys.append(agent.read()["masterKey"])
                agent.command("exit 0")
                agent.close()
                host.process.terminate()
                host.wait()
            self.assertEqual(len(keys[0]), 44)
            self.assertTrue(keys[0].endswith("="))
            self.assertEqual(keys[0], keys[1])
            stored = host.bus.secret_tool("lookup", "service", "Pinewell Live", "account", "native-vault-v1")
            self.assertEqual(stored.stdout, keys[0])
            self.assertNotIn(keys[0], host.stderr())
            with open(host.trace) as f:
                self.assertNotIn(keys[0], f.read())
        finally:
            host.close()


if __name__ == "__main__":
    unittest.main()
