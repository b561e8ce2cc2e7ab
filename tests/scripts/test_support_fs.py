"""support.fs: the one removal of a tree takes everything in it and stops at another file system;
the checked one leaves a directory that is not root's alone."""
import os
import subprocess

import pytest

from support import fs


def test_a_tree_goes_whole(tmp_path):
    tree = tmp_path / "a tree"
    (tree / "deep" / "er").mkdir(parents=True)
    (tree / "deep" / "er" / "a file").write_text("x")
    os.chmod(tree / "deep", 0o500)  # not writable: rm as root still takes it
    (tree / "link").symlink_to(tmp_path)
    assert fs.remove_tree(tree) and not os.path.lexists(tree)
    assert tmp_path.is_dir()
    assert fs.remove_tree(tmp_path / "never made")


def test_a_tree_stops_at_another_file_system(tmp_path, as_root):
    tree = tmp_path / "tree"
    mounted = tree / "mounted"
    mounted.mkdir(parents=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "morvane-check", str(mounted)], check=True)
    try:
        (mounted / "kept").write_text("x")
        assert not fs.remove_tree(tree)
        assert (mounted / "kept").is_file()
    finally:
        subprocess.run(["umount", str(mounted)], check=True)
    assert fs.remove_tree(tree)


@pytest.mark.parametrize("mode", [0o777, 0o755])
def test_the_checked_removal_leaves_a_directory_open_to_others(tmp_path, as_root, mode, capsys):
    directory = tmp_path / "d"
    directory.mkdir()
    os.chmod(directory, mode)
    removed = fs.remove_dir(directory)
    if mode & 0o022:
        assert not removed and directory.is_dir() and "left alone" in capsys.readouterr().err
    else:
        assert removed and not directory.exists()
