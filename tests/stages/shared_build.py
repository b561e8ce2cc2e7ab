"""The trees that several stages use, built once before they start: build/native (the unit
tests) and of build/win what the world and the end-to-end stages run (morvane.exe and the
tunnel words' program; the Windows-side stages build trees of their own). A lock keeps two runs
in one checkout from building a tree at the same time.

    python3 -m stages.shared_build KIND...   (native, win)
"""
import fcntl
import sys

from support import build
from support.paths import BUILD
from . import body, children

# Each tree, and the targets of it that the stages use (None: all).
KINDS = {"native": None, "win": ("morvane", "morvane_tunnel_words")}


def run(kinds):
    unknown = sorted(set(kinds) - set(KINDS))
    if unknown:
        print(f"not a shared tree: {', '.join(unknown)}", file=sys.stderr)
        return 2
    BUILD.mkdir(parents=True, exist_ok=True)
    with open(BUILD / ".shared-build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for kind in kinds:
            print(f"--- {kind}", flush=True)
            tree = build.configure(kind)
            build.build(tree, target=KINDS[kind], jobs=children.jobs(), log=sys.stdout)
    return 0


if __name__ == "__main__":
    body.main(lambda: run(sys.argv[1:]))
