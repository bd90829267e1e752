"""tallyframe: COCO-protocol evaluation with a native core.

The native module ``tallyframe._korrel`` does the work; this package re-exports
its public names.
"""

__version__ = "0.1.0"

from tallyframe import _korrel
from tallyframe._korrel import *  # noqa: F401,F403  (the names of _korrel.__all__)
from tallyframe._korrel import InternalFaultError

__all__ = list(_korrel.__all__) + ["InternalFaultError"]
