#!/bin/sh
# The fake agent's executable: notes the signal state it was started with
# (python would change it), then becomes the python agent beside it.
grep -E '^(SigIgn|SigBlk):' /proc/self/status > "$FAKE_AGENT_DIR/signals-$$.txt"
exec /usr/bin/python3 "$(dirname "$0")/fake_agent.py" "$@"
