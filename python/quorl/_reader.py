"""Reader: aggregate and row queries over one quorl file, answered as numpy."""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np

from ._convert import (
    MAX_NAME_BYTES,
    PathLike,
    TimeLike,
    display_path,
    encode_path,
)
from ._errors import Error, check, library_error
from ._info import FileInfo, VerifyReport, file_info
from ._query import READER_FUNCTIONS, Columns, QueryFace, ValuesAt
from ._quorl_cffi import ffi, lib
from ._remote import Source, is_url, local_only
from ._time import PLAIN, TimeKind, pandas_index, read_record, resolve, shown_times

__all__ = ["Columns", "IoCounts", "Reader", "ValuesAt", "open"]


class IoCounts(NamedTuple):
    """What a reader of a URL fetched: requests made and bytes they returned."""

    requests: int
    bytes: int


class Reader(QueryFace):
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
    _functions = READER_FUNCTIONS
    _source: Source | None = None

    def __init__(self, path: PathLike | Source,
                 storage_options: dict[str, Any] | None = None, *,
                 time_unit: str | None = None, tz: str | None = None) -> None:
        super().__init__()
        if isinstance(path, Source):  # an object already found (a published segment)
            self._source = path
            path = path.url
        elif is_url(path):
            self._source = Source(str(path), storage_options)
        if self._source is not None:
            url = self._source.url
            handle = lib.quorl_reader_open_source(self._source.struct)
            if handle == ffi.NULL:
                raise self._source.take_failure(library_error(what=f"cannot open {url!r}"))
            self._setup(handle, url, url)
            # An object: what its header records (no record beside it is fetched).
            kind = _handle_kind(handle)
        else:
            local_only(path, storage_options)
            handle = lib.quorl_reader_open(encode_path(path))
            if handle == ffi.NULL:
                raise library_error(path=display_path(path))
            self._setup(handle, display_path(path), path)
            kind = None
        try:
            given = time_unit is not None
            if self._source is None:
                kind = file_kind(handle, display_path(path), given)
            self._time = resolve(kind, time_unit, tz, repr(self.path)) or PLAIN
        except Exception:
            self._close()
            raise

    @property
    def time_kind(self) -> TimeKind:
        """What the timestamps are: plain integers, or instants in a unit and
        zone (recorded by the writer, or given to :func:`quorl.open`)."""
        return self._time or PLAIN

    def _setup(self, handle: Any, shown: str, path: PathLike) -> None:
        """Everything a reader keeps, from the one parse its open made (a
        dataset reader's handle answers for all its segments)."""
        self._attach(handle, lib.quorl_reader_close)
        self.path = shown
        info = ffi.new("quorl_file_info_t *")
        check(lib.quorl_reader_info(handle, info), f"reading {self.path!r}")
        self._info = file_info(info, path, self._file_size())
        n = self._info.blocks
        self._first = np.empty(n, dtype=np.int64)
        self._last = np.empty(n, dtype=np.int64)
        self._rows = np.empty(n, dtype=np.uint32)
        if n:
            check(lib.quorl_reader_blocks(handle, ffi.from_buffer("int64_t[]", self._first),
                                          ffi.from_buffer("int64_t[]", self._last),
                                          ffi.from_buffer("uint32_t[]", self._rows), n,
                                          ffi.NULL), f"reading {self.path!r}")
        self._query_setup(self._info.column_names,
                          self._info.ts_min if self._info.rows else None,
                          self._info.ts_max if self._info.rows else None)

    @property
    def io(self) -> IoCounts:
        """Requests made and bytes fetched so far by a reader of a URL (0 and 0
        for a local file, which is mapped or read directly): what opening and
        each query cost."""
        counts = ffi.new("quorl_io_counts_t *")
        self._call(lambda h: check(lib.quorl_reader_io(h, counts), "reader io"))
        return IoCounts(int(counts.requests), int(counts.bytes))

    def _file_size(self) -> int | None:
        """The bytes read from, when not a local file's (which are asked of the system)."""
        return self._source.size if self._source else None

    def _verify(self) -> VerifyReport:
        """Every block read once through this reader and checked (as :func:`quorl.verify`)."""
        rep = ffi.new("quorl_verify_report_t *")
        rep.size = ffi.sizeof("quorl_verify_report_t")
        status = self._call(lib.quorl_reader_verify, rep)
        if status != lib.QUORL_OK:
            raise self._fail(status, "verify")
        return VerifyReport(self.path, self._info.blocks, int(rep.blocks_verified),
                            int(rep.blocks_corrupt))

    def _fail(self, status: int, what: str, column: str | None = None,
              reason: str | None = None) -> Error:
        exc = super()._fail(status, what, column, reason)
        return self._source.take_failure(exc) if self._source else exc

    @property
    def info(self) -> FileInfo:
        """What the file's header and index say (as :func:`quorl.inspect`)."""
        return self._info

    def __len__(self) -> int:
        return self._info.rows

    def __repr__(self) -> str:
        i = self._info
        span = "no rows"
        if i.rows:
            first, last = shown_times(np.array([i.ts_min, i.ts_max], dtype=np.int64),
                                      self.time_kind)
            span = f"time {first}..{last}"
        return (f"<quorl.Reader {self.path!r}: {i.rows} rows, {len(i.columns)} columns "
                f"{list(self.columns)}, {span}, {'closed' if self.closed else 'open'}>")

    @property
    def _where(self) -> str:
        return repr(self.path)

    def _total_rows(self) -> int | None:
        return self._info.rows

    def _scan_room(self, t0: int, t1: int, what: str) -> tuple[int, bool]:
        return self._selected_rows(t0, t1), False

    def _skipped_block(self, j: int) -> str:
        return f"block {j} (timestamps {int(self._first[j])}..{int(self._last[j])})"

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
        return self._downsample(column, n, start, end, on_corrupt)

    def codec_usage(self, column: str) -> tuple[dict[int, int], int, int]:
        """What a column really takes, read from every block: ({block codec:
        number of blocks}, bytes of its block entries, blocks that could not
        be read). ``quorl.lib.quorl_codec_name`` names each codec number."""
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
        return self._scan(columns, start, end, limit, on_corrupt)

    def value_at(self, ts: Any, columns: Columns = None, *,
                 on_corrupt: str = "raise") -> ValuesAt:
        """The values of the row whose timestamp is ``ts`` (the first such row),
        with an error bound per column. Raises :class:`NotFoundError` when no
        row carries ``ts``; ``on_corrupt`` as for :meth:`scan` (a row in an
        unreadable block is not found when skipping)."""
        return self._value_at(ts, columns, on_corrupt)

    def to_pandas(self, columns: Columns = None, start: TimeLike = None,
                  end: TimeLike = None, *, datetime_index: bool | None = None,
                  on_corrupt: str = "raise") -> Any:
        """The rows of :meth:`scan` as a pandas DataFrame indexed by timestamp
        (``on_corrupt`` as for :meth:`scan`).

        The index is what was written: ``datetime64[ns, tz]`` for date-times
        (naive when they had no zone), int64 for plain integers.
        ``datetime_index=True`` reads plain integers as nanoseconds since
        1970; ``False`` gives the stored int64 whatever they are.
        """
        try:
            import pandas as pd
        except ImportError as e:  # pragma: no cover - pandas is optional
            raise ImportError("Reader.to_pandas needs pandas (pip install pandas)") from e
        names, _, _ = self._selection(columns)
        stamps, values = self.scan(columns, start, end, on_corrupt=on_corrupt)
        kind = self.time_kind
        if datetime_index is False:
            kind = PLAIN
        elif datetime_index and not kind.instants:
            kind = TimeKind("ns")
        return pd.DataFrame(values, index=pandas_index(stamps, kind), columns=names, copy=False)

    def to_arrow(self, columns: Columns = None, start: TimeLike = None, end: TimeLike = None,
                 *, datetime: bool | None = None) -> Any:
        """The rows of :meth:`scan` as a ``pyarrow.Table``: ``timestamp`` first
        (``timestamp[unit, tz]`` for date-times, int64 for plain integers;
        ``datetime=True`` reads plain integers as nanoseconds, ``False`` gives
        int64), then each column typed as the file declares it."""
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


_UNITS = {2: "s", 3: "ms", 4: "us", 5: "ns"}


def _handle_kind(handle: Any) -> TimeKind | None:
    """What an open file's header records of its timestamps (None: nothing)."""
    unit = ffi.new("uint8_t *")
    tz = ffi.new("char[]", 64)
    if lib.quorl_reader_time(handle, unit, tz, 64) != lib.QUORL_OK or not unit[0]:
        return None
    zone = ffi.string(tz).decode("ascii", "replace") or None
    return PLAIN if unit[0] == 1 else TimeKind(_UNITS.get(int(unit[0]), "ns"), zone)


def header_kind(path: PathLike) -> TimeKind | None:
    """What a file's header records of its timestamps (None: nothing)."""
    handle = lib.quorl_reader_open(encode_path(path))
    if handle == ffi.NULL:
        raise library_error(path=display_path(path))
    try:
        return _handle_kind(handle)
    finally:
        lib.quorl_reader_close(handle)


def file_kind(handle: Any, path: str, given: bool = False) -> TimeKind | None:
    """What a file records of its timestamps: in its header (a compact
    file), else in the record kept beside it; None when neither says. A
    record that no longer describes the file is an error unless the caller
    ``given`` a time_unit of its own (which then stands alone)."""
    kind = _handle_kind(handle)
    if kind is not None:
        return kind
    try:
        return read_record(path)
    except Error:
        if given:
            return None
        raise


def open(path: PathLike, storage_options: dict[str, Any] | None = None, *,  # noqa: A001
         time_unit: str | None = None, tz: str | None = None) -> Reader:
    """Open a quorl file for queries; use it as a context manager or close it.
    A URL (``s3://...``, ``memory://...``) is read in place through fsspec
    with ``storage_options``. ``time_unit`` and ``tz`` say what the
    timestamps are where the file records nothing (see :class:`quorl.Writer`)."""
    return Reader(path, storage_options, time_unit=time_unit, tz=tz)
