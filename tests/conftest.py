import gzip
import os
import pathlib
import shutil

import pytest

# Real samples the parity tests read, bundled so that a fresh clone runs them
# (origins and licences in data/*/README.md).
DATA = pathlib.Path(__file__).resolve().parent / "data"

# Reference code and corpora that stay outside the repository: optional. Setting
# TALLYFRAME_NO_SHARED=1 hides them, to check that the suite runs without them.
SHARED = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "third_party"


@pytest.fixture
def third_party():
    """Path of the shared third-party data; skips the test when it is absent."""
    if os.environ.get("TALLYFRAME_NO_SHARED") or not SHARED.is_dir():
        pytest.skip("shared third-party data is not available")
    return SHARED


@pytest.fixture(scope="session")
def val2014():
    """Folder of the bundled COCO val2014 sample: 100 images with the COCO authors'
    fake box and mask results, a small keypoints pair and the published summaries."""
    return DATA / "coco-val2014-100"


@pytest.fixture(scope="session")
def lvis_val_100(tmp_path_factory):
    """Folder holding the bundled LVIS sample, decompressed: ``lvis_val_100.json``
    (100 images of LVIS v0.5 val) and ``lvis_results_synth_100.json`` (synthetic)."""
    folder = tmp_path_factory.mktemp("lvis-val-100")
    for packed in sorted((DATA / "lvis-val-100").glob("*.json.gz")):
        with gzip.open(packed, "rb") as source, open(folder / packed.stem, "wb") as target:
            shutil.copyfileobj(source, target)
    return folder


@pytest.fixture
def write(tmp_path):
    """write(content, name="doc.json") -> path of a file holding `content` (str or bytes)."""

    def write(content, name="doc.json"):
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return str(path)

    return write
