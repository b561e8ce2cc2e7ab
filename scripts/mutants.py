#!/usr/bin/python3
"""scripts/mutants.sh [-j SLOTS] [--no-fuzz] [--keep] [--list] [NAME_OR_PATTERN...]: the
hand-made faults of tests/mutants/faults.txt against the test suite (docs/faults.md)."""
import sys
from pathlib import Path

_REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(_REPO / "tests"), str(_REPO / "scripts")]

from fault_runner.run import main  # noqa: E402  (after the paths it needs)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
