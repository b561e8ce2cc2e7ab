"""Throwaway signing keys for the release checks, made per run and removed whole:

- a self-signed code-signing certificate (openssl, extendedKeyUsage codeSigning) with its key
  in a PKCS#12 file, whose password is new each run (secrets) and lives only in a file;
- a GnuPG key without passphrase in a private GNUPGHOME, whose gpg-agent is ended with it,
  and beside it a locked one: its passphrase is new each run, and the agent has no way to ask
  for it, as in a batch run without a terminal.

Everything lies in one private directory (mode 0700) that the crash record names, with the
agent's process, so that the sweep of a later run removes what a killed one left.
"""
import contextlib
import os
import secrets
import shutil
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from support import fs, procs

_RUN_TIMEOUT_S = 60
# The most throwaway_keys() may take: its steps (two of openssl, two gpg keys, two listings of
# their fingerprints) one after the other, each bounded.
MAKING_S = 6 * _RUN_TIMEOUT_S
SIGNER_NAME = "Morvane test signer"
# How long an agent asked to end is given to end before it is stopped (it ends in moments).
AGENT_END_S = 10


@dataclass(frozen=True)
class Keys:
    home: Path           # the private directory that holds all of it
    certificate: Path    # PEM: the certificate alone, the CA file of a verification
    pkcs12: Path         # the certificate and its key
    password_file: Path  # the PKCS#12 file's password, one line
    password: str = field(repr=False)  # (throwaways, but kept out of the logs all the same)
    gnupghome: Path
    gpg_key: str         # the GnuPG key's fingerprint
    locked_gpg_key: str  # the fingerprint of a key that the agent cannot unlock
    locked_passphrase: str = field(repr=False)

    def gpg_env(self, base=None):
        environment = dict(os.environ if base is None else base)
        environment["GNUPGHOME"] = str(self.gnupghome)
        return environment

    def signing_env(self, base=None, code=True, sums=True):
        """The environment of a release signed with these keys (both signatures, or one)."""
        environment = self.gpg_env(base)
        if code:
            environment["MORVANE_SIGN_PKCS12"] = str(self.pkcs12)
            environment["MORVANE_SIGN_PASSWORD_FILE"] = str(self.password_file)
        if sums:
            environment["MORVANE_GPG_KEY"] = self.gpg_key
        return environment


def _run(argv, **kwargs):
    return procs.run(argv, timeout_s=_RUN_TIMEOUT_S, capture_output=True, **kwargs)


def new_password():
    # URL-safe letters with a blank inside: one line of a file, and written as it is in the
    # traces of command lines that the checks search for it.
    text = secrets.token_urlsafe(18)
    return text[:9] + " " + text[9:]


def _make_certificate(home, password):
    key, certificate = home / "signer.key", home / "signer.crt"
    pkcs12, password_file = home / "signer.p12", home / "password"
    password_file.write_text(password + "\n", encoding="ascii")
    _run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
          "-subj", f"/CN={SIGNER_NAME}", "-keyout", key, "-out", certificate,
          "-addext", "basicConstraints=critical,CA:FALSE",
          "-addext", "keyUsage=critical,digitalSignature",
          "-addext", "extendedKeyUsage=codeSigning"])
    _run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", certificate, "-out", pkcs12,
          "-passout", f"file:{password_file}"])
    key.unlink()
    return certificate, pkcs12, password_file


def agents_of(gnupghome):
    """The gpg-agent processes that serve `gnupghome`."""
    return procs.matching(lambda process: process.name() == "gpg-agent"
                          and str(gnupghome) in process.cmdline())


def _fingerprint(environment, user_id):
    listing = _run(["gpg", "--batch", "--with-colons", "--list-secret-keys", "--", user_id],
                   env=environment, text=True).stdout
    return next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))


def _make_gpg_keys(gnupghome, record, locked_passphrase):
    gnupghome.mkdir(mode=0o700)
    # No pinentry: a key that needs its passphrase cannot be used, and nothing ever waits on
    # a terminal.
    (gnupghome / "gpg-agent.conf").write_text(f"pinentry-program {shutil.which('false')}\n")
    environment = {**os.environ, "GNUPGHOME": str(gnupghome)}
    _run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key",
          "Morvane test signer <release-test@invalid>", "ed25519", "sign", "1d"],
         env=environment)
    # The agent that key generation started, for a sweep if this run is killed.
    for agent in agents_of(gnupghome):
        record.add_proc(agent.pid)
    _run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase-fd", "0",
          "--quick-gen-key", "Morvane locked signer <release-test-locked@invalid>", "ed25519",
          "sign", "1d"], env=environment, input=(locked_passphrase + "\n").encode())
    return (_fingerprint(environment, "release-test@invalid"),
            _fingerprint(environment, "release-test-locked@invalid"))


def end_agent(gnupghome):
    """Ends the gpg-agent of `gnupghome` and waits for its end. gpgconf returns once the agent
    has taken the request, not once it has ended, and an agent that is ending has no command
    line any more: the agents are named by identity before they are asked to end, and what of
    them has not ended within AGENT_END_S is stopped."""
    agents = procs.identities(agents_of(gnupghome))
    _run(["gpgconf", "--homedir", gnupghome, "--kill", "all"], check=False)
    left = procs.wait_ended(agents, AGENT_END_S)
    # And one that took no request (or was started meanwhile) and so still has its line.
    left += [ident for ident in procs.identities(agents_of(gnupghome)) if ident not in left]
    procs.stop_tree(left, grace_s=2)


@contextlib.contextmanager
def throwaway_keys(record):
    """Keys for one run; removed, with the agent, when the block ends."""
    home = Path(tempfile.mkdtemp(prefix="morvane-signing."))
    record.add_dir(home)
    gnupghome = home / "gnupg"
    try:
        os.chmod(home, 0o700)
        password = new_password()
        certificate, pkcs12, password_file = _make_certificate(home, password)
        locked_passphrase = new_password()
        gpg_key, locked_gpg_key = _make_gpg_keys(gnupghome, record, locked_passphrase)
        yield Keys(home, certificate, pkcs12, password_file, password, gnupghome, gpg_key,
                   locked_gpg_key, locked_passphrase)
    finally:
        if gnupghome.exists():
            end_agent(gnupghome)
        fs.remove_tree(home)
