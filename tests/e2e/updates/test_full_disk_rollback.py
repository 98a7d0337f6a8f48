"""A full disk that stops the rollback of a trial: the failed start says
that the previous version could not be restored, which folder's disk is
full and about how much room the restore needs, on standard error and in
its message box; the backup stays, and the first start with room boots the
previous release with the profile as it was. A disk out of file entries
(inodes) with space to spare says so, and how many files to remove.

The data directory is a small file system in a mount namespace of its own,
kept by a holder process; each start of the host enters that namespace. It
is a tmpfs, or for the file entries a small ext4 image with few of them
(a tmpfs with as few where no loop device can be had)."""

import os
import re
import shutil
import signal
import subprocess
import unittest

from agent_harness import TEST_FRONTEND, Host, wait_for
from private_disk import PrivateDisk

NOTES = {"vault/notes/note-%d.md" % i: b"n" * 16_000 for i in range(20)}
NOTES["vault/notes/Drafts Big.md"] = b"d" * 80_000
# Around the amount, in kilobytes; the first part names the data directory.
SAID_BEFORE = ("Could not start Marrowbay: Select verified native runtime: I/O error: No space left on device "
               "(os error 28). The previous version could not be restored because the disk holding the profile "
               "folder is full: %s. Free about ")
SAID_AFTER = " KB on that disk and reopen the app to complete the restore; the backup is kept until then.\n"
NO_ENTRIES_BEFORE = ("Could not start Marrowbay: Select verified native runtime: I/O error: No space left on device "
                     "(os error 28). The previous version could not be restored because the disk holding the "
                     "profile folder has no free file entries left (it still has space): %s. Remove about ")
NO_ENTRIES_AFTER = (" files or folders on that disk and reopen the app to complete the restore; the backup is kept "
                    "until then.\n")


def profile_state(root, other=()):
    """Every profile folder and file below root, files with their bytes; the
    update storage and the folders `other` are not profile."""
    state = {}
    for folder, dirs, files in os.walk(root):
        if folder == root:
            dirs[:] = [d for d in dirs if d != "code-updates" and d not in other]
        for name in dirs:
            state[os.path.relpath(os.path.join(folder, name), root) + "/"] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                state[os.path.relpath(os.path.join(folder, name), root)] = f.read()
    return state


def stop(host):
    host.process.send_signal(signal.SIGTERM)
    host.wait()


class RollbackOnASmallDisk(unittest.TestCase):
    """The steps of each case: a profile with notes and update 1.2.3 staged
    on a disk of its own, a trial that deletes the notes, a start that the
    disk stops and the start after it."""

    def make_disk(self, host, size, spare_entries=None):
        """The disk, and the update storage relative to the data directory.
        With `spare_entries`, one with that many file entries more than the
        profile and the storage take."""
        for rel, content in [("settings.json", b'{"theme":"dark"}'), *NOTES.items()]:
            os.makedirs(os.path.dirname(os.path.join(host.data_dir, rel)), exist_ok=True)
            with open(os.path.join(host.data_dir, rel), "wb") as f:
                f.write(content)
        storage = os.path.relpath(host.stage_update("1.2.3", TEST_FRONTEND), host.data_dir)
        seed = os.path.join(host.root, "seed")
        os.rename(host.data_dir, seed)
        os.mkdir(host.data_dir)
        options = {}
        if spare_entries is not None:
            seeded = sum(len(dirs) + len(files) for _, dirs, files in os.walk(seed))
            options = {"entries": seeded + spare_entries, "image": os.path.join(host.root, "disk.img")}
        disk = PrivateDisk.make(host.data_dir, seed, size, **options)
        if disk is None:
            self.skipTest("no private mount namespace with a file system of its own here")
        return disk, storage

    def trial_deletes_the_notes(self, host, disk):
        """The status of each note the trial deleted."""
        host.start(wrapper=disk.wrapper)
        agent = host.accept_agent()
        self.assertEqual(agent.read()["version"], "1.2.3")
        notes = disk.path("vault/notes")
        deleted = [os.lstat(os.path.join(notes, name)) for name in os.listdir(notes)]
        shutil.rmtree(notes)
        agent.close()
        stop(host)
        return deleted

    def failed_start_says(self, host, disk, storage, before, after):
        """The whole standard error of a start that stopped with a message
        from `before` to `after`, a number between, and that number; the
        message box shows it, and the trial and its backup stay."""
        host.start(wrapper=disk.wrapper)
        text = wait_for(lambda: "Could not start" in host.stderr() and host.stderr())
        self.assertTrue(text, "no failed start; standard error:\n" + host.stderr())
        said = re.search(re.escape(before % host.data_dir) + "([0-9]+)" + re.escape(after), text)
        self.assertTrue(said, text)
        found = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--name", "Startup failed"], capture_output=True, text=True).stdout.strip())
        self.assertTrue(found, "no message box titled with the failed start")
        self.assertTrue(os.path.exists(disk.path(os.path.join(storage, "trial.json"))))
        self.assertTrue(os.listdir(disk.path(os.path.join(storage, "backups"))))
        stop(host)
        return text, int(said.group(1))

    def next_start_completes(self, host, disk, storage, before, other=()):
        host.start(wrapper=disk.wrapper)
        agent = host.accept_agent()
        self.assertEqual(agent.read()["version"], "1.0.0")
        self.assertEqual(profile_state(disk.path(), other), before)
        self.assertFalse(os.path.exists(disk.path(os.path.join(storage, "trial.json"))))
        self.assertEqual(os.listdir(disk.path(os.path.join(storage, "backups"))), [])
        agent.close()


class FullDiskDuringRollback(RollbackOnASmallDisk):
    def test_the_failed_start_says_where_and_how_much_and_the_next_start_completes(self):
        host = Host("fulldisk")
        disk = None
        try:
            disk, storage = self.make_disk(host, "16m")
            before = profile_state(disk.path())
            # The trial deletes the notes; the disk then fills up.
            deleted = sum(status.st_blocks * 512 for status in self.trial_deletes_the_notes(host, disk))
            disk.fill("filler")

            _, kilobytes = self.failed_start_says(host, disk, storage, SAID_BEFORE, SAID_AFTER)
            # About what the trial deleted: the disk had no room left at all.
            self.assertGreaterEqual(kilobytes * 1000, deleted)
            self.assertLessEqual(kilobytes * 1000, deleted + 64_000)

            os.remove(disk.path("filler"))
            self.next_start_completes(host, disk, storage, before)
        finally:
            host.close()
            if disk:
                disk.close()


class NoFileEntriesDuringRollback(RollbackOnASmallDisk):
    def test_the_failed_start_says_how_many_files_to_remove_and_that_many_are_enough(self):
        host = Host("noentries")
        disk = None
        try:
            # Entries enough for a start and a backup, and space to spare.
            disk, storage = self.make_disk(host, "32m", spare_entries=2000)
            before = profile_state(disk.path())
            # The trial deletes the notes; their entries then go to other files.
            deleted = 1 + len(self.trial_deletes_the_notes(host, disk))
            fillers = disk.use_up_entries("fillers")
            status = os.statvfs(disk.path())
            self.assertGreater(status.f_bavail * status.f_frsize, 8_000_000)

            text, asked = self.failed_start_says(host, disk, storage, NO_ENTRIES_BEFORE, NO_ENTRIES_AFTER)
            self.assertGreaterEqual(asked, deleted, text)
            self.assertLessEqual(asked, deleted + 2, text)

            # Exactly as many files as asked for.
            self.assertLessEqual(asked, fillers)
            for name in range(asked):
                os.remove(disk.path(os.path.join("fillers", str(name))))
            self.next_start_completes(host, disk, storage, before, other=("fillers",))
        finally:
            host.close()
            if disk:
                disk.close()


if __name__ == "__main__":
    unittest.main()
