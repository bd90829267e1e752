"""``python -m tallyframe``: the ``tallyframe`` command (see ``tallyframe.cli``)."""

import sys

from tallyframe.cli import main

if __name__ == "__main__":  # importing the module (stubtest does) runs nothing
    sys.exit(main())
