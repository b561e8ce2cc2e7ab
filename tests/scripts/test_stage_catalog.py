"""A stage is declared once, in its record of the catalog (tests/stages/catalog.py): the README's
table of stages says what the records say (the names, what each runs, its bound), every stage
that the interrupt checks signal names the moment they wait for, the trees it shares and the
paths it needs are ones the build and the checkout have, and a record that contradicts itself
is refused. Every child that the stages' code starts has a bound."""
import ast
import dataclasses

import pytest

from stages import catalog, runner, shared_build
from support import build
from support.paths import REPO, TESTS

README = REPO / "README.md"
TABLE_HEADER = "| stage (`--only` id) | what | time on 15 cores | stopped and FAILED after |"
EVERY = catalog.stages(2, nested=False)
# The stages of the runs that the interrupt checks signal (they leave out the checks that start
# runs).
SIGNALLED = catalog.stages(2, nested=True)


def readme_rows(text):
    """The cells of each row of the README's table of stages, in its order."""
    lines = text.splitlines()
    assert TABLE_HEADER in lines, f"the README has no table of stages headed {TABLE_HEADER!r}"
    rows = []
    for line in lines[lines.index(TABLE_HEADER) + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    return rows


def row_of(stage, time_text="TIME ON 15 CORES"):
    return f"| {stage.title} (`{stage.id}`) | {stage.description} | {time_text} | {catalog.bound_text(stage)} |"


def test_the_readmes_table_of_stages_is_the_catalogs():
    rows = readme_rows(README.read_text(encoding="utf-8"))
    assert all(len(cells) == 4 for cells in rows), [cells for cells in rows if len(cells) != 4]
    times = {cells[0]: cells[2] for cells in rows}
    wanted = [[f"{stage.title} (`{stage.id}`)", stage.description, catalog.bound_text(stage)]
              for stage in EVERY]
    shown = "\n".join(row_of(stage, times.get(f"{stage.title} (`{stage.id}`)") or "TIME ON 15 CORES")
                      for stage in EVERY)
    assert [[name, what, bound] for name, what, _, bound in rows] == wanted, \
        f"the README's table of stages should read (in this order):\n{shown}"
    assert all(time_text for _, _, time_text, _ in rows), "a row of the table has no time"


def test_every_stage_that_the_interrupt_checks_signal_names_its_moment():
    ids = {stage.id for stage in EVERY}
    cases = []
    for stage in SIGNALLED:
        assert stage.moments, f"the {stage.id} stage names no moment for the interrupt checks"
        first, *later = stage.moments
        assert not first.case, f"the {stage.id} stage's first moment is a case of its own id"
        assert all(moment.case for moment in later), f"a later moment of {stage.id} has no case id"
        for moment in stage.moments:
            assert moment.what and moment.predicates, (stage.id, moment)
            assert all(callable(predicate) for predicate in moment.predicates), (stage.id, moment)
        cases += [moment.case for moment in later]
    # A later moment's case id is a case of its own: no stage's, and no other moment's.
    assert len(cases) == len(set(cases)) and not set(cases) & ids, cases


def test_every_stages_trees_and_paths_are_there():
    for stage in EVERY:
        unknown = set(stage.shared_trees) - set(shared_build.KINDS)
        assert not unknown, f"the {stage.id} stage uses trees the shared build does not make: {unknown}"
        built = {build.TREES[kind][0] for kind in stage.shared_trees}
        missing = [path for path in stage.requires if path not in built and not (REPO / path).exists()]
        assert not missing, f"the {stage.id} stage needs paths the checkout lacks: {missing}"


@pytest.mark.parametrize("measured_s, cpus, bound_s", [
    (100, 2, 300),
    (100, 15, 300),
    # On one CPU a stage takes about twice as long.
    (100, 1, 600),
    # A stage of seconds still has a minute.
    (5, 2, runner.BOUND_FLOOR_S),
], ids=["two-cpus", "many-cpus", "one-cpu", "the-floor"])
def test_a_stages_bound(measured_s, cpus, bound_s):
    stage = runner.Stage("s", "a stage", ("true",), measured_s=measured_s)
    assert stage.bound_s(cpus) == bound_s


@pytest.mark.parametrize("facts, error", [
    ({"own_network": True}, "a network of its own needs root"),
    ({"measured_s": 0}, "no measured time"),
    ({"moments": (runner.Moment("later", (bool,), case="s-later"),)}, "first moment is its own"),
], ids=["own-network-without-root", "no-time", "first-moment-with-a-case"])
def test_a_record_that_contradicts_itself_is_refused(facts, error):
    with pytest.raises(ValueError, match=error):
        runner.Stage("s", "a stage", ("true",), **{"measured_s": 10, **facts})


def test_a_stage_without_its_time_is_no_record():
    with pytest.raises(TypeError, match="measured_s"):
        runner.Stage("s", "a stage", ("true",))


def test_the_stages_that_use_the_shared_build_wait_for_it():
    waiting = catalog.waiting_for_shared_build(EVERY)
    for stage, given in zip(EVERY, waiting):
        assert (catalog.SHARED_BUILD in given.after) == bool(stage.shared_trees), stage.id
        assert dataclasses.replace(given, after=stage.after) == stage
    assert catalog.shared_build([stage for stage in EVERY if not stage.shared_trees]) is None
    prelude = catalog.shared_build(EVERY)
    assert prelude.argv[-2:] == ("native", "win"), prelude.argv


# -- every child bounded

# The calls that start a child and wait for it, and the keyword that bounds each.
BOUNDED_CALLS = {"subprocess.run": "timeout", "subprocess.check_output": "timeout",
                 "subprocess.check_call": "timeout", "subprocess.call": "timeout",
                 "children.run": "timeout_s", "children.wait_all": "timeout_s",
                 "procs.run": "timeout_s"}


def unbounded_calls(path, root=REPO):
    """'path:line: call' of each call of BOUNDED_CALLS in the file without its bound."""
    found = []
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Call):
            name = ast.unparse(node.func)
            keyword = BOUNDED_CALLS.get(name)
            if keyword and keyword not in {word.arg for word in node.keywords}:
                found.append(f"{path.relative_to(root)}:{node.lineno}: {name}")
    return found


def test_every_child_that_the_stages_and_the_support_start_has_a_bound():
    found = [line for folder in ("stages", "support") for path in sorted((TESTS / folder).rglob("*.py"))
             for line in unbounded_calls(path)]
    assert not found, "children without a bound:\n" + "\n".join(found)


def test_the_look_for_unbounded_children_finds_each_call_without_its_bound(tmp_path):
    source = tmp_path / "body.py"
    source.write_text("import subprocess\n"
                      "subprocess.run(['true'], check=True)\n"
                      "subprocess.run(['true'], timeout=5)\n"
                      "children.run(['true'], timeout=5)\n"
                      "children.wait_all({}, timeout_s=None)\n"
                      "subprocess.check_output(\n    ['true'])\n", encoding="utf-8")
    assert unbounded_calls(source, tmp_path) == [
        "body.py:2: subprocess.run", "body.py:4: children.run", "body.py:6: subprocess.check_output"]
