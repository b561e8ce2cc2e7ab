"""The libFuzzer targets of the portable rules, built with clang, AddressSanitizer and
UndefinedBehaviorSanitizer (build/fuzz): the committed seeds replayed, each target fuzzed for
FUZZ_SECONDS (default 60; all at once, on copies of the seed corpora), and the differential
checks of the IPv4 rule against glibc and against Windows' inet_addr under Wine.
A crash fails the stage; its input is kept in build/fuzz/crashes/ and shown in hex.
FUZZ_WINDOWS=0 leaves out the Wine half.

    python3 -m stages.fuzzing
"""
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from support import build, display, procs
from support.paths import TESTS
from . import body, children, windows_differential

TARGETS_FILE = TESTS / "fuzz" / "targets.txt"
CORPORA = TESTS / "fuzz" / "corpus"
# A small quarantine keeps five fuzzers at once to about 100 MB each.
ASAN_OPTIONS = "abort_on_error=1:detect_leaks=1:quarantine_size_mb=32"
UBSAN_OPTIONS = "print_stacktrace=1:halt_on_error=1"
REPLAYS = r"^(fuzz_.*_seeds|ipv4_differential_glibc)$"
# A target's replay of its seeds (ctest's --timeout: they have no TIMEOUT of their own; the glibc
# check has its own), and all the replays.
REPLAY_S = 60
REPLAYS_S = 300
# What a fuzzer may take past its -max_total_time (its last input, its leak check, the stats).
FUZZ_END_S = 120


def read_targets(path=TARGETS_FILE):
    """[(name, longest input)] as tests/fuzz/CMakeLists.txt builds them (its lines
    "NAME LONGEST"); any other line but a comment or a blank one is an error, not left out."""
    targets = []
    for line in Path(path).read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        match = re.fullmatch(r"([a-z0-9_]+) ([0-9]+)", line)
        if not match:
            raise ValueError(f"{path}: not a line 'NAME LONGEST': {line!r}")
        targets.append((match.group(1), int(match.group(2))))
    return targets


def hex_lines(data):
    """The bytes as od -An -tx1 -v shows them: 16 a line."""
    return [" " + " ".join(f"{byte:02x}" for byte in data[at:at + 16]) for at in range(0, len(data), 16)]


def executed_units(log_text):
    found = re.findall(r"stat::number_of_executed_units:\s*(\d+)", log_text)
    return found[-1] if found else "?"


def replay_seeds(tree, targets, environment, jobs):
    """The seeds of every target and the glibc check, once each; False unless every one of
    them ran and passed."""
    junit = tree / "replays.xml"
    junit.unlink(missing_ok=True)
    status = children.run(build.ctest_argv("-R", REPLAYS, jobs=jobs, junit=junit, timeout_s=REPLAY_S),
                          timeout_s=REPLAYS_S, cwd=tree, env=environment)
    expected = {f"fuzz_{name}_seeds" for name, _ in targets} | {"ipv4_differential_glibc"}
    ran = {case.get("name") for case in ElementTree.parse(junit).getroot().iter("testcase")} \
        if junit.is_file() else set()
    if ran != expected:
        print(f"the replays ran {sorted(ran)}, not {sorted(expected)}", flush=True)
        return False
    return status == 0


def fuzz_all(tree, targets, seconds, environment):
    """Every target fuzzed at once; returns the names of those that failed."""
    work, crashes, logs = tree / "work", tree / "crashes", tree / "logs"
    for folder in (work, crashes, logs):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    running = {}
    try:
        for name, longest in targets:
            # A copy: what the run adds must never grow the committed corpus.
            shutil.copytree(CORPORA / name, work / name)
            with open(logs / f"{name}.log", "wb") as log:
                running[name] = procs.spawn(
                    [tree / "tests" / "fuzz" / f"fuzz_{name}", work / name,
                     f"-max_total_time={seconds}", f"-max_len={longest}", "-timeout=10",
                     "-rss_limit_mb=2048", "-print_final_stats=1",
                     f"-artifact_prefix={crashes}/{name}-"],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=environment)
    except BaseException:
        procs.stop_tree(list(running.values()))
        raise
    statuses = children.wait_all(running, timeout_s=seconds + FUZZ_END_S)
    failed = []
    for name, _ in targets:
        text = (logs / f"{name}.log").read_text(errors="replace")
        if statuses[name] == 0:
            print(f"fuzz_{name}: passed ({executed_units(text)} runs)")
        else:
            failed.append(f"fuzz_{name}")
            print(f"fuzz_{name}: FAILED; the end of its log:")
            print("\n".join(text.splitlines()[-40:]))
    for kept in sorted(crashes.iterdir()):
        print(f"input kept in {kept}:")
        print("\n".join(hex_lines(kept.read_bytes())))
    sys.stdout.flush()
    return failed


def run():
    jobs = children.jobs()
    seconds = int(os.environ.get("FUZZ_SECONDS") or 60)
    targets = read_targets()
    tree = build.configure("fuzz")
    build.build(tree, target="morvane_fuzz_targets", jobs=jobs, log=sys.stdout)
    environment = dict(os.environ)
    environment.setdefault("ASAN_OPTIONS", ASAN_OPTIONS)
    environment.setdefault("UBSAN_OPTIONS", UBSAN_OPTIONS)

    failed = []
    print("--- seeds and the glibc differential check", flush=True)
    if not replay_seeds(tree, targets, environment, jobs):
        failed.append("seeds or the glibc differential check")
    print(f"--- fuzzing each target for {seconds} s", flush=True)
    failed += fuzz_all(tree, targets, seconds, environment)
    if os.environ.get("FUZZ_WINDOWS", "1") != "0":
        print("--- the Windows differential check (Wine)", flush=True)
        with display.display_for() as name, windows_differential.prefix_for_wine() as prefix:
            if not windows_differential.check(tree / "tests" / "fuzz", name, prefix):
                failed.append("ipv4 against Windows inet_addr")
    if failed:
        print(f"Failed: {', '.join(failed)}")
        return 1
    print("Fuzzing and differential checks passed.")
    return 0


if __name__ == "__main__":
    body.main(run)
