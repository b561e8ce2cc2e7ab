"""Results of the faults, and the run's exit status."""

CAUGHT = "caught"
NOT_CAUGHT = "not caught"
DOES_NOT_APPLY = "does not apply"
DOES_NOT_BUILD = "does not build"
NOT_RUN = "not run"

EXIT_OK = 0
EXIT_SLIPPED = 1  # a fault slipped, an equivalent one was caught, or one did not apply or build
EXIT_UNUSABLE = 2  # a usage error, or the unchanged suite failed: the results do not count


def expected(kind, result):
    """True when a fault's result is what its kind asks for: a fault caught, an equivalent
    change not (one that does not apply, does not build or did not run is neither)."""
    return (kind, result) in (("fault", CAUGHT), ("equivalent", NOT_CAUGHT))


def exit_status(rows, unchanged_failed):
    """rows: (kind, result) of every selected fault."""
    if unchanged_failed:
        return EXIT_UNUSABLE
    return EXIT_OK if all(expected(kind, result) for kind, result in rows) else EXIT_SLIPPED
