"""Every shell file of the checkout (known by its first line, wherever it lies, or by a name
ending in .sh for one that is only sourced) is shellcheck -x clean; a finding fails the file's own row, with the findings in the message."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from support.paths import REPO

SHELLS = re.compile(rb"#!\s*(?:/usr)?/bin/(?:env\s+)?(?:ba|da|k)?sh\b")
SKIPPED_DIRS = {".git", "build", "out", "__pycache__"}


def shell_files(top=REPO):
    found = []
    for directory, subdirs, files in os.walk(top):
        subdirs[:] = sorted(name for name in subdirs
                            if name not in SKIPPED_DIRS and not name.startswith("build"))
        for name in sorted(files):
            path = Path(directory) / name
            if path.is_symlink():
                continue
            with open(path, "rb") as file:
                if SHELLS.match(file.readline()) or name.endswith(".sh"):
                    found.append(path.relative_to(top))
    return found


def test_the_shell_files_are_found():
    # The entry points that stay shell: if none are found, the rows below prove nothing.
    found = {str(path) for path in shell_files()}
    assert {"scripts/install-deps.sh", "scripts/wine-run", ".ci/run", "tests/e2e/peer.sh"} <= found


@pytest.mark.parametrize("path", shell_files(), ids=str)
def test_shellcheck_clean(path):
    assert shutil.which("shellcheck"), "shellcheck is needed (scripts/install-deps.sh installs it)"
    # -P SCRIPTDIR: a "# shellcheck source=" path is read from the file's own folder.
    result = subprocess.run(["shellcheck", "-x", "-P", "SCRIPTDIR", str(path)], cwd=REPO,
                            capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0, f"shellcheck -x {path}:\n{result.stdout}{result.stderr}"
