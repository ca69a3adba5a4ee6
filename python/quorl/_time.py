"""What a source's timestamps are, and turning them to and from int64.

A file, dataset or store holds int64 timestamps. They are either plain
integers (any unit the caller chose, unknown to quorl) or instants: counts of
``unit`` (``"s"``, ``"ms"``, ``"us"``, ``"ns"``) since 1970-01-01 UTC, shown
in a time zone ``tz`` (None: naive date-times). :class:`TimeKind` says which;
its text form (``"int64"``, ``"datetime64[ms]"``, ``"datetime64[ns, Europe/Paris]"``)
is what a dataset's metadata and a file's time record keep.

Where a plain file (whose bytes are fixed) keeps it: a small file beside it,
``<file>.time`` (:func:`write_record`), bound to the file's index by a
checksum, so that a file changed after the record was written is never read
with a record that no longer describes it.
"""

from __future__ import annotations

import datetime as _dt
import json
import os
import re
import struct
import zlib
from typing import Any, NamedTuple

import numpy as np

from ._convert import param_error

__all__ = ["PLAIN", "Stamps", "TimeKind", "UNITS", "kind_of", "stamps"]

UNITS = ("s", "ms", "us", "ns")
PER_SECOND = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
_NS = {u: 10**9 // f for u, f in PER_SECOND.items()}  # nanoseconds per unit
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1
_TEXT = re.compile(r"^datetime64\[(s|ms|us|ns)(?:,\s*([^\]]+))?\]$")
RECORD_SUFFIX = ".time"


class TimeKind(NamedTuple):
    """Plain integers (``unit`` None) or instants in ``unit`` since 1970 UTC,
    shown in zone ``tz`` (None: naive)."""

    unit: str | None = None
    tz: str | None = None

    @property
    def instants(self) -> bool:
        return self.unit is not None

    def text(self) -> str:
        if self.unit is None:
            return "int64"
        return f"datetime64[{self.unit}]" if self.tz is None else \
            f"datetime64[{self.unit}, {self.tz}]"

    def describe(self) -> str:
        if self.unit is None:
            return "plain integers"
        zone = f" shown in {self.tz}" if self.tz else ""
        return f"date-times ({self.unit} since 1970{zone})"

    def ns_per_unit(self) -> int:
        return _NS[self.unit or "ns"]


PLAIN = TimeKind()

_NO_UNIT_HINT = ("give the unit of the timestamps: quorl.open(path, time_unit='ns') (or 's', "
                 "'ms', 'us'; tz= for a zone), or --time-unit on the command line")


def parse_text(text: Any) -> TimeKind | None:
    """The kind a text form names; None for anything else."""
    if text == "int64":
        return PLAIN
    m = _TEXT.match(text) if isinstance(text, str) else None
    if not m:
        return None
    return TimeKind(m.group(1), m.group(2).strip() if m.group(2) else None)


def zone_name(tz: Any) -> str:
    """A time zone's name ("UTC", "Europe/Paris", "+01:00"), checked to be one."""
    name = getattr(tz, "key", None) or getattr(tz, "zone", None)
    if name is None and isinstance(tz, _dt.tzinfo):
        name = tz.tzname(None) if tz.utcoffset(None) is not None else str(tz)
    if name is None:
        name = tz
    if not isinstance(name, str) or not name:
        raise param_error(f"tz must be a time zone name such as 'UTC' or 'Europe/Paris', "
                          f"not {tz!r}")
    try:
        import pandas as pd

        pd.Timestamp(0, tz=name)
    except ImportError:  # pragma: no cover - pandas is optional
        import zoneinfo

        try:
            zoneinfo.ZoneInfo(name)
        except (zoneinfo.ZoneInfoNotFoundError, ValueError):
            raise param_error(f"unknown time zone {name!r}") from None
    except Exception:
        raise param_error(f"unknown time zone {name!r}") from None
    return str(name)


def given_kind(time_unit: Any, tz: Any) -> TimeKind | None:
    """The kind ``time_unit=`` and ``tz=`` name; None when neither is given."""
    if time_unit is None and tz is None:
        return None
    if time_unit is None:
        raise param_error("tz= needs time_unit= ('s', 'ms', 'us' or 'ns'): a zone is for "
                          "instants, not plain integers")
    if time_unit == "int64":
        if tz is not None:
            raise param_error("tz= does not apply to plain integer timestamps")
        return PLAIN
    if time_unit not in UNITS:
        raise param_error(f"time_unit must be one of {list(UNITS)} (or 'int64' for plain "
                          f"integers), not {time_unit!r}")
    return TimeKind(time_unit, None if tz is None else zone_name(tz))


class Stamps(NamedTuple):
    """Timestamps as int64 with the kind they came as."""

    values: np.ndarray
    kind: TimeKind


def _unit_of(dtype: np.dtype) -> str:
    unit = np.datetime_data(dtype)[0]
    if unit in UNITS:
        return unit
    # Days, hours, minutes and coarser count whole seconds; finer units than
    # nanoseconds are kept to the nanosecond.
    return "s" if unit in ("Y", "M", "W", "D", "h", "m") else "ns"


def stamps(timestamps: Any) -> Stamps:
    """Timestamps given to a writer, store or dataset: a 1-D C-contiguous int64
    array and what they are. Date-times become nanoseconds since 1970 (the
    unit a source takes unless its ``time_unit`` says otherwise) and keep
    their zone."""
    given = _given(timestamps)
    if given.kind.instants and given.kind.unit != "ns":
        ns = TimeKind("ns", given.kind.tz)
        return Stamps(convert(given, ns, "nanoseconds since 1970"), ns)
    return given


def _given(timestamps: Any) -> Stamps:
    """Timestamps as given: date-times in their own unit."""
    if isinstance(timestamps, Stamps):
        return timestamps
    dtype = getattr(timestamps, "dtype", None)
    tz = getattr(dtype, "tz", None)
    if tz is not None:  # pandas, tz-aware: UTC instants in the dtype's unit
        import pandas as pd

        idx = pd.DatetimeIndex(timestamps)
        if idx.hasnans:
            raise param_error("timestamps contain NaT")
        unit = idx.unit if idx.unit in UNITS else "ns"
        values = np.ascontiguousarray(idx.as_unit(unit).asi8, dtype=np.int64)
        return Stamps(values, TimeKind(unit, zone_name(tz)))
    arr = np.asarray(timestamps)
    if arr.ndim != 1:
        raise param_error(f"timestamps must be 1-D, not of shape {arr.shape}")
    if arr.dtype.kind == "M":
        if np.isnat(arr).any():
            raise param_error("timestamps contain NaT")
        unit = _unit_of(arr.dtype)
        return Stamps(np.ascontiguousarray(arr.astype(f"datetime64[{unit}]").view(np.int64)),
                      TimeKind(unit))
    if arr.dtype.kind == "u":
        if arr.size and arr.max() > _INT64_MAX:
            raise param_error("timestamps do not fit in signed 64 bits")
    elif arr.dtype.kind != "i" and arr.size:  # [] comes as float64: no rows, no type
        if arr.dtype.kind == "O" and arr.size and isinstance(arr[0], (_dt.date, str)):
            return _given(np.array(arr, dtype="datetime64[ns]"))
        raise TypeError(f"timestamps must be integers or datetime64, not {arr.dtype}")
    return Stamps(np.ascontiguousarray(arr, dtype=np.int64), PLAIN)


def one(value: Any) -> Stamps:
    """A single timestamp as :func:`stamps` takes an array of them."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("a timestamp must be an integer or a date-time, not a bool")
    if isinstance(value, (int, np.integer)):
        return stamps(np.array([int(value)], dtype=np.int64))
    if isinstance(value, np.datetime64):
        return stamps(np.array([value]))
    if isinstance(value, (_dt.datetime, _dt.date, str)):
        unit = "ns"
        tz = None
        if isinstance(value, _dt.datetime) and value.tzinfo is not None:
            tz = zone_name(value.tzinfo)
        ns = instant_ns(value, None, "timestamp")
        return Stamps(np.array([ns], dtype=np.int64), TimeKind(unit, tz))
    raise TypeError(f"a timestamp must be an integer or a date-time, not {type(value).__name__}")


def convert(given: Stamps, kind: TimeKind, where: str, declared: bool = False) -> np.ndarray:
    """``given`` as the int64 of a source holding ``kind``: instants change
    unit exactly (a value finer than the source's unit, or one that does not
    fit, is refused); plain integers and instants are not mixed, except plain
    integers given to a writer whose ``time_unit`` was ``declared``."""
    if given.kind.instants != kind.instants:
        if declared and not given.kind.instants:
            return given.values
        hint = "" if kind.instants else ("; if its integers are instants, give time_unit= "
                                         "(e.g. 'ns') where it is opened")
        raise param_error(f"timestamps are {given.kind.describe()}, but {where} holds "
                          f"{kind.describe()}; the two are not mixed (nothing was "
                          f"written){hint}")
    if not kind.instants or given.kind.unit == kind.unit:
        return given.values
    src, dst = given.kind.ns_per_unit(), kind.ns_per_unit()
    v = given.values
    if src > dst:  # to a finer unit: multiply, within int64
        f = src // dst
        if v.size and (v.max() > _INT64_MAX // f or v.min() < _INT64_MIN // f):
            raise param_error(f"timestamps do not fit in 64 bits as {kind.unit} since 1970")
        return np.ascontiguousarray(v * np.int64(f))
    f = dst // src
    if v.size and np.any(v % np.int64(f)):
        raise param_error(f"timestamps carry time finer than the {kind.unit} {where} holds "
                          f"(nothing was written)")
    return np.ascontiguousarray(v // np.int64(f))


def instant_ns(value: Any, tz: str | None, what: str) -> int:
    """A date-time (text, ``datetime``, ``date``, ``datetime64``, pandas
    Timestamp) as nanoseconds since 1970 UTC; one without a zone is read in
    ``tz`` (UTC when None), as pandas reads a naive bound on a zoned index."""
    try:
        import pandas as pd
    except ImportError:  # pragma: no cover - pandas is optional
        pd = None
    if pd is not None:
        try:
            t = pd.Timestamp(value.strip() if isinstance(value, str) else value)
        except (ValueError, TypeError, OverflowError):
            raise param_error(f"{what} {value!r} is not a date-time") from None
        if t is pd.NaT:
            raise param_error(f"{what} is NaT")
        if t.tz is None and tz is not None:
            try:
                t = t.tz_localize(tz)
            except Exception as e:  # a time a DST change skips or repeats
                raise param_error(f"{what} {value!r} is not one instant in {tz}: {e}") from None
        return int(t.value)
    from ._convert import time_value

    return time_value(value, what)  # pragma: no cover


def bound(value: Any, kind: TimeKind | None, what: str, side: str) -> int:
    """A time bound as the int64 a source of ``kind`` holds. Integers are
    taken as they are; a date-time over instants becomes the source's unit
    (``side`` "start" rounds up, "end" down: a bound between two ticks of
    the unit keeps exactly the rows that lie in the range); over plain
    integers a date-time is refused, saying how to give a unit. ``kind``
    None keeps the old reading: a date-time is nanoseconds since 1970."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be an integer or a date-time, not a bool")
    if isinstance(value, (int, np.integer)):
        v = int(value)
        if not _INT64_MIN <= v <= _INT64_MAX:
            raise param_error(f"{what} {v} does not fit in 64 bits")
        return v
    if kind is None:
        from ._convert import time_value

        return time_value(value, what)
    if not kind.instants:
        raise param_error(f"{what} {value!r} is a date-time, but the timestamps are plain "
                          f"integers of no known unit: give {what} as an integer, or "
                          + _NO_UNIT_HINT)
    if not isinstance(value, (_dt.date, np.datetime64, str)) and not hasattr(value, "asm8"):
        raise TypeError(f"{what} must be an integer or a date-time, not {type(value).__name__}")
    ns = instant_ns(value, kind.tz, what)
    f = kind.ns_per_unit()
    return -((-ns) // f) if side == "start" else ns // f


def refuse_interval(kind: TimeKind | None, what: str) -> None:
    """Raise when a time interval is asked of timestamps of no known unit."""
    if kind is not None and not kind.instants:
        raise param_error(f"{what} is a time interval, but the timestamps are plain integers "
                          f"of no known unit: give an integer width in their unit, or "
                          + _NO_UNIT_HINT)


def to_datetime64_ns(values: np.ndarray, kind: TimeKind) -> np.ndarray:
    """Instants as datetime64[ns] (UTC), refusing those a nanosecond count
    cannot hold (before 1677 or after 2262)."""
    f = kind.ns_per_unit()
    if f != 1 and values.size and (values.max() > _INT64_MAX // f
                                   or values.min() < _INT64_MIN // f + 1):
        raise param_error("timestamps lie outside what nanoseconds since 1970 can hold "
                          "(years 1677..2262) and cannot be given as datetime64[ns]")
    return (values * np.int64(f) if f != 1 else values).view("datetime64[ns]")


def pandas_index(values: np.ndarray, kind: TimeKind, name: str = "timestamp") -> Any:
    """The index of a frame of rows: int64 for plain integers, else
    ``datetime64[ns, tz]`` (naive when the kind has no zone)."""
    import pandas as pd

    if not kind.instants:
        return pd.Index(values, name=name)
    idx = pd.DatetimeIndex(to_datetime64_ns(values, kind), name=name)
    if kind.tz is not None:
        idx = idx.tz_localize("UTC").tz_convert(kind.tz)
    return idx


def shown_times(values: np.ndarray, kind: TimeKind) -> list[Any]:
    """Timestamps for people: ISO 8601 date-times for instants (with the
    zone's offset), the integers themselves otherwise."""
    if not kind.instants:
        return values.tolist()
    try:
        return [t.isoformat() for t in pandas_index(values, kind)]
    except (ImportError, ValueError):
        return values.tolist()


def arrow_type(pa: Any, kind: TimeKind) -> Any:
    """``timestamp[unit, tz]`` for instants, int64 for plain integers."""
    if not kind.instants:
        return pa.int64()
    return pa.timestamp(kind.unit, tz=kind.tz)


def arrow_stamps(pa: Any, col: Any) -> Stamps:
    """An Arrow timestamp or integer column as :class:`Stamps`."""
    if pa.types.is_timestamp(col.type):
        values = np.asarray(col.cast(pa.int64()).to_numpy(), dtype=np.int64)
        unit = col.type.unit
        return stamps(Stamps(np.ascontiguousarray(values), TimeKind(unit, col.type.tz)))
    return stamps(col.to_numpy())


class TimeHolder:
    """What a writer or store holds: ``_time`` (None until the first rows
    decide) and whether ``time_unit`` was ``_declared`` (plain integers are
    then taken in that unit)."""

    _time: TimeKind | None
    _declared: bool

    @property
    def time_kind(self) -> TimeKind:
        """What the timestamps are (plain integers until rows or
        ``time_unit`` say otherwise)."""
        return self._time or PLAIN

    def _as_held(self, given: Stamps, where: str) -> tuple[np.ndarray, str]:
        """Timestamps as they are held, and their kind for the order check."""
        kind = self._time or given.kind
        ts = convert(given, kind, where, self._declared)
        return ts, "datetime" if kind.instants else "int"


# --- the record beside a plain file -------------------------------------------------------

def record_path(path: str) -> str:
    return path + RECORD_SUFFIX


def record_binding(path: str) -> tuple[int, int]:
    """(file length, CRC-32 of the file from its index to its end): what the
    record is bound to. Appending, recovery and rewriting all change it."""
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        size = f.tell()
        if size < 8:
            return size, 0
        f.seek(size - 8)
        (index,) = struct.unpack("<Q", f.read(8))
        start = index if index <= size - 8 else size - 8
        f.seek(start)
        return size, zlib.crc32(f.read(size - start))


def write_record(path: str, kind: TimeKind) -> None:
    """Keep ``kind`` beside the closed file at ``path`` (replaced atomically)."""
    size, crc = record_binding(path)
    text = json.dumps({"timestamps": kind.text(), "file_bytes": size, "index_crc32": crc})
    tmp = record_path(path) + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text + "\n")
    os.replace(tmp, record_path(path))


def move_record(src: str, dst: str) -> None:
    """After a file moved from ``src`` to ``dst``: its record goes along, and
    a record left at ``dst`` by the file it replaced goes."""
    try:
        os.replace(record_path(src), record_path(dst))
    except FileNotFoundError:
        remove_record(dst)


def remove_record(path: str) -> None:
    try:
        os.remove(record_path(path))
    except FileNotFoundError:
        pass


def read_record(path: str, bound_to_file: bool = True) -> TimeKind | None:
    """The kind kept beside the file at ``path``: None when no record is
    there; a record that does not describe the file as it is now (it was
    changed since; not checked without ``bound_to_file``) or cannot be read
    raises CorruptionError."""
    from ._errors import error_for
    from ._quorl_cffi import lib

    where = record_path(path)
    try:
        with open(where, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    except OSError:
        return None
    try:
        rec = json.loads(text)
        kind = parse_text(rec["timestamps"])
        size, crc = int(rec["file_bytes"]), int(rec["index_crc32"])
    except (ValueError, KeyError, TypeError):
        kind = None
        size = crc = -1
    fix = (f"; pass time_unit= (and tz=) to quorl.open to say what the timestamps are, "
           f"or remove {where!r}")
    if kind is None:
        raise error_for(lib.QUORL_ERR_CORRUPT, f"the time record {where!r} cannot be read" + fix)
    if bound_to_file and (size, crc) != record_binding(path):
        raise error_for(lib.QUORL_ERR_CORRUPT,
                        f"the time record {where!r} does not describe {path!r} as it is now "
                        f"(the file changed after the record was written)" + fix)
    return kind


def resolve(recorded: TimeKind | None, time_unit: Any, tz: Any, where: str) -> TimeKind | None:
    """What a reader takes: the recorded kind, or the one given when nothing
    is recorded (or only plain integers, which a unit may read as instants);
    a zone given over recorded instants shows them in that zone. A unit that
    contradicts the recorded one is refused."""
    given = given_kind(time_unit, tz)
    if given is None:
        return recorded
    if recorded is None or not recorded.instants:
        return given
    if given.instants and given.unit != recorded.unit:
        raise param_error(f"time_unit={given.unit!r}, but {where} records "
                          f"{recorded.describe()}")
    if not given.instants:
        raise param_error(f"time_unit='int64', but {where} records {recorded.describe()}")
    return TimeKind(recorded.unit, given.tz or recorded.tz)


def kind_of(source: Any) -> TimeKind:
    """The kind a reader, store or view holds (plain integers when unknown)."""
    return getattr(source, "_time", None) or PLAIN
