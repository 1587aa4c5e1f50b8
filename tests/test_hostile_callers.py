"""Callers whose objects run Python code in the middle of a call and use it
to drop what the module was given: a text subclass whose split hands out a
list it keeps and later empties, a shape list emptied by its own entry's
__index__, a keyword dictionary cleared while the call runs. The module
must hold what it still uses, so the call sees the objects it was given
(under the sanitizer build an object freed too early is a report)."""
import gc

import numpy as np
import pytest

import QUAV_fit
from reference import model_test, random_record, same

pytest_plugins = ["services_fixtures"]


def fresh(text):
    """A text no other object refers to, so dropping it frees it."""
    return "".join(list(text))


class KeptSplit(str):
    """A text whose split returns a list it keeps, so that other code can
    empty it; a plain text's split gives a new list every time."""

    def split(self, *args):
        self.kept = [fresh(p) for p in str.split(self, *args)]
        return self.kept


class Clearing(str):
    """A text whose split first empties the lists given to `clear`."""

    def split(self, *args):
        for target in self.clear:
            target.clear()
        gc.collect()
        return str.split(self, *args)


class Periods(str):
    """The time argument: its periods are Clearing texts."""

    def split(self, *args):
        pieces = [Clearing(p) for p in str.split(self, *args)]
        for piece in pieces:
            piece.clear = self.clear
        return pieces


def test_point_names_outlive_the_caller_emptying_its_list(historian):
    historian.answer("[[0,1.5]]")
    points = KeptSplit("P1,P2")
    time = Periods("a,b;c,d")
    time.clear = []
    points.split(",")  # made once here so that the periods can reach the list
    time.clear.append(points.kept)
    points.split = lambda *args: points.kept  # the same list for the module's own split

    result = QUAV_fit.get_history_value(points, time, 60)
    # The emptied list has no second point, as a loop over it in Python
    # would find; the first is fetched for both periods under its name.
    assert [dict(r.params())["ItemName"] for r in historian.requests] == ["P1", "P1"]
    assert result.tolist() == [[1.5], [1.5]]


def test_a_point_named_in_an_error_outlives_its_list(historian, capfd):
    # The name is used again for the error text after the rebindable
    # print has run (the query's own mapping still holds it there; this
    # keeps it so however the fetch is arranged).
    historian.answer('{"not": "an array"}')
    points = KeptSplit("P1")
    kept = points.split(",")
    points.split = lambda *args: kept
    printed = []

    def hostile_print(*args):
        printed.append(args)
        kept.clear()
        gc.collect()

    QUAV_fit.print = hostile_print
    try:
        with pytest.raises(ValueError, match="point 'P1' from 'a' to 'b'"):
            QUAV_fit.get_history_value(points, "a,b", 60)
    finally:
        del QUAV_fit.print
    assert printed == [("aaa",)]


class Dim:
    def __init__(self, value, shape):
        self.value, self.shape = value, shape

    def __index__(self):
        # Drops every entry of the shape list, the other one included.
        if self.shape:
            self.shape.clear()
            gc.collect()
        return self.value


class ListShaped(np.ndarray):
    """An array whose shape is a list made afresh at each reading, whose
    first entry empties it when read."""

    # A read-only shape where the array's can be set: what the module must
    # survive is exactly this shape.
    @property  # type: ignore[misc]
    def shape(self):
        dims = []
        dims.append(Dim(np.ndarray.shape.__get__(self)[0], dims))
        dims.append(Dim(np.ndarray.shape.__get__(self)[1], None))
        return dims


def test_a_shape_list_emptied_by_its_own_entry():
    rng = np.random.RandomState(3)
    record = random_record(rng, (2, 3, 1, 3))
    data = rng.uniform(0, 40, size=(5, 2))
    result = QUAV_fit.QUAV_Test(record, data.view(ListShaped))
    assert same(result, model_test(record, data, QUAV_fit.QUAV_Fit))


class ClearsOnRead(dict):
    """A model record that empties a given dictionary when first read."""

    def __getitem__(self, key):
        if self.target:
            self.target.clear()
            gc.collect()
        return dict.__getitem__(self, key)


class Mine(np.ndarray):
    pass


def test_keyword_arguments_outlive_the_callers_dictionary(historian):
    rng = np.random.RandomState(4)
    plain = random_record(rng, (2, 3, 1, 3))
    data = rng.uniform(0, 40, size=(4, 2))
    expected = model_test(plain, data, QUAV_fit.QUAV_Fit)

    kwargs = {"model": ClearsOnRead(plain), "Data": data.copy().view(Mine)}
    kwargs["model"].target = kwargs
    result = QUAV_fit.QUAV_Test(**kwargs)
    assert kwargs == {} and same(result, expected)

    historian.answer("[[0,2]]")
    time = Clearing("a,b")
    kwargs = {"points": fresh("P1"), "time": time, "interval": 10 ** 30}
    time.clear = [kwargs]
    result = QUAV_fit.get_history_value(**kwargs)
    assert kwargs == {}
    assert historian.queries() == ["ItemName=P1&StartingTime=a&TerminalTime=b&SamplingPeriod=" + "1" + "0" * 30]
    assert result.tolist() == [[2]]
