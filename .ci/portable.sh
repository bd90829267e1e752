#!/usr/bin/env bash
# The core and its C++ tests on the toolchains besides the system g++ (the code
# stays within standard C++20, with every Linux-only call behind a fallback):
#
#   .ci/portable.sh clang     clang-16 with libc++ 16 (libc++ has no floating-point
#                             std::from_chars: the vendored fast_float stands in)
#   .ci/portable.sh windows   cross-compiled with mingw-w64's POSIX-threads g++,
#                             linked -static, each test run under wine
#
# The Debian packages are installed with apt-get when missing and the script runs as
# root. VENV (default .venv) provides cmake and ninja; DEVELOPER (ON/OFF) as for make.
# WINEPREFIX defaults to a directory outside the work tree (a wine prefix links to
# the whole file system, which a source walk must not enter).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
DEVELOPER=${DEVELOPER:-OFF}
TARGET=${1:?usage: .ci/portable.sh clang|windows}

# Installs those of the Debian packages given that are missing.
need() {
  local package missing=()
  for package in "$@"; do dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package"); done
  [ ${#missing[@]} = 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "portable.sh: missing Debian packages: ${missing[*]}" >&2
    exit 1
  fi
}

cmake="$VENV/bin/cmake"
ninja=$(realpath "$VENV/bin/ninja")
configure() {
  local build=$1
  shift
  "$cmake" -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" -DTALLYFRAME_PYTHON=OFF \
    -DTALLYFRAME_CORE_TESTS=ON -DTALLYFRAME_DEVELOPER="$DEVELOPER" "$@" >/dev/null
  "$cmake" --build "$build"
}

case $TARGET in
  clang)
    need clang-16 libc++-16-dev libc++abi-16-dev
    configure build/core-clang -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
      -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++
    "$VENV/bin/ctest" --test-dir build/core-clang --output-on-failure
    ;;
  windows)
    need gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix wine wine64
    configure build/core-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
    export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/tallyframe-wine}
    # The prefix made once; then one wine server for the whole run, not one started
    # (and the prefix checked) per test.
    [ -d "$WINEPREFIX" ] || wineboot --init >/dev/null 2>&1 || true
    wineserver -p 2>/dev/null || true  # already running: that one serves
    # Wine's services start with the first program and keep its output open; started
    # here, they hold no pipe of ctest's (which would wait for them to the timeout).
    wine cmd /c exit >/dev/null 2>&1 </dev/null || true
    trap 'wineserver -k || true' EXIT
    "$VENV/bin/ctest" --test-dir build/core-windows --output-on-failure
    ;;
  *)
    echo "portable.sh: unknown target $TARGET (clang or windows)" >&2
    exit 2
    ;;
esac
