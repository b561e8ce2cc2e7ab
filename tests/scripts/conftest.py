"""What the checks of the scripts share."""
import os

import pytest


@pytest.fixture
def as_root():
    """The checks that make accounts, read other users' processes or run install-deps need
    root: without it they fail, saying so."""
    assert os.geteuid() == 0, "this check needs root (it makes accounts and ends processes)"
