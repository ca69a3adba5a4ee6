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
    TimeLike,
    column_names,
    display_path,
    encode_name,
    encode_path,
    epsilon_value,
    param_error,
    row_values,
    values_matrix,
)
from ._errors import check, library_error
from ._handle import Handle
from ._info import inspect
from ._order import TimeOrder
from ._query import STORE_FUNCTIONS, Columns, QueryFace, ValuesAt
from ._quorl_cffi import ffi, lib
from ._time import PLAIN, TimeHolder, TimeKind, given_kind, one, stamps, write_record
from ._writer import column_plan, held_kind

__all__ = ["Store"]

def _dataset_span(path: str) -> tuple[int | None, int | None, int]:
    """First and last timestamp a dataset holds (None, None when empty), and its rows."""
    info = ffi.new("quorl_dataset_info_t *")
    check(lib.quorl_dataset_inspect(encode_path(path), info), f"inspecting {path!r}")
    rows = int(info.total_rows)
    return (int(info.ts_min), int(info.ts_max), rows) if rows else (None, None, 0)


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


def _dataset_kind(path: str, names: Sequence[str], epsilon: Any,
                  declared: TimeKind | None) -> tuple[TimeKind | None, bool]:
    """What the dataset a store writes holds, and whether it is created here:
    its recorded kind (a declared one must agree), or, creating it, the
    declared one (None: the first rows decide), recorded by creating the
    dataset here first."""
    from ._dataset import Dataset, inspect_dataset, is_dataset

    if is_dataset(path):
        held = inspect_dataset(path).time_kind
        if declared is not None and declared != held:
            raise param_error(f"the dataset at {path!r} holds {held.describe()}; "
                              f"time_unit/tz ask for {declared.describe()}")
        return held, False
    kind = declared or PLAIN
    Dataset(path, names, epsilon=epsilon, time_unit=kind.unit or "int64", tz=kind.tz).close()
    return declared, True


class Store(TimeHolder, QueryFace):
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

    Timestamps must not decrease, as for :class:`Writer`, and are plain
    integers or date-times, not both: the first rows pushed decide, or
    ``time_unit`` and ``tz`` declared up front (as for :class:`Writer`). A
    cold file gets the record beside it at close; a dataset keeps it in its
    metadata.

    Every method changes the store (queries first move the pushed rows into
    a block); calls from several threads take turns.
    """

    _kind = "store"
    _functions = STORE_FUNCTIONS
    _everything = "every row"

    def __init__(self, columns: Sequence[str], *, epsilon: float | str = 0.0,
                 warm_max_blocks: int = 0, warm_max_memory_mb: int = 0,
                 cold_path: PathLike | None = None, dataset: PathLike | None = None,
                 time_unit: str | None = None, tz: str | None = None) -> None:
        super().__init__()
        names = column_names(columns)
        if dataset is not None and cold_path is not None:
            raise param_error("a store writes a cold file or a dataset, not both")
        declared = given_kind(time_unit, tz)
        kind = declared
        created = False
        if dataset is not None:
            kind, created = _dataset_kind(display_path(dataset), names, epsilon, declared)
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
        args = (ffi.new("const char *[]", c_names), ffi.new("quorl_coltype_t[]", len(names)),
                len(names), opts, ext)
        handle = lib.quorl_store_create_ext(*args)
        if handle == ffi.NULL:
            where = cold_path if cold_path is not None else dataset
            raise library_error(path=None if where is None else display_path(where))
        self.dataset = None if dataset is None else display_path(dataset)
        before = 0
        if dataset is not None:  # the rows it holds already bound the ones to come
            lo, hi, before = _dataset_span(display_path(dataset))
        self._setup(handle, names, None if cold_path is None else display_path(cold_path),
                    float(opts.epsilon_b), lo, hi)
        self._time = kind
        self._declared = declared is not None
        # A dataset created here without a time_unit: its first rows decide,
        # and it is created again (still empty) to record them.
        self._retime = (args, c_names, keep, epsilon) if created and declared is None \
            else None
        self._rows_before = before  # rows the dataset held when the store opened it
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
        self._time = held_kind(path)[0] or PLAIN
        self._declared = False
        self._cold_record = False  # the file is never written: its record stays as it is
        self._opened = True
        self._rows_before = info.rows
        if info.rows:
            self._order.last = info.ts_max
        return self

    def _setup(self, handle: Any, names: Sequence[str], cold: str | None,
               epsilon: float, lo: int | None, hi: int | None) -> None:
        self._attach(handle, lib.quorl_store_close)
        self.cold_path = cold
        self.epsilon = epsilon
        self.rows_pushed = 0
        self.dataset = getattr(self, "dataset", None)
        self._opened = False  # over an existing file (Store.open), which it never writes
        self._rows_before = 0
        self._span: list[int] | None = None  # first and last timestamp pushed
        self._row = ffi.new("double[]", len(names))
        self._order = TimeOrder()
        self._time = None
        self._declared = False
        self._retime = None
        self._cold_record = cold is not None
        self._query_setup(names, lo, hi)  # [lo, hi]: the timestamps held, file and pushed rows

    @property
    def _where(self) -> str:
        return "the store"

    def __repr__(self) -> str:
        if self.dataset is not None:
            where = f"dataset {self.dataset!r} ({self._rows_before} rows when opened)"
        elif self._opened:
            where = f"over the file {self.cold_path!r} ({self._rows_before} rows, read only)"
        elif self.cold_path:
            where = f"cold file {self.cold_path!r}"
        else:
            where = "memory only"
        span = f", time {self._span[0]}..{self._span[1]}" if self._span else ""
        return (f"<quorl.Store {where}: {len(self.columns)} columns {list(self.columns)}, "
                f"{self.rows_pushed} rows pushed{span}, "
                f"{'closed' if self.closed else 'open'}>")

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
        given = one(timestamp)
        self._record_kind(given.kind)
        held, kind = self._as_held(given, "the store")
        ts = int(held[0])
        row = row_values(values, self.columns)
        h = self._acquire()
        try:
            self._order.check_one(ts, kind)
            self._order.kind = kind
            self._time = self._time or given.kind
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
        given = stamps(timestamps)
        vals = values_matrix(values, self.columns, len(given.values))
        if len(given.values) == 0:
            self._call(lambda handle: self._as_held(given, "the store"))
            return 0
        self._record_kind(given.kind)
        ts, kind = self._as_held(given, "the store")

        def before() -> None:  # under the handle's lock: sees every earlier row
            self._order.check(ts, kind)
            self._order.kind = kind
            self._time = self._time or given.kind

        self._call_rows(lib.quorl_store_push_rows, ts, vals, len(self.columns), "pushing", before)
        return len(ts)

    def _record_kind(self, kind: TimeKind) -> None:
        """Before the first rows go into a dataset this store created without
        a time_unit: create it again, still empty, recording their kind."""
        if self._retime is None or self.rows_pushed:
            return
        # The tuple keeps the names and the path the arguments point into.
        retime, self._retime = self._retime, None
        args, _, _, epsilon = retime
        if kind == PLAIN:
            return  # what it records already
        from ._dataset import Dataset, _remove_dataset

        check(self._close(), "closing the store")
        assert self.dataset is not None
        _remove_dataset(self.dataset)
        Dataset(self.dataset, self.columns, epsilon=epsilon, time_unit=kind.unit,
                tz=kind.tz).close()
        handle = lib.quorl_store_create_ext(*args)
        del retime  # the store copied what it needs
        if handle == ffi.NULL:
            raise library_error(path=self.dataset)
        self._attach(handle, lib.quorl_store_close)
        self._time = kind

    def scan(self, columns: Columns = None, start: TimeLike = None,
             end: TimeLike = None, *, on_corrupt: str = "raise") -> tuple[np.ndarray, np.ndarray]:
        """The rows the store holds in [start, end]: (timestamps, values), as
        :meth:`Reader.scan`. A block of the cold file or of a dataset's
        segment that cannot be read raises :class:`CorruptionError` naming it;
        ``on_corrupt="skip"`` leaves its rows out with a warning."""
        return self._scan(columns, start, end, None, on_corrupt)

    def value_at(self, ts: Any, columns: Columns = None, *,
                 on_corrupt: str = "raise") -> ValuesAt:
        """The values of the row carrying ``ts``, as :meth:`Reader.value_at`."""
        return self._value_at(ts, columns, on_corrupt)

    def downsample(self, column: str, n: int, start: TimeLike = None,
                   end: TimeLike = None, *, on_corrupt: str = "raise"
                   ) -> tuple[np.ndarray, np.ndarray]:
        """Sample a column at ``n`` evenly spaced instants, as :meth:`Reader.downsample`;
        ``on_corrupt`` as for :meth:`scan`."""
        return self._downsample(column, n, start, end, on_corrupt)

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

    def sync(self) -> None:
        """Move pushed rows into a warm block; the first sync of a store
        created with a cold file also seals that file and makes its blocks
        queryable (later evictions are then dropped)."""
        check(self._call(lib.quorl_store_sync), "store sync")

    def close(self) -> None:
        """Sync, then free the store; warm blocks are dropped, not written.
        A second call does nothing."""
        if self._h is None:
            return
        check(self._close(), "closing the store")
        kind = self._time
        if self._cold_record and self.cold_path and kind is not None and kind.instants:
            write_record(self.cold_path, kind)

