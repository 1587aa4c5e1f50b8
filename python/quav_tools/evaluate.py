"""``python -m quav_tools.evaluate``, the same as quav-eval."""
import sys

from .commands.evaluate import main

if __name__ == "__main__":
    sys.exit(main())
