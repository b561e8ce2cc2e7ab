"""What every test folder shares."""
from support import signals


def pytest_configure(config):
    # SIGTERM (and SIGHUP) take the path of Ctrl-C: every fixture's teardown runs for both.
    signals.terminate_as_interrupt()
