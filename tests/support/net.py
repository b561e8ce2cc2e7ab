"""TCP listeners, read through psutil: which, on which address, by which process, and which may
still be ours beside other runs; and the ports and X displays a server of ours is given to bind."""
import contextlib
import ipaddress
import os
import secrets
import socket
from typing import NamedTuple, Optional

import psutil

from . import procs
from .paths import REPO

# The wrapper that runs a command in a network of its own (or fails, saying why it cannot).
OWN_NETWORK = REPO / "scripts" / "own-network"


class Listener(NamedTuple):
    ip: str
    port: int
    pid: Optional[int]


def listeners():
    """Every TCP socket in LISTEN state on the machine."""
    found = set()
    for connection in psutil.net_connections(kind="tcp"):
        if connection.status == psutil.CONN_LISTEN and connection.laddr:
            found.add(Listener(connection.laddr.ip, connection.laddr.port, connection.pid))
    return sorted(found, key=lambda item: (item.port, item.ip, item.pid or 0))


def is_loopback(ip):
    address = ipaddress.ip_address(ip.split("%", 1)[0])
    if getattr(address, "ipv4_mapped", None):
        address = address.ipv4_mapped
    return address.is_loopback


def wide_listeners():
    """ "ADDRESS:PORT" of every listener on an address other than loopback."""
    return sorted({f"{item.ip}:{item.port}" for item in listeners() if not is_loopback(item.ip)})


def on_port(port):
    return [item for item in listeners() if item.port == int(port)]


def port_listening(port):
    """True when something listens on `port` where a loopback client reaches it (a loopback
    address or the wildcard)."""
    return any(is_loopback(item.ip) or item.ip in ("0.0.0.0", "::") for item in on_port(port))


def port_free(port):
    """True when nothing at all listens on `port`."""
    return not on_port(port)


def listener_pids(port):
    return sorted({item.pid for item in on_port(port) if item.pid is not None})


def held_from_before(port, since, wine_prefix):
    """The listeners on `port` that may still be ours once what we started there has been told
    to end at `since` (procs.clock_now()), beside other runs: all but those of a process started
    at `since` or later (a server of a run beside this one that took the freed port) and those of
    a Wine server of a prefix other than `wine_prefix` (the tunnel of a launch beside this one: it
    listens through its prefix's server, on a port drawn from 6000..38767, across the sshd
    ports; None: nothing of ours runs under Wine). A listener without a process (another user's,
    unreadable) is counted; one whose process has ended since the listeners were read is not."""
    ours = {ident.pid for ident in procs.naming_wine_prefix(wine_prefix)} if wine_prefix is not None else set()
    held = []
    for item in on_port(port):
        if item.pid is not None:
            # The name first: a process that ends after it is skipped by its create time.
            others_wine = item.pid not in ours and procs.name_of(item.pid).startswith("wineserver")
            try:
                started = psutil.Process(item.pid).create_time()
            except psutil.Error:
                continue  # it has ended since
            if others_wine or started >= since:
                continue
        held.append(item)
    return held


def only_loopback(port):
    """True when something listens on `port` and every such socket is on loopback."""
    found = on_port(port)
    return bool(found) and all(is_loopback(item.ip) for item in found)


# ---- choosing ports and displays: candidates, each then bound by the server itself
# The launcher draws its local port from 6000-38767: a server of ours stays out of that range.
LAUNCHER_PORTS = range(6000, 38768)
# sshd's ports when the system's ephemeral range leaves too few above the launcher's.
_FALLBACK_SSH_PORTS = range(40000, 60001)
_FEWEST_SSH_PORTS = 1000


def ephemeral_ports(path="/proc/sys/net/ipv4/ip_local_port_range"):
    """The range the kernel draws a client socket's own port from (empty when unreadable)."""
    try:
        low, high = (int(word) for word in open(path, encoding="ascii").read().split())
    except (OSError, ValueError):
        return range(0)
    return range(low, high + 1)


def ssh_ports(ephemeral=None):
    """The ports an sshd of ours is drawn from: above the launcher's local ports and, when that
    leaves at least a thousand, above or below the ephemeral range too (where a client's
    connection of any program may take the port first); else 40000-60000."""
    ephemeral = ephemeral_ports() if ephemeral is None else ephemeral
    above = range(max(LAUNCHER_PORTS.stop, ephemeral.stop), 65536)
    below = range(LAUNCHER_PORTS.stop, max(LAUNCHER_PORTS.stop, min(ephemeral.start, 65536)))
    best = max((above, below), key=len)
    return best if len(best) >= _FEWEST_SSH_PORTS else _FALLBACK_SSH_PORTS


def ports_in_use():
    return {item.port for item in listeners()}


def free_ports(ports, draws=200):
    """Ports of `ports` (a range) that nothing listened on when the listeners were read (once:
    the server's own bind is what tells), in random order, each at most once."""
    in_use = ports_in_use()
    given = set()
    for _ in range(draws):
        port = ports[secrets.randbelow(len(ports))]
        if port not in in_use and port not in given:
            given.add(port)
            yield port


def free_ssh_ports():
    return free_ports(ssh_ports())


def vnc_port(display_number):
    """The port that a VNC server of display N listens on."""
    return 5900 + display_number


def display_free(number, in_use=None):
    """True when X display `number` looks free: no lock, no socket, neither its X port nor its
    VNC port 5900+N listened on."""
    in_use = ports_in_use() if in_use is None else in_use
    return (not os.path.lexists(f"/tmp/.X{number}-lock")
            and not os.path.lexists(f"/tmp/.X11-unix/X{number}")
            and 6000 + number not in in_use and vnc_port(number) not in in_use)


def free_vnc_displays():
    """VNC displays 1 to 9 that look free (so that the target can be "127.0.0.1:N"), then 10 to
    99; the VNC port 5900+N stays below 6000, out of the launcher's local-port range. The
    listeners are read once: Xtigervnc's own bind is what tells."""
    shuffle = secrets.SystemRandom().shuffle
    in_use = ports_in_use()
    for low, high in ((1, 9), (10, 99)):
        numbers = list(range(low, high + 1))
        shuffle(numbers)
        for number in numbers:
            if display_free(number, in_use):
                yield number


@contextlib.contextmanager
def held_first(candidates, port_of=lambda candidate: candidate, looks_free=lambda candidate: True):
    """For the checks: something else listening on 127.0.0.1, for the block, at the port of the
    first of `candidates` that looks free and that it can bind right after (a run beside this
    one may take one between a look and the bind); yields that candidate."""
    for candidate in candidates:
        if not looks_free(candidate):
            continue
        holder = socket.socket()
        try:
            holder.bind(("127.0.0.1", port_of(candidate)))
        except OSError:
            holder.close()
            continue
        with holder:
            holder.listen()
            yield candidate
        return
    raise AssertionError("none of the candidate ports looked free and could be held")


def own_network_argv(argv):
    """argv run in a network namespace of its own whose loopback is up, through scripts/own-network
    (the one wrapper, which tests/win's OWN_NETWORK tests use too), as the same process (unshare
    and a shell exec it), so that its identity, its signals and its record stay what they were.
    Without root the wrapper says so and fails: nothing runs without the isolation it asked for."""
    return [str(OWN_NETWORK), *argv]
