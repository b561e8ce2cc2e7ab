"""A release signed with throwaway keys: morvane.exe with Authenticode, SHA256SUMS with GnuPG,
checked as a user and as a rebuilder check them."""
import re
import shutil
import zipfile

import pytest

from support.checklist import CheckList
from support.paths import REPO

from pe_file import certificate_table, first_section_data
from release_runs import beside_unpacked, sha256sum_check, tool, unpack
from zip_contents import check_zip, entry_names, expected_sums

def verify_exe(world, exe, ca_file=None):
    argv = ["osslsigncode", "verify"]
    if ca_file is not None:
        argv += ["-CAfile", ca_file]
    return tool(argv + ["-in", exe], world.record)


def remove_signature(world, signed, unsigned):
    removed = tool(["osslsigncode", "remove-signature", "-in", signed, "-out", unsigned],
                   world.record)
    assert removed.returncode == 0, removed.stdout + removed.stderr


def gpg_verify(world, signature, sums):
    return tool(["gpg", "--batch", "--status-fd", "1", "--verify", signature, sums],
                world.record, env=world.keys.gpg_env())


@pytest.fixture(scope="module")
def signed_exe(world):
    return world.signed_unpacked / f"morvane-{world.version}" / "morvane.exe"


def test_release_says_what_it_signed_in_one_line_each(world):
    run_ = world.signed.run
    assert run_.last_line == str(REPO / "build" / "release" / f"morvane-{world.version}-win32.zip")
    code = [line for line in run_.output.splitlines() if "signed with Authenticode" in line]
    sums = [line for line in run_.output.splitlines() if "signed by the GnuPG key" in line]
    assert len(code) == 1 and "SHA-256" in code[0] and '"Morvane"' in code[0], run_.output
    assert "no time stamp" in code[0]
    assert sums == [f"release: SHA256SUMS signed by the GnuPG key {world.keys.gpg_key}:"
                    " SHA256SUMS.asc"], run_.output


def test_release_holds_the_zip_the_sums_and_their_signature(world):
    assert world.signed.files() == sorted([world.signed.zip.name, "SHA256SUMS",
                                           "SHA256SUMS.asc"])
    assert world.signed.signature.read_text().startswith("-----BEGIN PGP SIGNATURE-----\n")


def test_osslsigncode_accepts_the_exe_against_the_certificate(world, signed_exe):
    verified = verify_exe(world, signed_exe, world.keys.certificate)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert "Signature verification: ok" in verified.stdout
    digests = re.findall(r"^Message digest algorithm\s*:\s*(\S+)", verified.stdout, re.MULTILINE)
    assert digests and set(digests) == {"SHA256"}, verified.stdout
    assert re.search(r"^\s*Text description: Morvane$", verified.stdout, re.MULTILINE)


def test_osslsigncode_refuses_the_exe_without_that_certificate(world, signed_exe):
    # The system's CA list does not hold the throwaway signer: the check above is the
    # certificate's doing.
    assert verify_exe(world, signed_exe).returncode != 0


def _changed(data, at):
    data = bytearray(data)
    data[at] ^= 0x01
    return bytes(data)


@pytest.mark.parametrize("where", ["dos-stub", "code", "last-byte-before-the-table",
                                   "signature"])
def test_one_changed_byte_fails_the_verification(world, signed_exe, where):
    data = signed_exe.read_bytes()
    table_offset, table_size = certificate_table(data)
    assert table_offset + table_size == len(data)
    at = {"dos-stub": 0x50, "code": first_section_data(data) + 0x20,
          "last-byte-before-the-table": table_offset - 1,
          "signature": table_offset + table_size // 2}[where]
    changed = world.work / f"changed-{where}.exe"
    changed.write_bytes(_changed(data, at))
    verified = verify_exe(world, changed, world.keys.certificate)
    assert verified.returncode != 0, verified.stdout


def test_removing_the_signature_gives_the_exe_as_built(world, signed_exe):
    stripped = world.work / "signature-removed.exe"
    remove_signature(world, signed_exe, stripped)
    assert stripped.read_bytes() == world.signed.built_exe.read_bytes()
    # ... which is the unsigned release's exe, built before from the same sources.
    assert stripped.read_bytes() == world.first.built_exe.read_bytes()
    assert signed_exe.read_bytes() != stripped.read_bytes()


def test_zip_holds_the_signed_exe_the_same_way(world, signed_exe):
    with CheckList("the signed release's zip") as checks:
        check_zip(checks, world.signed.zip, world.version, world.epoch, signed_exe.read_bytes())
    with zipfile.ZipFile(world.first.zip) as unsigned, zipfile.ZipFile(world.signed.zip) as signed:
        for name in entry_names(world.version):
            if name.endswith("morvane.exe"):
                continue
            assert signed.read(name) == unsigned.read(name), name
            assert signed.getinfo(name).date_time == unsigned.getinfo(name).date_time


def test_sha256sums_names_the_zip_the_signed_exe_and_the_exe_as_built(world, signed_exe):
    assert world.signed.sums.read_text() == expected_sums(
        world.signed.zip, world.version, signed_exe.read_bytes(),
        unsigned=world.first.built_exe.read_bytes())


def test_sha256sum_checks_what_a_user_unpacks_ignoring_the_unsigned_line(world):
    folder = beside_unpacked(world.signed, world.work / "signed checked")
    checked = sha256sum_check(folder, world.record, "--ignore-missing")
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert checked.stdout.splitlines() == [f"morvane-{world.version}-win32.zip: OK",
                                           f"morvane-{world.version}/morvane.exe: OK"]
    # Without --ignore-missing the exe as built is looked for and not found.
    plain = sha256sum_check(folder, world.record)
    assert plain.returncode != 0
    assert f"morvane-{world.version}/morvane.exe.unsigned: FAILED open or read" in plain.stdout


def test_sha256sum_checks_all_three_for_a_rebuilder(world):
    folder = beside_unpacked(world.signed, world.work / "signed rebuilder")
    exe = folder / f"morvane-{world.version}" / "morvane.exe"
    remove_signature(world, exe, exe.with_name("morvane.exe.unsigned"))
    checked = sha256sum_check(folder, world.record)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert checked.stdout.count(": OK\n") == 3, checked.stdout


def test_gpg_accepts_the_sums_signature(world):
    verified = gpg_verify(world, world.signed.signature, world.signed.sums)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert re.search(rf"^\[GNUPG:\] VALIDSIG {world.keys.gpg_key} ", verified.stdout,
                     re.MULTILINE), verified.stdout


@pytest.mark.parametrize("where", ["zip-hash", "exe-name", "unsigned-hash"])
def test_one_changed_byte_in_sha256sums_fails_gpg(world, where):
    data = world.signed.sums.read_bytes()
    lines = data.split(b"\n")
    at = {"zip-hash": 5, "exe-name": len(lines[0]) + 1 + 64 + 2 + 3,
          "unsigned-hash": len(lines[0]) + len(lines[1]) + 2 + 10}[where]
    changed = world.work / f"SHA256SUMS changed {where}"
    changed.write_bytes(_changed(data, at))
    verified = gpg_verify(world, world.signed.signature, changed)
    assert verified.returncode != 0
    assert "[GNUPG:] BADSIG" in verified.stdout, verified.stdout


def test_no_secret_in_any_output_command_line_or_file(world):
    # The failures name where the secret was seen, never the secret itself.
    password = world.keys.password
    trace = world.signed.run.trace
    # The trace holds the signer's command line, so it would show the password there.
    assert str(world.keys.pkcs12) in trace and "osslsigncode" in trace
    seen_in = [where for where, text in [("the output", world.signed.run.output),
                                         ("a command line", trace)] if password in text]
    # What the signed run left in the checkout (its output, and under it the build tree), kept
    # before the next release replaced it.
    seen_in += [str(path) for path in world.signed.dir.rglob("*")
                if path.is_file() and not path.is_symlink() and password.encode() in path.read_bytes()]
    assert seen_in == [], "the password was seen in: " + ", ".join(seen_in)


def test_release_tree_keeps_no_signing_work(world):
    assert list(world.signed.tree.glob("release-out.*")) == []


@pytest.mark.parametrize("signs", ["exe-only", "sums-only"])
def test_either_signature_alone(world, signs):
    code = signs == "exe-only"
    env = world.keys.signing_env(code=code, sums=not code)
    env["SOURCE_DATE_EPOCH"] = str(world.epoch)
    run_ = world.spare_release(f"alone-{signs}", env, traced=False)
    assert run_.returncode == 0, run_.output
    lines = run_.output.splitlines()
    assert sum("signed with Authenticode" in line for line in lines) == (1 if code else 0)
    assert sum("signed by the GnuPG key" in line for line in lines) == (0 if code else 1)
    zip_path = run_.out_dir / world.first.zip.name
    assert run_.last_line == str(zip_path)
    folder = unpack(zip_path, world.work / f"alone-{signs}")
    exe = folder / f"morvane-{world.version}" / "morvane.exe"
    if code:
        assert sorted(p.name for p in run_.out_dir.iterdir()) == sorted([zip_path.name,
                                                                         "SHA256SUMS"])
        assert verify_exe(world, exe, world.keys.certificate).returncode == 0
        assert (run_.out_dir / "SHA256SUMS").read_text() == expected_sums(
            zip_path, world.version, exe.read_bytes(), unsigned=world.first.built_exe.read_bytes())
    else:
        # Nothing signed in the zip: it is the unsigned release's, byte for byte.
        assert zip_path.read_bytes() == world.first.zip.read_bytes()
        assert (run_.out_dir / "SHA256SUMS").read_bytes() == world.first.sums.read_bytes()
        verified = gpg_verify(world, run_.out_dir / "SHA256SUMS.asc",
                              run_.out_dir / "SHA256SUMS")
        assert verified.returncode == 0, verified.stdout + verified.stderr
    shutil.rmtree(folder)
