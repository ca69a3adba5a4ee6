"""Conversions between Python values and the C interface's arguments.

Time bounds, timestamps, column names, column types and value arrays are
checked and converted here, once, so that the handles only pass buffers on.
"""

from __future__ import annotations

import datetime as _dt
import os
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np

from ._errors import ParameterError
from ._quorl_cffi import lib

MAX_COLUMNS = 64
"""Columns per file or store."""

MAX_ROWS = 2_097_152
"""Rows per file: 512 blocks of 4096 rows."""

MAX_NAME_BYTES = 63
"""Bytes of a column name (UTF-8)."""

PathLike = str | bytes | os.PathLike[str] | os.PathLike[bytes]
TimeLike = int | np.integer | np.datetime64 | _dt.datetime | None

_INT64_MAX = np.iinfo(np.int64).max

_TYPES = {
    "float64": lib.QUORL_COL_FLOAT64,
    "float32": lib.QUORL_COL_FLOAT32,
    "int64": lib.QUORL_COL_INT64,
    "int32": lib.QUORL_COL_INT32,
}


def param_error(what: str) -> ParameterError:
    """A ParameterError raised before the library is called, worded as the library's."""
    exc = ParameterError(f"invalid parameter: {what}")
    exc.status = lib.QUORL_ERR_PARAM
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
    raise TypeError(f"{what} must be an integer or a date-time, not {type(value).__name__}")


def time_bound(value: TimeLike, what: str) -> int:
    """An inclusive time bound: None (or 0) means no bound on that side."""
    return 0 if value is None else time_value(value, what)


def time_range(start: TimeLike, end: TimeLike) -> tuple[int, int]:
    return time_bound(start, "start"), time_bound(end, "end")


def timestamps_array(timestamps: Any) -> np.ndarray:
    """A 1-D C-contiguous int64 array; datetime64 input becomes nanoseconds."""
    if hasattr(timestamps, "dtype") and getattr(timestamps, "tz", None) is not None:
        timestamps = timestamps.tz_convert("UTC").tz_localize(None)  # pandas, tz-aware
    arr = np.asarray(timestamps)
    if arr.ndim != 1:
        raise param_error(f"timestamps must be 1-D, not of shape {arr.shape}")
    if arr.dtype.kind == "M":
        if np.isnat(arr).any():
            raise param_error("timestamps contain NaT")
        arr = arr.astype("datetime64[ns]").view(np.int64)
    elif arr.dtype.kind == "u":
        if arr.size and arr.max() > _INT64_MAX:
            raise param_error("timestamps do not fit in signed 64 bits")
    elif arr.dtype.kind != "i" and not (arr.dtype.kind in "Ob" and arr.size == 0):
        raise TypeError(f"timestamps must be integers or datetime64, not {arr.dtype}")
    return np.ascontiguousarray(arr, dtype=np.int64)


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
    if arr.ndim == 1 and ncols == 1:
        arr = arr.reshape(-1, 1)
    if arr.ndim != 2 or arr.shape != (rows, ncols):
        raise param_error(f"values have shape {arr.shape}, expected ({rows}, {ncols})")
    return np.ascontiguousarray(arr)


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
