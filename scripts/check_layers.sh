#!/usr/bin/env bash
# The layer rule: a package includes headers only from itself and from the
# packages below it. Packages are folders, given lowest first (the order of
# RAPT_PACKAGES in CMakeLists.txt); a file belongs to the package of its own
# folder. A quoted include of a file in a higher package, or of any other
# file of the tree (tests/, fuzz/, bench/), from a package's file is a
# violation; files outside the packages are not checked.
# Usage: check_layers.sh <source root> <package>...   (exit 1 on a violation)
set -euo pipefail
root=$1
shift
declare -A rank=()
for i in $(seq 0 $(($# - 1))); do
  package=${*:$((i + 1)):1}
  rank[$package]=$i
done

violations=0
for package in "$@"; do
  own=${rank[$package]}
  while IFS= read -r -d '' file; do
    rel=${file#"$root"/}
    lineno=0
    while IFS= read -r line; do
      lineno=$((lineno + 1))
      [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
      header=${BASH_REMATCH[1]}
      # Only paths from the root name files of the tree; anything else is
      # a system or third-party header.
      [[ -e $root/$header ]] || continue
      dir=${header%/*}
      [[ $header == */* ]] || dir=.
      if [[ -n ${rank[$dir]+set} ]] && ((${rank[$dir]} <= own)); then continue; fi
      echo "$rel:$lineno: $package includes \"$header\" from above or outside its layer" >&2
      violations=$((violations + 1))
    done <"$file"
  done < <(find "$root/$package" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
done

if ((violations > 0)); then
  echo "layers: $violations include(s) break the layer rule" >&2
  exit 1
fi
