#!/usr/bin/python3
"""Morvane's benchmark: measures morvane.exe under Wine on this machine, in one run, and prints
a table against its targets (a benchmark, not a test: it is not run by CI).

    bench/run.sh (or PYTHONPATH=tests /usr/bin/python3 bench/run.py)   BENCH_RUNS=N (default 11, at least 10)
                                                      runs of each measure; BENCH_KEEP=DIR
                                                      keeps the drivers' raw lines there
Measures, each the median of the runs:
  - start to window painted (WaitForInputIdle after CreateProcess: shown, painted by
    UpdateWindow, waiting for input), against bench/floor.c, a plain window of the same size
    built the same way; target at most 1.15 x the floor; for reference also against the floor
    with the launcher's thirteen controls as plain system controls;
  - Ok to the viewer's process start, less the sleep time, for sleep 0 and 3000 (a real mouse
    click by SendInput; stand-ins for plink.exe and vncviewer.exe record when they were
    created, and plink's listens on its -L port at once, a quick tunnel, which the launcher
    waits for after the sleep time): with Windows (PE) stand-ins and with Unix stand-ins, as Wine starts Debian's
    peers; with the floor doing nothing but the two CreateProcessA and the Sleep beside it;
    target at most 25 ms;
  - peak working set (GetProcessMemoryInfo PeakWorkingSetSize) against the floor's; target at
    most 1.25 x;
  - the steps that the wait for a live tunnel adds (iphlpapi.dll loaded by its full path, the
    reads of the TCP listeners, the process tree), each timed in a fresh driver process;
  - the exe's size (stripped, static, Windows DLLs only); target at most 128 KB.
Uses an Xvfb of its own and a Wine prefix of its own, ~/.cache/morvane-wine-bench (WINEPREFIX
overrides it): all programs of one prefix share one desktop, and another program's window in a
shared prefix can take the benchmark's real mouse click.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from support import build, display, leftovers, procs, records, signals, wine
from support.paths import REPO

HERE = Path(__file__).resolve().parent

MIN_RUNS = 10
DEFAULT_RUNS = 11
# One driver call makes one run (a start, or a start and an Ok with up to 3 s of sleep); its
# own waits are 20 s at most each.
DRIVE_TIMEOUT_S = 120
TOOL_TIMEOUT_S = 120
SLEEPS_MS = (0, 3000)
KINDS = {"pe": "Windows (PE)", "unix": "Unix"}
WINDOWS_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll", "advapi32.dll",
                "shell32.dll", "comctl32.dll", "ole32.dll"}


def say(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def runs_wanted():
    text = os.environ.get("BENCH_RUNS") or str(DEFAULT_RUNS)
    if not text.isdigit() or int(text) < MIN_RUNS:
        say(f"BENCH_RUNS must be at least {MIN_RUNS} (got {text!r})")
        raise SystemExit(2)
    return int(text)


def build_launcher():
    tree = build.tree_of("win")
    if not (tree / "build.ninja").is_file():
        build.configure("win")
    build.build(tree, "morvane")
    return tree / "morvane.exe"


def build_programs(work, exe):
    # The floor and the stand-ins are built as morvane.exe is: small, stripped, static.
    build.compile_windows_program(HERE / "floor.c", work / "floor.exe", gui=True, small=True,
                                  timeout_s=TOOL_TIMEOUT_S)
    build.compile_windows_program(HERE / "peer.c", work / "peer.exe", gui=True, small=True,
                                  libraries=("ws2_32",), timeout_s=TOOL_TIMEOUT_S)
    build.compile_windows_program(HERE / "driver.c", work / "driver.exe",
                                  libraries=("psapi", "iphlpapi"),
                                  timeout_s=TOOL_TIMEOUT_S)
    procs.run(["gcc", "-O2", "-static", "-Wall", "-Wextra", "-o", work / "peer_unix", HERE / "peer_unix.c"],
              timeout_s=TOOL_TIMEOUT_S)
    for kind, peer in (("pe", work / "peer.exe"), ("unix", work / "peer_unix")):
        folder = work / kind
        folder.mkdir()
        for program in (exe, work / "floor.exe", work / "driver.exe"):
            shutil.copy2(program, folder)
        shutil.copy2(peer, folder / "plink.exe")
        shutil.copy2(peer, folder / "vncviewer.exe")


class Bench:
    def __init__(self, work, wine_env, record):
        self.work = work
        self.wine_env = wine_env
        self.record = record

    def wine(self, argv, cwd, timeout_s):
        """Runs a Wine command to its end within timeout_s; returns its standard output."""
        # A timeout, Ctrl-C or SIGTERM: the driver and what it started go with it.
        result = procs.run(["wine", *argv], timeout_s=timeout_s, record=self.record, cwd=cwd,
                           env=self.wine_env, check=False, stdout=subprocess.PIPE)
        return result.returncode, result.stdout.decode("utf-8", "replace").replace("\r", "")

    def drive(self, kind, *args):
        status, out = self.wine(["./driver.exe", *args], self.work / kind, DRIVE_TIMEOUT_S)
        if status != 0:
            raise RuntimeError(f"driver.exe {' '.join(args)} ({kind} stand-ins) failed with status {status}")
        return out

    def unmanaged(self, program):
        """The same window handling for both programs: not managed by an X window manager
        (there is none), as the Windows-side tests set it for morvane.exe."""
        key = f"HKCU\\Software\\Wine\\AppDefaults\\{program}\\X11 Driver"
        status, _ = self.wine(["reg", "add", key, "/v", "Managed", "/d", "N", "/f"], self.work, 60)
        if status != 0:
            say(f"could not set Managed=N for {program} (reg add status {status})")


def median(values):
    """The middle value as the driver wrote it; for an even count the mean of the two middle
    ones to two places; "nan" for none."""
    ordered = sorted(values, key=float)
    count = len(ordered)
    if count == 0:
        return "nan"
    if count % 2:
        return ordered[count // 2]
    return "%.2f" % ((float(ordered[count // 2 - 1]) + float(ordered[count // 2])) / 2)


def field(lines, key):
    """Every value that follows the word `key` on the driver's lines."""
    found = []
    for line in lines:
        words = line.split()
        found += [words[i + 1] for i in range(len(words) - 1) if words[i] == key]
    return found


def med(lines, key):
    return median(field(lines, key))


def ratio(first, second):
    return "%.3f" % (float(first) / float(second))


def verdict(value, target):
    return "met" if float(value) <= target else "MISSED"


def tool_text(argv):
    try:
        return procs.run(argv, timeout_s=TOOL_TIMEOUT_S, capture_output=True, text=True,
                         check=False).stdout
    except OSError:
        return ""


def imports_and_symbols(exe):
    dump = tool_text(["i686-w64-mingw32-objdump", "-p", str(exe)])
    dlls = sorted(line.split()[2] for line in dump.splitlines()
                  if "DLL Name:" in line and len(line.split()) >= 3)
    symbols = sum(1 for line in tool_text(["i686-w64-mingw32-objdump", "-t", str(exe)]).splitlines()
                  if line.startswith("["))
    foreign = [dll for dll in dlls if dll.lower() not in WINDOWS_DLLS]
    return dlls, symbols, foreign


def machine():
    cpu = "unknown CPU"
    for line in tool_text(["lscpu"]).splitlines():
        if line.startswith("Model name:"):
            cpu = line.split(":", 1)[1].strip() or cpu
            break
    uname = os.uname()
    wine_version = tool_text(["wine", "--version"]).strip()
    return f"{cpu}, {os.cpu_count()} cores, {uname.sysname} {uname.release}, {wine_version}, Xvfb"


def measure(bench, runs):
    say(f"{runs} runs of each measure; warming up")
    bench.drive("pe", "paint", "2", "floor.exe")
    bench.drive("pe", "paint", "2", "morvane.exe", "127.0.0.1")
    bench.drive("pe", "ok", "1", "0", "morvane.exe", "127.0.0.1")

    # Floor, launcher and floor with controls take turns, so that drift hits all three alike.
    say("start to window painted")
    lines = {"paint.floor": [], "paint.launcher": [], "paint.controls": []}
    for _ in range(runs):
        lines["paint.floor"] += bench.drive("pe", "paint", "1", "floor.exe").splitlines()
        lines["paint.launcher"] += bench.drive("pe", "paint", "1", "morvane.exe", "127.0.0.1").splitlines()
        lines["paint.controls"] += bench.drive("pe", "paint", "1", "floor.exe", "controls").splitlines()

    say("the steps of the wait for a live tunnel")
    lines["costs"] = []
    for _ in range(runs):
        lines["costs"] += bench.drive("pe", "costs").splitlines()

    for kind in KINDS:
        for sleep_ms in SLEEPS_MS:
            say(f"Ok to viewer start, {kind} stand-ins, sleep {sleep_ms}")
            floor, launcher = f"ok.{kind}.{sleep_ms}.floor", f"ok.{kind}.{sleep_ms}.launcher"
            lines[floor], lines[launcher] = [], []
            for _ in range(runs):
                lines[floor] += bench.drive(kind, "ok", "1", str(sleep_ms), "floor.exe", "ok",
                                            str(sleep_ms)).splitlines()
                lines[launcher] += bench.drive(kind, "ok", "1", str(sleep_ms), "morvane.exe",
                                               "127.0.0.1").splitlines()
    return lines


def table(lines, runs, exe, floor_exe):
    paint_f, paint_l = med(lines["paint.floor"], "idle"), med(lines["paint.launcher"], "idle")
    paint_c, vis_c = med(lines["paint.controls"], "idle"), med(lines["paint.controls"], "visible")
    vis_f, vis_l = med(lines["paint.floor"], "visible"), med(lines["paint.launcher"], "visible")
    ws_f, ws_l = med(lines["paint.floor"], "peakws"), med(lines["paint.launcher"], "peakws")
    size = exe.stat().st_size
    dlls, symbols, foreign = imports_and_symbols(exe)
    r_paint, r_ws = ratio(paint_l, paint_f), ratio(ws_l, ws_f)
    dll_text = "".join(dll + " " for dll in dlls)
    out = ["",
           f"Morvane benchmark, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {runs} runs each (medians)",
           f"machine: {machine()}",
           "",
           "| measure | morvane.exe | floor | target | result |",
           "|---|---|---|---|---|",
           f"| start to window painted (idle) | {paint_l} ms | {paint_f} ms | <= 1.15 x floor | {r_paint} x, {verdict(r_paint, 1.15)} |",
           f"| start to window visible | {vis_l} ms | {vis_f} ms | (for reference) | {ratio(vis_l, vis_f)} x |",
           f"| the same, floor with the launcher's 13 controls as plain controls | {paint_l} ms painted, {vis_l} ms visible | {paint_c} ms painted, {vis_c} ms visible | (for reference) | {ratio(paint_l, paint_c)} x painted |"]
    for kind, label in KINDS.items():
        for sleep_ms in SLEEPS_MS:
            launcher, floor = lines[f"ok.{kind}.{sleep_ms}.launcher"], lines[f"ok.{kind}.{sleep_ms}.floor"]
            o_l, o_f = med(launcher, "overhead"), med(floor, "overhead")
            p_l, p_f = med(launcher, "plink"), med(floor, "plink")
            out.append(f"| Ok to viewer start less sleep, sleep {sleep_ms}, {label} stand-ins | {o_l} ms (plink at {p_l} ms) | {o_f} ms (plink at {p_f} ms) | <= 25 ms | {verdict(o_l, 25)} |")
    ws_more = int(float(ws_l)) - int(float(ws_f))
    out += [f"| peak working set | {ws_l} KB | {ws_f} KB | <= 1.25 x floor | {r_ws} x ({ws_more} KB more), {verdict(r_ws, 1.25)} |",
            f"| exe size | {size} bytes ({(size + 1023) // 1024} KB) | {floor_exe.stat().st_size} bytes | <= 128 KB | {verdict(size, 131072)} |",
            f"| imports | {dll_text}| | Windows DLLs only | {'met' if not foreign else 'MISSED: ' + ' '.join(foreign)} |",
            f"| symbols left | {symbols} | | stripped | {'met' if symbols == 0 else 'MISSED'} |",
            ""]
    pe0, unix0 = lines["ok.pe.0.floor"], lines["ok.unix.0.floor"]
    out.append("Floor breakdown of Ok (median ms after the press; PE stand-ins, sleep 0): command arrives "
               f"{med(pe0, 'command')}, first CreateProcessA returns {med(pe0, 'first_returned')}, "
               f"second returns {med(pe0, 'second_returned')}")
    out.append(f"Unix stand-ins, sleep 0: command {med(unix0, 'command')}, "
               f"first returns {med(unix0, 'first_returned')}, second returns {med(unix0, 'second_returned')}")
    costs = lines["costs"]
    out.append("The wait for a live tunnel, its steps (median ms, each in a fresh process): iphlpapi.dll "
               f"loaded by its full path {med(costs, 'load')}, the first read of the listeners "
               f"{med(costs, 'table')}, each further read {med(costs, 'tables')}, the process tree "
               f"{med(costs, 'tree')}")
    return "\n".join(out)


def keep(lines, folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name, content in lines.items():
        (folder / name).write_text("".join(line + "\n" for line in content))


def main():
    runs = runs_wanted()
    signals.terminate_as_interrupt()
    subprocess.run([str(REPO / "scripts" / "install-deps.sh")], check=True)
    exe = build_launcher()
    record = None
    if os.geteuid() == 0:
        leftovers.sweep()
        record = records.Record.begin("bench")
    work = Path(tempfile.mkdtemp(prefix="morvane-bench."))
    try:
        if record is not None:
            record.add_dir(work)
        build_programs(work, exe)
        # An Xvfb of its own, never the caller's display: the real mouse click of the measures
        # must reach the benchmark's window and no one else's, and the table names Xvfb as the
        # display measured on.
        with display.display_for(record, own=True) as screen_name:
            prefix = wine.ensure_prefix(wine.default_prefix("morvane-wine-bench"), screen_name)
            try:
                bench = Bench(work, wine.env(prefix, screen_name), record)
                for program in ("morvane.exe", "floor.exe"):
                    bench.unmanaged(program)
                lines = measure(bench, runs)
            finally:
                # The prefix's own programs (its desktop, its services) go before their display.
                wine.end_server(prefix)
        print(table(lines, runs, exe, work / "floor.exe"), flush=True)
        if os.environ.get("BENCH_KEEP"):
            keep(lines, os.environ["BENCH_KEEP"])
    except KeyboardInterrupt:
        say("interrupted")
        return 130
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        say(str(error))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if record is not None:
            record.end()
    return 0


if __name__ == "__main__":
    sys.exit(main())
