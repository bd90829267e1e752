#!/usr/bin/env bash
# The documentation site: build it with warnings as errors (make docs), check its
# internal links, and run every code example of its pages (Sphinx doctest).
# Usage: .ci/docs.sh   (VENV and BUILD_DIR as for make; DOCS_DIR, default build/docs)
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
DOCS_DIR=${DOCS_DIR:-build/docs}
make docs VENV="$VENV" DOCS_DIR="$DOCS_DIR" ${BUILD_DIR:+BUILD_DIR="$BUILD_DIR"}
"$VENV/bin/python" docs/check_links.py "$DOCS_DIR"
"$VENV/bin/python" -m sphinx -b doctest -E -n -W --keep-going -q docs "$DOCS_DIR-doctest"
tail -n 6 "$DOCS_DIR-doctest/output.txt"
