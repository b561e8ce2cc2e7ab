"""support.net's choice of ports and displays: sshd's ports never among the launcher's local ports
(6000-38767) and, where the system leaves room, never among the ephemeral ones; candidates that
nothing listens on, each once; and which listeners may still be ours beside other runs."""
import os
import subprocess
import sys

import pytest

from support import net, procs

LAUNCHER_LOW, LAUNCHER_HIGH = 6000, 38767


def test_the_launchers_ports_are_6000_to_38767():
    assert (net.LAUNCHER_PORTS.start, net.LAUNCHER_PORTS.stop - 1) == (LAUNCHER_LOW, LAUNCHER_HIGH)


@pytest.mark.parametrize("ephemeral, wanted", [
    (range(32768, 61000), range(61000, 65536)),   # Linux's default: above both
    (range(49152, 65536), range(38768, 49152)),   # the IANA range: between the two
    (range(1024, 65536), range(40000, 60001)),    # no room outside both: 40000-60000 still
    (range(0), range(38768, 65536)),              # unreadable: above the launcher's
], ids=["linux-default", "iana", "everything-ephemeral", "unreadable"])
def test_sshd_ports_avoid_the_launchers_and_if_they_can_the_ephemeral_ones(ephemeral, wanted):
    chosen = net.ssh_ports(ephemeral)
    assert chosen == wanted
    assert chosen.start > LAUNCHER_HIGH and chosen.stop - 1 <= 65535


def test_on_this_machine_sshd_ports_are_outside_the_launchers_and_the_ephemeral_ones():
    chosen, ephemeral = net.ssh_ports(), net.ephemeral_ports()
    assert chosen.start > LAUNCHER_HIGH
    if len(range(max(LAUNCHER_HIGH + 1, ephemeral.stop), 65536)) >= 1000:
        assert not set(chosen) & set(ephemeral), (chosen, ephemeral)


@pytest.mark.parametrize("text, wanted", [
    ("32768\t60999\n", range(32768, 61000)), ("1024 65535", range(1024, 65536)),
    ("", range(0)), ("32768", range(0)), ("a b", range(0)),
], ids=["tab", "blank", "empty", "one-number", "not-numbers"])
def test_the_ephemeral_range_is_read_from_the_kernels_file(tmp_path, text, wanted):
    path = tmp_path / "ip_local_port_range"
    path.write_text(text)
    assert net.ephemeral_ports(path) == wanted


def test_a_missing_range_file_reads_as_no_range(tmp_path):
    assert net.ephemeral_ports(tmp_path / "none") == range(0)


def test_free_ssh_ports_are_sshds_ports_each_once():
    ports = list(net.free_ssh_ports())
    assert len(ports) > 100, "two hundred draws among thousands of ports gave few"
    assert all(port in net.ssh_ports() for port in ports)
    assert len(set(ports)) == len(ports)


def test_a_port_that_is_listened_on_is_never_a_candidate():
    def the_only_candidate(port):
        return list(net.free_ports(range(port, port + 1), draws=20)) == [port]
    with net.held_first(net.free_ssh_ports(), looks_free=the_only_candidate) as port:
        assert list(net.free_ports(range(port, port + 1), draws=20)) == []


def test_a_vnc_display_whose_port_is_taken_is_not_free():
    with net.held_first(net.free_vnc_displays(), net.vnc_port, net.display_free) as number:
        assert not net.display_free(number)
        assert number not in net.free_vnc_displays()


# ---- which listeners may still be ours ---------------------------------------------------------
# A listener on a port of its own on 127.0.0.1, named as argv[1] says (when it says), that
# prints its port.
_LISTENER = """
import socket, sys, time
if sys.argv[1]:
    with open("/proc/self/comm", "w") as comm:
        comm.write(sys.argv[1])
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen()
print(server.getsockname()[1], flush=True)
time.sleep(600)
"""

# started before or after the moment asked about, its name, the Wine prefix it names (the one
# asked about, another, none), whether it may still be ours
HELD_CASES = {
    "an-older-listener": ("before", "", None, True),
    "a-newer-listener": ("after", "", None, False),
    "an-older-wineserver-of-the-prefix": ("before", "wineserver", "ours", True),
    "an-older-wineserver-of-another-prefix": ("before", "wineserver", "other", False),
    "an-older-program-of-another-prefix": ("before", "", "other", True),
    "a-newer-wineserver-of-the-prefix": ("after", "wineserver", "ours", False),
}


@pytest.fixture
def listener(tmp_path):
    """Starts a listener as a case says; (its port, its pid). Stopped at the end."""
    children = []

    def start(name, prefix):
        env = {key: value for key, value in os.environ.items() if key != "WINEPREFIX"}
        if prefix is not None:
            env["WINEPREFIX"] = str(tmp_path / f"{prefix} prefix")
        child = subprocess.Popen([sys.executable, "-c", _LISTENER, name], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, start_new_session=True)
        children.append(child)
        port = int(child.stdout.readline())
        # (what makes the Wine server cases mean something: it goes by that name)
        assert not name or procs.name_of(child.pid) == name
        return port, child.pid

    yield start
    for child in children:
        procs.stop_tree(child, grace_s=2)
        child.stdout.close()


@pytest.mark.parametrize("case", HELD_CASES.values(), ids=HELD_CASES.keys())
def test_a_listener_may_still_be_ours_unless_newer_or_another_prefixs_wine_server(case, listener, tmp_path):
    started, name, prefix, held = case
    if started == "before":
        port, pid = listener(name, prefix)
        since = procs.clock_now()
    else:
        since = procs.clock_now()
        port, pid = listener(name, prefix)
    found = net.held_from_before(port, since, tmp_path / "ours prefix")
    assert [item.pid for item in found] == ([pid] if held else []), found
