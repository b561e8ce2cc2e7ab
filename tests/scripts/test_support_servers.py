"""support.servers.start, the one start of a server: ready, or ended and reported with its log,
or taken and started again elsewhere, or stopped when it does not get ready in time. The servers
here are small Python programs that behave as sshd, Xvfb and Xtigervnc do at their start."""
import contextlib
import os
import socket
import sys

import psutil
import pytest

from support import net, records, servers

# A server on a port: it binds 127.0.0.1:PORT (saying what sshd says when that is taken) and
# serves until it is stopped; "--deaf" binds nothing, "--displayfd FD" writes FD's line first.
FAKE = r"""
import os, signal, socket, sys
args = sys.argv[1:]
if args[0] == "--displayfd":
    os.write(int(args[1]), args[2].encode())
    os.close(int(args[1]))
    args = args[3:]
if args[0] != "--deaf":
    listener = socket.socket()
    try:
        listener.bind(("127.0.0.1", int(args[0])))
    except OSError as error:
        print(f"error: Bind to port {args[0]} on 127.0.0.1 failed: Address already in use.", flush=True)
        sys.exit(255)
    listener.listen()
print("serving", flush=True)
signal.pause()
"""


class Record:
    """The record of what a check starts (a sweep after a crash of the run ends it), and the
    pids it was given, in order."""

    def __init__(self, record):
        self.record = record
        self.pids = []

    def add_proc(self, pid):
        self.record.add_proc(pid)
        self.pids.append(pid)


@pytest.fixture
def record():
    made = records.Record.begin("script-checks")
    yield Record(made)
    made.end()


@pytest.fixture
def started():
    """Every server these checks got back, stopped at the end whatever happened."""
    with contextlib.ExitStack() as stack:
        yield lambda server: stack.enter_context(server)


def fake(*args):
    return [sys.executable, "-c", FAKE, *map(str, args)]


@contextlib.contextmanager
def held(port):
    """Something else listening on 127.0.0.1:PORT for the block."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", port))
        holder.listen()
        yield port


def free_ports(count):
    found = []
    for port in net.free_ssh_ports():
        found.append(port)
        if len(found) == count:
            return found
    raise AssertionError(f"fewer than {count} free ports")


def gone(pid):
    """No process of that id is left, not even a zombie of ours (it was reaped)."""
    return not psutil.pid_exists(pid)


def ended(process):
    return process.returncode is not None and gone(process.pid)


def test_a_server_is_handed_back_once_it_serves(tmp_path, record, started):
    port, = free_ports(1)
    server = started(servers.start("fake", lambda port, fd: fake(port), [port], log_path=tmp_path / "log",
                                   record=record, ready=servers.listens_on_its_port))
    assert (server.address, server.said) == (port, None)
    assert server.process.poll() is None and net.listener_pids(port) == [server.process.pid]
    assert record.pids == [server.process.pid], "the server was not recorded as it started"
    server.stop()
    assert ended(server.process)


def test_a_server_that_ends_at_once_is_reported_with_its_log_and_not_started_again(tmp_path, record):
    calls = []

    def argv_for(port, fd):
        calls.append(port)
        return [sys.executable, "-c", "import sys; print('lines before'); print('bad option -q'); sys.exit(3)"]

    with pytest.raises(servers.ServerError) as raised:
        servers.start("fake", argv_for, free_ports(3), log_path=tmp_path / "log", record=record,
                      ready=servers.listens_on_its_port, taken=("Address already in use",))
    assert "ended at once" in str(raised.value) and "bad option -q" in str(raised.value)
    assert "lines before" in str(raised.value)
    assert len(calls) == 1, "a server that did not say its address was taken was started again"


def test_the_report_shows_only_what_the_last_start_wrote(tmp_path, record):
    (tmp_path / "log").write_text("an earlier run wrote this\n")
    with pytest.raises(servers.ServerError) as raised:
        servers.start("fake", lambda port, fd: [sys.executable, "-c", "print('this start')"], free_ports(1),
                      log_path=tmp_path / "log", record=record, ready=servers.listens_on_its_port)
    assert "this start" in str(raised.value) and "earlier run" not in str(raised.value)


def test_a_taken_address_is_retried_on_the_next_candidate(tmp_path, record, started):
    taken, free = free_ports(2)
    with held(taken):
        server = started(servers.start("fake", lambda port, fd: fake(port), [taken, free], log_path=tmp_path / "log",
                                       record=record, ready=servers.listens_on_its_port,
                                       taken=("Address already in use",)))
        assert server.address == free and net.listener_pids(free) == [server.process.pid]
        assert net.listener_pids(taken) == [os.getpid()]
    # The first candidate was tried and refused, not skipped.
    assert "Address already in use" in (tmp_path / "log").read_text()


def test_when_every_candidate_is_taken_it_says_which_it_tried_within_its_tries(tmp_path, record):
    ports = free_ports(4)
    with contextlib.ExitStack() as stack:
        for port in ports:
            stack.enter_context(held(port))
        with pytest.raises(servers.ServerError, match="could bind none") as raised:
            servers.start("fake", lambda port, fd: fake(port), ports, log_path=tmp_path / "log", record=record,
                          ready=servers.listens_on_its_port, taken=("Address already in use",), tries=3)
    assert str(ports[:3]) in str(raised.value) and str(ports[3]) not in str(raised.value)


@pytest.mark.parametrize("displayfd", [False, True], ids=["never-listens", "never-writes-its-display"])
def test_a_server_that_never_gets_ready_times_out_and_is_stopped(tmp_path, record, displayfd):
    def argv_for(port, fd):
        return [sys.executable, "-c", "import signal; print('waiting', flush=True); signal.pause()"]

    (tmp_path / "log").write_text("an earlier run wrote this\n")
    with pytest.raises(servers.ServerError, match="did not get ready within 1 s") as raised:
        servers.start("fake", argv_for, free_ports(1), log_path=tmp_path / "log", record=record,
                      ready=servers.listens_on_its_port if not displayfd else None, ready_s=1,
                      displayfd=displayfd)
    assert "waiting" in str(raised.value) and "earlier run" not in str(raised.value)
    assert len(record.pids) == 1 and gone(record.pids[0]), "the server that never got ready runs on"


def test_a_wrong_answer_of_ready_stops_the_server(tmp_path, record):
    seen = []

    def ready(process, candidate, said):
        seen.append(process)
        raise servers.ServerError(f"it said {said!r}")

    with pytest.raises(servers.ServerError, match="it said '7'"):
        servers.start("fake", lambda _, fd: fake("--displayfd", fd, "7\n", "--deaf"), log_path=tmp_path / "log",
                      record=record, ready=ready, displayfd=True)
    assert seen and ended(seen[0])


@pytest.mark.parametrize("written, said", [("7\n", "7"), (" 12 \n", "12")], ids=["a-line", "blanks-around"])
def test_the_displayfd_line_is_what_the_server_said(tmp_path, record, started, written, said):
    server = started(servers.start("fake", lambda _, fd: fake("--displayfd", fd, written, "--deaf"),
                                   log_path=tmp_path / "log", record=record, displayfd=True))
    assert server.said == said and server.process.poll() is None


def test_a_server_that_closes_its_displayfd_and_ends_is_reported(tmp_path, record):
    with pytest.raises(servers.ServerError, match="ended at once: no screens"):
        servers.start("fake", lambda _, fd: [sys.executable, "-c", "print('no screens')"], log_path=tmp_path / "log",
                      record=record, displayfd=True)


def test_read_line_reads_a_line_written_in_pieces_and_sees_the_end():
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, b"4")
        os.write(write_end, b"2\n")
        assert servers.read_line(read_end, 1) == "42"
        os.close(write_end)
        write_end = None
        assert servers.read_line(read_end, 1) is None
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)


def test_read_line_gives_up_after_its_time():
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, b"4")
        with pytest.raises(servers._NotReady, match="within 0.2 s"):
            servers.read_line(read_end, 0.2)
    finally:
        os.close(read_end)
        os.close(write_end)


def test_a_server_without_a_log_file_is_still_reported_with_what_it_wrote(record):
    with pytest.raises(servers.ServerError, match="ended at once: cannot open display"):
        servers.start("fake", lambda _, fd: [sys.executable, "-c", "print('cannot open display')"], record=record,
                      displayfd=True)


def test_a_server_needs_a_way_to_tell_it_is_ready():
    with pytest.raises(ValueError):
        servers.start("fake", lambda _, fd: fake("--deaf"))
