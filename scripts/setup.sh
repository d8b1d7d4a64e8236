#!/usr/bin/env bash
# Installs every Debian package rapt needs to build, test and benchmark.
# Idempotent: asks apt only for what is missing, and runs `apt-get update`
# only when something is missing. Must run as root (or through sudo).
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config git
  # libraries
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libboost-stacktrace-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # test servers and tools
  nginx-light libcpp-httplib-dev openssl
  # fuzzing and sanitizer runtimes for clang
  clang libclang-rt-14-dev
)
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
