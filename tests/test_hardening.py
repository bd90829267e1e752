"""What long-running and hostile callers need: odd inputs refused instead of
silently misread, out-of-memory as MemoryError, calls that a signal can stop,
files read without the interpreter lock, and the module's interpreter slots."""

import array
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

from tallyframe import _korrel

BOX = [[0, 0, 2, 2]]
RLE = {"size": [4, 4], "counts": b"05;"}  # pixels 0-4 of a 4 x 4 mask

SIDES = "mask height and width must be below 2**32"
PIXELS = "mask height times width must be below 2**32"
COMPRESSED = "uncompressed RLE 'counts' must be a list of ints, not a counts string"


# ---- sizes an Rle cannot hold


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _korrel.decode([{"size": [2**32 + 2, 3], "counts": [6]}]), SIDES),
        (lambda: _korrel.area([{"size": (3, 2**32), "counts": b"6"}]), SIDES),
        (lambda: _korrel.toBbox([{"size": np.array([2, 2**33]), "counts": [6]}]), SIDES),
        (lambda: _korrel.decode([{"size": [65536, 65536], "counts": [1]}]), PIXELS),
        (lambda: _korrel.merge([{"size": [2**31, 2], "counts": b""}]), PIXELS),
        (lambda: _korrel.toBoundary([{"size": [2**32 - 1, 2**32 - 1], "counts": [5]}]), PIXELS),
        (lambda: _korrel.frBbox(BOX, 100000, 100000), PIXELS),
        (lambda: _korrel.frPoly([[0, 0, 1, 0, 1, 1]], 65536, 65536), PIXELS),
        (lambda: _korrel.frPyObjects([0, 0, 2, 2], 2**16, 2**16), PIXELS),
        (lambda: _korrel.frPyObjects(BOX, 2**16, 2**16), PIXELS),
        (lambda: _korrel.frUncompressedRLE([{"size": [2**32 + 2, 1], "counts": [2]}], 0, 0), SIDES),
        (lambda: _korrel.frPyObjects({"size": [2**17, 2**17], "counts": [2]}, 4, 4), PIXELS),
    ],
)
def test_sizes_beyond_32_bit_runs_are_refused(call, message):
    with pytest.raises(OverflowError) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_encode_refuses_more_pixels_than_a_run_holds():
    # A zero-byte view of 2**16 x 2**16 pixels: nothing to allocate, but no u32 run fits it.
    mask = np.lib.stride_tricks.as_strided(
        np.zeros(1, np.uint8), shape=(2**16, 2**16, 1), strides=(0, 0, 0)
    )
    with pytest.raises(OverflowError) as excinfo:
        _korrel.encode(mask)
    assert str(excinfo.value) == PIXELS


def test_largest_sizes_that_fit_are_kept():
    assert _korrel.frBbox(BOX, 65535, 65537)[0]["size"] == [65535, 65537]
    assert _korrel.area([{"size": [2**32 - 1, 1], "counts": [1, 2]}]).tolist() == [2]


def test_evaluator_refuses_mask_images_beyond_32_bit_runs():
    gt = [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 2, 2], "area": 4, "iscrowd": 0}]
    args = ([1], [1], [0.5], [0.0, 1.0], [100], [[0, 1e10]], True, "segm", [])
    with pytest.raises(OverflowError) as excinfo:
        _korrel.Evaluator(gt, [], {1: (100000, 100000)}, *args)
    assert str(excinfo.value) == PIXELS
    _korrel.Evaluator(gt, [], {1: (100000, 100000)}, *args[:7], "bbox", [])  # no masks: fine


# ---- compressed and uncompressed counts


@pytest.mark.parametrize("counts", [b"05;", "05;", bytearray(b"05;"), memoryview(b"05;")])
def test_uncompressed_paths_refuse_counts_strings(counts):
    item = {"size": [4, 4], "counts": counts}
    for call in (
        lambda: _korrel.frUncompressedRLE([item], 4, 4),
        lambda: _korrel.frPyObjects(item, 4, 4),
        lambda: _korrel.frPyObjects([item], 4, 4),
    ):
        with pytest.raises(ValueError) as excinfo:
            call()
        assert str(excinfo.value) == COMPRESSED


@pytest.mark.parametrize(
    "counts",
    [
        bytearray(b"05;"),
        memoryview(b"05;"),
        memoryview(b"0x5y;z")[::2],  # not contiguous
        memoryview(bytearray(b"05;")).cast("c"),
    ],
)
def test_bytes_like_counts_are_compressed(counts):
    rle = {"size": [4, 4], "counts": counts}
    assert _korrel.merge([rle]) == RLE
    assert _korrel.area([rle]).tolist() == [5]
    gt = {"id": 1, "image_id": 1, "category_id": 1, "area": 5, "iscrowd": 0}
    dt = dict(gt, score=1.0, segmentation={"size": [4, 4], "counts": [0, 4, 12]})
    args = ({1: (4, 4)}, [1], [1], [0.5], [0.0, 1.0], [100], [[0, 1e10]], True, "segm", [])
    detections, _ = _korrel.Evaluator([dict(gt, segmentation=rle)], [dt], *args).per_instance()
    assert detections["iou"].tolist() == [0.8]


def test_wider_memoryviews_stay_run_lengths():
    runs = memoryview(array.array("I", [0, 5, 11]))
    assert _korrel.merge([{"size": [4, 4], "counts": runs}]) == RLE


# ---- iou crowd flags


@pytest.mark.parametrize(
    "gt, iscrowd, error, message",
    [
        (BOX, [], ValueError, "iou(iscrowd=) must have the same length as gt"),
        (BOX, [0, 1], ValueError, "iou(iscrowd=) must have the same length as gt"),
        ([RLE, RLE], [1], ValueError, "iou(iscrowd=) must have the same length as gt"),
        (BOX, [256], OverflowError, "Python integer 256 out of bounds for uint8"),
        (BOX, [-1], OverflowError, "Python integer -1 out of bounds for uint8"),
    ],
)
def test_iou_crowd_flags_must_match_the_ground_truth(gt, iscrowd, error, message):
    dt = BOX if gt is BOX else [RLE]
    with pytest.raises(error) as excinfo:
        _korrel.iou(dt, gt, iscrowd)
    assert str(excinfo.value) == message


# ---- out of memory


def run_child(code, timeout=60):
    """Runs `code` in a fresh interpreter; returns (returncode, stdout, stderr)."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return done.returncode, done.stdout, done.stderr


def under_address_sanitizer():
    # The sanitizer runtime is preloaded into the interpreter for such builds.
    return "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(under_address_sanitizer(), reason="AddressSanitizer reserves far more")
def test_out_of_memory_is_a_memory_error_across_the_mask_worker():
    # A 65535 x 65535 boundary needs 4 GiB of pixels; the address space allows 2 GiB.
    code = """
        import resource
        from tallyframe import _korrel
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))
        gt = [{"id": i, "image_id": 1, "category_id": 1, "bbox": [0, 0, 9, 9], "area": 81,
               "iscrowd": 0} for i in range(1, 65)]
        args = ({1: (65535, 65535)}, [1], [1], [0.5], [0.0, 1.0], [100], [[0, 1e10]], True)
        for call in (
            lambda: _korrel.toBoundary([{"size": [65535, 65535], "counts": [0, 5]}]),
            lambda: _korrel.Evaluator(gt[:1], [], *args, "boundary", []),
            lambda: _korrel.Evaluator(gt, [], *args, "boundary", []),  # on the pool
        ):
            try:
                call()
            except MemoryError:
                print("MemoryError")
        print(_korrel.area([{"size": [4, 4], "counts": [1, 2]}]))
    """
    assert run_child(code)[:2] == (0, "MemoryError\n" * 3 + "[2]\n")


# ---- interpreters


def test_importing_in_a_sub_interpreter_fails_cleanly():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreter helper in this build")
    # The extension alone, by its file: the package would import NumPy, which has its
    # own opinion of sub-interpreters.
    code = f"""
        import _testcapi
        sub = '''
        import importlib.util
        located = importlib.util.spec_from_file_location("tallyframe._korrel", {_korrel.__file__!r})
        try:
            located.loader.exec_module(importlib.util.module_from_spec(located))
        except ImportError as error:
            print("ImportError", "subinterpreters" in str(error))
        '''
        print(_testcapi.run_in_subinterp(sub))
        from tallyframe import _korrel
        print(_korrel.area([{{"size": [4, 4], "counts": [1, 2]}}]))
    """
    assert run_child(code)[:2] == (0, "ImportError True\n0\n[2]\n")


# ---- signals during long calls

# The child: SIGALRM's handler raises KeyboardInterrupt as Ctrl-C's would; the call
# must end with it soon after the alarm, leave no thread behind and the module usable.
# Two CPUs keep the pool small, so the workloads stay long without being large.
SIGNAL_CHILD = """
    import os, signal, sys, time
    os.sched_setaffinity(0, {{0, 1}})
    import numpy as np
    from tallyframe import _korrel

    def boxes(images, per_image, stacked=False):
        # Stacked boxes all overlap one another: every pair is a candidate match.
        rng = np.random.default_rng(0)
        out = []
        for i in range(1, images + 1):
            xy = rng.uniform(0, 20 if stacked else 400, (per_image, 2))
            wh = rng.uniform(300, 320, (per_image, 2)) if stacked else rng.uniform(10, 100, (per_image, 2))
            for j in range(per_image):
                out.append({{"id": len(out) + 1, "image_id": i, "category_id": 1, "iscrowd": 0,
                            "bbox": [*xy[j], *wh[j]], "area": float(wh[j].prod()),
                            "score": float(j)}})
        return out

    def evaluator(gt, dt, images, iou_type="bbox", thresholds=2000, size=(500, 500)):
        return _korrel.Evaluator(
            gt, dt, {{i: size for i in range(1, images + 1)}}, list(range(1, images + 1)), [1],
            np.linspace(0.05, 0.95, thresholds).tolist(), [0.0, 1.0], [1, 10, 100],
            [[0, 1e10], [0, 1024], [1024, 9216], [9216, 1e10]], True, iou_type, [])

    def interrupt(*_):
        raise KeyboardInterrupt

    def early_in(call, fraction=0.2):
        # Seconds into the call at which its records are being built on this
        # machine, and how long after that the call may take to end: freeing
        # what was built is about as slow as building it, so both scale with
        # the machine (a sanitizer build is several times slower). Half what
        # the uninterrupted call has left still tells an ended call from one
        # that ran on.
        start = time.monotonic()
        call()
        took = time.monotonic() - start
        return took * fraction, max(bound, took * (1 - fraction) / 2)

    evaluator(boxes(2, 2), boxes(2, 2), 2, thresholds=2).run()  # the pool exists
    delay, bound = {delay}, {bound}
    {setup}
    threads = len(os.listdir("/proc/self/task"))
    signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, delay)
    start = time.monotonic()
    try:
        call()
        print("completed")
    except KeyboardInterrupt:
        print("interrupted", round(time.monotonic() - start - delay, 2) <= bound)
    print("threads", len(os.listdir("/proc/self/task")) - threads)
    print(_korrel.area([{{"size": [4, 4], "counts": [1, 2]}}]))
"""

SIGNAL_SETUPS = {
    # Matching walks overlaps only: these two end in a fraction of a second on a
    # quick machine, so the signal's moment is taken from the measured call.
    "run": (
        "e = evaluator(boxes(500, 30), boxes(500, 30), 500); call = e.run\n"
        "delay, bound = early_in(call)"
    ),
    "per_instance": (
        "e = evaluator(boxes(500, 30), boxes(500, 30), 500); call = e.per_instance\n"
        "delay, bound = early_in(call)"
    ),
    # A quick evaluation whose 240,000 evaluation records take the time: the
    # signal comes while they are built.
    "run_records": (
        "e = evaluator(boxes(60000, 2), boxes(60000, 2), 60000, thresholds=10)\n"
        "call = lambda: e.run(collect_eval_imgs=True)\n"
        "delay, bound = early_in(call)"
    ),
    # Boundary masks of 1000 x 1000 images: the rasteriser is the bottleneck.
    "constructor": (
        "m = _korrel.frUncompressedRLE([{'size': [1000, 1000], 'counts': [500] * 2000}], 0, 0)\n"
        "gt = [dict(a, segmentation=m[0]) for a in boxes(40, 500)]\n"
        "call = lambda: evaluator(gt, [], 40, 'boundary', 10, (1000, 1000))"
    ),
    # Masks read from two stores, whose sides are read at once: uninterrupted, 7 s
    # here. Under a sanitizer on a busy machine its end once took more than the
    # common bound; a second still tells an ended call from one that ran on.
    "constructor_stores": (
        "import atexit, json, shutil, tempfile\n"
        "m = _korrel.frUncompressedRLE([{'size': [1000, 1000], 'counts': [500] * 2000}], 0, 0)\n"
        "seg = {'size': [1000, 1000], 'counts': m[0]['counts'].decode()}\n"
        "folder = tempfile.mkdtemp(); atexit.register(shutil.rmtree, folder)\n"
        "images = [{'id': i, 'height': 1000, 'width': 1000} for i in range(1, 41)]\n"
        "gt = [dict(a, segmentation=seg) for a in boxes(40, 500)]\n"
        "dt = [dict(a, segmentation=seg) for a in boxes(40, 100)]\n"
        "with open(folder + '/g.json', 'w') as f:\n"
        "    json.dump({'images': images, 'categories': [{'id': 1}], 'annotations': gt}, f)\n"
        "with open(folder + '/d.json', 'w') as f:\n"
        "    json.dump(dt, f)\n"
        "gt = _korrel.load_compact_bbox(folder + '/g.json')[1]\n"
        "dt = _korrel.load_compact_bbox(folder + '/d.json', results=True)[1]\n"
        "call = lambda: evaluator(gt, dt, 40, 'boundary', 10, (1000, 1000))\n"
        "bound = 1.0"
    ),
    # Few rows, much work: one image of 3000 stacked boxes a side, 2000 thresholds...
    "run_one_image": ("e = evaluator(boxes(1, 3000, True), boxes(1, 3000, True), 1); call = e.run"),
    "per_instance_one_image": (
        "e = evaluator(boxes(1, 3000, True), boxes(1, 3000, True), 1); call = e.per_instance"
    ),
    # ... or 2250 rows a side at 9000 thresholds; 9000 rows at 1000 thresholds, the
    # signal coming while their evaluation records are built.
    "run_dense_thresholds": (
        "e = evaluator(boxes(150, 15), boxes(150, 15), 150, thresholds=9000); call = e.run"
    ),
    "run_dense_records": (
        "e = evaluator(boxes(3000, 3), boxes(3000, 3), 3000, thresholds=1000)\n"
        "call = lambda: e.run(collect_eval_imgs=True)\n"
        "delay, bound = early_in(call)"
    ),
    "load_json": "call = lambda: _korrel.load_json(sys.argv[1])",
    "parse_json_only": "call = lambda: _korrel.parse_json_only(sys.argv[1])",
    "load_compact_bbox": "call = lambda: _korrel.load_compact_bbox(sys.argv[2])",
}


# Seconds from the call to the signal, unless the setup measures its own.
SIGNAL_DELAY = 0.15


@pytest.fixture(scope="module")
def long_documents(tmp_path_factory):
    """A document that takes load_json seconds to build but little memory (one key,
    overwritten 40 million times), and a ground-truth file around it."""
    shm = pathlib.Path("/dev/shm")
    base = (
        pathlib.Path(tempfile.mkdtemp(dir=shm)) if shm.is_dir() else tmp_path_factory.mktemp("docs")
    )
    members = b'"a":0,' * 40_000_000 + b'"a":0'
    plain, dataset = base / "keys.json", base / "dataset.json"
    plain.write_bytes(b"{" + members + b"}")
    dataset.write_bytes(b'{"annotations": [], "info": {' + members + b"}}")
    yield str(plain), str(dataset)
    shutil.rmtree(base)


@pytest.mark.parametrize("name", list(SIGNAL_SETUPS))
def test_a_signal_ends_a_long_call_soon(name, long_documents):
    # Uninterrupted, each call takes one to several seconds here.
    setup = textwrap.indent(SIGNAL_SETUPS[name], " " * 4).strip()
    code = SIGNAL_CHILD.format(setup=setup, delay=SIGNAL_DELAY, bound=0.35)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *long_documents],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stdout) == (0, "interrupted True\nthreads 0\n[2]\n"), done.stderr


# ---- reading without the interpreter lock

FIFO_CHILD = """
    import os, signal, sys, threading, time
    from tallyframe import _korrel

    fifo = sys.argv[1]
    os.mkfifo(fifo)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.wait(0.01):
            ticks.append(time.monotonic())

    def late_writer():
        time.sleep(0.3)
        with open(fifo, "wb") as out:
            out.write(b"[1, 2]")

    def endless_writer():
        try:
            with open(fifo, "wb") as out:
                out.write(b"[")
                while True:
                    out.write(b"0," * 65536)
        except BrokenPipeError:
            pass

    def interrupt(*_):
        raise KeyboardInterrupt

    threading.Thread(target=ticker, daemon=True).start()
    {body}
    stop.set()
"""

FIFO_BODIES = {
    # No writer yet: the other threads keep running while the loader waits for one.
    "late writer": (
        "threading.Thread(target=late_writer).start()\n"
        "start = time.monotonic()\n"
        "print(_korrel.load_json(fifo))\n"
        "print(sum(t > start for t in ticks) >= 10)"
    ),
    # A source that never ends: Ctrl-C ends the read.
    "endless": (
        "threading.Thread(target=endless_writer, daemon=True).start()\n"
        "signal.signal(signal.SIGALRM, interrupt)\n"
        "signal.setitimer(signal.ITIMER_REAL, 0.3)\n"
        "try:\n"
        "    _korrel.load_json(fifo)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
        "print(len(ticks) >= 10)"
    ),
}


@pytest.mark.parametrize(
    "name, expected", [("late writer", "[1, 2]\nTrue\n"), ("endless", "interrupted\nTrue\n")]
)
def test_reading_a_fifo_leaves_other_threads_running(name, expected, tmp_path):
    body = textwrap.indent(FIFO_BODIES[name], " " * 4).strip()
    code = textwrap.dedent(FIFO_CHILD.format(body=body))
    try:
        done = subprocess.run(
            [sys.executable, "-c", code, str(tmp_path / "fifo")],
            capture_output=True,
            text=True,
            timeout=20,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the read held every thread up")
    assert (done.returncode, done.stdout) == (0, expected), done.stderr


@pytest.mark.skipif(under_address_sanitizer(), reason="AddressSanitizer reserves far more")
def test_an_endless_device_ends_with_a_memory_error():
    code = """
        import resource
        from tallyframe import _korrel
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))
        for read in (_korrel.read_file_only, _korrel.parse_json_only, _korrel.load_json):
            try:
                read("/dev/zero")
            except MemoryError:
                print("MemoryError")
    """
    assert run_child(code)[:2] == (0, "MemoryError\n" * 3)
