"""The fault runner's package (scripts/fault_runner) for its tests."""
import sys

from support.paths import REPO

if str(REPO / "scripts") not in sys.path:
    sys.path.insert(0, str(REPO / "scripts"))

from fault_runner import fault_list, results, run, verdicts  # noqa: E402

__all__ = ["fault_list", "results", "run", "verdicts"]
