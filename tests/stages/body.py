"""What every stage body that runs as `python3 -m stages.NAME` shares: SIGTERM and SIGHUP take
the path of Ctrl-C, so that its teardown runs for all three, and an interrupt ends it with the
status of the signal; a child that failed or ran past its bound fails it, saying which."""
import subprocess
import sys

from support import signals
from . import children


def main(body):
    """Runs body() (which returns an exit status) and exits with it; 130 after Ctrl-C, 143
    after SIGTERM, 129 after SIGHUP."""
    signals.terminate_as_interrupt()
    try:
        status = body()
    except KeyboardInterrupt as interrupt:
        print(f"interrupted by signal {signals.signal_of(interrupt)}", flush=True)
        status = signals.exit_status(interrupt)
    except subprocess.CalledProcessError as error:
        print(f"FAILED (status {error.returncode}): {' '.join(map(str, error.cmd))}", flush=True)
        status = 1
    except subprocess.TimeoutExpired as error:
        # A child run past its bound (children.run, procs.run, subprocess.run), stopped.
        print(f"FAILED: {children.said(error)}", flush=True)
        status = 1
    sys.stdout.flush()
    sys.exit(status)
