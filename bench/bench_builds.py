"""Builds of the extension side by side: the same workloads, the same files, one
fresh process per measurement, the builds taking turns in every round.

Each BUILD is a directory holding a `tallyframe` package with its compiled module
(an unpacked wheel, or a site-packages), put first on PYTHONPATH of the children.
The first is the baseline. Typical use: the gcc wheel against the zig-built
manylinux wheel (.ci/package.sh builds the latter):

    pip wheel --no-deps . -w gcc && (cd gcc && unzip -q *.whl)
    pip wheel --no-deps . -w zig \
        -Ccmake.define.CMAKE_TOOLCHAIN_FILE=$PWD/cmake/zig-manylinux.cmake
    (cd zig && unzip -q *.whl)
    python bench/bench_builds.py gcc zig

Workloads (all by default):
  bbox, segm            bench_eval's list road: Evaluator construction + run() + the
                        summary, best of 3 in the child, all CPUs
  bbox-1cpu, segm-1cpu  the same pinned to one CPU (taskset -c 0)
  json                  bench_json's files: parse_json_only and load_compact_bbox of
                        the ground truth and of the results, best of 5 each
  dropin                bench_dropin's whole bbox script, files to printed summary

Prints each row's median over the rounds per build and the ratio build / baseline
(above 1: slower than the baseline), with the load average before and after.

Usage: python bench/bench_builds.py BUILD [BUILD ...] [--rounds N] [--workloads W ...]
"""

import argparse
import json
import os
import pathlib
import pickle
import random
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

WORKLOADS = ("bbox", "segm", "bbox-1cpu", "segm-1cpu", "json", "dropin")


def write_data(folder, workloads):
    """The workloads' inputs, written once so that every build reads the same bytes."""
    import bench_dropin
    import bench_eval
    import bench_json

    for kind in ("bbox", "segm"):
        if kind in workloads or f"{kind}-1cpu" in workloads:
            with open(os.path.join(folder, f"{kind}.pickle"), "wb") as f:
                pickle.dump(bench_eval.dataset(kind), f)
    if "json" in workloads:
        rng = random.Random(20240611)  # bench_json's seed: the same files it times
        with open(os.path.join(folder, "json_gt.json"), "w") as f:
            json.dump(bench_json.ground_truth(rng), f, separators=(",", ":"))
        with open(os.path.join(folder, "json_results.json"), "w") as f:
            json.dump(bench_json.results(rng), f)
    if "dropin" in workloads:
        bench_dropin.write_files(
            "bbox", bench_eval.IMAGES, bench_eval.MASK_DETECTIONS, os.path.join(folder)
        )


def child(workload, folder):
    """Times of one workload in this process, as {row: seconds}."""
    if workload in ("bbox", "segm"):
        import bench_eval

        with open(os.path.join(folder, f"{workload}.pickle"), "rb") as f:
            gt, results = pickle.load(f)
        best = min(bench_eval.measure_ours(gt, results, workload)["seconds"] for _ in range(3))
        return {workload: best}
    if workload == "json":
        from tallyframe import _korrel

        out = {}
        for label, name, results_file in (
            ("gt", "json_gt.json", False),
            ("results", "json_results.json", True),
        ):
            path = os.path.join(folder, name)
            for row, fn in (
                ("parse_json_only", lambda: _korrel.parse_json_only(path)),
                (
                    "load_compact_bbox",
                    lambda: _korrel.load_compact_bbox(path, results=results_file),
                ),
            ):
                times = []
                for _ in range(5):
                    start = time.perf_counter()
                    value = fn()
                    times.append(time.perf_counter() - start)
                    del value
                out[f"json {label} {row}"] = min(times)
        return out
    raise ValueError(workload)


def measure(build, workload, folder):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    if workload == "dropin":
        import bench_dropin

        code = bench_dropin.SCRIPT.format(imports=bench_dropin.TOOLS["tallyframe"])
        paths = [os.path.join(folder, "gt.json"), os.path.join(folder, "dt.json"), "bbox"]
        out = subprocess.run(
            [sys.executable, "-c", code, *paths],
            env=env,
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        return {"dropin bbox": float(out.split("ELAPSED")[1])}
    command = [sys.executable, __file__, "--child", workload.removesuffix("-1cpu"), folder]
    if workload.endswith("-1cpu"):
        command = ["taskset", "-c", "0"] + command
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    measured = json.loads(out.strip().splitlines()[-1])
    if workload.endswith("-1cpu"):
        measured = {f"{row}-1cpu": seconds for row, seconds in measured.items()}
    return measured


def main():
    if sys.argv[1:2] == ["--child"]:
        print(json.dumps(child(sys.argv[2], sys.argv[3])))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument("builds", nargs="*", metavar="BUILD")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workloads", nargs="+", choices=WORKLOADS, default=list(WORKLOADS))
    options = parser.parse_args()
    if not options.builds:  # `make bench` runs every script bare: nothing to compare
        print("bench_builds.py: give the builds to compare (see --help); nothing run")
        return
    for build in options.builds:
        if not os.path.isfile(os.path.join(build, "tallyframe", "__init__.py")):
            parser.error(f"{build}: no tallyframe package there")
    times = {}  # row -> build -> [seconds]
    with tempfile.TemporaryDirectory() as folder:
        write_data(folder, options.workloads)
        print(f"load average before: {os.getloadavg()[0]:.1f}")
        for round_number in range(options.rounds):
            # Alternate the order every round, so that neither build always runs second.
            order = options.builds if round_number % 2 == 0 else options.builds[::-1]
            for workload in options.workloads:
                for build in order:
                    for row, seconds in measure(build, workload, folder).items():
                        times.setdefault(row, {}).setdefault(build, []).append(seconds)
        print(f"load average after: {os.getloadavg()[0]:.1f}")
    baseline = options.builds[0]
    names = [os.path.basename(os.path.normpath(b)) for b in options.builds]
    print(f"medians of {options.rounds} rounds, ms (ratio: build / {names[0]})")
    print(f"{'row':<32}" + "".join(f"{name:>22}" for name in names))
    for row, by_build in times.items():
        base = statistics.median(by_build[baseline])
        cells = []
        for build in options.builds:
            median = statistics.median(by_build[build])
            cells.append(f"{median * 1e3:12.1f} ({median / base:5.3f})")
        print(f"{row:<32}" + "".join(f"{cell:>22}" for cell in cells))


if __name__ == "__main__":
    main()
