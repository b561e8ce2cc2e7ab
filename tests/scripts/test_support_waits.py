"""support.waits.wait_until: the one bounded wait."""
import itertools
import time

import pytest

from support.waits import WaitTimeout, wait_until


def test_returns_the_predicates_first_truthy_answer():
    answers = iter([0, None, "", {"port": 2222}, "later"])
    assert wait_until(lambda: next(answers), 5, "an answer", interval_s=0.001) == {"port": 2222}


def test_an_oserror_counts_as_not_yet():
    calls = itertools.count()

    def appears_on_the_third_look():
        if next(calls) < 2:
            raise FileNotFoundError("not there yet")
        return "there"

    assert wait_until(appears_on_the_third_look, 5, "a file", interval_s=0.001) == "there"


def test_the_timeout_names_what_was_awaited_and_the_last_answer():
    with pytest.raises(WaitTimeout) as raised:
        wait_until(lambda: [], 0.2, "sshd listens on 127.0.0.1:2222")
    assert "sshd listens on 127.0.0.1:2222" in str(raised.value)
    assert "[]" in str(raised.value)
    assert isinstance(raised.value, AssertionError)


def test_the_last_oserror_is_named_too():
    def missing():
        raise FileNotFoundError("no such file: world.json")

    with pytest.raises(WaitTimeout, match="world.json"):
        wait_until(missing, 0.1, "the world's file")


@pytest.mark.parametrize("timeout_s", [0.0, 0.3])
def test_it_is_bounded(timeout_s):
    began = time.monotonic()
    with pytest.raises(WaitTimeout):
        wait_until(lambda: False, timeout_s, "nothing", interval_s=0.05)
    elapsed = time.monotonic() - began
    assert timeout_s <= elapsed < timeout_s + 0.5
