"""The bundled real samples: each file has its origin and licence written down."""

import pytest
from conftest import DATA

BUNDLED = sorted(
    path
    for path in DATA.glob("*/*")
    if path.name != "README.md" and not path.name.startswith("LICENSE")
)


@pytest.mark.parametrize("path", BUNDLED, ids=lambda p: f"{p.parent.name}/{p.name}")
def test_every_bundled_file_has_its_origin_and_licence(path):
    readme = (path.parent / "README.md").read_text()
    (row,) = [line for line in readme.splitlines() if line.startswith(f"| `{path.name}` |")]
    origin, licence = [cell.strip() for cell in row.strip("|").split("|")][-2:]
    assert origin and licence
