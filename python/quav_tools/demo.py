"""``python -m quav_tools.demo``, the same as quav-demo."""
import sys

from .commands.demo import main

if __name__ == "__main__":
    sys.exit(main())
