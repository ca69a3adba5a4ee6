"""Arrow in and out: tables and record batches from readers, into writers.

Reading goes through the library's scan a batch at a time, straight into
numpy arrays that become the batch's columns, so memory stays bounded by the
batch whatever the range. Writing takes each incoming batch's columns as
numpy arrays (no Python loop over rows) into the handle's ``write``.

pyarrow is optional: :func:`iter_batches` yields (timestamps, values) numpy
pairs without it; the other functions need it.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

import numpy as np

from ._convert import TimeLike, param_error
from ._errors import check, error_for
from ._quorl_cffi import ffi, lib
from ._time import PLAIN, Stamps, TimeKind, arrow_stamps, arrow_type, kind_of

__all__ = ["to_arrow", "iter_batches", "write_arrow", "column_types"]

BATCH_ROWS = 65_536
"""Rows per batch unless told otherwise (16 blocks)."""

_TYPE_NAMES = {int(lib.QUORL_COL_FLOAT64): "float64", int(lib.QUORL_COL_FLOAT32): "float32",
               int(lib.QUORL_COL_INT64): "int64", int(lib.QUORL_COL_INT32): "int32"}
_INT_RANGE = {"int64": (-(2.0**63), 2.0**63), "int32": (-(2.0**31), 2.0**31)}


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError as e:  # pragma: no cover - pyarrow is optional
        raise ImportError("Arrow input and output need pyarrow (pip install quorl[arrow])") from e
    return pyarrow


def column_types(reader: Any) -> dict[str, str]:
    """The declared type of each column of an open reader, by name."""
    types = ffi.new("uint8_t[]", 64)
    count = ffi.new("uint32_t *")
    check(reader._call(lib.quorl_reader_column_types, types, 64, count),
          f"column types of {reader.path!r}")
    return {name: _TYPE_NAMES.get(int(types[k]), "float64")
            for k, name in enumerate(reader.columns[:int(count[0])])}


def _kind(reader: Any, datetime: bool | None) -> TimeKind:
    """The timestamps' type: as the reader's kind says, or ``datetime`` forcing
    nanosecond instants (True, over plain integers) or int64 (False)."""
    kind = kind_of(reader)
    if datetime is False:
        return PLAIN
    if datetime and not kind.instants:
        return TimeKind("ns")
    return kind


def _typed(pa: Any, values: np.ndarray, kind: str, name: str) -> Any:
    """A column of stored values as the type the file declares: float32
    rounded to nearest, integers rounded to the nearest integer (a lossy
    column's values lie within its bound of the written ones), NaN as null."""
    if kind == "float64":
        return pa.array(values, type=pa.float64())
    if kind == "float32":
        return pa.array(values.astype(np.float32), type=pa.float32())
    missing = np.isnan(values)
    rounded = np.rint(np.where(missing, 0.0, values))
    lo, hi = _INT_RANGE[kind]
    if not np.all((rounded >= lo) & (rounded < hi)):
        raise error_for(lib.QUORL_ERR_QUERY, f"column {name!r} is declared {kind} but holds "
                                             f"values outside its range")
    ints = rounded.astype(np.int64 if kind == "int64" else np.int32)
    return pa.array(ints, type=getattr(pa, kind)(), mask=missing if missing.any() else None)


def _schema(pa: Any, names: list[str], types: dict[str, str], kind: TimeKind) -> Any:
    stamp = arrow_type(pa, kind)
    return pa.schema([pa.field("timestamp", stamp, nullable=False)]
                     + [pa.field(n, getattr(pa, types[n])()) for n in names])


def _batch(pa: Any, schema: Any, stamps: np.ndarray, values: np.ndarray, names: list[str],
           types: dict[str, str]) -> Any:
    cols = [pa.array(stamps, type=pa.int64()).view(schema.field(0).type)]
    cols += [_typed(pa, values[:, j], types[n], n) for j, n in enumerate(names)]
    return pa.RecordBatch.from_arrays(cols, schema=schema)


def _scan_pieces(reader: Any, columns: Any, start: TimeLike, end: TimeLike,
                 batch_rows: int) -> Iterator[tuple[np.ndarray, np.ndarray]]:
    """The rows of ``reader.scan`` in pieces of at most ``batch_rows`` rows.

    Each piece is one scan from a cursor timestamp. Rows that carry the
    cursor's timestamp and were already handed over are scanned again and
    dropped, so a piece's scratch holds ``batch_rows`` plus the rows of the
    longest run of one timestamp. The library reads a bound of 0 as no
    bound, so a cursor of 0 becomes -1 (its rows are dropped the same way).
    """
    names, c_names, keep = reader._selection(columns)
    ncols = len(names) if keep else 0
    t0, t1 = reader._range(start, end)
    cursor, seen = t0, 0  # rows handed over whose timestamp is >= cursor
    rows_out = ffi.new("uint32_t *")
    want, given = reader.count(start, end, row_order=True), 0
    while given < want:
        cap = batch_rows + seen
        if cap > 0xFFFFFFFF:
            raise error_for(lib.QUORL_ERR_MEMORY, "one timestamp repeats in more rows than a "
                                                  "scan can hold")
        stamps = np.empty(cap, dtype=np.int64)
        values = np.empty((cap, len(names)), dtype=np.float64)
        status = reader._call(lib.quorl_query_scan, c_names, ncols, cursor, t1,
                              ffi.from_buffer("double[]", values),
                              ffi.from_buffer("int64_t[]", stamps), cap, rows_out, ffi.NULL)
        if status == lib.QUORL_ERR_NOTFOUND and rows_out[0] == 0:
            break
        check(status, f"scan from {cursor} in {reader.path!r}")
        got = int(rows_out[0])
        if got > seen:
            given += got - seen
            yield stamps[seen:got], values[seen:got]
        if got < cap:
            break
        last = int(stamps[got - 1])
        nxt = -1 if last == 0 else last
        if nxt == cursor:
            seen = got
        else:
            seen = got - int(np.searchsorted(stamps[:got], nxt, side="left"))
        cursor = nxt
    if given < want:
        # The library's scan passes over a block it cannot load.
        raise error_for(lib.QUORL_ERR_CORRUPT, f"{want - given} of {want} rows of "
                                               f"{reader.path!r} could not be read (a damaged "
                                               f"block: quorl verify names it)")


def iter_batches(reader: Any, batch_rows: int = BATCH_ROWS, columns: Any = None,
                 start: TimeLike = None, end: TimeLike = None, *,
                 datetime: bool | None = None) -> Iterator[Any]:
    """``pyarrow.RecordBatch`` es of at most ``batch_rows`` rows over [start, end],
    in time order; (timestamps, values) numpy pairs when pyarrow is absent."""
    if isinstance(batch_rows, bool) or not isinstance(batch_rows, (int, np.integer)) \
            or not 1 <= int(batch_rows) <= 0x7FFFFFFF:
        raise param_error(f"batch_rows must be a positive integer, not {batch_rows!r}")
    names = reader._selection(columns)[0]
    try:
        import pyarrow as pa
    except ImportError:
        yield from _scan_pieces(reader, columns, start, end, int(batch_rows))
        return
    types = column_types(reader)
    schema = _schema(pa, names, types, _kind(reader, datetime))
    for stamps, values in _scan_pieces(reader, columns, start, end, int(batch_rows)):
        yield _batch(pa, schema, stamps, values, names, types)


def to_arrow(reader: Any, columns: Any = None, start: TimeLike = None, end: TimeLike = None,
             *, datetime: bool | None = None) -> Any:
    """The rows in [start, end] as a ``pyarrow.Table``: the timestamp first
    (``timestamp[ns]`` for date-time data, else int64), then each column as
    the file declares it."""
    pa = _pyarrow()
    names = reader._selection(columns)[0]
    schema = _schema(pa, names, column_types(reader), _kind(reader, datetime))
    batches = list(iter_batches(reader, 1 << 20, columns, start, end, datetime=datetime))
    return pa.Table.from_batches(batches, schema=schema)


# --- writing ---------------------------------------------------------------------------------

def _batches(data: Any, pa: Any) -> Iterable[Any]:
    if isinstance(data, pa.Table):
        return data.to_batches(max_chunksize=BATCH_ROWS)
    if isinstance(data, pa.RecordBatch):
        return [data]
    return data  # an iterable of record batches (a RecordBatchReader is one)


def _time_values(col: Any, pa: Any, time_column: str) -> Stamps:
    if col.null_count:
        raise param_error(f"time column {time_column!r} holds {col.null_count} nulls")
    if pa.types.is_timestamp(col.type) or pa.types.is_integer(col.type):
        # Arrow keeps UTC instants in the column's unit: stored as they are.
        return arrow_stamps(pa, col)
    raise param_error(f"time column {time_column!r} is {col.type}, not integers or timestamps")


def _value_arrays(batch: Any, pa: Any, names: tuple[str, ...],
                  time_column: str) -> dict[str, np.ndarray]:
    given = [n for n in batch.schema.names if n != time_column]
    missing = [n for n in names if n not in given]
    extra = [n for n in given if n not in names]
    if missing or extra:
        raise param_error(f"the columns besides {time_column!r} must be exactly {list(names)}; "
                          f"missing {missing}, unknown {extra}")
    out = {}
    for name in names:
        col = batch.column(name)
        if col.null_count:
            raise param_error(f"column {name!r} holds {col.null_count} nulls (fill them, e.g. "
                              f"with NaN, before writing)")
        if not (pa.types.is_floating(col.type) or pa.types.is_integer(col.type)):
            raise param_error(f"column {name!r} is {col.type}, not numbers")
        out[name] = np.asarray(col.to_numpy(zero_copy_only=False), dtype=np.float64)
    return out


def write_arrow(handle: Any, data: Any, time_column: str = "timestamp") -> int:
    """Write a ``pyarrow.Table``, a ``RecordBatch`` or an iterable of batches
    through ``handle.write`` (a Writer or a Dataset), one batch at a time.
    Besides ``time_column`` (integers or Arrow timestamps, no nulls) the
    columns must be exactly the handle's, in any order, numeric and without
    nulls. A table's rows are checked against a file's capacity before any
    is written. Returns the rows written."""
    pa = _pyarrow()
    if isinstance(data, pa.Table) and hasattr(handle, "_room"):
        handle._room(data.num_rows)
    rows = 0
    for batch in _batches(data, pa):
        if not isinstance(batch, pa.RecordBatch):
            raise TypeError(f"write_arrow takes a pyarrow Table, RecordBatch or batches, "
                            f"not {type(batch).__name__}")
        if time_column not in batch.schema.names:
            raise param_error(f"no time column {time_column!r} among {batch.schema.names}")
        stamps = _time_values(batch.column(time_column), pa, time_column)
        values = _value_arrays(batch, pa, handle.columns, time_column)
        handle.write(stamps, values)
        rows += len(stamps.values)
    return rows
