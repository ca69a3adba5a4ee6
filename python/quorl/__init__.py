"""quorl: storage and query library for numeric time series.

Write rows (an int64 timestamp and up to 64 float columns) into a compressed
file, then ask for aggregates with error bounds and for rows back as numpy::

    import numpy as np
    import quorl

    ts = np.arange(1, 100_001, dtype=np.int64)
    values = np.column_stack([np.sin(ts / 1000.0), np.round(ts % 7 * 0.5, 1)])
    with quorl.Writer("demo.qrl", ["wave", "level"], column_epsilon={"wave": 0.001}) as w:
        w.write(ts, values)          # "level" has no epsilon: stored exactly

    with quorl.open("demo.qrl") as r:
        m = r.mean("wave", start=1000, end=5000)   # Result(value ± error_bound, rows, ...)
        print(f"{m:.3f}")                          # a Result behaves as its value
        stamps, rows = r.scan(["level"], end=10)

Columns are stored exactly unless given a positive epsilon. Time bounds are
inclusive, ``None`` means unbounded, and ISO 8601 text is accepted. A file
holds at most 2,097,152 rows and 64 columns. Errors raise subclasses of
:class:`Error`, which also derive from the built-in they resemble; their
messages carry the library's own reason.

A handle (:class:`Writer`, :class:`Reader`, :class:`Store`) used from several
threads makes their calls take turns; separate handles run in parallel,
since every library call releases the interpreter lock. The raw C interface stays reachable as ``ffi`` and
``lib`` (from ``quorl._quorl_cffi``).
"""

from ._convert import MAX_COLUMNS, MAX_ROWS
from ._errors import (CodecError, CorruptionError, Error, FormatError, InputOutputError,
                      NotFoundError, OutOfMemoryError, ParameterError, QueryError,
                      UnsupportedError, VersionError, status_text)
from ._info import ColumnInfo, FileInfo, VerifyReport, inspect, verify
from ._quorl_cffi import ffi, lib
from ._reader import Reader, ValuesAt, open
from ._result import Result
from ._store import Store
from ._writer import Writer

__version__ = "0.1.0"

__all__ = [
    "ffi",
    "lib",
    "Writer",
    "Reader",
    "Store",
    "open",
    "inspect",
    "verify",
    "Result",
    "ValuesAt",
    "FileInfo",
    "ColumnInfo",
    "VerifyReport",
    "Error",
    "InputOutputError",
    "FormatError",
    "VersionError",
    "CorruptionError",
    "OutOfMemoryError",
    "ParameterError",
    "CodecError",
    "QueryError",
    "NotFoundError",
    "UnsupportedError",
    "status_text",
    "MAX_ROWS",
    "MAX_COLUMNS",
]
