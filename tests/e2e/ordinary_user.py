"""A host run by an ordinary user of the test's own: the process limit
(`ulimit -u`) binds only users without the privilege to pass it, so a test
that needs it runs the host as a user id that names no account and runs no
other process; what the limit counts is then the host's tasks alone.

Needs root (to change the user); a test without it skips. The user needs to
reach the host's folder: when a folder above it is closed to others (a
checkout in a home folder or under `mktemp -d`), the host's folder moves to
one the user can reach, and a test that finds none skips, saying so."""

import os
import pwd
import resource
import shutil
import subprocess
import tempfile
import unittest

from private_bus import _CONFIG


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


def can_enter(uid, folder):
    """Whether `uid` may enter `folder`, asked of the system as that user:
    every folder above it has its say, access lists and all."""
    done = subprocess.run(["/bin/sh", "-c", 'cd -- "$1"', "sh", folder], preexec_fn=as_user(uid),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


def reachable_folder(uid):
    """A folder for temporary files that `uid` may enter."""
    tried = list(dict.fromkeys([tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm"]))
    for folder in tried:
        if os.path.isdir(folder) and can_enter(uid, folder):
            return folder
    raise unittest.SkipTest("user %d may enter none of %s, where its host's folder would go" % (
        uid, ", ".join(tried)))


def require_root(test):
    if os.geteuid() != 0:
        test.skipTest("needs root to run the host as a user of its own")


class UserSetup:
    """Makes a staged, not yet started Host runnable by `uid`: its tree
    changes owner (and place, when the user cannot reach it where it is),
    the executable becomes a copy of its own, and the user gets a home and a
    session bus of its own (a bus lets only its own user in). close() ends
    that bus. Take the host's paths from it afterwards: they follow its
    folder."""

    def __init__(self, host, uid):
        self.bus = None
        # A copy, not the link to the build's executable: the tree changes owner.
        os.unlink(host.executable)
        # A folder above the build closed to others (a home folder, `mktemp -d`).
        parent = os.path.dirname(host.root)
        os.chmod(parent, os.stat(parent).st_mode | 0o055)
        if not can_enter(uid, parent):
            host.move_to(reachable_folder(uid))
        shutil.copy2(os.environ["MARROWBAY"], host.executable)
        root = host.root
        home = os.path.join(root, "home")
        runtime = os.path.join(root, "run")
        bus_dir = os.path.join(root, "bus")
        for folder in (home, bus_dir):
            os.makedirs(folder)
        os.makedirs(runtime, mode=0o700)
        with open(os.path.join(bus_dir, "bus.conf"), "w") as f:
            f.write(_CONFIG.format(dir=bus_dir))
        chown_tree(root, uid)
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + os.path.join(bus_dir, "bus.conf"), "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, preexec_fn=as_user(uid))
        address = self.bus.stdout.readline().strip()
        if not address:
            self.close()
            raise AssertionError("dbus-daemon gave no address")
        host.env.update({
            "DBUS_SESSION_BUS_ADDRESS": address,
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
        })

    def close(self):
        if self.bus:
            self.bus.terminate()
            self.bus.wait()
            self.bus.stdout.close()
            self.bus = None
