"""support.windows_tunnel's look at a launch's port: who else holds it, in any state, is told
from the Wine server of the launch's prefix; and the local port of plink's words."""
import socket

import pytest

from support import windows_tunnel

# no wineserver runs with this prefix, so nothing on the port is the launch's own
NO_PREFIX = "/nonexistent/morvane-no-wine-prefix"


def _listener():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    return server


def test_a_listener_of_another_process_holds_the_port():
    with _listener() as server:
        port = server.getsockname()[1]
        holders = windows_tunnel.port_holders(port, NO_PREFIX)
        assert holders.ours == []
        assert any(held.startswith(f"127.0.0.1:{port} LISTEN") for held in holders.others), holders
        assert not windows_tunnel.tunnel_listens(port, NO_PREFIX)
    assert windows_tunnel.port_holders(port, NO_PREFIX).others == []


def test_a_connection_that_drew_the_port_as_its_own_holds_it_too():
    """Not a listener: a client socket bound to the port, as an outgoing connection's own port."""
    with _listener() as server, socket.socket(socket.AF_INET, socket.SOCK_STREAM) as client:
        client.bind(("127.0.0.1", 0))
        own_port = client.getsockname()[1]
        client.connect(server.getsockname())
        accepted, _ = server.accept()
        with accepted:
            others = windows_tunnel.port_holders(own_port, NO_PREFIX).others
            assert any(held.startswith(f"127.0.0.1:{own_port} ESTABLISHED") for held in others), others


@pytest.mark.parametrize("words,port", [
    (["plink", "-2", "u@127.0.0.1", "-pwfile", r"\\.\pipe\x", "-L", "16172:127.0.0.1:5904"], 16172),
    (["plink", "-L", "6000:127.0.0.1:5901", "-L", "7000:127.0.0.1:5902"], 6000),
    (["plink", "-2", "u@127.0.0.1", "-L"], None),
    (["plink", "-L", "x:127.0.0.1:5904"], None),
    (["plink", "-2", "u@127.0.0.1"], None),
])
def test_the_local_port_is_read_from_plink_s_first_forward(words, port):
    assert windows_tunnel.forward_port(words) == port
