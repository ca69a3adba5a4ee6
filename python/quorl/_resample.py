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
from ._time import (
    TimeKind,
    bound,
    kind_of,
    pandas_index,
    refuse_interval,
    to_datetime64_ns,
    zone_name,
)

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


def _origin(origin: Any, lo: int, kind: TimeKind | None = None) -> int:
    if origin is None or (isinstance(origin, str) and origin == "epoch"):
        return 0
    if isinstance(origin, str) and origin == "start":
        return lo
    if kind is None:
        return time_value(origin, "origin")
    return bound(origin, kind, "origin", "start")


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


_LEGACY = re.compile(r"^(\d*)(M|Q|Y|A|AS)(-[A-Za-z]{3})?$")
_LEGACY_NAMES = {"M": "ME", "Q": "QE", "Y": "YE", "A": "YE", "AS": "YS"}
_END_ANCHORED = ("ME", "BME", "QE", "BQE", "YE", "BYE", "W")


def _calendar(every: Any) -> Any:
    """The pandas offset of a calendar frequency (months, quarters, years,
    anchored weeks, days: edges that a fixed width cannot give in a zone),
    None for a fixed interval or an integer. Legacy spellings ("M", "Q",
    "Y", "A") are read as pandas reads "ME", "QE", "YE"."""
    if isinstance(every, str):
        m = _LEGACY.match(every.strip())
        text = (m.group(1) + _LEGACY_NAMES[m.group(2)] + (m.group(3) or "")) if m else every
        try:
            import pandas as pd
            from pandas.tseries.offsets import Tick
        except ImportError:
            return None
        try:
            off = pd.tseries.frequencies.to_offset(text)
        except ValueError:
            return None
        return None if isinstance(off, Tick) else off
    if hasattr(every, "rollback") and not hasattr(every, "nanos"):
        return every
    return None


def _rule(off: Any) -> str:
    return str(getattr(off, "rule_code", "")).split("-")[0]


def _defaults(off: Any, closed: str | None, label: str | None) -> tuple[str, str]:
    """pandas' defaults: right-closed and right-labelled for frequencies
    anchored at a period's end (month, quarter, year ends, weeks), else left."""
    end = off is not None and _rule(off) in _END_ANCHORED
    closed = closed or ("right" if end else "left")
    label = label or ("right" if end else "left")
    for name, v in (("closed", closed), ("label", label)):
        if v not in ("left", "right"):
            raise param_error(f"{name} must be 'left' or 'right', not {v!r}")
    return closed, label


def _to_unit(ns: np.ndarray, f: int, closed: str) -> np.ndarray:
    """Edges of half-open buckets over int64 timestamps in a unit of ``f``
    nanoseconds, from pandas' edges in nanoseconds: a bucket closed on the
    left takes t >= edge, one closed on the right t > edge."""
    if closed == "left":
        return -((-ns) // f)
    return ns // f + 1


def _calendar_edges(off: Any, lo: int, hi: int, kind: TimeKind, zone: str | None,
                    closed: str, label: str) -> tuple[np.ndarray, Any]:
    """Bucket edges in the file's unit and their labels, as pandas' resample
    draws them over rows from ``lo`` to ``hi``: periods of ``off`` in
    ``zone`` (days of 23 or 25 hours where the clock changes)."""
    import pandas as pd

    f = kind.ns_per_unit()
    first = pd.Timestamp(lo * f, unit="ns", tz="UTC")
    last = pd.Timestamp(hi * f, unit="ns", tz="UTC")
    if zone is not None:
        first, last = first.tz_convert(zone), last.tz_convert(zone)
    # Wall-clock midnights in the zone, as pandas takes them.
    first, last = first.normalize().tz_localize(None), last.normalize().tz_localize(None)
    first = off.rollback(first) if closed == "left" else first - off
    last = last + off
    wall = pd.date_range(first, last, freq=off)
    binner = wall.tz_localize(zone or "UTC", ambiguous=True, nonexistent="shift_forward")
    if closed == "right" and _rule(off) in _END_ANCHORED:
        # pandas' periods ending on a day end at that day's last instant.
        adjusted = (wall + pd.Timedelta(days=1) - pd.Timedelta(1, "ns")).tz_localize(
            zone or "UTC", ambiguous=True, nonexistent="shift_forward")
    else:
        adjusted = binner
    edges = _to_unit(np.asarray(adjusted.asi8, dtype=np.int64), f, closed)
    labels = binner[1:] if label == "right" else binner[:-1]
    if zone is None:
        labels = labels.tz_localize(None)
    return edges, labels


def resample(owner: QueryFace, column: str, every: Any, *, how: str | Sequence[str],
             start: TimeLike, end: TimeLike, origin: Any, row_order: bool = False,
             tz: Any = None, closed: str | None = None, label: str | None = None) -> Any:
    """Buckets of ``every`` over [start, end] (the first or last timestamp
    the handle ``owner`` holds when a side is None), through its library
    functions for buckets, on the row-order road when ``row_order`` is set.

    A fixed width (an integer in the timestamps' unit, or an interval over
    instants) puts edges at origin + k * every; a calendar frequency takes
    the edges pandas draws in the zone ``tz`` (default: the one recorded).
    """
    name = query_name(column)
    names = _how(how)
    kind = kind_of(owner)
    zone = zone_name(tz) if tz is not None else kind.tz
    if tz is not None and not kind.instants:
        raise param_error("tz= is for date-time timestamps; these are plain integers "
                          "(open with time_unit= to read them as instants)")
    off = _calendar(every)
    closed_side, label_side = _defaults(off, closed, label)
    lo, hi = owner._lo, owner._hi
    t0, t1 = owner._range(start, end)
    lo = t0 if start is not None else lo
    hi = t1 if end is not None else hi
    if off is not None:
        refuse_interval(kind, f"every={every!r}")
        if origin is not None:
            raise param_error("origin= is for fixed intervals; a calendar frequency's "
                              "buckets start where its periods do")
        if lo is None or hi is None or lo > hi:
            edges, labels = np.zeros(1, dtype=np.int64), None
        else:
            edges, labels = _calendar_edges(off, lo, hi, kind, zone, closed_side, label_side)
        return _run(owner, name, column, every, names, t0, t1, edges, labels, row_order, off)
    width, is_time = parse_every(every)
    if is_time:
        refuse_interval(kind, f"every={every!r}")
        width_ns = width
        width = width // kind.ns_per_unit()
        if width == 0 or width * kind.ns_per_unit() != width_ns:
            raise param_error(f"every={every!r} is not a whole number of the timestamps' "
                              f"unit ({kind.unit})")
    edge = _origin(origin, lo if lo is not None else 0, kind)
    if closed_side == "right":
        edge += 1  # (a, b] over integers is [a + 1, b + 1)
    if lo is None or hi is None or lo > hi:
        return _run(owner, name, column, every, names, t0, t1, np.zeros(1, dtype=np.int64),
                    None, row_order, None)
    first = edge + (lo - edge) // width * width
    n = (hi - first) // width + 1
    if n > MAX_BUCKETS:
        hint = (f" (an integer every is in the timestamps' unit, {kind.unit}: give an "
                f"interval such as '15min' for time)" if kind.instants and not is_time else "")
        raise param_error(f"{n:,} buckets of {every!r} over [{lo}, {hi}]: at most "
                          f"{MAX_BUCKETS:,} per call; choose a wider interval or a "
                          f"shorter range{hint}")
    if first < _INT64_MIN or first + n * width - 1 > _INT64_MAX:
        raise param_error(f"the buckets of {every!r} would reach past the 64-bit range "
                          f"(origin {origin!r})")
    starts = first + np.arange(n, dtype=np.int64) * np.int64(width)
    label_at = starts + np.int64(width) if label_side == "right" else starts
    if closed_side == "right":
        label_at = label_at - 1
    labels = None
    if kind.instants:
        labels = pandas_labels(label_at, kind, zone)
    else:
        labels = label_at
    freq = every if is_time else None
    return _run_fixed(owner, name, column, every, names, t0, t1, first, width, n, labels,
                      row_order, freq)


def pandas_labels(values: np.ndarray, kind: TimeKind, zone: str | None) -> Any:
    """Bucket labels as date-times in ``zone`` (a numpy datetime64 array without pandas)."""
    try:
        import pandas as pd  # noqa: F401
    except ImportError:
        return to_datetime64_ns(values, kind)
    return pandas_index(values, TimeKind(kind.unit, zone))


def _call(owner: QueryFace, row_order: bool, fn: Any, name: bytes, column: str, every: Any,
          names: list[str], n: int, *args: Any) -> np.ndarray:
    # Every record is written when the call succeeds; on failure out is dropped.
    out = np.empty(n, dtype=BUCKET_DTYPE)
    if n:
        flags = lib.QUORL_BUCKETS_VARIANCE if {"var", "std"} & set(names) else 0
        status = owner._call_ordered(bool(row_order), fn, name, *args, n, flags,
                                     ffi.from_buffer("quorl_bucket_t[]", out))
        if status != lib.QUORL_OK:
            raise owner._fail(status, f"resample of {column!r} every {every!r}", column)
    return out


def _run_fixed(owner: QueryFace, name: bytes, column: str, every: Any, names: list[str],
               t0: int, t1: int, first: int, width: int, n: int, labels: Any,
               row_order: bool, freq: Any) -> Any:
    out = _call(owner, row_order, owner._functions.buckets, name, column, every, names, n,
                t0, t1, first, width)
    return _table(out, labels, names, freq)


def _run(owner: QueryFace, name: bytes, column: str, every: Any, names: list[str], t0: int,
         t1: int, edges: np.ndarray, labels: Any, row_order: bool, freq: Any) -> Any:
    """Buckets between ``edges`` (one more than the buckets) labelled ``labels``."""
    n = len(edges) - 1
    if n > MAX_BUCKETS:
        raise param_error(f"{n:,} buckets of {every!r}: at most {MAX_BUCKETS:,} per call")
    if n and np.any(edges[1:] <= edges[:-1]):
        raise param_error(f"the buckets of {every!r} do not all hold a tick of the "
                          f"timestamps' unit")
    edges = np.ascontiguousarray(edges, dtype=np.int64)
    out = _call(owner, row_order, owner._functions.buckets_edges, name, column, every, names, n,
                t0, t1,
                ffi.from_buffer("int64_t[]", edges))
    return _table(out, labels if labels is not None else edges[:n], names, freq)


def _table(out: np.ndarray, labels: Any, names: list[str], freq: Any) -> Any:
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
        return {"timestamp": labels, **cols}
    if isinstance(labels, pd.DatetimeIndex):
        index = labels.rename("timestamp")
        if freq is not None:
            try:
                index = pd.DatetimeIndex(index, freq=_offset(freq))
            except (ValueError, TypeError):
                pass  # labels a fixed frequency does not describe (an odd origin)
    else:
        index = pd.Index(labels, name="timestamp")
    return pd.DataFrame(cols, index=index, copy=False)


def _offset(freq: Any) -> Any:
    import pandas as pd

    if isinstance(freq, str):
        m = _LEGACY.match(freq.strip())
        if m:
            freq = m.group(1) + _LEGACY_NAMES[m.group(2)] + (m.group(3) or "")
        return pd.tseries.frequencies.to_offset(freq)
    if isinstance(freq, (np.timedelta64, _dt.timedelta)):
        return pd.tseries.frequencies.to_offset(pd.Timedelta(freq))
    return freq
