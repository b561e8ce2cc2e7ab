"""When each step of a launch of the end-to-end tests happened, so that their bounds come from
what was measured. A launch marks its steps (ns of the wall clock); each launch prints one line,
and with E2E_TIMINGS=FILE appends one JSON line to FILE. This module's command line sums such
files up:

    E2E_TIMINGS=/path/t.jsonl python3 -m pytest tests/e2e/test_launches.py -k test_launch
    python3 -m support.launch_timings /path/t.jsonl        median, 90th percentile and maximum

The steps, in the order a launch goes through them: "press" and "pressed" (Ok's click or key,
begun and done), "plink" (plink.exe seen under Wine), "console" (plink's console window found;
nothing is typed there), "answer" (the first "y" typed there, for a new host key), "login"
(sshd's "Accepted password"), "session" (sshd's "Starting session"), "listens" (the tunnel first
seen listening), "awaited" (the later of the sleep's end, from the end of the press, and the
tunnel seen listening: what the launcher waits for), "end" (the launcher's end: it has just started the viewer), "window" (the
viewer's window seen) and "colour" (the VNC desktop's colour seen in it).
"""
import json
import os
import statistics
import sys
import time

STEPS = ("press", "pressed", "plink", "console", "answer", "login", "session", "listens", "awaited",
         "end", "window", "colour")
# The spans the bounds of the launches stand on: (name, from step, to step, what it bounds).
SPANS = (
    ("plink-after-press", "press", "plink", "plink started by the launcher"),
    ("login-after-plink", "plink", "login", "plink logged in"),
    ("login-after-answer", "answer", "login", "ANSWER_LOGIN_S"),
    ("session-after-login", "login", "session", "plink's session, with no key pressed"),
    ("listens-after-plink", "plink", "listens", "the launcher's wait past the sleep"),
    ("end-after-awaited", "awaited", "end", "LATE_MS"),
    ("window-after-end", "end", "window", "the wait for the viewer's window"),
    ("colour-after-end", "end", "colour", "the wait for the desktop's colour"),
)


class Timeline:
    """The steps of one launch, each at most once (the first mark counts)."""

    def __init__(self):
        self.marks = {}

    def mark(self, step, ns=None):
        assert step in STEPS, step
        if step not in self.marks:
            self.marks[step] = time.time_ns() if ns is None else ns

    def update(self, marks):
        for step, ns in marks.items():
            if step in STEPS and isinstance(ns, int):
                self.mark(step, ns)

    def relative_ms(self):
        """Each step's ms after the press, in the order of STEPS."""
        start = self.marks.get("press")
        if start is None:
            return {}
        return {step: (self.marks[step] - start) // 1_000_000 for step in STEPS if step in self.marks}

    def line(self, label, **extra):
        shown = ", ".join(f"{step} {ms}" for step, ms in self.relative_ms().items())
        more = "".join(f", {key} {value}" for key, value in extra.items())
        return f"{label} (ms after the press): {shown}{more}; load {os.getloadavg()[0]:.1f}"

    def save(self, path, label, **extra):
        """Appends one JSON line: the label, each step's ms after the press, the load average."""
        entry = {"label": label, "ms": self.relative_ms(), "load": round(os.getloadavg()[0], 1), **extra}
        with open(path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")


def spans_of(entry):
    """Each span of SPANS that the entry has both ends of, in ms."""
    ms = entry.get("ms", {})
    return {name: ms[end] - ms[begin] for name, begin, end, _ in SPANS if begin in ms and end in ms}


def summary(entries):
    """Lines of: span, count, median, 90th percentile, maximum (ms), and the highest load."""
    lines = [f"{len(entries)} launches, load average {min(e['load'] for e in entries):.1f} to "
             f"{max(e['load'] for e in entries):.1f}" if entries else "no launches",
             f"{'span':24} {'n':>4} {'median':>7} {'p90':>7} {'max':>7}  bounds"]
    for name, _, _, bounds in SPANS:
        values = sorted(spans_of(entry)[name] for entry in entries if name in spans_of(entry))
        if not values:
            continue
        p90 = values[min(len(values) - 1, (len(values) * 9) // 10)]
        lines.append(f"{name:24} {len(values):4} {statistics.median(values):7.0f} {p90:7} {values[-1]:7}  {bounds}")
    return lines


def read(paths):
    entries = []
    for path in paths:
        with open(path, encoding="utf-8") as lines:
            entries += [json.loads(line) for line in lines if line.strip()]
    return entries


def main(argv):
    if not argv:
        print(__doc__)
        return 2
    print("\n".join(summary(read(argv))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
