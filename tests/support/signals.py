"""SIGTERM on the same path as Ctrl-C, so that every teardown runs for both."""
import signal


def _interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def terminate_as_interrupt():
    """From now on SIGTERM (and SIGHUP) raise KeyboardInterrupt in the main thread."""
    signal.signal(signal.SIGTERM, _interrupt)
    signal.signal(signal.SIGHUP, _interrupt)
