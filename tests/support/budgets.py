"""Time bounds of tests whose fixtures take long. pytest-timeout's bound (pytest.ini) counts the
set-up of the fixtures a test is the first to use; a module whose fixtures wait long gives its
tests pytest.ini's bound plus the most those fixtures may take, from the constants their own
waits use, so that the bound holds on a machine of two CPUs and still ends a test that hangs.

    pytestmark = budgets.with_setup(DEMOS_S)       in a module, or on one test
"""
import configparser

import pytest

from .paths import REPO


def ini_timeout_s(path=REPO / "pytest.ini"):
    """pytest-timeout's bound of one test, as pytest.ini sets it."""
    parser = configparser.ConfigParser()
    parser.read(path, encoding="utf-8")
    return float(parser["pytest"]["timeout"])


def with_setup(setup_s, ini=REPO / "pytest.ini"):
    """The timeout mark of a test that is the first to use fixtures taking up to setup_s."""
    return pytest.mark.timeout(ini_timeout_s(ini) + setup_s)
