"""What every test folder shares."""
import os
import shutil
import tempfile

import pytest

from support import signals
from support.paths import BUILD

# Set by the stage runner (tests/stages/runner.py): the stage's own directory, removed with it.
STAGE_DIR_VARIABLE = "MORVANE_STAGE_DIR"
# Outside a stage, the base temps of pytest runs lie here, one of its own for each run, removed
# when that run ends (give --basetemp DIR to keep one).
BASETEMP_PARENT = BUILD / "pytest-temp"
_OWN_KEY = pytest.StashKey[str]()


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # SIGTERM (and SIGHUP) take the path of Ctrl-C: every fixture's teardown runs for both.
    signals.terminate_as_interrupt()
    # The base temp lies in the stage's directory, or else in the build tree, one of its own for
    # each pytest run: nothing of it stays in /tmp/pytest-of-USER, however the run ends.
    if config.option.basetemp is not None:
        return
    stage_dir = os.environ.get(STAGE_DIR_VARIABLE, "")
    if stage_dir and os.path.isdir(stage_dir):
        config.option.basetemp = tempfile.mkdtemp(prefix="pytest.", dir=stage_dir)
        return
    BASETEMP_PARENT.mkdir(parents=True, exist_ok=True)
    config.option.basetemp = tempfile.mkdtemp(prefix="pytest.", dir=BASETEMP_PARENT)
    config.stash[_OWN_KEY] = config.option.basetemp


@pytest.hookimpl(trylast=True)
def pytest_unconfigure(config):
    own = config.stash.get(_OWN_KEY, None)
    if own:
        shutil.rmtree(own, ignore_errors=True)
