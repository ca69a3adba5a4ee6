"""Reader: aggregate and row queries over one quorl file, answered as numpy."""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np

from ._convert import (
    MAX_COLUMNS,
    MAX_NAME_BYTES,
    PathLike,
    TimeLike,
    display_path,
    encode_path,
    param_error,
    query_name,
    time_range,
)
from ._errors import Error, check, error_for, last_error, library_error
from ._handle import Handle
from ._info import FileInfo, file_info
from ._quorl_cffi import ffi, lib
from ._result import Result, unpack_result

__all__ = ["Reader", "ValuesAt", "open"]

_OPS = {
    ">": lib.QUORL_CMP_GT,
    ">=": lib.QUORL_CMP_GTE,
    "<": lib.QUORL_CMP_LT,
    "<=": lib.QUORL_CMP_LTE,
    "==": lib.QUORL_CMP_EQ,
}

Columns = str | Sequence[str] | None


class ValuesAt(NamedTuple):
    """The values of some columns in the row carrying one timestamp.

    ``error_bounds[i]`` bounds the error of ``values[i]``: 0 where the
    column is exact or the block stores it exactly (raw, dictionary or
    decimal codec), the column's error bound for the lossy codecs, and -1
    where the block holding the row lacks the column (``values[i]`` is then
    NaN).
    """

    columns: tuple[str, ...]
    values: np.ndarray
    error_bounds: np.ndarray


def _range_text(start: TimeLike, end: TimeLike) -> str:
    if start is None and end is None:
        return "the whole file"
    return f"[{'-inf' if start is None else start}, {'+inf' if end is None else end}]"


_ON_CORRUPT = ("raise", "skip")


def _on_corrupt(value: str) -> str:
    if value not in _ON_CORRUPT:
        raise param_error(f'on_corrupt must be "raise" or "skip", not {value!r}')
    return value


class Reader(Handle):
    """An open quorl file. Create with :func:`quorl.open`.

    Time bounds ``start`` and ``end`` are inclusive; ``None`` means no bound
    on that side. A bound is an int64 in the unit the file's timestamps were
    written in, or a date-time (a ``datetime``, ``datetime64`` or ISO 8601
    text, converted to nanoseconds since 1970). A bound of 0 is an ordinary
    timestamp; only where the file holds timestamps on both sides of 0 does
    it raise ``ParameterError`` (the library reads 0 as "no bound").

    Aggregates return a :class:`Result`, which behaves as its value and
    carries its error bound (0 for exact columns, the column's epsilon for
    lossy ones; see :class:`Result` for what each bound covers), the rows it
    stands for and the shares of the data read and of the answer taken from
    statistics or models. A query over no row raises :class:`NotFoundError`
    (a ``LookupError``), as does an unknown column.

    Every range from statistics: a bounded aggregate takes each block whose
    first and last timestamps lie inside the range whole, as a full range
    does (count from the index, sum and mean from the block statistics, min
    and max from them where they know the extremes, variance from what the
    codec keeps), and cuts only the one or two blocks at the range's ends.
    Block statistics hold the values written, so a whole block's sum, mean,
    min and max are exact; the reported bound is the column's, and covers the
    cut blocks and model closed forms. Such a block's bytes are not read, so
    damage in it is not seen by that query: :func:`quorl.verify` proves a
    file whole. ``row_order=True`` gives the row-order answers instead (every
    block the range touches loaded, checked and cut by its rows). The
    ``rows``, ``pct_data_read`` (rows of the blocks loaded) and
    ``pct_algebraic`` of a statistics answer say what was done. NaN: mean, sum and
    variance over a NaN are NaN; min and max pass over NaN; mean_where never
    selects NaN.

    A block that cannot be read (its checksum fails) raises
    :class:`CorruptionError` naming the block and its time range, in
    aggregates and in the row queries (``scan``, ``to_pandas``, ``value_at``,
    ``downsample``) alike; the row queries take ``on_corrupt="skip"`` to
    leave such blocks out with a warning saying how many rows went missing.

    Calls from several threads take turns on one reader; open one reader
    per thread for queries that run in parallel.
    """

    _kind = "reader"

    def __init__(self, path: PathLike) -> None:
        super().__init__()
        handle = lib.quorl_reader_open(encode_path(path))
        if handle == ffi.NULL:
            raise library_error(path=display_path(path))
        self._setup(handle, display_path(path), path)

    def _setup(self, handle: Any, shown: str, path: PathLike) -> None:
        """Everything a reader keeps, from the one parse its open made (a
        dataset reader's handle answers for all its segments)."""
        self._attach(handle, lib.quorl_reader_close)
        self.path = shown
        info = ffi.new("quorl_file_info_t *")
        check(lib.quorl_reader_info(handle, info), f"reading {self.path!r}")
        self._info = file_info(info, path)
        n = self._info.blocks
        self._first = np.empty(n, dtype=np.int64)
        self._last = np.empty(n, dtype=np.int64)
        self._rows = np.empty(n, dtype=np.uint32)
        if n:
            check(lib.quorl_reader_blocks(handle, ffi.from_buffer("int64_t[]", self._first),
                                          ffi.from_buffer("int64_t[]", self._last),
                                          ffi.from_buffer("uint32_t[]", self._rows), n,
                                          ffi.NULL), f"reading {self.path!r}")
        self._lo = self._info.ts_min if self._info.rows else None
        self._hi = self._info.ts_max if self._info.rows else None
        self._skipped = ffi.new("uint32_t[2]")
        self._skipped_rows = ffi.new("uint64_t *")
        self._encoded = [c.encode("utf-8") for c in self._info.column_names]
        self._by_name = {c: e for c, e in zip(self._info.column_names, self._encoded, strict=True)
                         if b"\0" not in e}
        # One result record per reader, read while the handle is held.
        self._out = ffi.new("quorl_result_t *")
        assert ffi.sizeof("quorl_result_t") == 40
        self._out_bytes = ffi.buffer(self._out)

    @property
    def info(self) -> FileInfo:
        """What the file's header and index say (as :func:`quorl.inspect`)."""
        return self._info

    @property
    def columns(self) -> tuple[str, ...]:
        """The column names, in column order."""
        return self._info.column_names

    def __len__(self) -> int:
        return self._info.rows

    def __repr__(self) -> str:
        i = self._info
        span = f"time {i.ts_min}..{i.ts_max}" if i.rows else "no rows"
        return (f"<quorl.Reader {self.path!r}: {i.rows} rows, {len(i.columns)} columns "
                f"{list(self.columns)}, {span}, {'closed' if self.closed else 'open'}>")

    # Column names are matched by the library on their first 63 bytes.
    def _column(self, column: Any) -> bytes:
        return query_name(column)

    def _known(self, encoded: bytes) -> bool:
        return encoded[:MAX_NAME_BYTES] in self._encoded

    def _no_column(self, column: str) -> Error:
        return error_for(lib.QUORL_ERR_NOTFOUND,
                         f"no column {column!r} in {self.path!r} (columns: {list(self.columns)})")

    def _fail(self, status: int, what: str, column: str | None = None,
              reason: str | None = None) -> Error:
        """The exception for a query that just failed; ``reason`` is the
        library's, when it was read before a later call cleared it."""
        if status == lib.QUORL_ERR_NOTFOUND and column is not None:
            if not self._known(self._column(column)):
                return self._no_column(column)
            what = f"no rows for {what}"
        if reason is None:
            return library_error(status, f"{what} in {self.path!r}")
        return error_for(status, f"{what} in {self.path!r}", reason=reason)

    def _range(self, start: TimeLike, end: TimeLike) -> tuple[int, int]:
        return time_range(start, end, self._lo, self._hi)

    def _row_query(self, fn: Any, *args: Any) -> tuple[int, str]:
        """A row query (which passes over unreadable blocks) and what it skipped,
        under one hold of the handle: its status and the library's reason
        (read before the second call clears it)."""
        h = self._acquire()
        try:
            status = fn(h, *args)
            reason = last_error() if status != lib.QUORL_OK else ""
            lib.quorl_reader_skipped(h, self._skipped, self._skipped + 1, self._skipped_rows)
            return status, reason
        finally:
            self._busy.release()

    def _corrupt(self, on_corrupt: str, what: str) -> None:
        """After a row query: raise (or warn, when skipping) for blocks it passed over."""
        count = int(self._skipped[0])
        if not count:
            return
        j = int(self._skipped[1])
        block = (f"block {j} (timestamps {int(self._first[j])}..{int(self._last[j])})"
                 + (f" and {count - 1} more" if count > 1 else ""))
        rows = int(self._skipped_rows[0])
        if on_corrupt == "skip":
            warnings.warn(f"{what} in {self.path!r} left out {block}, which could not be read: "
                          f"up to {rows:,} rows missing", RuntimeWarning, stacklevel=3)
            return
        raise error_for(lib.QUORL_ERR_CORRUPT,
                        f"{what} in {self.path!r}: {block} cannot be read ({rows:,} rows); "
                        f'pass on_corrupt="skip" to leave it out')

    def _configure(self, h: Any, opts: Any) -> int:
        return int(lib.quorl_reader_configure(h, opts))

    def _aggregate(self, fn: Any, label: str, column: str, start: TimeLike,
                   end: TimeLike, *extra: Any, row_order: bool = False) -> Result:
        """Run one aggregate; ``label`` names it in messages ("mean of {col}")."""
        name = self._by_name.get(column) if type(column) is str else None
        if name is None:
            name = self._column(column)
        t0, t1 = (0, 0) if start is None and end is None else self._range(start, end)
        h = self._acquire()
        try:
            self._set_row_order(h, row_order)
            status = fn(h, name, t0, t1, *extra, self._out)
            if status == 0:
                return Result._from_fields(unpack_result(self._out_bytes))
        finally:
            self._busy.release()
        what = label.format(col=repr(column))
        raise self._fail(status, f"{what} over {_range_text(start, end)}", column)

    def count(self, start: TimeLike = None, end: TimeLike = None, *,
              row_order: bool = False) -> int:
        """Number of rows with start <= timestamp <= end. Blocks wholly
        inside the range are counted from the index without being read;
        ``row_order=True`` cuts every block the range touches by its rows."""
        t0, t1 = self._range(start, end)
        if t0 == 0 and t1 == 0:
            self._call(lambda handle: None)  # still refuses a closed reader
            return self._info.rows
        out = ffi.new("uint64_t *")
        status = self._call_ordered(row_order, lib.quorl_query_count, t0, t1, out)
        if status != lib.QUORL_OK:
            raise self._fail(status, f"count over {_range_text(start, end)}")
        return int(out[0])

    def sum(self, column: str, start: TimeLike = None, end: TimeLike = None, *,
           row_order: bool = False) -> Result:
        """Sum of a column (NaN if any value is); its error bound is the
        column's bound times the rows."""
        return self._aggregate(lib.quorl_query_sum, "sum of {col}", column, start, end,
                               row_order=row_order)

    def mean(self, column: str, start: TimeLike = None, end: TimeLike = None, *,
            row_order: bool = False) -> Result:
        """Mean of a column within its bound (0 for an exact column); NaN if any value is."""
        return self._aggregate(lib.quorl_query_mean, "mean of {col}", column, start, end,
                               row_order=row_order)

    def min(self, column: str, start: TimeLike = None, end: TimeLike = None, *,
           row_order: bool = False) -> Result:
        """Smallest value of a column within its bound; NaN values are passed over."""
        return self._aggregate(lib.quorl_query_min, "min of {col}", column, start, end,
                               row_order=row_order)

    def max(self, column: str, start: TimeLike = None, end: TimeLike = None, *,
           row_order: bool = False) -> Result:
        """Largest value of a column within its bound; NaN values are passed over."""
        return self._aggregate(lib.quorl_query_max, "max of {col}", column, start, end,
                               row_order=row_order)

    def var(self, column: str, start: TimeLike = None, end: TimeLike = None, *,
           row_order: bool = False) -> Result:
        """Population variance of a column (numpy's ``var`` with ``ddof=0``),
        NaN if any value is; ``error_bound`` is in squared units."""
        return self._aggregate(lib.quorl_query_variance, "variance of {col}", column, start, end,
                               row_order=row_order)

    def mean_where(self, column: str, op: str, threshold: float, start: TimeLike = None,
                   end: TimeLike = None, *, row_order: bool = False) -> Result:
        """Mean of the values of a column that compare to ``threshold`` by ``op``,
        one of ``">" ">=" "<" "<=" "=="``; ``rows`` counts the qualifying rows.

        NaN never qualifies. The comparison is made on the stored values:
        on an exact column these are the values written (``==`` finds them),
        on a lossy one they are within epsilon of them, so rows written
        within epsilon of ``threshold`` may be selected differently from
        their written values. The error bound covers the mean of the rows
        selected, not that difference in the selection.
        """
        if op not in _OPS:
            raise param_error(f"op must be one of {list(_OPS)}, not {op!r}")
        return self._aggregate(lib.quorl_query_mean_where,
                               f"mean of {{col}} where value {op} {threshold!r}", column,
                               start, end, float(threshold), _OPS[op], row_order=row_order)

    def downsample(self, column: str, n: int, start: TimeLike = None,
                   end: TimeLike = None, *, on_corrupt: str = "raise"
                   ) -> tuple[np.ndarray, np.ndarray]:
        """Sample a column at ``n`` evenly spaced instants from ``start`` to ``end``
        (an unbounded side is taken from the file): returns (timestamps, values).
        Each instant takes the value of the row at the same relative position in
        its block, as if the rows were evenly spaced in time; an instant between
        two blocks whose rows are neighbours (less than two row steps apart)
        takes the nearer of the two rows, so that where the rows were cut into
        blocks or segments does not matter; an instant in a wider gap, or
        outside every block, is NaN. ``on_corrupt`` as for :meth:`scan`."""
        name = self._column(column)
        _on_corrupt(on_corrupt)
        if not isinstance(n, (int, np.integer)) or not 1 <= int(n) <= 0xFFFFFFFF:
            raise param_error(f"n must be a positive integer, not {n!r}")
        t0, t1 = self._range(start, end)
        values = np.empty(int(n), dtype=np.float64)
        stamps = np.empty(int(n), dtype=np.int64)
        what = f"downsample of {column!r} over {_range_text(start, end)}"
        status, reason = self._row_query(lib.quorl_query_downsample, name, t0, t1, int(n),
                                         ffi.from_buffer("double[]", values),
                                         ffi.from_buffer("int64_t[]", stamps))
        if status != lib.QUORL_OK:
            raise self._fail(status, what, column, reason)
        self._corrupt(on_corrupt, what)
        return stamps, values

    def resample(self, column: str, every: Any, *,
                 how: str | Sequence[str] = ("mean", "min", "max", "count"),
                 start: TimeLike = None, end: TimeLike = None, origin: Any = None,
                 row_order: bool = False) -> Any:
        """Aggregates of a column per time bucket of width ``every``, in one pass.

        ``every`` is an integer in the file's unit, or a time interval
        (``"15min"``, ``numpy.timedelta64``, ``datetime.timedelta``) for files
        whose timestamps are nanoseconds since 1970. Buckets start at
        ``origin + k * every`` (``origin``: a timestamp, ``"epoch"`` = 0, the
        default, or ``"start"`` = the range's first timestamp) and cover
        [start, end] (inclusive; None: the file's first or last timestamp).
        ``how`` names aggregates among ``count sum mean min max var std``.

        Returns a pandas DataFrame indexed by bucket start (date-times when
        ``every`` is a time interval) with a ``<how>_error_bound`` column
        beside each aggregate but the exact count; empty buckets have count 0
        and NaN elsewhere. Without pandas: a dict of numpy arrays, its
        ``"timestamp"`` entry holding the bucket starts.

        A block lying inside one bucket is answered from the block index
        without being read, on either road. By default a bucket's share of a
        dictionary block is summed from the rows each of its values holds,
        not row by row: the sum, mean and variance may then differ from the
        row-order answer in their last digits (the sums round differently),
        never in the count or the extremes.
        ``row_order=True`` sums every share row by row in the order written.
        """
        from ._resample import resample

        span = (self._info.ts_min, self._info.ts_max) if self._info.rows else None
        return resample(self, lib.quorl_query_buckets, repr(self.path), column, every, how=how,
                        start=start, end=end, origin=origin, span=span, row_order=row_order)

    def _selection(self, columns: Columns) -> tuple[list[str], Any, list[Any]]:
        """Names selected, the C array of names (NULL for all) and what keeps it alive."""
        if columns is None:
            return list(self.columns), ffi.NULL, []
        names = [columns] if isinstance(columns, str) else list(columns)
        if not 1 <= len(names) <= MAX_COLUMNS:
            raise param_error(f"select 1 to {MAX_COLUMNS} columns, not {len(names)}")
        keep = []
        for name in names:
            encoded = self._column(name)
            if not self._known(encoded):
                raise self._no_column(name)
            keep.append(ffi.new("char[]", encoded))
        return names, ffi.new("const char *[]", keep), keep

    def codec_usage(self, column: str) -> tuple[dict[int, int], int, int]:
        """What a column really takes, read from every block: ({block codec:
        number of blocks}, bytes of its block entries, blocks that could not
        be read). Codecs: 0 linear, 1 Chebyshev, 3 raw, 6 dictionary, 7
        decimal, 8 and 9 quantised."""
        name = self._column(column)
        if not self._known(name):
            raise self._no_column(column)
        k = self._encoded.index(name[:MAX_NAME_BYTES])
        counts = ffi.new("uint32_t[256]")
        size = ffi.new("uint64_t *")
        unread = ffi.new("uint32_t *")
        check(self._call(lib.quorl_reader_column_codecs, k, counts, size, unread),
              f"codecs of {column!r} in {self.path!r}")
        return ({c: int(counts[c]) for c in range(256) if counts[c]}, int(size[0]),
                int(unread[0]))

    def _selected_rows(self, t0: int, t1: int) -> int:
        """Rows of the blocks a range selects, from the index: room enough for
        the rows in the range, without a counting pass."""
        if t0 == 0 and t1 == 0:
            return self._info.rows
        sel = np.ones(len(self._rows), dtype=bool)
        if t0:
            sel &= self._last >= t0
        if t1:
            sel &= self._first <= t1
        return int(self._rows[sel].sum(dtype=np.int64))

    def scan(self, columns: Columns = None, start: TimeLike = None, end: TimeLike = None,
             limit: int | None = None, *, on_corrupt: str = "raise"
             ) -> tuple[np.ndarray, np.ndarray]:
        """The rows in [start, end] in file order: (timestamps, values), where
        values has one row per timestamp and one column per selected column
        (all columns by default). ``limit`` keeps the first rows only.

        Exact columns read back bit-identical to what was written; lossy
        ones within their epsilon. A block that cannot be read raises
        :class:`CorruptionError`; with ``on_corrupt="skip"`` its rows are
        left out with a ``RuntimeWarning`` saying how many.
        """
        names, c_names, keep = self._selection(columns)
        _on_corrupt(on_corrupt)
        if limit is not None and (not isinstance(limit, (int, np.integer)) or limit < 0):
            raise param_error(f"limit must be a non-negative integer, not {limit!r}")
        t0, t1 = self._range(start, end)
        rows = self._selected_rows(t0, t1)
        if limit is not None:
            rows = min(rows, int(limit))
        stamps = np.empty(rows, dtype=np.int64)
        values = np.empty((rows, len(names)), dtype=np.float64)
        if rows == 0:
            self._call(lambda handle: None)  # still refuses a closed reader
            return stamps, values
        rows_out = ffi.new("uint32_t *")
        what = f"scan over {_range_text(start, end)}"
        status, reason = self._row_query(lib.quorl_query_scan, c_names,
                                         len(names) if keep else 0, t0, t1,
                                         ffi.from_buffer("double[]", values),
                                         ffi.from_buffer("int64_t[]", stamps), rows, rows_out,
                                         ffi.NULL)
        if status not in (lib.QUORL_OK, lib.QUORL_ERR_NOTFOUND):
            raise self._fail(status, what, reason=reason)
        self._corrupt(on_corrupt, what)
        got = int(rows_out[0]) if status == lib.QUORL_OK else 0
        if got < rows:
            return stamps[:got].copy(), values[:got].copy()
        return stamps, values

    def value_at(self, ts: Any, columns: Columns = None, *,
                 on_corrupt: str = "raise") -> ValuesAt:
        """The values of the row whose timestamp is ``ts`` (the first such row),
        with an error bound per column. Raises :class:`NotFoundError` when no
        row carries ``ts``; ``on_corrupt`` as for :meth:`scan` (a row in an
        unreadable block is not found when skipping)."""
        names, c_names, keep = self._selection(columns)
        _on_corrupt(on_corrupt)
        stamp, _ = time_range(ts, None)
        if stamp == 0 and self._lo is not None and self._hi is not None:
            if self._lo > 0 or self._hi < 0:
                raise error_for(lib.QUORL_ERR_NOTFOUND, f"no row at 0 in {self.path!r}")
            if self._lo < 0:  # 0 asks the library for the first row
                raise param_error("value_at(0) cannot be asked of a file holding timestamps "
                                  "on both sides of 0")
        values = np.empty(len(names), dtype=np.float64)
        bounds = np.empty(len(names), dtype=np.float64)
        what = f"value at {ts!r}"
        status, reason = self._row_query(lib.quorl_query_value_at, c_names,
                                         len(names) if keep else 0, stamp,
                                         ffi.from_buffer("double[]", values),
                                         ffi.from_buffer("double[]", bounds), ffi.NULL)
        if status in (lib.QUORL_OK, lib.QUORL_ERR_NOTFOUND):
            self._corrupt(on_corrupt, what)  # a skipped block may hold the row
        if status != lib.QUORL_OK:
            raise self._fail(status, what, reason=reason)
        return ValuesAt(tuple(names), values, bounds)

    def to_pandas(self, columns: Columns = None, start: TimeLike = None,
                  end: TimeLike = None, *, datetime_index: bool = False,
                  on_corrupt: str = "raise") -> Any:
        """The rows of :meth:`scan` as a pandas DataFrame indexed by timestamp
        (``on_corrupt`` as for :meth:`scan`).

        With ``datetime_index`` the int64 timestamps are read as nanoseconds
        since 1970 (as :meth:`Writer.write_dataframe` stores date-times).
        """
        try:
            import pandas as pd
        except ImportError as e:  # pragma: no cover - pandas is optional
            raise ImportError("Reader.to_pandas needs pandas (pip install pandas)") from e
        names, _, _ = self._selection(columns)
        stamps, values = self.scan(columns, start, end, on_corrupt=on_corrupt)
        if datetime_index:
            index = pd.DatetimeIndex(stamps.view("datetime64[ns]"), name="timestamp")
        else:
            index = pd.Index(stamps, name="timestamp")
        return pd.DataFrame(values, index=index, columns=names, copy=False)

    def to_arrow(self, columns: Columns = None, start: TimeLike = None, end: TimeLike = None,
                 *, datetime: bool | None = None) -> Any:
        """The rows of :meth:`scan` as a ``pyarrow.Table``: ``timestamp`` first
        (``timestamp[ns]`` with ``datetime``, by default for a dataset of
        date-times, else int64), then each column typed as the file declares it."""
        from ._arrow import to_arrow

        return to_arrow(self, columns, start, end, datetime=datetime)

    def iter_batches(self, batch_rows: int = 65_536, columns: Columns = None,
                     start: TimeLike = None, end: TimeLike = None, *,
                     datetime: bool | None = None) -> Any:
        """The rows of :meth:`to_arrow` as ``pyarrow.RecordBatch`` es of at most
        ``batch_rows`` rows, read a batch at a time; (timestamps, values)
        numpy pairs when pyarrow is absent."""
        from ._arrow import iter_batches

        return iter_batches(self, batch_rows, columns, start, end, datetime=datetime)


def open(path: PathLike) -> Reader:  # noqa: A001 - the package's entry point
    """Open a quorl file for queries; use it as a context manager or close it."""
    return Reader(path)
