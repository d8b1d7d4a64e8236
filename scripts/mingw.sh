#!/usr/bin/env bash
# Cross-builds the Windows console layer with mingw-w64 (tests/windows) and
# runs its tests under wine, so the code behind the default output and the
# console detection on Windows keeps compiling and its parser keeps passing.
# Installs the cross compiler and wine when missing (scripts/setup.sh --windows).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --windows
build=$PWD/build/mingw
cmake -S tests/windows -B "$build" -G Ninja --toolchain "$PWD/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build" -j "$(nproc)"
# A private wine prefix inside the build tree, made quietly on first use.
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
ctest --test-dir "$build" --output-on-failure
