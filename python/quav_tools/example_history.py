"""``python -m quav_tools.example_history``, the same as writing the walk-through's history."""
import sys

from .commands.example_history import main

if __name__ == "__main__":
    sys.exit(main())
