"""quorl: storage and query library for numeric time series.

Write rows (an int64 timestamp and up to 64 float columns) into a compressed
file, then ask for aggregates with error bounds and for rows back as numpy::

    import numpy as np
    import quorl

    ts = np.arange(1, 100_001, dtype=np.int64)
    values = np.column_stack([np.sin(ts / 1000.0), np.round(ts % 7 * 0.5, 1)])
    with quorl.Writer("demo.qrl", ["wave", "level"], epsilon=0.001) as w:
        w.write(ts, values)

    with quorl.open("demo.qrl") as r:
        r.mean("wave", start=1000, end=5000)   # Result(value, error_bound, rows, ...)
        stamps, rows = r.scan(["level"], end=10)

Time bounds are inclusive and ``None`` means unbounded; the library reads a
bound of 0 as "no bound", so a bound of exactly 0 cannot be asked for. A file
holds at most 2,097,152 rows and 64 columns. Errors raise subclasses of
:class:`Error`, which also derive from the built-in they resemble.

A longer series goes into a :class:`Dataset`, a directory of such files
written, committed (crash-safe) and read as one; :func:`open` takes a file or
a dataset directory.

Handles (:class:`Writer`, :class:`Reader`, :class:`Store`, :class:`Dataset`) serve one thread at
a time; separate handles run in parallel, since every library call releases
the interpreter lock. The raw C interface stays reachable as ``ffi`` and
``lib`` (from ``quorl._quorl_cffi``).
"""

from . import _version
from ._convert import MAX_COLUMNS, MAX_ROWS
from ._dataset import (
    Dataset,
    DatasetInfo,
    DatasetReader,
    DatasetVerifyReport,
    RecoverReport,
    SegmentInfo,
    inspect,
    open,
    recover,
    verify,
)
from ._errors import (
    CodecError,
    CorruptionError,
    Error,
    FormatError,
    InputOutputError,
    NotFoundError,
    OutOfMemoryError,
    ParameterError,
    QueryError,
    UnsupportedError,
    VersionError,
    status_text,
)
from ._info import ColumnInfo, FileInfo, Result, VerifyReport
from ._quorl_cffi import ffi, lib
from ._reader import Reader, ValuesAt
from ._store import Store
from ._writer import Writer

__version__: str = _version.version


def _check_core() -> None:
    """The compiled core must come from the same build as this package."""
    fn = getattr(lib, "quorl_version", None)
    core = "unknown" if fn is None else ffi.string(fn()).decode("ascii", "replace")
    if core != __version__:
        raise ImportError(f"quorl {__version__} found a compiled core of version {core} "
                          "(the module and the package come from different builds); "
                          "reinstall quorl")


_check_core()

__all__ = [
    "ffi",
    "lib",
    "Writer",
    "Reader",
    "Store",
    "Dataset",
    "DatasetReader",
    "open",
    "inspect",
    "verify",
    "recover",
    "Result",
    "ValuesAt",
    "FileInfo",
    "ColumnInfo",
    "VerifyReport",
    "DatasetInfo",
    "DatasetVerifyReport",
    "SegmentInfo",
    "RecoverReport",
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
