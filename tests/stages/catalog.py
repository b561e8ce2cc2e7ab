"""The stages of the whole test run, in the order the table shows them."""
import dataclasses
import os

from support import build
from .runner import Stage

PYTHON = "/usr/bin/python3"
# Set by the checks of the test command itself for the runs they interrupt: those runs leave
# out the checks that start runs, so that the command never runs itself again and again.
NESTED_VARIABLE = "MORVANE_STAGES_NESTED"
INTERRUPT_CHECKS = "tests/scripts/test_stage_interrupts.py"
# The check that the whole command leaves nothing: a stage of its own beside the others.
WHOLE_COMMAND_CHECK = "tests/scripts/test_whole_command.py"
# The Windows-side tests against the signed exe of the zip: the longest part of the release checks.
RELEASE_WINDOWS_SIDE = "tests/release/test_windows_side.py"
# The end-to-end tests in three stages: the launches, the interrupted worlds and demos, the rest
# (the world's own checks, plink's words).
LAUNCHES = "tests/e2e/test_launches.py"
WORLD_INTERRUPTS = "tests/e2e/test_world_interrupts.py"


def _pytest(folder, *extra):
    return (PYTHON, "-m", "pytest", folder, *extra)


def stages(cpus, nested=None):
    """Every stage; `cpus` sets how many tests ctest runs at once where that is free. The long
    test folders are split into stages that share nothing and run side by side."""
    nested = os.environ.get(NESTED_VARIABLE) == "1" if nested is None else nested
    script_checks = _pytest("tests/scripts", f"--ignore={WHOLE_COMMAND_CHECK}",
                            f"--ignore={INTERRUPT_CHECKS}")
    # The checks that start whole runs of the command: stages of their own beside the others,
    # left out of the runs they start.
    command_checks = [] if nested else [
        Stage("interrupts", "every stage interrupted", _pytest(INTERRUPT_CHECKS),
              requires=(INTERRUPT_CHECKS,), expected_s=170),
        Stage("whole", "the whole command leaves nothing", _pytest(WHOLE_COMMAND_CHECK),
              requires=(WHOLE_COMMAND_CHECK,), expected_s=150),
    ]
    return [
        Stage("native", "native unit tests",
              tuple(build.ctest_argv(jobs=cpus, test_dir="build/native")),
              requires=("tests/unit", "build/native"), expected_s=5),
        Stage("sanitizers", "sanitizers", (PYTHON, "-m", "stages.sanitizers"),
              requires=("tests/unit", "tests/stages/sanitizers.py"), expected_s=40),
        Stage("fuzz", "fuzzing and differential checks", (PYTHON, "-m", "stages.fuzzing"),
              requires=("tests/fuzz", "tests/fuzz/targets.txt", "tests/differential",
                        "tests/stages/fuzzing.py", "tests/stages/windows_differential.py"),
              display=True, wine=True, expected_s=110),
        Stage("scripts", "script checks", script_checks, requires=("tests/scripts",), expected_s=100),
        Stage("win", "Windows-side tests", (PYTHON, "-m", "stages.windows_side"),
              requires=("tests/win", "tests/stages/windows_side.py"),
              display=True, wine=True, own_network=True, expected_s=240),
        Stage("release", "release", _pytest("tests/release", f"--ignore={RELEASE_WINDOWS_SIDE}"),
              requires=("tests/release", "scripts/release.sh"), display=True, wine=True,
              own_network=True, expected_s=100),
        # In a copy of its own: the other release stage makes the release in this checkout.
        Stage("release-win", "the signed exe's Windows-side tests",
              (PYTHON, "-m", "stages.private_copy", *_pytest(RELEASE_WINDOWS_SIDE)),
              requires=(RELEASE_WINDOWS_SIDE, "scripts/release.sh"), display=True, wine=True,
              own_network=True, expected_s=200),
        Stage("e2e-launches", "end-to-end launches", _pytest(LAUNCHES),
              requires=(LAUNCHES,), wine=True, expected_s=150),
        Stage("e2e-world", "the world and plink's words",
              _pytest("tests/e2e", f"--ignore={LAUNCHES}", f"--ignore={WORLD_INTERRUPTS}"),
              requires=("tests/e2e",), wine=True, expected_s=120),
        Stage("e2e-interrupts", "interrupted worlds and demos", _pytest(WORLD_INTERRUPTS),
              requires=(WORLD_INTERRUPTS,), wine=True, expected_s=100),
    ] + command_checks


# The trees of the shared build that each stage uses.
SHARED_TREES = {"native": ("native",), "e2e-launches": ("win",), "e2e-world": ("win",),
                "e2e-interrupts": ("win",)}
SHARED_BUILD = "shared-build"


def shared_build(selected):
    """The stage that builds what `selected` share, or None when they share nothing."""
    kinds = sorted({kind for stage in selected for kind in SHARED_TREES.get(stage.id, ())})
    if not kinds:
        return None
    return Stage(SHARED_BUILD, f"shared build ({', '.join(kinds)})",
                 (PYTHON, "-m", "stages.shared_build", *kinds), expected_s=30)


def waiting_for_shared_build(selected):
    """`selected`, each stage that uses the shared build's trees waiting for it."""
    return [dataclasses.replace(stage, after=stage.after + (SHARED_BUILD,))
            if stage.id in SHARED_TREES else stage for stage in selected]
