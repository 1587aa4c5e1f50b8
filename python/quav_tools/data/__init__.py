"""The files installed with the tools: the shipped example model and the
walk-through's history."""
import os

DATA_DIR = os.path.dirname(os.path.abspath(__file__))
EXAMPLE_MODEL = os.path.join(DATA_DIR, "example_model.json")
# The history CSV of the walk-through in the README, made by
# tests/tools/data/make_unit_csv.py: eight days of the simulated plant at
# ten-minute samples with a few bad cells, TI106 reading 3 degrees high on
# the eighth. Installed with the package, so a user without a clone has it
# too (python -m quav_tools.example_history copies it out).
EXAMPLE_HISTORY = os.path.join(DATA_DIR, "unit_history.csv")
