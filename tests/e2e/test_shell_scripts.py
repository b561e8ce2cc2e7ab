"""The world's checks and the end-to-end run that are still written in shell, in that order:
the end-to-end run needs a world that works."""
import pytest

from support.scripts import run_script


@pytest.mark.parametrize("script", ["tests/e2e/check_world.sh", "tests/e2e/run.sh"],
                         ids=["world-checks", "end-to-end"])
def test_shell_script_passes(script):
    assert run_script(script, with_display=True) == 0
