"""scripts/own-network, the one wrapper that gives a command a network of its own: as root the
command runs as the same process in a namespace whose loopback is up and which holds no listener
of the caller's; without root it fails, saying so, and the command does not run. The stages,
the fault slots and the Windows-side tests marked OWN_NETWORK all go through it."""
import re
import socket
import subprocess
import sys
from pathlib import Path

from support import net
from support.paths import REPO, TESTS

WRAPPER = REPO / "scripts" / "own-network"
NEEDS_ROOT = "needs root for a network of its own: run as root, e.g. sudo scripts/test.sh"


def test_as_root_the_command_runs_as_the_same_process_in_a_loopback_of_its_own(as_root):
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen()
    port = held.getsockname()[1]
    # Says its pid, whether the caller's listener is in its table, whether its loopback is up
    # (it can bind and reach a port of its own there) and which interfaces it has.
    script = (f"import os, socket\n"
              f"print(os.getpid())\n"
              f"table = open('/proc/net/tcp').read() + open('/proc/net/tcp6').read()\n"
              f"print(':{port:04X} ' in table)\n"
              f"s = socket.socket(); s.bind(('127.0.0.1', {port})); s.listen()\n"
              f"socket.create_connection(('127.0.0.1', {port}), timeout=5).close()\n"
              f"print('reached')\n"
              f"print(sorted(name for _, name in socket.if_nameindex()))\n")
    try:
        child = subprocess.Popen([str(WRAPPER), sys.executable, "-c", script], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        out, err = child.communicate(timeout=30)
    finally:
        held.close()
    assert child.returncode == 0, err
    assert out.splitlines() == [str(child.pid), "False", "reached", "['lo']"], (out, err)


def test_without_root_it_fails_saying_so_and_runs_nothing(tmp_path):
    # A user namespace without a mapping: the same files (the checkout may be root's 0700
    # folder), but the id is nobody's and no capability survives the exec.
    ran = tmp_path / "ran"
    result = subprocess.run(["unshare", "--user", "--", str(WRAPPER), "touch", str(ran)],
                            capture_output=True, text=True, timeout=30, check=False)
    assert result.returncode == 1, result
    assert result.stderr.strip() == NEEDS_ROOT
    assert not ran.exists(), "the command ran without a network of its own"


def test_every_network_of_its_own_comes_from_the_wrapper():
    # The Python side hands its argv to the wrapper ...
    assert net.own_network_argv(["make", "-C", "x y"]) == [str(WRAPPER), "make", "-C", "x y"]
    # ... the Windows-side tests' CMake too, and nothing else of the tooling makes a network
    # namespace itself (where it would run on without one as another user, or fail unexplained).
    cmake = (TESTS / "win" / "CMakeLists.txt").read_text()
    branch = re.search(r"elseif\(ARG_OWN_NETWORK\)(.*?)(?:else|endif)\(\)", cmake, re.S)
    assert branch and "${PROJECT_SOURCE_DIR}/scripts/own-network" in branch.group(1), cmake
    makers = []
    for path in sorted([*TESTS.rglob("*.py"), *TESTS.rglob("CMakeLists.txt"), *TESTS.rglob("*.cmake"),
                        *(REPO / "scripts").rglob("*")]):
        if not path.is_file() or path in (WRAPPER, Path(__file__)) or "__pycache__" in path.parts:
            continue
        text = path.read_text(errors="replace")
        if re.search(r"unshare\b[^\n]*--net|CLONE_NEWNET|\bip\s+netns\b", text):
            makers.append(str(path.relative_to(REPO)))
    assert makers == [], f"a network namespace made outside scripts/own-network: {makers}"
