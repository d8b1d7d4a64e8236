#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through CTest: the
# debug build, then the address + undefined-behaviour sanitizer build and the
# thread-sanitizer build (the end-to-end tests run the sanitizer-built rapt);
# then builds the Debian package, installs it and runs the installed rapt
# (scripts/package.sh --check); cross-builds the tree for Windows and
# runs its tests under wine (scripts/mingw.sh); last replays every fuzz
# target's corpus and fuzzes each briefly (scripts/fuzz.sh).
# Usage: scripts/test.sh [step...]   (default: dev asan tsan package mingw fuzz;
# a step is a configure preset or one of package, mingw, fuzz; FUZZ_SECONDS
# sets the fuzzing time per target, 30 by default)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

run_preset() {
  local preset=$1
  echo "== $preset: configure, build, test" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset" -j "$(nproc)"
}

run_step() {
  case $1 in
    package)
      echo "== package: build, install, run" >&2
      scripts/package.sh --check
      ;;
    mingw)
      echo "== mingw: the Windows build and its tests under wine" >&2
      scripts/mingw.sh
      ;;
    fuzz) scripts/fuzz.sh ;;
    *) run_preset "$1" ;;
  esac
}

steps=("$@")
if ((${#steps[@]} == 0)); then steps=(dev asan tsan package mingw fuzz); fi
for step in "${steps[@]}"; do run_step "$step"; done
