#!/usr/bin/env bash
# Builds the native tests (build/native) and the Windows program with its
# Windows-side tests (build/win).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/native -G Ninja >/dev/null
cmake --build build/native
cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
cmake --build build/win
