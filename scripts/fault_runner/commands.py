"""The commands of the slots: each written to the run's crash record the moment it starts, in a
session of its own (a Ctrl-C reaches the runner, which stops them in order), and stopped with
its whole tree when the run stops."""
import subprocess
import threading

from support import procs


class Stopped(Exception):
    """The run is being stopped: a slot ends what it does."""


class Commands:
    def __init__(self, record):
        self._record = record
        self._lock = threading.Lock()
        self._running = {}
        self._stopping = False

    def run(self, argv, log, cwd=None, env=None, timeout_s=3600):
        """Runs argv with its output appended to the file `log`; returns its status (None when
        it ran out of time and was stopped). Raises Stopped when the run is being stopped."""
        if self._stopping:
            raise Stopped()
        started = []
        with open(log, "ab") as out:
            try:
                status = procs.run(argv, timeout_s=timeout_s, record=self._record, cwd=cwd, env=env,
                                   check=False, stdout=out, stderr=subprocess.STDOUT,
                                   started=lambda child: self._started(child, started)).returncode
            except subprocess.TimeoutExpired:
                out.write(f"\n*** stopped after {timeout_s} s: {argv}\n".encode())
                status = None
            finally:
                with self._lock:
                    for child in started:
                        self._running.pop(child.pid, None)
        if self._stopping:
            raise Stopped()
        return status

    def _started(self, child, started):
        """Kept for stop_all(); one that starts while the run is being stopped is stopped."""
        with self._lock:
            if self._stopping:
                raise Stopped()
            self._running[child.pid] = child
            started.append(child)

    def stop_all(self, grace_s=5.0):
        """From now on no command starts; those that run are stopped with their trees."""
        with self._lock:
            self._stopping = True
            running = list(self._running.values())
        procs.stop_tree(running, grace_s=grace_s)
