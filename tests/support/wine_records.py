"""The records' side of Wine prefixes: how a sweep ends what runs in a prefix that a run gone
recorded (a WinePrefix entry). Apart from support.wine, which imports nothing of its siblings
so that it also runs alone as a script."""
import os

from . import procs, records, wine
from .fs import is_roots_own_dir, note


def _inside(path, directories):
    return any(str(path).startswith(str(directory).rstrip(os.sep) + os.sep) for directory in directories)


@records.undone_by(records.WinePrefix, this_boot_only=True)
def _undo_prefix(entry, contents):
    """Ends what runs in a Wine prefix a record names, when only root can have made it."""
    if not os.path.lexists(entry.prefix):
        return []
    if not is_roots_own_dir(entry.prefix):
        note(f"{entry.prefix} is not a directory of root's alone (or is reached through a link): its Wine server is left alone")
        return []
    removed = []
    made = [dir_entry.path for dir_entry in contents.of(records.Dir)]
    environment = {key: text for key, text in os.environ.items() if key != "TMPDIR"}
    if entry.tmpdir:
        environment["TMPDIR"] = entry.tmpdir
    wine.end_server(entry.prefix, wait_s=20, base=environment)
    # A program that was still starting when its server went starts a server of its own
    # again. In a prefix that goes with the run's directories, whatever still names it is the
    # run's.
    if _inside(entry.prefix, made):
        for ident in procs.naming_wine_prefix(entry.prefix):
            if procs.stop_if_running(ident, note):
                removed.append(f"process {ident.pid}")
    removed.append(f"what ran in Wine prefix {entry.prefix}")
    # A TMPDIR inside a directory the run made is the run's alone: a program that was starting
    # when the server went started a server of its own there.
    if entry.tmpdir and _inside(entry.tmpdir, made):
        found = procs.with_environment("TMPDIR", str(entry.tmpdir))
        try:
            stopped = procs.stop_tree(found, grace_s=3)
        except RuntimeError as error:
            note(f"what ran with TMPDIR {entry.tmpdir} did not all end: {error}")
            stopped = found
        removed.extend(f"process {ident.pid}" for ident in stopped)
    return removed
