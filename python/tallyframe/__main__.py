"""``python -m tallyframe``: the ``tallyframe`` command (see ``tallyframe.cli``)."""

import sys

from tallyframe.cli import main

sys.exit(main())
