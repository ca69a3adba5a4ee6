"""The queries a reader, a dataset reader and a store answer alike.

Every query wrapper, its argument checks (column names, ranges, ``op``,
``n``, ``limit``, ``on_corrupt``) and the exceptions it raises are written
here once, over a table of the library's functions for one kind of handle
(:data:`READER_FUNCTIONS`, :data:`STORE_FUNCTIONS`). The handle's own class
says where its rows are, for messages, and how it sizes a scan.
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import Any, ClassVar, NamedTuple

import numpy as np

from ._convert import (
    MAX_COLUMNS,
    MAX_NAME_BYTES,
    TimeLike,
    param_error,
    query_name,
    time_range,
)
from ._errors import Error, check, error_for, last_error, library_error
from ._handle import Handle
from ._quorl_cffi import ffi, lib
from ._result import Result, unpack_result
from ._time import TimeKind

__all__ = ["Columns", "QueryFace", "QueryFunctions", "READER_FUNCTIONS", "STORE_FUNCTIONS",
           "ValuesAt", "check_limit", "check_on_corrupt"]

Columns = str | Sequence[str] | None

OPS = {
    ">": lib.QUORL_CMP_GT,
    ">=": lib.QUORL_CMP_GTE,
    "<": lib.QUORL_CMP_LT,
    "<=": lib.QUORL_CMP_LTE,
    "==": lib.QUORL_CMP_EQ,
}
"""The comparisons ``mean_where`` takes, as the library codes them."""

_ON_CORRUPT = ("raise", "skip")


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


class QueryFunctions(NamedTuple):
    """The library's functions for one kind of handle, each taking the handle first."""

    count: Any
    sum: Any
    mean: Any
    min: Any
    max: Any
    variance: Any
    mean_where: Any
    downsample: Any
    scan: Any
    value_at: Any
    buckets: Any
    buckets_edges: Any
    configure: Any
    skipped: Any  # None: the handle does not say which blocks a row query passed over


READER_FUNCTIONS = QueryFunctions(
    lib.quorl_query_count, lib.quorl_query_sum, lib.quorl_query_mean, lib.quorl_query_min,
    lib.quorl_query_max, lib.quorl_query_variance, lib.quorl_query_mean_where,
    lib.quorl_query_downsample, lib.quorl_query_scan, lib.quorl_query_value_at,
    lib.quorl_query_buckets, lib.quorl_query_buckets_edges, lib.quorl_reader_configure,
    lib.quorl_reader_skipped)

STORE_FUNCTIONS = QueryFunctions(
    lib.quorl_store_query_count, lib.quorl_store_query_sum, lib.quorl_store_query_mean,
    lib.quorl_store_query_min, lib.quorl_store_query_max, lib.quorl_store_query_variance,
    lib.quorl_store_query_mean_where, lib.quorl_store_query_downsample,
    lib.quorl_store_query_scan, lib.quorl_store_query_value_at, lib.quorl_store_query_buckets,
    lib.quorl_store_query_buckets_edges, lib.quorl_store_configure, lib.quorl_store_skipped)


def check_on_corrupt(value: str) -> str:
    if value not in _ON_CORRUPT:
        raise param_error(f'on_corrupt must be "raise" or "skip", not {value!r}')
    return value


def check_limit(limit: Any) -> None:
    if limit is not None and (not isinstance(limit, (int, np.integer)) or limit < 0):
        raise param_error(f"limit must be a non-negative integer, not {limit!r}")


class QueryFace(Handle):
    """Queries over an open handle whose library functions are ``_functions``.

    A subclass calls :meth:`_query_setup` once its handle is attached and
    says where its rows are (``_where``, for messages); it may know its row
    count without a call (``_total_rows``) and size a scan its own way
    (``_scan_room``).
    """

    _functions: ClassVar[QueryFunctions]
    _everything: ClassVar[str] = "the whole file"  # the unbounded range, in messages

    def _query_setup(self, names: Sequence[str], lo: int | None, hi: int | None) -> None:
        """``names``: the columns; [lo, hi]: the timestamps held (None: no rows)."""
        self._names = tuple(names)
        self._encoded = [c.encode("utf-8") for c in self._names]
        self._by_name = {c: e for c, e in zip(self._names, self._encoded, strict=True)
                         if b"\0" not in e}
        self._lo, self._hi = lo, hi
        if not hasattr(self, "_time"):
            self._time: TimeKind | None = None  # what the timestamps are; None: not known
        self._whole_from_statistics = 0  # the handle's option, as the library starts it
        self._skipped = ffi.new("uint32_t[2]")
        self._skipped_rows = ffi.new("uint64_t *")
        # One result record per handle, read while the handle is held.
        self._out = ffi.new("quorl_result_t *")
        assert ffi.sizeof("quorl_result_t") == 40
        self._out_bytes = ffi.buffer(self._out)

    @property
    def columns(self) -> tuple[str, ...]:
        """The column names, in column order."""
        return self._names

    def __getitem__(self, key: Any) -> Any:
        """The rows of a time range, as a view answering every query bounded
        to it: ``r["2024-03"]`` (a partial date-time: its whole period),
        ``r["2024-03-01":"2024-03-07"]`` (the end inclusive to the end of its
        day), ``r[t0:t1]`` over integers or date-times; see ``quorl._slice``."""
        from ._slice import view

        return view(self, key)

    @property
    def _where(self) -> str:
        """Where the rows are, for messages ("'f.qrl'", "the store")."""
        raise NotImplementedError

    def _total_rows(self) -> int | None:
        """The rows held, when known without asking the library."""
        return None

    def _scan_room(self, t0: int, t1: int, what: str) -> tuple[int, bool]:
        """Rows to make room for in ``what``, a scan of [t0, t1] (0: no
        bound), and whether that is exactly the rows the range holds."""
        return self._count(t0, t1, True, what), True

    # --- checks and messages ------------------------------------------------------------

    # Column names are matched by the library on their first 63 bytes.
    def _column(self, column: Any) -> bytes:
        return query_name(column)

    def _known(self, encoded: bytes) -> bool:
        return encoded[:MAX_NAME_BYTES] in self._encoded

    def _no_column(self, column: str) -> Error:
        return error_for(lib.QUORL_ERR_NOTFOUND,
                         f"no column {column!r} in {self._where} (columns: {list(self.columns)})")

    def _range_text(self, start: TimeLike, end: TimeLike) -> str:
        if start is None and end is None:
            return self._everything
        return f"[{'-inf' if start is None else start}, {'+inf' if end is None else end}]"

    def _fail(self, status: int, what: str, column: str | None = None,
              reason: str | None = None) -> Error:
        """The exception for a query that just failed; ``reason`` is the
        library's, when it was read before a later call cleared it."""
        if status == lib.QUORL_ERR_NOTFOUND and column is not None:
            if not self._known(self._column(column)):
                return self._no_column(column)
            what = f"no rows for {what}"
        if reason is None:
            return library_error(status, f"{what} in {self._where}")
        return error_for(status, f"{what} in {self._where}", reason=reason)

    def _range(self, start: TimeLike, end: TimeLike) -> tuple[int, int]:
        return time_range(start, end, self._lo, self._hi, self._time)

    def _set_row_order(self, h: Any, row_order: bool) -> None:
        """Sets the held handle to the row-order answers or to whole blocks
        from statistics, when it is not so already (a cheap call)."""
        want = 0 if row_order else 1
        if self._whole_from_statistics != want:
            opts = ffi.new("quorl_reader_opts_t *")
            opts.size = ffi.sizeof("quorl_reader_opts_t")
            opts.whole_blocks_from_statistics = want
            check(self._functions.configure(h, opts), f"configuring the {self._kind}")
            self._whole_from_statistics = want

    def _call_ordered(self, row_order: bool, fn: Any, *args: Any) -> Any:
        """As _call, with the handle set to ``row_order`` first."""
        h = self._acquire()
        try:
            self._set_row_order(h, row_order)
            return fn(h, *args)
        finally:
            self._busy.release()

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

    # --- row queries: what they passed over -----------------------------------------------

    def _row_query(self, fn: Any, *args: Any) -> tuple[int, str]:
        """A row query (which passes over unreadable blocks) and what it skipped,
        under one hold of the handle: its status and the library's reason
        (read before the second call clears it)."""
        h = self._acquire()
        try:
            status = fn(h, *args)
            reason = last_error() if status != lib.QUORL_OK else ""
            if self._functions.skipped is not None:
                self._functions.skipped(h, self._skipped, self._skipped + 1, self._skipped_rows)
            return status, reason
        finally:
            self._busy.release()

    def _skipped_block(self, j: int) -> str:
        return f"block {j}"

    def _corrupt(self, on_corrupt: str, what: str) -> None:
        """After a row query: raise (or warn, when skipping) for blocks it passed over."""
        count = int(self._skipped[0])
        if not count:
            return
        block = (self._skipped_block(int(self._skipped[1]))
                 + (f" and {count - 1} more" if count > 1 else ""))
        rows = int(self._skipped_rows[0])
        if on_corrupt == "skip":
            warnings.warn(f"{what} in {self._where} left out {block}, which could not be read: "
                          f"up to {rows:,} rows missing", RuntimeWarning, stacklevel=4)
            return
        raise error_for(lib.QUORL_ERR_CORRUPT,
                        f"{what} in {self._where}: {block} cannot be read ({rows:,} rows); "
                        f'pass on_corrupt="skip" to leave it out')

    # --- aggregates -----------------------------------------------------------------------

    def count(self, start: TimeLike = None, end: TimeLike = None, *,
              row_order: bool = False) -> int:
        """Number of rows with start <= timestamp <= end. Blocks wholly
        inside the range are counted from their index without being read;
        ``row_order=True`` cuts every block the range touches by its rows."""
        t0, t1 = self._range(start, end)
        total = self._total_rows() if t0 == 0 and t1 == 0 else None
        if total is not None:
            self._call(lambda handle: None)  # still refuses a closed handle
            return total
        return self._count(t0, t1, row_order, f"count over {self._range_text(start, end)}")

    def _count(self, t0: int, t1: int, row_order: bool, what: str) -> int:
        out = ffi.new("uint64_t *")
        status = self._call_ordered(row_order, self._functions.count, t0, t1, out)
        if status != lib.QUORL_OK:
            raise self._fail(status, what)
        return int(out[0])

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
        raise self._fail(status, f"{what} over {self._range_text(start, end)}", column)

    def sum(self, column: str, start: TimeLike = None, end: TimeLike = None, *,
            row_order: bool = False) -> Result:
        """Sum of a column (NaN if any value is); its error bound is the
        column's bound times the rows."""
        return self._aggregate(self._functions.sum, "sum of {col}", column, start, end,
                               row_order=row_order)

    def mean(self, column: str, start: TimeLike = None, end: TimeLike = None, *,
             row_order: bool = False) -> Result:
        """Mean of a column within its bound (0 for an exact column); NaN if any value is."""
        return self._aggregate(self._functions.mean, "mean of {col}", column, start, end,
                               row_order=row_order)

    def min(self, column: str, start: TimeLike = None, end: TimeLike = None, *,
            row_order: bool = False) -> Result:
        """Smallest value of a column within its bound; NaN values are passed over."""
        res = self._aggregate(self._functions.min, "min of {col}", column, start, end,
                              row_order=row_order)
        return self._extreme_figures(res, column, start, end)

    def max(self, column: str, start: TimeLike = None, end: TimeLike = None, *,
            row_order: bool = False) -> Result:
        """Largest value of a column within its bound; NaN values are passed over."""
        res = self._aggregate(self._functions.max, "max of {col}", column, start, end,
                              row_order=row_order)
        return self._extreme_figures(res, column, start, end)

    def _extreme_figures(self, res: Result, column: str, start: TimeLike,
                         end: TimeLike) -> Result:
        """A minimum or maximum with the figures of what it went over.

        The library's row-order minimum and maximum scan the blocks of the
        range and report fixed figures: the source's rows, 100 % read and
        100 % from models. The row-order mean of the same range goes over the
        same rows of the same blocks and measures them: its rows (those of
        the range), the share of the source they are, and the share of them
        answered from models rather than decoded values. Answers from block
        statistics (0 % read) keep their own figures."""
        if res.pct_data_read != 100.0 or res.pct_algebraic != 100.0:
            return res
        try:
            same = self._aggregate(self._functions.mean, "mean of {col}", column, start, end,
                                   row_order=True)
        except Error:
            return res  # the figures stay the library's
        res.rows, res.pct_data_read, res.pct_algebraic = (same.rows, same.pct_data_read,
                                                          same.pct_algebraic)
        return res

    def var(self, column: str, start: TimeLike = None, end: TimeLike = None, *,
            row_order: bool = False) -> Result:
        """Population variance of a column (numpy's ``var`` with ``ddof=0``),
        NaN if any value is; ``error_bound`` is in squared units."""
        return self._aggregate(self._functions.variance, "variance of {col}", column, start,
                               end, row_order=row_order)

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
        if op not in OPS:
            raise param_error(f"op must be one of {list(OPS)}, not {op!r}")
        return self._aggregate(self._functions.mean_where,
                               f"mean of {{col}} where value {op} {threshold!r}", column,
                               start, end, float(threshold), OPS[op], row_order=row_order)

    def resample(self, column: str, every: Any, *,
                 how: str | Sequence[str] = ("mean", "min", "max", "count"),
                 start: TimeLike = None, end: TimeLike = None, origin: Any = None,
                 row_order: bool = False, tz: Any = None, closed: str | None = None,
                 label: str | None = None) -> Any:
        """Aggregates of a column per time bucket of ``every``, in one pass.

        ``every`` is an integer in the unit of the timestamps, a fixed time
        interval (``"15min"``, ``numpy.timedelta64``, ``datetime.timedelta``)
        or a calendar frequency in pandas' spellings (``"D"``, ``"W-MON"``,
        ``"MS"``, ``"ME"`` or ``"M"``, ``"QS"``, ``"QE"``, ``"YS"``, ``"YE"``)
        over date-time timestamps; over plain integers an interval is refused
        (open the file with ``time_unit=`` to read them as instants). Fixed
        buckets start at ``origin + k * every`` (``origin``: a timestamp,
        ``"epoch"`` = 0, the default, or ``"start"`` = the range's first
        timestamp); calendar buckets are the periods pandas' ``resample``
        draws, in the zone ``tz`` (default: the one the timestamps were
        written in; days are 23 or 25 hours where clocks change). ``closed``
        and ``label`` ("left"/"right") are pandas' (right for month, quarter
        and year ends and weeks, else left). Buckets cover [start, end]
        (inclusive; None: the first or last timestamp held). ``how`` names
        aggregates among ``count sum mean min max var std``.

        Returns a pandas DataFrame indexed by bucket label (date-times in
        the zone for date-time timestamps, carrying the frequency as its
        ``freq``) with a ``<how>_error_bound`` column beside each aggregate
        but the exact count; empty buckets have count 0 and NaN elsewhere.
        Without pandas: a dict of numpy arrays, its ``"timestamp"`` entry
        holding the labels (calendar frequencies need pandas).

        A block lying inside one bucket is answered from the block index
        without being read, on either road. By default a bucket's share of a
        dictionary block is summed from the rows each of its values holds,
        not row by row: the sum, mean and variance may then differ from the
        row-order answer in their last digits (the sums round differently),
        never in the count or the extremes.
        ``row_order=True`` sums every share row by row in the order written.
        """
        from ._resample import resample

        return resample(self, column, every, how=how, start=start, end=end, origin=origin,
                        row_order=row_order, tz=tz, closed=closed, label=label)

    # --- row queries ----------------------------------------------------------------------

    def _downsample(self, column: str, n: int, start: TimeLike, end: TimeLike,
                    on_corrupt: str) -> tuple[np.ndarray, np.ndarray]:
        name = self._column(column)
        check_on_corrupt(on_corrupt)
        if not isinstance(n, (int, np.integer)) or not 1 <= int(n) <= 0xFFFFFFFF:
            raise param_error(f"n must be a positive integer, not {n!r}")
        t0, t1 = self._range(start, end)
        values = np.empty(int(n), dtype=np.float64)
        stamps = np.empty(int(n), dtype=np.int64)
        what = f"downsample of {column!r} over {self._range_text(start, end)}"
        status, reason = self._row_query(self._functions.downsample, name, t0, t1, int(n),
                                         ffi.from_buffer("double[]", values),
                                         ffi.from_buffer("int64_t[]", stamps))
        if status != lib.QUORL_OK:
            raise self._fail(status, what, column, reason)
        self._corrupt(on_corrupt, what)
        return stamps, values

    def _scan(self, columns: Columns, start: TimeLike, end: TimeLike, limit: int | None,
              on_corrupt: str) -> tuple[np.ndarray, np.ndarray]:
        names, c_names, keep = self._selection(columns)
        check_on_corrupt(on_corrupt)
        check_limit(limit)
        t0, t1 = self._range(start, end)
        what = f"scan over {self._range_text(start, end)}"
        rows, exact = self._scan_room(t0, t1, what)
        if limit is not None:
            # Under an exact room a limit would let rows passed over before it
            # go unseen: only handles that name what they skip take one.
            assert not exact or self._functions.skipped is not None
            rows = min(rows, int(limit))
        stamps = np.empty(rows, dtype=np.int64)
        values = np.empty((rows, len(names)), dtype=np.float64)
        if rows == 0:
            self._call(lambda handle: None)  # still refuses a closed handle
            return stamps, values
        rows_out = ffi.new("uint32_t *")
        status, reason = self._row_query(self._functions.scan, c_names,
                                         len(names) if keep else 0, t0, t1,
                                         ffi.from_buffer("double[]", values),
                                         ffi.from_buffer("int64_t[]", stamps), rows, rows_out,
                                         ffi.NULL)
        if status not in (lib.QUORL_OK, lib.QUORL_ERR_NOTFOUND):
            raise self._fail(status, what, reason=reason)
        self._corrupt(on_corrupt, what)
        got = int(rows_out[0]) if status == lib.QUORL_OK else 0
        if exact and got < rows and not (on_corrupt == "skip" and int(self._skipped[0])):
            # Rows the range holds did not come: blocks the library could
            # not read and does not name (named ones were warned of above).
            raise error_for(lib.QUORL_ERR_CORRUPT,
                            f"{what} in {self._where}: {rows - got:,} of its {rows:,} rows "
                            "could not be read")
        if got < rows:
            return stamps[:got].copy(), values[:got].copy()
        return stamps, values

    def _value_at(self, ts: Any, columns: Columns, on_corrupt: str) -> ValuesAt:
        names, c_names, keep = self._selection(columns)
        check_on_corrupt(on_corrupt)
        stamp, _ = time_range(ts, None, kind=self._time)
        if stamp == 0 and self._lo is not None and self._hi is not None:
            if self._lo > 0 or self._hi < 0:
                raise error_for(lib.QUORL_ERR_NOTFOUND, f"no row at 0 in {self._where}")
            if self._lo < 0:  # 0 asks the library for the first row
                raise param_error(f"value_at(0) cannot be asked of {self._where}, which "
                                  "holds timestamps on both sides of 0")
        values = np.empty(len(names), dtype=np.float64)
        bounds = np.empty(len(names), dtype=np.float64)
        what = f"value at {ts!r}"
        status, reason = self._row_query(self._functions.value_at, c_names,
                                         len(names) if keep else 0, stamp,
                                         ffi.from_buffer("double[]", values),
                                         ffi.from_buffer("double[]", bounds), ffi.NULL)
        if status in (lib.QUORL_OK, lib.QUORL_ERR_NOTFOUND):
            self._corrupt(on_corrupt, what)  # a skipped block may hold the row
        if (status == lib.QUORL_ERR_NOTFOUND and self._functions.skipped is None
                and self._count(stamp, stamp, True, what)):
            # The handle does not name the blocks it passed over, but it counts
            # rows carrying ts: one of them is in a block that cannot be read.
            raise error_for(lib.QUORL_ERR_CORRUPT,
                            f"{what} in {self._where}: the row cannot be read")
        if status != lib.QUORL_OK:
            raise self._fail(status, what, reason=reason)
        return ValuesAt(tuple(names), values, bounds)
