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
        with open(log, "ab") as out:
            with self._lock:
                if self._stopping:
                    raise Stopped()
                child = procs.spawn(argv, record=self._record, cwd=cwd, env=env,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
                self._running[child.pid] = procs.identity(child.pid)
            try:
                status = child.wait(timeout=timeout_s)
            except subprocess.TimeoutExpired:
                out.write(f"\n*** stopped after {timeout_s} s: {argv}\n".encode())
                procs.stop_popen(child)
                status = None
            finally:
                with self._lock:
                    del self._running[child.pid]
        if self._stopping:
            raise Stopped()
        return status

    def stop_all(self, grace_s=5.0):
        """From now on no command starts; those that run are stopped with their trees."""
        with self._lock:
            self._stopping = True
            running = [ident for ident in self._running.values() if ident is not None]
        procs.stop(running, grace_s=grace_s)
