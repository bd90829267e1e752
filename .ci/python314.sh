#!/usr/bin/env bash
# The whole suite on Python 3.14 and on its free-threaded build 3.14t (and, with
# TALLYFRAME_PY314_TSAN=1, the free-threading stress test on a 3.14t built with
# ThreadSanitizer). Too long for every CI run: .ci/run does not call it.
#
#   bash .ci/python314.sh                 # build or reuse both interpreters, run the suite on each
#   bash .ci/python314.sh 3.14t           # one of them (3.14, 3.14t, 3.14t-tsan)
#
# Interpreters are built once into TALLYFRAME_PYTHON_PREFIX (default
# /opt/tallyframe-python), one folder per build (3.14, 3.14t, 3.14t-tsan), from
# the orig tarball of Debian's python3.14 source package (a deb-src line for
# Debian unstable is added when missing), or from TALLYFRAME_PYTHON_TARBALL when
# set; as root the build dependencies are installed with apt-get. Where the source
# cannot be had, 3.14 falls back to Debian unstable's binary packages, unpacked
# into the prefix with their own C library (3.14t has no such package). Each build
# gets a virtual environment beside it (venv-<build>) with NumPy's cp314/cp314t
# wheel and the test extras; a peer that does not install there is reported and
# its tests skip. The package is built with the developer flags (warnings are
# errors) under build/py-<build>.
#
# MAKE_JOBS (default 6) caps the interpreter build; CMAKE_BUILD_PARALLEL_LEVEL
# (default 4) the package's.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

PREFIX=${TALLYFRAME_PYTHON_PREFIX:-/opt/tallyframe-python}
MAKE_JOBS=${MAKE_JOBS:-6}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
BUILDS=("$@")
if [ ${#BUILDS[@]} -eq 0 ]; then
  BUILDS=(3.14 3.14t)
  if [ "${TALLYFRAME_PY314_TSAN:-0}" = 1 ]; then BUILDS+=(3.14t-tsan); fi
fi
PEERS=(pycocotools opencv-python-headless faster-coco-eval matplotlib seaborn appdirs
  "dask[distributed]" shapely)
mkdir -p "$PREFIX/src"

say() { printf '== %s\n' "$*"; }

as_root() { [ "$(id -u)" = 0 ]; }

build_dependencies() {
  as_root || return 0
  apt-get install -y -qq build-essential pkg-config libssl-dev zlib1g-dev libbz2-dev \
    liblzma-dev libffi-dev libsqlite3-dev libreadline-dev libncurses-dev uuid-dev \
    libexpat1-dev libgdbm-dev patchelf xz-utils >/dev/null
}

unstable_sources() {
  as_root || return 0
  local list=/etc/apt/sources.list.d/tallyframe-unstable-src.sources
  if ! grep -rqs 'unstable' /etc/apt/sources.list.d/ /etc/apt/sources.list; then
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: unstable\n%s\n%s\n' \
      'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' >"$list"
  fi
  apt-get update -qq >/dev/null
}

# Prints the path of an unpacked CPython 3.14 source tree, or fails.
source_tree() {
  local tarball=${TALLYFRAME_PYTHON_TARBALL:-}
  if [ -z "$tarball" ]; then
    tarball=$(ls "$PREFIX"/src/python3.14_*.orig.tar.xz 2>/dev/null | tail -n 1 || true)
  fi
  if [ -z "$tarball" ]; then
    unstable_sources
    (cd "$PREFIX/src" && apt-get source --download-only -qq python3.14 >/dev/null 2>&1) || true
    tarball=$(ls "$PREFIX"/src/python3.14_*.orig.tar.xz 2>/dev/null | tail -n 1 || true)
  fi
  [ -n "$tarball" ] || return 1
  local tree="$PREFIX/src/$(tar -tf "$tarball" | head -n 1 | cut -d/ -f1)"
  [ -d "$tree" ] || tar -xf "$tarball" -C "$PREFIX/src"
  echo "$tree"
}

build_from_source() {  # build, configure flags...
  local build=$1
  shift
  local tree
  tree=$(source_tree) || return 1
  local work="$PREFIX/src/build-$build"
  rm -rf "$work" && mkdir -p "$work"
  local start=$SECONDS
  (cd "$work" && "$tree/configure" --prefix="$PREFIX/$build" --with-ensurepip=install "$@" \
    >configure.log 2>&1 && make -j"$MAKE_JOBS" >make.log 2>&1 && make install >install.log 2>&1)
  say "$build built from $(basename "$tree") in $((SECONDS - start)) s (make -j$MAKE_JOBS)"
}

# Debian unstable's python3.14 binary packages, unpacked with the C library they
# were built against (newer than this system's): the interpreter is pointed at
# that library's loader, so it runs beside the system's own.
unpack_debian_binaries() {
  as_root || return 1
  local apt="$PREFIX/apt-unstable" root="$PREFIX/3.14-debian"
  mkdir -p "$apt/lists/partial" "$apt/cache" "$PREFIX/debs"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian unstable main" \
    >"$apt/sources.list"
  touch "$apt/status"
  local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Dir::State::status=$apt/status")
  local start=$SECONDS
  apt-get "${options[@]}" update -qq >/dev/null
  (cd "$PREFIX/debs" && apt-get "${options[@]}" download -qq python3.14 python3.14-minimal \
    libpython3.14 libpython3.14-minimal libpython3.14-stdlib libpython3.14-dev python3.14-dev \
    python3.14-venv python3-pip-whl libc6 libgcc-s1 libstdc++6 libbz2-1.0 libexpat1 libffi8 \
    liblzma5 libncursesw6 libtinfo6 libreadline8t64 libsqlite3-0 libssl3t64 libuuid1 libzstd1 \
    zlib1g media-types >/dev/null 2>&1)
  rm -rf "$root" && mkdir -p "$root"
  for deb in "$PREFIX"/debs/*.deb; do dpkg -x "$deb" "$root"; done
  local lib="$root/usr/lib/x86_64-linux-gnu"
  patchelf --set-interpreter "$lib/ld-linux-x86-64.so.2" --force-rpath --set-rpath "$lib" \
    "$root/usr/bin/python3.14"
  # Debian's pyconfig.h includes its multiarch twin by a path below /usr/include.
  ln -sfn ../x86_64-linux-gnu "$root/usr/include/python3.14/x86_64-linux-gnu"
  mkdir -p "$PREFIX/3.14/bin"
  ln -sfn "$root/usr/bin/python3.14" "$PREFIX/3.14/bin/python3.14"
  say "3.14 unpacked from Debian unstable's binary packages in $((SECONDS - start)) s"
}

interpreter() {  # build -> path of its python, built or unpacked when missing
  local build=$1 python="$PREFIX/$1/bin/python3.14"
  case $build in
    3.14t*) python="$PREFIX/$build/bin/python3.14t" ;;
  esac
  if [ ! -x "$python" ]; then
    build_dependencies
    case $build in
      3.14) build_from_source 3.14 || unpack_debian_binaries ;;
      3.14t) build_from_source 3.14t --disable-gil ;;
      3.14t-tsan) build_from_source 3.14t-tsan --disable-gil --with-thread-sanitizer ;;
    esac >&2 || true
  fi
  [ -x "$python" ] && echo "$python"
}

environment() {  # build python -> path of the venv's python, made and filled when missing
  local build=$1 python=$2 venv="$PREFIX/venv-$1"
  if [ ! -x "$venv/bin/python" ]; then
    if ! "$python" -m venv "$venv" >/dev/null 2>&1; then
      # Debian's ensurepip looks for its wheels below /usr/share: bootstrap from the unpacked one.
      rm -rf "$venv" && "$python" -m venv --without-pip "$venv"
      local wheel
      wheel=$(ls "$(dirname "$(readlink -f "$python")")"/../share/python-wheels/pip-*.whl)
      "$venv/bin/python" "$wheel/pip" install -q "$wheel"
    fi
    "$venv/bin/python" -m pip install -q "scikit-build-core>=0.11" "numpy>=2" cmake ninja pytest
  fi
  local peer
  for peer in "${PEERS[@]}"; do
    if "$venv/bin/python" -m pip install -q --only-binary=:all: "$peer" >/dev/null 2>&1; then
      say "$build: $peer installed" >&2
    else
      say "$build: $peer has no wheel here: its tests skip" >&2
    fi
  done
  "$venv/bin/python" -m pip install -q --no-deps "lvis==0.5.3" "tidecv==1.0.1" >&2
  echo "$venv/bin/python"
}

failed=()
for build in "${BUILDS[@]}"; do
  if ! python=$(interpreter "$build"); then
    say "$build: no interpreter (its source could not be had); skipped"
    failed+=("$build:unavailable")
    continue
  fi
  venv_python=$(environment "$build" "$python")
  "$venv_python" -m pip install -q --no-build-isolation --no-deps -Cbuild-dir="build/py-$build" \
    -Ccmake.define.TALLYFRAME_DEVELOPER=ON "$ROOT"
  "$venv_python" -c 'import sys, sysconfig; print("==", sys.version, "| free-threaded:",
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")))'
  tests=()
  if [ "$build" = 3.14t-tsan ]; then
    tests=(test_free_threading.py)
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  fi
  start=$SECONDS
  if (cd tests && "$venv_python" -m pytest -q -p no:cacheprovider "${tests[@]}"); then
    say "$build: suite passed in $((SECONDS - start)) s"
  else
    failed+=("$build:tests")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  say "failed: ${failed[*]}"
  exit 1
fi
