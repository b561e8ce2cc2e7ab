"""TCP listeners, read through psutil: which, on which address, by which process."""
import ipaddress
from typing import NamedTuple, Optional

import psutil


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


def only_loopback(port):
    """True when something listens on `port` and every such socket is on loopback."""
    found = on_port(port)
    return bool(found) and all(is_loopback(item.ip) for item in found)
