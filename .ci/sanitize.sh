#!/usr/bin/env bash
# Sanitizer pass for CI: the extension module built with AddressSanitizer and
# UndefinedBehaviorSanitizer (no recovery: the first finding fails the run) under the
# whole pytest suite, then every fuzz seed corpus replayed by the libFuzzer targets.
#
#   .ci/sanitize.sh                 # both parts
#   .ci/sanitize.sh module|fuzz     # one part
#
# Uses PYTHON (default python3) for its own virtual environment .venv-sanitize and
# builds under build/sanitize. The fuzz targets need clang; it is installed with
# apt-get when missing and the script runs as root. They build with the developer
# warnings as errors, which keeps the core free of clang's warnings too.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
VENV=.venv-sanitize
BUILD=build/sanitize
PART=${1:-all}

module() {
  if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv "$VENV"
    "$VENV/bin/python" -m pip install --quiet --upgrade pip
    "$VENV/bin/python" -m pip install --quiet "scikit-build-core>=0.10" "numpy>=2" cmake ninja
  fi
  "$VENV/bin/python" -m pip install --quiet --no-build-isolation \
    -Cbuild-dir="$BUILD/py" -Ccmake.build-type=RelWithDebInfo \
    -Ccmake.define.TALLYFRAME_SANITIZE=address,undefined ".[test]"
  "$VENV/bin/python" -m pip install --quiet --no-deps "lvis==0.5.3" "tidecv==1.0.1" \
    "panopticapi-lite==0.2.0"  # as make install does
  # The sanitizer runtime must come first in the interpreter, which itself was not
  # built with it, and find the C++ runtime loaded to intercept exceptions; the
  # interpreter's own allocations at exit are not leaks of ours; a request beyond
  # any memory must fail as std::bad_alloc (MemoryError), as it does unsanitized.
  local runtime
  runtime="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)"
  (cd tests && LD_PRELOAD="$runtime" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "../$VENV/bin/python" -m pytest -q -p no:cacheprovider)
}

# True when clang++ links a libFuzzer target with the sanitizers (Debian ships their
# runtime apart from the compiler, in libclang-rt-N-dev, a mere recommendation).
links_fuzzers() {
  echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null
}

fuzz() {
  if ! command -v clang++ >/dev/null || ! links_fuzzers; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
      apt-get update -qq >/dev/null
      command -v clang++ >/dev/null || apt-get install -y --no-install-recommends clang >/dev/null
      links_fuzzers || apt-get install -y --no-install-recommends \
        "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev" >/dev/null
    else
      echo "sanitize.sh: the fuzz targets need clang++ and its sanitizer runtime" \
        "(apt-get install clang libclang-rt-N-dev)" >&2
      exit 1
    fi
  fi
  local cmake=cmake ninja=ninja
  [ -x "$VENV/bin/cmake" ] && cmake="$VENV/bin/cmake" && ninja="$(realpath "$VENV/bin/ninja")"
  "$cmake" -S . -B "$BUILD/fuzz" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTALLYFRAME_PYTHON=OFF -DTALLYFRAME_FUZZ=ON -DTALLYFRAME_DEVELOPER=ON
  "$cmake" --build "$BUILD/fuzz"
  # One test per target: its seed corpus replayed once (fuzz/CMakeLists.txt).
  local ctest=ctest
  [ -x "$VENV/bin/ctest" ] && ctest="$VENV/bin/ctest"
  "$ctest" --test-dir "$BUILD/fuzz" --output-on-failure
}

case "$PART" in
  module) module ;;
  fuzz) fuzz ;;
  all) module && fuzz ;;
  *) echo "usage: $0 [module|fuzz]" >&2; exit 2 ;;
esac
