"""support.build: ctest's command line, its jobs from the CPUs this process may use and the bound
of every test it runs, and the one way to compile a one-file Windows program."""
import json
import os
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from support import build
from support.paths import REPO, TESTS

# The tooling that runs ctest; every command line of it comes from build.ctest_argv().
TOOLING = [TESTS / "support", TESTS / "stages", TESTS / "release", TESTS / "scripts",
           TESTS / "e2e", TESTS / "win", REPO / "scripts", REPO / "bench"]


def jobs_under_affinity(cpus):
    """What ctest_jobs() answers in a child that may run on `cpus` only (as under taskset)."""
    code = ("import json; from support import build; "
            "print(json.dumps([build.cpus(), build.ctest_jobs(), build.ctest_jobs(windows=True)]))")
    result = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=str(TESTS)), timeout=60, check=True,
                            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    return json.loads(result.stdout)


@pytest.mark.parametrize("wanted", [1, 2, None], ids=["one-cpu", "two-cpus", "every-cpu-it-may-use"])
def test_ctest_jobs_follow_the_cpus_this_process_may_use(wanted):
    # Narrowed as taskset narrows them (to as many as there are, on a smaller machine).
    allowed = sorted(os.sched_getaffinity(0))
    narrowed = set(allowed[:wanted or len(allowed)])
    count = len(narrowed)
    window_jobs = max(1, min(build.WINDOW_TESTS_AT_MOST, count // 2))
    assert jobs_under_affinity(narrowed) == [count, count, window_jobs]


@pytest.mark.parametrize("cpus, windows, jobs", [
    (15, False, 15), (15, True, build.WINDOW_TESTS_AT_MOST), (5, True, 2), (3, True, 1), (0, False, 1),
], ids=["15-all", "15-windows-capped", "5-windows-half", "3-windows-one", "none-still-one"])
def test_ctest_jobs_of_a_share(cpus, windows, jobs):
    assert build.ctest_jobs(windows=windows, cpus_given=cpus) == jobs


def test_ctest_argv_reads_as_one_command_line(tmp_path):
    argv = build.ctest_argv("-L", "win", jobs=3, timeout_s=300, junit=tmp_path / "j.xml",
                            test_dir=tmp_path)
    assert argv == ["ctest", "--output-on-failure", "--no-tests=error", "-j", "3",
                    "--test-dir", str(tmp_path), "--timeout", "300", "-L", "win",
                    "--output-junit", str(tmp_path / "j.xml")]


@pytest.mark.parametrize("windows, timeout_s, refused", [
    (False, None, "a bound"),
    (True, 300, "bounds no Windows-side test"),
], ids=["native-without-a-bound", "windows-with-a-bound-that-would-not-apply"])
def test_ctest_argv_refuses_a_bound_that_is_missing_or_would_not_apply(windows, timeout_s, refused):
    with pytest.raises(ValueError, match=refused):
        build.ctest_argv(windows=windows, timeout_s=timeout_s)


def timeouts_of_the_tests(tree):
    """name -> its TIMEOUT (None: none of its own) of every test of a configured tree."""
    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=tree, capture_output=True, text=True,
                           timeout=60, check=True)
    found = {}
    for test in json.loads(shown.stdout)["tests"]:
        properties = {item["name"]: item["value"] for item in test.get("properties", [])}
        found[test["name"]] = properties.get("TIMEOUT")
    return found


def tests_naming_their_own_timeout():
    """The Windows-side tests whose morvane_win_test (or morvane_launch_test) names a TIMEOUT."""
    named = set()
    for cmake_file in sorted((TESTS / "win").rglob("CMakeLists.txt")):
        text = re.sub(r"#[^\n]*", "", cmake_file.read_text())
        for call in re.findall(r"morvane_(?:win|launch)_test\(([^)]*)\)", text):
            words = call.split()
            if "TIMEOUT" in words[1:]:
                named.add(words[0])
    return named


def test_every_windows_side_test_has_the_one_bound_that_applies(tmp_path):
    """ctest's --timeout bounds only tests without a TIMEOUT of their own, so every test of the
    Windows tree has one: MORVANE_TEST_TIMEOUT, unless it names its own (the longer launch tests)."""
    tree = build.configure("win", tree=tmp_path / "win", cache={"MORVANE_TEST_TIMEOUT": 77})
    found = timeouts_of_the_tests(tree)
    assert len(found) > 10 and "framework_tests" in found, found
    assert not [name for name, timeout in found.items() if timeout is None], found
    own = {name: timeout for name, timeout in found.items() if timeout != 77}
    assert own.keys() == tests_naming_their_own_timeout(), own
    # Left to itself, the tree's default.
    assert set(timeouts_of_the_tests(build.configure("win", tree=tmp_path / "default"))[name]
               for name in found if name not in own) == {150}


def test_ctest_argv_takes_its_jobs_from_the_affinity_when_none_are_given():
    argv = build.ctest_argv(windows=True)
    assert argv[argv.index("-j") + 1] == str(build.ctest_jobs(windows=True))


def test_no_ctest_command_line_is_written_outside_support_build():
    # A ctest argv written by hand would pick its own -j again (a fixed -j4, os.cpu_count()).
    home = TESTS / "support" / "build.py"
    found = []
    for folder in TOOLING:
        for path in sorted(folder.rglob("*.py")):
            if path.resolve() in (home.resolve(), Path(__file__).resolve()):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                if re.search(r"""["']ctest["']""", line):
                    found.append(f"{path.relative_to(REPO)}:{number}: {line.strip()}")
    assert not found, "ctest command lines outside support.build:\n" + "\n".join(found)


def pe_subsystem(path):
    """(machine, subsystem) from the PE header of `path`."""
    data = path.read_bytes()
    assert data[:2] == b"MZ", f"{path} is not an MZ file"
    header = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[header:header + 4] == b"PE\0\0", f"{path} has no PE header"
    machine = struct.unpack_from("<H", data, header + 4)[0]
    subsystem = struct.unpack_from("<H", data, header + 24 + 68)[0]
    return machine, subsystem


@pytest.mark.parametrize("gui, subsystem", [(False, 3), (True, 2)], ids=["console", "gui"])
def test_a_one_file_windows_program_is_a_32_bit_exe_of_its_kind(tmp_path, gui, subsystem):
    source = tmp_path / "hello.c"
    source.write_text("#include <windows.h>\nint main(void) { return GetTickCount() == 0; }\n")
    exe = build.compile_windows_program(source, tmp_path / "hello.exe", gui=gui)
    assert pe_subsystem(exe) == (0x14C, subsystem)   # i386; 2 = Windows GUI, 3 = console


def test_a_windows_program_that_does_not_compile_says_what_the_compiler_said(tmp_path):
    source = tmp_path / "broken.c"
    source.write_text("int main(void) { return undeclared_name; }\n")
    with pytest.raises(RuntimeError, match=r"(?s)broken\.c does not build.*undeclared_name"):
        build.compile_windows_program(source, tmp_path / "broken.exe")
    assert not (tmp_path / "broken.exe").exists()


@pytest.mark.parametrize("target, words", [
    (None, []),
    ("morvane", ["--target", "morvane"]),
    (("morvane", "morvane_tunnel_words"), ["--target", "morvane", "morvane_tunnel_words"]),
], ids=["all", "one-target", "two-targets"])
def test_build_argv_builds_all_one_or_several_targets(tmp_path, target, words):
    assert build.build_argv(tmp_path, target, 4) == ["cmake", "--build", str(tmp_path), *words, "-j", "4"]


def prefixes_named_by_the_tests(tree):
    """The Wine prefixes that the tests of configured tree `tree` name as their WINEPREFIX."""
    named = []
    for testfile in sorted(Path(tree).rglob("CTestTestfile.cmake")):
        named += [Path(value) for value in re.findall(r'WINEPREFIX=([^;"]+)', testfile.read_text())]
    return named


def test_the_tree_prefixes_found_in_tests_win_are_those_its_tests_are_given(tmp_path):
    # The stages and the fault runner record and end the tree's prefixes by these paths: a test
    # whose prefix is missing would leave its Wine server running after a stop, one that is
    # named but not given would be ended for nothing.
    tree = build.configure("win", tree=tmp_path / "win")
    named = prefixes_named_by_the_tests(tree)
    found = build.tree_wine_prefixes(tree)
    assert any(path.name.startswith("wine-network-") for path in named), named
    assert any(path.name.startswith("wine-own-") for path in named), named
    assert len(found) == len(set(found)), found
    assert sorted(found) == sorted(set(named))
