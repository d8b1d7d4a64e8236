#!/usr/bin/env bash
# Installs every Debian package rapt needs to build, test, package and
# benchmark. With --windows, also the cross compiler and wine for the Windows
# builds (scripts/mingw.sh, scripts/windows.sh); further arguments are more
# packages.
# Idempotent: asks apt only for what is missing, and runs `apt-get update`
# only when something is missing. Must run as root (or through sudo).
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config git
  # libraries
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libboost-stacktrace-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # test servers and tools
  nginx-light haproxy openssl
  # the manual page's checks, and the Debian package (cpack's dependency
  # computation needs dpkg-shlibdeps and file)
  groff-base man-db dpkg-dev file
  # fuzzing and sanitizer runtimes for clang
  clang libclang-rt-14-dev
)
if [[ ${1:-} == --windows ]]; then
  shift
  # The posix flavour: rapt uses std::thread. GoogleTest is built from its
  # sources for Windows. wine brings winecfg, wineboot and wineserver beside
  # wine64's loader.
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix googletest wine64 wine zip)
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
echo "setup: installing ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
