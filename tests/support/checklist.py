"""A list of checks that reports every failed one, not only the first: a test with many
expectations about one run (a launch of the real program) records each, carries on, and fails
at its end with the whole list.

    with CheckList("enter-tightvnc") as checks:
        checks.equal(window.field(1200), "3000", "the sleep field shows the sleep")
        pid = checks.attempt("plink.exe was started", world.pid_of_within, "plink", 5)
        checks.require(pid, "plink.exe was started")      # the rest needs it: stop here
"""


class CheckFailed(AssertionError):
    pass


class CheckList:
    def __init__(self, name):
        self.name = name
        self.passed = []
        self.failed = []

    def check(self, ok, what, seen=None):
        """Records `what` as passed when `ok` is truthy, else as failed (with what was seen);
        answers bool(ok)."""
        if ok:
            self.passed.append(what)
            print(f"ok     - {self.name}: {what}", flush=True)
        else:
            text = what if seen is None else f"{what} (seen: {seen})"
            self.failed.append(text)
            print(f"FAILED - {self.name}: {text}", flush=True)
        return bool(ok)

    def equal(self, got, want, what):
        return self.check(got == want, what, f"{got!r}, wanted {want!r}")

    def attempt(self, what, function, *args, **kwargs):
        """function(*args): its answer, or None with `what` failed when it raises an
        AssertionError (a wait that ran out), a LookupError or a RuntimeError."""
        try:
            answer = function(*args, **kwargs)
        except (AssertionError, LookupError, RuntimeError, OSError, ValueError) as error:
            self.check(False, what, f"{type(error).__name__}: {error}")
            return None
        self.check(True, what)
        return answer

    def require(self, value, what):
        """Stops the test here, with every failure so far, when `value` is falsy: what
        follows cannot be looked at without it."""
        if not value:
            self.failed.append(f"(stopped: {what} is needed for the rest)")
            raise CheckFailed(self.report())
        return value

    def report(self):
        lines = [f"{self.name}: {len(self.failed)} of {len(self.failed) + len(self.passed)} checks failed:"]
        lines += [f"  - {text}" for text in self.failed]
        return "\n".join(lines)

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if kind is None:
            if self.failed:
                raise CheckFailed(self.report())
            if not self.passed:
                raise CheckFailed(f"{self.name}: no check was made")
            return False
        if isinstance(error, CheckFailed) or not isinstance(error, Exception):
            return False  # already the list, or Ctrl-C / SIGTERM: let it through
        self.failed.append(f"(stopped by {type(error).__name__}: {error})")
        raise CheckFailed(self.report()) from error
