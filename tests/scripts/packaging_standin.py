#!/usr/bin/python3
"""Stand-ins for dpkg-query, apt-get and dpkg, for the checks of scripts/install-deps.sh: run
under those names (links to this file on PATH), they install nothing and change nothing.

    dpkg-query -W -f=... PACKAGE   "install ok installed", but for openssh-server (status 1)
                                   unless STANDIN_ALL_THERE is set
    apt-get ARGS...                appends ARGS to STANDIN_APT_LOG, then asks the service
                                   policy STANDIN_POLICY about "ssh start" as an install would
                                   and appends "policy STATUS"
    dpkg --print-foreign-architectures   i386
"""
import os
import subprocess
import sys


def dpkg_query(args):
    if args and args[-1] == "openssh-server" and not os.environ.get("STANDIN_ALL_THERE"):
        return 1
    print("install ok installed")
    return 0


def apt_get(args):
    with open(os.environ["STANDIN_APT_LOG"], "a", encoding="utf-8") as log:
        print(" ".join(args), file=log)
        try:
            status = subprocess.run([os.environ["STANDIN_POLICY"], "ssh", "start"], check=False).returncode
        except OSError:
            status = 127  # no policy in place: what a shell says of a missing command
        print(f"policy {status}", file=log)
    return 0


def dpkg(args):
    if args[:1] == ["--print-foreign-architectures"]:
        print("i386")
    return 0


STANDINS = {"dpkg-query": dpkg_query, "apt-get": apt_get, "dpkg": dpkg}

if __name__ == "__main__":
    sys.exit(STANDINS[os.path.basename(sys.argv[0])](sys.argv[1:]))
