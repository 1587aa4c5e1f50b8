"""What the property tests share: the example counts and the property that
every evaluation result must have.

QUAV_FUZZ_EXAMPLES sets the examples per property (default 40, enough for
the everyday suite); scripts/fuzz_campaign.py runs a long campaign.
"""
import os

from hypothesis import HealthCheck, settings

EXAMPLES = int(os.environ.get("QUAV_FUZZ_EXAMPLES", "40"))

FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    # The loopback servers are set per example, so function-scoped fixtures
    # are meant; large inputs are the point of some strategies.
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.large_base_example],
)

RESULT_KEYS = ["sampleData", "reconData", "errorData", "R", "SPE", "paraState"]
PER_POINT = ["sampleData", "reconData", "errorData", "paraState"]


def check_result(result, points, samples=None, clean_main=False):
    """The documented form: the keys in their order, one list per point in
    every per-point field, all of one length, plain host numbers only."""
    keys = RESULT_KEYS + ["CleanOrNot"] if clean_main else RESULT_KEYS
    assert type(result) is dict and list(result) == keys, result
    if clean_main:
        assert result["CleanOrNot"] is True or result["CleanOrNot"] is False
    assert type(result["R"]) is int and result["R"] == 0
    assert result["SPE"] == []
    lengths = set()
    for key in PER_POINT:
        lists = result[key]
        assert type(lists) is list and len(lists) == points, (key, len(lists), points)
        for values in lists:
            assert type(values) is list
            lengths.add(len(values))
            assert all(type(v) in (float, int, bool) for v in values), (key, values[:5])
    assert len(lengths) <= 1, lengths
    if samples is not None and lengths:
        assert lengths == {samples}, (lengths, samples)
    for key in ("reconData", "errorData"):
        for values in result[key]:
            assert all(type(v) is float for v in values)
    assert all(v == 0.0 for values in result["paraState"] for v in values)
