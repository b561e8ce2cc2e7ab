"""A prefix made from a template: Wine's libraries shared by hard links, everything Wine writes
copied, and nothing that names the template's own server."""
import os

from support import wine


def make_template(top):
    template = top / "template"
    for folder in ("drive_c/windows/system32", "drive_c/windows/syswow64", "drive_c/users/root", "dosdevices"):
        (template / folder).mkdir(parents=True)
    (template / "system.reg").write_text("WINE REGISTRY Version 2\n")
    (template / "user.reg").write_text("WINE REGISTRY Version 2\n")
    (template / "wineserver").write_text("wine-0Abcdef")
    (template / "drive_c/windows/system32/kernel32.dll").write_bytes(b"MZ" + bytes(100))
    (template / "drive_c/windows/syswow64/user32.dll").write_bytes(b"MZ" + bytes(100))
    (template / "drive_c/windows/win.ini").write_text("[windows]\n")
    os.symlink("../drive_c", template / "dosdevices" / "c:")
    return template


def test_a_clone_shares_the_libraries_and_copies_the_rest(tmp_path):
    template = make_template(tmp_path)
    clone = tmp_path / "clone"
    assert wine.clone_prefix(template, clone)
    for shared in ("drive_c/windows/system32/kernel32.dll", "drive_c/windows/syswow64/user32.dll"):
        assert (clone / shared).stat().st_ino == (template / shared).stat().st_ino, shared
    for copied in ("system.reg", "user.reg", "drive_c/windows/win.ini"):
        assert (clone / copied).read_bytes() == (template / copied).read_bytes()
        assert (clone / copied).stat().st_ino != (template / copied).stat().st_ino, copied
    assert os.readlink(clone / "dosdevices" / "c:") == "../drive_c"
    # The template's server is named in it: the clone's programs must start a server of their own.
    assert not (clone / "wineserver").exists()


def test_an_unmade_template_gives_no_clone(tmp_path):
    template = make_template(tmp_path)
    (template / "system.reg").unlink()
    assert not wine.clone_prefix(template, tmp_path / "clone")
    assert not (tmp_path / "clone").exists()


def test_a_prefix_is_made_from_the_template_that_the_environment_names(tmp_path):
    template = make_template(tmp_path)
    made = wine.ensure_prefix(tmp_path / "made", base={wine.TEMPLATE_VARIABLE: str(template)})
    assert (made / "drive_c/windows/system32/kernel32.dll").stat().st_ino == \
        (template / "drive_c/windows/system32/kernel32.dll").stat().st_ino


def test_a_template_not_yet_made_is_made_first_and_then_cloned(tmp_path, monkeypatch):
    # The tests that start first (the longest) must not each boot a whole prefix of their own.
    booted = []
    real_run = wine.subprocess.run

    def fake_run(argv, env=None, **kwargs):
        if argv[0] == "wineboot":
            booted.append(env["WINEPREFIX"])
            made = make_template(tmp_path / "boot")
            os.rename(made, env["WINEPREFIX"])
            return wine.subprocess.CompletedProcess(argv, 0)
        if argv[0] == "wineserver":
            return wine.subprocess.CompletedProcess(argv, 0)
        return real_run(argv, env=env, **kwargs)
    monkeypatch.setattr(wine.subprocess, "run", fake_run)
    template = tmp_path / "template"
    made = wine.ensure_prefix(tmp_path / "made", base={wine.TEMPLATE_VARIABLE: str(template)})
    assert booted == [str(template)]
    assert (made / "drive_c/windows/system32/kernel32.dll").stat().st_ino == \
        (template / "drive_c/windows/system32/kernel32.dll").stat().st_ino
