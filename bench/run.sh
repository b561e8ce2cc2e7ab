#!/usr/bin/env bash
# Morvane's benchmark (bench/run.py says what it measures); BENCH_RUNS=N runs of each measure.
set -euo pipefail
exec /usr/bin/python3 "$(dirname -- "${BASH_SOURCE[0]}")/run.py" "$@"
