"""The claim of a second for a press of Ok: launches of processes side by side press in seconds
of their own, each with room left in it for the launcher to read its time."""
import os
import subprocess
import sys

from support import launcher
from support.paths import TESTS

CLAIM = """
import sys, time
from support import launcher
launcher.claim_launch_second(sys.argv[1])
print(time.time(), flush=True)
time.sleep(1.5)  # the process lives on after its press, as a test's does
"""


def test_presses_of_processes_side_by_side_get_seconds_of_their_own(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(TESTS))
    claimers = [subprocess.Popen([sys.executable, "-c", CLAIM, str(tmp_path)], env=env,
                                 stdout=subprocess.PIPE, text=True) for _ in range(4)]
    times = sorted(float(child.communicate(timeout=30)[0]) for child in claimers)
    seconds = [int(at) for at in times]
    assert len(set(seconds)) == len(seconds), times
    # (a little over the latest, for the time between the claim and the print)
    assert all(at - int(at) < launcher.LAUNCH_SECOND_LATEST_S + 0.1 for at in times), times


def test_without_the_lock_nothing_is_waited_for(tmp_path):
    # A folder that is not there (no records directory yet): the press is not held back.
    env = dict(os.environ, PYTHONPATH=str(TESTS))
    done = subprocess.run([sys.executable, "-c", CLAIM, str(tmp_path / "absent")], env=env,
                          capture_output=True, text=True, timeout=30, check=True)
    assert float(done.stdout) > 0


def test_a_claim_late_in_a_second_takes_the_next(tmp_path):
    import time
    from support import waits
    waits.wait_until(lambda: 0.8 <= time.time() % 1 < 0.9, 3, "a time late in a second", interval_s=0.005)
    asked = time.time()
    launcher.claim_launch_second(tmp_path)
    got = time.time()
    assert int(got) == int(asked) + 1 and got % 1 < 0.1, (asked, got)
