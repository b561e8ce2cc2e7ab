"""The stages of the whole test run, in the order the table shows them."""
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


def _pytest(folder, *extra):
    return (PYTHON, "-m", "pytest", folder, *extra)


def stages(cpus, nested=None):
    """Every stage; `cpus` sets how many tests ctest runs at once where that is free."""
    nested = os.environ.get(NESTED_VARIABLE) == "1" if nested is None else nested
    script_checks = _pytest("tests/scripts", f"--ignore={WHOLE_COMMAND_CHECK}",
                            *([f"--ignore={INTERRUPT_CHECKS}"] if nested else []))
    whole = [] if nested else [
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
        Stage("scripts", "script checks", script_checks, requires=("tests/scripts",), expected_s=60),
        Stage("win", "Windows-side tests", (PYTHON, "-m", "stages.windows_side"),
              requires=("tests/win", "tests/stages/windows_side.py"),
              display=True, wine=True, own_network=True, expected_s=240),
        Stage("release", "release", _pytest("tests/release"),
              requires=("tests/release", "scripts/release.sh"), display=True, wine=True,
              own_network=True, expected_s=300),
        Stage("e2e", "world and end-to-end", _pytest("tests/e2e"),
              requires=("tests/e2e",), wine=True, expected_s=120),
    ] + whole


# The trees of the shared build that each stage uses.
SHARED_TREES = {"native": ("native",), "e2e": ("win",)}


def shared_build(selected):
    """The stage that builds what `selected` share, or None when they share nothing."""
    kinds = sorted({kind for stage in selected for kind in SHARED_TREES.get(stage.id, ())})
    if not kinds:
        return None
    return Stage("shared-build", f"shared build ({', '.join(kinds)})",
                 (PYTHON, "-m", "stages.shared_build", *kinds), expected_s=30)
