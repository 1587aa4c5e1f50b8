"""A history CSV served by the simulated services as if it were the
simulator's plant: what ``quav-sim --csv`` runs."""
import os
from typing import List, Optional, Sequence

import numpy as np

from ..files.history import History, HistoryError
from .plant import Fault
from ..files.times import format_time


class RecordedPlant:
    """A history CSV in the shape of the simulator's plant, so that the
    simulated services serve it: a requested instant yields a sample when
    the file has a row at that time. The historian holds a point's last good
    value over a cell without a number, as a historian's sampling does; the
    cleaning service drops the instants at which a requested point's cell
    was not a number."""

    faults: List[Fault] = []  # a recorded history has none planted

    def __init__(self, history: History):
        if history.times is None:
            raise HistoryError("%s has no time column; the services need the sample times" % history.path)
        empty = [p for j, p in enumerate(history.points) if np.all(np.isnan(history.data[:, j]))]
        if empty:
            raise HistoryError("%s: no numbers at all for %s" % (history.path, ", ".join(empty)))
        times, first = np.unique(history.times, return_index=True)  # a repeated time serves its first row
        raw = history.data[first]
        self.path, self.points, self.times, self._bad = history.path, tuple(history.points), times, np.isnan(raw)
        self.seed = None
        held = raw.copy()
        for j in range(held.shape[1]):
            col = held[:, j]
            good = np.flatnonzero(~np.isnan(col))
            # index of the last good row at or before each row (the first good one before it)
            idx = good[np.clip(np.searchsorted(good, np.arange(len(col)), side="right") - 1, 0, None)]
            held[:, j] = col[idx]
        self._held = held
        self._index = {p: i for i, p in enumerate(self.points)}

    def describe(self) -> str:
        return "%s: %d samples, %s to %s" % (os.path.basename(self.path), len(self.times),
                                             format_time(self.times[0]), format_time(self.times[-1]))

    def has_point(self, name: str) -> bool:
        return name in self._index

    def _rows(self, t_ms: np.ndarray) -> np.ndarray:
        t_ms = np.asarray(t_ms, dtype=np.int64).reshape(-1)
        pos = np.clip(np.searchsorted(self.times, t_ms), 0, len(self.times) - 1)
        return pos

    def available(self, t_ms: np.ndarray) -> np.ndarray:
        t_ms = np.asarray(t_ms, dtype=np.int64).reshape(-1)
        return self.times[self._rows(t_ms)] == t_ms

    def values(self, t_ms, points: Optional[Sequence[str]] = None) -> np.ndarray:
        names = self.points if points is None else tuple(points)
        for p in names:
            if p not in self._index:
                raise KeyError(p)
        return self._held[self._rows(t_ms)][:, [self._index[p] for p in names]]

    def valid(self, t_ms: np.ndarray, points: Sequence[str]) -> np.ndarray:
        cols = [self._index[p] for p in points]
        return ~self._bad[self._rows(t_ms)][:, cols].any(axis=1)
