"""Throwaway accounts, each recorded before it is made and tagged by its comment (GECOS), so
that only accounts of ours are ever removed."""
import pwd
import secrets
import subprocess

from . import records


def make_user(prefix, tag, record=None, home="/nonexistent", shell="/bin/sh", user_group=False):
    """Makes an account `prefix` + 8 random hex digits with comment `tag` and no home made;
    written to `record` before it exists. Returns its name."""
    name = prefix + secrets.token_hex(4)
    if record is not None:
        record.add_user(name)
    argv = ["useradd", "-c", tag, "-M", "-d", str(home), "-s", shell]
    argv += ["-U"] if user_group else ["-N"]
    result = subprocess.run([*argv, name], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"useradd {name} failed: {result.stderr.strip()}")
    return name


def set_password(name, password):
    """The password goes to chpasswd on its standard input, never on a command line."""
    subprocess.run(["chpasswd"], input=f"{name}:{password}\n", text=True, check=True,
                   capture_output=True)


def exists(name):
    return records.account(name) is not None


def tagged_accounts(tags):
    """Names of the accounts whose comment is one of `tags`."""
    tags = set(tags)
    return sorted(entry.pw_name for entry in pwd.getpwall() if entry.pw_gecos in tags)
