"""Datasets on Dask: rows as a Dask DataFrame, aggregates merged from segments.

Nothing here re-implements a query. A sealed segment is an ordinary quorl
file, so a worker opens it by path and runs the library's own scan or
aggregate over it; the rows committed but not yet sealed (the open segment
and the log) are read through a dataset reader, over the time range after
the last sealed segment. The client then joins the pieces: partitions of a
DataFrame (:func:`read_dataset`), or per-segment partial answers merged
(:func:`aggregate`). Workers need nothing but the dataset's path:
a filesystem the workers share is all a cluster needs.

This module imports dask; ``import quorl`` does not import this module.

Rows that a writer commits while a graph is built or computed:

- :func:`read_dataset` is a snapshot. The sealed segments are fixed when the
  graph is built (a sealed segment never changes), and the last partition
  keeps the first rows of its time range up to the number it held then:
  timestamps never decrease, so rows committed later come after them. A
  segment sealed meanwhile is still read, through the dataset reader.
- :func:`aggregate` answers over the sealed segments listed when it is
  called and every row the dataset reader finds after them when the last
  partial runs (at least the rows committed at the call, maybe more).
  No row is counted twice or missed: the two parts are cut by time, at a
  timestamp that no row on the other side carries.
- Removing segments (``Dataset.drop_before``) while a graph runs makes the
  partition that reads a removed segment raise, naming it.
"""

from __future__ import annotations

import dataclasses
import math
import os
from collections.abc import Sequence
from typing import Any

import numpy as np

from . import _dataset
from ._convert import PathLike, TimeLike, display_path, encode_path, param_error, time_range
from ._dataset import DatasetReader, SegmentInfo
from ._errors import NotFoundError, error_for, library_error
from ._info import Result
from ._query import OPS
from ._quorl_cffi import ffi, lib
from ._reader import Reader
from ._remote import Source, is_url, local_only
from ._time import PLAIN, pandas_index, parse_text

__all__ = ["read_dataset", "aggregate", "AGGREGATES"]

AGGREGATES = ("count", "sum", "mean", "min", "max", "var", "mean_where")
"""What :func:`aggregate` answers."""

_INT64_MAX = 2**63 - 1
_PLAN_TRIES = 5


# --- the plan: which segments stand alone, where the rows after them begin ----------------

@dataclasses.dataclass(frozen=True)
class _Plan:
    """A dataset as the client sees it when a graph is built.

    ``sealed`` are the sealed segments read alone, each by its file; every
    other row (later sealed segments whose first timestamp repeats the last
    of the one before, the open segment, the log) has a timestamp of at
    least ``tail_lo`` and is read through a dataset reader over
    [tail_lo, end]. ``tail_rows`` counts those rows (0: there are none);
    ``tail_lo`` None means every row belongs to the tail.
    """

    path: str
    columns: tuple[str, ...]
    time: str  # what the timestamps are, in the text form the dataset records
    sealed: tuple[SegmentInfo, ...]
    tail_lo: int | None
    tail_rows: int
    ts_min: int
    ts_max: int
    # A dataset published under a URL: its file system's options, and each
    # segment's length and index length by name (so that a worker opens a
    # segment in two requests, with no listing).
    storage_options: dict[str, Any] | None = None
    sizes: dict[str, tuple[int, int]] | None = None

    @property
    def rows(self) -> int:
        return sum(s.rows for s in self.sealed) + self.tail_rows


def _dataset_info(path: str) -> Any:
    info = ffi.new("quorl_dataset_info_t *")
    status = lib.quorl_dataset_inspect(encode_path(path), info)
    if status != lib.QUORL_OK:
        raise library_error(status, f"cannot inspect the dataset {path!r}", path=path)
    return info


def _published_plan(url: str, storage_options: dict[str, Any] | None) -> _Plan:
    """The plan of a dataset published under ``url``: its manifest's segments,
    every one sealed (a publish sends no open segment nor log)."""
    from ._publish import MANIFEST, read_manifest
    from ._remote import open_fs

    fs, prefix = open_fs(url, storage_options)
    m = read_manifest(fs, prefix, url)
    if m is None:
        raise error_for(lib.QUORL_ERR_NOTFOUND, f"no published dataset at {url!r} (no "
                                                f"{MANIFEST} under it)")
    segs = [s for s in m["segments"] if s["rows"]]
    sealed = tuple(SegmentInfo(s["name"], True, 0, s["rows"], s["ts_min"], s["ts_max"],
                               s["bytes"]) for s in segs)
    columns = tuple(str(c) for c in m.get("columns", ()))
    time = _time_text((m.get("meta") or {}).get("timestamps"))
    return _Plan(url, columns, time, sealed, None, 0,
                 min((s.ts_min for s in sealed), default=0),
                 max((s.ts_max for s in sealed), default=0), storage_options,
                 {s["name"]: (s["bytes"], s["index_bytes"]) for s in segs})


def _plan(path: PathLike, storage_options: dict[str, Any] | None = None) -> _Plan:
    if is_url(path):
        return _published_plan(str(path), storage_options)
    local_only(path, storage_options)
    shown = display_path(path)
    if not _dataset.is_dataset(shown):
        raise _dataset._not_a_dataset(shown, "read")
    time = _time_text(_dataset._user_meta(shown).get("timestamps"))
    for _ in range(_PLAN_TRIES):
        listed = _dataset.segments(shown)
        sealed = [s for s in listed if s.sealed and s.rows]
        info = _dataset_info(shown)
        columns = tuple(ffi.string(info.col_names[k]).decode("utf-8", "replace")
                        for k in range(min(int(info.num_cols), 64)))
        in_sealed = sum(s.rows for s in sealed)
        tail = int(info.total_rows) - in_sealed
        if tail < 0:
            continue  # a segment went (drop_before) between the listing and the inspection
        if tail == 0:
            return _Plan(shown, columns, time, tuple(sealed), None, 0,
                         int(info.ts_min), int(info.ts_max))
        with _Counter(shown) as count:
            if not {s.name for s in sealed} <= {s.name for s in _dataset.segments(shown)}:
                continue
            tail = count(0, 0) - in_sealed
            if tail < 0:
                continue
            keep = _alone(count, sealed, tail)
            lo = sealed[keep - 1].ts_max + 1 if keep else None
            tail += sum(s.rows for s in sealed[keep:])
            # The inspection came after the listing: its time range holds every row.
            return _Plan(shown, columns, time, tuple(sealed[:keep]), lo, tail,
                         int(info.ts_min), max(int(info.ts_max), int(_dataset_info(shown).ts_max)))
    raise error_for(None, f"the segments of {shown!r} kept changing while they were listed; "
                          "try again")


class _Counter:
    """Row counts of a dataset reader, without the Python reader's inspection
    of every segment (planning runs before every graph). Blocks wholly inside
    a range are counted from the index, so a count loads at most the blocks
    the range cuts."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._h = lib.quorl_dataset_reader_open(encode_path(path))
        if self._h == ffi.NULL:
            raise library_error(what=f"cannot open the dataset {path!r}", path=path)
        opts = ffi.new("quorl_reader_opts_t *")
        opts.size = ffi.sizeof("quorl_reader_opts_t")
        opts.whole_blocks_from_statistics = 1
        status = lib.quorl_reader_configure(self._h, opts)
        if status != lib.QUORL_OK:
            lib.quorl_reader_close(self._h)
            raise library_error(status, f"configuring the reader of {path!r}", path=path)
        self._out = ffi.new("uint64_t *")

    def __call__(self, t0: int, t1: int) -> int:
        """Rows in [t0, t1] (0: no bound)."""
        status = lib.quorl_query_count(self._h, t0, t1, self._out)
        if status != lib.QUORL_OK:
            raise library_error(status, f"count over [{t0}, {t1}] in {self.path!r}",
                                path=self.path)
        return int(self._out[0])

    def __enter__(self) -> _Counter:
        return self

    def __exit__(self, *exc: object) -> None:
        lib.quorl_reader_close(self._h)


def _alone(count: _Counter, sealed: list[SegmentInfo], tail: int) -> int:
    """How many of the sealed segments can be read alone: the rows after the
    last of them must all carry later timestamps, so that a time range
    starting one past its last timestamp holds exactly those rows."""
    keep = len(sealed)
    while keep:
        last = sealed[keep - 1].ts_max
        if last >= _INT64_MAX or last == -1:  # no bound just after it (0 means none)
            tie = True
        elif keep == len(sealed):
            tie = count(last + 1, 0) < tail
        else:
            tie = sealed[keep].ts_min <= last
        if not tie:
            break
        keep -= 1
    return keep


def _overlaps(lo: int, hi: int, t0: int, t1: int) -> bool:
    """Whether [lo, hi] meets [t0, t1] (0: no bound on that side)."""
    return (t1 == 0 or lo <= t1) and (t0 == 0 or hi >= t0)


def _bound(value: int | None, t: int, later: bool) -> int:
    """The tighter of a range side (``t``, 0 for none) and a known ``value``."""
    if value is None:
        return t
    if t == 0:
        return value
    return max(value, t) if later else min(value, t)


def _opt(t: int) -> int | None:
    return t if t != 0 else None


def _open_segment(path: str, storage_options: dict[str, Any] | None = None,
                  size: tuple[int, int] | None = None) -> Reader:
    """A reader over one sealed segment, a file or an object of a published
    dataset (``size``: its length and its index's, from the manifest).
    Tests wrap this to count opens."""
    if is_url(path) and size is not None:
        return Reader(Source(path, storage_options, size=size[0], tail=size[1]))
    return Reader(path, storage_options)


def _open_all(path: str, storage_options: dict[str, Any] | None = None) -> Reader:
    """A reader over a whole dataset: a local directory or a published URL."""
    if is_url(path):
        from ._publish import PublishedReader
        return PublishedReader(path, storage_options)
    return DatasetReader(path)


def _join(base: str, name: str) -> str:
    return base.rstrip("/") + "/" + name if is_url(base) else os.path.join(base, name)


def _column_bound(path: str, column: str, storage_options: dict[str, Any] | None = None) -> float:
    """The bound the dataset's reader gives every answer over ``column``: its
    epsilon, or under "auto" the one derived from the widest block of the
    whole dataset (a segment alone derives a narrower one). The merged
    answers carry it as the single-process query does."""
    with _open_all(path, storage_options) as r:
        try:
            return r.max(column).error_bound
        except NotFoundError:
            return math.nan  # no row: no answer carries it


def _variance_bound(v: float, e: float) -> float:
    """The library's bound of a variance ``v`` over values within ``e``, in its
    order of operations."""
    root = math.sqrt(v) if v > 0.0 else 0.0
    return 2.0 * e * root + 3.0 * e * e


def _select(plan: _Plan, columns: str | Sequence[str] | None) -> list[str]:
    if columns is None:
        return list(plan.columns)
    names = [columns] if isinstance(columns, str) else list(columns)
    unknown = [c for c in names if c not in plan.columns]
    if unknown:
        raise error_for(lib.QUORL_ERR_NOTFOUND, f"no column {unknown[0]!r} in {plan.path!r} "
                                                f"(columns: {list(plan.columns)})")
    return names


# --- read_dataset ---------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class _Part:
    """What one partition reads: sealed segment files (one, or several whose
    timestamps touch), or the tail of a dataset (``files`` empty), over
    [t0, t1] (0: no bound), at most ``limit`` rows of the tail."""

    directory: str
    files: tuple[str, ...]
    t0: int
    t1: int
    limit: int
    time: str
    storage_options: dict[str, Any] | None = None
    sizes: tuple[tuple[int, int], ...] | None = None


def _time_text(recorded: Any) -> str:
    """The text form of what a dataset records of its timestamps (plain
    integers when it records nothing this library reads)."""
    return (parse_text(recorded) or PLAIN).text()


def _frame(stamps: np.ndarray, values: np.ndarray, names: list[str], time: str) -> Any:
    """Rows as a DataFrame whose index is what was written: date-times in
    their zone, or the integers."""
    import pandas as pd

    index = pandas_index(stamps, parse_text(time) or PLAIN)
    return pd.DataFrame(values, index=index, columns=names, copy=False)


def _read_part(part: _Part, columns: list[str] | None = None) -> Any:
    """One partition as a pandas DataFrame (dask gives the projected ``columns``)."""
    names = list(columns or ())
    chosen = names or None
    lo, hi = _opt(part.t0), _opt(part.t1)
    pieces: list[tuple[np.ndarray, np.ndarray]] = []
    if part.files:
        for i, name in enumerate(part.files):
            size = part.sizes[i] if part.sizes else None
            with _open_segment(_join(part.directory, name), part.storage_options, size) as r:
                # With no column asked for (a count of rows), the timestamps suffice.
                stamps, values = r.scan(chosen or r.columns[0], lo, hi)
                _whole(len(stamps), r.count(lo, hi, row_order=True), r.path)
                pieces.append((stamps, values))
    else:
        with DatasetReader(part.directory) as r:
            stamps, values = r.scan(chosen or r.columns[0], lo, hi, limit=part.limit)
            _whole(len(stamps), part.limit, r.path)
            pieces.append((stamps, values))
    if len(pieces) == 1:
        stamps, values = pieces[0]
    else:
        stamps = np.concatenate([p[0] for p in pieces])
        values = np.concatenate([p[1] for p in pieces])
    if not names:
        values = values[:, :0]
    return _frame(stamps, values, names, part.time)


def _whole(got: int, want: int, path: str) -> None:
    """The library's scan passes over a block it cannot load; a partition
    missing rows would be a wrong answer, so it is an error."""
    if got < want:
        raise error_for(lib.QUORL_ERR_CORRUPT, f"{want - got} of {want} rows of {path!r} could "
                                               f"not be read (a damaged block: quorl verify "
                                               f"names it)", path=path)


def _division(t: int, time: str) -> Any:
    kind = parse_text(time) or PLAIN
    return pandas_index(np.array([t], dtype=np.int64), kind)[0] if kind.instants else t


def read_dataset(path: PathLike, columns: str | Sequence[str] | None = None,
                 start: TimeLike = None, end: TimeLike = None,
                 storage_options: dict[str, Any] | None = None) -> Any:
    """The rows of a dataset as a ``dask.dataframe.DataFrame`` indexed by timestamp.

    One partition per sealed segment (at most 2,097,152 rows), plus one for
    the rows not yet sealed, with known divisions from the segments' time
    ranges, so ``.loc[a:b]``, ``start`` and ``end`` read only the segments
    that meet the range (inclusive bounds, as for :class:`quorl.Reader`).
    The index is ``datetime64[ns]`` when the dataset records date-times
    (``time_unit="ns"``), else int64; columns are float64, as
    ``to_pandas`` gives them. Column projection reaches the partitions:
    ``ddf[["a"]]`` decodes only column ``a``.

    Sealed segments whose timestamps touch (one's first equals the one
    before's last) share a partition, so that divisions stay strictly
    increasing. The graph is a snapshot of the rows committed when it is
    built (see the module's notes).

    A URL names a dataset published to object storage (:func:`quorl.publish`):
    each worker reads its segments in place, with ``storage_options``.
    """
    import dask.dataframe as dd

    plan = _plan(path, storage_options)
    names = _select(plan, columns)
    t0, t1 = time_range(start, end)
    parts: list[_Part] = []
    lows: list[int] = []
    top: int | None = None
    groups: list[list[SegmentInfo]] = []
    for seg in plan.sealed:
        if not _overlaps(seg.ts_min, seg.ts_max, t0, t1):
            continue
        if groups and seg.ts_min <= groups[-1][-1].ts_max:
            groups[-1].append(seg)
        else:
            groups.append([seg])
    for group in groups:
        parts.append(_Part(plan.path, tuple(s.name for s in group), t0, t1, 0, plan.time,
                           plan.storage_options,
                           tuple(plan.sizes[s.name] for s in group) if plan.sizes else None))
        lows.append(_bound(group[0].ts_min, t0, later=True))
        top = _bound(group[-1].ts_max, t1, later=False)
    if plan.tail_rows and _overlaps(plan.tail_lo if plan.tail_lo is not None else plan.ts_min,
                                    plan.ts_max, t0, t1):
        lo = _bound(plan.tail_lo, t0, later=True)
        with _Counter(plan.path) as count:
            limit = count(lo, t1)
        if limit:
            parts.append(_Part(plan.path, (), lo, t1, limit, plan.time))
            lows.append(lo if lo != 0 else plan.ts_min)
            top = _bound(plan.ts_max, t1, later=False)
    meta = _frame(np.empty(0, dtype=np.int64), np.empty((0, len(names))), names,
                  plan.time)
    if not parts:
        return dd.from_pandas(meta, npartitions=1)
    assert top is not None
    divisions = [_division(t, plan.time) for t in [*lows, max(top, lows[-1])]]
    return dd.from_map(_read_part, parts, columns=names, meta=meta, divisions=divisions,
                       label="quorl-read", enforce_metadata=False)


# --- aggregate --------------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class _Partial:
    """One source's answer. ``found`` is False when it holds no row for the
    question. ``base`` is the rows of the source, ``read`` the rows of it
    that were read (its share of data read times ``base``), and ``mean``,
    ``mean_bound`` come with a variance (the pairwise merge needs them)."""

    found: bool
    value: float
    bound: float
    rows: int
    base: int
    read: float
    algebraic: float
    mean: float = math.nan
    mean_bound: float = math.nan


@dataclasses.dataclass(frozen=True)
class _Source:
    """A sealed segment file (``lo`` None) or a dataset's tail from ``lo``."""

    path: str
    tail: bool
    lo: int | None
    storage_options: dict[str, Any] | None = None
    size: tuple[int, int] | None = None


def _sources_of(plan: _Plan, segs: Sequence[SegmentInfo]) -> list[_Source]:
    return [_Source(_join(plan.path, s.name), False, None, plan.storage_options,
                    plan.sizes[s.name] if plan.sizes else None) for s in segs]


def _ask(r: Reader, how: str, column: str, lo: int | None, hi: int | None,
         threshold: float | None, op: str | None, row_order: bool) -> Result:
    if how == "mean_where":
        assert op is not None and threshold is not None
        return r.mean_where(column, op, threshold, lo, hi, row_order=row_order)
    ask = {"sum": r.sum, "mean": r.mean, "min": r.min, "max": r.max}[how]
    return ask(column, lo, hi, row_order=row_order)


def _partial_of(r: Reader, base: int, total: int, how: str, column: str | None,
                lo: int | None, hi: int | None, threshold: float | None,
                op: str | None, row_order: bool) -> _Partial:
    """``base``: the rows the source stands for; ``total``: the rows the
    reader's shares of data read are counted against."""
    if how == "count":
        n = r.count(lo, hi, row_order=row_order)
        return _Partial(n > 0, float(n), 0.0, n, base, math.nan, math.nan)
    assert column is not None
    try:
        res = _ask(r, how, column, lo, hi, threshold, op, row_order)
    except NotFoundError:
        if column not in r.columns:
            raise
        return _Partial(False, math.nan, math.nan, 0, base, 0.0, 0.0)
    read = res.pct_data_read / 100.0 * total
    return _Partial(True, res.value, res.error_bound, res.rows, base, read,
                    res.pct_algebraic / 100.0 * res.rows)


_BUCKETED = ("sum", "mean", "min", "max", "var")
_WHOLE = (-(2**63), _INT64_MAX, 3)  # origin, width and count of buckets covering every int64


def _bucketed(r: Reader, base: int, how: str, column: str, t0: int, t1: int,
              grid: tuple[int, int, int]) -> list[_Partial]:
    """Partials from the library's time buckets over [t0, t1] (0: no bound).

    Two uses. A variance needs each part's rows, mean and squared deviations
    from one pass, as the library's own variance joins its blocks; a bucket
    holds exactly those. And the rows of a dataset from ``lo`` on must be
    answered as a query over the whole dataset answers them: the library
    takes a bounded range from decoded values, a full range from block
    statistics (exact extremes and sums of the values written), and a bucket
    starting at ``lo`` takes the second road for every block inside it; no
    block straddles ``lo``, one past a sealed segment's last timestamp.
    """
    from ._resample import BUCKET_DTYPE

    origin, width, count = grid
    out = np.zeros(count, dtype=BUCKET_DTYPE)
    flags = lib.QUORL_BUCKETS_VARIANCE if how == "var" else 0
    status = r._call(lib.quorl_query_buckets, column.encode("utf-8"), t0, t1, origin, width,
                     count, flags, ffi.from_buffer("quorl_bucket_t[]", out))
    if status != lib.QUORL_OK:
        raise library_error(status, f"{how} of {column!r} in {r.path!r}")
    parts: list[_Partial] = []
    field = "variance" if how == "var" else how
    for b in out:
        n = int(b["count"])
        if n == 0:
            continue
        rows = base if how in ("min", "max") else n
        read = float(n) if how == "var" else 0.0  # a variance loads its blocks
        parts.append(_Partial(True, float(b[field]), float(b[f"{field}_bound"]), rows, 0, read,
                              float(rows), float(b["mean"]), float(b["mean_bound"])))
    if not parts:
        return [_Partial(False, math.nan, math.nan, 0, base, 0.0, 0.0)]
    # The rows of the source are counted once.
    return [dataclasses.replace(p, base=base if i == 0 else 0) for i, p in enumerate(parts)]


class _Sources:
    """One task's share of the sources, in a box dask does not look into
    (walking lists of records for keys costs more than the queries)."""

    def __init__(self, items: Sequence[_Source]) -> None:
        self.items = tuple(items)


def _partials(sources: _Sources, how: str, column: str | None, t0: int, t1: int,
              threshold: float | None, op: str | None, row_order: bool) -> list[_Partial]:
    """The partial answers of some sources (one task's share of them)."""
    out: list[_Partial] = []
    for src in sources.items:
        if src.tail:
            lo = _bound(src.lo, t0, later=True)
            with DatasetReader(src.path) as r:
                total = r.count()
                base = r.count(src.lo, None)
                if src.lo is not None and t0 == 0 and t1 == 0 and how in _BUCKETED:
                    assert column is not None
                    out.extend(_bucketed(r, base, how, column, 0, 0, (src.lo, _INT64_MAX, 2)))
                elif how == "var":
                    assert column is not None
                    out.extend(_bucketed(r, base, how, column, lo, t1, _WHOLE))
                else:
                    out.append(_partial_of(r, base, total, how, column, _opt(lo), _opt(t1),
                                           threshold, op, row_order))
        else:
            with _open_segment(src.path, src.storage_options, src.size) as r:
                rows = len(r)
                if how == "var":
                    assert column is not None
                    out.extend(_bucketed(r, rows, how, column, t0, t1, _WHOLE))
                else:
                    out.append(_partial_of(r, rows, rows, how, column, _opt(t0), _opt(t1),
                                           threshold, op, row_order))
    return out


def _chan(a: tuple[int, float, float], b: tuple[int, float, float]) -> tuple[int, float, float]:
    """Rows, mean and sum of squared deviations of two parts joined (Chan,
    Golub and LeVeque's pairwise update)."""
    na, ma, sa = a
    nb, mb, sb = b
    n = na + nb
    delta = mb - ma
    return n, ma + delta * (nb / n), sa + sb + delta * delta * (na * (nb / n))


def _merge(parts: Sequence[_Partial], how: str, rows_outside: int, what: str,
           e: float) -> Result | int:
    """One answer from the partial answers; ``rows_outside`` counts rows of
    the dataset in no source (segments outside the range), ``e`` is the
    column's bound over the whole dataset (:func:`_column_bound`). A count is
    an int, as :meth:`quorl.Reader.count` gives it."""
    base = rows_outside + sum(p.base for p in parts)
    found = [p for p in parts if p.found]
    if how == "count":
        return sum(p.rows for p in parts)
    if not found:
        raise error_for(lib.QUORL_ERR_NOTFOUND, f"no rows for {what}")
    read = 100.0 * sum(p.read for p in parts) / base if base else 0.0
    if how in ("min", "max"):
        # NaN is passed over, as the library's extremes pass over it.
        pick = min if how == "min" else max
        numbers = [p for p in found if not math.isnan(p.value)]
        best = pick(numbers, key=lambda p: p.value).value if numbers else math.nan
        alg = 100.0 * sum(p.algebraic for p in found) / sum(p.rows for p in found)
        # The rows of the range, on either road, as a single reader reports them.
        return Result(best, e, sum(p.rows for p in found), read, alg)
    rows = sum(p.rows for p in found)
    alg = 100.0 * sum(p.algebraic for p in found) / rows
    if how == "sum":
        return Result(math.fsum(p.value for p in found), e * float(rows), rows, read, alg)
    if how in ("mean", "mean_where"):
        value = math.fsum(p.value * p.rows for p in found) / rows
        return Result(value, e, rows, read, alg)
    acc = (found[0].rows, found[0].mean, found[0].value * found[0].rows)
    for p in found[1:]:
        acc = _chan(acc, (p.rows, p.mean, p.value * p.rows))
    var = acc[2] / acc[0]
    return Result(var, _variance_bound(var, e), rows, read, alg)


def _tasks(n: int, scheduler: Any) -> int:
    """How many tasks share ``n`` sources: one per worker of a distributed
    client, else one per CPU. Each segment's partial is cheap (statistics
    of its index) or a pass over its blocks; fewer, larger tasks keep the
    scheduler's overhead off the cheap ones."""
    workers = 0
    client = scheduler
    if client is None or isinstance(client, str):
        try:
            from distributed import default_client

            client = default_client() if client is None else None
        except (ImportError, ValueError):
            client = None
    if client is not None and hasattr(client, "scheduler_info"):
        try:
            workers = len(client.scheduler_info().get("workers", {}))
        except Exception:  # noqa: BLE001 - any failure: fall back to the CPU count
            workers = 0
    return max(1, min(n, workers or os.cpu_count() or 1))


def aggregate(path: PathLike, how: str, column: str | None = None, start: TimeLike = None,
              end: TimeLike = None, *, threshold: float | None = None, op: str | None = None,
              scheduler: Any = None, compute: bool = True, row_order: bool = False,
              storage_options: dict[str, Any] | None = None) -> Any:
    """An aggregate over a dataset, each segment's partial answer computed by
    the library on a worker and merged exactly on the client.

    Each segment answers as :class:`quorl.Reader` does: blocks wholly inside
    the range from their statistics, unless ``row_order=True`` (every block
    the range touches cut by its rows). A variance is joined from time
    buckets either way.

    ``how`` is one of ``count sum mean min max var mean_where`` (the last
    with ``op`` and ``threshold``, as :meth:`quorl.Reader.mean_where`).
    Returns a :class:`quorl.Result` (an int for ``"count"``), with the
    single-process answer's bound: the column's bound ``e`` over the whole
    dataset for a mean or an extreme, ``e`` times the rows for a sum, and
    2 e sqrt(v) + 3 e^2 for a variance ``v``. Counts, minima and maxima are
    the single-process answers exactly. Sums, means and variances are
    merged from each segment's answer (sums added exactly, means weighted by
    rows, variances joined pairwise by Chan, Golub and LeVeque), where the
    single process adds every block in one compensated pass: the two may
    differ in the last bits (a relative 1e-15 or so), and a variance's bound
    with them.

    ``scheduler`` is passed to ``dask.compute`` (a name such as
    ``"threads"``, or a ``distributed.Client``; None: dask's default, the
    active client if there is one). With ``compute=False`` the answer is a
    ``dask.delayed`` object to compute along with other work. A URL names a
    published dataset, read in place by the workers with ``storage_options``.
    """
    import dask

    if how not in AGGREGATES:
        raise param_error(f"how must be one of {list(AGGREGATES)}, not {how!r}")
    if how == "mean_where":
        if op not in OPS or threshold is None:
            raise param_error(f"mean_where needs op (one of {list(OPS)}) and a threshold")
        threshold = float(threshold)
    if how != "count":
        if not isinstance(column, str):
            raise param_error(f"{how} needs a column name")
    plan = _plan(path, storage_options)
    if column is not None and how != "count":
        _select(plan, column)
    t0, t1 = time_range(start, end)
    sources = _sources_of(plan, [s for s in plan.sealed if _overlaps(s.ts_min, s.ts_max, t0, t1)])
    outside = sum(s.rows for s in plan.sealed if not _overlaps(s.ts_min, s.ts_max, t0, t1))
    if plan.tail_rows:
        lo = plan.tail_lo if plan.tail_lo is not None else plan.ts_min
        if _overlaps(lo, _INT64_MAX, t0, t1):
            sources.append(_Source(plan.path, True, plan.tail_lo))
        else:
            outside += plan.tail_rows
    label = column if how == "count" else f"{how} of {column!r}"
    what = f"{label} over [{start}, {end}] in {plan.path!r}"
    ntasks = _tasks(len(sources), scheduler)
    chunks = [_Sources(sources[i * len(sources) // ntasks:(i + 1) * len(sources) // ntasks])
              for i in range(ntasks)] if sources else []
    tasks = [dask.delayed(_partials, pure=False, traverse=False)(c, how, column, t0, t1,
                                                                   threshold, op, row_order)
             for c in chunks]

    e = (_column_bound(plan.path, column, plan.storage_options)
         if column is not None and how != "count" else 0.0)

    def merge(*lists: list[_Partial]) -> Result | int:
        return _merge([p for part in lists for p in part], how, outside, what, e)

    if not compute:
        return dask.delayed(merge, pure=False, traverse=False)(*tasks)
    lists = dask.compute(*tasks, scheduler=scheduler) if tasks else ()
    return merge(*lists)


# --- time buckets ----------------------------------------------------------------------------


def _bucket_parts(sources: _Sources, column: str, t0: int, t1: int, first: int, width: int,
                  n: int, flags: int) -> list[np.ndarray]:
    """Each source's buckets over the one grid (origin ``first``)."""
    from ._resample import BUCKET_DTYPE

    out: list[np.ndarray] = []
    for src in sources.items:
        lo = _bound(src.lo, t0, later=True) if src.tail else t0
        r: Reader = (DatasetReader(src.path) if src.tail
                     else _open_segment(src.path, src.storage_options, src.size))
        with r:
            got = np.zeros(n, dtype=BUCKET_DTYPE)
            status = r._call(lib.quorl_query_buckets, column.encode("utf-8"), lo, t1, first,
                             width, n, flags, ffi.from_buffer("quorl_bucket_t[]", got))
            if status != lib.QUORL_OK:
                raise library_error(status, f"buckets of {column!r} in {r.path!r}")
            out.append(got)
    return out


def _merge_buckets(parts: Sequence[np.ndarray], n: int, variance: bool, e: float) -> np.ndarray:
    """Buckets of several sources joined: counts and sums added, means
    weighted by rows, extremes compared, variances joined pairwise (Chan,
    Golub and LeVeque); every bound is the library's over the whole dataset:
    ``e`` for means and extremes, ``e`` times the count for sums, and
    2 e sqrt(v) + 3 e^2 for variances."""
    from ._resample import BUCKET_DTYPE

    out = np.zeros(n, dtype=BUCKET_DTYPE)
    for f in ("sum", "sum_bound", "mean", "mean_bound", "min", "min_bound", "max", "max_bound",
              "variance", "variance_bound"):
        out[f] = math.nan
    m2 = np.zeros(n)
    for p in parts:
        has = p["count"] > 0
        if not has.any():
            continue
        first = has & (out["count"] == 0)
        both = has & (out["count"] > 0)
        for f in ("sum", "sum_bound", "mean", "mean_bound", "min", "min_bound", "max",
                  "max_bound"):
            out[f][first] = p[f][first]
        if variance:
            m2[first] = p["variance"][first] * p["count"][first]
        if both.any():
            na = out["count"][both].astype(np.float64)
            nb = p["count"][both].astype(np.float64)
            ma, mb = out["mean"][both], p["mean"][both]
            total = na + nb
            delta = mb - ma
            if variance:
                m2[both] += p["variance"][both] * nb + delta * delta * na * nb / total
            out["mean"][both] = (ma * na + mb * nb) / total
            out["mean_bound"][both] = np.maximum(out["mean_bound"][both], p["mean_bound"][both])
            out["sum"][both] += p["sum"][both]
            out["sum_bound"][both] += p["sum_bound"][both]
            for f, better in (("min", np.less), ("max", np.greater)):
                take = better(p[f][both], out[f][both]) | np.isnan(out[f][both])
                sel = np.flatnonzero(both)[take]
                out[f][sel] = p[f][sel]
                out[f"{f}_bound"][sel] = p[f"{f}_bound"][sel]
        out["count"][has] += p["count"][has]
    filled = out["count"] > 0
    for f in ("mean_bound", "min_bound", "max_bound"):
        out[f][filled] = e
    out["sum_bound"][filled] = e * out["count"][filled].astype(np.float64)
    if variance:
        v = m2[filled] / out["count"][filled]
        out["variance"][filled] = v
        out["variance_bound"][filled] = [_variance_bound(float(x), e) for x in v]
    return out


def resample(path: PathLike, column: str, every: Any, *,
             how: str | Sequence[str] = ("mean", "min", "max", "count"),
             start: TimeLike = None, end: TimeLike = None, origin: Any = None,
             scheduler: Any = None, storage_options: dict[str, Any] | None = None) -> Any:
    """:meth:`quorl.Reader.resample` over a dataset on Dask: each segment's
    buckets come from the library on a worker (a block inside one bucket
    from its statistics), and are joined on the client where buckets
    straddle segment edges, as :func:`aggregate` joins its partial answers.
    Returns what ``Reader.resample`` returns."""
    import dask

    from ._resample import _how, _table, grid, pandas_labels
    from ._time import TimeKind

    names = _how(how)
    plan = _plan(path, storage_options)
    _select(plan, column)
    span = (plan.ts_min, plan.ts_max) if plan.rows else None
    width, is_time, t0, t1, first, n = grid(every, start, end, origin, span)
    variance = bool({"var", "std"} & set(names))
    flags = lib.QUORL_BUCKETS_VARIANCE if variance else 0
    sources = _sources_of(plan, [s for s in plan.sealed if _overlaps(s.ts_min, s.ts_max, t0, t1)])
    if plan.tail_rows:
        tail_lo = plan.tail_lo if plan.tail_lo is not None else plan.ts_min
        if _overlaps(tail_lo, _INT64_MAX, t0, t1):
            sources.append(_Source(plan.path, True, plan.tail_lo))
    parts: list[np.ndarray] = []
    if n and sources:
        ntasks = _tasks(len(sources), scheduler)
        chunks = [_Sources(sources[i * len(sources) // ntasks:(i + 1) * len(sources) // ntasks])
                  for i in range(ntasks)]
        tasks = [dask.delayed(_bucket_parts, pure=False, traverse=False)(
            c, column, t0, t1, first, width, n, flags) for c in chunks]
        parts = [p for got in dask.compute(*tasks, scheduler=scheduler) for p in got]
    out = _merge_buckets(parts, n, variance,
                         _column_bound(plan.path, column, plan.storage_options))
    starts = first + np.arange(n, dtype=np.int64) * np.int64(width)
    labels: Any = starts
    if is_time:
        labels = pandas_labels(starts, TimeKind("ns"), None)
    return _table(out, labels, names, None)
