"""The peer judges the words: passwords that are hard to carry on a Windows command line (blanks,
tabs, runs of quotes, backslashes before a quote and at the end, %, ^, &, and the empty-looking
ones) set on the world's account, each handed to PuTTY's Windows plink.exe under Wine by the
launcher's own command-line code (tunnel_words.exe: the Ok command's tunnel words, then
"-batch" and a remote "exit", started by the launcher's own search and start). Each must log
in (sshd says "Accepted password"), and the same word with one character changed must not
("Failed password"). Then the same through a plink.bat wrapper that runs the real plink.exe
with %*: each word that the launcher carries to a batch file logs in, and each it refuses (a
double quote, a percent sign) is refused with the launcher's message, nothing started.

The world's Windows plink runs in a Wine prefix of the build tree's own
(build/wine-words-prefix) with a TMPDIR of the module's own, so its Wine server and registry
serve these checks only.
"""
import os
import secrets
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

from support import accounts, build, fs, leftovers, procs, putty_registry, records, waits, windows_tunnel, wine, world
from support.checklist import CheckList
from support.paths import BUILD, TESTS

# (id, password): the hardest words of the command-line and batch-word tables.
WORDS = [
    ("blanks", "open  sesame "),
    ("tabs", "\ttab\tbed\t"),
    ("blank-alone", " "),
    ("quote-inside", 'say "hi" now'),
    ("quote-alone", '"'),
    ("quotes-alone", '""'),
    ("quoted-blank", '" "'),
    ("quote-run", 'x"""y'),
    ("backslash-before-quote", 'a\\"b'),
    ("backslashes-before-quote", 'a\\\\\\"b c'),
    ("trailing-backslash", "ends\\"),
    ("trailing-backslashes-after-blank", "C:\\dir x\\\\"),
    ("backslashes-inside", "\\\\server\\share a"),
    ("percent", "100%PATH%off"),
    ("caret", "caret^hat"),
    ("ampersand-and-redirections", "pass&x.bat|<in>(x)"),
    ("exclamation", "!x!"),
    ("equals-sign", "eq=end"),
]
# Drawn for the run and put after the first character of each word that is more than quotes and
# blanks, where letters and digits change none of its hard parts: only the words whose whole
# point is their exact form (a blank, quotes alone) stay fixed.
RUN_TOKEN = secrets.token_hex(4)
WORDS = [(name, word if set(word) <= {" ", '"'} else word[0] + RUN_TOKEN + word[1:])
         for name, word in WORDS]
# What the launcher will not hand to a batch file, and the message it shows instead.
REFUSED = {'"': "A batch file cannot receive a double quote (\") intact",
           "%": "A batch file cannot receive a percent sign (%) intact"}
RUN_S = 60
VERDICT_S = 20


def changed(word):
    """The word with its last character changed."""
    return word[:-1] + ("y" if word[-1] == "x" else "x")


def refusal_of(word):
    """The message the launcher shows for a batch file that cannot receive `word`, or None."""
    return next((message for char, message in REFUSED.items() if char in word), None)


class Table:
    """The module's world, with the start directory (plink.exe) and a wrapper directory
    (plink.bat, which runs the start directory's plink.exe with %*)."""

    def __init__(self, world, prefix, base, exe, work):
        self.world, self.prefix, self.base, self.exe, self.work = world, prefix, base, exe, work
        self.wrapper_dir = Path(world.dir) / "wrapper"
        self.wrapper_dir.mkdir(mode=0o700)
        plink = putty_registry.windows_path(Path(world.start_dir) / "plink.exe")
        (self.wrapper_dir / "plink.bat").write_bytes(b'@"' + plink.encode() + b'" %*\r\n')
        self.runs = 0

    def start(self, route, password):
        """tunnel_words.exe with `password` from the route's directory; (status, what it said)."""
        self.runs += 1
        secret = Path(self.world.dir) / f"word.{self.runs}"
        fd = os.open(secret, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as file:
            file.write(password.encode("latin-1"))
        out = self.work / f"words.{self.runs}.out"
        cwd = self.world.start_dir if route == "direct" else self.wrapper_dir
        try:
            with open(out, "wb") as said:
                status = procs.run(
                    ["wine", str(self.exe), putty_registry.windows_path(secret), self.world.user,
                     _free_port(), self.world.vnc_port], timeout_s=RUN_S,
                    cwd=cwd, env=wine.env(self.prefix, self.world.display, base=self.base),
                    stdout=said, stderr=subprocess.STDOUT, check=False).returncode
        finally:
            secret.unlink()
        return status, out.read_bytes().decode("latin-1").replace("\r", "")

    def plink_ended(self):
        return not windows_tunnel.windows_plinks(self.world.start_dir)


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="module")
def table(display, session_record):
    exe = BUILD / "win" / "tests" / "win" / "tunnel_words.exe"
    tree = build.tree_of("win")
    if not (tree / "build.ninja").is_file():
        build.configure("win")
    build.build(tree, target="morvane_tunnel_words")
    work = Path(tempfile.mkdtemp(prefix="morvane-words."))
    session_record.add_dir(work)
    tmp = work / "tmp"
    tmp.mkdir(mode=0o700)
    prefix = BUILD / "wine-words-prefix"
    base = dict(os.environ, TMPDIR=str(tmp))
    session_record.add_wine_prefix(prefix, tmp)
    made = None
    try:
        made = world.up(work / "world", display=display, work_dir=work, plink="windows")
        wine.ensure_prefix(prefix, display)
        made.trust_in_wine(prefix, base)
        yield Table(made, prefix, base, exe, work)
    finally:
        if made is not None:
            world.down(made)
        wine.end_server(prefix, base=base)
        fs.remove_dir(work)


def _judge(table, checks, route, password, must_log_in):
    world = table.world
    accepted, failed = world.logins_logged(), world.failed_passwords()
    status, said = table.start(route, password)
    checks.check(status == 0 and said.strip() == "started", f"{route}: plink was started", said.strip())
    if must_log_in:
        checks.attempt(f"{route}: sshd accepts the password", waits.wait_until,
                       lambda: world.logins_logged() > accepted, VERDICT_S, "an Accepted password line")
    else:
        checks.attempt(f"{route}: sshd refuses the word with its last character changed", waits.wait_until,
                       lambda: world.failed_passwords() > failed, VERDICT_S, "a Failed password line")
    checks.attempt(f"{route}: plink.exe ends by itself", waits.wait_until, table.plink_ended, VERDICT_S,
                   "the end of plink.exe")
    checks.equal(world.logins_logged() - accepted, 1 if must_log_in else 0, f"{route}: logins accepted")


@pytest.mark.parametrize("name, word", WORDS, ids=[name for name, _ in WORDS])
def test_plink_takes_the_word(table, name, word):
    """Through the launcher's command line for a program: the word logs in, a changed one not."""
    accounts.set_password(table.world.user, word)
    with CheckList(f"direct {name}") as checks:
        _judge(table, checks, "direct", word, must_log_in=True)
        _judge(table, checks, "direct", changed(word), must_log_in=False)


@pytest.mark.parametrize("name, word", WORDS, ids=[name for name, _ in WORDS])
def test_plink_bat_takes_the_word_or_it_is_refused(table, name, word):
    """Through plink.bat and cmd: a word the launcher carries logs in (a changed one not); one
    that it refuses is refused with its message, and nothing is started."""
    accounts.set_password(table.world.user, word)
    message = refusal_of(word)
    with CheckList(f"plink.bat {name}") as checks:
        if message is None:
            _judge(table, checks, "plink.bat", word, must_log_in=True)
            _judge(table, checks, "plink.bat", changed(word), must_log_in=False)
        else:
            attempts = table.world.logins_logged() + table.world.failed_passwords()
            status, said = table.start("plink.bat", word)
            checks.equal((status, said.strip()), (3, f"Error starting Plink: {message}"),
                         "the launcher refuses the word with its message")
            checks.check(table.plink_ended(), "no plink.exe runs")
            checks.equal(table.world.logins_logged() + table.world.failed_passwords(), attempts,
                         "sshd saw no login attempt")


def test_every_word_of_the_table_is_hard():
    """The table keeps its edge: each word needs quoting on a Windows command line, or is one of
    cmd's specials."""
    hard = set(' \t"\\%^&|<>()!=')
    assert all(set(word) & hard for _, word in WORDS)
    assert any(word.endswith("\\") for _, word in WORDS) and any('\\"' in word for _, word in WORDS)


# ---- the registry values go with a world that was killed ----------------------------------------

HOLD_WORLD = """
import signal, sys
from support import world
made = world.up(sys.argv[1], display=sys.argv[2], plink="windows")
made.trust_in_wine(sys.argv[3])
print(made.ssh_port, flush=True)
signal.pause()  # held until it is killed
"""


def test_a_killed_worlds_registry_values_go_with_the_sweep(table, private_records):
    """A world killed with SIGKILL after it wrote PuTTY's registry: the next sweep takes its
    values out through the world's record, and leaves those of the world beside it."""
    mine = table.world
    # Its records go to the private records directory, where no other run's sweep takes them.
    env = records.env_for(private_records, dict(os.environ, TMPDIR=table.base["TMPDIR"], PYTHONPATH=str(TESTS),
                                                 DISPLAY=mine.display))
    out = table.work / "held-world.out"
    with open(out, "wb") as said:
        child = procs.spawn(["/usr/bin/python3", "-c", HOLD_WORLD, str(table.work / "killed-world"), mine.display,
                             str(table.prefix)], env=env, stdin=subprocess.DEVNULL, stdout=said,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        port = int(waits.wait_until(lambda: out.read_text().split("\n")[0].strip() if out.read_text().endswith("\n")
                                    else None, 90, "the killed world's port"))
        name = putty_registry.host_key_name(port)
        with CheckList("killed world") as checks:
            keys = putty_registry.query(table.prefix, table.base)
            checks.check(name in keys.get(putty_registry.HOST_KEYS, {}), f"the killed world wrote {name}")
            child.kill()  # the world's owner, killed: the world is left to the sweep
            child.wait(timeout=10)
            leftovers.sweep(private_records)
            keys = putty_registry.query(table.prefix, table.base)
            checks.check(name not in keys.get(putty_registry.HOST_KEYS, {}), f"the sweep took {name} out", keys)
            settings = keys.get(putty_registry.SETTINGS, {})
            checks.check(settings.get("PortNumber") != ("REG_DWORD", hex(port)),
                         "and its Default Settings", settings)
            mine_name = putty_registry.host_key_name(mine.ssh_port)
            checks.check(mine_name in keys.get(putty_registry.HOST_KEYS, {}),
                         f"the host key of the world beside it ({mine_name}) stays")
    finally:
        procs.stop_tree(child)
        leftovers.sweep(private_records)
        # The world beside it: its Default Settings again (the killed one had written its own).
        mine.trust_in_wine(table.prefix, table.base)
