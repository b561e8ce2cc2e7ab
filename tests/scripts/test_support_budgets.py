"""support.budgets: a long fixture's bound is added to pytest.ini's bound of one test."""
import pytest

from support import budgets


@pytest.mark.parametrize("ini,setup_s,bound", [("600", 0, 600.0), ("600", 1200, 1800.0), ("45.5", 10, 55.5)])
def test_a_test_gets_the_ini_bound_plus_its_fixtures_set_up(tmp_path, ini, setup_s, bound):
    ini_file = tmp_path / "pytest.ini"
    ini_file.write_text(f"[pytest]\naddopts = -ra\ntimeout = {ini}\ntimeout_method = signal\n")
    assert budgets.ini_timeout_s(ini_file) == float(ini)
    mark = budgets.with_setup(setup_s, ini_file).mark
    assert (mark.name, mark.args) == ("timeout", (bound,))
