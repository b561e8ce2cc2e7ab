"""The list of hand-made faults (tests/mutants/faults.txt): one block per fault, blocks
separated by blank lines, lines "key: value" ("key:" alone for an empty value), comments on
lines of their own that start with '#'. A repeated find or replace line adds a line to its
text; every other key is given once per block."""
import fnmatch
from dataclasses import dataclass

KINDS = ("fault", "equivalent")
_SINGLE_KEYS = ("name", "file", "what", "kind")
_TEXT_KEYS = ("find", "replace")


class FaultListError(ValueError):
    """The list cannot be read: the text says where and why."""


@dataclass(frozen=True)
class Fault:
    name: str
    file: str
    find: str
    replace: str
    what: str
    kind: str


def _split(line, where):
    key, colon, rest = line.partition(":")
    if not colon or key not in _SINGLE_KEYS + _TEXT_KEYS:
        raise FaultListError(f"{where}: unknown line: {line}")
    if rest and not rest.startswith(" "):
        raise FaultListError(f"{where}: a blank must follow '{key}:': {line}")
    # Everything after "key: " is the value, blanks included.
    return key, rest[1:]


def _fault(fields, where):
    name = fields.get("name", "")
    if not name:
        raise FaultListError(f"{where}: a block without a name")
    find = "\n".join(fields.get("find", []))
    if not fields.get("file") or not find:
        raise FaultListError(f"{where}: fault {name} lacks file or find")
    kind = fields.get("kind") or "fault"
    if kind not in KINDS:
        raise FaultListError(f"{where}: fault {name} has kind {kind!r}, not one of {', '.join(KINDS)}")
    return Fault(name, fields["file"], find, "\n".join(fields.get("replace", [])),
                 fields.get("what", ""), kind)


def parse(text, source="faults"):
    """The faults of a list, in its order."""
    faults, names = [], set()
    fields, start = {}, None

    def close_block():
        if fields:
            fault = _fault(fields, f"{source}:{start}")
            if fault.name in names:
                raise FaultListError(f"{source}:{start}: fault {fault.name} is listed twice")
            names.add(fault.name)
            faults.append(fault)

    # Lines end at a newline only: any other control character belongs to the text.
    for number, line in enumerate(text.split("\n"), start=1):
        if line.startswith("#"):
            continue
        if line == "":
            close_block()
            fields, start = {}, None
            continue
        key, value = _split(line, f"{source}:{number}")
        start = start or number
        if key in _TEXT_KEYS:
            fields.setdefault(key, []).append(value)
        elif key in fields:
            raise FaultListError(f"{source}:{number}: a second '{key}' in one block (a blank line missing?)")
        else:
            fields[key] = value
    close_block()
    return faults


def read(path):
    with open(path, encoding="utf-8") as file:
        return parse(file.read(), str(path))


def select(faults, patterns):
    """The faults whose name matches one of the shell patterns (all of them without one), in
    the list's order."""
    if not patterns:
        return list(faults)
    return [fault for fault in faults if any(fnmatch.fnmatchcase(fault.name, p) for p in patterns)]


def apply(path, find, replace):
    """Replaces the one occurrence of `find` in the file; returns None, or why it does not
    apply (the file untouched)."""
    try:
        with open(path, encoding="utf-8", newline="") as file:
            text = file.read()
    except FileNotFoundError:
        return "the file is not there"
    count = text.count(find)
    if count != 1:
        return f"the text occurs {count} times"
    with open(path, "w", encoding="utf-8", newline="") as file:
        file.write(text.replace(find, replace, 1))
    return None
