"""A full disk at a step of the start before any backup or rollback, and
when the engine confirms its trial: the real host says which folder's disk
is full and what to do, in the failed start's line and message box, and in
the answer to "update-ready"; with room again the start and the
confirmation go through.

The data directory is a small file system of its own (private_disk.py):
ext4, which needs a block for a new folder, else a tmpfs out of file
entries, which needs one of those."""

import os
import shutil
import signal
import subprocess
import unittest

from agent_harness import TEST_FRONTEND, Host, outcome, wait_for
from private_disk import PrivateDisk

FAILED_START = ("Could not start Marrowbay: Select verified native runtime: I/O error: No space left on device "
                "(os error 28). ")
FULL = ("The disk holding the profile folder is full: %s. Free some space on that disk and reopen the app.\n")
NO_ENTRIES = ("The disk holding the profile folder has no free file entries left (it still has space): %s. "
              "Remove some files or folders on that disk and reopen the app.\n")
NOT_CONFIRMED = ("I/O error: No space left on device (os error 28). The update could not be confirmed because the "
                 "disk holding the profile folder is full: %s. Free some space on that disk; the update is rolled "
                 "back unless a confirmation succeeds in time.")


def stop(host):
    host.process.send_signal(signal.SIGTERM)
    host.wait()


def seed_of(host):
    """The data directory moved aside as the disk's first content; an empty
    one in its place, where the disk is mounted."""
    seed = os.path.join(host.root, "seed")
    if os.path.isdir(host.data_dir):
        os.rename(host.data_dir, seed)
    else:
        os.mkdir(seed)
    os.mkdir(host.data_dir)
    return seed


class FullDiskAtTheFirstStart(unittest.TestCase):
    """The data directory is the disk's top folder, or a folder not made yet
    on it."""

    def test_the_failed_start_names_the_folder_and_what_to_do_and_the_next_start_goes_on(self):
        for new_folder in (False, True):
            with self.subTest(new_folder=new_folder):
                self.first_start_on_a_full_disk(new_folder)

    def first_start_on_a_full_disk(self, new_folder):
        host = Host("fullstart")
        disk = None
        try:
            disk = PrivateDisk.make(host.data_dir, seed_of(host), "8m", entries=64,
                                    image=os.path.join(host.root, "disk.img"))
            if disk is None:
                self.skipTest("no private mount namespace with a file system of its own here")
            if disk.kind == "ext4":
                disk.fill("filler")
                said = FULL
            else:
                disk.use_up_entries("filler")
                said = NO_ENTRIES
            data_dir = host.data_dir
            failed = FAILED_START
            if new_folder:
                data_dir = os.path.join(host.data_dir, "Pinewell Live")
                host.env["PINEWELL_DATA_DIR"] = data_dir
                failed = "Could not start Marrowbay: Create app data directory at %s: No space left on device " \
                         "(os error 28). " % data_dir

            host.start(wrapper=disk.wrapper)
            text = wait_for(lambda: "Could not start" in host.stderr() and host.stderr())
            self.assertTrue(text, "no failed start; standard error:\n" + host.stderr())
            self.assertIn(failed + said % data_dir, text)
            found = wait_for(lambda: subprocess.run(
                ["xdotool", "search", "--name", "Startup failed"], capture_output=True, text=True).stdout.strip())
            self.assertTrue(found, "no message box titled with the failed start")
            stop(host)

            if disk.kind == "ext4":
                os.remove(disk.path("filler"))
            else:
                shutil.rmtree(disk.path("filler"))
            host.start(wrapper=disk.wrapper)
            agent = host.accept_agent()
            self.assertEqual(agent.read()["version"], "1.0.0")
            agent.close()
        finally:
            host.close()
            if disk:
                disk.close()


class FullDiskAtTheConfirmation(unittest.TestCase):
    def test_update_ready_is_answered_with_the_folder_and_what_to_do_and_a_later_one_confirms(self):
        host = Host("fullconfirm")
        disk = None
        try:
            storage = os.path.relpath(host.stage_update("1.2.3", TEST_FRONTEND), host.data_dir)
            disk = PrivateDisk.make(host.data_dir, seed_of(host), "16m")
            if disk is None:
                self.skipTest("no private mount namespace with a file system of its own here")
            host.start(wrapper=disk.wrapper)
            agent = host.accept_agent()
            self.assertEqual(agent.read()["version"], "1.2.3")
            disk.fill("filler")

            answer = outcome(agent.host("update-ready", {"version": "1.2.3"}, id=1))
            self.assertEqual(answer, ("error", NOT_CONFIRMED % host.data_dir))
            self.assertTrue(os.path.exists(disk.path(os.path.join(storage, "trial.json"))))

            os.remove(disk.path("filler"))
            answer = outcome(agent.host("update-ready", {"version": "1.2.3"}, id=2))
            self.assertEqual(answer, ("value", {"ready": True, "version": "1.2.3"}))
            self.assertFalse(os.path.exists(disk.path(os.path.join(storage, "trial.json"))))
            agent.close()
            stop(host)
        finally:
            host.close()
            if disk:
                disk.close()


if __name__ == "__main__":
    unittest.main()
