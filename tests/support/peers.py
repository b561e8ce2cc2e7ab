"""The plink.exe and vncviewer.exe that morvane.exe starts under Wine: Wine runs a Unix program
found under a Windows name as it is, so each .exe is a small bash script that execs the exec
shim tests/e2e/peer.sh with its settings (the shim records how the program was started, then
becomes it); and what the shim recorded of the programs it started (Started)."""
import glob
import os
import re
import shlex
import shutil
from pathlib import Path

from . import procs, waits
from .paths import TESTS

SHIM = TESTS / "e2e" / "peer.sh"

_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_DEFAULT = re.compile(r"[A-Za-z0-9_./]*")


def from_env(variable, default=""):
    """A setting read from the environment at each start: "${VARIABLE:-DEFAULT}"."""
    if not _NAME.fullmatch(variable) or not _DEFAULT.fullmatch(default):
        raise ValueError(f"not a plain variable and default: {variable!r} {default!r}")
    return _FromEnv(variable, default)


class _FromEnv:
    def __init__(self, variable, default):
        self.text = '"${%s:-%s}"' % (variable, default)


def wrapper_text(name, program, settings):
    """The script: each setting a quoted literal, or a from_env() read at start."""
    words = []
    for key, value in settings.items():
        if not _NAME.fullmatch(key):
            raise ValueError(f"not a variable name: {key!r}")
        words.append(f"{key}={value.text}" if isinstance(value, _FromEnv) else f"{key}={shlex.quote(str(value))}")
    command = " ".join([*words, "exec", shlex.quote(str(SHIM)), shlex.quote(name), '"$0"',
                        shlex.quote(str(program)), '"$@"'])
    return (f"#!/bin/bash\n# {name}.exe for morvane.exe under Wine: runs {program} through the exec shim.\n"
            f"{command}\n")


def write_wrapper(path, name, program, settings):
    """Writes the wrapper `path` (mode 755) in one step: a start never sees half of it."""
    path = Path(path)
    temporary = path.with_name(path.name + ".new")
    temporary.write_text(wrapper_text(name, program, settings))
    os.chmod(temporary, 0o755)
    os.replace(temporary, path)
    return path


def viewer_for_family(family):
    """("tiger" | "gvnc", program) of the viewer that stands behind a family: "UltraVNC,
    RealVNC" reads localhost:N as the TigerVNC viewer does, "TightVNC" as gvncviewer does."""
    folded = family.lower()
    if "tight" in folded or folded.startswith("gvnc"):
        return "gvnc", shutil.which("gvncviewer") or "/usr/bin/gvncviewer"
    if "ultra" in folded or "real" in folded or folded.startswith("tiger") or not folded:
        found = shutil.which("vncviewer") or shutil.which("xtigervncviewer") or "/usr/bin/xtigervncviewer"
        return "tiger", os.path.realpath(found)
    raise ValueError(f"unknown viewer family: {family!r}")


VIEWERS = {"tigervnc": ("xtigervncviewer", "tigervnc-viewer"), "gvncviewer": ("gvncviewer", "gvncviewer"),
           "": ("vncviewer", "tigervnc-viewer (or another vncviewer)")}


class MissingPeer(RuntimeError):
    pass


def link_peers(start_dir, choice=""):
    """plink.exe and vncviewer.exe in START_DIR for this system's plink and VNC viewer
    (`choice`: MORVANE_VIEWER, "tigervnc", "gvncviewer" or "" for the system's vncviewer). When
    MORVANE_RUN_DIR is set as the launcher starts them, each records its PID there and sends
    its output to NAME.PID.log; else the output goes where Wine sends it. Returns the line
    that says which family fits the viewer."""
    if choice not in VIEWERS:
        raise ValueError(f"MORVANE_VIEWER must be tigervnc or gvncviewer, not {choice!r}")
    plink = shutil.which("plink")
    if plink is None:
        raise MissingPeer("plink is not installed (Debian package putty-tools)")
    name, package = VIEWERS[choice]
    viewer = shutil.which(name)
    if viewer is None:
        raise MissingPeer(f"no VNC viewer found (Debian package {package})")
    viewer = os.path.realpath(viewer)
    start_dir = Path(start_dir)
    start_dir.mkdir(parents=True, exist_ok=True)
    settings = {"PEER_PID_DIR": from_env("MORVANE_RUN_DIR"), "PEER_LOG_DIR": from_env("MORVANE_RUN_DIR")}
    write_wrapper(start_dir / "plink.exe", "plink", plink, settings)
    write_wrapper(start_dir / "vncviewer.exe", "vncviewer", viewer, settings)
    if os.path.basename(viewer) == "gvncviewer":
        family = "TightVNC (gvncviewer reads localhost:N as display N)"
    else:
        family = (f"UltraVNC, RealVNC ({os.path.basename(viewer)} reads localhost:N with N of 100 or more"
                  " as a port)")
    return f"plink.exe -> {plink}; vncviewer.exe -> {viewer}: choose {family}"


class Started:
    """What the exec shim recorded of the programs it started (see its settings): NAME.PID.pid
    ("PID STARTTICKS") in `pid_dir`, NAME.PID.argv0 and NAME.PID.info in `record_dir`, the output
    in NAME.PID.log in `log_dir` (both default to pid_dir)."""

    def __init__(self, pid_dir, record_dir=None, log_dir=None):
        self.pid_dir = Path(pid_dir)
        self.record_dir = Path(record_dir if record_dir is not None else pid_dir)
        self.log_dir = Path(log_dir if log_dir is not None else pid_dir)

    def pid_files(self, name=None):
        return sorted(self.pid_dir.glob(f"{glob.escape(name)}.*.pid" if name else "*.pid"))

    def recorded(self, name=None):
        """Identities from the NAME.*.pid files (every name's when None), the first started
        first; a file that is missing or malformed (being written) is skipped."""
        found = [ident for ident in map(procs.read_pid_file, self.pid_files(name)) if ident is not None]
        return sorted(found, key=lambda ident: ident.create_time)

    def running(self, name):
        """True while a recorded NAME is still the process recorded."""
        return any(map(procs.is_running, self.recorded(name)))

    def pid_of_within(self, name, timeout_s):
        """The pid of the first NAME recorded within timeout_s (waits.WaitTimeout else)."""
        return waits.wait_until(lambda: self.recorded(name), timeout_s,
                                f"{name} recorded in {self.pid_dir}")[0].pid

    def stop(self, name, grace_s=5.0, forget=False):
        """Stops the recorded NAMEs (while each is still the one recorded) with their trees and
        waits for them (they may log in a directory that goes next); `forget` removes their PID
        files after."""
        files = self.pid_files(name)
        procs.stop_tree([ident for ident in map(procs.read_pid_file, files) if ident is not None], grace_s)
        if forget:
            for path in files:
                path.unlink(missing_ok=True)

    def log_of(self, name, pid):
        return self.log_dir / f"{name}.{pid}.log"

    def args_of(self, name, pid):
        """The argv it was started with (None while it is not there)."""
        try:
            data = (self.record_dir / f"{name}.{pid}.argv0").read_bytes()
        except FileNotFoundError:
            return None
        return [word.decode("utf-8", "surrogateescape") for word in data.split(b"\0")[:-1]]

    def info_of(self, name, pid):
        """Its argv0, working directory and descriptors as it started (None while not there)."""
        try:
            return (self.record_dir / f"{name}.{pid}.info").read_text()
        except FileNotFoundError:
            return None
