#!/usr/bin/env bash
# Cross-builds the tree for Windows with mingw-w64 and runs its tests under
# wine: the third-party libraries first (built once into the user's cache),
# then the windows preset's build and tests, then the released rapt.exe and
# its zip, run under wine against nginx (scripts/windows.sh says how).
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/windows.sh deps build test e2e
