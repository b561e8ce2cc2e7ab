"""The Windows-side tests under Wine against the signed exe from the release zip, and the
image check's acceptance of a certificate table shown to be no wider than a whole one."""
import re
import struct
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from support import wine

from pe_file import certificate_table, security_directory_at
from release_runs import tool

WINDOWS_SIDE_TIMEOUT_S = 900
FIXTURE_WAIT_S = WINDOWS_SIDE_TIMEOUT_S
PE_CHECK_TIMEOUT_S = 120
TABLE_CHECKS = "PeImage.CertificateTableIsAbsentOrAppendedWhole:PeImage.WithinItsSize*"


@pytest.fixture(scope="module")
def windows_side(world):
    return world.windows_side.result(WINDOWS_SIDE_TIMEOUT_S)


def test_the_tests_are_given_the_unpacked_signed_exe(world, windows_side):
    settings = (windows_side.tree / "tests" / "win" / "CTestTestfile.cmake").read_text()
    assert f"MORVANE_EXE={windows_side.exe}" in settings
    assert f"MORVANE_LINK_MAP={windows_side.link_map}" in settings
    assert windows_side.exe.parent.parent == world.signed_unpacked
    offset, size = certificate_table(windows_side.exe.read_bytes())
    assert size > 0 and offset + size == windows_side.exe.stat().st_size


def test_windows_side_tests_pass_against_the_signed_exe(windows_side):
    cases = ElementTree.parse(windows_side.junit).getroot().iter("testcase")
    outcomes = {case.get("name"): case.get("status") for case in cases}
    failed = sorted(name for name, status in outcomes.items() if status != "run")
    assert windows_side.returncode == 0 and not failed, (
        f"failed: {failed}; see {windows_side.log}:\n"
        + windows_side.log.read_text(errors="replace")[-6000:])
    assert "morvane_win_pe_image_tests" in outcomes and len(outcomes) >= 10, outcomes


def _signed(world, unsigned, signed):
    made = tool(["osslsigncode", "sign", "-pkcs12", world.keys.pkcs12,
                 "-readpass", world.keys.password_file, "-h", "sha256", "-n", "Morvane",
                 "-in", unsigned, "-out", signed], world.record)
    assert made.returncode == 0, made.stdout + made.stderr


def _size_budget():
    """The image's size budget, as the image check holds it (tests/win/pe_image_test.cpp)."""
    source = Path(__file__).resolve().parents[1] / "win" / "pe_image_test.cpp"
    found = re.search(r"kSizeBudget = (\d+) \* 1024;", source.read_text())
    assert found, f"no kSizeBudget in {source}"
    return int(found.group(1)) * 1024


def _doctored(world, how, exe):
    """The exe for a case of the image check: the signed one, changed as `how` says."""
    if how == "unsigned-as-built":
        return world.first.built_exe.read_bytes()
    if how == "signed-over-the-budget":
        # 8 bytes more than the budget allows before signing, then signed: the signature may
        # be left out of the count, the image itself may not.
        built = world.first.built_exe.read_bytes()
        grown = world.work / "grown.exe"
        grown.write_bytes(built + bytes(max(0, _size_budget() - len(built)) + 8))
        _signed(world, grown, exe)
        return exe.read_bytes()
    data = world.signed_unpacked.joinpath(f"morvane-{world.version}", "morvane.exe").read_bytes()
    if how == "as-signed":
        return data
    offset, size = certificate_table(data)
    directory = security_directory_at(data)
    data = bytearray(data)
    if how == "bytes-after-the-table":
        data += bytes(8)
    elif how == "table-short-of-the-end":
        struct.pack_into("<I", data, directory + 4, size - 8)
    elif how == "table-not-aligned":
        struct.pack_into("<II", data, directory, offset - 4, size + 4)
    return bytes(data)


# Which image check each case must fail; None: both pass.
IMAGE_CASES = {
    "as-signed": None,
    "unsigned-as-built": None,
    "bytes-after-the-table": "PeImage.CertificateTableIsAbsentOrAppendedWhole",
    "table-short-of-the-end": "PeImage.CertificateTableIsAbsentOrAppendedWhole",
    "table-not-aligned": "PeImage.CertificateTableIsAbsentOrAppendedWhole",
    "signed-over-the-budget": "PeImage.WithinItsSizeAndImportsOnlyWindowsDlls",
}


@pytest.mark.parametrize("how", list(IMAGE_CASES))
def test_image_check_of_the_certificate_table(world, windows_side, how):
    exe = world.work / f"doctored {how}.exe"
    exe.write_bytes(_doctored(world, how, exe))
    program = windows_side.tree / "tests" / "win" / "morvane_win_pe_image_tests.exe"
    env = wine.env(display=world.display)
    env.update(MORVANE_EXE=str(exe), MORVANE_LINK_MAP=str(windows_side.link_map))
    checked = tool(["wine", program, f"--gtest_filter={TABLE_CHECKS}"], world.record,
                   PE_CHECK_TIMEOUT_S, env=env)
    failing = IMAGE_CASES[how]
    if failing is None:
        assert checked.returncode == 0, checked.stdout
        assert "[  PASSED  ] 2 tests." in checked.stdout, checked.stdout
    else:
        assert checked.returncode != 0, checked.stdout
        assert "[  PASSED  ] 1 test." in checked.stdout, checked.stdout
        assert f"[  FAILED  ] {failing}" in checked.stdout, checked.stdout
