"""What PuTTY's Windows plink reads from the registry of a Wine prefix, as a user who has
connected once has it: its Default Settings (Protocol ssh, PortNumber the world's sshd port:
plink takes the port from there only when both are set) and the cached host key
(`ssh-ed25519@PORT:127.0.0.1` under SshHostKeys, in the same form as the Unix plink's
~/.putty/sshhostkeys line). Written with `wine reg import`, through the server that the
launches of the prefix use (the TMPDIR of `base`); removed again value by value: the Default
Settings only while they still name this port (another world in the prefix may have written its
own since), the whole PuTTY key only when nothing else is left in it.
"""
import os
import re
import subprocess
import tempfile
from pathlib import Path

from . import procs, records, wine
from .fs import is_roots_own_dir, note

ROOT = r"HKEY_CURRENT_USER\Software\SimonTatham"
SETTINGS = ROOT + r"\PuTTY\Sessions\Default%20Settings"
HOST_KEYS = ROOT + r"\PuTTY\SshHostKeys"
_REG_S = 60


class RegistryError(RuntimeError):
    pass


def host_key_name(port, host="127.0.0.1", kind="ssh-ed25519"):
    return f"{kind}@{int(port)}:{host}"


def host_key_from_unix_cache(text, name):
    """The value of `name` in a Unix plink's sshhostkeys file (lines "NAME VALUE"), or None."""
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if key == name and value.strip():
            return value.strip()
    return None


def _quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def settings_reg(port, key_name, key_value):
    """The .reg text that sets up the prefix for the world's sshd (key_value None: the Default
    Settings alone, as before a first connection to that server)."""
    text = (f"REGEDIT4\r\n\r\n[{SETTINGS}]\r\n\"Protocol\"=\"ssh\"\r\n"
            f"\"PortNumber\"=dword:{int(port):08x}\r\n")
    if key_value is not None:
        text += f"\r\n[{HOST_KEYS}]\r\n{_quoted(key_name)}={_quoted(key_value)}\r\n"
    return text


def parse_query(text):
    """{key path: {value name: (type, data)}} of `reg query ROOT /s` output."""
    keys, current = {}, None
    for line in text.replace("\r", "").split("\n"):
        if line.startswith("HKEY_"):
            current = keys.setdefault(line.strip(), {})
        elif current is not None and line.startswith("    ") and line.strip():
            found = re.match(r"^    (.*?)    (REG_\w+)    ?(.*)$", line)
            if found:
                current[found.group(1)] = (found.group(2), found.group(3))
    return keys


def removal_reg(keys, port, key_name):
    """The .reg text that takes out what settings_reg(port, key_name, ...) put in, from what the
    prefix holds now (parse_query); None when none of it is there."""
    ours = []
    if key_name in keys.get(HOST_KEYS, {}):
        ours.append((HOST_KEYS, key_name))
    settings = keys.get(SETTINGS, {})
    kind, data = settings.get("PortNumber", ("", ""))
    if kind == "REG_DWORD" and data.lower().startswith("0x") and int(data, 16) == int(port):
        ours += [(SETTINGS, name) for name in ("PortNumber", "Protocol") if name in settings]
    if not ours:
        return None
    others = [(key, name) for key, values in keys.items() for name in values if (key, name) not in ours]
    if not others:
        return f"REGEDIT4\r\n\r\n[-{ROOT}]\r\n"
    text = "REGEDIT4\r\n"
    for key in dict.fromkeys(key for key, _ in ours):
        text += f"\r\n[{key}]\r\n" + "".join(f"{_quoted(name)}=-\r\n" for k, name in ours if k == key)
    return text


def windows_path(path):
    """The Windows path Wine gives a Unix path (drive Z: is the Unix root)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def _reg(prefix, base, *args):
    environment = wine.env(prefix, base=base)
    # Its output through a file: a Wine server that it starts must not hold a pipe of ours (the
    # read would wait for the server's end).
    with tempfile.TemporaryFile() as out:
        try:
            done = procs.run(["wine", "reg", *args], timeout_s=_REG_S, env=environment, stdout=out,
                             stderr=subprocess.STDOUT, check=False)
        except subprocess.TimeoutExpired:
            raise RegistryError(f"wine reg {args[0]} gave no answer within {_REG_S} s") from None
        out.seek(0)
        return done.returncode, out.read().decode("latin-1")


def _import(prefix, base, text, work_dir):
    fd, name = tempfile.mkstemp(prefix="putty.", suffix=".reg", dir=work_dir)
    try:
        with os.fdopen(fd, "w", encoding="latin-1", newline="") as file:
            file.write(text)
        status, said = _reg(prefix, base, "import", windows_path(name))
    finally:
        os.unlink(name)
    if status != 0:
        raise RegistryError(f"wine reg import failed (status {status}): {said.strip()[-300:]}")


def query(prefix, base=None):
    status, said = _reg(prefix, base, "query", ROOT, "/s")
    return parse_query(said) if status == 0 else {}


def write(prefix, port, key_name, key_value, work_dir, base=None):
    """Sets up the prefix's registry for the world's sshd, and reads it back (key_value None:
    no host key cached for it, none there)."""
    _import(prefix, base, settings_reg(port, key_name, key_value), work_dir)
    keys = query(prefix, base)
    wanted = {(SETTINGS, "Protocol"): ("REG_SZ", "ssh"), (SETTINGS, "PortNumber"): ("REG_DWORD", hex(int(port))),
              (HOST_KEYS, key_name): ("REG_SZ", key_value) if key_value is not None else None}
    for (key, name), value in wanted.items():
        if keys.get(key, {}).get(name) != value:
            raise RegistryError(f"the prefix's registry does not hold {key}\\{name} = {value}: "
                                f"{keys.get(key, {}).get(name)}")


def remove(prefix, port, key_name, work_dir=None, base=None):
    """Takes out what write() put in (what is still ours of it); True when none of it is left."""
    if not (Path(prefix) / "system.reg").is_file():
        return True
    text = removal_reg(query(prefix, base), port, key_name)
    if text is None:
        return True
    _import(prefix, base, text, work_dir)
    return removal_reg(query(prefix, base), port, key_name) is None


def remove_recorded(entry):
    """Takes out of a Wine prefix's registry what a run wrote there (a records.PuttyRegistry
    entry), only in a prefix of root's alone; True when something of it was there."""
    if not os.path.lexists(os.path.join(entry.prefix, "system.reg")):
        return False
    if not is_roots_own_dir(entry.prefix):
        note(f"{entry.prefix} is not a directory of root's alone (or is reached through a link): its registry is left alone")
        return False
    environment = {key: text for key, text in os.environ.items() if key != "TMPDIR"}
    if entry.tmpdir and os.path.isdir(entry.tmpdir):
        environment["TMPDIR"] = entry.tmpdir
    try:
        return remove(entry.prefix, entry.port, entry.key_name, base=environment)
    except (RegistryError, OSError) as error:
        note(f"PuTTY's registry values in {entry.prefix} could not be removed: {error}")
        return False


@records.undone_by(records.PuttyRegistry)
def _undo_registry(entry, contents):
    if remove_recorded(entry):
        return [f"PuTTY's registry values for port {entry.port} in {entry.prefix}"]
    return []
