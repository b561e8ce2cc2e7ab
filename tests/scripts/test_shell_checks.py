"""The checks of the scripts that are still written in shell (tests/scripts/run.sh)."""
from support.scripts import run_script


def test_shell_script_checks_pass():
    assert run_script("tests/scripts/run.sh") == 0
