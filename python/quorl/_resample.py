"""Aggregates per time bucket: ``Reader.resample`` and ``Store.resample``.

One library call answers every bucket in one pass over the blocks (blocks
lying inside one bucket come from the block index without being read); this
module turns an interval and a range into the call's grid and its records
into a pandas DataFrame, or a dict of numpy arrays when pandas is absent.
"""

from __future__ import annotations

import datetime as _dt
import re
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from ._convert import TimeLike, param_error, query_name, time_range, time_value
from ._quorl_cffi import ffi, lib

if TYPE_CHECKING:
    from ._query import QueryFace

__all__ = ["AGGREGATES", "BUCKET_DTYPE", "MAX_BUCKETS", "parse_every", "resample"]

MAX_BUCKETS = int(lib.QUORL_BUCKETS_MAX)
"""Most buckets one call answers."""

AGGREGATES = ("count", "sum", "mean", "min", "max", "var", "std")
"""What ``how`` may name."""

# The layout of quorl_bucket_t.
BUCKET_DTYPE = np.dtype([
    ("count", "<u8"), ("sum", "<f8"), ("sum_bound", "<f8"), ("mean", "<f8"),
    ("mean_bound", "<f8"), ("min", "<f8"), ("min_bound", "<f8"), ("max", "<f8"),
    ("max_bound", "<f8"), ("variance", "<f8"), ("variance_bound", "<f8"),
])

_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1
_UNITS_NS = {"ns": 1, "us": 10**3, "ms": 10**6, "s": 10**9, "min": 60 * 10**9, "t": 60 * 10**9,
             "h": 3600 * 10**9, "d": 86400 * 10**9, "w": 7 * 86400 * 10**9}
_INTERVAL = re.compile(r"^\s*(\d+)?\s*([a-zA-Z]+)\s*$")


def _text_ns(text: str) -> int:
    """A fixed interval written as pandas writes one ("15min", "1h", "2D")."""
    try:
        import pandas as pd
    except ImportError:
        pd = None
    if pd is not None:
        try:
            return int(pd.Timedelta(text).value)
        except ValueError:
            try:
                return int(pd.Timedelta(pd.tseries.frequencies.to_offset(text)).value)
            except (ValueError, TypeError):
                raise param_error(f"every={text!r} is not a fixed time interval such as "
                                  "'30s', '15min' or '1h' (months and years have no "
                                  "fixed length)") from None
    m = _INTERVAL.match(text)
    unit = m.group(2).lower() if m else ""
    if not m or unit not in _UNITS_NS:
        raise param_error(f"every={text!r} is not a fixed time interval such as '30s', "
                          "'15min' or '1h'")
    return int(m.group(1) or 1) * _UNITS_NS[unit]


def parse_every(every: Any) -> tuple[int, bool]:
    """The bucket width in the file's unit, and whether it was given as a time
    interval (then the timestamps are read as nanoseconds since 1970)."""
    if isinstance(every, (bool, np.bool_)):
        raise TypeError("every must be an integer or a time interval, not a bool")
    if isinstance(every, np.timedelta64):  # before integers: numpy makes it one
        if np.isnat(every):
            raise param_error("every is NaT")
        width, is_time = int(every.astype("timedelta64[ns]").astype(np.int64)), True
    elif isinstance(every, (int, np.integer)):
        width, is_time = int(every), False
    elif isinstance(every, _dt.timedelta):  # pandas Timedelta too
        value = getattr(every, "value", None)
        width = int(value) if value is not None else int(np.timedelta64(every, "ns").astype(
            np.int64))
        is_time = True
    elif isinstance(every, str):
        width, is_time = _text_ns(every), True
    elif hasattr(every, "nanos"):  # a pandas fixed-frequency offset
        width, is_time = int(every.nanos), True
    else:
        raise TypeError(f"every must be an integer or a time interval, not "
                        f"{type(every).__name__}")
    if not 0 < width <= _INT64_MAX:
        raise param_error(f"every must be a positive interval that fits in 64 bits, "
                          f"not {every!r}")
    return width, is_time


def _origin(origin: Any, lo: int) -> int:
    if origin is None or (isinstance(origin, str) and origin == "epoch"):
        return 0
    if isinstance(origin, str) and origin == "start":
        return lo
    return time_value(origin, "origin")


def _how(how: str | Sequence[str]) -> list[str]:
    names = [how] if isinstance(how, str) else list(how)
    bad = [h for h in names if h not in AGGREGATES]
    if not names or bad:
        raise param_error(f"how names {bad or 'nothing'}; choose from {list(AGGREGATES)}")
    return list(dict.fromkeys(names))


def _std(var: np.ndarray, bound: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The standard deviation and its bound: the true variance lies within
    ``bound`` of ``var``, so the true deviation lies in
    [sqrt(max(var - bound, 0)), sqrt(var + bound)], of which the lower end
    is the farther from sqrt(var)."""
    with np.errstate(invalid="ignore"):
        std = np.sqrt(var)
        return std, std - np.sqrt(np.maximum(var - bound, 0.0))


class Grid(NamedTuple):
    """Buckets [first + k * width, first + (k + 1) * width) for k < n over the
    library's bounds t0, t1; ``is_time`` when ``every`` was an interval."""

    width: int
    is_time: bool
    t0: int
    t1: int
    first: int
    n: int


def grid(every: Any, start: TimeLike, end: TimeLike, origin: Any,
         span: tuple[int, int] | None) -> Grid:
    """The buckets of ``every`` over [start, end] (the ``span`` of the data
    when a side is None): edges at origin + k * every for every integer k,
    the first bucket holding the range's first timestamp."""
    width, is_time = parse_every(every)
    t0, t1 = time_range(start, end)
    lo = t0 if start is not None else (span[0] if span else None)
    hi = t1 if end is not None else (span[1] if span else None)
    edge = _origin(origin, lo if lo is not None else 0)
    if lo is None or hi is None or lo > hi:
        return Grid(width, is_time, t0, t1, 0, 0)
    first = edge + (lo - edge) // width * width
    n = (hi - first) // width + 1
    if n > MAX_BUCKETS:
        raise param_error(f"{n:,} buckets of {every!r} over [{lo}, {hi}]: at most "
                          f"{MAX_BUCKETS:,} per call; choose a wider interval or a "
                          "shorter range")
    if first < _INT64_MIN:
        raise param_error(f"the first bucket would start before the 64-bit range "
                          f"(origin {origin!r})")
    return Grid(width, is_time, t0, t1, first, n)


def resample(owner: QueryFace, column: str, every: Any, *, how: str | Sequence[str],
             start: TimeLike, end: TimeLike, origin: Any, row_order: bool = False) -> Any:
    """Buckets of ``every`` over [start, end] (the first or last timestamp
    the handle ``owner`` holds when a side is None), through its library
    function for buckets, on the row-order road when ``row_order`` is set.

    Bucket edges lie at origin + k * every for every integer k; the first
    bucket is the one holding the range's first timestamp.
    """
    name = query_name(column)
    names = _how(how)
    lo, hi = owner._lo, owner._hi
    g = grid(every, start, end, origin, (lo, hi) if lo is not None and hi is not None else None)
    width, is_time, t0, t1, first, n = g.width, g.is_time, g.t0, g.t1, g.first, g.n
    # Every record is written when the call succeeds; on failure out is dropped.
    out = np.empty(n, dtype=BUCKET_DTYPE)
    if n:
        flags = lib.QUORL_BUCKETS_VARIANCE if {"var", "std"} & set(names) else 0
        status = owner._call_ordered(bool(row_order), owner._functions.buckets, name, t0, t1,
                                     first, width, n, flags,
                                     ffi.from_buffer("quorl_bucket_t[]", out))
        if status != lib.QUORL_OK:
            raise owner._fail(status, f"resample of {column!r} every {every!r}", column)
    starts = first + np.arange(n, dtype=np.int64) * np.int64(width)
    return _table(out, starts, names, is_time)


def _table(out: np.ndarray, starts: np.ndarray, names: list[str], is_time: bool) -> Any:
    """The answer's columns are views of the fields of ``out``, which nothing
    else holds: the frame takes them without copying (a copy of each field
    and then of the frame cost as much as the query at 100,000 buckets)."""
    cols: dict[str, np.ndarray] = {}
    for h in names:
        if h == "count":
            cols["count"] = out["count"].astype(np.int64)
        elif h == "var":
            cols["var"] = out["variance"]
            cols["var_error_bound"] = out["variance_bound"]
        elif h == "std":
            cols["std"], cols["std_error_bound"] = _std(out["variance"], out["variance_bound"])
        else:
            cols[h] = out[h]
            cols[f"{h}_error_bound"] = out[f"{h}_bound"]
    try:
        import pandas as pd
    except ImportError:
        stamps = starts.view("datetime64[ns]") if is_time else starts
        return {"timestamp": stamps, **cols}
    if is_time:
        index = pd.DatetimeIndex(starts.view("datetime64[ns]"), name="timestamp")
    else:
        index = pd.Index(starts, name="timestamp")
    return pd.DataFrame(cols, index=index, copy=False)
