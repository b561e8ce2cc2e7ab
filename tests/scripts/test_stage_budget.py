"""How many stages the test command runs at once and how many build jobs each gets: bounded by
the CPUs, and in all by the machine's memory."""
import pytest

from stages import cli


@pytest.mark.parametrize("cpus, memory, wanted", [
    (1, 24, (1, 1)),
    (2, 24, (1, 2)),
    (2, None, (1, 2)),
    (15, None, (7, 7)),
    (15, 64, (7, 7)),
    # Two runs at once on 24 GiB met the OOM killer with 7 jobs for each of 7 stages.
    (15, 23, (7, 3)),
    (13, 23, (6, 3)),
    # Never no job at all, however little memory there is.
    (15, 4, (7, 1)),
], ids=["one-cpu", "two-cpus", "two-cpus-memory-unknown", "many-cpus-memory-unknown",
        "memory-to-spare", "memory-bounds-the-jobs", "thirteen-cpus", "very-little-memory"])
def test_the_budget(cpus, memory, wanted):
    assert cli.budget(cpus, memory) == wanted


def test_the_memory_is_read_from_meminfo(tmp_path):
    meminfo = tmp_path / "meminfo"
    meminfo.write_text("MemTotal:       24641052 kB\nMemFree:         1000 kB\n")
    assert cli.memory_gib(meminfo) == 23
    assert cli.memory_gib(tmp_path / "none") is None
    meminfo.write_text("MemFree: 1000 kB\n")
    assert cli.memory_gib(meminfo) is None
