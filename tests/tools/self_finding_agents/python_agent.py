#!/usr/bin/python3
"""An agent as python engines are written: it imports a module beside it and
starts a copy of itself by its own path (descriptors closed, as subprocess
does by default), notes what it saw, then becomes the fake agent beside it."""
import json
import os
import subprocess
import sys

import neighbour  # found beside this file

if sys.argv[1:] == ["--copy"]:
    print(neighbour.GREETING)
    sys.exit(0)

copy = subprocess.run([sys.executable, __file__, "--copy"], capture_output=True, text=True, close_fds=True,
                      stdin=subprocess.DEVNULL)
with open(os.path.join(os.environ["FAKE_AGENT_DIR"], "self-%d.json" % os.getpid()), "w") as f:
    json.dump({"file": __file__, "argv0": sys.argv[0], "copy": copy.stdout + copy.stderr}, f)
here = os.path.dirname(os.path.abspath(__file__))
os.execv(sys.executable, [sys.executable, os.path.join(here, "fake_agent.py")])
