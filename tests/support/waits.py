"""The one bounded wait."""
import time


class WaitTimeout(AssertionError):
    """A wait ran out of time; the text says what it waited for and what it saw last."""


def _poll(predicate, timeout_s, interval_s):
    """(True, answer) once predicate answers something truthy, else (False, last answer) after
    timeout_s. A predicate that raises OSError counts as a falsy answer (a file not there yet, a
    process just gone)."""
    deadline = time.monotonic() + timeout_s
    while True:
        try:
            last = predicate()
        except OSError as error:
            last = error
        else:
            if last:
                return True, last
        left = deadline - time.monotonic()
        if left <= 0:
            return False, last
        time.sleep(min(interval_s, left))


def wait_until(predicate, timeout_s, what, interval_s=0.05):
    """Calls predicate until it answers something truthy and returns that answer; after
    timeout_s raises WaitTimeout naming `what` and the last answer."""
    done, last = _poll(predicate, timeout_s, interval_s)
    if not done:
        raise WaitTimeout(f"waited {timeout_s:g} s for {what}; last seen: {last!r}")
    return last


def wait_at_most(predicate, timeout_s, interval_s=0.05):
    """The same wait for a caller to whom the end of the time is no failure (a loop that looks
    again, a grace that may run out): predicate's truthy answer, or None after timeout_s."""
    done, last = _poll(predicate, timeout_s, interval_s)
    return last if done else None
