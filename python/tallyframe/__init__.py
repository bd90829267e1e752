"""tallyframe: COCO-protocol evaluation with a native core.

The native module ``tallyframe._korrel`` does the work; this package re-exports
its public names. ``tallyframe.coco``, ``tallyframe.cocoeval`` and
``tallyframe.mask`` are drop-ins for the pycocotools modules of the same names
(``COCO``, ``COCOeval`` and ``Params`` are also here at the top level);
``use_as_pycocotools()`` installs them under the pycocotools names.
"""

__version__ = "0.1.0"

from tallyframe import _korrel
from tallyframe._korrel import *  # noqa: F401,F403  (the names of _korrel.__all__)
from tallyframe._korrel import InternalFaultError
from tallyframe.coco import COCO, InputWarning  # noqa: E402
from tallyframe.cocoeval import COCOeval, Params  # noqa: E402
from tallyframe.dropin import use_as_pycocotools  # noqa: E402

__all__ = list(_korrel.__all__) + [
    "InternalFaultError",
    "COCO",
    "InputWarning",
    "COCOeval",
    "Params",
    "use_as_pycocotools",
]
