#!/usr/bin/env python3
"""The release's signatures, made when the environment asks for them (either alone, or both):

  MORVANE_SIGN_PKCS12         a PKCS#12 file with the code-signing certificate and its key:
                              morvane.exe is signed with Authenticode (osslsigncode, SHA-256,
                              program name "Morvane") before it is packed
  MORVANE_SIGN_PASSWORD_FILE  the file whose first line is that file's password
  MORVANE_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp server for that signature
  MORVANE_GPG_KEY             a GnuPG key of the caller's keyring (GNUPGHOME is honoured) that
                              signs SHA256SUMS: SHA256SUMS.asc, armored and detached

The password is read by osslsigncode from its file (-readpass): it is on no command line, and
whatever a failing signer says is shown with the password blotted out. A passphrase of the
GnuPG key is the business of the caller's gpg-agent.

    release_sign.py check   fails, saying why, when a signature asked for cannot be made
                            (a file missing or unreadable, a key the keyring does not hold)
"""
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

PROGRAM_NAME = "Morvane"
_SIGN_TIMEOUT_S = 120


class SigningError(Exception):
    """A signature asked for cannot be made; the text says why, and holds no secret."""


@dataclass(frozen=True)
class CodeSigning:
    pkcs12: Path
    password_file: Path
    timestamp_url: Optional[str]


@dataclass(frozen=True)
class Signing:
    code: Optional[CodeSigning]
    gpg_key: Optional[str]


def from_environment(env=None) -> Signing:
    """What the environment asks for; a setting that makes no sense alone is refused."""
    env = os.environ if env is None else env
    pkcs12 = env.get("MORVANE_SIGN_PKCS12", "")
    password_file = env.get("MORVANE_SIGN_PASSWORD_FILE", "")
    timestamp_url = env.get("MORVANE_SIGN_TIMESTAMP_URL", "")
    code = None
    if pkcs12:
        if not password_file:
            raise SigningError("MORVANE_SIGN_PKCS12 is set but MORVANE_SIGN_PASSWORD_FILE is not:"
                               " the certificate's password is read from that file, and only"
                               " from there")
        code = CodeSigning(Path(pkcs12), Path(password_file), timestamp_url or None)
    elif password_file or timestamp_url:
        raise SigningError("MORVANE_SIGN_PASSWORD_FILE or MORVANE_SIGN_TIMESTAMP_URL is set but"
                           " MORVANE_SIGN_PKCS12 is not: no certificate to sign morvane.exe with")
    return Signing(code, env.get("MORVANE_GPG_KEY", "") or None)


def _readable_file(path, variable):
    if not path.is_file() or not os.access(path, os.R_OK):
        raise SigningError(f"{variable} names {path}, which is not a readable file")


def check(signing: Signing):
    """Fails when a signature asked for cannot be made, before anything is built."""
    if signing.code:
        _readable_file(signing.code.pkcs12, "MORVANE_SIGN_PKCS12")
        _readable_file(signing.code.password_file, "MORVANE_SIGN_PASSWORD_FILE")
    if signing.gpg_key:
        listing = subprocess.run(
            ["gpg", "--batch", "--with-colons", "--list-secret-keys", "--", signing.gpg_key],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=_SIGN_TIMEOUT_S,
            check=False)
        if listing.returncode != 0 or not listing.stdout.startswith("sec:"):
            home = os.environ.get("GNUPGHOME") or "~/.gnupg"
            raise SigningError(f"MORVANE_GPG_KEY is {signing.gpg_key!r}, but the keyring in {home}"
                               " holds no secret key of that id")


def _password(code: CodeSigning):
    """The password, read only to blot it out of what a failing signer says."""
    try:
        with open(code.password_file, encoding="utf-8", errors="replace") as file:
            return file.readline().rstrip("\r\n")
    except OSError:
        return ""


def _blotted(text, secret):
    return text.replace(secret, "<password>") if secret else text


def sign_exe(code: CodeSigning, unsigned: Path, signed: Path) -> str:
    """Signs a copy of `unsigned` into `signed`; returns the line that says what was done."""
    argv = ["osslsigncode", "sign", "-pkcs12", str(code.pkcs12),
            "-readpass", str(code.password_file), "-h", "sha256", "-n", PROGRAM_NAME]
    if code.timestamp_url:
        argv += ["-ts", code.timestamp_url]
    argv += ["-in", str(unsigned), "-out", str(signed)]
    run = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         errors="replace", timeout=_SIGN_TIMEOUT_S, check=False)
    if run.returncode != 0 or not signed.is_file():
        said = _blotted((run.stdout + run.stderr).strip(), _password(code))
        raise SigningError(f"osslsigncode could not sign morvane.exe with {code.pkcs12} (a wrong"
                           f" password in {code.password_file}? a time-stamp server that does"
                           f" not answer?); it said:\n{said}")
    stamp = f"time stamp from {code.timestamp_url}" if code.timestamp_url else "no time stamp"
    return (f"morvane.exe signed with Authenticode: SHA-256, program name \"{PROGRAM_NAME}\","
            f" certificate from {code.pkcs12}, {stamp}")


def remove_signature(signed: Path, unsigned: Path):
    run = subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed),
                          "-out", str(unsigned)], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, errors="replace", timeout=_SIGN_TIMEOUT_S, check=False)
    if run.returncode != 0:
        raise SigningError(f"osslsigncode could not remove the signature of {signed}:\n"
                           f"{(run.stdout + run.stderr).strip()}")


def sign_sums(key: str, sums: Path, signature: Path) -> str:
    """Writes `signature`, an armored detached signature of `sums` by `key`; returns the line
    that says what was done, with the fingerprint of the key that signed."""
    run = subprocess.run(["gpg", "--batch", "--yes", "--status-fd", "1", "--armor",
                          "--detach-sign", "--local-user", key, "--output", str(signature),
                          "--", str(sums)],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         errors="replace", timeout=_SIGN_TIMEOUT_S, check=False)
    created = [line.split() for line in run.stdout.splitlines()
               if line.startswith("[GNUPG:] SIG_CREATED ")]
    if run.returncode != 0 or not created or not signature.is_file():
        raise SigningError(f"gpg could not sign {sums.name} with the key {key!r}; it said:\n"
                           f"{run.stderr.strip()}")
    return f"{sums.name} signed by the GnuPG key {created[0][-1]}: {signature.name}"


def main(argv):
    if argv != ["check"]:
        print("usage: release_sign.py check", file=sys.stderr)
        return 2
    try:
        check(from_environment())
    except (SigningError, OSError, subprocess.SubprocessError) as error:
        print(f"release: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
