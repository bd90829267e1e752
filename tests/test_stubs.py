"""The type information the package ships. ``make lint`` runs mypy's stubtest on
the whole package, which holds every stub (and every inline-annotated module)
against the runtime: the names of ``__all__``, every public function, class,
method and property, their parameters, kinds and defaults. What stubtest cannot
ask is checked here: that the stubs are shipped, and that the private methods
frameworks call (the extension points) are in them."""

import ast
import importlib
import pathlib

import pytest

import tallyframe

PACKAGE = pathlib.Path(tallyframe.__file__).parent
# The modules written without annotations: their stubs describe them.
STUBBED = ["_korrel", "coco", "cocoeval", "lvis", "reference", "summary"]
# The private members frameworks call (docs/guides/from-pycocotools.rst): stubtest
# checks the private names a stub has, not that it has them.
EXTENSION_POINTS = [("cocoeval", "COCOeval", "_prepare")]


def test_package_ships_its_type_information():
    assert (PACKAGE / "py.typed").is_file()
    for name in STUBBED:
        assert (PACKAGE / f"{name}.pyi").is_file(), name


@pytest.mark.parametrize("module, cls, member", EXTENSION_POINTS)
def test_stubs_list_the_extension_points(module, cls, member):
    assert member in vars(getattr(importlib.import_module(f"tallyframe.{module}"), cls))
    stub = ast.parse((PACKAGE / f"{module}.pyi").read_text())
    (body,) = [node.body for node in stub.body if getattr(node, "name", None) == cls]
    assert member in {getattr(item, "name", None) for item in body}
