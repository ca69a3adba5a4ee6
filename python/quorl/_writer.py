"""Writer: numpy arrays, pandas frames or single rows into one quorl file."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from ._convert import (
    MAX_ROWS,
    PathLike,
    column_names,
    column_type,
    display_path,
    encode_name,
    encode_path,
    param_error,
    per_column,
    row_values,
    skip_mask,
    time_value,
    timestamps_array,
    values_matrix,
)
from ._errors import Error, check, error_for
from ._handle import Handle
from ._info import inspect
from ._quorl_cffi import ffi, lib

__all__ = ["Writer"]


class Writer(Handle):
    """Writes rows of a timestamp and up to 64 float columns into a new file.

    ``Writer(path, columns, epsilon=..., ...)`` creates (or truncates) the
    file at once; rows go in with :meth:`write` (arrays, no Python loop per
    row), :meth:`append` (one row) or :meth:`write_dataframe`; :meth:`close`
    (or leaving the ``with`` block) writes the index, after which the file can
    be read. A writer dropped without ``close`` is closed by the garbage
    collector.

    ``epsilon`` is the absolute error bound of lossy columns;
    ``column_epsilon`` (a mapping by name, or a sequence in column order)
    overrides it per column where greater than 0. ``raw_columns`` (names or
    positions) are stored uncompressed. ``types`` records each column's
    declared type (``"float64"``, ``"float32"``, ``"int64"``, ``"int32"`` or a
    numpy dtype; one value for all or one per column); values are stored as
    64-bit floats whatever the type.

    Timestamps are int64 in any unit, or ``datetime64`` (stored as nanoseconds
    since 1970). The library does not sort them: write them in increasing
    order for time-range queries to cut blocks correctly. A file holds at most
    2,097,152 rows; rows beyond that are refused before any is taken, so the
    file stays closable (a :class:`Dataset` holds any number).

    ``mode="a"`` continues an existing file written with the same columns
    and options: new blocks follow the old ones, and the index is rewritten
    at close.

    Not shareable between threads: one thread at a time may use a writer.
    """

    _kind = "writer"

    def __init__(self, path: PathLike, columns: Sequence[str], *, epsilon: float = 0.0,
                 column_epsilon: Mapping[str, float] | Sequence[float] | None = None,
                 raw_columns: Sequence[str | int] | None = None,
                 types: Any = None, mode: str = "w") -> None:
        super().__init__()
        if mode not in ("w", "a"):
            raise param_error(f"mode must be 'w' or 'a', not {mode!r}")
        names = column_names(columns)
        epsilons = per_column("column_epsilon", column_epsilon, names, 0.0)
        if types is None or isinstance(types, (str, np.dtype, type)):
            types = [types or "float64"] * len(names)
        type_codes = [column_type(t) for t in per_column("types", types, names, "float64")]

        opts = ffi.new("quorl_opts_t *")
        opts.epsilon = float(epsilon)
        for i, e in enumerate(epsilons):
            opts.col_epsilon[i] = float(e)
        opts.col_skip = skip_mask(raw_columns, names)
        c_names = [ffi.new("char[]", encode_name(n)) for n in names]
        if mode == "a":
            handle, rows_before = _open_append(path, c_names, type_codes, opts)
        else:
            rows_before = 0
            handle = lib.quorl_writer_open(encode_path(path), ffi.new("const char *[]", c_names),
                                           ffi.new("quorl_coltype_t[]", type_codes),
                                           len(names), opts)
        if handle == ffi.NULL:
            raise _create_failure(path)
        self._attach(handle, lib.quorl_writer_close)
        self.path = display_path(path)
        self.columns = tuple(names)
        self.epsilon = float(epsilon)
        self.rows_written = 0
        self._rows_before = rows_before  # rows the file held before an append
        self._span: list[int] | None = None  # first and last timestamp written
        self._row = ffi.new("double[]", len(names))

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        span = f", time {self._span[0]}..{self._span[1]}" if self._span else ""
        return (f"<quorl.Writer {self.path!r}: {len(self.columns)} columns "
                f"{list(self.columns)}, {self.rows_written} rows written{span}, {state}>")

    def _taken(self, first: int, last: int, rows: int) -> None:
        if rows:
            self.rows_written += rows
            self._span = [first if self._span is None else self._span[0], last]

    def _room(self, rows: int) -> None:
        if self._rows_before + self.rows_written + rows > MAX_ROWS:
            raise param_error(
                f"a file holds at most {MAX_ROWS:,} rows; "
                f"{self._rows_before + self.rows_written:,} written and {rows:,} more given "
                f"(nothing of them was taken; a quorl.Dataset holds more)")

    def write(self, timestamps: Any, values: Any) -> None:
        """Append rows: ``timestamps`` 1-D (int64 or datetime64), ``values`` of
        shape (rows, columns), a 1-D array for a one-column file, or a mapping
        of every column name to a 1-D array.

        On a failure the library's exception is raised with ``rows_added``
        set to the number of rows taken before it.
        """
        ts = timestamps_array(timestamps)
        vals = values_matrix(values, self.columns, len(ts))
        self._room(len(ts))
        if len(ts) == 0:
            self._call(lambda handle: None)  # still refuses a closed writer
            return
        self._call_rows(lib.quorl_writer_add_rows, ts, vals, len(self.columns),
                        f"writing to {self.path!r}")

    def append(self, timestamp: Any, values: Any) -> None:
        """Append one row: a timestamp and one value per column (sequence or mapping)."""
        ts = time_value(timestamp)
        row = row_values(values, self.columns)
        self._room(1)
        for i, v in enumerate(row):
            self._row[i] = v
        check(self._call(lib.quorl_writer_add_row, ts, self._row, len(row)),
              f"appending a row to {self.path!r}")
        self._taken(ts, ts, 1)

    def write_dataframe(self, df: Any) -> None:
        """Append the rows of a pandas DataFrame whose columns are the writer's
        columns (any order) and whose index holds the timestamps (integers, or
        date-times, stored as nanoseconds since 1970, UTC for tz-aware ones)."""
        self.write(timestamps_array(df.index), {name: df[name].to_numpy() for name in df.columns})

    def write_arrow(self, data: Any, time_column: str = "timestamp") -> int:
        """Append a ``pyarrow.Table``, ``RecordBatch`` or batches (see
        :func:`quorl._arrow.write_arrow`); returns the rows written."""
        from ._arrow import write_arrow

        return write_arrow(self, data, time_column)

    def close(self) -> None:
        """Write the last block, the index and the trailer, and close the file.

        A second call does nothing. The handle is gone even when this raises.
        """
        check(self._close(), f"closing {getattr(self, 'path', '?')!r}")


def _open_append(path: PathLike, c_names: list[Any], type_codes: list[int],
                 opts: Any) -> tuple[Any, int]:
    """Open an existing file for appending (mode "a"): its handle and its rows."""
    rows = inspect(path).rows
    ext = ffi.new("quorl_writer_ext_t *")
    ext.size = ffi.sizeof("quorl_writer_ext_t")
    ext.mode = lib.QUORL_MODE_APPEND
    handle = lib.quorl_writer_open_ext(encode_path(path), ffi.new("const char *[]", c_names),
                                       ffi.new("quorl_coltype_t[]", type_codes), len(c_names),
                                       opts, ext)
    if handle == ffi.NULL:
        reason = ffi.string(lib.quorl_last_error()).decode("utf-8", "replace")
        status = lib.QUORL_ERR_NOTIMPL if reason.endswith("not implemented") else \
            lib.QUORL_ERR_PARAM
        raise error_for(status, f"cannot append to {display_path(path)!r} ({reason})")
    return handle, rows


def _create_failure(path: PathLike) -> Error:
    """Why the library refused to create a file: the OS's reason, if it has one."""
    shown = display_path(path)
    existed = os.path.lexists(shown)
    try:
        with open(shown, "ab"):
            pass
    except OSError as e:
        exc = error_for(lib.QUORL_ERR_IO, f"cannot create {shown!r} ({e.strerror})")
        exc.errno = e.errno  # type: ignore[attr-defined]
        exc.filename = shown  # type: ignore[attr-defined]
        return exc
    finally:
        if not existed and os.path.exists(shown):
            os.remove(shown)
    return Error(f"the library refused to create a writer on {shown!r} "
                 f"(the file can be created: out of memory?)")
