"""An Authenticode signature with an RFC 3161 time stamp, from a time-stamp server on loopback."""
import re

import pytest

from release_runs import tool, unpack
from time_stamps import time_stamp_server


@pytest.fixture(scope="module")
def stamped(world):
    with time_stamp_server(world.keys.home / "time-stamp authority", world.record) as server:
        env = world.keys.signing_env(sums=False)
        env.update(SOURCE_DATE_EPOCH=str(world.epoch), MORVANE_SIGN_TIMESTAMP_URL=server.url)
        run = world.spare_release("time-stamped", env, traced=False)
        assert run.returncode == 0, run.output
        folder = unpack(run.out_dir / world.first.zip.name, world.work / "time-stamped")
        yield server, run, folder / f"morvane-{world.version}" / "morvane.exe"


def test_release_says_it_asked_the_server(stamped):
    server, run, _ = stamped
    signed = [line for line in run.output.splitlines() if "signed with Authenticode" in line]
    assert len(signed) == 1 and f"time stamp from {server.url}" in signed[0], run.output
    assert len(server.answered) == 1


def test_time_stamp_verifies_against_its_authority(world, stamped):
    server, _, exe = stamped
    verified = tool(["osslsigncode", "verify", "-CAfile", world.keys.certificate,
                     "-TSA-CAfile", server.certificate, "-in", exe], world.record)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert "Timestamp is not available" not in verified.stdout
    assert re.search(r"^Timestamp Server Signature verification: ok$", verified.stdout,
                     re.MULTILINE), verified.stdout


def test_time_stamped_exe_without_its_signature_is_the_exe_as_built(world, stamped):
    _, _, exe = stamped
    stripped = world.work / "time-stamped signature removed.exe"
    removed = tool(["osslsigncode", "remove-signature", "-in", exe, "-out", stripped],
                   world.record)
    assert removed.returncode == 0, removed.stdout + removed.stderr
    assert stripped.read_bytes() == world.first.built_exe.read_bytes()
