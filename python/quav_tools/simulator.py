"""``python -m quav_tools.simulator``, the same as quav-sim."""
import sys

from .simulated.simulator import main

if __name__ == "__main__":
    sys.exit(main())
