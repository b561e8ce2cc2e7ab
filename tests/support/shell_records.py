"""Records of the shell tools' format. Runs of checkouts from before the tooling was in Python
wrote "KEY VALUE" lines to the usual directory ("boot ID", "owner PID STARTTICKS", then
"proc PID STARTTICKS", "user NAME", "dir PATH", "pids PATH"). One that such a run left when it
was killed is read here as the Contents of a record, once, by the next sweep
(support.leftovers): what it names is removed as for any record whose run is gone, and it goes."""
from pathlib import Path

from . import procs, records
from .fs import note as _log


def is_shell_record(path):
    try:
        with open(path, "rb") as file:
            return file.readline().startswith(b"boot ")
    except OSError:
        return False


def read(path):
    """Contents of a record of the shell tools' format; ValueError when it is not one."""
    entries = []
    boot = owner = None
    for number, line in enumerate(Path(path).read_text(errors="replace").splitlines(), start=1):
        key, _, value = line.partition(" ")
        words = value.split()
        try:
            if key == "boot" and number == 1:
                boot = value.strip()
            elif key == "owner" and number == 2:
                owner = procs.identity_from_ticks(*map(int, words))
            elif key == "proc" and len(words) == 2:
                entries.append(records.Proc(procs.identity_from_ticks(*map(int, words))))
            elif key == "user" and len(words) == 1:
                entries.append(records.User(value))
            elif key in ("dir", "pids") and value.startswith("/"):
                entries.append(records.Dir(value) if key == "dir" else records.Pids(value))
            else:
                raise ValueError(line[:80])
        except (TypeError, ValueError) as error:
            _log(f"{path}: line {number} is no line of a shell-format record ({error}): skipped")
    if boot is None or owner is None:
        raise ValueError("it names no boot and owner")
    head = records.Head(boot, owner, records.kind_of(path))
    return records.Contents(Path(path), head, tuple(entries))
