"""The one way a Python test waits for something another thread or process brings
about, under the same rule as WaitUntil.h for the C++ tests: `done` is asked at
once, then again after each short sleep, until it answers true or `within` seconds
pass; then the test fails saying what it waited for and how long."""
import time

# As kHangLimit in WaitLimits.h: a wait this long means a hang, however loaded the
# machine; it bounds nothing the product promises.
HANG_LIMIT = 120.0
POLL_INTERVAL = 0.002


def wait_until(done, within, what):
    start = time.monotonic()
    deadline = start + within
    while not done():
        now = time.monotonic()
        if now >= deadline:
            raise AssertionError("waited %d ms for %s, and it did not come"
                                 % ((now - start) * 1000, what))
        time.sleep(min(POLL_INTERVAL, deadline - now))
