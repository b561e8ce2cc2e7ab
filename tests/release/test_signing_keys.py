"""The throwaway keys leave nothing behind: their folder and their gpg-agent are gone when
the block ends, also when it ends by an error."""
import contextlib

import pytest

from support import procs

from signing_keys import agents_of, throwaway_keys


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("ending", ["normal", "error"])
def test_keys_and_agent_are_gone_after_the_block(record, ending):
    with pytest.raises(Interrupted) if ending == "error" else contextlib.nullcontext():
        with throwaway_keys(record) as keys:
            agents = [procs.identity(agent.pid) for agent in agents_of(keys.gnupghome)]
            assert agents and all(agents), "no gpg-agent serves the throwaway keyring"
            assert keys.pkcs12.is_file() and keys.password_file.is_file()
            assert keys.password in keys.password_file.read_text()
            if ending == "error":
                raise Interrupted()
    assert not keys.home.exists()
    assert agents_of(keys.gnupghome) == []
    assert not any(procs.is_running(agent) for agent in agents)
