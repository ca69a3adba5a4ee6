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

A longer series goes into a :class:`Dataset`, a directory of such files
written, committed (crash-safe) and read as one; :func:`open` takes a file or
a dataset directory.

A handle (:class:`Writer`, :class:`Reader`, :class:`Store`, :class:`Dataset`)
used from several threads makes their calls take turns; separate handles run
in parallel, since every library call releases the interpreter lock. The raw
C interface stays reachable as ``ffi`` and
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
from ._errors import FileExistsError as FileExistsError
from ._info import ColumnInfo, FileInfo, VerifyReport
from ._publish import PublishedReader, PublishReport, publish
from ._quorl_cffi import ffi, lib
from ._reader import IoCounts, Reader, ValuesAt
from ._result import Result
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
    "publish",
    "PublishedReader",
    "PublishReport",
    "IoCounts",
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
    # Not "FileExistsError": a star import would hide the built-in of that
    # name (which quorl.FileExistsError derives from) behind this one.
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
