"""The stages of the whole test run, in the order the table shows them: each declared once, in
its Stage(...), with every fact of it (what it runs and needs, the trees of the shared build it
uses, its measured time and so its bound, where the interrupt checks signal it, what
the README's table of stages says of it; tests/scripts/test_stage_catalog.py holds that table
to this one)."""
import dataclasses
import math
import os
import pwd

from support import build, records
from .runner import Moment, Stage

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
# What each unit test may take (ctest's --timeout: the unit tests have no TIMEOUT of their own);
# they take a second or less.
UNIT_TEST_S = 60
# The comment of the throwaway accounts that tests/win/unprivileged.py runs tests as.
UNPRIVILEGED_TAG = records.user_tag("win-unprivileged")


# -- what the interrupt checks wait for: predicates on a process of the stage (Moment)

def is_wine(info):
    words = " ".join(info["cmdline"] or [])
    return (info["name"] or "").startswith("wine") or ".exe" in words


def runs_release(info):
    return "release.sh" in " ".join(info["cmdline"] or [])


def unprivileged_wine(info):
    """A Windows-side test under Wine as the throwaway user of tests/win/unprivileged.py."""
    uids = info["uids"]
    if not uids or uids.real == 0 or not is_wine(info):
        return False
    try:
        return pwd.getpwuid(uids.real).pw_gecos == UNPRIVILEGED_TAG
    except KeyError:
        return False


def _named(*names):
    return lambda info: info["name"] in names


# (Not sshd: its process title overwrites its environment, and with it the tag.)
_WORLD_BESIDE_XVFB = Moment("the world's VNC server beside the tests' Xvfb",
                            (_named("Xtigervnc"), _named("Xvfb")))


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
              description="`pytest tests/scripts/test_stage_interrupts.py`: every stage (in a copy "
                          "of the checkout) interrupted by SIGINT and SIGTERM, the native one also "
                          "by SIGHUP, the Windows-side stages also while their tests run as the "
                          "unprivileged user",
              requires=(INTERRUPT_CHECKS,), root=True, expected_s=170, measured_s=1270),
        Stage("whole", "the whole command leaves nothing", _pytest(WHOLE_COMMAND_CHECK),
              description="`pytest tests/scripts/test_whole_command.py`: `--only native,fuzz` in a "
                          "copy of the checkout, run to its end, stopped by SIGINT at a random "
                          "moment, and killed by SIGKILL and followed by the next start; no process, "
                          "account, listener, /tmp entry or record of it may remain (twice to its "
                          "end: from a fresh copy, then on built trees)",
              requires=(WHOLE_COMMAND_CHECK,), root=True, expected_s=150, measured_s=70),
    ]
    return [
        Stage("native", "native unit tests",
              tuple(build.ctest_argv(jobs=cpus, test_dir="build/native", timeout_s=UNIT_TEST_S)),
              description="GoogleTest through CTest in `build/native`",
              requires=("tests/unit", "build/native"), shared_trees=("native",), expected_s=5,
              measured_s=5,
              # The unit test that runs long, which the interrupt checks add to their copies.
              moments=(Moment("the long unit test", (_named("sleep"),)),)),
        Stage("sanitizers", "sanitizers", (PYTHON, "-m", "stages.sanitizers"),
              description="the same, built with AddressSanitizer and UndefinedBehaviorSanitizer",
              requires=("tests/unit", "tests/stages/sanitizers.py"), expected_s=40, measured_s=45,
              moments=(Moment("its build", (_named("ninja", "cc1plus", "sleep"),)),)),
        Stage("fuzz", "fuzzing and differential checks", (PYTHON, "-m", "stages.fuzzing"),
              description="seed replays, each fuzz target for `FUZZ_SECONDS` (60), the address rule "
                          "against glibc and against Windows' `inet_addr` under Wine "
                          "(`FUZZ_WINDOWS=0` leaves that out)",
              requires=("tests/fuzz", "tests/fuzz/targets.txt", "tests/differential",
                        "tests/stages/fuzzing.py", "tests/stages/windows_differential.py"),
              display=True, wine=True, expected_s=110, measured_s=90,
              moments=(Moment("Wine for the differential check", (is_wine,)),)),
        Stage("scripts", "script checks", script_checks,
              description="`pytest tests/scripts` but the two below: install-deps, passwords, the "
                          "sweep's hostile cases, the unprivileged runner, shellcheck, the stage "
                          "runner, the fault runner",
              requires=("tests/scripts",), root=True, expected_s=100, measured_s=230,
              # The checks of install-deps, the first: its stand-in package tools and policy are
              # in place.
              moments=(Moment("a check of install-deps",
                              (lambda info: "install-deps.sh" in " ".join(info["cmdline"] or []),)),)),
        Stage("win", "Windows-side tests", (PYTHON, "-m", "stages.windows_side"),
              description="CTest of `build/win` under Wine, from a copy of the checkout in a 0700 "
                          "folder whose path holds a blank",
              requires=("tests/win", "tests/stages/windows_side.py"),
              display=True, wine=True, own_network=True, root=True, expected_s=240, measured_s=390,
              moments=(Moment("a Windows-side test under Wine", (is_wine,)),
                       Moment("a Windows-side test as the unprivileged user", (unprivileged_wine,),
                              case="win-unprivileged"))),
        Stage("release", "release", _pytest("tests/release", f"--ignore={RELEASE_WINDOWS_SIDE}"),
              description="`pytest tests/release` but the signed exe's Windows-side tests: the zip "
                          "and its hashes, a second build to the same bytes, a release signed with "
                          "throwaway keys",
              requires=("tests/release", "scripts/release.sh"), display=True, wine=True,
              own_network=True, root=True, expected_s=100, measured_s=130,
              moments=(Moment("release.sh", (runs_release,)),)),
        # In a copy of its own: the other release stage makes the release in this checkout.
        Stage("release-win", "the signed exe's Windows-side tests",
              (PYTHON, "-m", "stages.private_copy", *_pytest(RELEASE_WINDOWS_SIDE)),
              description="`pytest tests/release/test_windows_side.py` in a committed copy of the "
                          "checkout in a 0700 folder whose path holds a blank: the Windows-side "
                          "tests against the signed exe from the zip",
              requires=(RELEASE_WINDOWS_SIDE, "scripts/release.sh"), display=True, wine=True,
              own_network=True, root=True, expected_s=200, measured_s=420,
              moments=(Moment("release.sh, making the signed exe", (runs_release,)),
                       Moment("the Windows-side tests against the signed exe, as the unprivileged user",
                              (unprivileged_wine,), case="release-unprivileged"))),
        Stage("e2e-launches", "end-to-end launches", _pytest(LAUNCHES),
              description="`pytest tests/e2e/test_launches.py`: the launches with the Windows "
                          "`plink.exe`, the password tables, the demo",
              requires=(LAUNCHES,), wine=True, starts_display=True, root=True, shared_trees=("win",),
              expected_s=150, measured_s=150, moments=(_WORLD_BESIDE_XVFB,)),
        Stage("e2e-world", "the world and plink's words",
              _pytest("tests/e2e", f"--ignore={LAUNCHES}", f"--ignore={WORLD_INTERRUPTS}"),
              description="`pytest tests/e2e` but the launches and the interruptions: the loopback "
                          "world, the words plink gets",
              requires=("tests/e2e",), wine=True, starts_display=True, root=True,
              shared_trees=("win",), expected_s=120, measured_s=135, moments=(_WORLD_BESIDE_XVFB,)),
        # Its worlds and demos are started and stopped by the checks themselves, each for a
        # moment (their X servers too): one of them up, with its VNC server.
        Stage("e2e-interrupts", "interrupted worlds and demos", _pytest(WORLD_INTERRUPTS),
              description="`pytest tests/e2e/test_world_interrupts.py`: worlds and demos stopped by "
                          "SIGINT, SIGTERM and SIGKILL, and the sweep after",
              requires=(WORLD_INTERRUPTS,), wine=True, root=True, shared_trees=("win",),
              expected_s=100, measured_s=90,
              moments=(Moment("a world under its checks, with its VNC server", (_named("Xtigervnc"),)),)),
    ] + command_checks


def bound_text(stage):
    """A stage's bound as the README's table of stages gives it (for two CPUs or more)."""
    return f"{math.ceil(stage.bound_s(2) / 60)} min"


def with_display(stage):
    """Whether an Xvfb runs through the stage: the runner's, or one its tests start."""
    return stage.display or stage.starts_display


SHARED_BUILD = "shared-build"


def shared_build(selected):
    """The stage that builds what `selected` share, or None when they share nothing."""
    kinds = sorted({kind for stage in selected for kind in stage.shared_trees})
    if not kinds:
        return None
    return Stage(SHARED_BUILD, f"shared build ({', '.join(kinds)})",
                 (PYTHON, "-m", "stages.shared_build", *kinds), expected_s=30, measured_s=30)


def waiting_for_shared_build(selected):
    """`selected`, each stage that uses the shared build's trees waiting for it."""
    return [dataclasses.replace(stage, after=stage.after + (SHARED_BUILD,))
            if stage.shared_trees else stage for stage in selected]
