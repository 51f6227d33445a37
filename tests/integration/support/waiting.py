"""The one bounded wait of the integration suites and the benchmarks."""
import time


def wait_for(cond, timeout=20.0, what="condition", *, interval=0.05, ignore=()):
    """Asks `cond` every `interval` seconds until it gives something true, and gives that.
    After `timeout` seconds it fails with an AssertionError naming `what` and the last answer.
    Exceptions of the types in `ignore` count as a false answer (a page changing under a
    check, say)."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = cond()
            if last:
                return last
        except ignore as e:
            last = e
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what} (last: {last!r})")
        time.sleep(interval)
