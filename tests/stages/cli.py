"""The test command: builds what the stages share, runs the stages side by side and prints a
table and "N passed, N failed".

    scripts/test.sh                      every stage
    scripts/test.sh --only fuzz,win      some of them (--list names them)
"""
import argparse
import sys

import psutil

from support import build
from support.paths import BUILD, REPO
from . import catalog
from .runner import Runner

LOG_DIR = BUILD / "test-logs"


# What one build job may hold: a compile of the test framework at -O3 takes about 0.5 GiB, a
# sanitizer build more. With a job per GiB of memory in all, the stages' builds that overlap
# leave room for the tests and for a second run beside this one (two runs at once with half the
# CPUs each per stage ran 70 compilers and met the kernel's OOM killer on 24 GiB).
BUILD_JOB_GIB = 1


def memory_gib():
    """The machine's memory in whole GiB (None when it cannot be read)."""
    try:
        return psutil.virtual_memory().total // 2**30
    except (OSError, psutil.Error):
        return None


# From this many CPUs on, every stage runs at once: most of a stage's time goes to waiting on
# Wine, servers and the launches' own clocks, and the longest stages set the whole run's time.
ALL_AT_ONCE_CPUS = 8


def budget(cpus, memory=None, stages=1):
    """(stages at once, build jobs of each) for `stages` stages: on a small machine one stage at
    a time with every CPU, with a few CPUs half of them at once, from ALL_AT_ONCE_CPUS on every
    stage; the build jobs half the CPUs each, for about that many builds that overlap; with
    `memory` (GiB), no more jobs in all than BUILD_JOB_GIB allows, and never fewer than one."""
    half = max(1, cpus // 2)
    at_once = max(half, stages) if cpus >= ALL_AT_ONCE_CPUS else half
    jobs = cpus if half == 1 else max(2, cpus // 2)
    if memory is not None:
        jobs = max(1, min(jobs, memory // (BUILD_JOB_GIB * half)))
    return at_once, jobs


def parse(argv, known):
    parser = argparse.ArgumentParser(prog="scripts/test.sh", description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", action="append", default=[], metavar="STAGE[,STAGE]",
                        help="run only these stages (ids from --list)")
    parser.add_argument("--list", action="store_true", help="name the stages and end")
    parser.add_argument("--grace-s", type=float, default=30.0,
                        help="how long interrupted stages may take to end (default 30)")
    args = parser.parse_args(argv)
    wanted = [word for value in args.only for word in value.split(",") if word]
    unknown = [word for word in wanted if word not in known]
    if unknown:
        parser.error(f"no stage {', '.join(unknown)}; there are: {', '.join(known)}")
    return args, wanted


def main(argv):
    cpus = build.cpus()
    every = catalog.stages(cpus)
    args, wanted = parse(argv, [stage.id for stage in every])
    if args.list:
        for stage in every:
            print(f"{stage.id:<14} {stage.title} (at most {stage.bound_s(cpus)} s here)")
        return 0
    selected = [stage for stage in every if not wanted or stage.id in wanted]
    at_once, jobs = budget(cpus, memory_gib(), len(selected))
    print(f"{len(selected)} stages, {at_once} at once, {jobs} build jobs each, on {cpus} CPUs",
          flush=True)
    runner = Runner(catalog.waiting_for_shared_build(selected), REPO, LOG_DIR, at_once, jobs,
                    grace_s=args.grace_s, prelude=catalog.shared_build(selected), cpus=cpus)
    return runner.run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
