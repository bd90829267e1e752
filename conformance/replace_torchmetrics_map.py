"""Installed as sitecustomize by torchmetrics_suite.sh (mode "metric"): every
interpreter gets tallyframe.torchmetrics.MeanAveragePrecision in place of
torchmetrics', under both of torchmetrics' import paths. The COCO file helpers
(coco_to_tm, tm_to_coco), which convert files and inputs and take no part in the
numbers, are torchmetrics' own, run on a metric of torchmetrics' kept beside ours."""

import torchmetrics.detection
import torchmetrics.detection.mean_ap as mean_ap

from tallyframe.torchmetrics import MeanAveragePrecision

original = mean_ap.MeanAveragePrecision


class Replaced(MeanAveragePrecision):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._files = None
        self._arguments = (args, kwargs)

    def update(self, preds, target):
        super().update(preds, target)
        if self._files is None:
            args, kwargs = self._arguments
            self._files = original(*args, **kwargs)
        self._files.update(preds, target)

    def coco_to_tm(self, *args, **kwargs):
        return original(backend=self.backend).coco_to_tm(*args, **kwargs)

    def tm_to_coco(self, *args, **kwargs):
        return self._files.tm_to_coco(*args, **kwargs)


mean_ap.MeanAveragePrecision = Replaced
torchmetrics.detection.MeanAveragePrecision = Replaced
