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


def test_wait_at_most_answers_none_at_the_end_of_the_time_and_the_answer_before():
    from support.waits import wait_at_most
    began = time.monotonic()
    assert wait_at_most(lambda: 0, 0.2, interval_s=0.05) is None
    assert 0.2 <= time.monotonic() - began < 0.7
    answers = iter([None, FileNotFoundError, "up"])

    def next_answer():
        answer = next(answers)
        if answer is FileNotFoundError:
            raise FileNotFoundError("not yet")
        return answer
    assert wait_at_most(next_answer, 5, interval_s=0.001) == "up"


def test_the_last_look_is_at_the_deadline_not_a_whole_interval_after():
    began = time.monotonic()
    with pytest.raises(WaitTimeout):
        wait_until(lambda: False, 0.1, "nothing", interval_s=5)
    assert time.monotonic() - began < 1
