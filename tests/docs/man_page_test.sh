#!/usr/bin/env bash
# The man page against the program: every option of the usage listing that
# `rapt -h` prints has an entry in OPTIONS with its value type (none for a
# switch), help text and default exactly as printed, the page names no option the program lacks and
# no other version than the banner, and it renders without a single warning.
# Usage: man_page_test.sh <rapt binary> <man page>
set -euo pipefail
rapt=$1
page=$2

usage=$("$rapt" -h 2>&1 >/dev/null)
banner=$("$rapt" -h 2>/dev/null)
failed=0

# The page's header names the version the banner prints.
version=$(sed -n 's/^\[rapt\] \[ver:\(.*\)\]$/\1/p' <<<"$banner")
if ! grep -q "^\.TH RAPT 1 [0-9-]* \"rapt $version\"" "$page"; then
  echo "man page: its .TH line does not name rapt $version, the version of the banner: $banner" >&2
  failed=1
fi
declare -A listed=()
name=""
while IFS= read -r line; do
  if [[ $line =~ ^\ \ -([A-Za-z0-9_-]+)(\ ([a-z]+))?$ ]]; then
    name=${BASH_REMATCH[1]}
    type=${BASH_REMATCH[3]}
    continue
  fi
  [[ -n $name ]] || continue
  help=${line#"${line%%[![:space:]]*}"}  # the help line without its indent
  listed[$name]=1
  # In roff every dash of the option is a minus sign: \-limit\-rate.
  roff=${name//-/\\-}
  if [[ -n $type ]]; then
    tag=".BI \\-$roff \" $type\""
  else
    tag=".B \\-$roff"
  fi
  # The tag line, then the help line exactly as -h prints it.
  if ! awk -v tag="$tag" -v help="$help" \
    'prev == tag && $0 == help { found = 1 } { prev = $0 } END { exit !found }' "$page"; then
    echo "man page: no entry for -$name${type:+ $type} with the text: $help" >&2
    failed=1
  fi
  name=""
done <<<"$usage"

if ((${#listed[@]} == 0)); then
  echo "man page: no option found in the usage listing:" >&2
  echo "$usage" >&2
  exit 1
fi

# Entries for options the program does not have (-h is the parser's own):
# the tag lines of OPTIONS, each right after a .TP.
while IFS= read -r documented; do
  if [[ -z ${listed[$documented]:-} ]]; then
    echo "man page: documents -$documented, which rapt -h does not list" >&2
    failed=1
  fi
done < <(awk '/^\.SH / { options = ($2 == "OPTIONS") }
  options && prev == ".TP" && match($0, /^\.BI? \\-([A-Za-z0-9_]|\\-)+( "|$)/) {
    name = substr($0, 1, RLENGTH); sub(/^\.BI? \\-/, "", name); sub(/ "$/, "", name)
    gsub(/\\-/, "-", name); print name
  }
  { prev = $0 }' "$page")

# The page is UTF-8 (it quotes the program's Chinese messages), as man-db
# hands it to groff through preconv.
warnings=$(groff -k -Tutf8 -ww -z -man "$page" 2>&1 || echo "groff failed")
if [[ -n $warnings ]]; then
  echo "man page: groff warns:" >&2
  echo "$warnings" >&2
  failed=1
fi
exit "$failed"
