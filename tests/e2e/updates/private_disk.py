"""A small file system of its own for a test's data directory: a tmpfs, or
an ext4 image with few file entries, in a mount namespace kept by a holder
process; each start of the host enters that namespace."""

import errno
import os
import shutil
import subprocess


class PrivateDisk:
    """A file system on `folder` holding a copy of `seed`, seen only in the
    mount namespace of a holder process; None when it cannot be made here."""

    @classmethod
    def make(cls, folder, seed, size, entries=None, image=None):
        """With `entries`, a file system of about that many file entries:
        ext4 in the file `image`, else a tmpfs."""
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
            return None
        script = ('if [ -n "$4" ]; then '
                  '{ truncate -s "$3" "$5" && mkfs.ext4 -q -F -m 0 -N "$4" "$5" && mount -o loop "$5" "$1" '
                  '&& kind=ext4; } 2>/dev/null || { mount -t tmpfs -o size="$3",nr_inodes="$4" tmpfs "$1" '
                  '&& kind=tmpfs; }; '
                  'else mount -t tmpfs -o size="$3" tmpfs "$1" && kind=tmpfs; fi '
                  '&& cp -a "$2"/. "$1" && echo "ready $kind" && exec sleep 3600')
        holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                   "sh", folder, seed, size, str(entries or ""), image or ""],
                                  stdout=subprocess.PIPE, text=True)
        said = holder.stdout.readline().split()
        if said[:1] != ["ready"]:
            holder.kill()
            holder.wait()
            return None
        return cls(holder, folder, said[1])

    def __init__(self, holder, folder, kind):
        self.holder = holder
        self.folder = folder
        self.kind = kind  # "ext4" or "tmpfs"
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
            # What the allocation could not take, a byte at a time past its end.
            f.seek(0, os.SEEK_END)
            try:
                while f.write(b"x"):
                    pass
            except OSError:
                pass

    def use_up_entries(self, name):
        """Fills the disk's file entries with empty files in the folder
        `name`; their number."""
        os.mkdir(self.path(name))
        made = 0
        while True:
            try:
                os.close(os.open(self.path(os.path.join(name, str(made))), os.O_WRONLY | os.O_CREAT | os.O_EXCL))
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                return made
            made += 1

    def close(self):
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()
