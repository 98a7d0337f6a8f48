#!/bin/sh
# The fake agent's executable: notes the signal state it was started with
# (python would change it), then becomes the python agent beside it. The host
# starts this script from its checked copy ($0 is /dev/fd/3), so the python
# agent is found from the working directory, the release folder.
grep -E '^(SigIgn|SigBlk):' /proc/self/status > "$FAKE_AGENT_DIR/signals-$$.txt"
exec /usr/bin/python3 "$PWD/agent/fake_agent.py" "$@"
