#!/usr/bin/python3
"""What a command run by tests/win/unprivileged.py sees, as JSON on stdout: who it runs as,
its HOME, working directory and environment, the rights of the directories it was given, whether
the unwritable one refuses it, and the files named on its command line.

    report_rights.py [--exit STATUS] [FILE...]
"""
import grp
import hashlib
import json
import os
import pwd
import stat
import sys


def rights(path):
    """ "owner group mode", as stat -c "%U %G %a" says it."""
    info = os.stat(path)
    return f"{pwd.getpwuid(info.st_uid).pw_name} {grp.getgrgid(info.st_gid).gr_name} {stat.S_IMODE(info.st_mode):o}"


def about_file(path):
    try:
        with open(path, "rb") as file:
            return {"path": path, "readable": True, "sha256": hashlib.sha256(file.read()).hexdigest()}
    except OSError as error:
        return {"path": path, "readable": False, "error": str(error)}


def main(argv):
    status = 0
    if argv[:1] == ["--exit"]:
        status, argv = int(argv[1]), argv[2:]
    me = pwd.getpwuid(os.getuid())
    home, unwritable = os.environ["HOME"], os.environ["MORVANE_UNWRITABLE_DIR"]
    try:
        with open(os.path.join(unwritable, "x"), "w", encoding="ascii"):
            wrote = "wrote"
    except OSError:
        wrote = "refused"
    with open(os.path.join(unwritable, "defaults.cfg"), "rb") as file:
        defaults = file.read().decode("latin-1")
    report = {
        "user": me.pw_name, "uid": os.getuid(), "comment": me.pw_gecos, "shell": me.pw_shell,
        "home": home, "cwd": os.getcwd(),
        "base_rights": rights(os.path.dirname(home)), "home_rights": rights(home),
        "unwritable": unwritable, "unwritable_rights": rights(unwritable), "unwritable_write": wrote,
        "defaults_cfg": defaults, "defaults_cfg_rights": rights(os.path.join(unwritable, "defaults.cfg")),
        "env": {name: os.environ.get(name) for name in
                ("XDG_CACHE_HOME", "WINEPREFIX", "MORVANE_EXE", "MORVANE_STANDIN_RECORDER")},
        "files": [about_file(path) for path in argv],
        "env_files": {name: about_file(os.environ[name]) for name in
                      ("MORVANE_EXE", "MORVANE_STANDIN_RECORDER") if os.environ.get(name)},
    }
    json.dump(report, sys.stdout)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
