"""Property tests of clean_main over CleanRequests whose texts hold
separators in odd places, empty pieces, any Unicode, control characters and
very long names, or that are not texts at all, against the loopback
services. Both services answer well for whatever points they are asked
about, so whatever goes wrong comes from the request itself. The call
returns a result of the documented form, one list per point named, or
raises an Exception; nothing else."""
import ast
import json

from hypothesis import event, given, strategies as st

import QUAV_fit
from common_fuzzing import FUZZ, check_result
from sample_requests import model_document, request

pytest_plugins = ["services_fixtures"]

SAMPLES = 3

pieces = st.one_of(
    st.text(max_size=8),
    # every character UTF-8 can encode: all but the surrogates
    st.text(st.characters(max_codepoint=0xD7FF) | st.characters(min_codepoint=0xE000), max_size=8),
    st.sampled_from(["", " ", "1", "0", " 1", "-5", "0,100", "5", "1.5", "TAG", "a=1", "a>=1", "'", '"', "\\",
                     "&#+%", "\n", "\r", "\t", "\x00", "\x7f", "é", "温度", "\u2028", "\ud7ff", "[", "]"]),
)
separators = st.sampled_from([",", ";", ",,", ";;", ", ", ",;", "\n"])


def joined(max_pieces):
    return st.builds(lambda ps, sep: sep.join(ps), st.lists(pieces, max_size=max_pieces), separators)


not_text = st.one_of(st.none(), st.integers(), st.floats(), st.binary(max_size=4), st.lists(st.integers(), max_size=2),
                     st.dictionaries(st.text(max_size=2), st.integers(), max_size=2), st.booleans())
long_name = st.text(min_size=500, max_size=3000)

# Point lists are kept to a few pieces: the fallback makes one request per
# point and period.
FIELDS = {
    "condition": st.one_of(joined(4), st.text(max_size=40)),
    "time": joined(3),
    "point": st.one_of(joined(4), long_name),
    "dead": joined(4),
    "limit": st.one_of(joined(4), st.just("1,1,1,1")),
    "uplow": st.one_of(joined(4), st.just("0,100;-5,5;1,2;-10,-2")),
    "interval": st.one_of(st.integers(), st.none(), st.text(max_size=5), st.floats()),
}


@st.composite
def clean_requests(draw):
    """A well-formed request for one to four points, then some of its
    fields replaced by fuzzed texts, by values that are no texts, or
    dropped."""
    names = draw(st.lists(pieces.filter(lambda t: "," not in t), min_size=1, max_size=4))
    info = request(points=names)
    for key in draw(st.lists(st.sampled_from(sorted(FIELDS)), max_size=4, unique=True)):
        how = draw(st.sampled_from(["text", "text", "text", "not text", "drop"]))
        if how == "drop":
            del info[key]
        else:
            info[key] = draw(FIELDS[key] if how == "text" else not_text)
    point = info.get("point")
    named = len(point.split(",")) if isinstance(point, str) else 1
    info["model"] = draw(st.one_of(
        st.just(model_document(named)), st.just(model_document(named)), st.just(model_document(named)),
        st.text(max_size=10), not_text, st.just(json.dumps({"Model_info": {}})),
        st.just(json.dumps({"Model_type": 1, "Model_info": []}))))
    if draw(st.integers(0, 9)) == 0:
        del info["model"]
    return info


def values(k):
    return [float(k * 10 + s) for s in range(SAMPLES)]


def serve(cleaning, historian):
    def clean(r):
        items = ast.literal_eval(dict(r.params())["ItemsInfo"])
        return json.dumps({"ClearData": [values(k) for k in range(len(items))]})

    cleaning.answer_with(clean)
    historian.answer(json.dumps([[s, float(s)] for s in range(SAMPLES)]))


@FUZZ
@given(info=clean_requests())
def test_clean_main_on_any_request(cleaning, historian, info):
    serve(cleaning, historian)
    try:
        result = QUAV_fit.clean_main(info)
    except Exception as e:
        event("raised " + type(e).__name__)
        return
    event("cleaned" if result["CleanOrNot"] else "fell back")
    points = len(info["point"].split(","))
    periods = len(info["time"].split(";"))
    check_result(result, points, SAMPLES if result["CleanOrNot"] else SAMPLES * periods, clean_main=True)
    if result["CleanOrNot"]:
        assert result["sampleData"] == [values(k) for k in range(points)]
