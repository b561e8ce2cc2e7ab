"""support.peers.Started: what the exec shim recorded of the programs it started, read back - the
PID files (by identity, the first started first, a half-written one skipped), the argv and the
stop of what is still the process recorded."""
import subprocess

import psutil
import pytest

from support import peers, procs, records, waits
from support.paths import TESTS


@pytest.fixture
def run_shim(tmp_path):
    """Starts a shell that becomes `sleep 600` as NAME through the exec shim with its PID and record directories in
    tmp_path (as the world's wrappers do); every child is stopped at the end."""
    record = records.Record.begin("script-checks")
    children = []

    def run(name, *args):
        child = procs.spawn(["bash", TESTS / "e2e" / "peer.sh", name, f"{name}.exe", "/bin/sh", "-c", "exec sleep 600",
                             *args],
                            record=record, stdin=subprocess.DEVNULL, start_new_session=True,
                            env={"PATH": "/usr/bin:/bin", "PEER_PID_DIR": str(tmp_path / "pids"),
                                 "PEER_RECORD_DIR": str(tmp_path / "run"), "PEER_LOG_DIR": str(tmp_path / "run")})
        children.append(child)
        return child

    (tmp_path / "pids").mkdir()
    (tmp_path / "run").mkdir()
    yield run
    procs.stop_tree(children, grace_s=2)
    record.end()


def started_in(tmp_path):
    return peers.Started(tmp_path / "pids", record_dir=tmp_path / "run", log_dir=tmp_path / "run")


def test_what_the_shim_started_is_read_back_the_first_started_first(tmp_path, run_shim):
    started = started_in(tmp_path)
    first = run_shim("plink", "a b", "")
    pid = started.pid_of_within("plink", 10)
    assert pid == first.pid
    second = run_shim("plink")
    waits.wait_until(lambda: len(started.recorded("plink")) == 2, 10, "both plinks recorded")
    both = started.recorded("plink")
    assert {ident.pid for ident in both} == {first.pid, second.pid}
    assert both[0].create_time <= both[1].create_time
    assert started.recorded("vncviewer") == []
    assert started.args_of("plink", pid) == ["-c", "exec sleep 600", "a b", ""]
    assert "argv0=plink.exe" in started.info_of("plink", pid)
    assert started.log_of("plink", pid) == tmp_path / "run" / f"plink.{pid}.log"
    assert started.running("plink") and not started.running("vncviewer")


def test_a_half_written_or_foreign_pid_file_is_skipped(tmp_path, run_shim):
    started = started_in(tmp_path)
    run_shim("vncviewer")
    pid = started.pid_of_within("vncviewer", 10)
    (tmp_path / "pids" / "vncviewer.1.pid").write_text("")
    (tmp_path / "pids" / "vncviewer.2.pid").write_text("2 x\n")
    assert [ident.pid for ident in started.recorded("vncviewer")] == [pid]
    assert [ident.pid for ident in started.recorded()] == [pid]


def test_a_name_with_glob_characters_matches_only_itself(tmp_path):
    (tmp_path / "pids").mkdir()
    procs.write_pid_file(tmp_path / "pids" / "plink.1.pid", 1)
    assert started_in(tmp_path).recorded("*") == [] and started_in(tmp_path).recorded("pl?nk") == []
    assert [ident.pid for ident in started_in(tmp_path).recorded("plink")] == [1]


def test_nothing_recorded_times_out_naming_what_it_waited_for(tmp_path):
    (tmp_path / "pids").mkdir()
    with pytest.raises(waits.WaitTimeout, match="plink recorded in"):
        started_in(tmp_path).pid_of_within("plink", 0.2)
    assert started_in(tmp_path).args_of("plink", 1) is None and started_in(tmp_path).info_of("plink", 1) is None


@pytest.mark.parametrize("forget", [False, True], ids=["keeps-the-files", "forgets"])
def test_stop_ends_what_was_recorded_of_that_name_only(tmp_path, run_shim, forget):
    started = started_in(tmp_path)
    plink, viewer = run_shim("plink"), run_shim("vncviewer")
    for name in ("plink", "vncviewer"):
        started.pid_of_within(name, 10)
    started.stop("plink", grace_s=2, forget=forget)
    assert plink.wait(timeout=5) is not None
    assert viewer.poll() is None and psutil.pid_exists(viewer.pid)
    assert bool(started.pid_files("plink")) is not forget
    assert started.pid_files("vncviewer")
