"""``python -m quorl``: the same command as ``quorl``."""

import sys

from ._cli import main

if __name__ == "__main__":
    sys.exit(main())
