"""A session bus of a test's own, with a scratch home, and the services that
tests put on it (gnome-keyring, our fake services).

The bus has no service directories, so nothing is started by activation: a
test sees exactly the services it started itself.
"""

import os
import shutil
import subprocess
import tempfile
import time

from waits import STUCK_AFTER

_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="mb-bus-")
        self.home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(runtime, mode=0o700)
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as f:
            f.write(_CONFIG.format(dir=self.root))
        self._children = []
        daemon = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self._children.append(daemon)
        self.address = daemon.stdout.readline().strip()
        if not self.address:
            self.close()
            raise RuntimeError("dbus-daemon gave no address")
        self.env = dict(os.environ)
        self.env.update({
            "DBUS_SESSION_BUS_ADDRESS": self.address,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
        })

    def name_has_owner(self, name):
        result = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
            env=self.env, capture_output=True, text=True, timeout=STUCK_AFTER)
        return "boolean true" in result.stdout

    def wait_for_name(self, name, timeout=STUCK_AFTER):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.name_has_owner(name):
                return
            time.sleep(0.05)
        raise RuntimeError(name + " did not appear on the bus")

    def start_keyring(self, password="test-password"):
        """gnome-keyring's Secret Service with an unlocked login collection."""
        keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        keyring.stdin.write(password.encode())
        keyring.stdin.close()
        self._children.append(keyring)
        self.wait_for_name("org.freedesktop.secrets")
        return keyring

    def start_service(self, argv):
        """A test program that prints "ready" once it owns its names."""
        child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 env=self.env, text=True)
        self._children.append(child)
        if child.stdout.readline().strip() != "ready":
            raise RuntimeError(" ".join(argv) + " did not start")
        return child

    def secret_tool(self, *args, stdin=None):
        return subprocess.run(["secret-tool", *args], input=stdin, env=self.env,
                              capture_output=True, text=True, timeout=STUCK_AFTER)

    def close(self):
        for child in reversed(self._children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
            for stream in (child.stdout, child.stdin):
                if stream:
                    stream.close()
        self._children = []
        shutil.rmtree(self.root, ignore_errors=True)


def tool(name):
    """Path of a test program built from tests/tools/<name>."""
    return os.path.join(os.environ["MB_BINARY_DIR"], "bin", name)
