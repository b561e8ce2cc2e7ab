"""What the checks of the scripts share."""
import os

import pytest

from support import leftovers, records


@pytest.fixture
def as_root():
    """The checks that make accounts, read other users' processes or run install-deps need
    root: without it they fail, saying so."""
    assert os.geteuid() == 0, "this check needs root (it makes accounts and ends processes)"


@pytest.fixture
def private_records(as_root):
    """A records directory of the test's own, for a check that kills a run on purpose and then
    looks at what it left: no sweep of another run on the machine gets there first. The
    check passes it on (records.env_for for what it starts). The check's own record names it,
    so a sweep after a crash of the check sweeps it too."""
    record = records.Record.begin("script-checks")
    try:
        with leftovers.private_records(record) as directory:
            yield directory
    finally:
        record.end()
