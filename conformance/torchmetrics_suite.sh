#!/usr/bin/env bash
# torchmetrics 1.9's own mean-average-precision suite (../shared/third_party/torchmetrics-tests)
# with tallyframe in it, in one of two ways:
#   dropin  tallyframe.use_as_pycocotools() in every interpreter (xdist and DDP workers too):
#           torchmetrics' metric runs on the drop-in (the suite's in-process reference too);
#   metric  torchmetrics' MeanAveragePrecision replaced by tallyframe.torchmetrics'
#           in every interpreter; the suite's reference numbers come from real pycocotools.
# Needs torch, torchvision, torchmetrics 1.9, pycocotools, faster-coco-eval and the suite's
# pytest plugins in PYTHON's environment, and tallyframe installed there.
# Usage: conformance/torchmetrics_suite.sh PYTHON dropin|metric [pytest args]
# Expected: every test passes but test_many_detection_thresholds, which asserts pycocotools'
# -1 for "no cap of 100" (tallyframe reports the AP at the largest cap).
set -euo pipefail
py=$1
mode=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
suite=${SHARED:-$here/../../shared}/third_party/torchmetrics-tests
if [ ! -x "$suite/run.sh" ]; then
  echo "torchmetrics_suite.sh: $suite not found; set SHARED" >&2
  exit 2
fi
if ! "$py" -c "import torch, torchvision, torchmetrics" 2>/dev/null; then
  echo "torchmetrics_suite.sh: skipped: torch, torchvision or torchmetrics missing in $py" >&2
  exit 0
fi
case $mode in
  dropin) exec bash "$suite/run.sh" "$py" --dropin "$@" ;;
  metric)
    hook=$(mktemp -d)
    trap 'rm -rf "$hook"' EXIT
    cp "$here/replace_torchmetrics_map.py" "$hook/sitecustomize.py"
    PYTHONPATH="$hook" bash "$suite/run.sh" "$py" "$@"
    ;;
  *) echo "torchmetrics_suite.sh: mode must be dropin or metric" >&2; exit 2 ;;
esac
