"""Two stand-ins on 127.0.0.1 for the launches, each run by threads of the test process and
closed with the block (nothing of them outlives the process):

    with Relay(world.ssh_port, hold_s=4) as relay:   a server that answers late: relay.port
        ...                                          leads to sshd, whose first bytes wait 4 s
    with RecordingListeners(ports) as held:          another program's listeners on ports
        ...                                          held.ports, held.connections: every one made
    RecordingListeners(ports, address="::1")         the same on [::1] alone (IPV6_V6ONLY)
"""
import socket
import threading
import time
from typing import List, Tuple

from . import net

_CHUNK = 65536


def _close_listener(listener):
    """Closes a listening socket; its accept() in another thread returns (shutdown wakes it)."""
    try:
        listener.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    listener.close()


def _bind_first(candidates, address="127.0.0.1"):
    """A listening socket on `address` (127.0.0.1, or ::1 for IPv6 alone) at the first candidate
    port it can bind."""
    for port in candidates:
        listener = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
        try:
            if listener.family == socket.AF_INET6:
                listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            listener.bind((address, port))
        except OSError:
            listener.close()
            continue
        listener.listen(16)
        return listener
    raise OSError(f"none of the candidate ports could be bound on {address}")


class Relay:
    """Listens on 127.0.0.1 (at a port out of the launcher's range, as sshd's) and relays each
    connection to 127.0.0.1:TARGET_PORT, holding the server's bytes back until hold_s after the
    client connected: a far or busy server, whose greeting comes late. The client's bytes go on
    at once. `connections`: how many it took."""

    def __init__(self, target_port, hold_s=0.0, candidates=None):
        self.target_port = int(target_port)
        self.hold_s = hold_s
        self._candidates = candidates
        self.connections = 0
        self._listener = None
        self._sockets = []
        self._lock = threading.Lock()
        self._closed = threading.Event()

    @property
    def port(self):
        return self._listener.getsockname()[1]

    def __enter__(self):
        self._listener = _bind_first(self._candidates if self._candidates is not None else net.free_ssh_ports())
        threading.Thread(target=self._accept, name=f"relay {self.port}", daemon=True).start()
        return self

    def _keep(self, sock):
        with self._lock:
            if self._closed.is_set():
                sock.close()
                return False
            self._sockets.append(sock)
            return True

    def _accept(self):
        while not self._closed.is_set():
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            accepted = time.monotonic()
            self.connections += 1
            if not self._keep(client):
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            if not self._keep(server):
                return
            threading.Thread(target=self._pump, args=(client, server, None), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, accepted + self.hold_s),
                             daemon=True).start()

    def _pump(self, source, sink, not_before):
        try:
            while True:
                data = source.recv(_CHUNK)
                if not data:
                    break
                if not_before is not None:
                    if self._closed.wait(max(0.0, not_before - time.monotonic())):
                        break
                    not_before = None
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for sock in (source, sink):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def __exit__(self, *_):
        self._closed.set()
        _close_listener(self._listener)
        with self._lock:
            for sock in self._sockets:
                sock.close()
            self._sockets.clear()


class RecordingListeners:
    """Another program's listeners on `address` (127.0.0.1; "::1": on [::1] alone, IPV6_V6ONLY)
    at each of `ports` that it can bind (those it cannot are already held by someone else, and
    left out of `ports`): each connection made to one is recorded as (port, peer address) and
    closed at once."""

    def __init__(self, ports, address="127.0.0.1"):
        self._wanted = list(dict.fromkeys(int(port) for port in ports))
        self.address = address
        self.ports: List[int] = []
        self.not_bound: List[int] = []
        self.connections: List[Tuple[int, str]] = []
        self._listeners = []
        self._closed = threading.Event()

    def __enter__(self):
        for port in self._wanted:
            try:
                listener = _bind_first([port], self.address)
            except OSError:
                self.not_bound.append(port)
                continue
            self._listeners.append(listener)
            self.ports.append(port)
            threading.Thread(target=self._accept, args=(listener, port), name=f"listener {port}",
                             daemon=True).start()
        return self

    def _accept(self, listener, port):
        while not self._closed.is_set():
            try:
                connection, peer = listener.accept()
            except OSError:
                return
            self.connections.append((port, f"{peer[0]}:{peer[1]}"))
            connection.close()

    def __exit__(self, *_):
        self._closed.set()
        for listener in self._listeners:
            _close_listener(listener)
