"""Datasets: one time series in a directory of quorl files, read as one.

A dataset is a directory of segments (each an ordinary quorl file), a small
metadata file and a log of committed rows (docs/datasets.md has the layout).
:class:`Dataset` writes and appends to one; rows become durable at
:meth:`Dataset.commit` and a crash loses only rows added since the last
commit. :func:`open` on a directory returns a :class:`DatasetReader`, a
:class:`Reader` over every committed row whose ``scan`` and ``to_pandas``
read segment by segment. :func:`recover` mends a file whose writer died, or
a dataset whose writer died.

The dispatching :func:`open`, :func:`inspect` and :func:`verify` here take a
file or a dataset directory; the package exports them.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import errno
import fcntl
import json
import os
from collections.abc import Iterator, Mapping, Sequence
from typing import Any

import numpy as np

from . import _info, _reader
from ._convert import (
    MAX_COLUMNS,
    PathLike,
    TimeLike,
    column_names,
    column_type,
    display_path,
    encode_name,
    encode_path,
    frame_columns,
    param_error,
    per_column,
    row_values,
    skip_mask,
    time_value,
    values_matrix,
)
from ._errors import Error, check, error_for, last_error, library_error
from ._handle import Handle
from ._info import ColumnInfo, FileInfo, VerifyReport
from ._query import Columns, check_limit, check_on_corrupt
from ._quorl_cffi import ffi, lib
from ._reader import Reader
from ._remote import is_url, local_only
from ._time import (
    PLAIN,
    Stamps,
    TimeKind,
    bound,
    convert,
    given_kind,
    one,
    parse_text,
    read_record,
    record_binding,
    resolve,
    stamps,
    write_record,
)
from ._writer import column_plan, compact_mode, compact_name

__all__ = ["Dataset", "DatasetReader", "DatasetInfo", "DatasetVerifyReport", "SegmentInfo",
           "RecoverReport", "open", "inspect", "verify", "recover", "is_dataset"]

META_NAME = "quorl.dataset"
"""The metadata file whose presence makes a directory a dataset."""

_TYPE_NAMES = {int(lib.QUORL_COL_FLOAT64): "float64", int(lib.QUORL_COL_FLOAT32): "float32",
               int(lib.QUORL_COL_INT64): "int64", int(lib.QUORL_COL_INT32): "int32"}
_INT64_MAX = int(np.iinfo(np.int64).max)


def is_dataset(path: PathLike) -> bool:
    """True when ``path`` is a directory holding a dataset's metadata file."""
    return os.path.isfile(os.path.join(display_path(path), META_NAME))


def _exists_error(path: str, why: str) -> Error:
    return error_for(lib.QUORL_ERR_IO, f"{why}: {path!r}", reason=os.strerror(errno.EEXIST),
                     path=path)


def _is_dataset_file(name: str) -> bool:
    """The names a dataset's own files carry (docs/datasets.md)."""
    return (name in (META_NAME, "quorl.log", "quorl.manifest") or name.endswith(".tmp")
            or (name.startswith("seg-") and (name.endswith(".qrl") or name.endswith(".qrl.open"))))


def _foreign_files(path: str) -> list[str]:
    return sorted(n for n in os.listdir(path) if not _is_dataset_file(n))


def _remove_dataset(path: str) -> None:
    """Delete a dataset's files (nothing else), unless a writer holds it."""
    meta = os.path.join(path, META_NAME)
    fd = os.open(meta, os.O_RDONLY | os.O_CLOEXEC)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise _exists_error(path, "another writer has the dataset open; "
                                      "cannot replace it") from None
        for name in sorted(os.listdir(path)):
            if _is_dataset_file(name) and name != META_NAME:
                os.remove(os.path.join(path, name))
        os.remove(meta)  # last: until here the directory is still a dataset
    finally:
        os.close(fd)


def _writer_ext(path: str) -> Any:
    """The writer options the dataset was created with (a quorl_writer_ext_t)."""
    ext = ffi.new("quorl_writer_ext_t *")
    ext.size = ffi.sizeof("quorl_writer_ext_t")
    check(lib.quorl_dataset_writer_ext(encode_path(path), ext), "dataset options", path=path)
    return ext


def _user_meta(path: str) -> dict[str, Any]:
    """The text the Python layer kept at create, as JSON (empty when absent or foreign)."""
    size = ffi.new("size_t *")
    buf = ffi.new("char[]", 4096)
    if lib.quorl_dataset_user_meta(encode_path(path), buf, 4096, size) != lib.QUORL_OK:
        return {}
    if int(size[0]) >= 4096:
        buf = ffi.new("char[]", int(size[0]) + 1)
        if lib.quorl_dataset_user_meta(encode_path(path), buf, int(size[0]) + 1,
                                       size) != lib.QUORL_OK:
            return {}
    try:
        meta = json.loads(ffi.string(buf).decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return {}
    return meta if isinstance(meta, dict) else {}


def _span_value(span: Any) -> int:
    """A segment span: an int (in the timestamps' unit) or a time delta (nanoseconds)."""
    if isinstance(span, (bool, np.bool_)):
        raise param_error("segment_span must be an integer or a time delta, not a bool")
    if isinstance(span, _dt.timedelta):
        span = np.timedelta64(span)
    if isinstance(span, np.timedelta64):
        span = int(span.astype("timedelta64[ns]").astype(np.int64))
    if not isinstance(span, (int, np.integer)) or not 0 < int(span) <= _INT64_MAX:
        raise param_error(f"segment_span must be a positive integer or time delta, not {span!r}")
    return int(span)


# --- records --------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class SegmentInfo:
    """One segment of a dataset, in time order. ``sealed`` is False for the
    segment being written (its committed blocks are counted)."""

    name: str
    sealed: bool
    blocks: int
    rows: int
    ts_min: int
    ts_max: int
    size: int


@dataclasses.dataclass(frozen=True)
class DatasetInfo(FileInfo):
    """What a dataset holds: the totals of :class:`FileInfo` over every committed
    row (``size`` is the bytes of its segments and log), and its own options.

    ``log_rows`` counts committed rows not yet in a segment's blocks.
    ``time_unit`` is the unit of date-time timestamps (``"s"``, ``"ms"``,
    ``"us"``, ``"ns"`` since 1970), else None; ``tz`` the zone they are
    shown in (None: naive). A column's ``compressed_bytes`` is summed over
    the sealed segments.
    """

    segments: tuple[SegmentInfo, ...]
    log_rows: int
    types: tuple[str, ...]
    column_epsilon: tuple[float, ...]
    segment_rows: int
    segment_span: int
    segment_origin: int
    time_unit: str | None
    time_name: str | None = None  # the time column's name, when the writer gave it
    tz: str | None = None

    @property
    def time_kind(self) -> TimeKind:
        """What the timestamps are (plain integers unless recorded otherwise)."""
        return TimeKind(self.time_unit, self.tz)


@dataclasses.dataclass(frozen=True)
class DatasetVerifyReport(VerifyReport):
    """The outcome of :func:`verify` on a dataset: blocks of every segment,
    ``segments_bad``, the segments (or the dataset as a whole: its manifest,
    log, time order) that cannot be read, and ``reason``, the first problem
    found ("" when none)."""

    segments_bad: int
    reason: str = ""

    @property
    def ok(self) -> bool:
        return self.segments_bad == 0 and super().ok


@dataclasses.dataclass(frozen=True)
class RecoverReport:
    """What :func:`recover` kept: whole blocks and their rows (for a dataset,
    every committed row, log included), and for a dataset recovered with
    ``drop_damaged=True`` the committed rows it dropped as damaged (at least
    ``rows_dropped``, with timestamps in ``dropped_range``, and
    ``log_bytes_dropped`` bytes of the log whose rows could not be counted)."""

    path: str
    dataset: bool
    blocks: int
    rows: int
    rows_dropped: int = 0
    dropped_range: tuple[int, int] | None = None
    log_bytes_dropped: int = 0


def segments(path: PathLike) -> tuple[SegmentInfo, ...]:
    """The segments of a dataset in time order."""
    shown = display_path(path)
    count = ffi.new("uint32_t *")
    capacity = 64
    while True:
        out = ffi.new("quorl_segment_info_t[]", capacity)
        status = lib.quorl_dataset_segments(encode_path(path), out, capacity, count)
        if status != lib.QUORL_OK:
            raise library_error(status, f"cannot list the segments of {shown!r}", path=shown)
        if int(count[0]) <= capacity:
            break
        capacity = int(count[0])
    return tuple(SegmentInfo(ffi.string(s.name).decode("utf-8", "replace"), bool(s.sealed),
                             int(s.num_blocks), int(s.rows), int(s.ts_min), int(s.ts_max),
                             int(s.bytes)) for s in out[0:int(count[0])])


def _not_a_dataset(path: str, what: str) -> Error:
    if not os.path.exists(path):
        return error_for(lib.QUORL_ERR_IO, f"cannot {what} {path!r} (no such directory)",
                         path=path)
    return error_for(lib.QUORL_ERR_FORMAT,
                     f"cannot {what} {path!r}: not a quorl dataset (no {META_NAME})")


def inspect_dataset(path: PathLike) -> DatasetInfo:
    """Totals, time range, columns and options of a dataset (no block is read)."""
    shown = display_path(path)
    if not is_dataset(shown):
        raise _not_a_dataset(shown, "inspect")
    info = ffi.new("quorl_dataset_info_t *")
    status = lib.quorl_dataset_inspect(encode_path(path), info)
    if status != lib.QUORL_OK:
        raise library_error(status, f"cannot inspect {shown!r}", path=shown)
    segs = segments(path)
    ncols = min(int(info.num_cols), MAX_COLUMNS)
    col_bytes = [0] * ncols
    seg_info = ffi.new("quorl_file_info_t *")
    for s in segs:
        if s.sealed and lib.quorl_inspect(encode_path(os.path.join(shown, s.name)),
                                          seg_info) == lib.QUORL_OK:
            for k in range(min(ncols, int(seg_info.num_cols))):
                col_bytes[k] += int(seg_info.col_compressed_bytes[k])
    exact = int(info.exact_mask)
    cols = tuple(ColumnInfo(ffi.string(info.col_names[k]).decode("utf-8", "replace"),
                            int(lib.QUORL_EXACT_CODEC_BYTE) if exact >> k & 1 else 0,
                            col_bytes[k]) for k in range(ncols))
    meta = _user_meta(shown)
    kind = parse_text(meta.get("timestamps")) or PLAIN
    time_name = meta.get("time_name")
    return DatasetInfo(
        path=shown, blocks=int(info.num_blocks), rows=int(info.total_rows),
        epsilon=float(info.epsilon_b), ts_min=int(info.ts_min), ts_max=int(info.ts_max),
        columns=cols, size=int(info.bytes_on_disk), segments=segs, log_rows=int(info.log_rows),
        types=tuple(_TYPE_NAMES.get(int(info.col_types[k]), "?") for k in range(ncols)),
        column_epsilon=tuple(float(info.col_epsilon[k]) for k in range(ncols)),
        segment_rows=int(info.segment_rows), segment_span=int(info.segment_span),
        segment_origin=int(info.segment_origin),
        time_unit=kind.unit, tz=kind.tz,
        time_name=time_name if isinstance(time_name, str) else None)


def verify_dataset(path: PathLike) -> DatasetVerifyReport:
    """Read every block of every segment once and compare its checksum."""
    shown = display_path(path)
    if not is_dataset(shown):
        raise _not_a_dataset(shown, "verify")
    verified, corrupt, bad = (ffi.new("uint32_t *") for _ in range(3))
    status = lib.quorl_dataset_verify(encode_path(path), verified, corrupt, bad)
    if status != lib.QUORL_OK:
        raise library_error(status, f"cannot verify {shown!r}", path=shown)
    reason = last_error() if bad[0] or corrupt[0] else ""
    try:
        blocks = sum(s.blocks for s in segments(path))
    except Error:
        blocks = int(verified[0])  # some segment cannot be read: counted in segments_bad
    return DatasetVerifyReport(shown, blocks, int(verified[0]), int(corrupt[0]), int(bad[0]),
                               reason)


# --- writing ------------------------------------------------------------------------------

class Dataset(Handle):
    """Writes one time series into a dataset directory, across as many
    segment files as it takes.

    ``mode`` says what to do with ``path``:

    - ``"a"`` (default): append to the dataset there, or create one
      (``columns`` are needed to create);
    - ``"w"``: create, replacing a dataset that is there (only its own files
      are removed; a path that is not a dataset is never deleted);
    - ``"x"``: create; refuse a path that exists (an empty directory is taken).

    Creating refuses a directory that holds files other than a dataset's.
    When appending, options that are given must match the dataset's.

    Rows go in with :meth:`write`, :meth:`append` or :meth:`write_dataframe`,
    as for :class:`Writer`, in timestamp order across the whole dataset: a
    batch that would go back in time is refused whole (``ParameterError``,
    nothing taken). :meth:`commit` makes every row added so far durable; a
    crash loses only rows added after the last commit. :meth:`close` commits
    and seals the segment being written. Leaving a ``with`` block commits and
    closes, also when an exception leaves it (nothing added is lost; the
    exception goes on).

    ``epsilon``, ``column_epsilon``, ``raw_columns`` and ``types`` are a
    writer's. ``segment_rows`` caps the rows of a segment (default and most:
    2,097,152); ``segment_span`` (an int in the timestamps' unit, or a time
    delta in nanoseconds) also ends a segment where ``segment_origin + k *
    segment_span`` begins, so that :meth:`drop_before` can drop old data
    whole. ``compact=True`` (set at create; kept by the dataset) writes its
    segments as :class:`Writer` does with the same ``compact``.
    The dataset records what its timestamps are, plain integers or
    date-times with their unit and zone (docs/time.md), and readers give them
    back as written: the first rows decide, or ``time_unit`` ("s", "ms",
    "us", "ns") and ``tz`` declare it at create (integers are then taken in
    that unit); it cannot change later, and rows of the other kind are
    refused.

    ``publish_to`` (a URL) publishes the dataset there (:func:`quorl.publish`,
    with ``storage_options``) whenever :meth:`commit` or :meth:`close` finds
    that segments were sealed or dropped since the last publish.

    One writer per dataset at a time (a second is refused, also from another
    process); any number of readers. Not shareable between threads.
    """

    _kind = "dataset"

    def __init__(self, path: PathLike, columns: Sequence[str] | None = None, *,
                 mode: str = "a", epsilon: float | str | None = None,
                 column_epsilon: Mapping[str, float | str] | Sequence[float | str] | None = None,
                 raw_columns: Sequence[str | int] | None = None, types: Any = None,
                 segment_rows: int | None = None, segment_span: Any = None,
                 segment_origin: TimeLike = None, time_unit: str | None = None,
                 time_name: str | None = None, compact: bool | str | None = None,
                 tz: str | None = None, publish_to: str | None = None,
                 storage_options: dict[str, Any] | None = None) -> None:
        super().__init__()
        if publish_to is not None and not is_url(publish_to):
            raise param_error(f"publish_to must be a URL (s3://..., memory://...), not "
                              f"{publish_to!r}")
        self._publish_to, self._storage_options = publish_to, storage_options
        self._published: frozenset[str] | None = None
        if mode not in ("a", "w", "x"):
            raise param_error(f"mode must be 'a', 'w' or 'x', not {mode!r}")
        declared = given_kind(time_unit, tz)
        shown = display_path(path)
        self.path = shown
        existing = is_dataset(shown)
        if mode == "x" and os.path.lexists(shown) and (
                not os.path.isdir(shown) or os.listdir(shown)):
            raise _exists_error(shown, "refusing to create a dataset where something exists")
        if mode == "w" and existing:
            _remove_dataset(shown)
            existing = False
        given = dict(epsilon=epsilon, column_epsilon=column_epsilon, raw_columns=raw_columns,
                     types=types, segment_rows=segment_rows, segment_span=segment_span,
                     segment_origin=segment_origin, time_kind=declared, time_name=time_name,
                     compact=compact)
        if existing:
            self._open(shown, columns, given)
        else:
            self._create(shown, columns, given)
        info = inspect_dataset(shown)
        self.columns: tuple[str, ...] = info.column_names
        self.epsilon = info.epsilon
        self.time_unit = info.time_unit
        self.tz = info.tz
        self._time = info.time_kind
        # Created here without a time_unit: the first rows decide, and the
        # empty dataset's metadata is written again to say what they are.
        self._undecided = not existing and declared is None
        self._declared = declared is not None  # integers are then taken in its unit
        self._given = given
        self.segment_rows = info.segment_rows
        self.segment_span = info.segment_span
        self.segment_origin = info.segment_origin
        self.compact = compact_name(_writer_ext(shown).compact)
        self.rows_written = 0
        self.rows_before = info.rows  # committed rows the dataset held when opened
        self._last: int | None = info.ts_max if info.rows else None

    def _create(self, path: str, columns: Sequence[str] | None, given: dict[str, Any]) -> None:
        if columns is None:
            raise param_error(f"no dataset at {path!r}: give its columns to create one")
        if os.path.lexists(path):
            if not os.path.isdir(path):
                raise _exists_error(path, "not a directory, and not a dataset: refusing to "
                                          "create a dataset there")
            foreign = _foreign_files(path)
            if foreign:
                raise _exists_error(path, f"the directory holds files that are not a "
                                          f"dataset's ({', '.join(foreign[:3])}): refusing "
                                          f"to create a dataset in")
        names = column_names(columns)
        types = given["types"]
        if types is None or isinstance(types, (str, np.dtype, type)):
            types = [types or "float64"] * len(names)
        type_codes = [column_type(t) for t in per_column("types", types, names, "float64")]
        # As a Writer: a column is exact unless a positive epsilon (its own or
        # the dataset's) or "auto" opts it into the lossy codecs.
        file_eps, epsilons, exact = column_plan(names, given["epsilon"] or 0.0,
                                                given["column_epsilon"])
        opts = ffi.new("quorl_opts_t *")
        opts.epsilon = file_eps
        for i, e in enumerate(epsilons):
            opts.col_epsilon[i] = e
        opts.col_skip = skip_mask(given["raw_columns"], names)
        ext = ffi.new("quorl_writer_ext_t *")
        ext.size = ffi.sizeof("quorl_writer_ext_t")
        ext.exact_mask = exact
        ext.compact = compact_mode(given["compact"] or False)
        ext.quantise_unbounded = 1  # as a Writer: "auto" columns are not stored raw
        dopts = ffi.new("quorl_dataset_opts_t *")
        dopts.size = ffi.sizeof("quorl_dataset_opts_t")
        rows = given["segment_rows"]
        if rows is not None:
            if not isinstance(rows, (int, np.integer)) or not 1 <= int(rows) <= 2_097_152:
                raise param_error(f"segment_rows must be 1 to 2,097,152, not {rows!r}")
            dopts.segment_rows = int(rows)
        if given["segment_span"] is not None:
            dopts.segment_span = _span_value(given["segment_span"])
        if given["segment_origin"] is not None:
            dopts.segment_origin = time_value(given["segment_origin"], "segment_origin")
        meta: dict[str, str] = {"timestamps": (given["time_kind"] or PLAIN).text()}
        if given["time_name"] is not None:
            meta["time_name"] = str(given["time_name"])
        text = ffi.new("char[]", json.dumps(meta).encode("utf-8"))
        dopts.user_meta = text
        c_names = [ffi.new("char[]", encode_name(n)) for n in names]
        handle = lib.quorl_dataset_create(encode_path(path), ffi.new("const char *[]", c_names),
                                          ffi.new("quorl_coltype_t[]", type_codes), len(names),
                                          opts, ext, dopts)
        if handle == ffi.NULL:
            raise library_error(what=f"cannot create a dataset at {path!r}",
                                path=path)
        self._attach(handle, lib.quorl_dataset_close)

    def _open(self, path: str, columns: Sequence[str] | None, given: dict[str, Any]) -> None:
        info = inspect_dataset(path)
        names = list(info.column_names)
        wrong = []
        if columns is not None and list(columns) != names:
            wrong.append(f"columns {list(columns)} (it has {names})")
        if given["epsilon"] is not None and float(given["epsilon"]) != info.epsilon:
            wrong.append(f"epsilon {given['epsilon']!r} (it has {info.epsilon!r})")
        if given["column_epsilon"] is not None:
            want = [float(e) for e in per_column("column_epsilon", given["column_epsilon"],
                                                 names, 0.0)]
            if want != list(info.column_epsilon):
                wrong.append(f"column_epsilon {want} (it has {list(info.column_epsilon)})")
        if given["types"] is not None:
            types = given["types"]
            if isinstance(types, (str, np.dtype, type)):
                types = [types] * len(names)
            want_t = [_TYPE_NAMES[column_type(t)]
                      for t in per_column("types", types, names, "float64")]
            if want_t != list(info.types):
                wrong.append(f"types {want_t} (it has {list(info.types)})")
        if given["segment_rows"] is not None and int(given["segment_rows"]) != info.segment_rows:
            wrong.append(f"segment_rows {given['segment_rows']} (it has {info.segment_rows})")
        if (given["segment_span"] is not None
                and _span_value(given["segment_span"]) != info.segment_span):
            wrong.append(f"segment_span {given['segment_span']} (it has {info.segment_span})")
        if (given["segment_origin"] is not None
                and time_value(given["segment_origin"]) != info.segment_origin):
            wrong.append(f"segment_origin {given['segment_origin']} "
                         f"(it has {info.segment_origin})")
        if given["time_kind"] is not None and given["time_kind"] != info.time_kind:
            wrong.append(f"time_unit/tz {given['time_kind'].text()!r} "
                         f"(it has {info.time_kind.text()!r})")
        if given["raw_columns"] is not None:
            wrong.append("raw_columns (set only when a dataset is created)")
        held = _writer_ext(path).compact
        if given["compact"] is not None and compact_mode(given["compact"]) != held:
            wrong.append(f"compact={given['compact']!r} (it has {compact_name(held)!r})")
        if wrong:
            raise param_error(f"the dataset at {path!r} was created with other options: "
                              + "; ".join(wrong))
        handle = lib.quorl_dataset_open(encode_path(path))
        if handle == ffi.NULL:
            raise library_error(what=f"cannot open the dataset at {path!r} for appending",
                                path=path)
        self._attach(handle, lib.quorl_dataset_close)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return (f"<quorl.Dataset {self.path!r}: {len(self.columns)} columns "
                f"{list(self.columns)}, {self.rows_before} rows before, "
                f"{self.rows_written} written, {state}>")

    def _taken(self, first: int, last: int, rows: int) -> None:
        self.rows_written += rows
        self._last = last

    def _add(self, ts: np.ndarray, vals: np.ndarray) -> None:
        added = ffi.new("size_t *")
        status = self._call(lib.quorl_dataset_add_rows, ffi.from_buffer("int64_t[]", ts),
                            ffi.from_buffer("double[]", vals), len(ts), len(self.columns), added)
        taken = int(added[0])
        if taken:
            self._taken(int(ts[0]), int(ts[taken - 1]), taken)
        if status != lib.QUORL_OK:
            exc = library_error(status, f"writing to {self.path!r} stopped after {taken} "
                                        f"of {len(ts)} rows")
            exc.rows_added = taken  # type: ignore[attr-defined]
            raise exc

    def write(self, timestamps: Any, values: Any) -> None:
        """Add rows: ``timestamps`` 1-D (int64 or datetime64, never decreasing,
        not before the dataset's last row), ``values`` of shape (rows, columns),
        a 1-D array for one column, or a mapping of every column name to a 1-D
        array. Not durable until :meth:`commit` or :meth:`close`."""
        given = stamps(timestamps)
        vals = values_matrix(values, self.columns, len(given.values))
        if len(given.values) == 0:
            self._call(lambda handle: None)  # still refuses a closed dataset
            return
        self._add(self._as_held(given), vals)

    def append(self, timestamp: Any, values: Any) -> None:
        """Add one row: a timestamp and one value per column (sequence or mapping)."""
        ts = self._as_held(one(timestamp))
        row = np.array([row_values(values, self.columns)], dtype=np.float64)
        self._add(ts, row)

    def _as_held(self, given: Stamps) -> np.ndarray:
        """Timestamps as the dataset holds them. The first date-times given to
        a dataset this handle created without a ``time_unit`` decide it: its
        metadata (written once, at create, while it was still empty) is made
        again for them."""
        if self._undecided:
            self._check_open()
            if given.kind != self._time and self.rows_written == 0:
                self._retime(given.kind)
            self._undecided = False
        return convert(given, self._time, repr(self.path), self._declared)

    def _retime(self, kind: TimeKind) -> None:
        status = self._close()
        if status != lib.QUORL_OK:
            raise library_error(status, f"closing {self.path!r}")
        _remove_dataset(self.path)
        self._create(self.path, self.columns, {**self._given, "time_kind": kind})
        self._time = kind
        self.time_unit, self.tz = kind.unit, kind.tz

    @property
    def time_kind(self) -> TimeKind:
        """What the dataset's timestamps are."""
        return self._time

    def write_dataframe(self, df: Any) -> None:
        """Add the rows of a pandas DataFrame whose columns are the dataset's
        (any order) and whose index holds the timestamps; a Series fills the
        column it is named after."""
        index, columns = frame_columns(df, self.columns)
        self.write(index, columns)

    def write_arrow(self, data: Any, time_column: str = "timestamp") -> int:
        """Add the rows of a ``pyarrow.Table``, ``RecordBatch`` or batches, as
        :meth:`quorl.Writer.write_arrow`; returns the rows added."""
        from ._arrow import write_arrow

        return write_arrow(self, data, time_column)

    def commit(self) -> None:
        """Make every row added so far durable; with ``publish_to``, publish
        the segments sealed since the last publish."""
        status = self._call(lib.quorl_dataset_commit)
        if status != lib.QUORL_OK:
            raise library_error(status, f"commit to {self.path!r}")
        self._publish_sealed()

    def _publish_sealed(self) -> None:
        """With ``publish_to``: a publish when the sealed segments changed
        (a segment sealed, or dropped) since the last one."""
        if self._publish_to is None:
            return
        sealed = frozenset(n for n in os.listdir(self.path)
                           if n.startswith("seg-") and n.endswith(".qrl"))
        if sealed != self._published:
            from ._publish import publish
            try:
                publish(self.path, self._publish_to, self._storage_options)
            except Error as exc:
                # Said plainly, so that nobody writes the rows again to retry.
                exc.args = (f"the rows are committed to {self.path!r}; publishing them failed "
                            f"and is tried again at the next commit: "
                            f"{exc.args[0] if exc.args else exc}",)
                raise
            self._published = sealed

    def drop_before(self, ts: Any) -> int:
        """Remove the sealed segments whose last row is before ``ts``; returns
        how many went. Commits first. Only whole segments go: cut segments at
        time boundaries (``segment_span``) to drop old data by period."""
        stamp = bound(ts, self._time, "ts", "start")
        dropped = ffi.new("uint32_t *")
        status = self._call(lib.quorl_dataset_drop_before, stamp, dropped)
        if status != lib.QUORL_OK:
            raise library_error(status, f"dropping segments of {self.path!r} before {ts!r}")
        return int(dropped[0])

    def close(self) -> None:
        """Commit, seal the segment being written and release the dataset.
        A second call does nothing; the handle is gone even when this raises."""
        was_open = self._h is not None
        status = self._close()
        if status != lib.QUORL_OK:
            raise library_error(status, f"closing {self.path!r}")
        if was_open:
            self._publish_sealed()

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is None:
            self.close()
            return
        try:
            self.close()  # commits: what was added before the exception is kept
        except Error as e:
            if isinstance(exc, BaseException):
                exc.add_note(f"closing the dataset {self.path!r} failed too: {e}")


# --- reading ------------------------------------------------------------------------------

class DatasetReader(Reader):
    """A :class:`Reader` over every row committed to a dataset before it opened
    (sealed segments, the segment being written and the log alike), of a
    writer still running or one that died. Every query runs over the whole
    dataset; :meth:`scan` and :meth:`to_pandas` read a segment at a time, and
    :meth:`iter_scan` hands the rows over a segment at a time.

    ``info`` is a :class:`DatasetInfo`; ``to_pandas`` and ``to_arrow`` give
    the timestamps as the dataset records them (``time_unit``, ``tz``).
    """

    def __init__(self, path: PathLike, *, time_unit: str | None = None,  # noqa: D107
                 tz: str | None = None) -> None:
        Handle.__init__(self)
        shown = display_path(path)
        if not is_dataset(shown):
            raise _not_a_dataset(shown, "open")
        handle = lib.quorl_dataset_reader_open(encode_path(path))
        if handle == ffi.NULL:
            raise library_error(what=f"cannot open the dataset {shown!r}", path=shown)
        self._setup(handle, shown, path)
        try:
            info = inspect_dataset(shown)
            # The reader's rows are those committed when it opened; a writer may
            # have committed more since.
            self._info = dataclasses.replace(info, rows=self._info.rows)
            self._time = resolve(info.time_kind if info.time_unit else None, time_unit, tz,
                                 repr(shown)) or PLAIN
        except Error:
            self._close()
            raise

    @property
    def info(self) -> DatasetInfo:
        """What the dataset holds (as :func:`quorl.inspect` on its directory)."""
        assert isinstance(self._info, DatasetInfo)
        return self._info

    @property
    def segments(self) -> tuple[SegmentInfo, ...]:
        """The segments as they were when the reader opened."""
        return self.info.segments

    def _pieces(self, start: TimeLike, end: TimeLike) -> Iterator[tuple[int, int]]:
        """Disjoint inclusive time ranges covering [start, end], cut where the
        segments end. 0 means no bound to the library, so no cut makes a bound
        of 0 (runs of equal timestamps across a cut stay in the piece before)."""
        t0, t1 = self._range(start, end)
        lo = t0
        for cut in sorted({s.ts_max for s in self.info.segments if s.rows}):
            if cut in (-1, 0) or cut >= _INT64_MAX or (t0 != 0 and cut < t0):
                continue
            if t1 != 0 and cut >= t1:
                break
            yield lo, cut
            lo = cut + 1
        yield lo, t1

    def _scan_into(self, names: list[str], c_names: Any, lo: int, hi: int,
                   stamps: np.ndarray, values: np.ndarray, on_corrupt: str = "raise") -> int:
        rows_out = ffi.new("uint32_t *")
        what = f"scan over [{lo}, {hi}]"
        status, reason = self._row_query(self._functions.scan, c_names,
                                         len(names) if c_names else 0, lo, hi,
                                         ffi.from_buffer("double[]", values),
                                         ffi.from_buffer("int64_t[]", stamps), len(stamps),
                                         rows_out, ffi.NULL)
        if status == lib.QUORL_ERR_NOTFOUND and rows_out[0] == 0:
            return 0
        if status != lib.QUORL_OK:
            raise self._fail(status, what, reason=reason)
        self._corrupt(on_corrupt, what)
        return int(rows_out[0])

    def _room(self, t0: int, t1: int, on_corrupt: str) -> int:
        """Rows to make room for in [t0, t1] (0: no bound): the exact count, or,
        when unreadable blocks are to be skipped, the rows of the blocks the
        range selects (counting may need the very blocks that cannot be read)."""
        if on_corrupt == "skip":
            return self._selected_rows(t0, t1)
        return self.count(t0 or None, t1 or None, row_order=True)

    def iter_scan(self, columns: Columns = None, start: TimeLike = None,
                  end: TimeLike = None) -> Iterator[tuple[np.ndarray, np.ndarray]]:
        """The rows of :meth:`scan`, as (timestamps, values) pieces in time order,
        one segment's rows (at most 2,097,152) at a time."""
        names, c_names, _keep = self._selection(columns)
        for lo, hi in self._pieces(start, end):
            n = self.count(lo or None, hi or None, row_order=True)
            if n == 0:
                continue
            stamps = np.empty(n, dtype=np.int64)
            values = np.empty((n, len(names)), dtype=np.float64)
            got = self._scan_into(names, c_names, lo, hi, stamps, values)
            if got:
                yield stamps[:got], values[:got]

    def scan(self, columns: Columns = None, start: TimeLike = None, end: TimeLike = None,
             limit: int | None = None, *, on_corrupt: str = "raise"
             ) -> tuple[np.ndarray, np.ndarray]:
        """As :meth:`Reader.scan`, read a segment at a time straight into the
        arrays returned (no copy of the whole answer is ever held twice)."""
        names, c_names, _keep = self._selection(columns)
        check_on_corrupt(on_corrupt)
        check_limit(limit)
        rows = self._room(*self._range(start, end), on_corrupt)
        if limit is not None:
            rows = min(rows, int(limit))
        stamps = np.empty(rows, dtype=np.int64)
        values = np.empty((rows, len(names)), dtype=np.float64)
        pos = 0
        for lo, hi in self._pieces(start, end):
            if pos >= rows:
                break
            n = min(self._room(lo, hi, on_corrupt), rows - pos)
            if n:
                pos += self._scan_into(names, c_names, lo, hi, stamps[pos:pos + n],
                                       values[pos:pos + n], on_corrupt)
        if pos < rows:
            return stamps[:pos].copy(), values[:pos].copy()
        return stamps, values

    def __repr__(self) -> str:
        return super().__repr__().replace("<quorl.Reader", "<quorl.Reader dataset", 1)


# --- entry points taking a file or a dataset ----------------------------------------------

def open(path: PathLike, storage_options: dict[str, Any] | None = None, *,  # noqa: A001
         time_unit: str | None = None, tz: str | None = None) -> Reader:
    """Open a quorl file, or a dataset directory, for queries. A URL
    (``s3://bucket/f.qrl``, ``memory://...``, any fsspec protocol) is read in
    place, with ``storage_options`` for its file system. ``time_unit``
    ("s", "ms", "us", "ns") and ``tz`` say what the timestamps are where
    nothing records it (a plain file written before quorl recorded time, or
    one without its ``.time`` record); ``tz`` alone shows recorded instants
    in another zone."""
    if is_url(path):
        from ._publish import open_url
        return open_url(str(path), storage_options, time_unit=time_unit, tz=tz)
    local_only(path, storage_options)
    if os.path.isdir(display_path(path)):
        return DatasetReader(path, time_unit=time_unit, tz=tz)
    return _reader.open(path, time_unit=time_unit, tz=tz)


def inspect(path: PathLike, storage_options: dict[str, Any] | None = None) -> FileInfo:
    """Counts, time range, error bound and columns of a file (from its header
    and index) or of a dataset directory (a :class:`DatasetInfo`); a URL's
    object is read in place (its tail and head)."""
    if is_url(path):
        with open(path, storage_options) as r:
            return r.info
    local_only(path, storage_options)
    if os.path.isdir(display_path(path)):
        return inspect_dataset(path)
    return _info.inspect(path)


def verify(path: PathLike, storage_options: dict[str, Any] | None = None) -> VerifyReport:
    """Read every block of a file, or of every segment of a dataset, and
    compare its checksum; corrupt blocks are reported, not raised. A URL's
    object is read once, block after block."""
    if is_url(path):
        from ._publish import verify_url
        return verify_url(str(path), storage_options)
    local_only(path, storage_options)
    if os.path.isdir(display_path(path)):
        return verify_dataset(path)
    return _info.verify(path)


def recover(path: PathLike, drop_damaged: bool = False) -> RecoverReport:
    """Mend what a writer that died left.

    For a file: rebuild its index and trailer from the whole blocks whose
    checksum matches, cutting the file after the last of them (a file that
    opens and checks is left as it is). For a dataset directory: seal the
    segment being written over its whole blocks and take the log's committed
    rows back. Reports the blocks and rows kept.

    Recovery never drops a committed row of a dataset unless asked to: when
    some are damaged (a log record with records after it, blocks of the
    segment being written cut off, a segment the manifest lists gone), it
    raises :class:`CorruptionError` naming the rows and their time range and
    changes nothing; with ``drop_damaged=True`` it keeps what it can, drops
    them and says so in the report.
    """
    shown = display_path(path)
    if os.path.isdir(shown):
        if not is_dataset(shown):
            raise _not_a_dataset(shown, "recover")
        opts = ffi.new("quorl_recover_opts_t *")
        opts.size = ffi.sizeof("quorl_recover_opts_t")
        opts.drop_damaged = 1 if drop_damaged else 0
        report = ffi.new("quorl_recover_report_t *")
        report.size = ffi.sizeof("quorl_recover_report_t")
        status = lib.quorl_dataset_recover(encode_path(path), opts, report)
        if status != lib.QUORL_OK:
            exc = library_error(status, f"cannot recover {shown!r}", path=shown)
            exc.rows_dropped = int(report.rows_dropped)  # type: ignore[attr-defined]
            raise exc
        info = inspect_dataset(shown)
        dropped = int(report.rows_dropped)
        span = ((int(report.dropped_ts_min), int(report.dropped_ts_max))
                if dropped or report.log_bytes_dropped else None)
        return RecoverReport(shown, True, info.blocks, int(report.rows_kept), dropped, span,
                             int(report.log_bytes_dropped))
    blocks = ffi.new("uint32_t *")
    rows = ffi.new("uint64_t *")
    kept = read_record(shown, bound_to_file=False)  # what an appending writer left
    before = record_binding(shown) if kept is not None else None
    status = lib.quorl_recover(encode_path(path), blocks, rows)
    if status != lib.QUORL_OK:
        raise library_error(status, f"cannot recover {shown!r}", path=shown)
    if kept is not None and record_binding(shown) != before:
        # Recovery mended what a writer appending to the file left: appending
        # keeps the file's kind, so its record holds for the mended file.
        write_record(shown, kept)
    return RecoverReport(shown, False, int(blocks[0]), int(rows[0]))
