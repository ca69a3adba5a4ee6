"""Conversions between Python values and the C interface's arguments.

Time bounds, timestamps, column names, column types and value arrays are
checked and converted here, once, so that the handles only pass buffers on.
"""

from __future__ import annotations

import datetime as _dt
import math
import os
import re
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np

from ._errors import ParameterError, error_for
from ._quorl_cffi import lib

MAX_COLUMNS = 64
"""Columns per file or store."""

MAX_ROWS = 2_097_152
"""Rows per file: 512 blocks of 4096 rows."""

MAX_NAME_BYTES = 63
"""Bytes of a column name (UTF-8)."""

PathLike = str | bytes | os.PathLike[str] | os.PathLike[bytes]
TimeLike = int | np.integer | np.datetime64 | _dt.datetime | str | None

_INT64_MAX = np.iinfo(np.int64).max

_TYPES = {
    "float64": lib.QUORL_COL_FLOAT64,
    "float32": lib.QUORL_COL_FLOAT32,
    "int64": lib.QUORL_COL_INT64,
    "int32": lib.QUORL_COL_INT32,
}


def param_error(what: str) -> ParameterError:
    """A ParameterError raised before the library is called, worded as the library's."""
    exc = error_for(lib.QUORL_ERR_PARAM, what)
    assert isinstance(exc, ParameterError)
    return exc


def encode_path(path: PathLike) -> bytes:
    encoded = os.fsencode(os.fspath(path))
    if b"\0" in encoded:
        raise param_error(f"path contains a NUL character: {path!r}")
    return encoded


def display_path(path: PathLike) -> str:
    return os.fsdecode(os.fspath(path))


def encode_name(name: Any) -> bytes:
    """A column name as the library takes it: UTF-8, 1 to 63 bytes, no NUL."""
    if not isinstance(name, str):
        raise param_error(f"column names are str, not {type(name).__name__}: {name!r}")
    encoded = name.encode("utf-8")
    if not encoded or len(encoded) > MAX_NAME_BYTES or b"\0" in encoded:
        raise param_error(
            f"column name {name!r} must be 1 to {MAX_NAME_BYTES} bytes of UTF-8 without NUL")
    return encoded


def query_name(column: Any) -> bytes:
    """A column name a query asks for, as the library takes it (a name that
    is not the file's is the library's to refuse, by its first 63 bytes)."""
    if not isinstance(column, str):
        raise TypeError(f"a column name is a str, not {type(column).__name__}")
    encoded = column.encode("utf-8")
    if b"\0" in encoded:
        raise param_error(f"column name {column!r} contains a NUL character")
    return encoded


def column_names(columns: Any) -> list[str]:
    """Check the columns of a new file or store: 1 to 64 distinct names."""
    if isinstance(columns, (str, bytes)):
        raise param_error("columns must be a sequence of names, not a single string")
    names = list(columns)
    if not 1 <= len(names) <= MAX_COLUMNS:
        raise param_error(f"a file has 1 to {MAX_COLUMNS} columns, {len(names)} given")
    for name in names:
        encode_name(name)
    if len(set(names)) != len(names):
        raise param_error(f"column names repeat: {names!r}")
    return names


def per_column(option: str, spec: Any, names: Sequence[str], default: Any) -> list[Any]:
    """Spread an option given as a mapping by name or a sequence in column order."""
    if spec is None:
        return [default] * len(names)
    if isinstance(spec, Mapping):
        unknown = [k for k in spec if k not in names]
        if unknown:
            raise param_error(f"{option} names unknown columns {unknown!r}")
        return [spec.get(n, default) for n in names]
    values = list(spec)
    if len(values) != len(names):
        raise param_error(f"{option} has {len(values)} entries for {len(names)} columns")
    return values


def column_type(spec: Any) -> int:
    """A column type from a numpy dtype, its name, or a QUORL_COL_* constant."""
    if isinstance(spec, (int, np.integer)) and not isinstance(spec, bool):
        if int(spec) in _TYPES.values():
            return int(spec)
        raise param_error(f"unknown column type {spec!r}")
    try:
        name = np.dtype(spec).name
    except TypeError:
        raise param_error(f"unknown column type {spec!r}") from None
    if name not in _TYPES:
        raise param_error(f"column type {spec!r} is not one of {sorted(_TYPES)}")
    return _TYPES[name]


def skip_mask(raw_columns: Iterable[Any] | None, names: Sequence[str]) -> int:
    """The col_skip bit mask from column names or positions."""
    mask = 0
    for col in raw_columns or ():
        if isinstance(col, str):
            if col not in names:
                raise param_error(f"raw_columns names unknown column {col!r}")
            index = names.index(col)
        elif isinstance(col, (int, np.integer)) and 0 <= int(col) < len(names):
            index = int(col)
        else:
            raise param_error(f"raw_columns entry {col!r} is neither a column name nor a position")
        mask |= 1 << index
    return mask


def time_value(value: Any, what: str = "timestamp") -> int:
    """One timestamp as int64: ints as they are, date-times as nanoseconds since 1970."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be an integer or a date-time, not a bool")
    if isinstance(value, (int, np.integer)):
        value = int(value)
        if not -_INT64_MAX - 1 <= value <= _INT64_MAX:
            raise param_error(f"{what} {value} does not fit in 64 bits")
        return value
    if isinstance(value, _dt.datetime):
        if hasattr(value, "asm8"):  # a pandas Timestamp: nanoseconds, UTC when tz-aware
            return int(value.asm8.astype("datetime64[ns]").astype(np.int64))
        if value.tzinfo is not None:
            value = value.astimezone(_dt.UTC).replace(tzinfo=None)
        return int(np.datetime64(value, "ns").astype(np.int64))
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise param_error(f"{what} is NaT")
        return int(value.astype("datetime64[ns]").astype(np.int64))
    if isinstance(value, _dt.date):
        return int(np.datetime64(value, "ns").astype(np.int64))
    if isinstance(value, str):
        return iso_time(value, what)
    raise TypeError(f"{what} must be an integer or a date-time, not {type(value).__name__}")


def iso_time(text: str, what: str = "timestamp") -> int:
    """An ISO 8601 date-time as nanoseconds since 1970 (UTC for an offset or Z)."""
    t = text.strip()
    try:
        if t.endswith("Z") or re.search(r"[+-]\d\d:?\d\d$", t[10:]):
            parsed = _dt.datetime.fromisoformat(t[:-1] + "+00:00" if t.endswith("Z") else t)
            return time_value(parsed, what)
        value = np.datetime64(t, "ns")
    except ValueError:
        raise param_error(f"{what} {text!r} is not an ISO 8601 date-time") from None
    if np.isnat(value):
        raise param_error(f"{what} is NaT")
    return int(value.astype(np.int64))


def time_kind(value: Any) -> str:
    """"datetime" for date-time input (datetime64, datetime, date, ISO text),
    "int" for integers: the two are not mixed in one file."""
    dtype = getattr(value, "dtype", None)
    if dtype is not None:
        return "datetime" if dtype.kind == "M" else "int"
    if isinstance(value, (int, np.integer)):
        return "int"
    if isinstance(value, (_dt.date, np.datetime64, str)):
        return "datetime"
    if isinstance(value, (list, tuple)) and value:
        return time_kind(value[0])
    return "int"


def epsilon_value(value: Any, what: str) -> float | None:
    """An epsilon: a finite float >= 0, or None for "auto" (the derived tolerance)."""
    if isinstance(value, str):
        if value == "auto":
            return None
        raise param_error(f"{what} must be a number >= 0 or \"auto\", not {value!r}")
    if isinstance(value, bool):
        raise param_error(f"{what} must be a number >= 0 or \"auto\", not {value!r}")
    try:
        e = float(value)
    except (TypeError, ValueError):
        raise param_error(f"{what} must be a number >= 0 or \"auto\", not {value!r}") from None
    if not math.isfinite(e) or e < 0:
        raise param_error(f"{what} must be finite and >= 0, not {value!r}")
    return e


def time_bound(value: TimeLike, what: str) -> int:
    """An inclusive time bound as the library takes it: None means no bound
    (0); a bound of 0 itself needs time_range's check."""
    return 0 if value is None else time_value(value, what)


def time_range(start: TimeLike, end: TimeLike, lo: int | None = None,
               hi: int | None = None, kind: Any = None) -> tuple[int, int]:
    """(t0, t1) for the library, whose 0 means "no bound".

    A bound of 0 is an ordinary timestamp. With [lo, hi] the range of the
    source's timestamps (None: no rows), a bound of 0 is passed where it
    selects what the bound selects (start 0 over timestamps all >= 0, end 0
    over timestamps all <= 0), or turned into 1 (start) or -1 (end) where no
    timestamp lies on its side; holding timestamps on both sides of 0, the
    source cannot be asked for it and ParameterError says so.

    ``kind`` (a ``TimeKind``) is what the source's timestamps are: date-times
    become its unit (read in its zone when naive) and are refused over plain
    integers; None reads a date-time as nanoseconds since 1970.
    """
    from ._time import bound

    t0 = 0 if start is None else bound(start, kind, "start", "start")
    t1 = 0 if end is None else bound(end, kind, "end", "end")
    if t0 == 0 and start is not None and lo is not None and hi is not None:
        if hi < 0:
            t0 = 1  # no timestamp >= 0: nothing is selected either way
        elif lo < 0:
            raise _zero_bound("start")
    if t1 == 0 and end is not None and lo is not None and hi is not None:
        if lo > 0:
            t1 = -1  # no timestamp <= 0
        elif hi > 0:
            raise _zero_bound("end")
    return t0, t1


def _zero_bound(side: str) -> ParameterError:
    return param_error(
        f"{side}=0 cannot be asked for: the library reads a bound of 0 as no bound, and "
        f"this source holds timestamps on both sides of 0 (use {side}=None, or 1 / -1)")


def timestamps_array(timestamps: Any) -> np.ndarray:
    """A 1-D C-contiguous int64 array; date-time input becomes nanoseconds."""
    from ._time import TimeKind, convert, stamps

    given = stamps(timestamps)
    return convert(given, TimeKind("ns") if given.kind.instants else given.kind, "nanoseconds")


def values_matrix(values: Any, names: Sequence[str], rows: int) -> np.ndarray:
    """Row-major float64 values of shape (rows, len(names)).

    Takes a 2-D array, a 1-D array for a single column, or a mapping of
    column name to 1-D array (every column, nothing else).
    """
    ncols = len(names)
    if isinstance(values, Mapping) or (hasattr(values, "keys") and hasattr(values, "columns")):
        keys = list(values.keys())
        missing = [n for n in names if n not in keys]
        extra = [k for k in keys if k not in names]
        if missing or extra:
            raise param_error(f"value columns must be exactly {list(names)}; "
                              f"missing {missing}, unknown {extra}")
        out = np.empty((rows, ncols), dtype=np.float64)
        for j, name in enumerate(names):
            col = np.asarray(values[name], dtype=np.float64)
            if col.shape != (rows,):
                raise param_error(f"column {name!r} has shape {col.shape}, expected ({rows},)")
            out[:, j] = col
        return out
    arr = np.asarray(values, dtype=np.float64)
    if rows == 0 and arr.size == 0:  # [] for no rows, whatever the columns
        return np.empty((0, ncols), dtype=np.float64)
    if arr.ndim == 1 and ncols == 1:
        arr = arr.reshape(-1, 1)
    if arr.ndim != 2 or arr.shape != (rows, ncols):
        raise param_error(f"values have shape {arr.shape}, expected ({rows}, {ncols})")
    return np.ascontiguousarray(arr)


def frame_columns(frame: Any, names: Sequence[str]) -> tuple[Any, dict[Any, np.ndarray]]:
    """The index and the columns of a pandas DataFrame, or of a Series: one
    column, its name, or the only column of ``names`` for a Series without one."""
    if not hasattr(frame, "columns") and hasattr(frame, "to_frame"):
        name = frame.name
        if name is None:
            if len(names) != 1:
                raise param_error(f"a Series without a name fills one column of {list(names)}: "
                                  f"give it a name")
            name = names[0]
        return frame.index, {name: frame.to_numpy()}
    if not (hasattr(frame, "columns") and hasattr(frame, "index")):
        raise TypeError(f"write_dataframe takes a pandas DataFrame or Series, "
                        f"not {type(frame).__name__}")
    return frame.index, {name: frame[name].to_numpy() for name in frame.columns}


def row_values(values: Any, names: Sequence[str]) -> list[float]:
    """The values of one row as floats in column order (a sequence or a mapping)."""
    if isinstance(values, Mapping):
        if set(values) != set(names):
            raise param_error(f"a row needs exactly the columns {list(names)}")
        return [float(values[n]) for n in names]
    row = [float(v) for v in np.asarray(values, dtype=np.float64).reshape(-1)]
    if len(row) != len(names):
        raise param_error(f"a row has {len(names)} values, {len(row)} given")
    return row
