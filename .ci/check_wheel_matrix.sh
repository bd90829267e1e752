#!/usr/bin/env bash
# The cibuildwheel configuration ([tool.cibuildwheel] in pyproject.toml) parses and
# selects the wheels the project ships: CPython 3.10-3.14 and 3.14t on manylinux
# x86_64 and aarch64, musllinux x86_64, macOS arm64 and x86_64, Windows AMD64.
# Offline: cibuildwheel only lists the build identifiers. Run by `make lint`.
# Usage: .ci/check_wheel_matrix.sh [CIBUILDWHEEL]
set -euo pipefail
cd "$(dirname "$0")/.."
cibuildwheel=${1:-cibuildwheel}
status=0
for platform in linux macos windows; do
  case $platform in
    linux) tags="manylinux_x86_64 manylinux_aarch64 musllinux_x86_64" ;;
    macos) tags="macosx_arm64 macosx_x86_64" ;;
    windows) tags="win_amd64" ;;
  esac
  expected=$(for tag in $tags; do
    for python in cp310 cp311 cp312 cp313 cp314 cp314t; do echo "$python-$tag"; done
  done | sort)
  listed=$("$cibuildwheel" --print-build-identifiers --platform "$platform" . | sort)
  if [[ $listed != "$expected" ]]; then
    echo "check_wheel_matrix.sh: $platform builds differ from the shipped set:" >&2
    diff <(echo "$expected") <(echo "$listed") >&2 || true
    status=1
  fi
done
exit $status
