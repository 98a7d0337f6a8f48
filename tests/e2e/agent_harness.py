"""Runs the real host against a staged runtime whose agent the test drives.

Each Host gets a folder of its own under the build tree: bin/marrowbay (a
hard link to the built executable, so the resource-directory rule finds
lib/Marrowbay/runtime beside it), the runtime staged from an agent and a
frontend, a data directory, a startup trace, and a private session bus.
The fake agent (tests/tools/fake_agent) connects back to the test's socket.
"""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from private_bus import PrivateBus
from waits import STUCK_AFTER, wait_for  # noqa: F401

SOURCE = os.environ["MB_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "sample-engine"))
import stage_runtime  # noqa: E402

FAKE_AGENT_DIR = os.path.join(SOURCE, "tests", "tools", "fake_agent")
FAKE_AGENT = os.path.join(FAKE_AGENT_DIR, "start_agent.sh")
TEST_FRONTEND = os.path.join(SOURCE, "tests", "e2e", "agent", "frontend")
SAMPLE_AGENT = os.path.join(SOURCE, "sample-engine", "agent", "pinewell-agent.py")
SAMPLE_FRONTEND = os.path.join(SOURCE, "sample-engine", "frontend")


def _link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def _listen(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)
    return listener


class AgentConn:
    """One connected fake agent: the host's lines in, framed commands out."""

    def __init__(self, sock, folder):
        self.sock = sock
        self.folder = folder
        self._buffer = b""
        self.skipped = []

    def read_line(self, timeout=STUCK_AFTER):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no line from the host")
            self.sock.settimeout(left)
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("the host closed the agent's input")
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line

    def read(self, timeout=STUCK_AFTER):
        return json.loads(self.read_line(timeout))

    def read_until(self, predicate, timeout=STUCK_AFTER):
        """The first message that satisfies predicate, also among those an
        earlier call skipped; the others are kept for later calls."""
        for index, message in enumerate(self.skipped):
            if predicate(message):
                return self.skipped.pop(index)
        deadline = time.monotonic() + timeout
        while True:
            message = self.read(max(0.1, deadline - time.monotonic()))
            if predicate(message):
                return message
            self.skipped.append(message)

    def input_closed(self, timeout=STUCK_AFTER):
        """True once the host has closed the agent's standard input."""
        try:
            while True:
                self.read_line(timeout)
        except EOFError:
            return True

    def write_raw(self, data):
        # Without the last read's deadline: a short one would fail a large
        # write that the agent takes its time to pass on.
        self.sock.settimeout(None)
        self.sock.sendall(b"data %d\n" % len(data) + data)

    def send(self, message):
        self.write_raw(json.dumps(message, separators=(",", ":")).encode() + b"\n")

    def command(self, text):
        self.sock.settimeout(None)
        self.sock.sendall(text.encode() + b"\n")

    def host(self, method, args=None, id=None, timeout=STUCK_AFTER):
        """A host request and its host-result."""
        self.send({"type": "host", "id": id, "method": method, "args": args})
        return self.read_until(lambda m: m.get("type") == "host-result" and m.get("id") == id, timeout)

    def last_host(self, method, args=None, id=None, timeout=STUCK_AFTER):
        """A request after which the host ends this agent: its host-result, or
        None when the agent was ended before it could pass the answer on (the
        host kills it at once, its answer still unread in the pipe)."""
        try:
            return self.host(method, args, id, timeout)
        except EOFError:
            return None

    def confirm_start(self, version):
        """Confirms this agent's start as an engine does: "update-ready" naming
        the bootstrap's version, answered as confirmed."""
        check_confirmed(outcome(self.host("update-ready", {"version": version}, id=90000)), version)

    def open_main_window(self):
        assert "value" in self.host("window-create", {"window": "main"}, id=90001), "window-create failed"
        assert "value" in self.host("window-op", {"window": "main", "op": "show"}, id=90002), "show failed"

    def start_info(self, pid=None, timeout=STUCK_AFTER):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            names = [n for n in os.listdir(self.folder) if n.startswith("start-") and n.endswith(".json")]
            if pid is not None:
                names = [n for n in names if n == "start-%d.json" % pid]
            if names:
                # The newest start, not the highest name: "start-1000" sorts before "start-855".
                newest = max(names, key=lambda n: os.stat(os.path.join(self.folder, n)).st_mtime_ns)
                with open(os.path.join(self.folder, newest)) as f:
                    return json.load(f)
            time.sleep(0.05)
        raise TimeoutError("the fake agent recorded no start")

    def close(self):
        self.sock.close()


class Host:
    def __init__(self, name, agent=FAKE_AGENT, frontend=TEST_FRONTEND, keyring=False, env=None,
                 runtime_version="1.0.0", stage=True, beside_agent=()):
        base = os.path.join(os.environ["MB_BINARY_DIR"], "e2e-agent")
        os.makedirs(base, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix=name + "-", dir=base)
        self.bus = PrivateBus()
        if keyring:
            self.bus.start_keyring()
        os.makedirs(os.path.join(self.root, "bin"))
        self.executable = os.path.join(self.root, "bin", "marrowbay")
        _link_or_copy(os.environ["MARROWBAY"], self.executable)
        self.runtime = os.path.join(self.root, "lib", "Marrowbay", "runtime")
        self.keys = os.path.join(self.root, "keys")
        if stage:
            public = stage_runtime.make_key_pair(self.keys)
            # Files staged in the agent's folder: the fake agent, whenever it is the one started.
            extra = {"agent/" + os.path.basename(path): path for path in beside_agent}
            if agent == FAKE_AGENT:
                extra["agent/fake_agent.py"] = os.path.join(FAKE_AGENT_DIR, "fake_agent.py")
            stage_runtime.stage(self.runtime, agent, frontend, public, runtime_version, extra)
        self.data_dir = os.path.join(self.root, "data")
        self.trace = os.path.join(self.root, "trace.txt")
        self.agent_dir = os.path.join(self.root, "agent")
        os.makedirs(self.agent_dir)
        self.socket_path = os.path.join(self.root, "agent.sock")
        self.listener = _listen(self.socket_path)
        self.env = dict(self.bus.env)
        self.env.update({
            "PINEWELL_DATA_DIR": self.data_dir,
            "PINEWELL_STARTUP_TRACE": self.trace,
            "FAKE_AGENT_DIR": self.agent_dir,
            "FAKE_AGENT_SOCKET": self.socket_path,
            "LANGUAGE": "en",
        })
        for name, value in (env or {}).items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        self.process = None
        self.stderr_path = os.path.join(self.root, "stderr.txt")

    def move_to(self, base):
        """Moves this host's folder, before the host starts, to a new folder
        in `base`: every path of its own, in its fields and its environment,
        follows, and the agent's socket listens at its new place."""
        assert self.process is None, "a started host cannot move"
        old = self.root
        new = tempfile.mkdtemp(prefix=os.path.basename(old) + "-", dir=base)
        shutil.copytree(old, new, symlinks=True, dirs_exist_ok=True,
                        ignore=lambda folder, names: [n for n in names if os.path.join(folder, n) == self.socket_path])

        def moved(value):
            if isinstance(value, str) and (value == old or value.startswith(old + os.sep)):
                return new + value[len(old):]
            return value
        for name, value in list(vars(self).items()):
            setattr(self, name, moved(value))
        self.env = {name: moved(value) for name, value in self.env.items()}
        self.listener.close()
        self.listener = _listen(self.socket_path)
        shutil.rmtree(old, ignore_errors=True)

    def storage_root(self):
        """The update storage of the staged runtime in the data directory."""
        with open(os.path.join(self.runtime, "native-runtime.json")) as f:
            family = json.load(f)["runtimeFamily"]
        return os.path.join(self.data_dir, "code-updates", "native-" + family)

    def stage_update(self, version, frontend):
        """A release of `version` signed with the runtime's key, staged and
        pending, so that the next start tries it: its agent runs the fake
        agent, its frontend is `frontend`. Returns the storage root."""
        with open(os.path.join(self.runtime, "native-runtime.json")) as f:
            descriptor = json.load(f)
        storage = self.storage_root()
        for name in ("staging", "releases", "staged", "backups", "downloads"):
            os.makedirs(os.path.join(storage, name), mode=0o700, exist_ok=True)
        os.chmod(os.path.join(self.data_dir, "code-updates"), 0o700)
        os.chmod(storage, 0o700)
        directory = version + "-release"
        release = os.path.join(storage, "releases", directory)
        shutil.copytree(frontend, os.path.join(release, "frontend"))
        agent = os.path.join(release, "agent", "run")
        os.makedirs(os.path.dirname(agent))
        with open(agent, "w") as f:
            f.write('#!/bin/sh\nexec /usr/bin/python3 %s "$@"\n' % os.path.join(FAKE_AGENT_DIR, "fake_agent.py"))
        os.chmod(agent, 0o755)
        files = stage_runtime.inventory(release)
        manifest = {
            "schema": 2, "kind": "pinewell-native-update", "version": version,
            "runtimeFamily": descriptor["runtimeFamily"], "hostProtocol": descriptor["hostProtocol"],
            "dataSchema": descriptor["dataSchema"], "platform": descriptor["platform"],
            "architecture": descriptor["architecture"],
            "payload": {"agent": "agent/run", "data": [], "skills": [],
                        "frontend": [path for path in files if path.startswith("frontend/")]},
            "files": files, "deltas": {}, "notes": None,
            "archive": {"file": "release.zip", "sha256": "a" * 64, "bytes": 4096},
        }
        # Signed over the canonical form: no whitespace, members sorted (all names are ASCII).
        message = os.path.join(self.keys, "manifest-%s.json" % version)
        with open(message, "wb") as f:
            f.write(json.dumps(manifest, sort_keys=True, separators=(",", ":")).encode())
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                                    os.path.join(self.keys, "update-signing.pem"), "-in", message],
                                   check=True, capture_output=True).stdout
        pointer = {"version": version, "directory": directory,
                   "manifest": {"payload": manifest, "signature": base64.b64encode(signature).decode()}}
        with open(os.path.join(storage, "staged", version + ".json"), "w") as f:
            json.dump(pointer, f, indent=2)
        with open(os.path.join(storage, "pending.json"), "w") as f:
            json.dump({"version": version}, f)
        return storage

    def start(self, args=(), preexec_fn=None, wrapper=()):
        """Starts the host. preexec_fn, when given, runs in the host's process
        before it starts (to set its limits, for example); `wrapper` is a
        command that runs it (it must exec it)."""
        if self.process:
            self._stderr.close()
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([*wrapper, self.executable, *args], env=self.env, cwd=self.root,
                                        stdout=subprocess.DEVNULL, stderr=self._stderr, preexec_fn=preexec_fn)
        return self

    def accept_agent(self, timeout=STUCK_AFTER):
        self.listener.settimeout(timeout)
        try:
            sock, _ = self.listener.accept()
        except TimeoutError:
            raise TimeoutError("no agent connected; host %s, start-up steps %s, its standard error:\n%s" % (
                "running" if self.running() else "ended with %s" % self.process.poll(),
                [step for _, step in self.trace_steps()], self.stderr())) from None
        sock.settimeout(None)
        return AgentConn(sock, self.agent_dir)

    def trace_steps(self):
        if not os.path.exists(self.trace):
            return []
        with open(self.trace) as f:
            return [line.rstrip("\n").split(" ", 1) for line in f]

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, timeout=STUCK_AFTER):
        return self.process.wait(timeout)

    def running(self):
        return self.process.poll() is None

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self._stderr.close()
        survivors = self._end_surviving_agents()
        self.listener.close()
        self.bus.close()
        shutil.rmtree(self.root, ignore_errors=True)
        if survivors:
            raise AssertionError("agent processes outlived their host: %s" % ", ".join(survivors))

    def _end_surviving_agents(self):
        """Ends the agents of this host's tree that still run once the host has
        ended (a host ends its agent on every way out), and names them."""
        try:
            names = os.listdir(getattr(self, "agent_dir", ""))
        except OSError:
            return []
        survivors = []
        for name in names:
            if not (name.startswith("start-") and name.endswith(".json")):
                continue
            pid = name[len("start-"):-len(".json")]
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if self.root.encode() not in f.read():
                        continue
                if not process_exists(int(pid)):
                    continue
                os.kill(int(pid), signal.SIGKILL)
                survivors.append(pid)
            except (OSError, ValueError):
                pass
        return survivors


def outcome(reply):
    """A host-result as ("value", v) or ("error", text)."""
    return ("error", reply["error"]) if "error" in reply else ("value", reply["value"])


def check_confirmed(reply, version):
    """Fails unless `reply`, ("value", v) or ("error", text), confirms the
    start of `version`."""
    if reply != ("value", {"ready": True, "version": version}):
        raise AssertionError("update-ready for %s answered %s" % (version, reply))


def same_size_edit(path):
    """Changes bytes of the staged fake agent where it is, keeping its size."""
    with open(path, "r+b") as f:
        text = f.read()
        assert b"fake agent" in text
        f.seek(0)
        f.write(text.replace(b"fake agent", b"FAKE AGENT", 1))


def status_kib(pid, field):
    """A memory figure of the process's status in KiB: VmRSS (resident now),
    VmHWM (the highest resident so far)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def rss_kib(pid):
    """The process's resident memory in KiB."""
    return status_kib(pid, "VmRSS")


def process_exists(pid):
    """False once the process is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
