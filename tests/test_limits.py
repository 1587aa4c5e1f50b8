"""isnumber: the limit texts a point's range clause may be built from."""
import traceback

import pytest

import QUAV_fit


@pytest.mark.parametrize(
    "limits, expected",
    [
        ([], True),
        (["10", "200"], True),
        (["-5", "5"], True),
        (["1-2"], True),  # every minus goes, not only a leading one
        (["--3"], True),
        (["5-"], True),
        (["-"], False),  # nothing is left
        ([""], False),
        (["1.5"], False),
        (["+5"], False),
        ([" 5"], False),
        (["5 "], False),
        (["1e3"], False),
        (["x", "5"], False),
        (["5", "x"], False),
        # digits in the Unicode sense, not only ASCII ones
        (["\u0663\u0664"], True),  # Arabic-Indic 34
        (["-\u096b"], True),  # Devanagari 5
        (["\uff15\uff10"], True),  # fullwidth 50
        (["\u00b2"], True),  # superscript two is a digit
        (["\u00bd"], False),  # one half is numeric but no digit
        (["\u216b"], False),  # Roman numeral twelve
        # a text is iterated character by character
        ("123", True),
        ("1,2", False),
        ("-5", False),  # the lone "-" is empty once its minus is gone
        (("7", "-8"), True),
        (iter(["1", "2"]), True),
    ],
)
def test_results(limits, expected):
    assert QUAV_fit.isnumber(limits) is expected


def test_stops_at_the_first_failing_element():
    pulled = []

    def limits():
        for item in ["1", "x", "2"]:
            pulled.append(item)
            yield item
        pytest.fail("iterated past the failing element")

    assert QUAV_fit.isnumber(limits()) is False
    assert pulled == ["1", "x"]


class Text:
    """A limit whose digit test answers what the test says."""

    def __init__(self, answer):
        self.answer = answer

    def replace(self, old, new):
        assert (old, new) == ("-", "")
        return self

    def isdigit(self):
        return self.answer


@pytest.mark.parametrize(
    "answer, expected",
    [(False, False), (0, False), (True, True), (None, True), ("no", True)],
)
def test_only_an_answer_equal_to_false_fails(answer, expected):
    # The digit test's answer is compared with False, not taken for its truth.
    assert QUAV_fit.isnumber([Text(answer)]) is expected


@pytest.mark.parametrize(
    "limits, error",
    [
        (5, TypeError),
        (None, TypeError),
        ([5], AttributeError),
        ([None], AttributeError),
        (["1", 5], AttributeError),
        ([b"5"], TypeError),  # bytes refuse a text to replace
    ],
)
def test_errors(limits, error):
    with pytest.raises(error) as raised:
        QUAV_fit.isnumber(limits)
    frames = traceback.extract_tb(raised.value.__traceback__)
    assert ("QUAV_fit", "QUAV_fit.isnumber") in [(f.filename, f.name) for f in frames]


def test_elements_after_a_failing_one_are_not_touched():
    assert QUAV_fit.isnumber(["x", 5, None]) is False
