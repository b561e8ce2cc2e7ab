"""The tail of what a program said, on one line, for a message: of text already read (a part of
a log, a captured output). The tail of a log file is launcher.log_tail(path, lines)."""


def tail(text, lines=3):
    """The last `lines` lines of `text` that hold something (Wine's carriage returns dropped),
    joined by " | "; "" when there is none."""
    shown = [line for line in text.replace("\r", "").splitlines() if line.strip()][-lines:]
    return " | ".join(shown)
