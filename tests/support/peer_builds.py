"""Peers built from Debian's own source for the tests and the demo: PuTTY's Windows plink.exe,
the program a Windows user runs, cross-built for 32-bit Windows.

    python3 -m support.peer_builds plink     the path of plink.exe, built first when it is missing

The source is Debian's package `putty` in the version apt offers for this machine (the
candidate of its binary package `putty`). It is fetched with deb-src stanzas of our own, made
from the machine's own stanzas that serve that package (same URIs, suites, components and
keyring), kept in a private apt state of the build (its own source parts, lists and no package
cache), so that the machine's apt configuration and lists stay exactly as they were. The .dsc is
checked against the hash in the signed Sources index, and every file it names against the .dsc
(apt-get's exit status is not trusted: the upstream signature file may answer 404). Debian's
patches are applied, then PuTTY's `plink` target is built with cmake/putty-mingw-i686.cmake.

The result is cached outside the checkout by Debian's version, in
~/.cache/morvane-peers/putty-VERSION/plink.exe (XDG_CACHE_HOME is honoured), made under a lock,
in a directory that takes its name only when the build is complete; older versions go. A failed
build raises BuildError saying which step failed and what it said.
"""
import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from . import logs, procs
from .paths import REPO

APT_GET = "/usr/bin/apt-get"
APT_CACHE = "/usr/bin/apt-cache"
APT_CONFIG = "/usr/bin/apt-config"
SOURCE_PACKAGE = "putty"
TOOLCHAIN = REPO / "cmake" / "putty-mingw-i686.cmake"
TOOLS = {"i686-w64-mingw32-gcc": "gcc-mingw-w64-i686", "i686-w64-mingw32-windres": "binutils-mingw-w64-i686",
         "cmake": "cmake", "ninja": "ninja-build", "patch": "patch"}
_NETWORK_S = 600
_BUILD_S = 1200


class BuildError(RuntimeError):
    """A peer could not be built: the text says which step failed and what it said."""


def _log(text):
    print(f"peers: {text}", file=sys.stderr, flush=True)


def cache_root():
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(cache) / "morvane-peers"


def _run(argv, what, timeout_s, cwd=None, env=None, check=True):
    try:
        done = procs.run(argv, timeout_s=timeout_s, cwd=cwd, env=env, capture_output=True, text=True,
                         check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise BuildError(f"{what}: {error}") from None
    if check and done.returncode != 0:
        raise BuildError(f"{what} failed (status {done.returncode}): " + logs.tail(done.stdout + done.stderr, 12))
    return done


# ---- which version, from where ------------------------------------------------------------------

def debian_version(policy_text=None):
    """The version of PuTTY that apt offers here: the candidate of the binary package `putty`."""
    if policy_text is None:
        policy_text = _run([APT_CACHE, "policy", SOURCE_PACKAGE], "apt-cache policy putty", 60).stdout
    found = re.search(r"^\s*Candidate:\s*(\S+)\s*$", policy_text, re.M)
    if not found or found.group(1) == "(none)":
        raise BuildError("apt offers no package putty on this machine (is Debian's main component in "
                         "its apt sources?)")
    return found.group(1)


def serving_uris(policy_text):
    """The URIs of the archives that serve the package, from apt-cache policy's version table."""
    uris = re.findall(r"^\s+-?\d+\s+(\w+://\S+)\s+\S+\s+\S+\s+Packages\s*$", policy_text, re.M)
    return sorted({uri.rstrip("/") for uri in uris})


def _deb822_stanzas(text):
    stanzas, current, key = [], {}, None
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        if not line.strip():
            if current:
                stanzas.append(current)
            current, key = {}, None
            continue
        if line[0] in " \t" and key:
            current[key] += "\n" + line.strip()
            continue
        name, _, value = line.partition(":")
        key = name.strip().lower()
        current[key] = value.strip()
    if current:
        stanzas.append(current)
    return stanzas


def _one_line_stanzas(text):
    """deb [options] URI SUITE COMPONENT... lines as stanzas."""
    stanzas = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        found = re.match(r"^deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line)
        if not found:
            continue
        options = dict(item.split("=", 1) for item in (found.group(1) or "").split() if "=" in item)
        stanza = {"types": "deb", "uris": found.group(2), "suites": found.group(3),
                  "components": found.group(4).strip()}
        if "signed-by" in options:
            stanza["signed-by"] = options["signed-by"]
        stanzas.append(stanza)
    return stanzas


def machine_stanzas():
    """The machine's enabled `deb` stanzas, from its sources.list and sources.list.d."""
    config = _run([APT_CONFIG, "shell", "L", "Dir::Etc::sourcelist/f", "P", "Dir::Etc::sourceparts/d"],
                  "apt-config", 30).stdout
    paths = dict(re.findall(r"^(\w)='(.*)'$", config, re.M))
    listed = Path(paths.get("L", "/etc/apt/sources.list"))
    parts = Path(paths.get("P", "/etc/apt/sources.list.d"))
    stanzas = []
    if listed.is_file():
        stanzas += _one_line_stanzas(listed.read_text(errors="replace"))
    for path in sorted(parts.glob("*")) if parts.is_dir() else []:
        if path.suffix == ".list":
            stanzas += _one_line_stanzas(path.read_text(errors="replace"))
        elif path.suffix == ".sources":
            stanzas += [stanza for stanza in _deb822_stanzas(path.read_text(errors="replace"))
                        if stanza.get("enabled", "yes").lower() != "no"]
    return [stanza for stanza in stanzas if "deb" in stanza.get("types", "").split()]


def source_stanzas(stanzas, uris):
    """deb-src stanzas for those of `stanzas` that serve one of `uris`: the same URIs, suites,
    components and keyring."""
    text = []
    for stanza in stanzas:
        if not {uri.rstrip("/") for uri in stanza.get("uris", "").split()} & set(uris):
            continue
        lines = ["Types: deb-src", f"URIs: {stanza['uris']}", f"Suites: {stanza['suites']}"]
        if stanza.get("components"):
            lines.append(f"Components: {stanza['components']}")
        if stanza.get("signed-by"):
            keyring = stanza["signed-by"].replace("\n", "\n ")
            lines.append(f"Signed-By: {keyring}")
        text.append("\n".join(lines))
    return "\n\n".join(text) + "\n" if text else ""


# ---- the source ---------------------------------------------------------------------------------

def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def dsc_checksums(dsc_text):
    """{file name: sha256} of a .dsc's Checksums-Sha256 field."""
    field = re.search(r"^Checksums-Sha256:[^\n]*\n((?:[ \t][^\n]*\n?)*)", dsc_text, re.M)
    if not field:
        return {}
    sums = {}
    for line in field.group(1).splitlines():
        words = line.split()
        if len(words) == 3:
            sums[words[2]] = words[0].lower()
    return sums


def _apt_options(state):
    return ["-o", "Dir::Etc::sourcelist=/dev/null", "-o", f"Dir::Etc::sourceparts={state / 'sources.list.d'}",
            "-o", f"Dir::State::Lists={state / 'lists'}", "-o", "Dir::Cache::pkgcache=",
            "-o", "Dir::Cache::srcpkgcache=", "-o", "APT::Sandbox::User=root"]


def fetch_source(version, work):
    """Downloads Debian's source of putty VERSION into work/download, checked; returns the .dsc's
    path."""
    policy_text = _run([APT_CACHE, "policy", SOURCE_PACKAGE], "apt-cache policy putty", 60).stdout
    uris = serving_uris(policy_text)
    stanzas = source_stanzas(machine_stanzas(), uris)
    if not stanzas:
        raise BuildError(f"no apt stanza of this machine serves putty (archives: {uris or 'none'})")
    state = work / "apt"
    (state / "sources.list.d").mkdir(parents=True)
    (state / "lists" / "partial").mkdir(parents=True)
    (state / "sources.list.d" / "morvane-deb-src.sources").write_text(stanzas)
    options = _apt_options(state)
    _run([APT_GET, *options, "-q", "update"], "apt-get update (the deb-src stanzas)", _NETWORK_S)
    spec = f"{SOURCE_PACKAGE}={version}"
    listed = _run([APT_GET, *options, "-q", "source", "--print-uris", spec],
                  f"apt-get source --print-uris {spec}", 120).stdout
    expected = {name: digest.lower() for name, digest in
                re.findall(r"^'\S+' (\S+) \d+ SHA256:([0-9a-fA-F]{64})$", listed, re.M)}
    dsc_name = next((name for name in expected if name.endswith(".dsc")), None)
    if dsc_name is None:
        raise BuildError(f"apt-get source names no .dsc for {spec}: {listed.strip()[-400:]}")
    download = work / "download"
    download.mkdir()
    # Its status is not what tells: the upstream signature file may answer 404.
    fetched = _run([APT_GET, *options, "-q", "source", "--download-only", spec],
                   f"apt-get source --download-only {spec}", _NETWORK_S, cwd=download, check=False)
    said = logs.tail(fetched.stdout + fetched.stderr, 6)
    dsc = download / dsc_name
    if not dsc.is_file():
        raise BuildError(f"apt-get source did not download {dsc_name}: {said}")
    if _sha256(dsc) != expected[dsc_name]:
        raise BuildError(f"{dsc_name} does not match the SHA-256 of the signed Sources index")
    sums = dsc_checksums(dsc.read_text(errors="replace"))
    needed = [name for name in sums if not name.endswith(".asc")]
    if not any(".orig.tar." in name for name in needed):
        raise BuildError(f"{dsc_name} names no upstream tarball in Checksums-Sha256")
    for name in needed:
        path = download / name
        if not path.is_file():
            raise BuildError(f"apt-get source did not download {name}: {said}")
        if _sha256(path) != sums[name]:
            raise BuildError(f"{name} does not match the SHA-256 that {dsc_name} gives")
    return dsc


def _unpack(archive, into):
    # GNU tar keeps every member inside the folder (no absolute names, no "..").
    _run(["tar", "-xf", archive, "-C", into, "--no-same-owner", "--no-same-permissions"],
         f"unpacking {Path(archive).name}", 300)


def unpack_source(dsc, into):
    """The upstream tree with Debian's patches applied; returns its path."""
    sums = dsc_checksums(dsc.read_text(errors="replace"))
    orig = next(dsc.parent / name for name in sums if ".orig.tar." in name and not name.endswith(".asc"))
    debian = next((dsc.parent / name for name in sums if ".debian.tar." in name), None)
    _unpack(orig, into)
    tops = [path for path in Path(into).iterdir() if path.is_dir()]
    if len(tops) != 1:
        raise BuildError(f"{orig.name} does not unpack to one folder: {[path.name for path in tops]}")
    tree = tops[0]
    if debian is not None:
        _unpack(debian, tree)
        series = tree / "debian" / "patches" / "series"
        for line in series.read_text().splitlines() if series.is_file() else []:
            name = line.split("#", 1)[0].strip().split(" ")[0]
            if name:
                _run(["patch", "-p1", "--forward", "--batch", "-s", "-i", tree / "debian" / "patches" / name],
                     f"Debian's patch {name}", 60, cwd=tree)
    return tree


def build_plink(tree, build_dir):
    jobs = str(min(8, os.cpu_count() or 2))
    _run(["cmake", "-S", tree, "-B", build_dir, "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}",
          "-DCMAKE_BUILD_TYPE=Release"], "configuring PuTTY for i686-w64-mingw32", _BUILD_S)
    _run(["cmake", "--build", build_dir, "--target", "plink", "-j", jobs], "building PuTTY's plink target",
         _BUILD_S)
    exe = Path(build_dir) / "plink.exe"
    if not exe.is_file():
        raise BuildError(f"the plink target made no {exe}")
    if exe.read_bytes()[:2] != b"MZ":
        raise BuildError(f"{exe} is not a Windows program")
    return exe


# ---- the cache ----------------------------------------------------------------------------------

def _need_tools():
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        packages = sorted({TOOLS[tool] for tool in missing})
        raise BuildError(f"building plink.exe needs {' '.join(missing)} (packages: {' '.join(packages)})")


def plink_dir(version, root=None):
    return Path(root or cache_root()) / f"putty-{version.replace(':', '_')}"


def windows_plink(root=None, version=None):
    """The path of plink.exe for Debian's current version of PuTTY, built first when it is not
    in the cache. Raises BuildError."""
    version = version or debian_version()
    root = Path(root or cache_root())
    done = plink_dir(version, root) / "plink.exe"
    if done.is_file():
        return done
    root.mkdir(parents=True, exist_ok=True)
    with open(root / "build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if done.is_file():
            return done
        _need_tools()
        # What a build that was killed left, and the versions before this one.
        for path in root.iterdir():
            if path.name.startswith(("putty-", ".build-")) and path != done.parent:
                shutil.rmtree(path, ignore_errors=True)
        started = time.monotonic()
        _log(f"building PuTTY's plink.exe {version} for 32-bit Windows from Debian's source "
             f"(once per version; about a minute), into {done.parent}")
        work = Path(tempfile.mkdtemp(prefix=".build-", dir=root))
        try:
            dsc = fetch_source(version, work)
            (work / "src").mkdir()
            tree = unpack_source(dsc, work / "src")
            exe = build_plink(tree, work / "build")
            made = work / "made"
            made.mkdir()
            shutil.copyfile(exe, made / "plink.exe")
            os.chmod(made / "plink.exe", 0o755)
            sums = dsc_checksums(dsc.read_text(errors="replace"))
            (made / "source.json").write_text(json.dumps(
                {"version": version, "dsc": dsc.name, "dsc_sha256": _sha256(dsc), "files": sums,
                 "plink_sha256": _sha256(made / "plink.exe"),
                 "build_s": round(time.monotonic() - started, 1)}, indent=1, sort_keys=True) + "\n")
            os.replace(made, done.parent)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        _log(f"plink.exe {version} built in {time.monotonic() - started:.0f} s")
        return done


def main(argv):
    if argv != ["plink"]:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        print(windows_plink())
    except BuildError as error:
        _log(f"plink.exe could not be built: {error}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
