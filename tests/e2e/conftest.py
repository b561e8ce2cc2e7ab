"""Fixtures of the end-to-end tests: one X display and one Wine prefix for the session, one
loopback world per module. Every teardown runs, on a failed check, on Ctrl-C, on SIGTERM (made
the same as Ctrl-C by the root conftest) and when pytest-timeout ends a test."""
import os

import pytest

from support import display as xdisplay, leftovers, records, wine, world


def pytest_sessionstart(session):
    if os.geteuid() != 0:
        raise pytest.UsageError("the end-to-end tests need root (a throwaway user, an sshd of their own)")
    world.need_tools()


@pytest.fixture(scope="session")
def session_record():
    """The crash record of what the session itself starts (its Xvfb)."""
    record = records.Record.begin("e2e-session")
    yield record
    record.end()


@pytest.fixture
def private_records(session_record):
    """A records directory of the test's own, for a check that kills a run on purpose and then
    looks at what it left: no sweep of another run on the machine gets there first. The test
    passes it on (records.env_for for what it starts)."""
    with leftovers.private_records(session_record) as directory:
        yield directory


@pytest.fixture(scope="session")
def display(session_record):
    """An Xvfb of the session's own: nothing else draws on it, so a point beside a window
    shows the bare screen."""
    with xdisplay.display_for(session_record, own=True) as name:
        yield name


@pytest.fixture(scope="session")
def wineprefix(display):
    """The project's Wine prefix, made once (under a lock) when it is not there yet."""
    return wine.ensure_prefix(display=display)


@pytest.fixture(scope="module", name="world")
def module_world(display):
    """A world for the module, on the session's display."""
    with world.world(display=display) as made:
        yield made
