#!/usr/bin/env bash
# torchmetrics' own mean-average-precision suite run through the drop-in
# (tallyframe.use_as_pycocotools() in every interpreter, xdist and DDP workers too).
# Outside the default CI run: it needs torch and torchvision (several GB), which pip
# takes from this machine's local disk for Python 3.11.
# Usage: .ci/torchmetrics.sh   (VENV, default .venv-torchmetrics; SHARED, default ../shared)
# Expected: every test passes but test_many_detection_thresholds[pycocotools], which
# asserts pycocotools' -1 for "no cap of 100" (the drop-in reports the largest cap).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv-torchmetrics}
SHARED=${SHARED:-../shared}
suite="$SHARED/third_party/torchmetrics-tests"
if [ ! -x "$suite/run.sh" ]; then
  echo "torchmetrics.sh: $suite not found; set SHARED" >&2
  exit 2
fi
if [ ! -x "$VENV/bin/python" ]; then
  python3.11 -m venv "$VENV"
  "$VENV/bin/python" -m pip install --upgrade pip
  "$VENV/bin/python" -m pip install torch==2.14.1 torchvision==0.29.1 torchmetrics==1.9.0 \
    pycocotools faster-coco-eval pytest pytest-xdist pytest-timeout pytest-rerunfailures \
    cachier pytest-doctestplus
fi
"$VENV/bin/python" -m pip install --quiet .
bash "$suite/run.sh" "$VENV/bin/python" --dropin
