"""scripts/run.sh ADDRESS[:PORT] [SLEEP_MS]: Morvane under Wine against that target, with the
plink and VNC viewer found on this system (MORVANE_VIEWER=tigervnc|gvncviewer picks the viewer;
default: the system's vncviewer). Uses the caller's display, or an Xvfb of its own when there is
none. Starts the launcher from build/run-start (where the chosen viewer family is remembered),
waits for the viewer it started to close, then stops the tunnel; Ctrl-C stops both.

    PYTHONPATH=tests /usr/bin/python3 -m support.run_target ADDRESS[:PORT] [SLEEP_MS]
"""
import contextlib
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from support import fs, peers, procs, records, signals, waits, wine
from support.display import display_for
from support.launcher import log_tail
from support.paths import REPO

# How long the wrappers are given to record the viewer once the launcher has ended: a tunnel's
# viewer starts after the launcher's end; with no plink recorded by then, none will come.
VIEWER_RECORDED_S, NO_TUNNEL_S = 2.0, 0.5
# How long the viewer may stay open before the run ends it.
VIEWER_OPEN_S = 12 * 3600


def say(text, to=sys.stdout):
    print(f"run.sh: {text}", file=to, flush=True)


def main(args):
    signals.terminate_as_interrupt()
    start = REPO / "build" / "run-start"
    try:
        print(peers.link_peers(start, os.environ.get("MORVANE_VIEWER", "")), flush=True)
    except (ValueError, peers.MissingPeer) as error:
        say(str(error), sys.stderr)
        return 2 if isinstance(error, ValueError) else 1
    shutil.copyfile(REPO / "build" / "win" / "morvane.exe", start / "morvane.exe")
    record = records.Record.begin("run")
    run_dir = Path(tempfile.mkdtemp(prefix="morvane-run."))
    record.add_pids(run_dir)
    record.add_dir(run_dir)
    # The wrappers record the programs they start, and send their output, there.
    started = peers.Started(run_dir)
    status, launcher = 1, None
    with contextlib.ExitStack() as stack:
        try:
            display = stack.enter_context(display_for(record, when_own=lambda: say(
                "no X display: the launcher runs in an Xvfb of its own, where nobody can type; "
                "set DISPLAY to use it (Ctrl-C ends it)", sys.stderr)))
            prefix = wine.ensure_prefix(display=display)
            environment = wine.env(prefix, display)
            environment["MORVANE_RUN_DIR"] = str(run_dir)
            launcher = procs.spawn(["wine", "./morvane.exe", *args], record=record, cwd=start, env=environment)
            status = launcher.wait()
            # The launcher ends as soon as it has started the viewer: give the wrapper a moment to
            # record it.
            ended = time.monotonic()
            with contextlib.suppress(waits.WaitTimeout):  # no viewer: there is nothing to wait for
                waits.wait_until(lambda: started.recorded("vncviewer") or (
                    time.monotonic() - ended >= NO_TUNNEL_S and not started.recorded("plink")),
                    VIEWER_RECORDED_S, "the wrapper's record of the viewer", interval_s=0.1)
            if started.running("vncviewer"):
                say("the viewer runs; closing it (or Ctrl-C) also ends the tunnel")
                try:
                    waits.wait_until(lambda: not started.running("vncviewer"), VIEWER_OPEN_S,
                                     "the viewer to be closed", interval_s=0.5)
                except waits.WaitTimeout:
                    say(f"the viewer was still open after {VIEWER_OPEN_S // 3600} h: ending it", sys.stderr)
            logs = sorted(run_dir.glob("plink.*.log"))
            if logs and not started.running("plink"):
                # For instance a host key plink has not stored yet: connect once with plink by hand.
                say("plink had ended; it said:", sys.stderr)
                for log in logs:
                    print(log_tail(log, 5), file=sys.stderr)
        except KeyboardInterrupt:
            status = 130
        finally:
            # They log in the directory that goes next: stopped and waited for first.
            started.stop("vncviewer", grace_s=2)
            started.stop("plink", grace_s=2)
            if launcher is not None:
                procs.stop_tree(launcher)
    fs.remove_tree(run_dir)
    record.end()
    return status


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
