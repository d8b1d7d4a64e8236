#!/usr/bin/env bash
# The layer checker on small fixture trees, one planted fault each, so a
# checker that stops seeing violations fails here; then on the real tree.
# Usage: check_layers_test.sh <check_layers.sh> <source root> <package>...
set -euo pipefail
checker=$1
source_root=$2
shift 2

work=$(mktemp -d "${TMPDIR:-/tmp}/rapt-layers-XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

# A tree of three packages, lowest first: low, mid, mid/top (nested, as
# util/scribe/relay/terminal sits inside util/scribe/relay).
fixture() {
  local tree=$work/$1
  mkdir -p "$tree/low" "$tree/mid/top" "$tree/tests"
  printf '#pragma once\n' >"$tree/low/low.h"
  printf '#pragma once\n#include "low/low.h"\n#include <vector>\n' >"$tree/mid/mid.h"
  printf '#include "mid/mid.h"\n#include "low/low.h"\n' >"$tree/mid/top/top.cpp"
  printf '#pragma once\n' >"$tree/tests/helper.h"
  printf '#include "mid/top/top.h"\n' >"$tree/tests/top_test.cpp"
  touch "$tree/mid/top/top.h"
  echo "$tree"
}

# expect <name> <want: pass|fail> <message to find, or ""> <tree>
expect() {
  local name=$1 want=$2 needle=$3 tree=$4 out rc=0
  out=$("$checker" "$tree" low mid mid/top 2>&1) || rc=$?
  if [[ $want == pass && $rc -ne 0 ]] || [[ $want == fail && $rc -eq 0 ]]; then
    echo "FAIL $name: wanted $want, exit status $rc: $out" >&2
    failed=1
  elif [[ -n $needle && $out != *"$needle"* ]]; then
    echo "FAIL $name: no \"$needle\" in: $out" >&2
    failed=1
  fi
}

expect "legal includes, a test above every layer" pass "" "$(fixture legal)"

tree=$(fixture upward)
printf '#include "mid/mid.h"\n' >>"$tree/low/low.h"
expect "a lower package includes a higher one" fail 'low/low.h:2: low includes "mid/mid.h"' "$tree"

tree=$(fixture nested)
printf '  #  include "mid/top/top.h"\n' >"$tree/mid/mid.cpp"
expect "the outer folder includes its nested, higher package" fail 'mid/mid.cpp:1: mid includes "mid/top/top.h"' "$tree"

tree=$(fixture outside)
printf '#include "tests/helper.h"\n' >"$tree/mid/mid.cpp"
expect "a package includes a test header" fail 'mid includes "tests/helper.h"' "$tree"

tree=$(fixture system)
printf '#include "string.h"\n' >"$tree/low/low.cpp"
expect "a quoted header that is no file of the tree" pass "" "$tree"

# The layers of a command sit in folders inside it, below it: there the
# nested package is the lower one (as cmd/quayc/http is below cmd/quayc).
tree=$work/inner
mkdir -p "$tree/cmd/layer"
printf '#pragma once\n' >"$tree/cmd/layer/layer.h"
printf '#include "cmd/layer/layer.h"\n' >"$tree/cmd/run.cpp"
out=$("$checker" "$tree" cmd/layer cmd 2>&1) || {
  echo "FAIL the command includes its own lower layer: $out" >&2
  failed=1
}
printf '#include "cmd/run.h"\n' >>"$tree/cmd/layer/layer.h"
touch "$tree/cmd/run.h"
if out=$("$checker" "$tree" cmd/layer cmd 2>&1) || [[ $out != *'cmd/layer includes "cmd/run.h"'* ]]; then
  echo "FAIL a layer includes the command above it: $out" >&2
  failed=1
fi

# The real tree keeps the rule.
if ! "$checker" "$source_root" "$@"; then
  echo "FAIL: the source tree breaks the layer rule" >&2
  failed=1
fi
exit "$failed"
