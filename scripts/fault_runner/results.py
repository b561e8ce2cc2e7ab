"""What a part of the suite (one ctest run, and its re-run of what failed) found, read from
ctest's JUnit file, and how it is told in the results table."""
import re
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from typing import List, Optional

# A test that did not run (its program missing, or it asked to be skipped) shows nothing it was
# meant to: under a fault that counts against the fault, as a failure does.
_FAILED_STATUSES = ("fail", "notrun")
# GoogleTest's line for a failed case: "[  FAILED  ] Suite.Case (3 ms)", or with ", where
# GetParam() = ..." after a parameterised one; its summary line ("[  FAILED  ] 2 tests, listed
# below:") starts with a digit.
_GTEST_FAILED = re.compile(r"^\[  FAILED  \] ([A-Za-z_][^\s,]*)", re.MULTILINE)
_SHOWN_CASES = 3
# gtest_discover_tests names a parameterised case "Suite.Case/Name  # GetParam() = ...".
_PARAMETER_NOTE = re.compile(r"\s+# GetParam\(\) = .*\Z", re.DOTALL)


@dataclass(frozen=True)
class TestRun:
    name: str
    failed: bool
    cases: tuple = ()  # names of the GoogleTest cases that failed, in order


def failed_cases(output):
    """The failed GoogleTest cases that a test program's output names, each once."""
    return tuple(dict.fromkeys(_GTEST_FAILED.findall(output or "")))


def shown_name(name):
    """A test's name as the table shows it: without the parameter note."""
    return _PARAMETER_NOTE.sub("", name)


def read_junit(path) -> Optional[List[TestRun]]:
    """The tests of a ctest JUnit file, in its order; None when there is no readable file
    (ctest did not get as far as writing it)."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    runs = []
    for case in root.iter("testcase"):
        name = case.get("name", "")
        failed = case.get("status") in _FAILED_STATUSES or case.find("failure") is not None
        cases = failed_cases(case.findtext("system-out")) if failed else ()
        runs.append(TestRun(name, failed, tuple(c for c in cases if c != name)))
    return runs


@dataclass
class PartOutcome:
    """(group, item) pairs: a group is a test, or the part's label when its tests are the
    cases (the unit tests are one ctest test per case); an item names a failed case."""
    failed: list = field(default_factory=list)
    flaky: list = field(default_factory=list)


def confirm(first, again, label=None, note=None):
    """The outcome of a part from its first run and its re-run of the failed tests (either may
    be None: not readable). A test that failed and then passed is flaky and does not count;
    one that the re-run does not show passing still counts. `note` stands for failures that
    the first run's file does not name (ctest failed, yet no test did)."""
    outcome = PartOutcome()
    failed = [run for run in first or () if run.failed]
    if not failed:
        if note:
            outcome.failed.append((note, None))
        return outcome
    passed_again = {run.name for run in again or () if not run.failed}
    for run in failed:
        flaky = run.name in passed_again
        name = shown_name(run.name)
        if label:
            (outcome.flaky if flaky else outcome.failed).append((label, name))
        elif flaky:
            outcome.flaky.append((name, None))
        else:
            outcome.failed.append((name, None))
            outcome.failed.extend((name, case) for case in run.cases)
    return outcome


def summarise(pairs):
    """ "test (N cases: a, b, c, ...)" for each group, in the order first seen, joined by "; "."""
    groups = {}
    for group, item in pairs:
        items = groups.setdefault(group, [])
        if item is not None and item not in items:
            items.append(item)
    texts = []
    for group, items in groups.items():
        if not items:
            texts.append(group)
            continue
        shown = ", ".join(items[:_SHOWN_CASES]) + (", ..." if len(items) > _SHOWN_CASES else "")
        noun = "case" if len(items) == 1 else "cases"
        texts.append(f"{group} ({len(items)} {noun}: {shown})")
    return "; ".join(texts)


def tests_text(failed, flaky):
    """The "tests" column: what caught the fault, then what failed only once."""
    caught = summarise(failed)
    once = summarise(flaky)
    if once:
        return f"{caught}{'; ' if caught else ''}flaky (failed once): {once}"
    return caught
