"""Store: rows pushed into memory tiers and, optionally, a cold file.

Rows pushed wait in a hot buffer of 4096 rows; a full buffer, and every
query or sync, encodes them into a warm block kept in memory. The warm tier
holds ``warm_max_blocks`` blocks (default 256) within ``warm_max_memory_mb``
MiB (default 16); when it is full the oldest block is evicted. Where an
evicted block goes:

* a store created with ``cold_path`` appends it to that cold file until the
  first :meth:`Store.sync` (or :meth:`Store.close`) seals the file (at most
  512 blocks); appended blocks become queryable at that sync;
* after the sync, in a store without a cold file, and in a store opened over
  an existing file, an evicted block is dropped: its rows vanish from every
  query and never reach disk;
* blocks still in the warm tier at close are dropped, not written to the
  cold file.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from ._convert import (
    PathLike,
    column_names,
    display_path,
    encode_name,
    encode_path,
    epsilon_value,
    param_error,
    query_name,
    row_values,
    time_kind,
    time_range,
    time_value,
    timestamps_array,
    values_matrix,
)
from ._errors import check, error_for, library_error
from ._handle import Handle
from ._info import inspect
from ._order import TimeOrder
from ._quorl_cffi import ffi, lib
from ._reader import _range_text
from ._result import Result
from ._writer import column_plan

__all__ = ["Store"]

_CMP = {">": lib.QUORL_CMP_GT, ">=": lib.QUORL_CMP_GTE, "<": lib.QUORL_CMP_LT,
        "<=": lib.QUORL_CMP_LTE, "==": lib.QUORL_CMP_EQ}


def _dataset_span(path: str) -> tuple[int | None, int | None]:
    """First and last timestamp a dataset holds (None, None when empty)."""
    info = ffi.new("quorl_dataset_info_t *")
    check(lib.quorl_dataset_inspect(encode_path(path), info), f"inspecting {path!r}")
    return (int(info.ts_min), int(info.ts_max)) if info.total_rows else (None, None)


def _store_opts(epsilon: Any, warm_max_blocks: int, warm_max_memory_mb: int) -> Any:
    for name, value in (("warm_max_blocks", warm_max_blocks),
                        ("warm_max_memory_mb", warm_max_memory_mb)):
        if not isinstance(value, (int, np.integer)) or not 0 <= int(value) <= 0xFFFFFFFF:
            raise param_error(f"{name} must be an integer from 0 (the default) to 2**32-1")
    opts = ffi.new("quorl_store_opts_t *")
    opts.epsilon_b = epsilon_value(epsilon, "epsilon") or 0.0
    opts.warm_max_blocks = int(warm_max_blocks)
    opts.warm_max_memory_mb = int(warm_max_memory_mb)
    return opts


class Store(Handle):
    """A tiered store of rows, answering every query a :class:`Reader` does.

    ``Store(columns, epsilon=..., warm_max_blocks=..., warm_max_memory_mb=...,
    cold_path=...)`` creates a store (and its cold file, when a path is
    given); :meth:`Store.open` opens one over an existing file, which it
    never writes. See the module's description for what is kept where: warm
    blocks evicted after a sync, and warm blocks still held at close, are
    dropped rather than written to the cold file.

    ``dataset=path`` makes the store write a :class:`Dataset` (created when
    the directory holds none) instead of keeping blocks in memory: every
    pushed row is seen by queries at once, :meth:`sync` commits (after it
    every pushed row is durable) and close loses nothing.

    ``epsilon`` (a finite number >= 0, or "auto") is the store's error
    bound for every column. Columns are stored exactly (bound 0) unless it
    is positive or "auto"; with "auto" the tolerance is derived from each
    block's range (a thousandth of it), the bound a file of the same rows
    reports. A store in memory or over a cold file counts the blocks it
    drops (:meth:`info`).

    Timestamps must not decrease, as for :class:`Writer`.

    Every method changes the store (queries first move the pushed rows into
    a block); calls from several threads take turns.
    """

    _kind = "store"

    def __init__(self, columns: Sequence[str], *, epsilon: float | str = 0.0,
                 warm_max_blocks: int = 0, warm_max_memory_mb: int = 0,
                 cold_path: PathLike | None = None, dataset: PathLike | None = None) -> None:
        super().__init__()
        names = column_names(columns)
        if dataset is not None and cold_path is not None:
            raise param_error("a store writes a cold file or a dataset, not both")
        opts = _store_opts(epsilon, warm_max_blocks, warm_max_memory_mb)
        keep = None
        if cold_path is not None:
            keep = ffi.new("char[]", encode_path(cold_path))
            opts.cold_path = keep
        c_names = [ffi.new("char[]", encode_name(n)) for n in names]
        lo = hi = None
        # Columns are exact unless a positive epsilon (or "auto") opts them
        # into the lossy codecs, as for a Writer.
        ext = ffi.new("quorl_store_ext_t *")
        ext.size = ffi.sizeof("quorl_store_ext_t")
        ext.exact_mask = column_plan(names, epsilon, None)[2]
        if dataset is not None:
            keep = ffi.new("char[]", encode_path(dataset))
            ext.dataset = keep
        handle = lib.quorl_store_create_ext(ffi.new("const char *[]", c_names),
                                            ffi.new("quorl_coltype_t[]", len(names)),
                                            len(names), opts, ext)
        if handle == ffi.NULL:
            where = cold_path if cold_path is not None else dataset
            raise library_error(path=None if where is None else display_path(where))
        self.dataset = None if dataset is None else display_path(dataset)
        if dataset is not None:  # the rows it holds already bound the ones to come
            lo, hi = _dataset_span(display_path(dataset))
        self._setup(handle, names, None if cold_path is None else display_path(cold_path),
                    float(opts.epsilon_b), lo, hi)
        if hi is not None:
            self._order.last = hi

    @classmethod
    def open(cls, path: PathLike, *, warm_max_blocks: int = 0,
             warm_max_memory_mb: int = 0) -> Store:
        """A store over an existing quorl file: queries see its rows plus those
        pushed; the file itself is never written."""
        opts = _store_opts(0.0, warm_max_blocks, warm_max_memory_mb)
        info = inspect(path)
        self = cls.__new__(cls)
        Handle.__init__(self)
        handle = lib.quorl_store_open(encode_path(path), opts)
        if handle == ffi.NULL:
            raise library_error(path=display_path(path))
        span = (info.ts_min, info.ts_max) if info.rows else (None, None)
        self._setup(handle, list(info.column_names), display_path(path), info.epsilon, *span)
        if info.rows:
            self._order.last = info.ts_max
        return self

    def _setup(self, handle: Any, names: Sequence[str], cold: str | None,
               epsilon: float, lo: int | None, hi: int | None) -> None:
        self._attach(handle, lib.quorl_store_close)
        self.columns = tuple(names)
        self.cold_path = cold
        self.epsilon = epsilon
        self.rows_pushed = 0
        self._span: list[int] | None = None  # first and last timestamp pushed
        self._row = ffi.new("double[]", len(names))
        self._encoded = [n.encode("utf-8")[:63] for n in names]
        self._order = TimeOrder()
        self._lo, self._hi = lo, hi  # the timestamps held (file and pushed rows)

    def __repr__(self) -> str:
        where = f"cold file {self.cold_path!r}" if self.cold_path else "memory only"
        span = f", time {self._span[0]}..{self._span[1]}" if self._span else ""
        return (f"<quorl.Store {where}: {len(self.columns)} columns {list(self.columns)}, "
                f"{self.rows_pushed} rows pushed{span}, {'closed' if self.closed else 'open'}>")

    def _taken(self, first: int, last: int, rows: int) -> None:
        if rows:
            self.rows_pushed += rows
            self._span = [first if self._span is None else self._span[0], last]
            self._order.last = last
            self._lo = first if self._lo is None else min(self._lo, first)
            self._hi = last if self._hi is None else max(self._hi, last)

    def push(self, timestamp: Any, values: Any) -> None:
        """Push one row: a timestamp and one value per column (sequence or mapping)."""
        self._check_open()
        kind = time_kind(timestamp)
        ts = time_value(timestamp)
        row = row_values(values, self.columns)
        h = self._acquire()
        try:
            self._order.check_one(ts, kind)
            self._order.kind = kind
            for i, v in enumerate(row):
                self._row[i] = v
            check(lib.quorl_store_push(h, ts, self._row, len(row)), "pushing a row")
            self._taken(ts, ts, 1)
        finally:
            self._busy.release()

    def push_many(self, timestamps: Any, values: Any) -> int:
        """Push rows from arrays, as :meth:`Writer.write` takes them; returns the
        rows pushed. On a failure the exception's ``rows_added`` says how many
        rows were taken before it."""
        self._check_open()
        kind = time_kind(timestamps)
        ts = timestamps_array(timestamps)
        vals = values_matrix(values, self.columns, len(ts))
        if len(ts) == 0:
            self._call(lambda handle: self._order.check(ts, kind))
            return 0

        def before() -> None:  # under the handle's lock: sees every earlier row
            self._order.check(ts, kind)
            self._order.kind = kind

        self._call_rows(lib.quorl_store_push_rows, ts, vals, len(self.columns), "pushing", before)
        return len(ts)

    def _configure(self, h: Any, opts: Any) -> int:
        return int(lib.quorl_store_configure(h, opts))

    def count(self, start: Any = None, end: Any = None, *, row_order: bool = False) -> int:
        """Number of rows the store holds in [start, end] (inclusive, None: unbounded).
        Blocks of the warm and cold tiers wholly inside the range are counted
        from their index; ``row_order=True`` cuts every block by its rows."""
        t0, t1 = time_range(start, end, self._lo, self._hi)
        out = ffi.new("uint64_t *")
        check(self._call_ordered(row_order, lib.quorl_store_query_count, t0, t1, out),
              f"store count over {_range_text(start, end)}")
        return int(out[0])

    def _aggregate(self, fn: Any, label: str, column: str, start: Any, end: Any,
                   row_order: bool) -> Result:
        """Whole blocks of the store's tiers inside the range come from their
        statistics, as :class:`Reader` takes them, unless ``row_order``."""
        name = query_name(column)
        t0, t1 = time_range(start, end, self._lo, self._hi)
        out = ffi.new("quorl_result_t *")
        status = self._call_ordered(row_order, fn, name, t0, t1, out)
        if status == lib.QUORL_ERR_NOTFOUND and name[:63] not in self._encoded:
            raise error_for(status, f"no column {column!r} in the store "
                                    f"(columns: {list(self.columns)})")
        if status != lib.QUORL_OK:
            raise library_error(status, f"store {label} of {column!r} over "
                                        f"{_range_text(start, end)}")
        return Result._from_c(out)

    def mean(self, column: str, start: Any = None, end: Any = None, *,
            row_order: bool = False) -> Result:
        """Mean of a column over the rows the store holds, within its bound
        (NaN if any value is)."""
        return self._aggregate(lib.quorl_store_query_mean, "mean", column, start, end, row_order)

    def min(self, column: str, start: Any = None, end: Any = None, *,
           row_order: bool = False) -> Result:
        """Smallest value of a column within its bound; NaN is passed over."""
        return self._aggregate(lib.quorl_store_query_min, "min", column, start, end, row_order)

    def max(self, column: str, start: Any = None, end: Any = None, *,
           row_order: bool = False) -> Result:
        """Largest value of a column within its bound; NaN is passed over."""
        return self._aggregate(lib.quorl_store_query_max, "max", column, start, end, row_order)

    def sum(self, column: str, start: Any = None, end: Any = None, *,
           row_order: bool = False) -> Result:
        """Sum of a column over the rows the store holds, within its bound."""
        return self._aggregate(lib.quorl_store_query_sum, "sum", column, start, end, row_order)

    def var(self, column: str, start: Any = None, end: Any = None, *,
           row_order: bool = False) -> Result:
        """Population variance of a column; its bound is in squared units."""
        return self._aggregate(lib.quorl_store_query_variance, "variance", column, start, end,
                               row_order)

    def mean_where(self, column: str, op: str, threshold: float, start: Any = None,
                   end: Any = None, *, row_order: bool = False) -> Result:
        """Mean of the values of a column that satisfy ``op threshold``, as
        :meth:`Reader.mean_where`."""
        cmp = _CMP.get(op)
        if cmp is None:
            raise param_error(f"op must be one of {sorted(_CMP)}, not {op!r}")
        return self._aggregate(
            lambda h, name, t0, t1, out: lib.quorl_store_query_mean_where(
                h, name, t0, t1, float(threshold), cmp, out),
            f"mean where {op} {threshold!r}", column, start, end, row_order)

    def scan(self, columns: Sequence[str] | str | None = None, start: Any = None,
             end: Any = None) -> tuple[np.ndarray, np.ndarray]:
        """The rows the store holds in [start, end]: (timestamps, values), as
        :meth:`Reader.scan`."""
        names = list(self.columns) if columns is None else (
            [columns] if isinstance(columns, str) else list(columns))
        keep = [ffi.new("char[]", query_name(n)) for n in names]
        t0, t1 = time_range(start, end, self._lo, self._hi)
        rows = self.count(start, end, row_order=True)
        stamps = np.empty(rows, dtype=np.int64)
        values = np.empty((rows, len(names)), dtype=np.float64)
        if rows == 0:
            return stamps, values
        got = ffi.new("uint32_t *")
        status = self._call(lib.quorl_store_query_scan, ffi.new("const char *[]", keep),
                            len(names), t0, t1, ffi.from_buffer("double[]", values),
                            ffi.from_buffer("int64_t[]", stamps), rows, got, ffi.NULL)
        check(status, f"store scan over {_range_text(start, end)}")
        n = int(got[0])
        return (stamps, values) if n == rows else (stamps[:n].copy(), values[:n].copy())

    def value_at(self, ts: Any, columns: Sequence[str] | str | None = None) -> Any:
        """The values of the row carrying ``ts``, as :meth:`Reader.value_at`."""
        from ._reader import ValuesAt

        names = list(self.columns) if columns is None else (
            [columns] if isinstance(columns, str) else list(columns))
        keep = [ffi.new("char[]", query_name(n)) for n in names]
        stamp, _ = time_range(ts, None)
        values = np.empty(len(names), dtype=np.float64)
        bounds = np.empty(len(names), dtype=np.float64)
        check(self._call(lib.quorl_store_query_value_at, ffi.new("const char *[]", keep),
                         len(names), stamp, ffi.from_buffer("double[]", values),
                         ffi.from_buffer("double[]", bounds), ffi.NULL),
              f"store value at {ts!r}")
        return ValuesAt(tuple(names), values, bounds)

    def downsample(self, column: str, n: int, start: Any = None,
                   end: Any = None) -> tuple[np.ndarray, np.ndarray]:
        """Sample a column at ``n`` evenly spaced instants, as :meth:`Reader.downsample`."""
        if not isinstance(n, (int, np.integer)) or not 1 <= int(n) <= 0xFFFFFFFF:
            raise param_error(f"n must be a positive integer, not {n!r}")
        t0, t1 = time_range(start, end, self._lo, self._hi)
        values = np.empty(int(n), dtype=np.float64)
        stamps = np.empty(int(n), dtype=np.int64)
        name = query_name(column)
        check(self._call(lib.quorl_store_query_downsample, name, t0, t1,
                         int(n), ffi.from_buffer("double[]", values),
                         ffi.from_buffer("int64_t[]", stamps)),
              f"store downsample of {column!r}")
        return stamps, values

    def info(self) -> dict[str, int]:
        """What the store holds and what it dropped: ``rows_pushed``,
        ``blocks_dropped`` and ``rows_dropped`` (blocks evicted or left at close
        that no file took: always 0 over a dataset), ``warm_blocks``,
        ``hot_rows`` (rows not yet in a block)."""
        out = ffi.new("quorl_store_info_t *")
        check(self._call(lib.quorl_store_info, out), "store info")
        return {"rows_pushed": int(out.rows_pushed), "blocks_dropped": int(out.blocks_dropped),
                "rows_dropped": int(out.rows_dropped), "warm_blocks": int(out.warm_blocks),
                "hot_rows": int(out.hot_rows)}

    def resample(self, column: str, every: Any, *,
                 how: str | Sequence[str] = ("mean", "min", "max", "count"),
                 start: Any = None, end: Any = None, origin: Any = None,
                 row_order: bool = False) -> Any:
        """Aggregates of a column per time bucket, as :meth:`Reader.resample`,
        over the rows the store holds."""
        from ._resample import resample

        span = (self._lo, self._hi) if self._lo is not None and self._hi is not None else None
        return resample(self, lib.quorl_store_query_buckets, "the store", column, every,
                        how=how, start=start, end=end, origin=origin, span=span,
                        row_order=row_order)

    def sync(self) -> None:
        """Move pushed rows into a warm block; the first sync of a store
        created with a cold file also seals that file and makes its blocks
        queryable (later evictions are then dropped)."""
        check(self._call(lib.quorl_store_sync), "store sync")

    def close(self) -> None:
        """Sync, then free the store; warm blocks are dropped, not written.
        A second call does nothing."""
        check(self._close(), "closing the store")
