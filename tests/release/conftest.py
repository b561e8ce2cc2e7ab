"""The release world, made once for the release checks:

- a release signed with throwaway keys (a code-signing certificate, a GnuPG key), with the
  command line of every program it started, as scripts/release.sh makes it in this checkout;
- the unsigned release, made in this checkout after the signed one;
- a second unsigned one of the same sources, elsewhere and later (a copy under a path with a
  blank, umask 077, another time zone, at least 2 s after the first), built while the checks
  run;
- the Windows-side tests against the signed exe from its zip, in a test tree of their own
  (build/release-check/tests), built from the start and run while the unsigned releases are
  made and the checks run;
- a spare copy of the checkout for the releases that sign one thing only or fail, so that they
  do not touch this checkout's trees while the Windows-side tests read them.

Every process is in the crash record the moment it starts; the keys, the copies and what the
world started are gone when the session ends, also on a failed check, Ctrl-C or SIGTERM.
"""
import re
import shutil
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import pytest

from support import budgets, build, checkout, display, fs, leftovers, records, waits, wine
from support.paths import REPO

import release_runs
import signing_keys
from release_runs import Background, Release, keep, run_release, unpack, unsigned_env
from signing_keys import Keys, throwaway_keys

BUILD_TIMEOUT_S = 900
CTEST_TIMEOUT_S = 900
SECOND_START_AFTER_S = 2.0
# The most the `world` fixture's set-up may take, from the bounds of its steps: the keys, then
# the unsigned and the signed release one after the other (the copies and the unpacking take
# seconds). pytest-timeout counts it in the first test that uses the world, whichever that is.
WORLD_SETUP_S = signing_keys.MAKING_S + 2 * release_runs.RELEASE_TIMEOUT_S + release_runs.TOOL_TIMEOUT_S
# A test module whose fixtures wait longer than that for work beside the checks (the second
# build, the Windows-side tests) names that wait as FIXTURE_WAIT_S.
FIXTURE_WAIT = "FIXTURE_WAIT_S"


def pytest_collection_modifyitems(items):
    """Every test that uses the release world is bounded by pytest.ini's time for a test, plus
    the world's set-up and its module's longer fixture wait: the bound holds on a machine of two
    CPUs, where the releases take their whole time, and still ends a test that hangs."""
    for item in items:
        if "world" in item.fixturenames and item.get_closest_marker("timeout") is None:
            extra_s = getattr(item.module, FIXTURE_WAIT, 0)
            item.add_marker(budgets.with_setup(WORLD_SETUP_S + extra_s))


def project_version():
    text = (REPO / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"^project\(morvane VERSION ([0-9.]+) ", text, re.MULTILINE)
    assert match, "no project version in CMakeLists.txt"
    return match.group(1)


def commit_time():
    """The commit's time, for every build: a copy of the sources has no history of its own."""
    return int(subprocess.run(["git", "-C", str(REPO), "log", "-1", "--format=%ct"],
                              check=True, capture_output=True, text=True).stdout.strip())


@dataclass(frozen=True)
class WindowsSide:
    tree: Path
    exe: Path
    link_map: Path
    returncode: int
    junit: Path
    log: Path


@dataclass
class Releases:
    """The releases made once for the checks (the `world` fixture), and what goes on beside
    them."""
    version: str
    epoch: int
    work: Path        # the session's private folder
    record: records.Record
    display: str      # the X display of the Wine runs
    keys: Keys
    first: Release
    first_started: float   # time.time() when the first release.sh started
    signed: Release
    signed_unpacked: Path  # the signed zip, unpacked where the Windows-side tests find it
    second: Optional[Background]  # -> (Release, time.time() when it started); None when no test
                                  # of the session looks
    windows_side: Optional[Background]  # -> WindowsSide; None when no test of the session looks
    spare: Path            # a copy of the checkout for the releases that sign one thing or fail

    def spare_release(self, name, env, traced=True):
        """release.sh in the spare copy; its log and trace under the session's folder."""
        trace = self.work / f"{name}.trace" if traced else None
        return run_release(self.spare, env, self.work / f"{name}.log", self.record, trace)


def second_build(work, record, epoch, first_started):
    """The same release again, from a copy under a path with a blank, umask 077, another time
    zone, started at least 2 s after the first."""
    def job(background):
        copy = work / "second build" / "morvane sources"
        copy.mkdir(parents=True)
        checkout.copy_checkout(copy)
        waits.wait_until(lambda: time.time() >= first_started + SECOND_START_AFTER_S,
                         SECOND_START_AFTER_S + 1, "2 s since the first release started")
        started = time.time()
        env = {**unsigned_env(epoch), "TZ": "XST-13:45"}
        log = work / "second.log"
        with open(log, "wb") as out:
            status = background.run(release_runs.release_argv(copy), release_runs.RELEASE_TIMEOUT_S,
                                    cwd=copy, env=env, stdout=out, stderr=subprocess.STDOUT,
                                    umask=0o077)
        run = release_runs.ReleaseRun(copy, status, log.read_text(errors="replace"), None)
        return keep(run, project_version(), work / "second"), started
    return Background("the second release build", record, job)


def windows_side_tests(work, record, display_name, exe, link_map, exe_ready):
    """The Windows-side tests in build/release-check/tests against `exe`, which the checks
    unpack and then announce with `exe_ready`; the tree is built meanwhile."""
    tree = REPO / "build" / "release-check" / "tests"

    def job(background):
        log = work / "windows-side.log"
        build.configure("win", tree=tree, log=log,
                        cache={"MORVANE_TEST_EXE": exe, "MORVANE_TEST_LINK_MAP": link_map})
        with open(log, "ab") as out:
            status = background.run(build.build_argv(tree), BUILD_TIMEOUT_S,
                                    stdout=out, stderr=subprocess.STDOUT)
        assert status == 0, f"the Windows-side tests did not build; see {log}"
        prefix = wine.ensure_prefix(display=display_name)
        background.wait_for(exe_ready, BUILD_TIMEOUT_S)
        junit = work / "windows-side.junit.xml"
        with open(log, "ab") as out:
            def run(argv, timeout_s, cwd, env):
                return background.run(argv, timeout_s, cwd=cwd, env=env, stdout=out,
                                      stderr=subprocess.STDOUT)
            # (the servers of the tree's own prefixes, for the serial tests and those in a
            # network of their own, are ended afterwards, with their socket directories)
            status = build.run_windows_tests(tree, wine.env(prefix, display_name), CTEST_TIMEOUT_S,
                                             run, "-L", "win", template=prefix,
                                             display=display_name, junit=junit)
        return WindowsSide(tree, exe, link_map, status, junit, log)
    return Background("the Windows-side tests", record, job)


@pytest.fixture(scope="session")
def record():
    # SIGTERM and SIGHUP already take the path of Ctrl-C (tests/conftest.py).
    leftovers.sweep()
    run_record = records.Record.begin("release")
    yield run_record
    run_record.end()


@pytest.fixture(scope="session")
def work_dir(record):
    path = Path(tempfile.mkdtemp(prefix="morvane-release."))
    record.add_dir(path)
    yield path
    fs.remove_tree(path)


def _wanted(session, fixture):
    """Whether a test of the session uses `fixture`: the Windows-side tests against the signed
    exe (`windows_side`, the longest part, and a stage of their own) and the second build
    (`second`) run only then."""
    return any(fixture in item.fixturenames for item in session.items)


@pytest.fixture(scope="session")
def world(request, record, work_dir):
    version, epoch = project_version(), commit_time()
    check_dir = REPO / "build" / "release-check"
    if not fs.remove_tree(check_dir):
        raise RuntimeError(f"{check_dir} could not be removed")
    unpacked = check_dir / "unpacked"
    exe = unpacked / f"morvane-{version}" / "morvane.exe"
    # The signed build's link map, kept beside its exe: the unsigned release made next in this
    # checkout replaces its build tree while the Windows-side tests read the map.
    link_map = check_dir / "morvane.map"
    exe_ready = threading.Event()
    started = []
    with throwaway_keys(record) as keys, \
            display.display_for(record=record, width=1024, height=768) as display_name:
        try:
            windows_side = None
            if _wanted(request.session, "windows_side"):
                windows_side = windows_side_tests(work_dir, record, display_name, exe, link_map,
                                                  exe_ready).start()
                started.append(windows_side)
            # The signed release first: the Windows-side tests wait for its exe, the other
            # checks for both.
            signed_run = run_release(REPO, keys.signing_env(unsigned_env(epoch)),
                                     work_dir / "signed.log", record, work_dir / "signed.trace")
            signed = keep(signed_run, version, work_dir / "signed")
            unpack(signed.zip, unpacked)
            shutil.copyfile(signed.tree / "morvane.map", link_map)
            exe_ready.set()
            first_started = time.time()
            first = keep(run_release(REPO, unsigned_env(epoch), work_dir / "first.log", record),
                         version, work_dir / "first")
            second = None
            if _wanted(request.session, "second"):
                second = second_build(work_dir, record, epoch, first_started).start()
                started.append(second)
            spare = work_dir / "spare checkout"
            spare.mkdir()
            checkout.copy_checkout(spare)
            yield Releases(version, epoch, work_dir, record, display_name, keys, first, first_started, signed,
                           unpacked, second, windows_side, spare)
        finally:
            for background in started:
                background.stop()
