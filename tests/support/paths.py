"""Where the checkout and its build trees are."""
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent
REPO = TESTS.parent
BUILD = REPO / "build"
