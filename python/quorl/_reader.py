"""Reader: aggregate and row queries over one quorl file, answered as numpy."""

from __future__ import annotations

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
    time_range,
    time_value,
)
from ._errors import Error, check, error_for
from ._handle import Handle
from ._info import FileInfo, Result, inspect, read_failure
from ._quorl_cffi import ffi, lib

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

    ``error_bounds[i]`` bounds the error of ``values[i]``: 0 where the block
    stores the column exactly (raw, dictionary or decimal codec), the
    column's error bound for the lossy codecs, and -1 where the
    block holding the row lacks the column (``values[i]`` is then NaN).
    """

    columns: tuple[str, ...]
    values: np.ndarray
    error_bounds: np.ndarray


def _range_text(start: TimeLike, end: TimeLike) -> str:
    if start is None and end is None:
        return "the whole file"
    return f"[{'-inf' if start is None else start}, {'+inf' if end is None else end}]"


class Reader(Handle):
    """An open quorl file. Create with :func:`quorl.open`.

    Time bounds ``start`` and ``end`` are inclusive; ``None`` means no bound
    on that side. A bound is an int64 in the unit the file's timestamps were
    written in, or a date-time (converted to nanoseconds since 1970). The
    library reads a bound of 0 as "no bound", so a bound of exactly 0 cannot
    be asked for.

    Aggregates return a :class:`Result`: the value, its error bound (from
    the column's epsilon), the rows it stands for and the shares of the data read and of the
    answer taken from statistics or models. A query over no row raises
    :class:`NotFoundError` (a ``LookupError``), as does an unknown column.

    Not shareable between threads: one thread at a time may use a reader
    (an overlapping call raises ``RuntimeError``). Open one reader per
    thread instead; their queries run in parallel.
    """

    _kind = "reader"

    def __init__(self, path: PathLike) -> None:
        super().__init__()
        handle = lib.quorl_reader_open(encode_path(path))
        if handle == ffi.NULL:
            raise read_failure(path, "open")
        self._attach(handle, lib.quorl_reader_close)
        self.path = display_path(path)
        try:
            self._info = inspect(path)
        except Error:
            self._close()
            raise
        self._encoded = [c.encode("utf-8") for c in self._info.column_names]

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
        if not isinstance(column, str):
            raise TypeError(f"a column name is a str, not {type(column).__name__}")
        encoded = column.encode("utf-8")
        if b"\0" in encoded:
            raise param_error(f"column name {column!r} contains a NUL character")
        return encoded

    def _known(self, encoded: bytes) -> bool:
        return encoded[:MAX_NAME_BYTES] in self._encoded

    def _no_column(self, column: str) -> Error:
        return error_for(lib.QUORL_ERR_NOTFOUND,
                         f"no column {column!r} in {self.path!r} (columns: {list(self.columns)})")

    def _fail(self, status: int, what: str, column: str | None = None) -> Error:
        if status == lib.QUORL_ERR_NOTFOUND and column is not None:
            if not self._known(self._column(column)):
                return self._no_column(column)
            what = f"no rows for {what}"
        return error_for(status, f"{what} in {self.path!r}")

    def _aggregate(self, fn: Any, label: str, column: str, start: TimeLike,
                   end: TimeLike, *extra: Any) -> Result:
        """Run one aggregate; ``label`` names it in messages ("mean of {col}")."""
        name = self._column(column)
        t0, t1 = time_range(start, end)
        out = ffi.new("quorl_result_t *")
        status = self._call(fn, name, t0, t1, *extra, out)
        if status != lib.QUORL_OK:
            what = label.format(col=repr(column))
            raise self._fail(status, f"{what} over {_range_text(start, end)}", column)
        return Result._from_c(out)

    def count(self, start: TimeLike = None, end: TimeLike = None) -> int:
        """Number of rows with start <= timestamp <= end."""
        t0, t1 = time_range(start, end)
        out = ffi.new("uint64_t *")
        check(self._call(lib.quorl_query_count, t0, t1, out),
              f"count over {_range_text(start, end)} in {self.path!r}")
        return int(out[0])

    def sum(self, column: str, start: TimeLike = None, end: TimeLike = None) -> Result:
        """Sum of a column; its error bound is the column's epsilon times the rows."""
        return self._aggregate(lib.quorl_query_sum, "sum of {col}", column, start, end)

    def mean(self, column: str, start: TimeLike = None, end: TimeLike = None) -> Result:
        """Mean of a column, within the column's epsilon."""
        return self._aggregate(lib.quorl_query_mean, "mean of {col}", column, start, end)

    def min(self, column: str, start: TimeLike = None, end: TimeLike = None) -> Result:
        """Smallest value of a column, within the column's epsilon."""
        return self._aggregate(lib.quorl_query_min, "min of {col}", column, start, end)

    def max(self, column: str, start: TimeLike = None, end: TimeLike = None) -> Result:
        """Largest value of a column, within the column's epsilon."""
        return self._aggregate(lib.quorl_query_max, "max of {col}", column, start, end)

    def var(self, column: str, start: TimeLike = None, end: TimeLike = None) -> Result:
        """Population variance of a column (numpy's ``var`` with ``ddof=0``);
        ``error_bound`` is in squared units."""
        return self._aggregate(lib.quorl_query_variance, "variance of {col}", column, start, end)

    def mean_where(self, column: str, op: str, threshold: float, start: TimeLike = None,
                   end: TimeLike = None) -> Result:
        """Mean of the values of a column that compare to ``threshold`` by ``op``,
        one of ``">" ">=" "<" "<=" "=="``; ``rows`` counts the qualifying rows.

        On lossy columns the comparison is made on the stored values (which
        are within epsilon of the written ones).
        """
        if op not in _OPS:
            raise param_error(f"op must be one of {list(_OPS)}, not {op!r}")
        return self._aggregate(lib.quorl_query_mean_where,
                               f"mean of {{col}} where value {op} {threshold!r}", column,
                               start, end, float(threshold), _OPS[op])

    def downsample(self, column: str, n: int, start: TimeLike = None,
                   end: TimeLike = None) -> tuple[np.ndarray, np.ndarray]:
        """Sample a column at ``n`` evenly spaced instants from ``start`` to ``end``
        (an unbounded side is taken from the file): returns (timestamps, values),
        NaN at instants that fall in no block. Each instant takes the value of
        the row at the same relative position in its block, as if the rows were
        evenly spaced in time."""
        name = self._column(column)
        if not isinstance(n, (int, np.integer)) or not 1 <= int(n) <= 0xFFFFFFFF:
            raise param_error(f"n must be a positive integer, not {n!r}")
        t0, t1 = time_range(start, end)
        values = np.empty(int(n), dtype=np.float64)
        stamps = np.empty(int(n), dtype=np.int64)
        status = self._call(lib.quorl_query_downsample, name, t0, t1, int(n),
                            ffi.from_buffer("double[]", values),
                            ffi.from_buffer("int64_t[]", stamps))
        if status != lib.QUORL_OK:
            raise self._fail(status, f"downsample of {column!r} over "
                                     f"{_range_text(start, end)}", column)
        return stamps, values

    def resample(self, column: str, every: Any, *,
                 how: str | Sequence[str] = ("mean", "min", "max", "count"),
                 start: TimeLike = None, end: TimeLike = None, origin: Any = None) -> Any:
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
        """
        from ._resample import resample

        span = (self._info.ts_min, self._info.ts_max) if self._info.rows else None
        return resample(self, lib.quorl_query_buckets, repr(self.path), column, every, how=how,
                        start=start, end=end, origin=origin, span=span)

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

    def scan(self, columns: Columns = None, start: TimeLike = None, end: TimeLike = None,
             limit: int | None = None) -> tuple[np.ndarray, np.ndarray]:
        """The rows in [start, end] in file order: (timestamps, values), where
        values has one row per timestamp and one column per selected column
        (all columns by default). ``limit`` keeps the first rows only.

        Values of lossy columns are within their epsilon of the written ones.
        """
        names, c_names, keep = self._selection(columns)
        if limit is not None and (not isinstance(limit, (int, np.integer)) or limit < 0):
            raise param_error(f"limit must be a non-negative integer, not {limit!r}")
        rows = self.count(start, end)
        if limit is not None:
            rows = min(rows, int(limit))
        stamps = np.empty(rows, dtype=np.int64)
        values = np.empty((rows, len(names)), dtype=np.float64)
        if rows == 0:
            return stamps, values
        t0, t1 = time_range(start, end)
        rows_out = ffi.new("uint32_t *")
        status = self._call(lib.quorl_query_scan, c_names, len(names) if keep else 0, t0, t1,
                            ffi.from_buffer("double[]", values),
                            ffi.from_buffer("int64_t[]", stamps), rows, rows_out, ffi.NULL)
        if status == lib.QUORL_ERR_NOTFOUND and rows_out[0] == 0:
            return stamps[:0], values[:0]
        check(status, f"scan over {_range_text(start, end)} in {self.path!r}")
        got = int(rows_out[0])
        if got < rows:
            return stamps[:got].copy(), values[:got].copy()
        return stamps, values

    def value_at(self, ts: Any, columns: Columns = None) -> ValuesAt:
        """The values of the row whose timestamp is ``ts`` (the first such row),
        with an error bound per column. ``ts`` of 0 means the file's first row.
        Raises :class:`NotFoundError` when no row carries ``ts``."""
        names, c_names, keep = self._selection(columns)
        stamp = time_value(ts, "ts")
        values = np.empty(len(names), dtype=np.float64)
        bounds = np.empty(len(names), dtype=np.float64)
        status = self._call(lib.quorl_query_value_at, c_names, len(names) if keep else 0,
                            stamp, ffi.from_buffer("double[]", values),
                            ffi.from_buffer("double[]", bounds), ffi.NULL)
        check(status, f"value at {ts!r} in {self.path!r}")
        return ValuesAt(tuple(names), values, bounds)

    def to_pandas(self, columns: Columns = None, start: TimeLike = None,
                  end: TimeLike = None, *, datetime_index: bool = False) -> Any:
        """The rows of :meth:`scan` as a pandas DataFrame indexed by timestamp.

        With ``datetime_index`` the int64 timestamps are read as nanoseconds
        since 1970 (as :meth:`Writer.write_dataframe` stores date-times).
        """
        try:
            import pandas as pd
        except ImportError as e:  # pragma: no cover - pandas is optional
            raise ImportError("Reader.to_pandas needs pandas (pip install pandas)") from e
        names, _, _ = self._selection(columns)
        stamps, values = self.scan(columns, start, end)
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
