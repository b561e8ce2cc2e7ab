"""The run: the options, the work directory and its record, the slots side by side, the table
of results and the teardown, which always runs (a failure, Ctrl-C, SIGTERM)."""
import argparse
import concurrent.futures
import contextlib
import os
import queue
import signal
import sys
import tempfile
import threading
import time
import traceback
from datetime import datetime
from pathlib import Path

from support import build, checkout, display, fs, leftovers, records, signals, waits
from support.paths import REPO

from . import fault_list, verdicts
from .commands import Commands, Stopped
from .slot import Settings, Slot

USAGE = """\
Runs hand-made faults against the test suite and tells, for each, whether a test caught it and
which. The faults are listed in tests/mutants/faults.txt (MUTANTS_FAULTS names another list):
each replaces one exact text (it may span lines) in one file. Without names every fault runs; a
name may be a shell pattern ('ok-*'). The tree under test is this checkout as it stands,
uncommitted changes included, copied once per slot into a private directory.

Exit status: 0 when every fault of kind "fault" was caught and no equivalent one was; 1
otherwise (a fault that does not apply or build counts: its text needs updating); 2 on a usage
error or when the unchanged suite fails. Results: build/mutants/run-TIME-PID/ (results.tsv,
logs/NAME/), build/mutants/latest names the last run."""

_SAY = threading.Lock()
# The removal of the work directory: how long one rm may take, and the pause before a second.
_REMOVE_S = 300
_REMOVE_AGAIN_S = 2


def say(text, file=None):
    with _SAY:
        print(text, file=file or sys.stdout, flush=True)


def make_work_dir():
    """The run's work directory: in /tmp itself, whatever TMPDIR says, for the slots' TMPDIRs
    lie in it and the sockets their Wine servers keep there need a short path (a TMPDIR given
    to the run may lie deep, a test's own, or a stage's)."""
    return Path(tempfile.mkdtemp(prefix="morvane-mutants.", dir="/tmp"))


def slot_count(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError("-j needs a number of slots")
    return int(text)


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="scripts/mutants.sh", description=USAGE,
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     allow_abbrev=False)
    parser.add_argument("-j", dest="slots", type=slot_count, default=3, metavar="SLOTS",
                        help="slots side by side (default 3)")
    parser.add_argument("--no-fuzz", dest="fuzz", action="store_false",
                        help="without the fuzz targets' seed replays")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--list", action="store_true", help="list the faults and run nothing")
    parser.add_argument("patterns", nargs="*", metavar="NAME_OR_PATTERN")
    return parser.parse_intermixed_args(argv)


def faults_path():
    return Path(os.environ.get("MUTANTS_FAULTS") or REPO / "tests" / "mutants" / "faults.txt")


class FaultRun:
    def __init__(self, options, faults, slots):
        self.options = options
        self.faults = faults
        self.slot_count = slots
        self.results = {}
        self.broken = {}
        self.lock = threading.Lock()
        self.queue = queue.SimpleQueue()
        for fault in faults:
            self.queue.put(fault)
        self.started = time.monotonic()

    def elapsed_s(self):
        return int(time.monotonic() - self.started)

    # --- a slot's work, in a thread of its own
    def record_result(self, fault, result, tests):
        with self.lock:
            self.results[fault.name] = (result, tests)
            with open(self.out / "results.tsv", "a", encoding="utf-8") as table:
                table.write("\t".join((fault.name, fault.file, fault.kind, result, tests)) + "\n")

    def next_fault(self):
        try:
            return self.queue.get_nowait()
        except queue.Empty:
            return None

    def drive(self, slot):
        logs = self.out / "logs" / f"unchanged-slot{slot.number}"
        logs.mkdir(parents=True)
        if not slot.prepare(logs / "build.log"):
            say(f"slot {slot.number}: the unchanged tree does not build (see {logs / 'build.log'})", sys.stderr)
            self.broken[slot.number] = "build"
            return
        failed, _ = slot.run_suite(logs)
        if failed:
            lines = "".join(f"\n  {group}" + (f": {item}" if item else "") for group, item in failed)
            say(f"slot {slot.number}: the unchanged suite fails:{lines}", sys.stderr)
            self.broken[slot.number] = "suite"
            return
        say(f"slot {slot.number}: the unchanged suite passes ({self.elapsed_s()} s)")
        while (fault := self.next_fault()) is not None:
            started = time.monotonic()
            logs = self.out / "logs" / fault.name
            logs.mkdir(parents=True)
            result, tests = slot.try_fault(fault, logs)
            self.record_result(fault, result, tests)
            took = f" in {int(time.monotonic() - started)} s" if result in (verdicts.CAUGHT, verdicts.NOT_CAUGHT) else ""
            say(f"{fault.name}: {result}{took}" + (f" ({tests})" if tests else ""))

    # --- the whole run
    def make_results_dir(self):
        stamp = datetime.now().strftime("%Y%m%d-%H%M%S")
        base = REPO / "build" / "mutants"
        self.out = base / f"run-{stamp}-{os.getpid()}"
        (self.out / "logs").mkdir(parents=True)
        (self.out / "results.tsv").write_text("name\tfile\tkind\tresult\ttests\n", encoding="utf-8")
        # Each run keeps its own results (a subset run leaves a full one's alone).
        link = base / f".latest.{os.getpid()}"
        with contextlib.suppress(FileNotFoundError):
            link.unlink()
        os.symlink(self.out.name, link)
        os.replace(link, base / "latest")

    def make_pristine(self):
        """The tree as it stands, tracked and new files alike, readable by the throwaway users
        of the Windows-side tests that need one."""
        pristine = self.work / "pristine"
        pristine.mkdir()
        checkout.copy_checkout(pristine)
        for folder, dirs, files in os.walk(pristine):
            for name in dirs + files:
                path = os.path.join(folder, name)
                if not os.path.islink(path):
                    mode = os.stat(path).st_mode
                    extra = 0o555 if os.path.isdir(path) or mode & 0o111 else 0o444
                    os.chmod(path, mode | extra)
        os.chmod(pristine, 0o755)
        return pristine

    def run_slots(self, slots, pool):
        futures = {pool.submit(self.drive, slot): slot for slot in slots}
        pending = set(futures)
        while pending:
            # Bounded waits, so that a signal is taken at once.
            done, pending = concurrent.futures.wait(pending, timeout=1)
            for future in done:
                error = future.exception()
                if error is not None and not isinstance(error, Stopped):
                    number = futures[future].number
                    say(f"slot {number} failed:\n"
                        + "".join(traceback.format_exception(error)), sys.stderr)
                    self.broken[number] = "error"

    def report(self):
        print()
        print("| fault | file | kind | result | failed tests |")
        print("|---|---|---|---|---|")
        rows = []
        for fault in self.faults:
            result, tests = self.results.get(fault.name, (verdicts.NOT_RUN, ""))
            rows.append((fault.kind, result))
            print(f"| {fault.name} | {fault.file} | {fault.kind} | {result} | {tests} |")
        print()
        print(f"total time {self.elapsed_s()} s; logs in {self.out / 'logs'}", flush=True)
        if self.broken:
            say("the unchanged tree failed in a slot: the results above do not count", sys.stderr)
        return verdicts.exit_status(rows, bool(self.broken))

    def execute(self):
        leftovers.sweep()
        record = records.Record.begin("mutants")
        commands = Commands(record)
        pool = None
        slots = []
        self.work = None
        status = verdicts.EXIT_UNUSABLE
        with contextlib.ExitStack() as displays:
            try:
                # Private, but passable for the throwaway users of the Windows-side tests that
                # need one, so that they run the programs of the slots' trees where they are.
                self.work = make_work_dir()
                record.add_dir(self.work)
                os.chmod(self.work, 0o711)
                self.make_results_dir()
                say(f"{len(self.faults)} faults, {self.slot_count} slots, work directory {self.work}")
                settings = Settings(self.work, self.make_pristine(), self.options.fuzz,
                                    max(2, build.cpus() // self.slot_count))
                for number in range(1, self.slot_count + 1):
                    name = displays.enter_context(display.display_for(record, width=1024, height=768, own=True))
                    slots.append(Slot(number, settings, commands, name, record))
                pool = concurrent.futures.ThreadPoolExecutor(self.slot_count, thread_name_prefix="slot")
                self.run_slots(slots, pool)
                status = self.report()
            except KeyboardInterrupt:
                say("interrupted: stopping the slots", sys.stderr)
                status = 130
            finally:
                # The teardown is not cut short by a second Ctrl-C; each of its waits is bounded.
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                signal.signal(signal.SIGHUP, signal.SIG_IGN)
                commands.stop_all()
                if pool is not None:
                    pool.shutdown(wait=True, cancel_futures=True)
                # The prefixes' programs end while their displays are still there.
                for slot in slots:
                    slot.end_wine()
                displays.close()
                self.remove_work(slots, record)
        return status

    def remove_work(self, slots, record):
        if self.work is None:
            record.end()
            return
        if self.options.keep:
            say(f"work directory kept: {self.work}")
            record.end()
            return

        def removed():
            # In a session of its own: a Ctrl-C during the teardown does not cut it short.
            return fs.remove_tree(self.work, timeout_s=_REMOVE_S)
        # A second try a moment later, for a file that a program ending just then wrote.
        if waits.wait_at_most(removed, _REMOVE_AGAIN_S, interval_s=_REMOVE_AGAIN_S):
            record.end()
            return
        # Left in the record: a later sweep takes it.
        say(f"could not remove {self.work}", sys.stderr)


def main(argv):
    options = parse_args(argv)
    path = faults_path()
    try:
        faults = fault_list.read(path)
    except (fault_list.FaultListError, OSError) as error:
        print(error, file=sys.stderr)
        return verdicts.EXIT_UNUSABLE
    selected = fault_list.select(faults, options.patterns)
    if not selected:
        print(f"no fault matches: {' '.join(options.patterns)}", file=sys.stderr)
        return verdicts.EXIT_UNUSABLE
    if options.list:
        for fault in selected:
            print(f"{fault.name:<36} {fault.file:<32} {fault.what}")
        return verdicts.EXIT_OK
    signals.terminate_as_interrupt()
    return FaultRun(options, selected, min(options.slots, len(selected))).execute()
