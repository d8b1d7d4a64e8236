#!/usr/bin/env bash
# Builds the Debian package build/package/rapt_<version>_<arch>.deb (package
# preset: release build of the program alone; dependencies computed from the
# binary's shared libraries).
# With --check, then installs it on this machine with apt, as a user would,
# and checks the installed program: `rapt -h`, its manual page, and a real
# download from a throw-away nginx on 127.0.0.1 compared byte for byte; the
# package is removed again at the end. Must run as root (or through sudo).
# Usage: scripts/package.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset package >/dev/null
cmake --build --preset package
rm -f build/package/rapt_*.deb
cpack --preset package >/dev/null
deb=$(ls build/package/rapt_*.deb)
echo "package: $deb" >&2
dpkg-deb --field "$deb" Package Version Architecture Depends >&2

[[ ${1:-} == --check ]] || exit 0

SUDO=
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
if dpkg-query -W -f='${Status}' rapt 2>/dev/null | grep -q 'install ok installed'; then
  echo "package: rapt is installed on this machine already; not checking over it" >&2
  exit 1
fi

source scripts/local_nginx.sh
work=$(mktemp -d /tmp/rapt-package.XXXXXX)
cleanup() {
  local_nginx_stop "$work"
  rm -rf "$work"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -qq rapt >/dev/null 2>&1 || true
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$PWD/$deb" >&2
rapt=$(command -v rapt)
[[ $rapt == /usr/bin/rapt ]] || { echo "package: rapt is $rapt, not /usr/bin/rapt" >&2; exit 1; }

"$rapt" -h 2>"$work/usage" >/dev/null
grep -q '^  -u string$' "$work/usage" || { echo "package: rapt -h lists no -u" >&2; cat "$work/usage" >&2; exit 1; }
# The page as man finds it (docker images may exclude /usr/share/man from
# packages; then the file check says so).
test -f /usr/share/man/man1/rapt.1 || { echo "package: no /usr/share/man/man1/rapt.1" >&2; exit 1; }
test -f /usr/share/doc/rapt/README.md || { echo "package: no /usr/share/doc/rapt/README.md" >&2; exit 1; }
if command -v man >/dev/null; then
  [[ $(man -w rapt) == /usr/share/man/man1/rapt.1* ]] || { echo "package: man does not find rapt" >&2; exit 1; }
  LANG=C.UTF-8 MANWIDTH=80 man rapt >"$work/man.txt" 2>&1
  grep -Eq 'rapt +- +download' "$work/man.txt" ||
    { echo "package: man rapt does not show the page" >&2; cat "$work/man.txt" >&2; exit 1; }
fi

mkdir -p "$work/www" "$work/run"
head -c $((5 << 20)) /dev/urandom >"$work/www/file.bin"
local_nginx_start "$work" "$work/www"
if ! (cd "$work/run" && "$rapt" -u "http://127.0.0.1:$LOCAL_NGINX_PORT/file.bin" -o got.bin -t 3 >"$work/run.log" 2>&1); then
  echo "package: the installed rapt failed" >&2
  cat "$work/run.log" >&2
  exit 1
fi
if ! cmp -s "$work/www/file.bin" "$work/run/got.bin"; then
  echo "package: the installed rapt's copy differs from the served file" >&2
  cat "$work/run.log" >&2
  exit 1
fi
echo "package: installed, rapt -h, man rapt and a 5 MiB download from nginx all work" >&2
