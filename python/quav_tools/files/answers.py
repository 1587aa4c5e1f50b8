"""The sample times of an evaluation, for a plot: the result carries none,
so they are read from the services' answers, recorded while the module
makes its requests.

The simulator's cleaning service adds ``SampleTime`` (epoch ms) to its
answer and the historian's rows start with the sample's time; real services
may carry neither, and then the times stay unknown."""
import contextlib
import json
import types
from typing import Any, Iterator, List, Optional, Sequence

from .endpoints import CLEANING_QUERY as CLEANING, HISTORIAN_QUERY as HISTORIAN


class Calls(list):
    """The requests that were answered, in order; ``failures``: those that
    raised."""

    def __init__(self) -> None:
        super().__init__()
        self.failures = []  # type: List[Any]


@contextlib.contextmanager
def recorded(module: Any) -> Iterator[Calls]:
    """Rebinds the module's ``requests`` for the duration to one whose get
    makes the request as before and keeps (url, params, answer); a request
    that raised is kept in the list's ``failures``, with what it raised."""
    real = module.requests
    calls = Calls()

    def get(url, *args, **kwargs):
        try:
            answer = real.get(url, *args, **kwargs)
        except Exception as exc:
            calls.failures.append((str(url), kwargs.get("params"), exc))
            raise
        calls.append((str(url), kwargs.get("params"), answer))
        return answer

    module.requests = types.SimpleNamespace(get=get)
    try:
        yield calls
    finally:
        module.requests = real


def _time_ms(value: Any) -> Optional[float]:
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    if isinstance(value, str):
        from .times import read_time
        t = read_time(value)
        return None if t is None else float(t)
    return None


def _decoded(answer: Any) -> Any:
    try:
        doc = json.loads(answer.text)
        return json.loads(doc) if isinstance(doc, str) else doc
    except (ValueError, AttributeError):
        return None


def served_times(calls: Sequence[Any], cleaned: bool, point: str, n: int) -> Optional[List[float]]:
    """The times of the n samples that the evaluation's served answers carry
    (the cleaning service's, or the historian's for ``point``), or None."""
    if cleaned:
        for url, _, answer in reversed(calls):
            if CLEANING in url:
                doc = _decoded(answer)
                times = doc.get("SampleTime") if isinstance(doc, dict) else None
                if isinstance(times, list) and len(times) == n:
                    return _every_time([_time_ms(t) for t in times])
                return None
        return None
    out = []  # type: List[Optional[float]]
    for url, params, answer in calls:
        if HISTORIAN in url and isinstance(params, dict) and params.get("ItemName") == point:
            rows = _decoded(answer)
            if not isinstance(rows, list):
                return None
            out.extend(_time_ms(row[0]) if isinstance(row, list) and row else None for row in rows)
    return _every_time(out) if len(out) == n else None


def failure(calls: Sequence[Any], query: str = CLEANING) -> Optional[BaseException]:
    """What the last request to ``query`` raised, when that one raised."""
    answered = [url for url, _, _ in calls if query in url]
    failed = [(url, exc) for url, _, exc in getattr(calls, "failures", []) if query in url]
    return failed[-1][1] if failed and not answered else None


def _every_time(times: List[Optional[float]]) -> Optional[List[float]]:
    """The times, or None when one of them is not a time."""
    known = [t for t in times if t is not None]
    return known if len(known) == len(times) else None
