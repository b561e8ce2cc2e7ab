"""Throwaway accounts, each recorded before it is made and tagged by its comment (GECOS), so
that only accounts of ours are ever removed."""
import pwd
import secrets

from . import procs, records, waits
from .fs import note as _log

# The kinds whose accounts a sweep removes also when no record names them, by their name's
# prefix, once the directory their home lay in is gone (the run that made them is then gone
# too: a run makes that directory before the account and removes it after).
ACCOUNT_PREFIXES = {"e2e-world": "mvtest", "win-unprivileged": "mvwin"}
# How long useradd, chpasswd or userdel may take (they wait for the lock of /etc/passwd).
_ACCOUNT_TOOL_S = 60
# How long a removal of an account keeps ending its processes and trying userdel.
_REMOVE_USER_S = 30
# How long the processes of an account being removed have after TERM before KILL.
_REMOVE_USER_GRACE_S = 3


def make_user(prefix, tag, record=None, home="/nonexistent", shell="/bin/sh", user_group=False):
    """Makes an account `prefix` + 8 random hex digits with comment `tag` and no home made;
    written to `record` before it exists. Returns its name."""
    name = prefix + secrets.token_hex(4)
    if record is not None:
        record.add_user(name)
    argv = ["useradd", "-c", tag, "-M", "-d", str(home), "-s", shell]
    argv += ["-U"] if user_group else ["-N"]
    result = procs.run([*argv, name], timeout_s=_ACCOUNT_TOOL_S, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"useradd {name} failed: {result.stderr.strip()}")
    return name


def set_password(name, password):
    """The password goes to chpasswd on its standard input, never on a command line."""
    procs.run(["chpasswd"], timeout_s=_ACCOUNT_TOOL_S, input=f"{name}:{password}\n", text=True,
              capture_output=True)


def exists(name):
    return account(name) is not None


def tagged_accounts(tags):
    """Names of the accounts whose comment is one of `tags`."""
    tags = set(tags)
    return sorted(entry.pw_name for entry in pwd.getpwall() if entry.pw_gecos in tags)


def account(name):
    try:
        return pwd.getpwnam(name)
    except KeyError:
        return None


def _processes_of(uid):
    """Identities of the processes running as `uid` (by any of its ids), init never."""
    def runs_as(process):
        uids = process.uids()
        return uid in (uids.real, uids.effective, uids.saved)
    return [ident for ident in map(procs.identity_of, procs.matching(runs_as)) if ident is not None]


def remove_user(name, tag):
    """Removes the account `name` if it carries `tag`; True once no account of ours is left
    under that name. Processes still running as the account are ours too (it was made for one
    run): they get TERM, then KILL after a grace, by id."""
    entry = account(name)
    if entry is None:
        return True
    if entry.pw_gecos != tag:
        _log(f"account {name} does not carry the tag {tag}: left alone")
        return True
    # userdel refuses while a process of the account runs; on a loaded machine a stopped Wine
    # takes seconds to end, and what it starts meanwhile must be ended too.
    said = []

    def removed():
        try:
            procs.stop_tree(_processes_of(entry.pw_uid), grace_s=_REMOVE_USER_GRACE_S)
        except RuntimeError as error:  # one that did not end even after KILL: try again
            said[:] = [str(error)]
            return False
        done = procs.run(["userdel", name], timeout_s=_ACCOUNT_TOOL_S, capture_output=True, text=True,
                         check=False)
        if done.stderr.strip():
            said[:] = [done.stderr.strip()]
        return account(name) is None

    try:
        waits.wait_until(removed, _REMOVE_USER_S, f"account {name} to go", interval_s=0.3)
        return True
    except waits.WaitTimeout:
        _log(f"could not remove account {name}: {''.join(said)}")
        return False


@records.undone_by(records.User)
def _undo_user(entry, contents):
    """An account a record names, while it carries the tag of the record's kind."""
    name = entry.name
    if account(name) is not None and remove_user(name, records.user_tag(contents.kind)) and account(name) is None:
        return [f"account {name}"]
    return []
