"""``python -m quav_tools.example_model``, the same as making the shipped example model."""
import sys

from .commands.example_model import main

if __name__ == "__main__":
    sys.exit(main())
