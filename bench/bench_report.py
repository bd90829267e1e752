"""The HTML report at COCO scale: how big the file is, how long it takes to build,
and how soon headless Chromium has it interactive.

`python bench_report.py [--models N] [--runs N] [--keep FILE]`

Workload: bench_eval's box workload (5,000 images, 80 categories, about 36,000
ground truths), each image filled up to 100 detections with low-scoring boxes
scattered over it, about 500,000 detections in all; with --models 2 the second
model is the same detections with their scores jittered. Timed in Python: the
evaluation (evaluate + accumulate) and html_report.write (which runs the error
analysis and the confusion matrix). In the browser (Debian's chromium and
chromium-driver driven by Selenium; a fresh page per run): from the start of the
navigation to the end of the viewer's start-up (every table, curve, the matrix and
the first image drawn), then the time of a few interactions measured inside the
page: choosing another image, another category for the PR curve, sorting and
filtering the category table, and the error filter of the image browser. Prints
medians over --runs page loads.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_eval  # noqa: E402

import tallyframe as tf  # noqa: E402
from tallyframe import html_report  # noqa: E402

PER_IMAGE = 100
SEED = 7


def workload(models):
    gt, results = bench_eval.dataset("bbox")
    rng = np.random.default_rng(SEED)
    sizes = {image["id"]: (image["width"], image["height"]) for image in gt["images"]}
    counts = {}
    for r in results:
        counts[r["image_id"]] = counts.get(r["image_id"], 0) + 1
    cat_ids = [c["id"] for c in gt["categories"]]
    extra = []
    for image_id, (width, height) in sizes.items():
        n = PER_IMAGE - counts.get(image_id, 0)
        if n <= 0:
            continue
        w = np.minimum(width - 1.0, np.exp(rng.normal(np.log(40.0), 0.9, n)))
        h = np.minimum(height - 1.0, w * rng.uniform(0.5, 2.0, n))
        x, y = rng.uniform(0, width - w), rng.uniform(0, height - h)
        cats = rng.choice(cat_ids, n)
        scores = rng.beta(1, 6, n)
        for i in range(n):
            extra.append(
                {
                    "image_id": image_id,
                    "category_id": int(cats[i]),
                    "bbox": [
                        round(float(v), 2) for v in (x[i], y[i], w[i], min(h[i], height - y[i]))
                    ],
                    "score": round(float(scores[i]), 3),
                }
            )
    first = results + extra
    runs = [first]
    for m in range(1, models):
        jitter = np.random.default_rng(SEED + m).normal(0, 0.08, len(first))
        runs.append(
            [
                dict(r, score=round(float(np.clip(r["score"] + j, 0.001, 1.0)), 3))
                for r, j in zip(first, jitter)
            ]
        )
    return gt, runs


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1400,1800",
    ):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


# Each interaction, timed inside the page (ms); the listeners run synchronously.
INTERACTIONS = """
var r = window.tallyframeReport, out = {}, t;
function change(id, value) { var s = document.getElementById(id); s.value = value; s.dispatchEvent(new Event('change')); }
t = performance.now(); r.chooseImageById(r.data.models.length ? Number(document.querySelectorAll('#img-list li')[5].title.slice(9)) : 0); out.choose_image = performance.now() - t;
t = performance.now(); change('pr-cat', '3'); out.category_curve = performance.now() - t;
t = performance.now(); change('pr-iou', '0'); out.iou_curve = performance.now() - t;
t = performance.now(); document.querySelector("#cat-table th[data-key='AP50']").click(); out.sort_table = performance.now() - t;
t = performance.now(); var f = document.getElementById('cat-filter'); f.value = '1'; f.dispatchEvent(new Event('input')); out.filter_table = performance.now() - t;
t = performance.now(); change('img-type', 'bkg'); out.error_filter = performance.now() - t;
t = performance.now(); var s = document.getElementById('img-score'); s.value = '0.5'; s.dispatchEvent(new Event('input')); out.score_slider = performance.now() - t;
return out;
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", type=int, default=1)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", metavar="FILE", help="keep the report at FILE")
    args = parser.parse_args()

    gt, runs = workload(args.models)
    print(
        f"workload: {len(gt['images'])} images, {len(gt['annotations'])} ground truths, "
        f"{', '.join(str(len(r)) for r in runs)} detections"
    )
    coco = tf.COCO(gt, verbose=False)
    evals, seconds = [], []
    for results in runs:
        start = time.perf_counter()
        E = tf.COCOeval(coco, coco.loadRes(results), "bbox", verbose=False)
        E.evaluate()
        E.accumulate()
        seconds.append(time.perf_counter() - start)
        evals.append(E)
    folder = tempfile.mkdtemp(prefix="bench_report.")
    path = args.keep or os.path.join(folder, "report.html")
    start = time.perf_counter()
    data = html_report.write(path, evals, timings=seconds)
    built = time.perf_counter() - start
    size = os.path.getsize(path)
    kept = [m["dt"]["count"] for m in data["models"]]
    print(
        f"evaluation: {', '.join(f'{s:.2f}' for s in seconds)} s; report built and written in {built:.2f} s"
    )
    print(
        f"file: {size / 1e6:.1f} MB; browser keeps {', '.join(map(str, kept))} detections "
        f"(score >= {data['options']['score_floor']}, at most {data['options']['max_per_image']} per image)"
    )

    if not (shutil.which("chromium") or shutil.which("chromium-browser")) or not shutil.which(
        "chromedriver"
    ):
        print("no chromium/chromedriver: browser timings skipped")
        return
    driver = browser()
    loads, startups, interactions = [], [], []
    try:
        for _ in range(args.runs):
            driver.get("about:blank")
            driver.get("file://" + os.path.abspath(path))  # returns once the load event has fired
            ready = driver.execute_script("return window.tallyframeReport.readyAt")
            loads.append(ready)
            startups.append(driver.execute_script("return window.tallyframeReport.readyMs"))
            interactions.append(driver.execute_script(INTERACTIONS))
            errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
            if errors:
                print("console errors:", errors)
    finally:
        driver.quit()
    print(
        f"interactive after {statistics.median(loads) / 1000:.2f} s from navigation "
        f"(median of {args.runs}; runs {', '.join(f'{v / 1000:.2f}' for v in loads)}), "
        f"of which the viewer's start-up {statistics.median(startups) / 1000:.2f} s"
    )
    for key in interactions[0]:
        print(f"  {key}: {statistics.median(run[key] for run in interactions):.0f} ms")
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
