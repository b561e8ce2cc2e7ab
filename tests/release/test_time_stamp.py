"""An Authenticode signature with an RFC 3161 time stamp, from a time-stamp server on loopback."""
import os
import re
import shutil
import urllib.error
import urllib.request

import pytest

import time_stamps
from release_runs import RELEASE_TIMEOUT_S, tool, unpack
from support import procs
from time_stamps import time_stamp_server

# The stamped release of this module's fixture.
FIXTURE_WAIT_S = RELEASE_TIMEOUT_S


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


def test_a_time_stamp_that_takes_too_long_is_refused_and_its_openssl_ended(tmp_path, monkeypatch):
    # An openssl whose "ts" never answers: it notes its pid, then waits.
    pids = tmp_path / "ts.pids"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "openssl"
    fake.write_text(f'#!/bin/sh\nif [ "$1" = ts ]; then echo $$ >> "{pids}"; exec sleep 300; fi\n'
                    f'exec {shutil.which("openssl")} "$@"\n')
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr(time_stamps, "_REPLY_TIMEOUT_S", 1)
    try:
        with time_stamp_server(tmp_path / "authority", None) as server:
            request = urllib.request.Request(server.url, data=b"a query", method="POST")
            with pytest.raises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(request, timeout=30)
            assert refused.value.code == 500
            assert "did not answer within 1 s" in refused.value.reason
            assert server.answered == []
        started = [int(word) for word in pids.read_text().split()]
        assert len(started) == 1
        assert procs.identity(started[0]) is None, f"openssl ts (pid {started[0]}) still runs"
    finally:
        # Whatever the outcome, no openssl of this check outlives it.
        left = [procs.identity(int(word)) for word in pids.read_text().split()] if pids.exists() else []
        procs.stop_tree([ident for ident in left if ident is not None], grace_s=1)
