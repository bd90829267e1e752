"""``tallyframe.ytvis``: video instance segmentation, a drop-in for the YouTube-VIS API.

``YTVOS`` reads a video dataset (``videos``, ``annotations`` with one
segmentation per frame, ``categories``; a path, plain or ``.gz``) and indexes it;
``loadRes`` turns results (a path or a list of dicts with ``video_id``,
``category_id``, ``score`` and ``segmentations``: one compressed RLE or null per
frame) into a ``YTVOS`` object of their own. ``YTVOSeval`` scores them with the
protocol of YouTube-VIS 2019/2021 and OVIS: COCO's matching and accumulation
with videos in the place of images, where the IoU of a result track and a
ground-truth track sums the frames' mask intersections over the sum of their
unions. The numbers, the ``eval`` arrays, ``evalImgs`` and the printed lines are
those of the YouTube-VIS API; the track IoU, the matching and the accumulation
run in the native engine (iou type "track"), with the interpreter lock released
and on the thread pool.

Where this differs from the YouTube-VIS API:

- ``loadRes`` copies the results: the caller's dicts are left as they were
  (the API adds ``areas``, ``bboxes``, ``id``, ``avg_area`` and ``iscrowd`` to
  them), and evaluation never rewrites the ground truth's segmentations.
- ``loadRes([])`` gives an empty result set (every number 0 where there is
  ground truth) instead of an ``IndexError``.
- Runs under NumPy 2 (the released API uses ``np.float``).
- ``evaluate()`` evaluates iouType "segm" (track masks) only and refuses others
  with a ``ValueError`` (the API fails inside its IoU step for "bbox" and
  "keypoints"); ``accumulate()`` before ``evaluate()`` raises ``RuntimeError``.
- A pair of tracks whose union is empty scores 0, as in the API, without its
  "Mask sizes ... may not match!" line; ``ious`` is not kept.
- ``summarize()`` with fewer than three ``maxDets`` takes the last cap where the
  API raises an ``IndexError``.
"""

from __future__ import annotations

import copy
import datetime
import itertools
import os
import stat
import time
from collections import defaultdict
from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import tallyframe._korrel as _korrel
from tallyframe import coco, mask, params, reference, summary

__all__ = ["Params", "YTVOS", "YTVOSeval"]

#: Area ranges of the YouTube-VIS protocol: small below 128 ** 2 pixels, large
#: above 256 ** 2 (the mean area of a track's frames).
AREA_RNG = ((0**2, 1e5**2), (0**2, 128**2), (128**2, 256**2), (256**2, 1e5**2))


def _as_list(ids: Any) -> list[Any]:
    # The API's reading of an id argument: anything with a length is a list.
    return list(ids) if hasattr(ids, "__iter__") and hasattr(ids, "__len__") else [ids]


def _is_id(value: Any) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


class YTVOS:
    """A video instance segmentation dataset: ``dataset``, ``anns``, ``vids``,
    ``cats``, ``vidToAnns`` and ``catToVids``, from ``annotation_file`` (a path,
    plain or ``.gz``) or empty. ``verbose=False`` prints nothing."""

    def __init__(
        self, annotation_file: str | os.PathLike[str] | None = None, *, verbose: bool = True
    ) -> None:
        self.verbose = verbose
        # Results read into native columns; their dicts are built on first read.
        self._tracks: _korrel.TrackResults | None = None
        # The file they came from, as it was then, and the (video, category)
        # pairs whose masks they hold (None: all), for reading them again whole.
        self._tracks_file: tuple[str, tuple[int, ...]] | None = None
        self._tracks_kept: frozenset[tuple[int, int]] | None = None
        self._dataset: dict[str, Any] = {}
        self._anns: dict[Any, dict[str, Any]] = {}
        self.cats: dict[Any, dict[str, Any]] = {}
        self.vids: dict[Any, dict[str, Any]] = {}
        self._vidToAnns: defaultdict[Any, list[dict[str, Any]]] = defaultdict(list)
        self._catToVids: defaultdict[Any, list[Any]] = defaultdict(list)
        if annotation_file is not None:
            self._say("loading annotations into memory...")
            tic = time.time()
            dataset = coco.read_json(annotation_file)
            if not isinstance(dataset, dict):
                raise coco.not_an_object_error(dataset, "a JSON object of videos and annotations")
            self._say(f"Done (t={time.time() - tic:0.2f}s)")
            self.dataset = dataset
            self.createIndex()

    def _built(self) -> None:
        """Builds the result dicts of results still held as columns."""
        if self._tracks is not None and not self._tracks.complete:
            self._read_tracks_whole()
        tracks, self._tracks = self._tracks, None
        if tracks is not None:
            anns = tracks.records()
            _complete_results(anns)
            self._dataset["annotations"] = anns
            verbose, self.verbose = self.verbose, False
            try:
                self.createIndex()
            finally:
                self.verbose = verbose

    @property
    def dataset(self) -> dict[str, Any]:
        """The document: ``videos``, ``annotations``, ``categories``."""
        self._built()
        return self._dataset

    @dataset.setter
    def dataset(self, value: dict[str, Any]) -> None:
        self._tracks = None
        self._dataset = value

    @property
    def anns(self) -> dict[Any, dict[str, Any]]:
        """{annotation id: annotation}."""
        self._built()
        return self._anns

    @anns.setter
    def anns(self, value: dict[Any, dict[str, Any]]) -> None:
        self._anns = value

    @property
    def vidToAnns(self) -> dict[Any, list[dict[str, Any]]]:
        """{video id: its annotations}."""
        self._built()
        return self._vidToAnns

    @vidToAnns.setter
    def vidToAnns(self, value: dict[Any, list[dict[str, Any]]]) -> None:
        self._vidToAnns = value if isinstance(value, defaultdict) else defaultdict(list, value)

    @property
    def catToVids(self) -> dict[Any, list[Any]]:
        """{category id: the video of each of its annotations}."""
        self._built()
        return self._catToVids

    @catToVids.setter
    def catToVids(self, value: dict[Any, list[Any]]) -> None:
        self._catToVids = value if isinstance(value, defaultdict) else defaultdict(list, value)

    def evaluation_tracks(self) -> _korrel.TrackResults | None:
        """The native columns the results are held in while nobody has read their
        dicts (then the engine reads the columns), else None."""
        return self._tracks

    def _tracks_holding(self, pairs: Iterable[tuple[int, int]] | None) -> _korrel.TrackResults:
        """The columns, holding the masks of the (video, category) ``pairs`` (None:
        of every result), read again whole from their file when they lack some."""
        assert self._tracks is not None
        kept = self._tracks_kept
        if kept is not None and (pairs is None or not kept.issuperset(pairs)):
            self._read_tracks_whole()
        return self._tracks

    def _read_tracks_whole(self) -> None:
        """Reads the results file again keeping every mask: it was read with the
        masks of the ground truth's (video, category) pairs only. ``ResultsError``
        when the file is no longer what was read."""
        assert self._tracks is not None and self._tracks_file is not None
        name, identity = self._tracks_file
        before, self._tracks = self._tracks, None  # one copy at a time
        tracks = None
        try:
            if _file_identity(name) == identity:
                tracks = _read_tracks(name, None)
        except OSError:
            pass
        if tracks is None or not _same_columns(tracks, before):
            self._tracks = before
            raise coco.ResultsError(
                f"the results file {name} changed since loadRes read it; load it again"
            )
        self._tracks, self._tracks_kept = tracks, None

    def __repr__(self) -> str:
        count = len(self._tracks) if self._tracks is not None else len(self._anns)
        return f"YTVOS(videos={len(self.vids)}, annotations={count}, categories={len(self.cats)})"

    def _say(self, line: str) -> None:
        if self.verbose:
            print(line)

    def createIndex(self) -> None:
        """Build ``anns``, ``vids``, ``cats``, ``vidToAnns`` and ``catToVids``."""
        self._say("creating index...")
        anns: dict[Any, dict[str, Any]] = {}
        vid_to_anns: defaultdict[Any, list[dict[str, Any]]] = defaultdict(list)
        cat_to_vids: defaultdict[Any, list[Any]] = defaultdict(list)
        for ann in self.dataset.get("annotations", []):
            vid_to_anns[ann["video_id"]].append(ann)
            anns[ann["id"]] = ann
        vids = {vid["id"]: vid for vid in self.dataset.get("videos", [])}
        cats = {cat["id"]: cat for cat in self.dataset.get("categories", [])}
        if "annotations" in self.dataset and "categories" in self.dataset:
            for ann in self.dataset["annotations"]:
                cat_to_vids[ann["category_id"]].append(ann["video_id"])
        self._say("index created!")
        self.anns, self.vidToAnns, self.catToVids = anns, vid_to_anns, cat_to_vids
        self.vids, self.cats = vids, cats

    def info(self) -> None:
        """Print the dataset's ``info`` entries."""
        for key, value in self.dataset["info"].items():
            print(f"{key}: {value}")

    def getAnnIds(
        self,
        vidIds: Any = (),
        catIds: Any = (),
        areaRng: Sequence[float] = (),
        iscrowd: bool | int | None = None,
    ) -> list[Any]:
        """Ids of the annotations on ``vidIds``, of ``catIds``, whose mean frame
        area lies strictly inside ``areaRng`` and whose crowd flag is ``iscrowd``
        (each filter skipped when empty or None)."""
        vid_ids, cat_ids = _as_list(vidIds), _as_list(catIds)
        anns: list[dict[str, Any]] = self.dataset.get("annotations", [])
        if vid_ids:
            anns = list(
                itertools.chain.from_iterable(
                    self.vidToAnns[v] for v in vid_ids if v in self.vidToAnns
                )
            )
        if cat_ids:
            wanted = set(cat_ids)
            anns = [ann for ann in anns if ann["category_id"] in wanted]
        if len(areaRng):
            lo, hi = areaRng[0], areaRng[1]
            anns = [ann for ann in anns if lo < _mean_area(ann["areas"]) < hi]
        if iscrowd is not None:
            return [ann["id"] for ann in anns if ann["iscrowd"] == iscrowd]
        return [ann["id"] for ann in anns]

    def getCatIds(self, catNms: Any = (), supNms: Any = (), catIds: Any = ()) -> list[Any]:
        """Ids of the categories named ``catNms``, of the supercategories
        ``supNms`` and among ``catIds`` (each filter skipped when empty)."""
        names, supers, ids = _as_list(catNms), _as_list(supNms), _as_list(catIds)
        cats: list[dict[str, Any]] = self.dataset.get("categories", [])
        if names:
            cats = [cat for cat in cats if cat["name"] in names]
        if supers:
            cats = [cat for cat in cats if cat["supercategory"] in supers]
        if ids:
            cats = [cat for cat in cats if cat["id"] in ids]
        return [cat["id"] for cat in cats]

    def getVidIds(self, vidIds: Any = (), catIds: Any = ()) -> list[Any]:
        """Ids of the videos among ``vidIds`` that hold every category of
        ``catIds`` (all videos when both are empty)."""
        vid_ids, cat_ids = _as_list(vidIds), _as_list(catIds)
        if not vid_ids and not cat_ids:
            return list(self.vids.keys())
        ids = set(vid_ids)
        for n, cat_id in enumerate(cat_ids):
            if n == 0 and not ids:
                ids = set(self.catToVids[cat_id])
            else:
                ids &= set(self.catToVids[cat_id])
        return list(ids)

    def _load(self, table: dict[Any, dict[str, Any]], ids: Any) -> list[dict[str, Any]]:
        if _is_id(ids):
            return [table[ids]]
        return [table[i] for i in ids]

    def loadAnns(self, ids: Any = ()) -> list[dict[str, Any]]:
        """The annotations with the ids ``ids`` (a list, or one id)."""
        return self._load(self.anns, ids)

    def loadCats(self, ids: Any = ()) -> list[dict[str, Any]]:
        """The categories with the ids ``ids`` (a list, or one id)."""
        return self._load(self.cats, ids)

    def loadVids(self, ids: Any = ()) -> list[dict[str, Any]]:
        """The videos with the ids ``ids`` (a list, or one id)."""
        return self._load(self.vids, ids)

    def loadRes(self, resFile: str | os.PathLike[str] | list[dict[str, Any]]) -> YTVOS:
        """A ``YTVOS`` of the results ``resFile`` (a path, plain or ``.gz``, or a
        list of dicts, which is copied, not changed): each result gets the
        ``areas`` and ``bboxes`` of its frames (None where a frame is null), its
        ``avg_area`` (the mean of the non-zero areas), ``id`` (its position from
        1) and ``iscrowd`` 0. ``ValueError`` for results on videos the dataset
        lacks."""
        res = YTVOS(verbose=self.verbose)
        res.dataset["videos"] = list(self.dataset.get("videos", []))
        self._say("Loading and preparing results...")
        tic = time.time()
        if isinstance(resFile, (str, os.PathLike)):
            name = os.fsdecode(os.fspath(resFile))
            # Only the results whose (video, category) this ground truth holds keep
            # their masks: the others' areas are all an evaluation by category asks
            # of them. Anything else reads the file again whole.
            identity = _file_identity(name)
            pairs = self._pairs() if identity is not None else None
            tracks = _read_tracks(name, pairs)
            if tracks is not None:
                columns = tracks.columns()
                # Distinct ids in NumPy: a Python int per result would be garbage
                # for the collector to walk with the whole ground truth.
                self._check_videos(int(v) for v in _unique(columns["video_id"]))
                res.dataset["categories"] = copy.deepcopy(self.dataset.get("categories", []))
                res.dataset["annotations"] = []
                self._say(f"DONE (t={time.time() - tic:0.2f}s)")
                res.createIndex()
                res._tracks = tracks
                if not tracks.complete and identity is not None and pairs is not None:
                    res._tracks_file = (name, identity)
                    res._tracks_kept = frozenset((int(v), int(c)) for v, c in pairs.tolist())
                return res
            anns = coco.read_json(resFile)
        else:
            anns = resFile
        if not isinstance(anns, list):
            raise coco.ResultsError("results in not an array of objects")
        anns = [dict(ann) for ann in anns]
        self._check_videos({ann["video_id"] for ann in anns})
        if not anns or "segmentations" in anns[0]:
            res.dataset["categories"] = copy.deepcopy(self.dataset.get("categories", []))
            _complete_results(anns)
        self._say(f"DONE (t={time.time() - tic:0.2f}s)")
        res.dataset["annotations"] = anns
        res.createIndex()
        return res

    def _pairs(self) -> npt.NDArray[np.int64] | None:
        """The (video id, category id) pairs of the annotations, None when an id
        is no integer."""
        try:
            pairs = np.array(
                [(a["video_id"], a["category_id"]) for a in self.dataset.get("annotations", [])],
                dtype=np.int64,
            )
        except (KeyError, TypeError, ValueError, OverflowError):
            return None
        return pairs.reshape(-1, 2)

    def _check_videos(self, found: Iterable[Any]) -> None:
        outside = sorted(set(found) - set(self.getVidIds()), key=repr)
        if outside:
            raise coco.ResultsError(
                "Results do not correspond to current coco set: results on videos "
                f"{outside[:5]} that the ground truth does not have"
            )

    def annToRLE(self, ann: dict[str, Any], frameId: int) -> Any:
        """Frame ``frameId`` of ``ann`` as one compressed RLE dict (polygons and
        uncompressed RLE converted at the video's size)."""
        vid = self.vids[ann["video_id"]]
        return coco.segmentation_rle(ann["segmentations"][frameId], vid["height"], vid["width"])

    def annToMask(self, ann: dict[str, Any], frameId: int) -> npt.NDArray[np.uint8]:
        """Frame ``frameId`` of ``ann`` as a binary mask (height x width)."""
        return mask.decode(self.annToRLE(ann, frameId))


def _read_tracks(name: str, keep: npt.NDArray[np.int64] | None) -> _korrel.TrackResults | None:
    """The results file ``name`` (plain or ``.gz``) read into native columns,
    keeping the masks of the (video, category) pairs ``keep`` (None: all); None
    when the columns do not take it (another form of results, tokens only
    Python's json reads), which the caller then reads as dicts."""
    source: Any = coco.read_gzip(name) if name.endswith(".gz") else name
    try:
        return _korrel.load_track_results(source, keep)
    except (ValueError, KeyError):
        return None


def _file_identity(name: str) -> tuple[int, ...] | None:
    """What tells a regular file apart from its later versions; None for anything
    else (a FIFO, a device), which cannot be read again."""
    try:
        info = os.stat(name)
    except OSError:
        return None
    if not stat.S_ISREG(info.st_mode):
        return None
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns)


def _same_columns(a: _korrel.TrackResults, b: _korrel.TrackResults) -> bool:
    ours, theirs = a.columns(), b.columns()
    return all(np.array_equal(ours[key], theirs[key]) for key in ours)


def _unique(values: Any) -> list[Any]:
    """``list(np.unique(values))`` of a flat list of ids, without the masked-array
    module np.unique imports on first use (a twentieth of a second)."""
    ids = np.sort(np.asarray(values).ravel())
    if ids.size:
        ids = ids[np.concatenate(([True], ids[1:] != ids[:-1]))]
    return list(ids)


def _mean_area(areas: Iterable[Any]) -> float:
    """The mean of the non-null, non-zero frame areas, 0 when none is."""
    kept = [a for a in areas if a]
    return float(np.array(kept).mean()) if kept else 0


def _complete_results(anns: list[dict[str, Any]]) -> None:
    """Give each result (a copy) its frame areas and boxes, mean area, id and
    crowd flag, computed for all frames in one native call."""
    frames = [seg for ann in anns for seg in ann["segmentations"] if seg]
    areas = mask.area(frames).tolist() if frames else []
    boxes = list(mask.toBbox(frames)) if frames else []
    position = 0
    for n, ann in enumerate(anns):
        segs = ann["segmentations"]
        frame_areas: list[Any] = []
        frame_boxes: list[Any] = []
        for seg in segs:
            if seg:
                frame_areas.append(areas[position])
                frame_boxes.append(boxes[position])
                position += 1
            else:
                frame_areas.append(None)
                frame_boxes.append(None)
        given = ann.get("bboxes")
        if given is None:
            ann["bboxes"] = frame_boxes
        else:
            ann["bboxes"] = list(given) + frame_boxes[len(given) :]
        ann["areas"] = frame_areas
        kept = [a for a in frame_areas if a]
        ann["id"] = n + 1
        ann["avg_area"] = np.float64(sum(kept)) / len(kept) if kept else 0
        ann["iscrowd"] = 0


class Params:
    """The parameters of ``YTVOSeval``: ``vidIds``, ``catIds``, ``iouThrs``,
    ``recThrs``, ``maxDets``, ``areaRng``, ``areaRngLbl``, ``useCats``,
    ``iouType`` and the deprecated ``useSegm``, with the API's defaults."""

    def __init__(self, iouType: str = "segm") -> None:
        if iouType in ("segm", "bbox"):
            self.setDetParams()
        elif iouType == "keypoints":
            self.setKpParams()
        else:
            raise ValueError(f"iouType must be one of segm, bbox, keypoints; got {iouType!r}")
        self.iouType = iouType
        self.useSegm: int | None = None

    def setDetParams(self) -> None:
        """The defaults of track masks."""
        self.vidIds: list[Any] = []
        self.catIds: list[Any] = []
        self.iouThrs: Any = params.IOU_THRS.copy()
        self.recThrs: Any = params.REC_THRS.copy()
        self.maxDets: list[int] = list(params.MAX_DETS)
        self.areaRng: list[list[float]] = [list(pair) for pair in AREA_RNG]
        self.areaRngLbl: list[str] = list(params.AREA_RNG_LBL)
        self.useCats = 1

    def setKpParams(self) -> None:
        """The keypoint defaults the API sets (it evaluates none)."""
        self.vidIds = []
        self.catIds = []
        self.iouThrs = params.IOU_THRS.copy()
        self.recThrs = params.REC_THRS.copy()
        self.maxDets = list(params.KEYPOINT_MAX_DETS)
        self.areaRng = [list(pair) for pair in params.KEYPOINT_AREA_RNG]
        self.areaRngLbl = list(params.KEYPOINT_AREA_RNG_LBL)
        self.useCats = 1

    def __repr__(self) -> str:
        return (
            f"Params(iouType={self.iouType!r}, videos={len(self.vidIds)}, "
            f"categories={len(self.catIds)}, maxDets={list(self.maxDets)}, "
            f"useCats={self.useCats})"
        )


class _Selection:
    """What ``reference.accumulate`` reads of the parameters, videos as images."""

    def __init__(self, p: Params) -> None:
        self.imgIds = p.vidIds
        self.catIds = p.catIds
        self.useCats = p.useCats
        self.areaRng = p.areaRng
        self.maxDets = p.maxDets
        self.iouThrs = p.iouThrs
        self.recThrs = p.recThrs


class YTVOSeval:
    """Video instance segmentation evaluation of ``cocoDt`` against ``cocoGt``
    (``YTVOS`` objects). ``evaluate()``, ``accumulate()`` and ``summarize()``
    fill ``evalImgs``, ``eval`` (``params``, ``counts``, ``date``, ``precision``
    [T, R, K, A, M], ``recall`` [T, K, A, M], ``scores``) and ``stats`` (12
    numbers) as the YouTube-VIS API does. ``verbose=False`` prints nothing."""

    def __init__(
        self,
        cocoGt: YTVOS | None = None,
        cocoDt: YTVOS | None = None,
        iouType: str = "segm",
        *,
        verbose: bool = True,
    ) -> None:
        self.verbose = verbose
        if not iouType:
            self._say("iouType not specified. use default iouType segm")
        self.cocoGt = cocoGt
        self.cocoDt = cocoDt
        self.params = Params(iouType=iouType or "segm")
        self._evalImgs: list[dict[str, Any] | None] | None = []
        self._engine_records: list[dict[str, Any] | None] | None = None
        self.eval: dict[str, Any] = {}
        self.stats: Any = []
        self._paramsEval: Any = {}
        self._engine: Any = None
        self._evaluated: Any = None
        self._arrays: Any = None
        if cocoGt is not None:
            self.params.vidIds = sorted(cocoGt.getVidIds())
            self.params.catIds = sorted(cocoGt.getCatIds())

    def __repr__(self) -> str:
        return f"YTVOSeval({self.params!r}, evaluated={self._engine is not None})"

    def _say(self, line: str) -> None:
        if self.verbose:
            print(line)

    @property
    def evalImgs(self) -> list[dict[str, Any] | None]:
        """The per-video records of the last ``evaluate()``, in the API's order
        (category, area range, video); built on first read."""
        if self._evalImgs is None:
            run = self._engine.run(collect_eval_imgs=True)
            self._evalImgs = self._records(run["evalImgs"], self._evaluated)
            self._engine_records = list(self._evalImgs)
        return self._evalImgs

    @evalImgs.setter
    def evalImgs(self, value: list[dict[str, Any] | None]) -> None:
        self._evalImgs = value

    def _normalise_params(self) -> Params:
        p = self.params
        if p.useSegm is not None:
            p.iouType = "segm" if p.useSegm == 1 else "bbox"
            self._say(f"useSegm (deprecated) is not None. Running {p.iouType} evaluation")
        if p.iouType != "segm":
            raise ValueError(f"YTVOSeval evaluates iouType 'segm' (track masks); got {p.iouType!r}")
        p.vidIds = _unique(p.vidIds) if len(p.vidIds) else []
        if p.useCats:
            p.catIds = _unique(p.catIds) if len(p.catIds) else []
        p.maxDets = sorted(p.maxDets)
        for pair in p.areaRng:
            if len(pair) != 2:
                raise ValueError(f"params.areaRng must hold [lo, hi] pairs, got {pair!r}")
        return p

    def _engine_evaluator(self, with_detections: bool = True) -> Any:
        """The native evaluator of the parameters; without detections for the
        parameters' fingerprint and the ground truth's digest alone."""
        p = self.params
        if self.cocoGt is None or (with_detections and self.cocoDt is None):
            raise ValueError("YTVOSeval needs cocoGt and cocoDt to evaluate")
        vids = self.cocoGt.vids
        sizes = {int(i): (int(v["height"]), int(v["width"])) for i, v in vids.items()}
        results: Any = []
        if self.cocoDt is not None:
            tracks = self.cocoDt.evaluation_tracks()
            if tracks is not None and with_detections:
                tracks = self.cocoDt._tracks_holding(self._needed_pairs())
            results = tracks if tracks is not None else self.cocoDt.dataset.get("annotations", [])
        return _korrel.Evaluator(
            self.cocoGt.dataset.get("annotations", []),
            results if with_detections else [],
            sizes,
            [int(i) for i in p.vidIds],
            [int(c) for c in p.catIds],
            np.asarray(p.iouThrs, dtype=np.float64).tolist(),
            np.sort(np.asarray(p.recThrs, dtype=np.float64)).tolist(),
            [int(m) for m in p.maxDets],
            [[float(lo), float(hi)] for lo, hi in p.areaRng],
            bool(p.useCats),
            "track",
            [],
        )

    def _needed_pairs(self) -> set[tuple[int, int]] | None:
        """The (video, category) pairs whose results' masks an evaluation with the
        parameters reads: those of the ground truth's annotations by category; None
        (every result's) without categories."""
        p = self.params
        if not p.useCats or self.cocoGt is None:
            return None
        videos, categories = set(p.vidIds), set(p.catIds)
        return {
            (a["video_id"], a["category_id"])
            for a in self.cocoGt.dataset.get("annotations", [])
            if a["video_id"] in videos and a["category_id"] in categories
        }

    def evaluate(self) -> None:
        """Match the result tracks to the ground truth on every video and
        category; fills ``evalImgs``."""
        tic = time.time()
        self._say("Running per image evaluation...")
        p = self._normalise_params()
        self._say(f"Evaluate annotation type *{p.iouType}*")
        self.eval = {}
        self._engine = self._engine_evaluator()
        self._arrays = self._engine.run()
        self._evalImgs = None  # built from the engine when first read
        self._engine_records = None
        self._paramsEval = copy.deepcopy(p)
        self._evaluated = copy.deepcopy(p)
        self._say(f"DONE (t={time.time() - tic:0.2f}s).")

    def _records(self, records: list[Any], p: Params) -> list[dict[str, Any] | None]:
        area_rng = [list(r) for r in p.areaRng]
        out: list[dict[str, Any] | None] = []
        for record in records:
            if record is None:
                out.append(None)
                continue
            gt_ignore = record["gtIgnore"]
            out.append(
                {
                    "video_id": record["image_id"],
                    "category_id": record["category_id"],
                    "aRng": area_rng[record["aRng"]],
                    "maxDet": record["maxDet"],
                    "dtIds": record["dtIds"],
                    "gtIds": record["gtIds"],
                    "dtMatches": record["dtMatches"],
                    "gtMatches": record["gtMatches"],
                    "dtScores": record["dtScores"],
                    "gtIgnore": gt_ignore.astype(np.int64) if gt_ignore.size else gt_ignore,
                    "dtIgnore": record["dtIgnore"].astype(bool),
                }
            )
        return out

    def _engine_arrays_apply(self, p: Params) -> bool:
        """Whether the engine's arrays are ``accumulate(p)``'s: the parameters
        and records are those it ran with, the recall thresholds in order."""
        if self._engine is None or p is not self.params:
            return False
        q = self._evaluated
        same = (
            list(p.vidIds) == list(q.vidIds)
            and bool(p.useCats) == bool(q.useCats)
            and (not p.useCats or list(p.catIds) == list(q.catIds))
            and list(p.maxDets) == list(q.maxDets)
            and [list(a) for a in p.areaRng] == [list(a) for a in q.areaRng]
            and np.array_equal(np.asarray(p.iouThrs), np.asarray(q.iouThrs))
            and np.array_equal(np.asarray(p.recThrs), np.asarray(q.recThrs))
        )
        records, built = self._evalImgs, self._engine_records
        untouched = records is None or (
            built is not None
            and len(records) == len(built)
            and all(a is b for a, b in zip(records, built))
        )
        return (
            same and untouched and not np.any(np.diff(np.asarray(p.recThrs, dtype=np.float64)) < 0)
        )

    def accumulate(self, p: Params | None = None) -> None:
        """Precision, recall and scores per threshold, category, area range and
        cap into ``eval``; with ``p``, only what was evaluated of its videos,
        categories, areas and caps."""
        self._say("Accumulating evaluation results...")
        tic = time.time()
        if self._engine is None and not self._evalImgs:
            self._say("Please run evaluate() first")
            raise RuntimeError("Please run evaluate() first")
        if p is None:
            p = self.params
        if self._engine_arrays_apply(p):
            arrays = self._arrays
            counts = list(arrays["counts"])
            precision = arrays["precision"].copy()
            recall = arrays["recall"].copy()
            scores = arrays["scores"].copy()
        else:
            counts, precision, recall, scores = reference.accumulate(
                self.evalImgs, _Selection(self._paramsEval), _Selection(p)
            )
        if not p.useCats:
            p.catIds = [-1]  # as the API leaves them
        self.eval = {
            "params": p,
            "counts": counts,
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
            "precision": precision,
            "recall": recall,
            "scores": scores,
        }
        self._say(f"DONE (t={time.time() - tic:0.2f}s).")

    # ---- Evaluation split across processes

    def partial(self, vidIds: Sequence[int] | None = None) -> _korrel.PartialEvaluation:
        """This process's share of an evaluation split across processes (videos
        sharded across ranks): a ``PartialEvaluation`` of ``cocoDt`` (this
        process's results) against the full ground truth, for
        ``YTVOSeval.from_partials`` or ``tallyframe.merge_partials``. Keep
        ``params.vidIds`` and ``params.catIds`` those of the full ground truth in
        every process. ``vidIds`` names the videos this process evaluated
        (default: those holding its results)."""
        self._normalise_params()
        evaluator = self._engine_evaluator()
        covered = None if vidIds is None else [int(v) for v in vidIds]
        part: _korrel.PartialEvaluation = evaluator.partial(covered)
        return part

    @classmethod
    def from_partials(
        cls,
        cocoGt: YTVOS,
        parts: Iterable[_korrel.PartialEvaluation],
        *,
        params: Params | None = None,
        duplicates: str = "identical",
        verbose: bool = True,
    ) -> YTVOSeval:
        """A ``YTVOSeval`` whose ``eval`` holds the merged arrays of ``parts``
        (``partial()`` of each process), ready for ``summarize()``: the numbers
        of one evaluation over all videos. ``params`` must equal those the parts
        were made with (ValueError otherwise). ``evalImgs`` stays empty."""
        parts = list(parts)
        if not parts:
            raise ValueError("from_partials needs at least one partial evaluation")
        self = cls(cocoGt, None, verbose=verbose)
        if params is not None:
            self.params = copy.deepcopy(params)
        p = self._normalise_params()
        if np.any(np.diff(np.asarray(p.recThrs, dtype=np.float64)) < 0):
            raise ValueError("from_partials needs params.recThrs in increasing order")
        own = self._engine_evaluator(with_detections=False).partial()
        for n, part in enumerate(parts):
            if part.fingerprint != own.fingerprint:
                raise ValueError(
                    f"partial evaluation {n} was made with other parameters than this "
                    "YTVOSeval's (video ids, category ids, thresholds, caps, area ranges, "
                    "useCats)"
                )
            if part.gt_digest != own.gt_digest:
                raise ValueError(
                    f"partial evaluation {n} was made from other ground truth than this "
                    "YTVOSeval's cocoGt"
                )
        merged = _korrel.merge_partials(parts, duplicates=duplicates)  # type: ignore[arg-type]
        self._say("Accumulating evaluation results...")
        tic = time.time()
        self._paramsEval = copy.deepcopy(p)
        if not p.useCats:
            p.catIds = [-1]
        self.eval = {
            "params": p,
            "counts": list(merged["counts"]),
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
            "precision": merged["precision"],
            "recall": merged["recall"],
            "scores": merged["scores"],
        }
        self._say(f"DONE (t={time.time() - tic:0.2f}s).")
        return self

    def per_instance(
        self, iou_index: int = 0, area_index: int = 0, max_det: int | None = None
    ) -> tuple[dict[str, Any], dict[str, Any]]:
        """(result tracks, ground-truth tracks): the verdicts of the last
        ``evaluate()`` at IoU threshold ``iouThrs[iou_index]``, area range
        ``areaRng[area_index]`` and cap ``max_det`` (default: the largest), as
        columns (``video_id`` where the engine says ``image_id``). ValueError before
        ``evaluate()``."""
        if self._engine is None:
            raise ValueError("per_instance() needs evaluate() first")
        caps = self._evaluated.maxDets
        cap = int(caps[-1]) if max_det is None else int(max_det)
        dets, gts = self._engine.per_instance(iou_index, area_index, cap)
        for table in (dets, gts):
            table["video_id"] = table.pop("image_id")
        return dets, gts

    def summarize(self) -> None:
        """Print the twelve summary lines and set ``stats``."""
        if not self.eval:
            raise RuntimeError("Please run accumulate() first")
        p = self.params
        iou_thrs = np.asarray(p.iouThrs, dtype=np.float64)
        found = summary.numbers(self.eval["precision"], self.eval["recall"], p, summary.YTVIS)
        for number in found:
            self._say(
                summary.line(
                    number.row.ap,
                    iou_thrs,
                    number.row.iou,
                    number.area or "",
                    number.cap or 0,
                    number.value,
                )
            )
        self.stats = np.array([number.value for number in found], dtype=np.float64)

    def summary(self) -> dict[str, float]:
        """{name: value} of the twelve summary numbers ("AP", "AP50", ...,
        "ARl@100", named after the caps set) from ``eval``, without printing."""
        if not self.eval:
            raise RuntimeError("Please run accumulate() first")
        p = self.params
        found = summary.numbers(self.eval["precision"], self.eval["recall"], p, summary.YTVIS)
        names = summary.keys(p, summary.YTVIS)
        return {name: float(n.value) for name, n in zip(names, found) if name is not None}

    def per_category(self) -> dict[Any, dict[str, Any]]:
        """{category id: {"name", and a number per row of ``summary.CATEGORY``:
        "AP", "AP50", "AP75", "APs", "APm", "APl", "AR"}} from ``eval`` at the
        largest cap; -1 where a number has no data or its area label is not set.
        ValueError without categories (``useCats`` 0)."""
        if not self.eval:
            raise RuntimeError("Please run accumulate() first")
        p = self.eval["params"]
        if not p.useCats:
            raise ValueError("per_category() needs params.useCats = 1")
        labels = list(p.areaRngLbl)
        iou_thrs = np.asarray(p.iouThrs, dtype=np.float64)
        top = len(p.maxDets) - 1
        out: dict[Any, dict[str, Any]] = {}
        for k, cat_id in enumerate(p.catIds):
            key = cat_id.item() if isinstance(cat_id, np.generic) else cat_id
            cat = self.cocoGt.cats.get(key, {}) if self.cocoGt is not None else {}
            row_values: dict[str, Any] = {"name": cat.get("name")}
            for row in summary.CATEGORY.rows:
                area = labels.index(row.area) if row.area in labels else None
                if row.ap:
                    cells = self.eval["precision"][:, :, k : k + 1]
                else:
                    cells = self.eval["recall"][:, k : k + 1]
                row_values[row.name] = summary.value(cells, iou_thrs, row.iou, area, top)
            out[key] = row_values
        return out

    @property
    def evaluator(self) -> Any:
        """The native ``Evaluator`` of the last ``evaluate()``, or None."""
        return self._engine

    def __str__(self) -> str:
        self.summarize()
        return ""
