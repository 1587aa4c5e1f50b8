"""``python -m quav_tools.check``, the same as quav-check."""
import sys

from .commands.check import main

if __name__ == "__main__":
    sys.exit(main())
