"""Partial evaluations: Evaluator.partial(), PartialEvaluation (columns, binary form,
pickling) and merge_partials, which must equal one run() over all images."""

import pickle
import random
import struct

import coco_helpers as ch
import numpy as np
import partial_blobs
import pytest

from tallyframe import _korrel

Evaluator = _korrel.Evaluator
PartialEvaluation = _korrel.PartialEvaluation
merge_partials = _korrel.merge_partials

ARRAYS = ("precision", "recall", "scores")


def dataset(kind, seed):
    """(Evaluator arguments, LVIS configuration or None) for one kind of case."""
    iou_type, _, variant = kind.partition("-")
    if iou_type == "bbox":
        gt, results = ch.random_box_dataset(seed)
    elif iou_type == "keypoints":
        gt, results = ch.random_keypoint_dataset(seed)
    else:
        gt, results = ch.random_mask_dataset(seed)
    args = ch.evaluator_args(gt, results, iou_type, use_cats=variant != "nocats")
    if variant == "ties":  # coarse scores: many ties inside and across shards
        for d in args["dt_anns"]:
            d["score"] = round(d["score"] * 4) / 4
    lvis = None
    if variant == "lvis":
        rng = random.Random(seed)
        gt_ignore = [rng.random() < 0.2 for _ in args["gt_anns"]]
        pairs = {(d["image_id"], d["category_id"]) for d in args["dt_anns"]}
        lvis = (gt_ignore, [p for p in sorted(pairs) if rng.random() < 0.3])
    return args, lvis


def evaluator(args, lvis, dt_images=None):
    """An Evaluator of the full ground truth with the detections on `dt_images`."""
    shard = dict(args)
    if dt_images is not None:
        shard["dt_anns"] = [d for d in args["dt_anns"] if d["image_id"] in dt_images]
    ev = Evaluator(**shard)
    if lvis is not None:
        ev.configure_lvis(*lvis)
    return ev


def random_split(rng, img_ids):
    """Uneven, non-contiguous shards; sometimes one shard, sometimes an empty one."""
    count = rng.choice([1, 2, 3, 5])
    shards = [[] for _ in range(count)]
    weights = [rng.random() + 0.1 for _ in range(count)]
    for image in img_ids:
        shards[rng.choices(range(count), weights)[0]].append(image)
    if count > 2 and rng.random() < 0.5:
        shards[0], shards[1] = shards[0] + shards[1], []
    return shards


def assert_same_arrays(merged, single):
    assert merged["counts"] == single["counts"]
    for key in ARRAYS:
        np.testing.assert_array_equal(merged[key], single[key], err_msg=key)
    assert list(merged) == ["counts", *ARRAYS]


KINDS = [
    "bbox",
    "bbox-ties",
    "bbox-nocats",
    "bbox-lvis",
    "segm",
    "segm-lvis",
    "boundary",
    "keypoints",
    "keypoints-ties",
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", [1, 2])
def test_merge_of_random_shards_equals_one_run(kind, seed):
    args, lvis = dataset(kind, seed)
    single = evaluator(args, lvis).run()
    rng = random.Random(f"{kind}{seed}")
    for _ in range(3):
        shards = random_split(rng, args["img_ids"])
        parts = [evaluator(args, lvis, set(s)).partial(s) for s in shards]
        rng.shuffle(parts)  # the order of the parts does not matter
        # Through the binary form, as processes exchange them.
        parts = [PartialEvaluation.from_bytes(p.to_bytes()) for p in parts]
        assert_same_arrays(merge_partials(parts), single)


@pytest.mark.parametrize(
    "override",
    [
        dict(max_dets=[]),
        dict(max_dets=[0, 5]),
        dict(iou_thrs=[]),
        dict(iou_thrs=[1.0, 0.5]),
        dict(area_rng=[]),
        dict(rec_thrs=[]),
    ],
    ids=["no caps", "cap 0", "no thresholds", "threshold 1", "no areas", "no recall points"],
)
def test_degenerate_parameters_merge_as_they_run(override):
    args, _ = dataset("bbox", 3)
    args.update(override)
    img_ids = args["img_ids"]
    halves = [img_ids[::2], img_ids[1::2]]
    parts = [evaluator(args, None, set(h)).partial(h) for h in halves]
    parts = [PartialEvaluation.from_bytes(p.to_bytes()) for p in parts]
    assert_same_arrays(merge_partials(parts), evaluator(args, None).run())


def test_whole_evaluator_partial_equals_its_run():
    args, _ = dataset("bbox", 4)
    ev = evaluator(args, None)
    assert_same_arrays(merge_partials([ev.partial()]), ev.run())


def test_uncovered_images_count_with_their_ground_truth():
    args, _ = dataset("bbox", 5)
    covered = set(args["img_ids"][::3])
    part = evaluator(args, None, covered).partial(sorted(covered))
    # Equal to one run in which the other images kept their ground truth and had no detections.
    assert_same_arrays(merge_partials([part]), evaluator(args, None, covered).run())
    assert merge_partials([part])["recall"].max() < evaluator(args, None).run()["recall"].max()


def test_padded_duplicates_count_once():
    # As a padding sampler does: the last images are evaluated a second time elsewhere.
    args, lvis = dataset("bbox-lvis", 6)
    img_ids = args["img_ids"]
    halves = [img_ids[::2], img_ids[1::2] + img_ids[:4:2]]
    parts = [evaluator(args, lvis, set(s)).partial(s) for s in halves]
    assert_same_arrays(merge_partials(parts), evaluator(args, lvis).run())
    assert_same_arrays(merge_partials(parts + parts), evaluator(args, lvis).run())


def test_default_coverage_is_the_images_with_detections():
    args, _ = dataset("bbox", 7)
    part = evaluator(args, None).partial()
    with_detections = sorted({d["image_id"] for d in args["dt_anns"]})
    assert part.image_ids.tolist() == with_detections
    assert part.image_count == len(args["img_ids"])


# ---- The object


def test_columns_are_read_only_views_and_describe_the_part():
    args, _ = dataset("bbox", 8)
    part = evaluator(args, None).partial()
    T, R, K, A, M = part.counts
    assert part.counts == evaluator(args, None).run()["counts"]
    assert part.iou_type == "bbox"
    n = part.scores.shape[0]
    assert part.group_detections.sum() == n
    assert part.matched.shape == part.ignored.shape == (n, (A * T + 7) // 8)
    assert part.gt_counts.shape == (K, A) and part.gt_counts.dtype == np.uint64
    for column in (part.scores, part.matched, part.image_ids, part.group_slot, part.gt_counts):
        assert not column.flags.writeable
        with pytest.raises(ValueError):
            column[...] = 0
    with pytest.raises(AttributeError):
        part.scores = None
    with pytest.raises(TypeError):
        PartialEvaluation()
    del part  # the columns keep the part alive
    assert repr(evaluator(args, None).partial()).startswith("PartialEvaluation(iou_type='bbox'")


def test_verdict_bits_unpack_to_the_area_threshold_flags():
    args, _ = dataset("bbox", 9)
    part = evaluator(args, None).partial()
    T, _, _, A, _ = part.counts
    bits = np.unpackbits(part.matched, axis=1, bitorder="little")[:, : A * T].reshape(-1, A, T)
    ignored = np.unpackbits(part.ignored, axis=1, bitorder="little")[:, : A * T].reshape(-1, A, T)
    # The same verdicts as per_instance reports, setting by setting.
    ev = evaluator(args, None)
    for t, a in [(0, 0), (5, 0), (9, 2)]:
        detections, _ = ev.per_instance(t, a, 100)
        assert bits[:, a, t].sum() == (detections["gt_id"] >= 0).sum()
        assert ignored[:, a, t].sum() == detections["ignore"].sum()


def test_pickle_and_bytes_round_trip():
    args, _ = dataset("segm", 3)
    part = evaluator(args, None).partial()
    data = part.to_bytes()
    again = pickle.loads(pickle.dumps(part))
    assert type(again) is PartialEvaluation
    assert again.to_bytes() == data
    assert PartialEvaluation.from_bytes(bytearray(data)).to_bytes() == data
    assert PartialEvaluation.from_bytes(memoryview(data)).to_bytes() == data
    np.testing.assert_array_equal(again.scores, part.scores)
    # About 18 bytes per detection with ten thresholds and four area ranges.
    assert len(data) < 64 * 1024 + 24 * part.scores.shape[0]


# ---- Refused buffers

VALID = None


def valid_bytes():
    global VALID
    if VALID is None:
        args, _ = dataset("bbox", 1)
        VALID = evaluator(args, None).partial().to_bytes()
    return VALID


def with_version(data, version):
    return data[:8] + struct.pack("<I", version) + data[12:]


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1 :]


BAD_BUFFERS = [
    ("foreign", lambda d: b"PK\x03\x04 not ours", "not a tallyframe partial evaluation"),
    ("empty", lambda d: b"", "not a tallyframe partial evaluation"),
    (
        "header only",
        lambda d: d[:20],
        "truncated partial evaluation: 20 bytes, less than its header",
    ),
    (
        "truncated",
        lambda d: d[:-5],
        f"truncated partial evaluation: {len(valid_bytes()) - 5} of {len(valid_bytes())} bytes",
    ),
    ("trailing", lambda d: d + b"\0\0\0", "partial evaluation has 3 trailing bytes"),
    (
        "flipped score bit",
        lambda d: flipped(d, len(d) // 2),
        "damaged partial evaluation: checksum mismatch",
    ),
    (
        "flipped last byte",
        lambda d: flipped(d, len(d) - 1),
        "damaged partial evaluation: checksum mismatch",
    ),
    (
        "future version",
        lambda d: with_version(d, 3),
        "partial evaluation in format version 3; this tallyframe reads version 2: "
        "upgrade it to read this buffer",
    ),
    # Version 1's ground-truth digest left the geometry out: its digests cannot be
    # compared with this version's.
    (
        "version 1",
        lambda d: with_version(d, 1),
        "partial evaluation in format version 1, which this tallyframe no longer reads: "
        "make it again with this version",
    ),
    ("version 0", lambda d: with_version(d, 0), "damaged partial evaluation: bad header"),
]


@pytest.mark.parametrize("name, damage, message", BAD_BUFFERS, ids=[b[0] for b in BAD_BUFFERS])
def test_damaged_foreign_and_future_buffers_are_refused(name, damage, message):
    with pytest.raises(ValueError) as caught:
        PartialEvaluation.from_bytes(damage(valid_bytes()))
    assert str(caught.value) == message


# ---- Crafted buffers: valid checksums over content the merge cannot rely on


def crafted(change):
    """The valid buffer with its fields changed by `change` (a function of the
    field dict, see partial_blobs) and sealed again."""
    fields = partial_blobs.decode(valid_bytes())
    change(fields)
    return partial_blobs.encode(fields)


def first_group_of(fields, at_least):
    """(index of the first group with at least `at_least` detections, its first
    detection's index)."""
    start = 0
    for g, (_, _, count) in enumerate(fields["groups"]):
        if count >= at_least:
            return g, start
        start += count
    raise AssertionError(at_least)


def swap_scores(f):
    _, d = first_group_of(f, 2)
    f["scores"][d], f["scores"][d + 1] = f["scores"][d + 1], f["scores"][d]


def nan_first(f):
    _, d = first_group_of(f, 2)
    f["scores"][d] = float("nan")


def repeat_category(f):
    # The first slot's id again in the last slot: the first slot's results could
    # never have come from an evaluator, which keeps the last position of an id.
    f["cat_ids"][-1] = f["cat_ids"][0]


def repeat_image(f):
    f["image_ids"][1] = f["image_ids"][0]


def more_matches_than_ground_truths(f):
    # Two detections of one slot matched and counted at area range 0, threshold 0,
    # against one ground truth.
    g, d = first_group_of(f, 2)
    slot, A, B = f["groups"][g][0], len(f["area_rng"]), f["verdict_bytes"]
    f["gt_counts"][slot * A] = 1
    for row in (d, d + 1):
        f["matched"][row * B] |= 1
        f["ignored"][row * B] &= 0xFE


CRAFTED = [
    (
        "unsorted scores",
        swap_scores,
        "damaged partial evaluation: scores out of order within a group",
    ),
    (
        "NaN before a score",
        nan_first,
        "damaged partial evaluation: scores out of order within a group",
    ),
    (
        "repeated category id",
        repeat_category,
        "damaged partial evaluation: category id 1 is repeated and its earlier slot holds results",
    ),
    ("repeated image id", repeat_image, None),
]


@pytest.mark.parametrize("name, change, message", CRAFTED, ids=[c[0] for c in CRAFTED])
def test_crafted_content_is_refused_when_read(name, change, message):
    data = crafted(change)
    if message is None:
        first = partial_blobs.decode(valid_bytes())["image_ids"][0]
        message = f"damaged partial evaluation: image id {first} is covered twice"
    with pytest.raises(ValueError) as caught:
        PartialEvaluation.from_bytes(data)
    assert str(caught.value) == message


def test_more_matches_than_ground_truths_are_refused_by_the_merge():
    part = PartialEvaluation.from_bytes(crafted(more_matches_than_ground_truths))
    slot = partial_blobs.decode(valid_bytes())["groups"][
        first_group_of(partial_blobs.decode(valid_bytes()), 2)[0]
    ][0]
    with pytest.raises(ValueError) as caught:
        merge_partials([part])
    assert str(caught.value) == (
        "damaged partial evaluation: more matched detections than ground truths in category "
        f"slot {slot}, area range 0, threshold 0"
    )


def test_a_claimed_image_count_allocates_nothing():
    # 2**28 images claimed by a small buffer: the merge used to allocate four bytes
    # per claimed image (1 GiB here); the peak resident memory shows it.
    import subprocess
    import sys
    import textwrap

    data = crafted(lambda f: f.update(image_count=2**28))
    code = textwrap.dedent(
        """
        import resource, sys
        from tallyframe import _korrel
        part = _korrel.PartialEvaluation.from_bytes(sys.stdin.buffer.read())
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        merged = _korrel.merge_partials([part] * 2)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(merged["counts"], part.image_count, grown < 64 * 1024)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", code], input=data, capture_output=True, timeout=120
    )
    counts = merge_partials([PartialEvaluation.from_bytes(valid_bytes())])["counts"]
    assert done.stdout.decode() == f"{counts} {2**28} True\n", done.stderr.decode()[-2000:]


SPECIAL_VALUES = [float("nan"), float("inf"), -float("inf"), 1e300, -1.0, 0.0, 0.5, 2.0**64]


def mutate_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 4])):
        at = rng.randrange(partial_blobs.HEADER, len(data))
        how = rng.random()
        if how < 0.5:
            data[at] ^= 1 << rng.randrange(8)
        elif how < 0.8:
            data[at] = rng.randrange(256)
        elif at + 8 <= len(data):
            data[at : at + 8] = struct.pack("<d", rng.choice(SPECIAL_VALUES))
    return partial_blobs.reseal(bytes(data))


def mutate_fields(rng, data):
    f = partial_blobs.decode(data)
    for _ in range(rng.choice([1, 2, 3])):
        key = rng.choice(
            [
                "gt_counts",
                "matched",
                "ignored",
                "scores",
                "rec_thrs",
                "iou_thrs",
                "max_dets",
                "area_rng",
                "image_count",
            ]
        )
        if key == "gt_counts":
            i = rng.randrange(len(f[key]))
            f[key][i] = rng.choice([0, 1, 2, f[key][i] // 2])
        elif key in ("matched", "ignored"):
            for _ in range(rng.randrange(1, 20)):
                f[key][rng.randrange(len(f[key]))] = rng.choice([0, 255, rng.randrange(256)])
        elif key == "max_dets":
            f[key][rng.randrange(len(f[key]))] = rng.choice([0, 1, 5, 2**63])
        elif key == "area_rng":
            f[key][rng.randrange(len(f[key]))][rng.randrange(2)] = rng.choice(SPECIAL_VALUES)
        elif key == "image_count":
            f[key] = rng.choice([0, 1, 2**32 - 1, 2**40])
        else:
            f[key][rng.randrange(len(f[key]))] = rng.choice(SPECIAL_VALUES)
    return partial_blobs.encode(f)


def test_random_resealed_mutations_never_leave_the_arrays_range():
    # Resealed changes of bytes or of fields either are refused or merge into
    # precision and recall within [-1, 1]; a fixed seed keeps failures reproducible.
    rng = random.Random(1234)
    args, _ = dataset("bbox", 6)
    images = sorted({d["image_id"] for d in args["dt_anns"]})[:6]
    base = evaluator(args, None, set(images)).partial(images).to_bytes()
    outcomes = {"refused": 0, "merged": 0}
    for _ in range(3000):
        data = (mutate_bytes if rng.random() < 0.5 else mutate_fields)(rng, base)
        try:
            result = merge_partials([PartialEvaluation.from_bytes(data)] * 2)
        except ValueError:
            outcomes["refused"] += 1
            continue
        outcomes["merged"] += 1
        for key in ("precision", "recall"):
            assert np.all((result[key] >= -1) & (result[key] <= 1)), key
    assert min(outcomes.values()) > 500, outcomes


def test_from_bytes_needs_a_bytes_like_object():
    with pytest.raises(TypeError):
        PartialEvaluation.from_bytes("text")


# ---- Refused merges


def test_merge_refuses_parts_of_different_parameters():
    args, _ = dataset("bbox", 2)
    other = dict(args, iou_thrs=args["iou_thrs"][:5])
    parts = [Evaluator(**args).partial(), Evaluator(**other).partial()]
    with pytest.raises(ValueError) as caught:
        merge_partials(parts)
    assert str(caught.value) == (
        "partial evaluations were made with different parameters (part 1 differs from part 0)"
    )
    reordered = dict(args, img_ids=list(reversed(args["img_ids"])))
    with pytest.raises(ValueError, match="different parameters"):
        merge_partials([parts[0], Evaluator(**reordered).partial()])


def test_merge_refuses_parts_of_different_ground_truth():
    args, lvis = dataset("bbox-lvis", 2)
    fewer = dict(args, gt_anns=args["gt_anns"][1:])
    expected = (
        "partial evaluations were made from different ground truth (part 2 differs from part 0); "
        "build every shard's Evaluator from the full ground truth"
    )
    base = Evaluator(**args).partial()
    for other in (Evaluator(**fewer), evaluator(args, lvis)):
        with pytest.raises(ValueError) as caught:
            merge_partials([base, base, other.partial()])
        assert str(caught.value) == expected


def moved_segmentation(args, kind):
    """The ground truth with the first polygon ("polygon") or uncompressed RLE
    ("rle list") changed by one pixel's worth, its area kept."""
    anns = list(args["gt_anns"])
    for n, a in enumerate(anns):
        seg = a.get("segmentation")
        if kind == "polygon" and isinstance(seg, list):
            anns[n] = dict(a, segmentation=[[seg[0][0] + 1.0, *seg[0][1:]], *seg[1:]])
            break
        if kind == "rle list" and isinstance(seg, dict) and isinstance(seg["counts"], list):
            counts = list(seg["counts"])
            counts[0], counts[1] = counts[0] + 1, counts[1] - 1
            anns[n] = dict(a, segmentation=dict(seg, counts=counts))
            break
    else:
        raise AssertionError(kind)
    return dict(args, gt_anns=anns)


def moved_box(args):
    anns = list(args["gt_anns"])
    anns[0] = dict(anns[0], bbox=[anns[0]["bbox"][0] + 1, *anns[0]["bbox"][1:]])
    return dict(args, gt_anns=anns)


def moved_keypoint(args):
    anns = list(args["gt_anns"])
    n = next(i for i, a in enumerate(anns) if a.get("num_keypoints", 0) > 0)
    points = list(anns[n]["keypoints"])
    v = next(i for i in range(2, len(points), 3) if points[i] > 0)
    points[v - 2] += 1.0
    anns[n] = dict(anns[n], keypoints=points)
    return dict(args, gt_anns=anns)


def resized_image(args):
    image = next(a["image_id"] for a in args["gt_anns"])
    height, width = args["img_sizes"][image]
    return dict(args, img_sizes={**args["img_sizes"], image: (height + 1, width)})


OTHER_PARAMETERS = "partial evaluations were made with different parameters"
OTHER_GROUND_TRUTH = "partial evaluations were made from different ground truth"

# Ground truth that matching reads differently, and how the merge names it.
CHANGED_GROUND_TRUTH = [
    ("bbox", "a moved box", moved_box, OTHER_GROUND_TRUTH),
    (
        "segm",
        "a moved polygon point",
        lambda a: moved_segmentation(a, "polygon"),
        OTHER_GROUND_TRUTH,
    ),
    ("segm", "other RLE counts", lambda a: moved_segmentation(a, "rle list"), OTHER_GROUND_TRUTH),
    ("segm", "another image size", resized_image, OTHER_GROUND_TRUTH),
    ("boundary", "another image size", resized_image, OTHER_GROUND_TRUTH),
    ("boundary", "another dilation", lambda a: dict(a, boundary_dilation=0.03), OTHER_PARAMETERS),
    (
        "boundary",
        "another rounding",
        lambda a: dict(a, boundary_rounding="half_even"),
        OTHER_PARAMETERS,
    ),
    ("keypoints", "a moved keypoint", moved_keypoint, OTHER_GROUND_TRUTH),
    (
        "keypoints",
        "other sigmas",
        lambda a: dict(a, kpt_sigmas=[s * 2 for s in a["kpt_sigmas"]]),
        OTHER_PARAMETERS,
    ),
]


@pytest.mark.parametrize(
    "kind, name, change, message",
    CHANGED_GROUND_TRUTH,
    ids=[c[1] + " " + c[0] for c in CHANGED_GROUND_TRUTH],
)
def test_merge_refuses_parts_of_other_geometry_or_its_parameters(kind, name, change, message):
    args, _ = dataset(kind, 5)
    images = sorted({d["image_id"] for d in args["dt_anns"]})
    half = set(images[: len(images) // 2])
    rest = set(images) - half
    ours = evaluator(args, None, half).partial()
    theirs = evaluator(change(args), None, rest).partial()
    with pytest.raises(ValueError) as caught:
        merge_partials([ours, theirs])
    assert str(caught.value).startswith(message + " (part 1 differs from part 0)")


def test_merge_refuses_conflicting_copies_of_an_image():
    args, _ = dataset("bbox", 3)
    image = next(d["image_id"] for d in args["dt_anns"])
    both = dict(args, dt_anns=[d for d in args["dt_anns"] if d["image_id"] == image])
    moved = [dict(d, score=d["score"] / 2) for d in both["dt_anns"]]
    first = Evaluator(**both).partial()
    second = Evaluator(**dict(both, dt_anns=moved)).partial()
    nothing = Evaluator(**dict(both, dt_anns=[])).partial([image])
    for parts in ([first, second], [first, nothing]):
        with pytest.raises(ValueError) as caught:
            merge_partials(parts)
        assert str(caught.value) == (
            f"partial evaluations disagree on image {image}: parts 0 and 1 hold different "
            "results for it"
        )


def test_merge_can_keep_the_first_of_differing_copies():
    args, _ = dataset("bbox", 3)
    img_ids = args["img_ids"]
    image = next(d["image_id"] for d in args["dt_anns"])
    rest = set(img_ids) - {image}
    first = evaluator(args, None, rest | {image}).partial(img_ids)
    # Computed again elsewhere, with other scores: the first copy counts.
    rerun = dict(args, dt_anns=[dict(d, score=d["score"] / 2) for d in args["dt_anns"]])
    second = evaluator(rerun, None, {image}).partial([image])
    merged = merge_partials([first, second], duplicates="first")
    assert_same_arrays(merged, evaluator(args, None).run())
    with pytest.raises(ValueError) as caught:
        merge_partials([first, second], duplicates="any")
    assert str(caught.value) == "duplicates must be 'identical' or 'first', not 'any'"


@pytest.mark.parametrize(
    "parts, error, message",
    [
        ([], ValueError, "merge_partials needs at least one partial evaluation"),
        ([b"bytes"], TypeError, "'bytes' object cannot be converted to 'PartialEvaluation'"),
    ],
)
def test_merge_argument_errors(parts, error, message):
    with pytest.raises(error) as caught:
        merge_partials(parts)
    assert str(caught.value) == message


def test_partial_refuses_unknown_images_and_lost_detections():
    args, _ = dataset("bbox", 4)
    ev = Evaluator(**args)
    with pytest.raises(ValueError) as caught:
        ev.partial([args["img_ids"][0], 123456])
    assert str(caught.value) == "image id 123456 is not among the evaluator's img_ids"
    image = args["dt_anns"][0]["image_id"]
    with pytest.raises(ValueError) as caught:
        ev.partial([i for i in args["img_ids"] if i != image])
    assert str(caught.value) == (
        f"the evaluator has detections on image {image}, which is not among the partial "
        "evaluation's images"
    )
    assert Evaluator.partial.__text_signature__ == "($self, img_ids=None)"


# ---- Signals

SIGNAL_SETUPS = {
    "partial": "e = evaluator(boxes(500, 30), boxes(500, 30), 500); call = e.partial",
    "merge_partials": (
        "p = evaluator(boxes(500, 30), boxes(500, 30), 500).partial()\n"
        "call = lambda: _korrel.merge_partials([p] * 8)"
    ),
    # Few rows, much work: one image of 3000 stacked boxes a side; 9000 thresholds.
    "partial_one_image": "e = evaluator(boxes(1, 3000, True), boxes(1, 3000, True), 1); call = e.partial",
    "merge_dense_thresholds": (
        "p = evaluator(boxes(150, 15), boxes(150, 15), 150, thresholds=9000).partial()\n"
        "call = lambda: _korrel.merge_partials([p] * 8)"
    ),
}


@pytest.mark.parametrize("name", list(SIGNAL_SETUPS))
def test_a_signal_ends_a_long_partial_call_soon(name):
    import subprocess
    import sys
    import textwrap

    from test_hardening import SIGNAL_CHILD

    setup = textwrap.indent(SIGNAL_SETUPS[name], " " * 4).strip()
    code = SIGNAL_CHILD.format(setup=setup, delay=0.15, bound=0.35)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stdout) == (0, "interrupted True\nthreads 0\n[2]\n"), done.stderr


# ---- Compact stores


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
def test_shards_read_from_files_merge_as_one_run(iou_type, tmp_path):
    import json

    if iou_type == "bbox":
        gt, results = ch.random_box_dataset(13)
    else:
        gt, results = ch.random_mask_dataset(13)
        for r in results:  # as a results file holds them
            counts = r["segmentation"]["counts"]
            r["segmentation"]["counts"] = counts.decode() if isinstance(counts, bytes) else counts
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    img_ids = sorted(im["id"] for im in gt["images"])
    args = ch.evaluator_args(gt, results, iou_type)
    _, gt_store = _korrel.load_compact_bbox(str(tmp_path / "gt.json"))

    def store_evaluator(name, shard):
        path = tmp_path / name
        path.write_text(json.dumps([r for r in results if r["image_id"] in shard]))
        _, dt_store = _korrel.load_compact_bbox(str(path), results=True)
        return Evaluator(**dict(args, gt_anns=gt_store, dt_anns=dt_store))

    shards = [img_ids[0::2], img_ids[1::2]]
    parts = [store_evaluator(f"dt{i}.json", s).partial(s) for i, s in enumerate(shards)]
    single = store_evaluator("all.json", img_ids).run()
    assert_same_arrays(merge_partials(parts), single)
    # Lists and stores give the same parts (the same ground-truth digest).
    list_part = Evaluator(**args).partial()
    assert list_part.fingerprint == parts[0].fingerprint
    assert_same_arrays(merge_partials([list_part, *parts]), single)
