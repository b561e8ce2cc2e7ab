"""tests/win/unprivileged.py: as root, the command runs as a throwaway user of its own in a
private directory; user and directory are gone at the end, also after SIGINT or SIGTERM, and
after a SIGKILL at the next run, which also ends the command that was left."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

from support import accounts, fs, procs, records
from support.paths import REPO
from support.waits import wait_until

RUNNER = REPO / "tests" / "win" / "unprivileged.py"
REPORT = Path(__file__).resolve().parent / "report_rights.py"
KIND = "win-unprivileged"
TAG = records.user_tag(KIND)
RUN_S = 120


def runner(*argv):
    return ["/usr/bin/python3", str(RUNNER), *map(str, argv)]


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def record_of(pid, records_dir=None):
    """What the record of the run `pid` names so far: {"user", "dir", "proc", "path"}, or None."""
    for contents in records.owned_by(KIND, pid, records_dir or records.given_dir()):
        users, dirs, started = contents.users(), contents.of(records.Dir), contents.of(records.Proc)
        if users and dirs and started:
            return {"user": users[-1], "dir": dirs[-1].path, "proc": started[-1].ident, "path": contents.path}
    return None


class Leftovers:
    """What a run under test may leave when a check fails: undone at the end."""

    def __init__(self):
        self.named = []
        self.children = []

    def close(self):
        for child in self.children:
            procs.stop_tree(child, grace_s=2)
        for named in self.named:
            procs.stop_tree([named["proc"]], grace_s=2)
            accounts.remove_user(named["user"], TAG)
            fs.remove_dir(named["dir"])
            named["path"].unlink(missing_ok=True)


@pytest.fixture
def leftovers(as_root):
    left = Leftovers()
    yield left
    left.close()


def start_in_background(leftovers, *argv, records_dir=None):
    """The runner, started with `argv` and told to record in `records_dir`, once its record
    names its user, directory and command."""
    child = subprocess.Popen(runner(*argv), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True, env=records.env_for(records_dir or records.given_dir()))
    leftovers.children.append(child)
    named = wait_until(lambda: record_of(child.pid, records_dir), 30,
                       "the runner's record to name its user, directory and command")
    leftovers.named.append(named)
    return child, named


# ---- what the command sees ------------------------------------------------------------------

@pytest.fixture(scope="module")
def seen(tmp_path_factory):
    """One run of the report under the runner, with files the user cannot read where they are
    (a private folder of root's) on its command line and in MORVANE_EXE and
    MORVANE_STANDIN_RECORDER, and one it can."""
    assert os.geteuid() == 0, "the runner's checks need root"
    private = tmp_path_factory.mktemp("private")
    os.chmod(private, 0o700)
    files = {}
    for name in ("morvane.exe", "recorder.exe", "test program.exe"):
        (private / name).write_bytes(os.urandom(64))
        files[name] = private / name
    env = dict(os.environ, MORVANE_EXE=str(files["morvane.exe"]),
               MORVANE_STANDIN_RECORDER=str(files["recorder.exe"]))
    child = subprocess.Popen(runner("/usr/bin/python3", REPORT, files["test program.exe"], "/usr/bin/python3"),
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = child.communicate(timeout=RUN_S)
    except subprocess.TimeoutExpired:
        procs.stop_tree(child)
        raise
    assert child.returncode == 0, err
    report = json.loads(out)
    report["private"] = files
    report["afterwards"] = {"account": accounts.account(report["user"]),
                            "base": os.path.lexists(os.path.dirname(report["home"])),
                            "record": record_of(child.pid)}
    yield report
    if report["afterwards"]["account"] is not None:
        accounts.remove_user(report["user"], TAG)


def test_the_command_runs_as_a_throwaway_user_of_its_own(seen):
    assert seen["user"].startswith("mvwin") and len(seen["user"]) == len("mvwin") + 8
    assert seen["uid"] != 0


def test_the_user_carries_the_tag_and_has_no_login_shell(seen):
    assert (seen["comment"], seen["shell"]) == (TAG, "/usr/sbin/nologin")


def test_its_directory_is_roots_and_open_to_the_users_group_only_to_pass(seen):
    assert seen["base_rights"] == f"root {seen['user']} 710"
    base = os.path.dirname(seen["home"])
    assert os.path.dirname(base) == "/tmp" and os.path.basename(base).startswith("morvane-unprivileged.")


def test_its_home_is_the_users_alone_and_the_working_directory(seen):
    assert seen["home_rights"] == f"{seen['user']} {seen['user']} 700"
    assert seen["cwd"] == seen["home"]


def test_the_cache_and_the_wine_prefix_lie_in_its_home(seen):
    assert seen["env"]["XDG_CACHE_HOME"] == seen["home"] + "/.cache"
    assert seen["env"]["WINEPREFIX"] == seen["home"] + "/wine"


def test_the_unwritable_directory_is_roots_and_refuses_the_user(seen):
    assert seen["unwritable"] == os.path.dirname(seen["home"]) + "/unwritable"
    assert (seen["unwritable_rights"], seen["unwritable_write"]) == ("root root 755", "refused")


def test_the_unwritable_directory_holds_someones_defaults_cfg(seen):
    assert (seen["defaults_cfg"], seen["defaults_cfg_rights"]) == ("left by someone\r\n", "root root 644")


def shared_path(seen, name):
    original = str(seen["private"][name])
    digest = hashlib.md5(original.encode()).hexdigest()[:8]
    return f"{os.path.dirname(seen['home'])}/bin/{digest}/{name}"


@pytest.mark.parametrize("name, where", [
    ("test program.exe", "argument"),
    ("morvane.exe", "MORVANE_EXE"),
    ("recorder.exe", "MORVANE_STANDIN_RECORDER"),
])
def test_a_file_the_user_cannot_read_is_given_as_a_copy_under_its_own_name(seen, name, where):
    about = seen["files"][0] if where == "argument" else seen["env_files"][where]
    assert about["path"] == shared_path(seen, name)
    assert about["readable"] and about["sha256"] == sha256(seen["private"][name])


def test_a_file_the_user_can_read_is_given_as_it_is(seen):
    assert seen["files"][1]["path"] == os.path.realpath("/usr/bin/python3")


def test_afterwards_the_user_is_gone(seen):
    assert seen["afterwards"]["account"] is None


def test_afterwards_its_directory_is_gone(seen):
    assert not seen["afterwards"]["base"]


def test_afterwards_its_record_is_gone(seen):
    assert seen["afterwards"]["record"] is None


@pytest.mark.parametrize("status", [0, 3])
def test_the_run_ends_with_the_commands_status(as_root, status):
    result = subprocess.run(runner("/usr/bin/python3", REPORT, "--exit", status),
                            capture_output=True, timeout=RUN_S, check=False)
    assert result.returncode == status, result.stderr


# ---- interrupted, killed ---------------------------------------------------------------------

@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_an_interrupted_run_removes_its_user_directory_command_and_record(leftovers, signum):
    child, named = start_in_background(leftovers, "sleep", "600")
    child.send_signal(signum)
    assert child.wait(timeout=60) == 130
    assert accounts.account(named["user"]) is None
    assert not os.path.lexists(named["dir"])
    assert not procs.is_running(named["proc"])
    assert not named["path"].exists()


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_an_interrupted_run_whose_reader_is_gone_still_removes_everything(leftovers, signum):
    """As under ctest, which dies at once on the signal that reaches its tests too: the
    clean-up then writes into a pipe that no one reads any more."""
    child = subprocess.Popen(runner("sleep", "600"), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, start_new_session=True)
    leftovers.children.append(child)
    named = wait_until(lambda: record_of(child.pid), 30,
                       "the runner's record to name its user, directory and command")
    leftovers.named.append(named)
    child.stdout.close()
    child.send_signal(signum)
    assert child.wait(timeout=60) == 130
    assert accounts.account(named["user"]) is None
    assert not os.path.lexists(named["dir"])
    assert not named["path"].exists()


def test_a_killed_run_leaves_user_directory_and_command_which_the_next_run_removes(leftovers, private_records):
    child, named = start_in_background(leftovers, "sleep", "600", records_dir=private_records)
    child.kill()
    child.wait(timeout=10)
    left = (accounts.account(named["user"]) is not None, os.path.isdir(named["dir"]),
            procs.is_running(named["proc"]))
    assert left == (True, True, True), "killed, the run leaves its user, directory and command"
    result = subprocess.run(runner("true"), capture_output=True, text=True, timeout=RUN_S, check=False,
                            env=records.env_for(private_records))
    assert result.returncode == 0, result.stderr
    assert accounts.account(named["user"]) is None
    assert not os.path.lexists(named["dir"])
    assert not procs.is_running(named["proc"])
    assert f"account {named['user']}" in result.stderr, result.stderr


# ---- not root -----------------------------------------------------------------------------------

def _recorded_accounts():
    """The accounts that the records of every run on the machine name."""
    return {name for contents in records.every_record(records.USUAL_DIR) for name in contents.users()}


def test_started_by_another_user_the_command_just_runs(as_root):
    # A copy of the runner where that user can read it (the checkout may be root's alone).
    folder = tempfile.mkdtemp(prefix="morvane-runner.")
    try:
        os.chmod(folder, 0o755)
        copy = Path(folder) / "unprivileged.py"
        shutil.copyfile(RUNNER, copy)
        os.chmod(copy, 0o644)
        before = accounts.tagged_accounts([TAG])
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "/usr/bin/python3", str(copy), "id", "-u"],
                                cwd=folder, capture_output=True, text=True, timeout=RUN_S, check=False)
        assert (result.returncode, result.stdout.strip()) == (0, "65534"), result.stderr
        # An account that a run beside this one made meanwhile is in that run's record (each
        # is recorded before it exists); one that no record names would be this runner's.
        new = set(accounts.tagged_accounts([TAG])) - set(before)
        assert not new - _recorded_accounts(), sorted(new)
    finally:
        shutil.rmtree(folder)
