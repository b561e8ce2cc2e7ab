"""The throwaway keys leave nothing behind: their folder and their gpg-agent are gone when
the block ends, also when it ends by an error."""
import contextlib
import os
import signal
import subprocess

import pytest

from support import procs

import signing_keys
from signing_keys import agents_of, throwaway_keys


class Interrupted(Exception):
    pass


def agents_left(agents, gnupghome):
    """The agents of the keyring that still run: those named by identity while the block ran (an
    agent that is ending has no command line any more), and any other that its command line
    names."""
    running = [ident for ident in agents if procs.is_running(ident)]
    return running + [ident for ident in procs.identities(agents_of(gnupghome)) if ident not in running]


def keys_block(record, ending):
    """Runs a block of throwaway keys to its end (or out by an error); (keys, the agents seen
    in it, by identity)."""
    with pytest.raises(Interrupted) if ending == "error" else contextlib.nullcontext():
        with throwaway_keys(record) as keys:
            agents = procs.identities(agents_of(keys.gnupghome))
            assert agents, "no gpg-agent serves the throwaway keyring"
            assert keys.pkcs12.is_file() and keys.password_file.is_file()
            assert keys.password in keys.password_file.read_text()
            # And one started since, as the block ends.
            agents += [ident for ident in procs.identities(agents_of(keys.gnupghome)) if ident not in agents]
            if ending == "error":
                raise Interrupted()
    return keys, agents


@pytest.mark.parametrize("ending", ["normal", "error"])
def test_keys_and_agent_are_gone_after_the_block(record, ending):
    keys, agents = keys_block(record, ending)
    assert not keys.home.exists()
    assert agents_left(agents, keys.gnupghome) == []


def _hold_agents(gnupghome):
    """Holds the keyring's agents stopped until the check lets them go on."""
    for ident in procs.identities(agents_of(gnupghome)):
        os.kill(ident.pid, signal.SIGSTOP)


def _asks_and_does_not_wait(gnupghome):
    """Asks the agent to end and returns, on a machine where it has not ended yet (held
    stopped, it takes the request when it goes on)."""
    _hold_agents(gnupghome)
    procs.spawn(["gpgconf", "--homedir", gnupghome, "--kill", "all"], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def _leaves_it_running(gnupghome):
    """Does not end the agent, and keeps it from ending by itself (it ends on its own once it
    sees its socket's folder go, which the block removes) until the look is done."""
    _hold_agents(gnupghome)


# Faults of the agent's end, each of which the look at what is left must see.
END_FAULTS = {
    "asks-the-agent-to-end-and-does-not-wait": _asks_and_does_not_wait,
    "leaves-the-agent-running": _leaves_it_running,
}


@pytest.mark.parametrize("end_agent", END_FAULTS.values(), ids=END_FAULTS.keys())
def test_the_look_at_what_is_left_sees_an_agent_that_has_not_ended(record, monkeypatch, end_agent):
    monkeypatch.setattr(signing_keys, "end_agent", end_agent)
    agents = []
    try:
        keys, agents = keys_block(record, "normal")
        assert agents_left(agents, keys.gnupghome), "an agent left running was not seen"
    finally:
        for ident in agents:
            with contextlib.suppress(ProcessLookupError):
                os.kill(ident.pid, signal.SIGCONT)
        procs.stop_tree(agents, grace_s=2)


def test_the_look_at_what_is_left_sees_an_agent_that_has_lost_its_command_line(tmp_path):
    """An agent that is ending has no command line any more (and so, none that names its
    keyring): it is still seen by the identity taken before."""
    ending = subprocess.Popen(["sleep", "60"], start_new_session=True)
    try:
        ident = procs.identity(ending.pid)
        assert agents_of(tmp_path) == [], "the look by command line sees the stand-in"
        assert agents_left([ident], tmp_path) == [ident]
    finally:
        procs.stop_tree(ending, grace_s=2)
    assert agents_left([ident], tmp_path) == []
