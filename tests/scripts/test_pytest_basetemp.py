"""Where pytest's base temp lies (tests/conftest.py): in the stage's directory in a stage, in
the build tree outside one, where --basetemp says when that is given; never in /tmp, and the one
in the build tree goes when its run ends."""
import importlib.util
import os
from pathlib import Path
from types import SimpleNamespace

import pytest

from support.paths import TESTS

ROOT_CONFTEST = TESTS / "conftest.py"


def _root_conftest(monkeypatch, parent):
    spec = importlib.util.spec_from_file_location("root_conftest_under_test", ROOT_CONFTEST)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    # the signal handlers are this session's, installed once
    monkeypatch.setattr(module.signals, "terminate_as_interrupt", lambda: None)
    monkeypatch.setattr(module, "BASETEMP_PARENT", parent)
    return module


# given --basetemp, a stage's directory: where the base temp lies, and whether it goes at the end
CASES = {
    "outside-a-stage": (None, False, "build", True),
    "in-a-stage": (None, True, "stage", False),
    "basetemp-given": ("given", False, "given", False),
    "basetemp-given-in-a-stage": ("given", True, "given", False),
    "stage-directory-gone": (None, "gone", "build", True),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_the_base_temp_lies_in_the_run_s_own_tree(case, monkeypatch, tmp_path):
    given, stage, where, removed = case
    places = {name: tmp_path / name for name in ("build", "stage", "given")}
    places["stage"].mkdir()
    if stage:
        monkeypatch.setenv("MORVANE_STAGE_DIR", str(places["stage"] if stage is True else tmp_path / "gone"))
    else:
        monkeypatch.delenv("MORVANE_STAGE_DIR", raising=False)
    conftest = _root_conftest(monkeypatch, places["build"] / "pytest-temp")
    config = SimpleNamespace(option=SimpleNamespace(basetemp=str(places["given"]) if given else None),
                             stash=pytest.Stash())
    conftest.pytest_configure(config)
    basetemp = Path(config.option.basetemp)
    if where == "given":
        assert basetemp == places["given"]
    else:
        assert basetemp.parent == (places["build"] / "pytest-temp" if where == "build" else places["stage"])
        assert basetemp.is_dir() and basetemp.name.startswith("pytest.")
    (basetemp / "made").mkdir(parents=True, exist_ok=True)
    conftest.pytest_unconfigure(config)
    assert basetemp.exists() is not removed, f"{basetemp} should be {'removed' if removed else 'kept'} at the end"


def test_this_session_s_base_temp_is_not_in_tmp(tmp_path):
    """The session running this check: its tmp_path lies under the stage's directory or the
    build tree, not under the system's temporary directory (unless a stage's lies there)."""
    stage_dir = os.environ.get("MORVANE_STAGE_DIR")
    real = os.path.realpath(tmp_path)
    if stage_dir:
        assert real.startswith(os.path.realpath(stage_dir) + os.sep), real
    else:
        assert real.startswith(os.path.realpath(TESTS.parent / "build" / "pytest-temp") + os.sep), real
    assert "pytest-of-" not in real, real
