"""What every stage body that runs as `python3 -m stages.NAME` shares: SIGTERM takes the path
of Ctrl-C, so that its teardown runs for both, and an interrupt ends it with the status of
the signal."""
import signal
import subprocess
import sys

from support import signals


def main(body):
    """Runs body() (which returns an exit status) and exits with it; 130 after Ctrl-C, 143
    after SIGTERM."""
    signals.terminate_as_interrupt()
    got = {"signal": signal.SIGINT}

    def on_term(signum, frame):
        got["signal"] = signum
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_term)
    try:
        status = body()
    except KeyboardInterrupt:
        print(f"interrupted by signal {got['signal']}", flush=True)
        status = 128 + got["signal"]
    except subprocess.CalledProcessError as error:
        print(f"FAILED (status {error.returncode}): {' '.join(map(str, error.cmd))}", flush=True)
        status = 1
    sys.stdout.flush()
    sys.exit(status)
