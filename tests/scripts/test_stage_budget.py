"""How many stages the test command runs at once and how many build jobs each gets: bounded by
the CPUs, and in all by the machine's memory."""
from types import SimpleNamespace

import psutil
import pytest

from stages import cli


@pytest.mark.parametrize("cpus, memory, stages, wanted", [
    (1, 24, 12, (1, 1)),
    (2, 24, 12, (1, 2)),
    (2, None, 12, (1, 2)),
    (7, None, 12, (3, 3)),
    # From 8 CPUs on, every stage at once; the builds still get half the CPUs each.
    (8, None, 12, (12, 4)),
    (15, None, 12, (12, 7)),
    (15, 64, 12, (12, 7)),
    (15, None, 2, (7, 7)),
    # Two runs at once on 24 GiB met the OOM killer with 7 jobs for each of 7 stages.
    (15, 23, 12, (12, 3)),
    (13, 23, 12, (12, 3)),
    # Never no job at all, however little memory there is.
    (15, 4, 12, (12, 1)),
], ids=["one-cpu", "two-cpus", "two-cpus-memory-unknown", "seven-cpus", "eight-cpus",
        "many-cpus-memory-unknown", "memory-to-spare", "few-stages", "memory-bounds-the-jobs",
        "thirteen-cpus", "very-little-memory"])
def test_the_budget(cpus, memory, stages, wanted):
    assert cli.budget(cpus, memory, stages) == wanted


def test_the_memory_is_the_machines_total_in_whole_gib(monkeypatch):
    # MemTotal of a machine of 24 GB (its kernel keeps some): a little under 24 GiB.
    monkeypatch.setattr(psutil, "virtual_memory", lambda: SimpleNamespace(total=24641052 * 1024))
    assert cli.memory_gib() == 23

    def unreadable():
        raise OSError("no /proc/meminfo")
    monkeypatch.setattr(psutil, "virtual_memory", unreadable)
    assert cli.memory_gib() is None
