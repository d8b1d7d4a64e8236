#!/usr/bin/env bash
# The Windows build of rapt, step by step: x86_64 Windows programs made with
# Debian's mingw-w64 cross compiler (cmake/mingw-w64.cmake), run under wine.
#
# Usage: scripts/windows.sh [step...]   (default: deps)
#   deps    builds the third-party libraries a Windows rapt links statically,
#           from Debian's source packages, into a prefix in the user's cache;
#           a prefix that is complete already is only named. Prints the
#           prefix on standard output, progress on standard error.
#   prefix  prints the prefix deps builds into, without building it.
#   build   deps, then configures and builds the tree for Windows
#           (the `windows` preset, in build/windows).
#   test    runs the Windows build's tests under wine through CTest, in a
#           wine prefix of their own inside the build tree.
#   release deps, then the rapt.exe that ships: the `windows-release` preset
#           (optimised, the program alone), in build/windows-release.
#   package release, then build/windows-release/rapt-<version>-win64.zip:
#           rapt.exe stripped, README.md and the licences of the libraries
#           it holds (the prefix's licenses/).
#   e2e     package, then the released rapt.exe under wine against nginx on
#           127.0.0.1 (tests/e2e/windows, a Linux program built in the dev
#           preset's tree), in the test prefix with a stand-in for cmd.exe.
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL bound the jobs of
# build and test; without them, one per processor this process may use.
# Must run as root (or through sudo): it installs what is missing
# (scripts/setup.sh --windows) and, when apt knows no deb-src entry, adds one
# for Debian's archive.
#
# The prefix: ${XDG_CACHE_HOME:-$HOME/.cache}/rapt-windows/<key>, where <key>
# is curl_<version>-nghttp2_<version>-gcc_<version>-<hash>: the source
# packages' versions,
# then 12 hex digits of a SHA-256 over those versions, the cross toolchain's
# package versions, the functions below that fetch and build (as bash prints
# them, so comments do not count), cmake/mingw-w64.cmake and the patches in
# scripts/windows/patches. Changing any of them gives a new prefix; a clean
# clone on the same machine finds the old one. Inside it:
#   include/{curl,nghttp2}/   the libraries' headers
#   include/backtrace.h       libbacktrace's header (with backtrace-supported.h)
#   lib/libcurl.a lib/libnghttp2.a lib/libbacktrace.a
#   lib/cmake/CURL/           curl's CMake package (CURL::libcurl)
#   rapt-windows.cmake        a CMake initial-cache script for `cmake -C`:
#                             what a Windows rapt build needs to link them
#   licenses/                 the licences of what a static rapt.exe holds
#   versions.txt              what the prefix was built from
#   .complete                 written last; without it the prefix is rebuilt
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
checkout=$PWD

SUDO=
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi

cache=${XDG_CACHE_HOME:-$HOME/.cache}/rapt-windows
patches=$checkout/scripts/windows/patches
# The toolchain packages whose versions go into the key: the compilers, the
# Windows headers and import libraries, the binutils, and CMake.
toolchain_packages=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
                    binutils-mingw-w64-x86-64 cmake)

log() { echo "windows: $*" >&2; }
die() { log "$*"; exit 1; }

have_deb_src() {
  grep -Eqs '^[[:space:]]*deb-src[[:space:]]|^Types:.*deb-src' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}

# apt-get source needs a deb-src entry, which Debian 12 images lack. The new
# one names the same archives, suites, components and key as the deb entries
# of Debian's own list, in a file of its own; apt's lists are refreshed only
# when it was added, or when they have never been fetched for it.
ensure_deb_src() {
  if ! have_deb_src; then
    local file
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
      file=/etc/apt/sources.list.d/rapt-deb-src.sources
      awk 'BEGIN { RS = "" }
        {
          n = split($0, line, "\n"); keep = 0; out = ""
          for (i = 1; i <= n; i++) {
            if (line[i] ~ /^#/) continue
            if (line[i] ~ /^Types:/) {
              if ((" " line[i] " ") ~ / deb /) keep = 1
              line[i] = "Types: deb-src"
            }
            out = out line[i] "\n"
          }
          if (keep) printf "%s%s", (stanzas++ ? "\n" : ""), out
        }' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$file.new" >/dev/null
    else
      file=/etc/apt/sources.list.d/rapt-deb-src.list
      sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list | $SUDO tee "$file.new" >/dev/null
    fi
    [[ -s $file.new ]] || { $SUDO rm -f "$file.new"; die "no Debian deb entry to make a deb-src entry from"; }
    $SUDO mv "$file.new" "$file"
    log "added $file; apt-get update"
    $SUDO apt-get update -qq
  elif [[ -z $(apt-cache showsrc --only-source curl 2>/dev/null) ]]; then
    log "no source lists fetched yet; apt-get update"
    $SUDO apt-get update -qq
  fi
}

# The newest version of a source package the archive offers, which is the one
# apt-get source fetches unless told.
source_version() {
  local best="" v
  while read -r v; do
    if [[ -z $best ]] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p')
  [[ -n $best ]] || die "apt knows no source package $1"
  echo "$best"
}

# Sets curl_version, nghttp2_version, versions (the text of versions.txt) and
# prefix. Installs the toolchain first: its versions are part of the key.
resolve() {
  scripts/setup.sh --windows >&2
  ensure_deb_src
  curl_version=$(source_version curl)
  nghttp2_version=$(source_version nghttp2)
  # libbacktrace comes from the sources of the GCC the cross compiler is.
  gcc_package=gcc-$(x86_64-w64-mingw32-gcc-posix -dumpversion | cut -d. -f1 | cut -d- -f1)
  gcc_version=$(source_version "$gcc_package")
  versions="source curl $curl_version
source nghttp2 $nghttp2_version
source $gcc_package $gcc_version
$(dpkg-query -W -f='toolchain ${Package} ${Version}\n' "${toolchain_packages[@]}")"
  local hash
  hash=$({
    echo "$versions"
    declare -f fetch_sources cmake_cross build_nghttp2 build_curl build_libbacktrace collect_licenses \
      write_cmake_fragment
    echo "toolchain file"
    cat cmake/mingw-w64.cmake
    for p in "$patches"/*.patch; do
      echo "patch ${p##*/}"
      cat "$p"
    done
  } | sha256sum | cut -c1-12)
  prefix=$cache/curl_${curl_version//:/_}-nghttp2_${nghttp2_version//:/_}-gcc_${gcc_version//:/_}-$hash
}

# Runs a command with its output in $work/logs/<name>.log; on failure shows
# the log's end.
run_logged() {
  local name=$1
  shift
  if ! "$@" >"$work/logs/$name.log" 2>&1; then
    tail -n 40 "$work/logs/$name.log" >&2
    die "$name failed; its log: $work/logs/$name.log"
  fi
}

# The exact versions resolve() chose, unpacked with Debian's patches applied,
# then ours (scripts/windows/patches/<package>-*.patch). As root, apt's
# download sandbox user could not write into the scratch folder.
fetch_sources() {
  (cd "$work/src" && run_logged fetch apt-get -o APT::Sandbox::User=root source --download-only -q \
    "curl=$curl_version" "nghttp2=$nghttp2_version" "$gcc_package=$gcc_version")
  run_logged unpack-curl dpkg-source -x "$work/src/curl_${curl_version#*:}.dsc" "$work/src/curl"
  run_logged unpack-nghttp2 dpkg-source -x "$work/src/nghttp2_${nghttp2_version#*:}.dsc" "$work/src/nghttp2"
  unpack_libbacktrace
  local p package
  for p in "$patches"/*.patch; do
    package=${p##*/}
    package=${package%%-*}
    [[ -d $work/src/$package ]] || die "patch ${p##*/} is for no package built here"
    run_logged "patch-${p##*/}" patch -d "$work/src/$package" -p1 --forward --batch -i "$p"
  done
}

# cmake_cross CFLAGS ARGS...: configures a release build for Windows that
# installs into the prefix. Source file names (__FILE__) are kept relative to
# the scratch folder, so the libraries hold no path of this machine and come
# out the same for every key.
cmake_cross() {
  local cflags=$1
  shift
  cmake -G Ninja --toolchain "$checkout/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$work/src/= $cflags" -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
}

# nghttp2: the library alone, static. Its configure check finds both
# clock_gettime (winpthreads has it) and GetTickCount64; 1.52.0 then takes the
# clock_gettime code but compiles out the fallback that code calls, leaving
# time_now_sec undefined for whoever links the library. With the check off it
# reads GetTickCount64.
build_nghttp2() {
  run_logged nghttp2-configure cmake_cross "" -S "$work/src/nghttp2" -B "$work/build/nghttp2" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DENABLE_FAILMALLOC=OFF -DENABLE_HTTP3=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
    -DHAVE_CLOCK_GETTIME=OFF
  run_logged nghttp2-build cmake --build "$work/build/nghttp2" -j "$(nproc)"
  run_logged nghttp2-install cmake --install "$work/build/nghttp2"
}

# libcurl: static, HTTP and HTTPS only, TLS through Schannel, HTTP/2 through
# the nghttp2 above (NGHTTP2_STATICLIB: its header would declare the functions
# as DLL imports otherwise). No other optional library: rapt asks for no
# compression, and IDN, PSL and SSH are of no use to it. No CA bundle or
# directory is built in (detection would take the build machine's): Schannel
# verifies against the Windows certificate store unless CURLOPT_CAINFO names a
# file.
build_curl() {
  run_logged curl-configure cmake_cross -DNGHTTP2_STATICLIB -S "$work/src/curl" -B "$work/build/curl" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DENABLE_ARES=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
  run_logged curl-build cmake --build "$work/build/curl" -j "$(nproc)"
  run_logged curl-install cmake --install "$work/build/curl"
}

# libbacktrace alone out of GCC's sources: Debian's orig tarball holds the
# upstream tarball, from which only libbacktrace/, include/ (the DWARF
# headers it reads with) and the top-level build-system files are taken:
# unpacking and patching the whole of GCC would cost a minute and 1 GiB for
# no other use. Debian's GCC patches touch nothing of libbacktrace's that a
# PE/COFF build compiles.
unpack_libbacktrace() {
  local upstream=${gcc_version#*:}
  upstream=${upstream%-*}
  local outer=$gcc_package-$upstream inner=gcc-$upstream
  run_logged unpack-gcc-outer tar -xzf "$work/src/${gcc_package}_$upstream.orig.tar.gz" -C "$work/src" \
    "$outer/$inner-dfsg.tar.xz"
  mkdir -p "$work/src/gcc"
  run_logged unpack-gcc tar -xJf "$work/src/$outer/$inner-dfsg.tar.xz" -C "$work/src/gcc" \
    --strip-components=1 --wildcards "$inner/libbacktrace/*" "$inner/include/*" "$inner/config/*" \
    "$inner/config.guess" "$inner/config.sub" "$inner/install-sh" "$inner/ltmain.sh" \
    "$inner/missing" "$inner/mkinstalldirs" "$inner/config-ml.in" "$inner/compile" "$inner/depcomp" \
    "$inner/ar-lib" "$inner/test-driver" "$inner/move-if-change" "$inner"/*.m4
  rm -rf "${work:?}/src/$outer"
}

# libbacktrace: the reader of the DWARF debug information that scribe's stack
# traces name functions, files and lines with (DbgHelp cannot read what GCC
# writes). Its configure finds PE/COFF and threads. It has no install rule of
# its own inside GCC's tree, so the archive and headers are copied.
build_libbacktrace() {
  mkdir -p "$work/build/libbacktrace"
  (cd "$work/build/libbacktrace" &&
    run_logged libbacktrace-configure "$work/src/gcc/libbacktrace/configure" \
      --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
      CFLAGS="-O2 -ffile-prefix-map=$work/src/=" --disable-shared --enable-static &&
    run_logged libbacktrace-build make -j "$(nproc)")
  install -m 644 "$work/build/libbacktrace/.libs/libbacktrace.a" "$prefix/lib/"
  install -m 644 "$work/src/gcc/libbacktrace/backtrace.h" \
    "$work/build/libbacktrace/backtrace-supported.h" "$prefix/include/"
}

# What a static rapt.exe holds besides rapt: libcurl, nghttp2, the mingw-w64
# runtime with winpthreads, and GCC's libgcc, libstdc++ and libbacktrace
# (libbacktrace under its own BSD licence, the others under the GCC Runtime
# Library Exception, which the GCC file includes).
collect_licenses() {
  local dir=$prefix/licenses
  mkdir -p "$dir"
  cp "$work/src/curl/COPYING" "$dir/curl.txt"
  cp "$work/src/nghttp2/COPYING" "$dir/nghttp2.txt"
  cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$dir/mingw-w64.txt"
  cp /usr/share/doc/gcc-mingw-w64-base/copyright "$dir/gcc-runtime.txt"
  # GCC 12's libbacktrace keeps its licence in each file's opening comment.
  sed -n '1,/\*\//p' "$work/src/gcc/libbacktrace/backtrace.h" >"$dir/libbacktrace.txt"
  cat >"$dir/README.txt" <<EOF
Licences of the libraries linked into rapt.exe:
  curl.txt         libcurl $curl_version (Debian source package curl)
  nghttp2.txt      libnghttp2 $nghttp2_version (Debian source package nghttp2)
  mingw-w64.txt    the mingw-w64 C runtime start-up code and winpthreads
  gcc-runtime.txt  libgcc and libstdc++, with the GCC Runtime Library Exception
  libbacktrace.txt libbacktrace ($gcc_package $gcc_version)
EOF
}

write_cmake_fragment() {
  cat >"$prefix/rapt-windows.cmake" <<EOF
# Written by scripts/windows.sh deps. An initial-cache script: configure a
# Windows build with
#   cmake --toolchain cmake/mingw-w64.cmake -C <this file> ...
# find_package(CURL) then loads curl's own package from here: the imported
# target CURL::libcurl carries CURL_STATICLIB, the headers, libnghttp2.a and
# the Windows libraries below. Code that includes nghttp2's header itself
# needs NGHTTP2_STATICLIB too.
set(RAPT_WINDOWS_PREFIX "$prefix" CACHE PATH "third-party libraries for Windows")
set(CURL_DIR "$prefix/lib/cmake/CURL" CACHE PATH "curl's CMake package")
set(RAPT_WINDOWS_DEFINITIONS "CURL_STATICLIB;NGHTTP2_STATICLIB" CACHE STRING
    "definitions for code that includes curl's or nghttp2's headers")
set(RAPT_WINDOWS_SYSTEM_LIBS "ws2_32;winmm;advapi32;crypt32;bcrypt" CACHE STRING
    "the Windows libraries libcurl needs")
set(RAPT_BACKTRACE_INCLUDE_DIR "$prefix/include" CACHE PATH "where backtrace.h is")
set(RAPT_BACKTRACE_LIBRARY "$prefix/lib/libbacktrace.a" CACHE FILEPATH "libbacktrace, static")
EOF
}

step_deps() {
  resolve
  if [[ -f $prefix/.complete ]]; then
    log "deps: built already"
    echo "$prefix"
    return
  fi
  mkdir -p "$cache"
  # One build per key at a time; a second run waits and then finds it done.
  exec 9>"$prefix.lock"
  flock 9
  if [[ -f $prefix/.complete ]]; then
    log "deps: built meanwhile"
    echo "$prefix"
    return
  fi
  work=$prefix.work
  rm -rf "$prefix" "$work"
  mkdir -p "$work/src" "$work/logs" "$prefix"
  local start=$SECONDS

  log "deps: fetching curl $curl_version, nghttp2 $nghttp2_version and $gcc_package $gcc_version"
  fetch_sources
  log "deps: fetched and unpacked ($((SECONDS - start)) s)"

  build_nghttp2
  log "deps: nghttp2 built ($((SECONDS - start)) s)"
  build_curl
  log "deps: curl built ($((SECONDS - start)) s)"
  build_libbacktrace
  log "deps: libbacktrace built ($((SECONDS - start)) s)"
  collect_licenses
  write_cmake_fragment
  echo "$versions" >"$prefix/versions.txt"
  touch "$prefix/.complete"
  rm -rf "$work"
  log "deps: done in $((SECONDS - start)) s"
  echo "$prefix"
}

step_prefix() {
  resolve
  echo "$prefix"
}

build=$checkout/build/windows

# The preset holds everything but the prefix, which only this script knows.
step_build() {
  local deps
  deps=$(step_deps)
  cmake --preset windows -C "$deps/rapt-windows.cmake" >/dev/null
  cmake --build --preset windows -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}

# The wineserver is started first and stopped afterwards: started by the
# first test instead, it would hold CTest's output pipes open after the last
# one. A new wine prefix says it is Windows 7; the console layer and the tests
# expect Windows 10.
step_test() {
  [[ -d $build ]] || die "no Windows build in $build: run scripts/windows.sh build first"
  wine_up
  ctest --preset windows -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
}

release=$checkout/build/windows-release

step_release() {
  local deps
  deps=$(step_deps)
  cmake --preset windows-release -C "$deps/rapt-windows.cmake" >/dev/null
  cmake --build --preset windows-release -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}

version() { sed -n 's/^project(rapt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt; }

# The zip's folder: what a user unpacks.
staged() { echo "$release/rapt-$(version)-win64"; }

step_package() {
  step_release
  local deps stage zip
  deps=$(step_deps)
  stage=$(staged)
  zip=$stage.zip
  rm -rf "$stage" "$zip"
  mkdir -p "$stage/licenses"
  x86_64-w64-mingw32-strip -o "$stage/rapt.exe" "$release/cmd/quayc/rapt.exe"
  cp README.md "$stage/README.md"
  cp "$deps"/licenses/* "$stage/licenses/"
  # Fixed times and order: the same tree gives the same zip.
  find "$stage" -exec touch -d @0 {} +
  (cd "$release" && find "${stage##*/}" -type f | LC_ALL=C sort |
    TZ=UTC zip -q -X -D -@ "${zip##*/}")
  log "package: $zip ($(du -h "$zip" | cut -f1))"
}

# The wineserver is started first and stopped when the script ends (see
# step_test); the prefix says Windows 10.
wine_up() {
  export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  # Fails when a server of this prefix is running already, which is as good.
  wineserver -p >/dev/null 2>&1 || true
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  if [[ ! -f $WINEPREFIX/.rapt-win10 ]]; then
    log "making the wine prefix (Windows 10)"
    winecfg -v win10 >/dev/null 2>&1
    touch "$WINEPREFIX/.rapt-win10"
  fi
  # The prefix's service processes (services.exe, winedevice.exe, ...)
  # start with the first program and inherit its standard streams; started
  # by a test, they would hold that test's output pipes open and CTest would
  # wait for them until its timeout. Started here, they hold the null device.
  /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
  # wine's cmd.exe prints a banner no Windows prints; console detection reads
  # the stand-in's instead.
  if [[ -f $build/tests/support/cmd_ver.exe ]]; then
    cp "$build/tests/support/cmd_ver.exe" "$WINEPREFIX/drive_c/windows/system32/cmd.exe"
  fi
}

step_e2e() {
  step_package
  [[ -d $build ]] || die "no Windows build in $build: run scripts/windows.sh build first"
  wine_up
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target windows_e2e_test -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
  RAPT_EXE=$(staged)/rapt.exe "$checkout/build/dev/tests/e2e/windows_e2e_test"
}

(($# > 0)) || set -- deps
for step in "$@"; do
  case $step in
    deps) step_deps ;;
    prefix) step_prefix ;;
    build) step_build ;;
    test) step_test ;;
    release) step_release ;;
    package) step_package ;;
    e2e) step_e2e ;;
    *) die "unknown step '$step' (steps: deps, prefix, build, test, release, package, e2e)" ;;
  esac
done
