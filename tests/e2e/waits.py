"""How long the end-to-end tests wait for what they need: a limit that only a
stuck host reaches, never a slow one on a busy or 2-core machine. A wait
ends as soon as its condition holds, so the limit costs a passing test
nothing."""
import time

STUCK_AFTER = 120.0  # seconds
# A test program that itself waits up to STUCK_AFTER for its page, in all.
PROGRAM_STUCK_AFTER = 2 * STUCK_AFTER


def wait_for(predicate, timeout=STUCK_AFTER, interval=0.05):
    """The first true value of predicate(), or its last value once `timeout`
    seconds have passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()
