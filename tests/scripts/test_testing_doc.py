"""docs/testing.md, the map of the test tooling, cannot go stale: every `sh` block in it runs as
it stands, in its order, in a fresh copy of the checkout after the build that scripts/test.sh
makes (scripts/build.sh: build/native whole, morvane.exe and the tunnel words' program in
build/win), each within a bound and with the environment of a fresh shell (no PYTHONPATH,
DISPLAY or WINEPREFIX); its tables name every module of tests/support and tests/stages and no
other; the files it names are there. The README's layout points to it for tests/support."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from support import build, budgets, checkout, procs, records, wine
from support.paths import REPO

DOC = REPO / "docs" / "testing.md"
# What each block may take: one launch of the end-to-end tests with a Wine prefix made first,
# or the whole build of build/win and one Windows-side test, on a busy machine.
BLOCK_S = 400
# The copy and the shared build, before the first block.
CLONE_S = 240
# The variables of a run around us that a fresh shell does not have.
NOT_IN_A_FRESH_SHELL = ("PYTHONPATH", "DISPLAY", "WINEPREFIX", wine.TEMPLATE_VARIABLE)
FENCE = re.compile(r"^```(.*)$")
# A word of a path that stands for any name.
PLACEHOLDER = r"\b(?:NAME|STAGE|FILE|KIND|VERSION|DIR|PATH)\b"


def fenced_blocks(text):
    """(info string, body, line number) of every fenced block of `text`."""
    blocks, opened, body = [], None, []
    for number, line in enumerate(text.splitlines(), 1):
        fence = FENCE.match(line)
        if opened is None and fence:
            opened, body = (fence.group(1).strip(), number), []
        elif opened is not None and line.strip() == "```":
            blocks.append((opened[0], "\n".join(body), opened[1]))
            opened = None
        elif opened is not None:
            body.append(line)
    if opened is not None:
        raise AssertionError(f"the block opened on line {opened[1]} is never closed")
    return blocks


def commands(text):
    """The blocks that the map says run as they stand (info string "sh")."""
    return [(number, body) for info, body, number in fenced_blocks(text) if info == "sh"]


def section(text, heading):
    """The text under the heading `heading` up to the next heading of its level or above."""
    level = len(heading) - len(heading.lstrip("#"))
    match = re.search(rf"^{re.escape(heading)}\n(.*?)(?=^#{{1,{level}}} |\Z)", text, re.M | re.S)
    assert match, f"docs/testing.md has no section {heading!r}"
    return match.group(1)


def modules_named(table_text):
    """The `NAME.py` that the first column of a Markdown table names."""
    names = set()
    for line in table_text.splitlines():
        cells = line.split("|")
        if line.startswith("|") and len(cells) > 2:
            names |= set(re.findall(r"`([\w.]+\.py)`", cells[1]))
    return names


def paths_named(text):
    """The files and folders of the checkout that `text` names in backquotes (not those of a
    build, nor patterns such as NAME or *), and the targets of its relative links."""
    named = {word.rstrip(".,:;") for word in re.findall(r"`((?:scripts|tests|docs|cmake)/[^`\s]*)`", text)}
    named = {word for word in named if "*" not in word and not re.search(PLACEHOLDER, word)}
    links = {f"docs/{target}" for target in re.findall(r"\]\(([^)#:\s]+)\)", text)}
    return sorted(named | links)


def test_every_block_is_a_command_or_a_listing_and_every_kind_of_test_has_one():
    blocks = fenced_blocks(DOC.read_text())
    assert {info for info, _, _ in blocks} <= {"sh", "text"}, \
        "a block of docs/testing.md is neither run by this check (sh) nor a listing (text)"
    runnable = "\n".join(body for _, body in commands(DOC.read_text()))
    for kind, shows in [("native", "ctest --test-dir build/native"), ("Windows side", "scripts/ctest-win.sh"),
                        ("end to end", "pytest 'tests/e2e/"), ("tooling", "pytest tests/scripts/")]:
        assert shows in runnable, f"docs/testing.md runs no {kind} test ({shows!r})"


@pytest.mark.parametrize("folder, heading", [("support", "### tests/support"), ("stages", "### tests/stages")])
def test_the_map_names_every_module_of_the_folder_and_no_other(folder, heading):
    there = {path.name for path in (REPO / "tests" / folder).glob("*.py") if path.name != "__init__.py"}
    named = modules_named(section(DOC.read_text(), heading))
    assert sorted(there - named) == [], f"modules of tests/{folder} missing from docs/testing.md"
    assert sorted(named - there) == [], f"docs/testing.md names modules that tests/{folder} lacks"


def test_the_files_the_map_names_are_there():
    text = DOC.read_text()
    named = paths_named(text)
    assert "tests/support/records.py" in named and "docs/faults.md" in named, named
    assert [path for path in named if not (REPO / path).exists()] == []


def test_the_readme_layout_points_to_the_map_for_the_support_package():
    layout = section((REPO / "README.md").read_text(), "## Layout")
    row = next((line for line in layout.splitlines() if line.startswith("| `tests/support/`")), None)
    assert row is not None, "the README's layout has no row for tests/support/"
    assert "docs/testing.md" in row, row


@pytest.fixture(scope="module")
def fresh_clone():
    """A private copy of the checkout (0700, a blank in its path) with the trees that
    scripts/test.sh builds for its stages; what ran in its Wine prefixes is ended at the end."""
    assert os.geteuid() == 0, "this check needs root (the map's commands run as root)"
    record = records.Record.begin("testing-doc")
    try:
        with checkout.private_checkout(record=record) as copy:
            prefixes = [copy / "build" / "win" / "wine-prefix", *build.tree_wine_prefixes(copy / "build" / "win"),
                        copy / "build" / "wine-e2e-prefix"]
            for prefix in prefixes:
                record.add_wine_prefix(prefix)
            try:
                procs.run([str(copy / "scripts" / "build.sh")], timeout_s=CLONE_S, record=record, cwd=copy,
                          env=fresh_shell(), capture_output=True)
                yield copy
            finally:
                for prefix in prefixes:
                    wine.end_server(prefix)
    finally:
        record.end()


def fresh_shell():
    return {key: value for key, value in os.environ.items() if key not in NOT_IN_A_FRESH_SHELL}


@pytest.mark.parametrize("body", [body for _, body in commands(DOC.read_text())],
                         ids=[f"line-{number}" for number, _ in commands(DOC.read_text())])
@budgets.with_setup(CLONE_S)
def test_a_command_of_the_map_runs_as_it_stands(fresh_clone, body, tmp_path):
    log = tmp_path / "output"
    with open(log, "wb") as output:
        try:
            result = procs.run(["bash", "-euo", "pipefail", "-c", body], timeout_s=BLOCK_S, cwd=fresh_clone,
                               env=fresh_shell(), check=False, stdout=output, stderr=subprocess.STDOUT)
            status = result.returncode
        except subprocess.TimeoutExpired:
            status = f"not ended within {BLOCK_S} s"
    said = Path(log).read_text(errors="replace").splitlines()
    assert status == 0, f"{body}\nended with {status}; its last lines:\n" + "\n".join(said[-40:])
