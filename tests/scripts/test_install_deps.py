"""scripts/install-deps.sh: the service policy it puts in place while openssh-server installs
(in a file of the check's own, never the machine's), how it finds what the install turned on,
that a machine with an sshd is left exactly as it was, and that a policy left by a killed
install is removed. Its pieces are asked for by option (see the head of the script)."""
import hashlib
import os
import subprocess
from pathlib import Path

import pytest

from support.paths import REPO

INSTALL_DEPS = REPO / "scripts" / "install-deps.sh"
STANDIN = Path(__file__).resolve().parent / "packaging_standin.py"
MACHINE_POLICY = Path("/usr/sbin/policy-rc.d")
POLICY_TAG = "# morvane install-deps: no SSH server start during the install"
LEFT_AS_IT_WAS = "the SSH server this machine had is left as it was"


def install_deps(*args, env=None):
    result = subprocess.run(["bash", str(INSTALL_DEPS), *args], capture_output=True, text=True,
                            env=env, timeout=120, check=False)
    return result


def piece(*args):
    """The output of one piece of the script, asked for by option; the piece must succeed."""
    result = install_deps(*args)
    assert result.returncode == 0, f"install-deps.sh {args[0]} failed: {result.stderr}"
    return result.stdout


def lines(text):
    return [line for line in text.splitlines() if line]


# ---- the service policy ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def policy(tmp_path_factory):
    path = tmp_path_factory.mktemp("policy") / "policy-rc.d"
    path.write_text(piece("--policy-script"))
    path.chmod(0o755)
    return path


def policy_says(policy, unit):
    return subprocess.run([str(policy), unit, "start"], timeout=10, check=False).returncode


@pytest.mark.parametrize("unit", ["ssh", "ssh.service", "ssh.socket", "sshd", "sshd.service",
                                  "rescue-ssh.target"])
def test_policy_keeps_the_ssh_server_from_starting(policy, unit):
    assert policy_says(policy, unit) == 101


@pytest.mark.parametrize("unit", ["cron", "dbus.service", "postgresql", "sshguard"])
def test_policy_leaves_other_services_to_their_own_rules(policy, unit):
    assert policy_says(policy, unit) == 0


# ---- the links an install of openssh-server adds, on a fake root ------------------------------

OTHER_LINKS = {
    "etc/systemd/system/multi-user.target.wants/cron.service": "/lib/systemd/system/cron.service",
    "etc/rc2.d/S01cron": "../init.d/cron",
    "etc/rc0.d/K01ssh": "../init.d/ssh",  # a stop link: it starts nothing
}
ADDED_LINKS = {
    "etc/systemd/system/multi-user.target.wants/ssh.service": "/lib/systemd/system/ssh.service",
    "etc/systemd/system/sshd.service": "/lib/systemd/system/ssh.service",
    "etc/rc2.d/S01ssh": "../init.d/ssh",
    "etc/rc3.d/S01ssh": "../init.d/ssh",
}


def plant(root, links):
    for name, target in links.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, root / name)


@pytest.fixture
def fake_root(tmp_path):
    """A machine as an install of openssh-server leaves it: (root, enablement before, after)."""
    root = tmp_path / "root"
    plant(root, OTHER_LINKS)
    before = piece("--ssh-enablement", str(root))
    plant(root, ADDED_LINKS)
    after = piece("--ssh-enablement", str(root))
    return root, before, after


def test_nothing_starts_an_ssh_server_before_the_install(fake_root):
    _, before, _ = fake_root
    assert lines(before) == [], "stop links and other services' links do not count"


def test_it_finds_the_links_the_install_added(fake_root):
    _, before, after = fake_root
    added = lines(piece("--new-lines", before, after))
    assert sorted(added) == sorted("/" + name for name in ADDED_LINKS)


def test_they_belong_to_ssh_service_and_the_sysv_script_ssh(fake_root):
    _, before, after = fake_root
    added = piece("--new-lines", before, after)
    assert lines(piece("--units-of", added)) == ["ssh.service", "sysv:ssh"]


def test_a_link_that_was_there_before_is_not_counted_as_added(fake_root):
    _, _, after = fake_root
    assert lines(piece("--new-lines", after, after)) == []


def test_removing_the_added_links_leaves_no_start_and_every_other_link(fake_root):
    root, before, after = fake_root
    added = lines(piece("--new-lines", before, after))
    piece("--remove-links", "\n".join(str(root) + link for link in added))
    assert lines(piece("--ssh-enablement", str(root))) == []
    left = {str(path.relative_to(root)) for path in root.rglob("*") if path.is_symlink()}
    assert left == set(OTHER_LINKS)


# ---- a run on this machine, with stand-ins for the package tools -------------------------------

def machine_state():
    """The machine's service policy (its bytes' hash) and every link that enables a service."""
    try:
        policy = hashlib.sha256(MACHINE_POLICY.read_bytes()).hexdigest()
    except FileNotFoundError:
        policy = "no policy"
    links = set()
    for top in [Path("/etc/systemd/system"), *Path("/etc").glob("rc?.d")]:
        for path in top.rglob("*"):
            if path.is_symlink():
                links.add((str(path), os.readlink(path)))
    return policy, sorted(links)


@pytest.fixture
def standins(tmp_path, as_root):
    """The environment of a run whose package tools are stand-ins and whose policy goes to a
    file of the test's own: (env, policy path, apt log)."""
    assert Path("/usr/sbin/sshd").exists(), (
        "these checks need a machine with an sshd (openssh-server): without one, install-deps "
        "would stop the system's SSH server")
    bin_dir, sbin_dir = tmp_path / "bin", tmp_path / "sbin"
    bin_dir.mkdir()
    sbin_dir.mkdir()
    for name in ("dpkg-query", "apt-get", "dpkg"):
        os.symlink(STANDIN, bin_dir / name)
    policy, apt_log = sbin_dir / "policy-rc.d", tmp_path / "apt.log"
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", MORVANE_POLICY_RC_D=str(policy),
               STANDIN_POLICY=str(policy), STANDIN_APT_LOG=str(apt_log))
    env.pop("STANDIN_ALL_THERE", None)
    return env, policy, apt_log


@pytest.fixture
def run_with_openssh_missing(standins):
    env, policy, apt_log = standins
    was = machine_state()
    result = install_deps(env=env)
    return {"result": result, "policy": policy, "apt_log": apt_log.read_text() if apt_log.exists() else "",
            "was": was, "is": machine_state()}


def test_with_an_sshd_there_openssh_server_is_still_installed(run_with_openssh_missing):
    installs = [line for line in lines(run_with_openssh_missing["apt_log"]) if line.startswith("install")]
    assert any("openssh-server" in line.split() for line in installs), run_with_openssh_missing["apt_log"]


def test_while_it_installs_the_policy_keeps_ssh_from_starting(run_with_openssh_missing):
    assert "policy 101" in lines(run_with_openssh_missing["apt_log"]), run_with_openssh_missing["apt_log"]


def test_afterwards_its_policy_is_gone(run_with_openssh_missing):
    assert not run_with_openssh_missing["policy"].exists()


def test_the_machines_policy_and_ssh_links_stay_exactly_as_they_were(run_with_openssh_missing):
    assert run_with_openssh_missing["is"] == run_with_openssh_missing["was"]


def test_it_says_it_left_the_machines_ssh_server_as_it_was(run_with_openssh_missing):
    result = run_with_openssh_missing["result"]
    assert LEFT_AS_IT_WAS in result.stdout + result.stderr, result.stdout + result.stderr


def policy_of_a_killed_install():
    # Named after the run of install-deps.sh that printed it, which has ended since.
    return piece("--policy-script")


def policy_of_a_live_install():
    return piece("--policy-script", str(os.getpid()))


def policy_not_its_own():
    return "#!/bin/sh\nexit 101\n"


@pytest.mark.parametrize("make_policy, kept", [
    (policy_of_a_killed_install, False),
    (policy_of_a_live_install, True),
    (policy_not_its_own, True),
], ids=["killed-install-removed", "live-install-kept", "not-its-own-kept"])
def test_with_nothing_to_install_only_a_killed_installs_policy_goes(standins, make_policy, kept):
    env, policy, _ = standins
    text = make_policy()
    if make_policy is not policy_not_its_own:
        assert POLICY_TAG in text.splitlines()
    policy.write_text(text)
    policy.chmod(0o755)
    result = install_deps(env=dict(env, STANDIN_ALL_THERE="1"))
    assert result.returncode == 0, result.stderr
    if kept:
        assert policy.exists() and policy.read_text() == text
    else:
        assert not policy.exists()
