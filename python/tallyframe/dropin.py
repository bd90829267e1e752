"""``use_as_pycocotools()`` and ``use_as_ytvis()``: tallyframe under the module
names of pycocotools and of the YouTube-VIS API (its fork of pycocotools)."""

import sys
import types

__all__ = ["init_as_pycocotools", "use_as_faster_coco_eval", "use_as_pycocotools", "use_as_ytvis"]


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


def use_as_ytvis() -> types.ModuleType:
    """Make ``import pycocotools.ytvos`` and ``pycocotools.ytvoseval`` (the module
    names of the YouTube-VIS API) give ``tallyframe.ytvis`` for the rest of this
    process, so that ``from pycocotools.ytvos import YTVOS`` and ``from
    pycocotools.ytvoseval import YTVOSeval`` run unchanged.

    The ``pycocotools`` package stays the one installed (its ``mask`` is what the
    API's users import beside them); without one, tallyframe's drop-in takes its
    place as ``use_as_pycocotools()`` installs it. Modules of those names
    imported before are pointed at tallyframe's classes. Returns the
    ``pycocotools`` package module.
    """
    import importlib

    from tallyframe import ytvis

    for name in ("ytvos", "ytvoseval"):
        earlier = sys.modules.get(f"pycocotools.{name}")
        if earlier is not None and earlier is not ytvis:
            for attribute in ytvis.__all__:
                setattr(earlier, attribute, getattr(ytvis, attribute))
    package = sys.modules.get("pycocotools")
    if package is None:
        try:
            package = importlib.import_module("pycocotools")
        except ImportError:
            package = use_as_pycocotools()
    vars(package).update(ytvos=ytvis, ytvoseval=ytvis)
    sys.modules["pycocotools.ytvos"] = ytvis
    sys.modules["pycocotools.ytvoseval"] = ytvis
    return package


def init_as_pycocotools() -> None:
    """faster-coco-eval's ``init_as_pycocotools()``: tallyframe under the pycocotools
    module names, as ``use_as_pycocotools()`` installs it."""
    use_as_pycocotools()


def use_as_faster_coco_eval() -> types.ModuleType:
    """Make ``import faster_coco_eval`` (``.core``, ``.core.coco``,
    ``.core.cocoeval``, ``.core.faster_eval_api``, ``.core.mask``, ``.mask``)
    give tallyframe's ``COCO``, ``COCOeval_faster``, ``init_as_pycocotools`` and
    mask functions (``tallyframe.faster``) for the rest of this process. Modules
    of faster-coco-eval imported before are replaced in ``sys.modules``; names
    bound earlier with ``from faster_coco_eval import ...`` keep its objects.
    Returns the installed ``faster_coco_eval`` package module."""
    from tallyframe import faster, mask

    def module(name: str, doc: str, **members: object) -> types.ModuleType:
        made = types.ModuleType(name)
        made.__doc__ = doc
        vars(made).update(members)
        sys.modules[name] = made
        return made

    mask_names = {name: getattr(mask, name) for name in mask.__all__}
    masks = module(
        "faster_coco_eval.core.mask",
        "tallyframe's mask functions under faster-coco-eval's names",
        segmToRle=faster.segmToRle,
        rleToBoundary=faster.rleToBoundary,
        **mask_names,
    )
    names = {"COCO": faster.COCO, "COCOeval_faster": faster.COCOeval_faster}
    coco = module("faster_coco_eval.core.coco", "tallyframe's COCO", COCO=faster.COCO)
    evals = module("faster_coco_eval.core.cocoeval", "tallyframe's COCOeval", **names)
    api = module("faster_coco_eval.core.faster_eval_api", "tallyframe's COCOeval", **names)
    core = module(
        "faster_coco_eval.core",
        "tallyframe installed under the faster_coco_eval.core names",
        coco=coco,
        cocoeval=evals,
        faster_eval_api=api,
        mask=masks,
        **names,
    )
    core.__path__ = []
    package = module(
        "faster_coco_eval",
        "tallyframe installed under the faster_coco_eval names",
        __version__="1.8.1+tallyframe",
        core=core,
        mask=masks,
        init_as_pycocotools=init_as_pycocotools,
        **names,
    )
    package.__path__ = []
    sys.modules["faster_coco_eval.mask"] = masks
    return package
