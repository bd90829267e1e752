"""The HTML report: its data in Python, the command, and the page in a real
headless Chromium (skipped when no browser, driver or Selenium is found)."""

import base64
import json
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tallyframe as tf
from tallyframe import analysis, html_report, lvis, report, sample

GT, DT = sample.paths()

# A known image: a true positive on one object, a second object missed, a
# detection on empty ground; a second image with one true positive.
KNOWN_GT = {
    "images": [
        {"id": 1, "file_name": "one.png", "width": 400, "height": 300},
        {"id": 2, "file_name": "two.png", "width": 200, "height": 160},
    ],
    "categories": [{"id": 1, "name": "cat"}, {"id": 2, "name": "dog"}],
    "annotations": [
        {
            "id": 10,
            "image_id": 1,
            "category_id": 1,
            "bbox": [40, 40, 120, 90],
            "area": 10800,
            "iscrowd": 0,
        },
        {
            "id": 11,
            "image_id": 1,
            "category_id": 1,
            "bbox": [240, 160, 110, 100],
            "area": 11000,
            "iscrowd": 0,
        },
        {
            "id": 12,
            "image_id": 2,
            "category_id": 2,
            "bbox": [30, 30, 80, 60],
            "area": 4800,
            "iscrowd": 0,
        },
    ],
}
KNOWN_DT = [
    {"image_id": 1, "category_id": 1, "bbox": [42, 41, 120, 90], "score": 0.9},
    {"image_id": 1, "category_id": 1, "bbox": [300, 20, 70, 50], "score": 0.8},
    {"image_id": 2, "category_id": 2, "bbox": [31, 30, 80, 60], "score": 0.7},
]


def evaluated(gt=GT, dt=DT, iou_type="bbox"):
    coco = gt if isinstance(gt, tf.COCO) else tf.COCO(gt, verbose=False)
    E = tf.COCOeval(coco, coco.loadRes(dt), iou_type, verbose=False)
    E.evaluate()
    E.accumulate()
    return E


def unpack(column):
    return np.frombuffer(
        base64.b64decode(column["b"]), dtype=np.dtype(column["t"]).newbyteorder("<")
    )


def cli(*args):
    script = shutil.which("tallyframe", path=os.path.dirname(sys.executable))
    done = subprocess.run(
        ([script] if script else [sys.executable, "-m", "tallyframe"]) + [str(a) for a in args],
        capture_output=True,
        text=True,
        timeout=300,
    )
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def known(tmp_path):
    gt, dt = tmp_path / "gt.json", tmp_path / "dt.json"
    gt.write_text(json.dumps(KNOWN_GT))
    dt.write_text(json.dumps(KNOWN_DT))
    return gt, dt


# ---- The data of the page


def test_browser_keeps_the_floor_and_the_cap_and_the_verdicts():
    E = evaluated()
    data = html_report.build([E], score_floor=0.3, max_per_image=3)
    assert data["options"] == {
        "score_floor": 0.3,
        "max_per_image": 3,
        "images": None,
        "embed_images": False,
        "bootstrap": None,
    }
    dt = data["models"][0]["dt"]
    offsets, score, types = unpack(dt["offsets"]), unpack(dt["score"]), unpack(dt["type"])
    per_image = np.diff(offsets.astype(np.int64))
    assert per_image.max() == 3 and score.min() >= np.float32(0.3)
    for i in range(per_image.size):  # best first within each image
        assert np.all(np.diff(score[offsets[i] : offsets[i + 1]]) <= 0)
    # the verdict codes are analysis.errors' types of the same detections
    errors = analysis.errors(E)
    by_id = dict(zip(errors.detections["dt_id"].tolist(), errors.detections["type"].tolist()))
    ids = unpack(dt["ids"]).astype(np.int64)
    assert [html_report.DT_TYPES[t] for t in types] == [by_id[i] for i in ids]
    assert dt["evaluated"] == errors.detections["dt_id"].size


def test_error_analysis_gives_what_each_fix_gains_per_category():
    errors = analysis.errors(evaluated())
    assert np.all(errors.category_ap > -1)  # the sample: every category has ground truth
    for fix, gains in errors.dAP_category.items():
        fixed = errors.category_ap + gains
        # the AP over categories is the mean of theirs, before and after each fix
        assert fixed.mean() == pytest.approx(errors.ap + errors.dAP[fix], abs=1e-12), fix
    assert errors.category_ap.mean() == pytest.approx(errors.ap, abs=1e-12)


def test_known_image_verdicts(known):
    gt, dt = known
    data = html_report.build([evaluated(str(gt), str(dt))])
    model = data["models"][0]
    types = [html_report.DT_TYPES[t] for t in unpack(model["dt"]["type"])]
    assert types == ["tp", "bkg", "tp"]
    states = [html_report.GT_STATES[s] for s in unpack(model["gt_state"])]
    assert states == ["tp", "miss", "tp"]
    # the image with the miss and the false positive costs most: 0.8 + 1
    assert unpack(model["image_cost"]).tolist() == pytest.approx([1.8, 0.0])


def test_a_gain_without_data_is_null_in_the_page(tmp_path):
    # the dog's one object missed: fixing misses leaves it no ground truth
    E = evaluated(tf.COCO(json.loads(json.dumps(KNOWN_GT)), verbose=False), KNOWN_DT[:2])
    path = tmp_path / "r.html"
    html_report.write(path, [E])
    data = json.loads(path.read_text().split("id='tf-data'>")[1].split("</script>")[0])
    cat, dog = data["models"][0]["errors"]["dAP_category"]["miss"]
    assert cat > 0 and dog is None


def test_page_is_self_contained_and_names_cannot_close_its_script(tmp_path):
    dataset = json.loads(json.dumps(KNOWN_GT))
    dataset["categories"][0]["name"] = "</script><img src=x onerror=alert(1)>"
    E = evaluated(tf.COCO(dataset, verbose=False), KNOWN_DT)
    path = tmp_path / "r.html"
    html_report.write(path, [E])
    page = path.read_text()
    assert page.count("</script>") == 2  # the data's and the viewer's
    assert "<link" not in page and 'src="http' not in page and "url(http" not in page
    data = page.split("id='tf-data'>")[1].split("</script>")[0]
    assert json.loads(data)["categories"][0]["name"] == dataset["categories"][0]["name"]


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"score_floor": 1.5}, "score_floor must be in [0, 1], got 1.5"),
        ({"score_floor": float("nan")}, "score_floor must be in [0, 1], got nan"),
        ({"max_per_image": -1}, "max_per_image must be a whole number >= 0, got -1"),
        ({"max_per_image": 2.5}, "max_per_image must be a whole number >= 0, got 2.5"),
        ({"labels": ["a", "b"]}, "2 labels for 1 evaluations"),
        ({"bootstrap": -1}, "bootstrap must be a whole number of resamples >= 0, got -1"),
        ({"bootstrap": True}, "bootstrap must be a whole number of resamples >= 0, got True"),
    ],
)
def test_build_refuses_bad_options(options, message):
    with pytest.raises(ValueError) as caught:
        html_report.build([evaluated()], **options)
    assert str(caught.value) == message


def test_build_refuses_what_it_cannot_draw():
    E = evaluated()
    other = evaluated(tf.COCO(KNOWN_GT, verbose=False), KNOWN_DT)
    cases = [
        ([], "a report needs at least one evaluation"),
        (
            [E, other],
            "the evaluations of one report must share the ground truth, images, "
            "categories and iou type",
        ),
    ]
    unaccumulated = tf.COCOeval(E.cocoGt, E.cocoDt, "bbox", verbose=False)
    cases.append(
        ([unaccumulated], "each COCOeval must be evaluated and accumulated (natively) first")
    )
    for evals, message in cases:
        with pytest.raises(ValueError) as caught:
            html_report.build(evals)
        assert str(caught.value) == message


# ---- The command


def test_command_writes_the_report_and_refuses_bad_use(tmp_path, known):
    gt, dt = known
    out = tmp_path / "report.html"
    code, _, err = cli("report", gt, dt, dt, "--out", out, "--score-floor", "0.75")
    assert code == 0, err
    assert f"wrote {out}" in err
    data = json.loads(out.read_text().split("id='tf-data'>")[1].split("</script>")[0])
    assert [m["label"] for m in data["models"]] == ["dt.json", "dt.json#2"]
    assert data["options"]["score_floor"] == 0.75

    code, _, err = cli("report", gt, dt, "--out", dt)
    assert (code, err.strip()) == (
        1,
        f"tallyframe: error: {dt}: --out is the same file as the results {dt}",
    )
    code, _, err = cli("report", gt, dt, "--out", out, "--images", tmp_path / "none")
    assert (code, err.strip()) == (1, f"tallyframe: error: {tmp_path / 'none'}: Not a directory")
    code, _, err = cli("report", gt, dt, "--out", out, "--embed-images")
    assert code == 2 and "--embed-images needs --images DIR" in err
    code, _, err = cli("report", gt, dt, "--out", out, "--score-floor", "2")
    assert code == 2 and "expected a score from 0 to 1, got '2'" in err


def test_images_are_referenced_relative_to_the_report_or_embedded(tmp_path, known):
    gt, dt = known
    folder = tmp_path / "pictures"
    folder.mkdir()
    (folder / "one.png").write_bytes(PNG_RED_400x300())
    E = evaluated(str(gt), str(dt))
    out = tmp_path / "sub" / "r.html"
    out.parent.mkdir()
    data = html_report.write(out, [E], images=str(folder))
    assert data["images"]["sources"] == ["../pictures/one.png", None]
    embedded = html_report.build([E], images=str(folder), embed_images=True)
    assert embedded["images"]["sources"][0].startswith("data:image/")


def PNG_RED_400x300():
    """A plain red 400 x 300 PNG, written without an image library."""
    import struct
    import zlib

    width, height = 400, 300
    raw = b"".join(b"\x00" + b"\xdc\x14\x3c" * width for _ in range(height))

    def chunk(kind, body):
        return (
            struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        )

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw))
        + chunk(b"IEND", b"")
    )


# ---- In the browser


def _browser():
    webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
    binary = next(
        (
            shutil.which(n)
            for n in ("chromium", "chromium-browser", "google-chrome")
            if shutil.which(n)
        ),
        None,
    )
    driver_path = shutil.which("chromedriver")
    if binary is None or driver_path is None:
        pytest.skip("no Chromium and chromedriver found")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = binary
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1400,1800",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        return webdriver.Chrome(service=Service(driver_path), options=options)
    except Exception as error:  # a browser that does not start is an environment without one
        pytest.skip(f"Chromium does not start here: {error}")


@pytest.fixture(scope="module")
def browser():
    driver = _browser()
    yield driver
    driver.quit()


def open_page(browser, path):
    browser.get(path.as_uri())
    assert browser.execute_script("return document.body.getAttribute('data-ready')") == "1"


def console_errors(browser):
    return [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]


@pytest.fixture(scope="module")
def sample_page(tmp_path_factory):
    folder = tmp_path_factory.mktemp("page")
    out = folder / "report.html"
    code, _, err = cli("report", GT, DT, "--out", out, "--quiet")
    assert code == 0, err
    code, text, err = cli("eval", GT, DT, "--format", "json", "--per-category", "--quiet")
    assert code == 0, err
    return out, json.loads(text)


def test_page_summary_equals_the_json_output(browser, sample_page):
    path, doc = sample_page
    open_page(browser, path)
    cells = browser.execute_script(
        "return Array.from(document.querySelectorAll('#summary-table td[data-key]'))"
        ".map(td => [td.dataset.key, Number(td.dataset.value), td.textContent])"
    )
    assert {k: v for k, v, _ in cells} == doc["summary"]
    assert all(text == f"{doc['summary'][k]:.3f}" for k, _, text in cells)
    assert console_errors(browser) == []


def test_page_intervals_equal_the_bootstrap_of_eval_and_compare(browser, tmp_path, known):
    out = tmp_path / "intervals.html"
    gt, dt = known
    other = tmp_path / "other.json"
    other.write_text(json.dumps(KNOWN_DT[:2]))
    code, _, err = cli(
        "report", GT, DT, "--out", out, "--bootstrap", "40", "--seed", "3", "--quiet"
    )
    assert code == 0, err
    code, text, err = cli("eval", GT, DT, "--bootstrap", "40", "--seed", "3", "--format", "json")
    assert code == 0, err
    expected = json.loads(text)["bootstrap"]["intervals"]
    open_page(browser, out)
    shown = browser.execute_script(
        "return Array.from(document.querySelectorAll('#summary-table td.interval'))"
        ".map(td => [td.dataset.key, td.textContent])"
    )
    assert shown == [[k, f"[{lo:.3f}, {hi:.3f}]"] for k, (lo, hi) in expected.items()]
    assert (
        "40 resamples, seed 3, 95% percentile intervals"
        in browser.find_element("id", "tf-params").text
    )
    # two files: each one's difference to the first on the same draws
    code, _, err = cli("report", gt, dt, other, "--out", out, "--bootstrap", "40", "--quiet")
    assert code == 0, err
    code, text, err = cli("compare", gt, dt, other, "--bootstrap", "40", "--format", "json")
    assert code == 0, err
    ((_, paired),) = json.loads(text)["bootstrap"].items()  # {the second file: its intervals}
    open_page(browser, out)
    row = browser.execute_script(
        "var tr = document.querySelector(\"#summary-table td[data-key='AP'][data-model='1']\").parentNode;"
        "return Array.from(tr.children).map(td => td.textContent);"
    )
    ap = paired["delta"]["AP"]
    assert row[-2:] == [f"[{ap['low']:.3f}, {ap['high']:.3f}]", f"{round(ap['wins'] * 100)}%"]
    assert console_errors(browser) == []


def _column(browser, key):
    index = browser.execute_script(
        f"return Array.from(document.querySelectorAll('#cat-table th')).findIndex(th => th.dataset.key === '{key}')"
    )
    return browser.execute_script(
        f"return Array.from(document.querySelectorAll('#cat-table tbody tr'))"
        f".map(tr => tr.children[{index}].dataset.value)"
    )


def test_category_table_sorts_and_filters(browser, sample_page):
    path, doc = sample_page
    open_page(browser, path)
    header = browser.find_element("css selector", "#cat-table th[data-key='AP50']")
    header.click()
    ap50 = [float(v) for v in _column(browser, "AP50")]
    assert ap50 == sorted((r["AP50"] for r in doc["per_category"]), reverse=True)
    header.click()
    assert [float(v) for v in _column(browser, "AP50")] == sorted(ap50)
    browser.find_element("css selector", "#cat-table th[data-key='category']").click()
    names = _column(browser, "category")
    assert names == sorted(names)
    box = browser.find_element("id", "cat-filter")
    box.send_keys("ca")
    assert _column(browser, "category") == sorted(
        r["category"] for r in doc["per_category"] if "ca" in r["category"]
    )
    assert browser.find_element("id", "cat-count").text == "2 of 10 categories"
    box.clear()
    box.send_keys("x")  # an input event with nothing matching
    assert _column(browser, "category") == []


def test_choosing_a_category_redraws_its_curve(browser, sample_page):
    path, doc = sample_page
    open_page(browser, path)
    E = evaluated()
    curves = report.pr_curves(E)

    def drawn():
        return browser.execute_script(
            "return Array.from(document.querySelectorAll('#pr-svg .pr-line')).map(l => l.getAttribute('points'))"
        )

    before = drawn()
    row = doc["per_category"][-1]  # the worst category: clicking its row picks it
    browser.find_element("css selector", f"#cat-table tbody tr[data-id='{row['id']}']").click()
    after = drawn()
    assert browser.find_element("id", "pr-plot").get_attribute("data-category") == str(
        curves["cat_ids"].index(row["id"])
    )
    assert after != before
    expected = report.mean_curve(curves, category=row["id"])
    ys = [float(p.split(",")[1]) for p in after[0].split()]
    precision = [1 - (y - 12) / (340 - 12 - 38) for y in ys]  # the plot's y axis
    finite = expected[np.isfinite(expected)]
    assert np.allclose(precision, finite, atol=0.01)
    # hovering reads the curve out: precision, recall and the score there
    from selenium.webdriver.common.action_chains import ActionChains

    plot = browser.find_element("id", "pr-svg")
    ActionChains(browser).move_to_element_with_offset(plot, 0, 0).perform()
    readout = browser.find_element("id", "pr-readout").text
    assert readout.startswith("recall ") and "precision" in readout and "score" in readout


def _pixel(browser, model, x, y):
    return browser.execute_script(
        "var v = window.tallyframeReport.views[arguments[0]];"
        "var s = v.scale;"
        "return Array.from(v.canvas.getContext('2d').getImageData(Math.round(arguments[1] * s), Math.round(arguments[2] * s), 1, 1).data);",
        model,
        x,
        y,
    )


def _rgb(hex_colour):
    return [int(hex_colour[i : i + 2], 16) for i in (1, 3, 5)]


def test_image_browser_draws_the_verdicts_of_a_chosen_image(browser, tmp_path, known, request):
    gt, dt = known
    out = tmp_path / "known.html"
    html_report.write(out, [evaluated(str(gt), str(dt)), evaluated(str(gt), str(dt))], ["a", "b"])
    open_page(browser, out)
    assert browser.execute_script("return window.tallyframeReport.chooseImageById(1)")
    colours = browser.execute_script("return window.tallyframeReport.colours")
    # the middle of each box's top edge: TP (over its ground truth), FP, miss
    checks = [
        ((42 + 60, 41), colours["dt"]["tp"]),
        ((300 + 35, 20), colours["dt"]["bkg"]),
        ((240 + 55, 160), colours["gt"]["miss"]),
    ]
    for model in (0, 1):  # side by side
        for (x, y), colour in checks:
            assert _pixel(browser, model, x, y)[:3] == _rgb(colour), (model, x, y)
        assert _pixel(browser, model, 200, 100)[:3] == [0xF1, 0xF3, 0xF5]  # blank canvas
    assert browser.execute_script("return window.tallyframeReport.views[0].canvas.width") > 0
    # clicking the miss shows its numbers
    canvas = browser.find_element("css selector", "#img-views canvas[data-model='0']")
    scale = browser.execute_script("return window.tallyframeReport.views[0].scale")
    from selenium.webdriver.common.action_chains import ActionChains

    width = browser.execute_script("return arguments[0].getBoundingClientRect().width", canvas)
    height = browser.execute_script("return arguments[0].getBoundingClientRect().height", canvas)
    ActionChains(browser).move_to_element_with_offset(
        canvas, round(300 * scale - width / 2), round(210 * scale - height / 2)
    ).click().perform()
    info = browser.find_element("id", "obj-info").text
    assert "ground truth" in info and "id 11" in info and "verdict miss" in info
    # and the true positive's: its score, verdict and IoU with its ground truth
    ActionChains(browser).move_to_element_with_offset(
        canvas, round(102 * scale - width / 2), round(86 * scale - height / 2)
    ).click().perform()
    info = browser.find_element("id", "obj-info").text.splitlines()
    iou = analysis.errors(evaluated(str(gt), str(dt))).detections["iou"][0]
    assert info[0] == "a: detection" and "score 0.900" in info and "verdict tp" in info
    assert f"IoU {iou:.3f} with ground truth 10 (cat)" in info
    # the arrow keys step through the list, most costly first
    from selenium.webdriver.common.keys import Keys

    views = browser.find_element("id", "img-views")
    browser.find_element("tag name", "body").send_keys(Keys.ARROW_DOWN)
    assert views.get_attribute("data-image") == "2"
    browser.find_element("tag name", "body").send_keys(Keys.ARROW_UP)
    assert views.get_attribute("data-image") == "1"
    # the error filter leaves the image with a background error
    from selenium.webdriver.support.ui import Select

    Select(browser.find_element("id", "img-type")).select_by_value("bkg")
    listed = browser.execute_script(
        "return Array.from(document.querySelectorAll('#img-list li')).map(li => li.title)"
    )
    assert listed == ["image id 1"]
    assert console_errors(browser) == []
    shot = tmp_path / "image-browser.png"
    browser.execute_script("document.getElementById('tf-images').scrollIntoView()")
    browser.save_screenshot(str(shot))
    print(f"screenshot: {shot}")
    assert shot.stat().st_size > 0


def test_image_under_the_boxes(browser, tmp_path, known):
    gt, dt = known
    folder = tmp_path / "pictures"
    folder.mkdir()
    (folder / "one.png").write_bytes(PNG_RED_400x300())
    for embed in (False, True):
        out = tmp_path / f"with-image-{embed}.html"
        html_report.write(
            out, [evaluated(str(gt), str(dt))], images=str(folder), embed_images=embed
        )
        open_page(browser, out)
        browser.execute_script("window.tallyframeReport.chooseImageById(1)")
        browser.set_script_timeout(10)
        if not embed:  # a file beside the page: drawn, but the canvas is then not readable
            loaded = browser.execute_async_script(
                "var done = arguments[arguments.length - 1], tries = 0;"
                "var wait = function () { var p = window.tallyframeReport.pictures[0];"
                " if ((p && p.complete) || ++tries > 200) done(p ? p.naturalWidth : -1); else setTimeout(wait, 20); }; wait();"
            )
            assert loaded == 400
            continue
        pixel = browser.execute_async_script(
            "var done = arguments[arguments.length - 1], tries = 0;"
            "var wait = function () { var v = window.tallyframeReport.views[0];"
            " var p = Array.from(v.canvas.getContext('2d').getImageData(Math.round(200 * v.scale), Math.round(280 * v.scale), 1, 1).data);"
            " if (p[0] > 150 || ++tries > 200) done(p); else setTimeout(wait, 20); }; wait();"
        )
        assert abs(pixel[0] - 0xDC) <= 12 and abs(pixel[1] - 0x14) <= 12, (embed, pixel)
        assert console_errors(browser) == []


@pytest.mark.parametrize(
    ("results", "options"),
    [([], {}), (KNOWN_DT, {"max_per_image": 0}), (KNOWN_DT, {"score_floor": 1.0})],
    ids=["no results", "no detection kept", "a floor above every score"],
)
def test_pages_with_nothing_to_draw_open_cleanly(browser, tmp_path, results, options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # loadRes warns about an empty list
        E = evaluated(tf.COCO(json.loads(json.dumps(KNOWN_GT)), verbose=False), results)
    out = tmp_path / "empty.html"
    html_report.write(out, [E], **options)
    open_page(browser, out)
    assert browser.execute_script("return window.tallyframeReport.chooseImageById(1)")
    assert console_errors(browser) == []


def test_segmentation_masks_are_drawn(browser, tmp_path):
    out = tmp_path / "segm.html"
    html_report.write(out, [evaluated(iou_type="segm")])
    open_page(browser, out)
    painted = (
        "var c = window.tallyframeReport.views[0].canvas, d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data, n = 0;"
        "for (var i = 0; i < d.length; i += 4) if (d[i] !== 0xf1 || d[i + 1] !== 0xf3 || d[i + 2] !== 0xf5) n++;"
        "return n / (c.width * c.height);"
    )
    with_masks = browser.execute_script(painted)
    browser.find_element("id", "img-masks").click()
    outlines = browser.execute_script(painted)
    assert with_masks > 0.05 and outlines < with_masks / 3  # filled masks, then outlines only
    browser.find_element("id", "img-masks").click()
    assert console_errors(browser) == []
    shot = tmp_path / "segm.png"
    browser.save_screenshot(str(shot))
    print(f"screenshot: {shot}")


# ---- Notebooks


def _lvis_files(tmp_path):
    dataset = json.loads(open(GT).read())
    for cat in dataset["categories"]:
        cat["frequency"] = "f"
    for image in dataset["images"]:
        image["neg_category_ids"], image["not_exhaustive_category_ids"] = [], []
    path = tmp_path / "lvis.json"
    path.write_text(json.dumps(dataset))
    return path


def test_rich_display_of_an_evaluation(tmp_path):
    E = tf.COCOeval(tf.COCO(GT, verbose=False), None, "bbox", verbose=False)
    assert E._repr_html_() is None  # nothing to show yet: the notebook prints the repr
    E = evaluated()
    page = E._repr_html_()
    _, values = report.summary(E)
    assert "<caption>COCOeval (bbox)</caption>" in page
    assert (
        f"<td style='text-align:left'>AP</td><td style='text-align:right'>{values['AP']:.3f}</td>"
        in page
    )
    assert page.count("<polyline") == 3  # AP@[.5:.95], AP50, AP75
    L = lvis.LVISEval(str(_lvis_files(tmp_path)), DT, "bbox")
    assert L._repr_html_() is None
    L.run()
    page = L._repr_html_()
    assert "<caption>LVISEval (bbox)</caption>" in page and "APf" in page
    assert page.count("<polyline") == 3


NOTEBOOK_CELLS = [
    "import tallyframe as tf\nfrom tallyframe import lvis, sample\ngt, dt = sample.paths()",
    "coco = tf.COCO(gt, verbose=False)\n"
    "E = tf.COCOeval(coco, coco.loadRes(dt), 'bbox', verbose=False)\nE.evaluate(); E.accumulate()\nE",
    "L = lvis.LVISEval({lvis!r}, dt, 'bbox')\nL.run()\nL",
]


def test_notebook_shows_the_summary_and_a_curve(tmp_path):
    nbformat = pytest.importorskip("nbformat", reason="nbformat is not installed")
    nbclient = pytest.importorskip("nbclient", reason="nbclient is not installed")
    try:
        from jupyter_client.kernelspec import KernelSpecManager, NoSuchKernel

        KernelSpecManager().get_kernel_spec("python3")
    except (ImportError, NoSuchKernel):
        pytest.skip("no python3 Jupyter kernel")
    lvis_path = str(_lvis_files(tmp_path))
    book = nbformat.v4.new_notebook()
    book.cells = [nbformat.v4.new_code_cell(c.format(lvis=lvis_path)) for c in NOTEBOOK_CELLS]
    nbclient.NotebookClient(book, timeout=120, kernel_name="python3").execute()
    shown = [cell.outputs[-1]["data"] for cell in book.cells[1:]]
    E = evaluated()
    coco_html = shown[0]["text/html"]
    assert "COCOeval (bbox)" in coco_html and "<svg" in coco_html
    assert f"{report.summary(E)[1]['AP50']:.3f}" in coco_html
    assert shown[0]["text/plain"].startswith("<tallyframe.cocoeval.COCOeval")
    assert "LVISEval (bbox)" in shown[1]["text/html"] and "<polyline" in shown[1]["text/html"]


@pytest.mark.parametrize(
    "image_id",
    [lambda i: f"img-{i}", lambda i: 2**62 + i],
    ids=["string ids", "ids past 2**53"],
)
def test_ids_a_double_cannot_hold(browser, tmp_path, image_id):
    dataset, results = json.loads(json.dumps(KNOWN_GT)), json.loads(json.dumps(KNOWN_DT))
    for record in dataset["images"]:
        record["id"] = image_id(record["id"])
    for record in dataset["annotations"] + results:
        record["image_id"] = image_id(record["image_id"])
    out = tmp_path / "ids.html"
    html_report.write(out, [evaluated(tf.COCO(dataset, verbose=False), results)])
    open_page(browser, out)
    assert browser.execute_script(
        "return window.tallyframeReport.chooseImageById(arguments[0])", str(image_id(1))
    )
    views = browser.find_element("id", "img-views")
    assert views.get_attribute("data-image") == str(image_id(1))
    colours = browser.execute_script("return window.tallyframeReport.colours")
    assert _pixel(browser, 0, 42 + 60, 41)[:3] == _rgb(colours["dt"]["tp"])
    assert console_errors(browser) == []


def test_rotated_boxes_are_drawn_turned(browser, tmp_path):
    dataset, results = json.loads(json.dumps(KNOWN_GT)), json.loads(json.dumps(KNOWN_DT))
    for record in dataset["annotations"] + results:
        x, y, w, h = record["bbox"]
        record["bbox"] = [x + w / 2, y + h / 2, w, h, 30.0]
    out = tmp_path / "rotated.html"
    html_report.write(out, [evaluated(tf.COCO(dataset, verbose=False), results, "rotated")])
    open_page(browser, out)
    browser.execute_script("window.tallyframeReport.chooseImageById(1)")
    colours = browser.execute_script("return window.tallyframeReport.colours")
    rows = browser.execute_script(
        "var v = window.tallyframeReport.views[0], c = v.canvas, rgb = arguments[0], rows = [];"
        "var d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        "for (var i = 0; i < d.length; i += 4) if (d[i] === rgb[0] && d[i + 1] === rgb[1] && d[i + 2] === rgb[2])"
        " rows.push(Math.floor(i / 4 / c.width) / v.scale);"
        "return [Math.min.apply(null, rows), Math.max.apply(null, rows)];",
        _rgb(colours["dt"]["tp"]),
    )
    # the turned true positive reaches above and below its upright box (y 41 to 131)
    assert rows[0] < 35 and rows[1] > 137
    assert console_errors(browser) == []
