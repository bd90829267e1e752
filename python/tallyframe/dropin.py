"""``use_as_pycocotools()``: tallyframe under the pycocotools module names."""

import sys
import types

__all__ = ["use_as_pycocotools"]


def use_as_pycocotools() -> types.ModuleType:
    """Make ``import pycocotools.coco`` (``.cocoeval``, ``.mask``, ``._mask``) give
    tallyframe's drop-in modules for the rest of this process.

    Works also when pycocotools was imported before: the modules already in
    ``sys.modules`` are replaced, and the public names of those earlier module
    objects are pointed at tallyframe's, so code holding ``pycocotools.coco``
    as a module sees the drop-in too. Only a name bound earlier with
    ``from pycocotools.coco import COCO`` keeps pycocotools' class. Returns the
    installed ``pycocotools`` package module.
    """
    from tallyframe import coco, cocoeval, mask

    replacements = {"coco": coco, "cocoeval": cocoeval, "mask": mask, "_mask": mask}
    for name, module in replacements.items():
        earlier = sys.modules.get(f"pycocotools.{name}")
        if earlier is not None and earlier is not module:
            for attribute in getattr(module, "__all__", ()):
                setattr(earlier, attribute, getattr(module, attribute))

    package = types.ModuleType("pycocotools")
    package.__doc__ = "tallyframe installed under the pycocotools names"
    package.__path__ = []
    # A module's namespace is its dict: the attributes a pycocotools package has.
    vars(package).update(
        __version__="2.0.11+tallyframe", coco=coco, cocoeval=cocoeval, mask=mask, _mask=mask
    )
    sys.modules["pycocotools"] = package
    sys.modules["pycocotools.coco"] = coco
    sys.modules["pycocotools.cocoeval"] = cocoeval
    sys.modules["pycocotools.mask"] = mask
    sys.modules["pycocotools._mask"] = mask
    return package
