"""Slicing by time: ``r["2024-03"]``, ``r["2024-03-01":"2024-03-07"]``.

A key is read as pandas reads it on a ``DatetimeIndex``: a partial date-time
text stands for its whole period (``"2024-03"`` the month, ``"2024-03-07"``
the day), so the end of a slice is inclusive to the end of its period; a
``datetime``, ``datetime64`` or pandas ``Timestamp`` is one instant; an
integer is a timestamp as stored. Naive text is read in the zone the
timestamps were written in. The result is a :class:`TimeView`: every query
of its source, bounded to that range.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from ._convert import param_error
from ._time import PLAIN, TimeKind, bound, kind_of

__all__ = ["TimeView", "view"]

# What a view forwards, each taking start= and end= keywords.
_QUERIES = frozenset({"count", "sum", "mean", "min", "max", "var", "mean_where", "resample",
                      "scan", "to_pandas", "to_arrow", "iter_batches", "downsample"})


def _period(text: str, kind: TimeKind) -> tuple[int, int]:
    """First and last stored timestamp of the period a partial date-time names."""
    try:
        import pandas as pd
    except ImportError:  # pragma: no cover - pandas is optional
        t = bound(text, kind, "key", "start")
        return t, t
    try:
        p = pd.Period(text.strip())
    except (ValueError, TypeError):
        raise param_error(f"{text!r} is not a date-time or a period of one") from None
    return (bound(p.start_time, kind, "key", "start"), bound(p.end_time, kind, "key", "end"))


def _side(value: Any, kind: TimeKind, side: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, str):
        lo, hi = _period(value, kind)
        return lo if side == "start" else hi
    return bound(value, kind, side, side)


def key_range(key: Any, kind: TimeKind) -> tuple[int | None, int | None]:
    """The inclusive stored range [t0, t1] of a key (None: unbounded)."""
    if isinstance(key, slice):
        if key.step is not None:
            raise param_error("a time slice takes no step (resample for buckets)")
        return _side(key.start, kind, "start"), _side(key.stop, kind, "end")
    if isinstance(key, str):
        return _period(key, kind)
    if isinstance(key, (bool, np.bool_, int, np.integer)):
        raise TypeError("a single timestamp is value_at(ts); slice a range as r[t0:t1]")
    t = bound(key, kind, "key", "start")
    return t, bound(key, kind, "key", "end")


def _narrow(a: int | None, b: int | None, pick: Any) -> int | None:
    if a is None:
        return b
    if b is None:
        return a
    return int(pick(a, b))


class TimeView:
    """The rows of a reader, dataset reader or store within [start, end]:
    ``count``, ``sum``, ``mean``, ``min``, ``max``, ``var``, ``mean_where``,
    ``resample``, ``scan``, ``to_pandas``, ``to_arrow``, ``iter_batches``
    and ``downsample`` as the source answers them, bounded to the range
    (their own ``start``/``end`` narrow it further). Sliced again, it
    narrows again."""

    def __init__(self, source: Any, start: int | None, end: int | None) -> None:
        self._source = source
        self.start = start
        self.end = end

    def __repr__(self) -> str:
        lo = "-inf" if self.start is None else self.start
        hi = "+inf" if self.end is None else self.end
        return f"<quorl.TimeView [{lo}, {hi}] of {self._source!r}>"

    @property
    def columns(self) -> tuple[str, ...]:
        return tuple(self._source.columns)

    @property
    def time_kind(self) -> TimeKind:
        return kind_of(self._source) if getattr(self._source, "_time", None) else PLAIN

    def __len__(self) -> int:
        return int(self.count())

    def __getitem__(self, key: Any) -> TimeView:
        lo, hi = key_range(key, kind_of(self._source))
        return TimeView(self._source, _narrow(self.start, lo, max), _narrow(self.end, hi, min))

    def _bounds(self, start: Any, end: Any) -> tuple[int | None, int | None]:
        kind = kind_of(self._source)
        lo = None if start is None else bound(start, kind, "start", "start")
        hi = None if end is None else bound(end, kind, "end", "end")
        return _narrow(self.start, lo, max), _narrow(self.end, hi, min)

    def __getattr__(self, name: str) -> Any:
        if name not in _QUERIES:
            raise AttributeError(f"a time view has no {name!r} (it answers "
                                 f"{', '.join(sorted(_QUERIES))})")
        method = getattr(self._source, name)

        def bounded(*args: Any, start: Any = None, end: Any = None, **kw: Any) -> Any:
            lo, hi = self._bounds(start, end)
            return method(*args, start=lo, end=hi, **kw)

        bounded.__name__ = name
        bounded.__doc__ = method.__doc__
        return bounded


def view(source: Any, key: Any) -> TimeView:
    lo, hi = key_range(key, kind_of(source))
    return TimeView(source, lo, hi)
