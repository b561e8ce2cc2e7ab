"""A list of checks that reports every failed one, not only the first: a test with many
expectations about one run (a launch of the real program, a release zip) records each, carries
on, and fails at its end with the whole list.

    with CheckList("enter-tightvnc", secrets=[world.password]) as checks:
        checks.equal(window.field(1200), "3000", "the sleep field shows the sleep")
        pid = checks.attempt("plink.exe was started", world.started.pid_of_within, "plink", 5)
        checks.require(pid, "plink.exe was started")      # the rest needs it: stop here

A check fails by an AssertionError: a check of the list, an `assert`, or a bounded wait that
ran out (waits.WaitTimeout). Any other exception is a fault of the test's own code (or of a
helper it called) and goes through unchanged, as an error with its traceback, after the list
so far is printed. What is printed or raised never shows one of the `secrets`.
"""

HIDDEN = "<secret>"


class CheckFailed(AssertionError):
    pass


class CheckList:
    def __init__(self, name, secrets=()):
        self.name = name
        self.secrets = [secret for secret in secrets if secret]
        self.passed = []
        self.failed = []

    def hide(self, text):
        """`text` with every secret of the list replaced by HIDDEN."""
        text = str(text)
        for secret in sorted(self.secrets, key=len, reverse=True):
            text = text.replace(secret, HIDDEN)
        return text

    def check(self, ok, what, seen=None):
        """Records `what` as passed when `ok` is truthy, else as failed (with what was seen);
        answers bool(ok)."""
        if ok:
            self.passed.append(self.hide(what))
            print(f"ok     - {self.name}: {self.hide(what)}", flush=True)
        else:
            text = self.hide(what if seen is None else f"{what} (seen: {seen})")
            self.failed.append(text)
            print(f"FAILED - {self.name}: {text}", flush=True)
        return bool(ok)

    def equal(self, got, want, what):
        return self.check(got == want, what, f"{got!r}, wanted {want!r}")

    def attempt(self, what, function, *args, **kwargs):
        """function(*args, **kwargs): its answer; or None, with `what` failed, when it fails
        as a check does (an AssertionError, such as a wait that ran out). Any other exception
        goes through."""
        try:
            answer = function(*args, **kwargs)
        except AssertionError as error:
            self.check(False, what, f"{type(error).__name__}: {error}")
            return None
        self.check(True, what)
        return answer

    def require(self, value, what):
        """Stops the test here, with every failure so far, when `value` is falsy: what
        follows cannot be looked at without it."""
        if not value:
            self.failed.append(f"(stopped: {self.hide(what)} is needed for the rest)")
            raise CheckFailed(self.report())
        return value

    def report(self):
        lines = [f"{self.name}: {len(self.failed)} of {len(self.failed) + len(self.passed)} checks failed:"]
        lines += [f"  - {text}" for text in self.failed]
        return "\n".join(lines)

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        # Out of pytest's report, which shows each frame's arguments: here the unhidden error.
        __tracebackhide__ = True
        if kind is None:
            if self.failed:
                raise CheckFailed(self.report())
            if not self.passed:
                raise CheckFailed(f"{self.name}: no check was made")
            return False
        if isinstance(error, CheckFailed):
            return False  # already the list
        if isinstance(error, AssertionError):
            self.failed.append(self.hide(f"(stopped by {type(error).__name__}: {error})"))
            # Its own text is in the list; its chain would show a secret unhidden.
            raise CheckFailed(self.report()) from (None if self.secrets else error)
        # Ctrl-C, SIGTERM, or a fault of the test's own code: through as it is, the checks so
        # far printed for the record.
        if self.failed:
            print(self.report(), flush=True)
        return False
