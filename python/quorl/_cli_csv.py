"""CSV for ``quorl import`` and ``quorl export`` through pyarrow's streaming
reader and writer, when pyarrow is installed.

The command's own line-by-line path (the csv module) stays the reference:
the fast reader takes only what it converts exactly as that path does (the
same missing-value words, the same numbers and date-times), and gives up
(:class:`NotFast`) on anything else (a cell it cannot convert, a row of the
wrong length, an empty timestamp, rows out of time order), so that the
line-by-line path runs instead and names the line at fault.
"""

from __future__ import annotations

import io
import queue
import threading
from collections.abc import Iterator, Sequence
from types import ModuleType
from typing import Any, TypeVar

import numpy as np

BLOCK_BYTES = 1 << 24  # bytes of CSV the reader parses at a time
WRITE_ROWS = 1 << 18  # rows the writer formats at a time


T = TypeVar("T")


class NotFast(Exception):
    """The input needs the line-by-line path."""


def arrow() -> ModuleType | None:
    """pyarrow, with its csv and compute modules loaded; None without it."""
    try:
        import pyarrow
        import pyarrow.compute  # noqa: F401
        import pyarrow.csv  # noqa: F401
    except ImportError:
        return None
    return pyarrow


def read_rows(src: str, header: Sequence[str], ti: int, vi: Sequence[int], kind: str,
              missing: Sequence[str]) -> Iterator[tuple[np.ndarray, np.ndarray, int]]:
    """(timestamps, values of shape (rows, len(vi)), bytes of ``src`` read so
    far) for each block of rows after the header line; NotFast where the
    line-by-line path must take over (also before the first block, for a
    header pyarrow would read otherwise)."""
    pa = arrow()
    if pa is None or len(set(header)) != len(header) or any(
            "\n" in h or "\r" in h for h in header):
        raise NotFast
    csv, pc = pa.csv, pa.compute
    time_name = header[ti]
    names = [header[i] for i in vi]
    types = {n: pa.float64() for n in names}
    types[time_name] = pa.int64() if kind == "int" else pa.timestamp("ns")
    read = csv.ReadOptions(column_names=list(header), skip_rows=1, block_size=BLOCK_BYTES,
                           encoding="utf8")
    # Quoted cells may hold line ends (a text column left out, say): the
    # reader must not cut blocks inside them.
    parse = csv.ParseOptions(newlines_in_values=True)
    convert = csv.ConvertOptions(column_types=types, include_columns=[time_name, *names],
                                 null_values=list(missing), strings_can_be_null=False)
    with open(src, "rb") as f:
        try:
            reader = csv.open_csv(f, read_options=read, parse_options=parse,
                                   convert_options=convert)
            for batch in reader:
                stamps = batch.column(0)
                if stamps.null_count:
                    raise NotFast
                if kind != "int":
                    stamps = stamps.cast(pa.int64())
                values = np.empty((batch.num_rows, len(names)), dtype=np.float64)
                for j in range(len(names)):
                    column = batch.column(j + 1)
                    if column.null_count:  # missing cells: NaN
                        column = pc.fill_null(column, np.nan)
                    values[:, j] = column.to_numpy()
                yield stamps.to_numpy(), values, f.tell()
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError, UnicodeDecodeError):
            raise NotFast from None


def read_ahead(items: Iterator[T], depth: int = 2) -> Iterator[T]:
    """The items of ``items``, taken from it by a thread that stays up to
    ``depth`` items ahead, so that reading the next block overlaps the
    caller's work on this one (both leave the interpreter lock while they
    parse and write). An exception of ``items`` is raised here, in order."""
    ahead: queue.Queue[tuple[bool, Any]] = queue.Queue(maxsize=depth)
    stop = threading.Event()
    end = object()

    def put(entry: tuple[bool, Any]) -> bool:
        while not stop.is_set():
            try:
                ahead.put(entry, timeout=0.05)
                return True
            except queue.Full:
                continue
        return False

    def run() -> None:
        try:
            for item in items:
                if not put((True, item)):
                    return
            put((True, end))
        except BaseException as e:  # handed to the caller, raised there
            put((False, e))
        finally:
            close = getattr(items, "close", None)
            if close is not None:
                close()

    thread = threading.Thread(target=run, name="quorl-read-ahead", daemon=True)
    thread.start()
    try:
        while True:
            ok, item = ahead.get()
            if not ok:
                raise item
            if item is end:
                return
            yield item
    finally:
        stop.set()
        thread.join()


def write_rows(out: Any, names: Sequence[str], ts: np.ndarray, vals: np.ndarray,
               unit: str | None, rows: int = WRITE_ROWS) -> None:
    """The rows as CSV lines (no header) to the binary stream ``out``: each
    timestamp as an integer, or as an ISO 8601 date-time for a ``unit`` (the
    unit of the integers, as ``--time-unit`` takes it), each value in its
    shortest decimal that reads back to the same double (NaN as nan)."""
    pa = arrow()
    assert pa is not None
    csv = pa.csv
    fields = [f"c{j}" for j in range(len(names) + 1)]  # names of ours: the header is written apart
    schema = pa.schema([pa.field(fields[0], pa.int64() if unit is None else pa.string())]
                       + [pa.field(f, pa.float64()) for f in fields[1:]])
    options = csv.WriteOptions(include_header=False, quoting_style="none")
    with csv.CSVWriter(out, schema, write_options=options) as w:
        for lo in range(0, len(ts), rows):
            stamps = ts[lo:lo + rows]
            first = pa.array(stamps) if unit is None else iso_times(stamps, unit)
            columns = [first] + [pa.array(vals[lo:lo + rows, j]) for j in range(len(names))]
            w.write_batch(pa.record_batch(columns, schema=schema))


_PER_SECOND = {"ns": 10**9, "us": 10**6, "ms": 10**3, "s": 1}


def iso_times(ts: np.ndarray, unit: str) -> Any:
    """The strings numpy's ``datetime_as_string`` gives for ``ts`` in
    ``unit``, as an Arrow array, written as fixed-width bytes: the date of
    each distinct day by numpy, the time of day digit by digit."""
    pa = arrow()
    assert pa is not None
    per_second = _PER_SECOND[unit]
    day = 86_400 * per_second
    days, which = np.unique(np.floor_divide(ts, day), return_inverse=True)
    dates = np.datetime_as_string(days.view("datetime64[D]")).tolist()
    width = len(dates[0]) if dates else 10
    places = len(str(per_second)) - 1  # digits of the fraction of a second
    row = width + 9 + (places + 1 if places else 0)  # date, "T", hh:mm:ss, .fraction
    if (any(len(d) != width for d in dates) or len(ts) * row >= 2**31
            or (len(ts) and ts.min() == np.iinfo(np.int64).min)):  # NaT to numpy
        return pa.array(np.datetime_as_string(ts.view(f"datetime64[{unit}]")))
    out = np.empty((len(ts), row), dtype=np.uint8)
    out[:, :width] = np.frombuffer("".join(dates).encode("ascii"),
                                   dtype=np.uint8).reshape(-1, width)[which.reshape(-1)]
    tod = np.mod(ts, day)
    seconds = tod // per_second

    def put(at: int, value: np.ndarray, digits: int) -> None:
        for k in range(digits):
            out[:, at + digits - 1 - k] = value // 10**k % 10 + ord("0")

    out[:, width] = ord("T")
    put(width + 1, seconds // 3600, 2)
    out[:, width + 3] = ord(":")
    put(width + 4, seconds // 60 % 60, 2)
    out[:, width + 6] = ord(":")
    put(width + 7, seconds % 60, 2)
    if places:
        out[:, width + 9] = ord(".")
        put(width + 10, tod % per_second, places)
    offsets = np.arange(len(ts) + 1, dtype=np.int32) * np.int32(row)
    return pa.Array.from_buffers(pa.string(), len(ts),
                                 [None, pa.py_buffer(offsets), pa.py_buffer(out)])


def header_line(names: Sequence[str]) -> bytes:
    """The header line, quoted as the csv module quotes it."""
    import csv

    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerow(names)
    return text.getvalue().encode("utf-8")
