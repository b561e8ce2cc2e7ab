"""One slot: a private copy of the tree with its own build trees, X display, Wine prefixes and
TMPDIR, which runs the suite on the unchanged copy and then on one fault at a time."""
import os
import shutil
from dataclasses import dataclass
from pathlib import Path

from support import build as trees, net, wine

from . import fault_list, results, verdicts

# The parts of the suite, in the order of the report: (tree, ctest's selection, the bound of
# one test in s, label). A part with a label is told as one group whose cases are its ctest
# tests (the unit tests are a ctest test per case); the Windows-side tests are told each by
# name. How many tests run at once comes from the slot's share of the CPUs.
PARTS = (
    ("fuzz", ["-R", "^fuzz_.*_seeds$"], 120, "fuzz seeds"),
    ("native", [], 120, "unit tests"),
    ("win", [], 300, None),
)
_CONFIGURE_S = 600
_BUILD_S = 3600
_CTEST_S = 3600
_WINESERVER_S = 30


@dataclass(frozen=True)
class Settings:
    work: Path
    pristine: Path
    fuzz: bool
    build_jobs: int   # a slot's share of the CPUs: its build jobs, and what its tests run at once


def end_wine(prefixes, tmpdir):
    """Ends what runs in each Wine prefix (what a test program that a timeout killed left) and
    waits for its server to go, then removes its socket directory; nothing of any other prefix.
    The servers are those under `tmpdir`, the TMPDIR their programs had. A prefix that is still
    being made (no system.reg yet) has a server and programs too. A server that would not end is
    said and stopped (wine.end_server)."""
    for prefix in prefixes:
        wine.end_server(prefix, wait_s=_WINESERVER_S, base=dict(os.environ, TMPDIR=str(tmpdir)))


class Slot:
    def __init__(self, number, settings, commands, display, record):
        self.number = number
        self.settings = settings
        self.commands = commands
        self.display = display
        self.record = record
        self.dir = settings.work / f"slot{number}"
        # Every command of the slot has its TMPDIR here: what a build stopped mid-compile leaves
        # and the sockets of its Wine servers go with the slot, never into /tmp. A short path
        # (the run's directory lies in /tmp itself): a Unix socket's path has 107 bytes at most.
        self.tmp = self.dir / "tmp"
        self.src = self.dir / "src"
        self.wine_prefix = self.dir / "wine"
        self.prefixes = (self.wine_prefix, *trees.tree_wine_prefixes(self.src / "build" / "win"))

    def kinds(self):
        return [kind for kind, _, _, _ in PARTS if kind != "fuzz" or self.settings.fuzz]

    def tree(self, kind):
        return trees.tree_of(kind, self.src)

    def environment(self, base=None):
        """The environment of a command of the slot: `base` (default os.environ) with the
        slot's TMPDIR."""
        return dict(os.environ if base is None else base, TMPDIR=str(self.tmp))

    def end_wine(self):
        end_wine(self.prefixes, self.tmp)

    def prepare(self, log):
        """Copies the tree, configures and builds it; False when that fails (see the log)."""
        self.dir.mkdir()
        os.chmod(self.dir, 0o755)
        # Open to every user, sticky, as /tmp is: the throwaway users of the Windows-side tests
        # run programs that may keep files there.
        self.tmp.mkdir()
        os.chmod(self.tmp, 0o1777)
        # Before Wine starts: a sweep after a SIGKILL of the run ends each server (and what runs
        # under it) under the slot's TMPDIR.
        for prefix in self.prefixes:
            self.record.add_wine_prefix(prefix, self.tmp)
        shutil.copytree(self.settings.pristine, self.src, symlinks=True)
        for kind in self.kinds():
            argv = trees.configure_argv(kind, self.tree(kind), self.src)
            if self.commands.run(argv, log, env=self.environment(), timeout_s=_CONFIGURE_S) != 0:
                return False
        return self.build(log)

    def build(self, log):
        jobs = self.settings.build_jobs
        for kind in self.kinds():
            target = "morvane_fuzz_targets" if kind == "fuzz" else None
            argv = trees.build_argv(self.tree(kind), target, jobs)
            if self.commands.run(argv, log, env=self.environment(), timeout_s=_BUILD_S) != 0:
                return False
        return True

    def _ctest(self, kind, selection, test_s, logs, name):
        junit = logs / f"{name}.xml"
        log = logs / f"{name}.log"
        env = self.environment()
        if kind == "win":
            # (the tests that want a prefix of their own get a copy of the slot's)
            env = dict(wine.env(self.wine_prefix, self.display, env),
                       **{wine.TEMPLATE_VARIABLE: str(self.wine_prefix)})
        jobs = trees.ctest_jobs(windows=kind == "win", cpus_given=self.settings.build_jobs)
        argv = trees.ctest_argv(*selection, jobs=jobs, timeout_s=test_s, junit=junit)
        if kind == "win":
            # The launches of slots beside each other must not see each other's listeners.
            argv = net.own_network_argv(argv)
        status = self.commands.run(argv, log, cwd=self.tree(kind), env=env, timeout_s=_CTEST_S)
        return status, results.read_junit(junit), log

    def run_part(self, kind, selection, test_s, label, logs):
        status, first, log = self._ctest(kind, selection, test_s, logs, kind)
        again = None
        if first and any(run.failed for run in first):
            _, again, _ = self._ctest(kind, ["--rerun-failed", *selection], test_s, logs,
                                      f"{kind}.again")
        note = None
        if status != 0 or first is None:
            note = f"(ctest failed without a failed test: see {log})"
        return results.confirm(first, again, label=label, note=note)

    def run_suite(self, logs):
        """(failed, flaky) pairs of the whole suite; its logs go to `logs`."""
        failed, flaky = [], []
        self.end_wine()
        for kind, selection, test_s, label in PARTS:
            if kind in self.kinds():
                outcome = self.run_part(kind, selection, test_s, label, logs)
                failed += outcome.failed
                flaky += outcome.flaky
        self.end_wine()
        for name, pairs in (("failed", failed), ("flaky", flaky)):
            lines = [group if item is None else f"{group}: {item}" for group, item in pairs]
            (logs / name).write_text("".join(line + "\n" for line in lines), encoding="utf-8")
        return failed, flaky

    def try_fault(self, fault, logs):
        """(result, tests) of one fault; the file is put back afterwards."""
        why = fault_list.apply(self.src / fault.file, fault.find, fault.replace)
        if why:
            return verdicts.DOES_NOT_APPLY, why
        try:
            if not self.build(logs / "build.log"):
                return verdicts.DOES_NOT_BUILD, f"see {logs / 'build.log'}"
            failed, flaky = self.run_suite(logs)
            result = verdicts.CAUGHT if failed else verdicts.NOT_CAUGHT
            return result, results.tests_text(failed, flaky)
        finally:
            # Back to the unchanged file; a fresh modification time makes the next build take it.
            target = self.src / fault.file
            shutil.copyfile(self.settings.pristine / fault.file, target)
            os.utime(target)
