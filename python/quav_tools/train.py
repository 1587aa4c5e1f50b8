"""``python -m quav_tools.train``, the same as quav-train."""
import sys

from .commands.train import main

if __name__ == "__main__":
    sys.exit(main())
