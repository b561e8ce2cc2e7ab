"""The one bounded wait."""
import time


class WaitTimeout(AssertionError):
    """A wait ran out of time; the text says what it waited for and what it saw last."""


def wait_until(predicate, timeout_s, what, interval_s=0.05):
    """Calls predicate until it answers something truthy and returns that answer; after
    timeout_s raises WaitTimeout naming `what` and the last answer. A predicate that raises
    OSError counts as a falsy answer (a file not there yet, a process just gone)."""
    deadline = time.monotonic() + timeout_s
    last = None
    while True:
        try:
            last = predicate()
        except OSError as error:
            last = error
        else:
            if last:
                return last
        if time.monotonic() >= deadline:
            raise WaitTimeout(f"waited {timeout_s:g} s for {what}; last seen: {last!r}")
        time.sleep(interval_s)
