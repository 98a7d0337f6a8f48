"""A host run by a user of the test's own (ordinary_user.py) from a build
below a folder closed to others, as a checkout in a home folder or under
`mktemp -d` is: the user cannot reach the build, yet its host starts and
its agent connects."""

import os
import shutil
import tempfile
import unittest
from unittest import mock

from agent_harness import Host
from ordinary_user import UserSetup, as_user, free_user_id, require_root


class BelowAClosedFolder(unittest.TestCase):
    def test_the_host_runs_as_a_user_who_cannot_enter_the_build(self):
        require_root(self)
        uid = free_user_id()
        closed = tempfile.mkdtemp(prefix="closed-", dir=os.environ["MB_BINARY_DIR"])
        self.addCleanup(shutil.rmtree, closed, ignore_errors=True)
        self.assertEqual(os.stat(closed).st_mode & 0o777, 0o700)
        with mock.patch.dict(os.environ, {"MB_BINARY_DIR": closed}):
            host = Host("closed")
        try:
            user = UserSetup(host, uid)
        except BaseException:
            host.close()
            raise
        self.addCleanup(user.close)
        self.addCleanup(host.close)
        host.start(preexec_fn=as_user(uid))
        agent = host.accept_agent()
        self.addCleanup(agent.close)
        self.assertEqual(agent.read()["type"], "bootstrap")
        # Both run as the user, from a folder outside the closed one.
        for pid in (host.process.pid, agent.start_info()["pid"]):
            self.assertEqual(os.stat("/proc/%d" % pid).st_uid, uid)
        self.assertFalse(host.root.startswith(closed + os.sep), host.root)


if __name__ == "__main__":
    unittest.main()
