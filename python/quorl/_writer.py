"""Writer: numpy arrays, pandas frames or single rows into one quorl file."""

from __future__ import annotations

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
    epsilon_value,
    frame_columns,
    param_error,
    per_column,
    row_values,
    skip_mask,
    values_matrix,
)
from ._errors import check, library_error
from ._handle import Handle
from ._info import inspect
from ._order import TimeOrder
from ._quorl_cffi import ffi, lib
from ._time import (
    PLAIN,
    TimeHolder,
    TimeKind,
    given_kind,
    one,
    remove_record,
    stamps,
    write_record,
)

__all__ = ["Writer"]

Epsilon = float | str

_MODES = {"w": lib.QUORL_MODE_CREATE, "x": lib.QUORL_MODE_EXCLUSIVE, "a": lib.QUORL_MODE_APPEND}


def writer_mode(mode: Any) -> int:
    """The library's mode for "w" (create or replace), "x" (refuse an
    existing file) and "a" (append to a file of the same columns and bounds)."""
    if mode not in _MODES:
        raise param_error(f'mode must be "w" (create or replace), "x" (refuse an existing '
                          f'file) or "a" (append), not {mode!r}')
    return _MODES[mode]


def compact_mode(compact: Any) -> int:
    """The library's block encoding for ``compact``: False (one codec per
    column), True (the compact file format) or "portable" (a codec per block
    in the plain format)."""
    if isinstance(compact, (bool, np.bool_)):
        return 2 if compact else 0
    if compact == "portable":
        return 1
    raise param_error(f'compact must be True, False or "portable", not {compact!r}')


def compact_name(mode: int) -> bool | str:
    """The ``compact`` value a library mode stands for."""
    names: dict[int, bool | str] = {0: False, 1: "portable"}
    return names.get(mode, True)


def column_plan(names: Sequence[str], epsilon: Any, column_epsilon: Any
                ) -> tuple[float, list[float], int]:
    """(file epsilon, column epsilons, exact mask) for the library.

    A column is exact (bit-identical reads, bound 0) unless it gets a
    positive epsilon, its own or the file's, or "auto" (the derived
    tolerance the plain writer takes: a thousandth of each block's range).
    """
    file_eps = epsilon_value(epsilon, "epsilon")
    given = per_column("column_epsilon", column_epsilon, names, None)
    col_eps: list[float] = []
    mask = 0
    for i, (name, spec) in enumerate(zip(names, given, strict=True)):
        own = None if spec is None else epsilon_value(spec, f"column_epsilon[{name!r}]")
        if spec is None:
            own_eps, exact = 0.0, file_eps == 0.0
        elif own is None:  # "auto"
            if file_eps:
                raise param_error(
                    f'column_epsilon[{name!r}]="auto" cannot stand beside a file epsilon '
                    f"of {file_eps}: give the column its own epsilon")
            own_eps, exact = 0.0, False
        else:
            own_eps, exact = own, own == 0.0
        col_eps.append(own_eps)
        if exact:
            mask |= 1 << i
    return file_eps or 0.0, col_eps, mask


class Writer(TimeHolder, Handle):
    """Writes rows of a timestamp and up to 64 float columns into a new file.

    ``Writer(path, columns, epsilon=..., ...)`` creates (or truncates) the
    file at once; rows go in with :meth:`write` (arrays, no Python loop per
    row), :meth:`append` (one row) or :meth:`write_dataframe`; :meth:`close`
    (or leaving the ``with`` block) writes the index, after which the file can
    be read. A writer dropped without ``close`` is closed by the garbage
    collector.

    Columns are stored exactly unless asked otherwise: a column without a
    positive epsilon reads back bit-identical to the doubles written (NaN
    payloads included) and reports an error bound of 0. ``epsilon`` (a finite
    number >= 0) opts every column into the lossy codecs within that absolute
    bound; ``column_epsilon`` (a mapping by name, or a sequence in column
    order) sets it per column, 0 keeping that column exact under a file-wide
    epsilon. ``"auto"`` (for ``epsilon``, or a column without a file
    epsilon) takes the derived tolerance: a thousandth of each block's
    range, reported as a thousandth of the widest one; a column that no
    model, dictionary or decimal fits gets 16-bit codes within it.
    ``raw_columns``
    (names or positions) are stored uncompressed.

    ``mode`` is "w" (create, or replace an existing file; the default), "x"
    (refuse an existing file with ``FileExistsError``) or "a" (below).
    ``types`` records each column's declared type (``"float64"``,
    ``"float32"``, ``"int64"``, ``"int32"`` or a numpy dtype; one value for
    all or one per column); values are stored as 64-bit floats whatever the
    type.

    Timestamps are plain int64 in any unit, or date-times (``datetime64``, a
    pandas ``DatetimeIndex`` with or without a zone, Arrow timestamps),
    stored as counts of their unit (s, ms, us or ns) since 1970 UTC; not both
    in one file. The file remembers which, with the unit and the zone, and
    readers give them back as written. ``time_unit`` ("s", "ms", "us", "ns")
    and ``tz`` declare it up front: plain integers are then taken in that
    unit, and date-times of another unit are converted (exactly, or refused).
    A compact file keeps the record in its header; a plain file, whose bytes
    are fixed, in ``<file>.time`` beside it, written at close and bound to
    the file's index (a file without one reads as plain integers; give
    ``quorl.open(path, time_unit=...)`` for one written before).

    Timestamps must not decrease: a batch with a timestamp below the one
    before it (or below the last row written) raises ``ParameterError``
    naming the row, and none of its rows is taken. A file holds at most
    2,097,152 rows; rows beyond that are refused before any is taken, so the
    file stays closable (a :class:`Dataset` holds any number).

    ``mode="a"`` continues an existing file written with the same columns
    and options: new blocks follow the old ones, and the index is rewritten
    at close. It takes only timestamps of the kind the file holds (date-times
    into a file of plain integers are refused, and the other way round).

    ``compact=True`` gives every block of every column the smallest encoding
    that keeps the column's bound (dictionary, decimal, model without its
    residual stream, quantisation, raw, and their bit-packed forms) instead
    of one codec per column chosen from its first rows, and stores the
    timestamps of regularly sampled blocks in a few bytes; exact columns stay
    exact and queries answer within the same bounds. Such a file is in the
    compact file format, which quorl builds without it cannot open.
    ``compact="portable"`` keeps the plain format (a codec per block, model
    blocks without residuals): larger, but every reader reads it.

    Calls from several threads take turns (a call waits for the one in
    progress on the same writer).
    """

    _kind = "writer"

    def __init__(self, path: PathLike, columns: Sequence[str], *, epsilon: Epsilon = 0.0,
                 column_epsilon: Mapping[str, Epsilon] | Sequence[Epsilon] | None = None,
                 raw_columns: Sequence[str | int] | None = None,
                 types: Any = None, mode: str = "w", compact: bool | str = False,
                 time_unit: str | None = None, tz: str | None = None) -> None:
        super().__init__()
        names = column_names(columns)
        declared = given_kind(time_unit, tz)
        file_eps, epsilons, exact = column_plan(names, epsilon, column_epsilon)
        ext = ffi.new("quorl_writer_ext_t *")
        ext.size = ffi.sizeof("quorl_writer_ext_t")
        ext.mode = writer_mode(mode)
        ext.exact_mask = exact
        ext.compact = compact_mode(compact)
        # Columns under "auto" (lossy without a bound) that would be stored
        # raw are quantised within the tolerance derived from each block.
        ext.quantise_unbounded = 1
        if types is None or isinstance(types, (str, np.dtype, type)):
            types = [types or "float64"] * len(names)
        type_codes = [column_type(t) for t in per_column("types", types, names, "float64")]

        opts = ffi.new("quorl_opts_t *")
        opts.epsilon = file_eps
        for i, e in enumerate(epsilons):
            opts.col_epsilon[i] = e
        opts.col_skip = skip_mask(raw_columns, names)
        c_names = [ffi.new("char[]", encode_name(n)) for n in names]
        rows_before, last = 0, None
        kind = declared
        in_header = False  # the file's header holds its time record
        if mode == "a":  # the rows already there count against the file's room and order
            held = inspect(path)
            rows_before = held.rows
            last = held.ts_max if held.rows else None
            recorded, in_header = held_kind(path)
            kind = _append_kind(recorded, declared, display_path(path))
        elif declared is not None and ext.compact == 2:
            zone = _header_time(ext, declared)
            in_header = zone is not None
        args = (encode_path(path), ffi.new("const char *[]", c_names),
                ffi.new("quorl_coltype_t[]", type_codes), len(names), opts)
        handle = lib.quorl_writer_open_ext(*args, ext)
        if handle == ffi.NULL:
            raise library_error(path=display_path(path))
        # A compact file whose header was written before its rows said what
        # their timestamps are: opened again at the first rows, to record it.
        self._reopen = (args, ext, c_names) if ext.compact == 2 and mode != "a" \
            and not in_header else None
        self._attach(handle, lib.quorl_writer_close)
        self.path = display_path(path)
        self._file = display_path(path)
        self._time: TimeKind | None = kind  # None: the first rows decide
        self._declared = declared is not None
        self._in_header = in_header
        if mode == "w" or (mode == "a" and in_header):
            remove_record(self._file)  # what was beside the file it replaced
        self.columns = tuple(names)
        self.epsilon = epsilon if epsilon == "auto" else file_eps
        self.exact_columns = tuple(n for i, n in enumerate(names) if exact >> i & 1)
        self.compact = compact_name(ext.compact)
        self.rows_written = 0
        self._order = TimeOrder()
        self._rows_before = rows_before  # rows the file held before an append
        if last is not None:
            self._order.last = last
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
            self._order.last = last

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
        self._check_open()
        given = stamps(timestamps)
        vals = values_matrix(values, self.columns, len(given.values))
        if len(given.values) == 0:
            self._call(lambda handle: self._as_held(given, repr(self.path)))
            return
        ts, kind = self._as_held(given, repr(self.path))
        self._record_in_header(given.kind)

        def before() -> None:  # under the handle's lock: sees every earlier row
            self._room(len(ts))
            self._order.check(ts, kind)
            self._order.kind = kind
            self._time = self._time or given.kind

        self._call_rows(lib.quorl_writer_add_rows, ts, vals, len(self.columns),
                        f"writing to {self.path!r}", before)

    def append(self, timestamp: Any, values: Any) -> None:
        """Append one row: a timestamp and one value per column (sequence or mapping)."""
        self._check_open()
        given = one(timestamp)
        held, kind = self._as_held(given, repr(self.path))
        ts = int(held[0])
        row = row_values(values, self.columns)
        self._record_in_header(given.kind)
        h = self._acquire()
        try:
            self._room(1)
            self._order.check_one(ts, kind)
            self._order.kind = kind
            self._time = self._time or given.kind
            for i, v in enumerate(row):
                self._row[i] = v
            check(lib.quorl_writer_add_row(h, ts, self._row, len(row)),
                  f"appending a row to {self.path!r}")
            self._taken(ts, ts, 1)
        finally:
            self._busy.release()

    def write_dataframe(self, df: Any) -> None:
        """Append the rows of a pandas DataFrame whose columns are the writer's
        columns (any order) and whose index holds the timestamps (integers, or
        date-times, stored as nanoseconds since 1970, UTC for tz-aware ones);
        a Series fills the column it is named after."""
        self.write(*frame_columns(df, self.columns))

    def write_arrow(self, data: Any, time_column: str = "timestamp") -> int:
        """Append a ``pyarrow.Table``, ``RecordBatch`` or batches (see
        :func:`quorl._arrow.write_arrow`); returns the rows written."""
        from ._arrow import write_arrow

        return write_arrow(self, data, time_column)

    def _record_in_header(self, kind: TimeKind) -> None:
        """Before the first rows of a compact file: open it again (it holds no
        row yet) with a header that records what its timestamps are."""
        if self._reopen is None or self.rows_written or self._time is not None:
            return
        # The tuple keeps the names the arguments point into.
        reopen, self._reopen = self._reopen, None
        args, ext, _ = reopen
        zone = _header_time(ext, kind)
        if zone is None:
            return  # a zone the header cannot hold: the record beside the file keeps it
        check(self._close(), f"closing {self.path!r}")
        ext.mode = lib.QUORL_MODE_CREATE
        handle = lib.quorl_writer_open_ext(*args, ext)
        del reopen, zone  # the writer copied what it needs
        if handle == ffi.NULL:
            raise library_error(path=self.path)
        self._attach(handle, lib.quorl_writer_close)
        self._in_header = True
        self._time = kind  # the header says so now, whatever becomes of these rows

    def close(self) -> None:
        """Write the last block, the index and the trailer, and close the file.

        A second call does nothing. The handle is gone even when this raises.
        """
        if self._h is None:
            return
        check(self._close(), f"closing {getattr(self, 'path', '?')!r}")
        self._keep_time()

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is None:
            self.close()
        elif self._h is not None and self._close() == lib.QUORL_OK:
            # The rows written are kept, so what their timestamps are is kept
            # with them; the exception in flight says more than a failure here.
            try:
                self._keep_time()
            except OSError:
                pass

    def _keep_time(self) -> None:
        """Records date-times beside a closed plain file (a compact file's
        header holds them already)."""
        kind = self._time
        if kind is not None and kind.instants and not self._in_header:
            write_record(self._file, kind)



_UNIT_CODES = {"int64": 1, "s": 2, "ms": 3, "us": 4, "ns": 5}
"""The library's codes for what timestamps are (quorl_writer_ext_t.time_unit)."""


def _header_time(ext: Any, kind: TimeKind) -> Any:
    """Set the extension record to keep ``kind`` in a compact file's header;
    returns the zone's buffer, which must live while the writer opens (it
    copies it), or None, setting nothing, for a zone name the header cannot
    hold (printable ASCII, at most 63 bytes)."""
    zone = kind.tz or ""
    if len(zone) > 63 or not all(" " <= ch <= "~" for ch in zone):
        return None
    ext.time_unit = _UNIT_CODES[kind.unit or "int64"]
    keep = ffi.new("char[]", zone.encode("ascii"))
    ext.time_zone = keep
    return keep


def held_kind(path: Any) -> tuple[TimeKind | None, bool]:
    """What a closed file records of its timestamps, and whether its header
    holds it (a compact file's) rather than the record beside it."""
    from ._reader import header_kind
    from ._time import read_record

    in_header = header_kind(path)
    if in_header is not None:
        return in_header, True
    return read_record(display_path(path)), False


def _append_kind(recorded: TimeKind | None, declared: TimeKind | None, where: str) -> TimeKind:
    """The kind rows appended to a file take: the recorded one (a file that
    records none holds plain integers unless ``time_unit`` says otherwise);
    a declared kind that differs from the recorded one is refused."""
    if recorded is None:
        return declared or PLAIN
    if declared is not None and declared != recorded:
        raise param_error(f"{where} holds {recorded.describe()}; time_unit/tz ask for "
                          f"{declared.describe()}")
    return recorded
