#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through CTest: the
# debug build, then the address + undefined-behaviour sanitizer build and the
# thread-sanitizer build (the end-to-end tests run the sanitizer-built rapt),
# then replays every fuzz target's corpus and fuzzes each briefly.
# Usage: scripts/test.sh [preset...]   (default: dev asan tsan, then fuzzing;
# FUZZ_SECONDS sets the fuzzing time per target, 30 by default)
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

if (($# > 0)); then
  for preset in "$@"; do run_preset "$preset"; done
  exit 0
fi

for preset in dev asan tsan; do run_preset "$preset"; done
scripts/fuzz.sh
