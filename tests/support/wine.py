"""Wine prefixes and the start of a Windows program: one maker of a prefix, under a lock, so
that runs side by side never make the same prefix twice.

    python3 -m support.wine PROGRAM ARGS...   runs PROGRAM under Wine in the prefix that
                                               WINEPREFIX names (default ~/.cache/morvane-wine),
                                               made on first use; DISPLAY must name an X server

It imports nothing of its siblings, so that a copy of this file alone also runs as a script
(python3 wine.py PROGRAM ARGS...) for a user who cannot read the checkout.
"""
import fcntl
import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import psutil

_MAKE_S = 180
# How long a server that would not end is given after SIGTERM, before SIGKILL.
_SERVER_TERM_S = 5


def say(text):
    print(f"wine: {text}", file=sys.stderr, flush=True)


def cached_prefix(name):
    """The prefix `name` in the user's cache folder: kept from run to run, since making one
    takes a minute; a tool that must not share the tests' prefix has a name of its own."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(cache) / name


def default_prefix(name="morvane-wine"):
    """The prefix that WINEPREFIX names, else cached_prefix(name)."""
    if os.environ.get("WINEPREFIX"):
        return Path(os.environ["WINEPREFIX"])
    return cached_prefix(name)


def env(prefix=None, display=None, base=None):
    """The environment for Wine in `prefix`, quiet, without the Mono and Gecko installers."""
    environment = dict(os.environ if base is None else base)
    environment["WINEPREFIX"] = str(prefix or default_prefix())
    # Set but empty counts as unset, as in a shell's ${WINEDEBUG:--all}.
    if not environment.get("WINEDEBUG"):
        environment["WINEDEBUG"] = "-all"
    if not environment.get("WINEDLLOVERRIDES"):
        environment["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    if display:
        environment["DISPLAY"] = display
    return environment


# A made prefix (system.reg in it) that a new prefix may be made from: named by a caller whose
# tests each want a prefix of their own (the Windows-side tests of a stage).
TEMPLATE_VARIABLE = "MORVANE_WINE_TEMPLATE"
# The folders of a prefix that hold Wine's copies of its programs and libraries (most of its
# 1.3 GB), which Wine only reads: shared with the template by hard links. Everything else (the
# registry, the users' folders, the rest of drive_c) is copied.
_SHARED_FOLDERS = ("drive_c/windows/system32", "drive_c/windows/syswow64")
# What a prefix names its own server by (Debian's Wine: the name of its socket directory in
# TMPDIR): a clone that kept it would reach the template's server.
_SERVER_NAME_FILE = "wineserver"


def clone_prefix(template, prefix):
    """Makes `prefix` from the made prefix `template`, of the same owner, in a second instead of
    a wineboot of 15 s: the programs' and libraries' folders hard-linked, the rest copied (a
    half-made prefix is removed). False when the template is not fit or the clone failed."""
    template, prefix = Path(template), Path(prefix)
    try:
        if not (template / "system.reg").is_file() or template.stat().st_uid != os.geteuid():
            return False
        left_out = {template / name for name in _SHARED_FOLDERS} | {template / _SERVER_NAME_FILE}

        def ignore(folder, names):
            return [name for name in names if Path(folder) / name in left_out]
        shutil.copytree(template, prefix, symlinks=True, ignore=ignore)
        for name in _SHARED_FOLDERS:
            if (template / name).is_dir():
                subprocess.run(["cp", "-al", "--", str(template / name), str((prefix / name).parent)],
                               check=True, timeout=_MAKE_S, stdin=subprocess.DEVNULL)
        return (prefix / "system.reg").is_file()
    except (OSError, shutil.Error, subprocess.SubprocessError):
        shutil.rmtree(prefix, ignore_errors=True)
        return False


def ensure_prefix(prefix=None, display=None, base=None):
    """Makes the prefix once, through the server that the TMPDIR of `base` (default os.environ)
    reaches: from the template that MORVANE_WINE_TEMPLATE names when there is one (clone_prefix;
    the template is made first when it is not yet), else with wineboot -i, then its server's end
    awaited; a run that finds another making it waits for that."""
    prefix = Path(prefix or default_prefix())
    if (prefix / "system.reg").is_file():
        return prefix
    prefix.parent.mkdir(parents=True, exist_ok=True)
    template = (base if base is not None else os.environ).get(TEMPLATE_VARIABLE)
    if template and Path(template) == prefix:
        template = None  # the template itself is made by wineboot
    if template:
        # Else each test that starts before the template is made boots a whole prefix of its
        # own (1.3 GB, 15 s) instead of a copy that shares the template's libraries. A template
        # that cannot be made here (another user's) leaves the wineboot below.
        try:
            ensure_prefix(template, display, base)
        except (OSError, RuntimeError):
            pass
    with open(f"{prefix}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if template and not prefix.exists():
            clone_prefix(template, prefix)
        if not (prefix / "system.reg").is_file():
            environment = env(prefix, display, base)
            for argv in (["wineboot", "-i"], ["wineserver", "-w"]):
                try:
                    subprocess.run(argv, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   timeout=_MAKE_S, check=False)
                except subprocess.TimeoutExpired:
                    # subprocess.run has killed that program; the server and what it started
                    # run on in the prefix, which is not made.
                    stop_servers(prefix, environment)
                    remove_socket_dir(prefix, base=environment)
                    raise RuntimeError(f"the Wine prefix {prefix} could not be made: {argv[0]} "
                                       f"did not end within {_MAKE_S} s") from None
            remove_socket_dir(prefix, base=environment)
    if not (prefix / "system.reg").is_file():
        raise RuntimeError(f"the Wine prefix {prefix} could not be made")
    return prefix


def end_server(prefix, wait_s=30, base=None):
    """Ends what runs in `prefix` (its wineserver and the programs of that prefix only) and
    waits for the server to go, then removes its socket directory. The server is found through
    the TMPDIR of `base` (default os.environ), which must be the one its programs had. A prefix
    that is not there has nothing running (wineserver would only say so)."""
    if not Path(prefix).is_dir():
        return
    environment = env(prefix, base=base)
    timed_out = False
    for flag in ("-k", "-w"):
        try:
            # In a session of its own: a Ctrl-C to the caller's group during a teardown must not
            # end the wait for the server before its socket directory can go.
            subprocess.run(["wineserver", flag], env=environment, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=wait_s, check=False,
                           start_new_session=True)
        except subprocess.TimeoutExpired:
            # subprocess.run has killed that client; the server itself may still run.
            say(f"wineserver {flag} for {prefix} did not end within {wait_s} s")
            timed_out = True
    if timed_out:
        stop_servers(prefix, environment)
    remove_socket_dir(prefix, base=environment)


def servers(prefix, environment):
    """The running wineservers of `prefix` under the TMPDIR of `environment` (the one its
    programs had): those that `wineserver -k` with that environment would reach."""
    wanted = (os.path.realpath(str(prefix)), environment.get("TMPDIR", ""))
    found = []
    for process in psutil.process_iter(["name"]):
        try:
            if not (process.info["name"] or "").startswith("wineserver"):
                continue
            given = process.environ()
            if (os.path.realpath(given.get("WINEPREFIX", "")), given.get("TMPDIR", "")) == wanted:
                found.append(process)
        except psutil.Error:
            continue
    return found


def stop_servers(prefix, environment):
    """Ends the servers of `prefix` that would not end when asked (SIGTERM, then SIGKILL),
    saying which; the programs of the prefix end with their server."""
    left = servers(prefix, environment)
    if not left:
        return
    say(f"stopping the server of {prefix} that is still running (pid {', '.join(str(p.pid) for p in left)})")
    alive = left
    for send in (psutil.Process.terminate, psutil.Process.kill):
        for process in alive:
            try:
                send(process)
            except psutil.Error:
                pass
        _, alive = psutil.wait_procs(alive, timeout=_SERVER_TERM_S)
    if alive:
        pids = ", ".join(str(process.pid) for process in alive)
        say(f"the server of {prefix} did not end after SIGKILL either (pid {pids})")


def socket_dirs(prefix, base=None):
    """Where Debian's Wine keeps the socket of `prefix`'s server: TMPDIR/wine-XXXXXX/
    server-DEV-INODE (the prefix's device and inode in hex). A server removes its socket when it
    ends but leaves that directory, with its lock, for good; a later server of the prefix under
    the same TMPDIR uses it again."""
    environment = os.environ if base is None else base
    tmpdir = environment.get("TMPDIR") or "/tmp"
    try:
        info = os.stat(prefix)
    except OSError:
        return []
    name = f"server-{info.st_dev:x}-{info.st_ino:x}"
    return [Path(path) for path in sorted(glob.glob(os.path.join(glob.escape(tmpdir), "wine-*", name)))
            if not os.path.islink(path) and os.path.isdir(path)]


def remove_socket_dir(prefix, base=None):
    """Once `prefix`'s server has ended: its socket directory goes, and the wine-XXXXXX around
    it when nothing else is in it. One whose server still listens (its socket is there) stays."""
    for server_dir in socket_dirs(prefix, base):
        if (server_dir / "socket").exists():
            continue
        shutil.rmtree(server_dir, ignore_errors=True)
        try:
            server_dir.parent.rmdir()
        except OSError:
            pass


def main(argv):
    if not argv:
        print("usage: python3 -m support.wine PROGRAM ARGS...", file=sys.stderr)
        return 2
    try:
        prefix = ensure_prefix(display=os.environ.get("DISPLAY"))
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
        print(f"wine: {error}", file=sys.stderr)
        return 1
    os.execvpe("wine", ["wine", *argv], env(prefix))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
