#!/usr/bin/env python3
"""Checks a release as a Windows user gets it: the zip and its SHA256SUMS.

    check_zip.py ZIP SHA256SUMS VERSION EXE

VERSION is the project's version, EXE the morvane.exe of the build that packed the zip.
Prints one line per check, "ok" or "FAILED"; exits 1 when any failed.
"""
import hashlib
import os
import re
import stat
import sys
import time
import zipfile

failures = 0


def check(condition, what):
    global failures
    print(("ok     - " if condition else "FAILED - ") + what)
    if not condition:
        failures += 1
    return condition


def bare_line_ends(data):
    """Line ends that are not CRLF: LF alone or CR alone."""
    return len(re.findall(rb"(?<!\r)\n|\r(?!\n)", data))


def main():
    zip_path, sums_path, version, exe_path = sys.argv[1:5]
    folder = f"morvane-{version}/"
    check(os.path.basename(zip_path) == f"morvane-{version}-win32.zip",
          f"the zip is named for the version: {os.path.basename(zip_path)}")

    with zipfile.ZipFile(zip_path) as archive:
        infos = archive.infolist()
        names = [i.filename for i in infos]
        expected = [folder, folder + "morvane.exe", folder + "README.txt", folder + "LICENSE.txt"]
        check(names == expected, f"the zip holds {expected} in this order: {names}")
        check(archive.testzip() is None, "every entry's CRC is right")
        contents = {n: archive.read(n) for n in names if not n.endswith("/")}

        epoch = int(os.environ["SOURCE_DATE_EPOCH"])
        commit = time.gmtime(epoch)[:6]
        commit = commit[:5] + (commit[5] // 2 * 2,)  # zip times count seconds in twos
        for info in infos:
            check(info.date_time == commit,
                  f"{info.filename} carries the commit's time {commit}: {info.date_time}")
            mode = info.external_attr >> 16
            if info.filename.endswith("/"):
                wanted = stat.S_IFDIR | 0o755
            elif info.filename.endswith(".exe"):
                wanted = stat.S_IFREG | 0o755
            else:
                wanted = stat.S_IFREG | 0o644
            check(info.create_system == 3 and mode == wanted,
                  f"{info.filename} has mode {oct(wanted)}: {oct(mode)}")
            check(not info.extra, f"{info.filename} has no extra fields (no local times)")
            check(info.compress_type == zipfile.ZIP_STORED,
                  f"{info.filename} is stored, not compressed by this zlib's deflate")

    exe = contents.get(folder + "morvane.exe", b"")
    with open(exe_path, "rb") as f:
        check(exe == f.read(), "the zip's morvane.exe is the one built")

    readme = contents.get(folder + "README.txt", b"")
    check(readme.startswith(b"\xef\xbb\xbf"), "README.txt is UTF-8 with a byte order mark")
    check(bare_line_ends(readme) == 0 and readme.endswith(b"\r\n"),
          f"README.txt has CRLF line ends only ({bare_line_ends(readme)} others)")
    text = readme.decode("utf-8-sig", errors="replace")
    for wanted in [f"Morvane {version}", f"morvane-{version}-win32.zip",
                   "morvane.exe ADDRESS[:PORT] [SLEEP_MS]", "Download and check",
                   "certutil -hashfile", "Get-FileHash", "SHA256SUMS", "Using it on Windows",
                   "defaults.cfg", "TightVNC", "Too few Arguments", "Error starting Plink",
                   "application manifest", "Security notes", "LICENSE.txt"]:
        check(wanted in text, f"README.txt tells: {wanted}")
    for unwanted in ["<!--", "**", "`", "](", "VERSION", "## ", "scripts/run.sh",
                     "docs/window.png"]:
        check(unwanted not in text, f"README.txt holds no {unwanted!r}")

    licence = contents.get(folder + "LICENSE.txt", b"")
    check(licence.startswith(b"MIT License") and b"The Morvane developers" in licence,
          "LICENSE.txt is the MIT License of the Morvane developers")
    check(bare_line_ends(licence) == 0, "LICENSE.txt has CRLF line ends only")

    with open(sums_path, "rb") as f:
        sums = f.read().decode()
    with open(zip_path, "rb") as f:
        zip_hash = hashlib.sha256(f.read()).hexdigest()
    wanted_sums = (f"{zip_hash}  morvane-{version}-win32.zip\n"
                   f"{hashlib.sha256(exe).hexdigest()}  {folder}morvane.exe\n")
    check(sums == wanted_sums, f"SHA256SUMS names the zip and the exe in it:\n{sums}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
