"""The release checks that are still written in shell (tests/release/run.sh)."""
from support.scripts import run_script


def test_release_checks_pass():
    assert run_script("tests/release/run.sh", with_display=True) == 0
