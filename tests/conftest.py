import pathlib

import pytest

# Real third-party data lives beside the project, never inside it.
SHARED = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "third_party"


@pytest.fixture
def third_party():
    """Path of the shared third-party data; skips the test when it is absent."""
    if not SHARED.is_dir():
        pytest.skip("shared third-party data is not available")
    return SHARED


@pytest.fixture
def write(tmp_path):
    """write(content, name="doc.json") -> path of a file holding `content` (str or bytes)."""

    def write(content, name="doc.json"):
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return str(path)

    return write
