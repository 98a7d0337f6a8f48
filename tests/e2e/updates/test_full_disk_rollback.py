"""A full disk that stops the rollback of a trial: the failed start says
that the previous version could not be restored, which folder's disk is
full and about how much room the restore needs, on standard error and in
its message box; the backup stays, and the first start with room boots the
previous release with the profile as it was.

The data directory is a small tmpfs in a mount namespace of its own, kept
by a holder process; each start of the host enters that namespace."""

import os
import re
import shutil
import signal
import subprocess
import unittest

from agent_harness import TEST_FRONTEND, Host, wait_for

NOTES = {"vault/notes/note-%d.md" % i: b"n" * 16_000 for i in range(20)}
NOTES["vault/notes/Drafts Big.md"] = b"d" * 80_000
# Around the amount, in kilobytes; the first part names the data directory.
SAID_BEFORE = ("Could not start Marrowbay: Select verified native runtime: I/O error: No space left on device "
               "(os error 28). The previous version could not be restored because the disk holding the profile "
               "folder is full: %s. Free about ")
SAID_AFTER = " KB on that disk and reopen the app to complete the restore; the backup is kept until then.\n"


class PrivateDisk:
    """A tmpfs on `folder` holding a copy of `seed`, seen only in the mount
    namespace of a holder process; None when it cannot be made here."""

    @classmethod
    def make(cls, folder, seed, size):
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
            return None
        script = 'mount -t tmpfs -o size="$3" tmpfs "$1" && cp -a "$2"/. "$1" && echo ready && exec sleep 3600'
        holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                   "sh", folder, seed, size], stdout=subprocess.PIPE, text=True)
        if holder.stdout.readline().strip() != "ready":
            holder.kill()
            holder.wait()
            return None
        return cls(holder, folder)

    def __init__(self, holder, folder):
        self.holder = holder
        self.folder = folder
        self.wrapper = ["nsenter", "--mount=/proc/%d/ns/mnt" % holder.pid, "--"]

    def path(self, inside=""):
        """`inside` (a path of the folder, or relative to it) as this process reaches it."""
        rel = os.path.relpath(inside, self.folder) if os.path.isabs(inside) else inside
        return os.path.normpath(os.path.join("/proc/%d/root" % self.holder.pid, self.folder.lstrip("/"), rel))

    def fill(self, name):
        """Fills the disk with the file `name` until it refuses a byte."""
        status = os.statvfs(self.path())
        with open(self.path(name), "wb", buffering=0) as f:
            os.posix_fallocate(f.fileno(), 0, status.f_bavail * status.f_frsize)
            try:
                while f.write(b"x"):
                    pass
            except OSError:
                pass

    def close(self):
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()


def profile_state(root):
    """Every profile folder and file below root, files with their bytes; the
    update storage is not profile."""
    state = {}
    for folder, dirs, files in os.walk(root):
        if folder == root:
            dirs[:] = [d for d in dirs if d != "code-updates"]
        for name in dirs:
            state[os.path.relpath(os.path.join(folder, name), root) + "/"] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                state[os.path.relpath(os.path.join(folder, name), root)] = f.read()
    return state


def stop(host):
    host.process.send_signal(signal.SIGTERM)
    host.wait()


class FullDiskDuringRollback(unittest.TestCase):
    def test_the_failed_start_says_where_and_how_much_and_the_next_start_completes(self):
        host = Host("fulldisk")
        disk = None
        try:
            for rel, content in [("settings.json", b'{"theme":"dark"}'), *NOTES.items()]:
                os.makedirs(os.path.dirname(os.path.join(host.data_dir, rel)), exist_ok=True)
                with open(os.path.join(host.data_dir, rel), "wb") as f:
                    f.write(content)
            storage = os.path.relpath(host.stage_update("1.2.3", TEST_FRONTEND), host.data_dir)
            seed = os.path.join(host.root, "seed")
            os.rename(host.data_dir, seed)
            os.mkdir(host.data_dir)
            disk = PrivateDisk.make(host.data_dir, seed, "16m")
            if disk is None:
                self.skipTest("no private mount namespace with a tmpfs here")
            before = profile_state(disk.path())

            host.start(wrapper=disk.wrapper)
            agent = host.accept_agent()
            self.assertEqual(agent.read()["version"], "1.2.3")
            # The trial deletes the notes; the disk then fills up.
            notes = disk.path("vault/notes")
            deleted = sum(os.lstat(os.path.join(notes, name)).st_blocks * 512 for name in os.listdir(notes))
            shutil.rmtree(notes)
            agent.close()
            stop(host)
            disk.fill("filler")

            host.start(wrapper=disk.wrapper)
            text = wait_for(lambda: "Could not start" in host.stderr() and host.stderr())
            self.assertTrue(text, "no failed start; standard error:\n" + host.stderr())
            said = re.search(re.escape(SAID_BEFORE % host.data_dir) + "([0-9]+)" + re.escape(SAID_AFTER), text)
            self.assertTrue(said, text)
            # About what the trial deleted: the disk had no room left at all.
            self.assertGreaterEqual(int(said.group(1)) * 1000, deleted)
            self.assertLessEqual(int(said.group(1)) * 1000, deleted + 64_000)
            found = wait_for(lambda: subprocess.run(
                ["xdotool", "search", "--name", "Startup failed"], capture_output=True, text=True).stdout.strip())
            self.assertTrue(found, "no message box titled with the failed start")
            self.assertTrue(os.path.exists(disk.path(os.path.join(storage, "trial.json"))))
            self.assertTrue(os.listdir(disk.path(os.path.join(storage, "backups"))))
            stop(host)

            os.remove(disk.path("filler"))
            host.start(wrapper=disk.wrapper)
            agent = host.accept_agent()
            self.assertEqual(agent.read()["version"], "1.0.0")
            self.assertEqual(profile_state(disk.path()), before)
            self.assertFalse(os.path.exists(disk.path(os.path.join(storage, "trial.json"))))
            self.assertEqual(os.listdir(disk.path(os.path.join(storage, "backups"))), [])
            agent.close()
        finally:
            host.close()
            if disk:
                disk.close()


if __name__ == "__main__":
    unittest.main()
