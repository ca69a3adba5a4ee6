"""The ``quorl`` command: look into, check, query, import and export files.

Data goes to standard output, diagnostics to standard error. Exit status:
0 on success, 1 on an error, 2 on a usage error; ``verify`` exits 0 when every
block verifies, 1 when some are corrupt or unreadable, and 2 when the file
cannot be read at all.
"""

from __future__ import annotations

import argparse
import csv
import itertools
import json
import math
import os
import re
import sys
import tempfile
import time
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from functools import partial
from typing import Any, NamedTuple, TextIO

import numpy as np

import quorl

from ._cli_csv import NotFast, arrow, header_line, read_ahead, read_rows, write_rows
from ._cli_dataset import (
    ImportTooLong,
    cmd_publish,
    cmd_recover,
    info_lines,
    note,
    publish_arguments,
    recover_arguments,
    replacing_dataset,
    segment_verify_lines,
    tree_size,
)
from ._convert import MAX_COLUMNS, MAX_ROWS, epsilon_value, time_value
from ._dataset import is_dataset
from ._plot import every_arg
from ._quorl_cffi import ffi, lib
from ._time import move_record, remove_record

_INT = re.compile(r"^\s*[-+]?\d+\s*$")
_CHUNK = 65536


class CliError(Exception):
    """A failure the command reports in one line and exits 1 for."""


class UsageError(CliError):
    """A usage mistake: reported in one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    """Usage errors in one line and exit status 2, never a traceback."""

    def error(self, message: str) -> None:  # type: ignore[override]
        sys.stderr.write(f"{self.prog}: {message}\n")
        raise SystemExit(2)


# --- times --------------------------------------------------------------------

_UNITS = {"ns": 1, "us": 1_000, "ms": 1_000_000, "s": 1_000_000_000}


def time_formatter(unit: str | None, tz: str | None = None
                   ) -> Callable[[np.ndarray], list[str]] | None:
    """How timestamps are printed: None (as integers) without a unit, else a
    function giving ISO 8601 date-times (UTC, or with the offset of ``tz``),
    for when the unit of the stored integers is known (--time-unit, or what
    the file or dataset records)."""
    if unit is None:
        return None
    if unit not in _UNITS:
        raise UsageError(f"--time-unit must be one of {', '.join(_UNITS)}, not {unit!r}")
    if tz is not None:
        from ._time import TimeKind, shown_times

        def zoned(ts: np.ndarray) -> list[str]:
            return [str(t) for t in shown_times(np.asarray(ts, dtype=np.int64),
                                                TimeKind(unit, tz))]
        return zoned

    def iso(ts: np.ndarray) -> list[str]:
        stamps = np.asarray(ts, dtype=np.int64).view(f"datetime64[{unit}]")
        return np.datetime_as_string(stamps).tolist()
    return iso


def parse_time(text: str) -> Any:
    """A time bound: an integer, or an ISO date-time kept as text (turned into
    the file's unit by _bound once --time-unit is known)."""
    if _INT.match(text):
        return int(text)
    try:
        time_value(text)
    except (ValueError, quorl.Error):
        raise argparse.ArgumentTypeError(
            f"{text!r} is neither an integer nor an ISO date-time") from None
    return text.strip()


def _bound(value: Any, unit: str | None) -> Any:
    """A bound in the file's unit: ISO text is nanoseconds since 1970, divided
    down to the --time-unit when one is given."""
    if isinstance(value, str):
        ns = time_value(value)
        return ns // _UNITS[unit] if unit else ns
    return value


def _range(args: argparse.Namespace, r: Any = None) -> tuple[Any, Any]:
    """--start and --end in the unit of the reader ``r``'s timestamps: ISO
    text read as its recorded kind says (refused over plain integers without
    --time-unit); an integer over recorded date-times needs --time-unit to
    say it is in their unit (else 1000 would be a nanosecond after 1970)."""
    unit = getattr(args, "time_unit", None)
    if r is None:
        return (_bound(getattr(args, "start", None), unit),
                _bound(getattr(args, "end", None), unit))
    from ._time import bound

    kind = r.time_kind
    out = []
    for side in ("start", "end"):
        value = getattr(args, side, None)
        if isinstance(value, int) and kind.instants and unit is None:
            raise UsageError(f"--{side} {value} is an integer, but {args.file} holds "
                             f"{kind.describe()}: give an ISO 8601 date-time (such as "
                             f"2024-06-01T00:00:00), or add --time-unit {kind.unit} to give "
                             f"integers in that unit")
        out.append(None if value is None else bound(value, kind, f"--{side}", side))
    return out[0], out[1]


def _open(args: argparse.Namespace, time_unit: str | None = None) -> Any:
    """The reader of args.file, told --time-unit (or ``time_unit``) for files
    that record none."""
    return quorl.open(args.file, time_unit=getattr(args, "time_unit", None) or time_unit)


def _epsilon(text: str) -> Any:
    try:
        value = text if text == "auto" else float(text)
        epsilon_value(value, "--epsilon")
    except (ValueError, quorl.Error):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a finite number >= 0 or \"auto\"") from None
    return value


def fmt(value: float) -> str:
    """A float for people: ten significant digits."""
    return "nan" if math.isnan(value) else f"{value:.10g}"


def fmt_result(res: Any) -> str:
    if isinstance(res, str):
        return res
    return fmt(res.value) + (f" ± {res.error_bound:.3g}" if res.error_bound > 0 else "")


def print_table(header: Sequence[str] | None, rows: Iterable[Sequence[str]],
                numeric: bool = True) -> None:
    """Columns padded to their widest cell; the first column and, unless
    ``numeric``, every other one left-aligned, numbers right-aligned."""
    rows = list(rows)
    every = ([header] if header else []) + rows
    widths = [max(len(r[i]) for r in every) for i in range(len(every[0]))]
    out = sys.stdout
    if header:
        cells = (h.ljust(w) for h, w in zip(header, widths, strict=True))
        out.write("  ".join(cells).rstrip() + "\n")
    for r in rows:
        rest = [c.rjust(w) if numeric else c.ljust(w)
                for c, w in zip(r[1:], widths[1:], strict=True)]
        out.write("  ".join([r[0].ljust(widths[0])] + rest).rstrip() + "\n")


def _try(query: Callable[[], Any]) -> Any:
    """A query's answer, or a short word when it has none to give."""
    try:
        return query()
    except quorl.NotFoundError:
        return "-"
    except quorl.UnsupportedError:
        return "n/a"


# --- info, verify, stats ------------------------------------------------------

def _codec_name(codec: int) -> str:
    """The library's name of a block codec, or its number when it has none."""
    name = lib.quorl_codec_name(codec)
    return str(codec) if name == ffi.NULL else ffi.string(name).decode()


def cmd_info(args: argparse.Namespace) -> int:
    times = time_formatter(*_shown_time(args))
    with quorl.open(args.file) as r:
        i = r.info
        values = i.rows * len(i.columns)
        per_value = f" ({i.size / values:.2f} bytes per value)" if values else ""
        span = _stamps(np.array([i.ts_min, i.ts_max], dtype=np.int64), times)
        print_table(None, [
            ["file", i.path],
            ["size", f"{i.size:,} bytes{per_value}"],
            ["rows", f"{i.rows:,} in {i.blocks} blocks"],
            ["time", f"{span[0]} .. {span[1]}" if i.rows else "-"],
            ["epsilon", fmt(i.epsilon)],
            ["columns", str(len(i.columns))],
        ] + info_lines(i), numeric=False)
        print()
        estimate, detail = getattr(args, "estimate", False), getattr(args, "detail", False)
        rows = []
        for c in i.columns:
            lo, hi = _try(partial(r.min, c.name)), _try(partial(r.max, c.name))
            bound = next((x.error_bound for x in (lo, hi) if not isinstance(x, str)), None)
            # What the column's block entries take, read from the blocks.
            counts, stored, unread = r.codec_usage(c.name)
            row = [c.name, lo if isinstance(lo, str) else fmt(lo.value),
                   hi if isinstance(hi, str) else fmt(hi.value),
                   "-" if bound is None else f"{bound:.3g}", "exact" if c.exact else "lossy",
                   f"{stored:,}" + (f" (+{unread} blocks unread)" if unread else "")]
            if estimate:
                row.append(f"{c.compressed_bytes:,}")
            if detail:
                row.append(", ".join(f"{_codec_name(k)} {n}" for k, n in sorted(counts.items()))
                           + (f", {unread} unreadable" if unread else ""))
            rows.append(row)
        header = ["column", "min", "max", "error bound", "storage", "bytes"]
        if estimate:
            header.append("estimated bytes")
        if detail:
            header.append("codecs (blocks)")
        print_table(header, rows)
    return 0


def cmd_verify(args: argparse.Namespace) -> int:
    try:
        report = quorl.verify(args.file)
        lines = segment_verify_lines(args.file) if os.path.isdir(args.file) else []
    except (quorl.Error, OSError) as e:  # nothing of it can be read: 2, not 1
        print(f"quorl: {e}", file=sys.stderr)
        return 2
    unread = report.blocks - report.blocks_verified
    print(f"{report.path}: {report.blocks} blocks, {report.blocks_verified} verified, "
          f"{report.blocks_corrupt} corrupt" + (f", {unread} unreadable" if unread else ""))
    for line in lines:
        print(line)
    if not report.ok:
        print(f"quorl: {report.path} has damaged blocks", file=sys.stderr)
    return 0 if report.ok else 1


def cmd_stats(args: argparse.Namespace) -> int:
    with _open(args) as r:
        start, end = _range(args, r)
        columns = args.columns or list(r.columns)
        for c in columns:
            if c not in r.columns:
                raise CliError(f"no column {c!r} in {args.file} (columns: {list(r.columns)})")
        if getattr(args, "every", None) is not None:
            return _stats_every(r, columns, args)
        order = bool(getattr(args, "row_order", False))
        count = r.count(start, end, row_order=order)
        times = time_formatter(*_shown_time(args))
        shown = [None if b is None else _stamps(np.array([b], dtype=np.int64), times)[0]
                 for b in (start, end)]
        span = "" if start is None and end is None else \
            f" in [{shown[0] if start is not None else '-inf'}, " \
            f"{shown[1] if end is not None else '+inf'}]"
        print(f"count: {count:,} rows{span}")
        rows = []
        for c in columns:
            q = [_try(partial(f, c, start, end, row_order=order))
                 for f in (r.mean, r.min, r.max, r.var)]
            algebraic = q[0].pct_algebraic if not isinstance(q[0], str) else None
            row = [c] + [fmt_result(x) for x in q] + [
                "-" if algebraic is None else f"{algebraic:.0f}%"]
            if args.nan:
                _, vals = r.scan([c], start, end, on_corrupt=_corrupt_mode(args))
                row.append(f"{int(np.isnan(vals).sum()):,}")
            rows.append(row)
        header = ["column", "mean", "min", "max", "variance", "from models"]
        print_table(header + (["NaN"] if args.nan else []), rows)
    return 0


def _stats_every(r: quorl.Reader, columns: Sequence[str], args: argparse.Namespace) -> int:
    from ._plot import bucket_table

    for i, c in enumerate(columns):
        start, end = _range(args, r)
        res = r.resample(c, args.every, how=("count", "mean", "min", "max", "var"),
                         start=start, end=end,
                         row_order=bool(getattr(args, "row_order", False)))
        print(f"{'' if i == 0 else chr(10)}{c} every {args.every}:")
        header, rows = bucket_table(res)
        print_table(header, rows)
    return 0


def cmd_plot(args: argparse.Namespace) -> int:
    from ._plot import plot

    check_output(args.output, [args.file])
    # --datetime: plain integers are nanoseconds since 1970.
    with _open(args, "ns" if args.datetime else None) as r:
        if args.column not in r.columns:
            raise CliError(f"no column {args.column!r} in {args.file} "
                           f"(columns: {list(r.columns)})")
        start, end = _range(args, r)
        n = plot(r, args.column, args.every, start, end, args.output, pixels=args.pixels)
    print(f"wrote {args.output} ({n:,} buckets)", file=sys.stderr)
    return 0


# --- head, cat, export --------------------------------------------------------

_Times = Callable[[np.ndarray], list[str]] | None


def _stamps(ts: np.ndarray, times: _Times) -> list[Any]:
    return ts.tolist() if times is None else times(ts)


def _write_table(names: Sequence[str], ts: np.ndarray, vals: np.ndarray, out: TextIO,
                 times: _Times = None, time_name: str = "timestamp") -> None:
    ends = _stamps(np.concatenate([ts[:1], ts[-1:]]), times)
    wt = max([len(time_name)] + [len(str(t)) for t in ends])
    widths = [max(len(n), 12) for n in names]
    cells = [n.rjust(w) for n, w in zip(names, widths, strict=True)]
    out.write("  ".join([time_name.rjust(wt)] + cells) + "\n")
    for start in range(0, len(ts), _CHUNK):
        lines = []
        for t, row in zip(_stamps(ts[start:start + _CHUNK], times),
                          vals[start:start + _CHUNK].tolist(), strict=True):
            lines.append("  ".join([str(t).rjust(wt)]
                                   + [fmt(v).rjust(w) for v, w in zip(row, widths, strict=True)]))
        out.write("\n".join(lines) + "\n")


def _write_csv(names: Sequence[str], ts: np.ndarray, vals: np.ndarray, out: TextIO,
               times: _Times = None, time_name: str = "timestamp") -> None:
    w = csv.writer(out, lineterminator="\n")
    w.writerow([time_name, *names])
    for start in range(0, len(ts), _CHUNK):
        w.writerows([t, *row] for t, row in zip(_stamps(ts[start:start + _CHUNK], times),
                                                 vals[start:start + _CHUNK].tolist(), strict=True))


def _write_json(names: Sequence[str], ts: np.ndarray, vals: np.ndarray, out: TextIO,
                times: _Times = None, time_name: str = "timestamp") -> None:
    out.write("[")
    sep = "\n"
    for start in range(0, len(ts), _CHUNK):
        parts = []
        for t, row in zip(_stamps(ts[start:start + _CHUNK], times),
                          vals[start:start + _CHUNK].tolist(), strict=True):
            obj = {time_name: t}
            obj.update((n, None if math.isnan(v) else v) for n, v in zip(names, row, strict=True))
            parts.append(sep + json.dumps(obj, allow_nan=False))
            sep = ",\n"
        out.write("".join(parts))
    out.write("\n]\n")


_FORMATS = {"table": _write_table, "csv": _write_csv, "json": _write_json}


def _corrupt_mode(args: argparse.Namespace) -> str:
    return "skip" if getattr(args, "skip_corrupt", False) else "raise"


def _scan(args: argparse.Namespace, limit: int | None = None
          ) -> tuple[list[str], np.ndarray, np.ndarray]:
    with _open(args) as r:
        start, end = _range(args, r)
        names = list(getattr(args, "columns", None) or r.columns)
        for c in names:
            if c not in r.columns:
                raise CliError(f"no column {c!r} in {args.file} (columns: {list(r.columns)})")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            ts, vals = r.scan(names, start, end, limit=limit, on_corrupt=_corrupt_mode(args))
        for w in caught:  # one line on standard error, not a warning's two
            print(f"quorl: warning: {w.message}", file=sys.stderr)
    return names, ts, vals


def _recorded(args: argparse.Namespace, field: str) -> Any:
    """What a dataset records about its time column; for a file, what it
    records of its timestamps (``time_unit``, ``tz``)."""
    path = getattr(args, "file", None)
    if path is None:
        return None
    try:
        if not os.path.isdir(path):
            if field not in ("time_unit", "tz"):
                return None
            with quorl.open(path) as r:
                kind = r.time_kind
            return kind.unit if field == "time_unit" else kind.tz
        return getattr(quorl.inspect(path), field, None)
    except (quorl.Error, OSError):
        return None


def _time_name(args: argparse.Namespace) -> str:
    return getattr(args, "time_name", None) or _recorded(args, "time_name") or "timestamp"


def _time_unit(args: argparse.Namespace) -> str | None:
    """--time-unit, else the unit a file or dataset records."""
    return getattr(args, "time_unit", None) or _recorded(args, "time_unit")


def _shown_time(args: argparse.Namespace) -> tuple[str | None, str | None]:
    """The unit and zone timestamps are printed in: --time-unit (in UTC), else
    what the file or dataset records."""
    if getattr(args, "time_unit", None):
        return args.time_unit, None
    return _recorded(args, "time_unit"), _recorded(args, "tz")


def cmd_head(args: argparse.Namespace) -> int:
    if args.n < 0:
        raise UsageError("-n must not be negative")
    names, ts, vals = _scan(args, limit=args.n)
    _write_table(names, ts, vals, sys.stdout, time_formatter(*_shown_time(args)),
                 _time_name(args))
    return 0


def cmd_cat(args: argparse.Namespace) -> int:
    times = time_formatter(*_shown_time(args))
    names, ts, vals = _scan(args)
    _FORMATS[args.format](names, ts, vals, sys.stdout, times, _time_name(args))
    return 0


def _inside(path: str, folder: str) -> bool:
    return os.path.commonpath([path, folder]) == folder


def check_output(output: str, inputs: Sequence[str] = (), *, creates_dataset: bool = False
                 ) -> None:
    """Refuse, before anything is read or written, an output whose directory
    does not exist, an output that is one of the command's inputs (by any
    name: links and symbolic links included), that lies inside an input
    directory, or that lies inside a dataset directory (one holding
    quorl.dataset) other than the one the command creates at ``output``
    itself (``creates_dataset``)."""
    parent = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(parent):
        why = "is not a directory" if os.path.exists(parent) else "does not exist"
        raise CliError(f"cannot write {output}: the directory {parent} {why}")
    real = os.path.realpath(output)
    for src in inputs:
        src_real = os.path.realpath(src)
        try:
            same = os.path.samefile(src, output)
        except OSError:
            same = src_real == real
        if same:
            raise UsageError(f"{output} is the input {src}: refusing to write over it")
        if os.path.isdir(src_real) and _inside(real, src_real):
            raise UsageError(f"{output} lies inside the input {src}: refusing to write there")
        if creates_dataset and _inside(src_real, real):
            raise UsageError(f"the input {src} lies inside {output}, which the command "
                             f"would replace: refusing")
    folder = os.path.dirname(real) if creates_dataset else real
    while True:
        if is_dataset(folder):
            raise UsageError(f"{output} lies inside the dataset {folder}: refusing to write "
                             f"there (a dataset's directory holds its own files only)")
        parent = os.path.dirname(folder)
        if parent == folder:
            return
        folder = parent


def cmd_export(args: argparse.Namespace) -> int:
    if args.csv != "-":
        check_output(args.csv, [args.file])
    unit = _time_unit(args)
    times = time_formatter(unit)
    names, ts, vals = _scan(args)
    time_name = _time_name(args)

    def fast(out: Any) -> None:  # through pyarrow, to a binary stream
        out.write(header_line([time_name, *names]))
        write_rows(out, names, ts, vals, unit)

    if args.csv == "-":
        if arrow() is None:
            _write_csv(names, ts, vals, sys.stdout, times, time_name)
        else:
            sys.stdout.flush()
            fast(sys.stdout.buffer)
            sys.stdout.buffer.flush()
    else:
        with _replacing(args.csv) as tmp:
            if arrow() is None:
                with open(tmp, "w", newline="", encoding="utf-8") as f:
                    _write_csv(names, ts, vals, f, times, time_name)
            else:
                with open(tmp, "wb") as out:
                    fast(out)
    print(f"exported {len(ts):,} rows of {len(names)} columns to {args.csv}", file=sys.stderr)
    return 0


class _replacing:
    """A temporary path beside ``target`` that replaces it on success and is
    removed on failure, so that no half-written file is ever left at ``target``."""

    def __init__(self, target: str) -> None:
        self.target = target

    def __enter__(self) -> str:
        folder = os.path.dirname(os.path.abspath(self.target))
        fd, self.tmp = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(self.target)}.",
                                        suffix=".part")
        os.close(fd)
        return self.tmp

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is None:
            # mkstemp makes the file 0600; the result gets what a plain
            # create would give: 0666 less the umask.
            mask = os.umask(0)
            os.umask(mask)
            os.chmod(self.tmp, 0o666 & ~mask)
            os.replace(self.tmp, self.target)
            move_record(self.tmp, self.target)  # a file's time record goes with it
        else:
            if os.path.exists(self.tmp):
                os.remove(self.tmp)
            remove_record(self.tmp)


# --- import -------------------------------------------------------------------

class Progress:
    """A progress bar on standard error, shown only on a terminal and only
    once the work has taken more than half a second."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total = max(total, 1)
        self.enabled = enabled and sys.stderr.isatty()
        self.start = time.monotonic()
        self.shown = False

    def update(self, done: int, rows: int) -> None:
        if not self.enabled:
            return
        elapsed = time.monotonic() - self.start
        if elapsed < 0.5 and not self.shown:
            return
        self.shown = True
        share = min(done / self.total, 1.0)
        bar = "#" * int(share * 30)
        sys.stderr.write(f"\rimport [{bar:<30}] {share * 100:5.1f}%  {rows:,} rows  "
                         f"{elapsed:.1f}s")
        sys.stderr.flush()

    def finish(self) -> None:
        if self.shown:
            sys.stderr.write("\n")


def _counting(lines: Iterable[str], counter: list[int]) -> Iterator[str]:
    for line in lines:
        counter[0] += len(line)
        yield line


def _parse_column_epsilons(items: Sequence[str], names: Sequence[str]
                           ) -> dict[str, float | str]:
    out: dict[str, float | str] = {}
    for item in items:
        name, sep, value = item.rpartition("=")
        if not sep or not name:
            raise UsageError(f"--column-epsilon takes NAME=E, not {item!r}")
        if name not in names:
            raise UsageError(f"--column-epsilon names unknown column {name!r}")
        try:
            out[name] = value if value == "auto" else float(value)
            epsilon_value(out[name], f"--column-epsilon {name}")
        except (ValueError, quorl.Error):
            raise UsageError(f"--column-epsilon {item!r}: {value!r} is not a finite number "
                             f'>= 0 or "auto"') from None
    return out


_MISSING = ("", "NA", "NaN", "nan", "N/A", "null")


def _time_kind(text: str) -> str:
    return "int" if _INT.match(text) else "datetime"


def _convert_chunk(src: str, rows: list[list[str]], lines: list[int], ti: int,
                   vi: list[int], kind: str, names: Sequence[str]
                   ) -> tuple[np.ndarray, np.ndarray]:
    """Timestamps and values of a chunk of CSV rows, or a CliError naming the bad line.

    numpy converts the whole chunk at once; where it refuses, each cell is
    converted on its own, which finds the line to blame.
    """
    cells = np.array(rows, dtype=str)
    texts, stamps = cells[:, vi], cells[:, ti]
    # Empty, NA and NaN cells are missing values: NaN.
    texts = np.where(np.isin(np.char.strip(texts), _MISSING), "nan", texts)
    try:
        values = texts.astype(np.float64)
    except ValueError:
        values = np.empty(texts.shape)
        for k, row in enumerate(texts.tolist()):
            for j, (name, cell) in enumerate(zip(names, row, strict=True)):
                try:
                    values[k, j] = float(cell)
                except ValueError:
                    raise CliError(f"{src}:{lines[k]}: {cell!r} in column {name!r} "
                                   f"is not a number") from None
    unit = np.int64 if kind == "int" else "datetime64[ns]"
    try:
        t = stamps.astype(unit).view(np.int64)
    except (ValueError, OverflowError):
        t = np.empty(len(stamps), dtype=np.int64)
        for k, cell in enumerate(stamps.tolist()):
            try:
                t[k] = (int(cell) if kind == "int"
                        else np.datetime64(cell.strip(), "ns").astype(np.int64))
            except (ValueError, OverflowError):
                what = "an integer" if kind == "int" else "an ISO date-time"
                raise CliError(f"{src}:{lines[k]}: timestamp {cell!r} is not {what} "
                               f"(as on the first data line)") from None
    nat = t == np.iinfo(np.int64).min
    if kind == "datetime" and nat.any():
        raise CliError(f"{src}:{lines[int(np.argmax(nat))]}: timestamp is empty or NaT")
    return t, values


def cmd_import(args: argparse.Namespace) -> int:
    # A file may become a dataset on the way (too many rows): refuse what
    # either would write over.
    check_output(args.file, [args.csv], creates_dataset=True)
    if not args.dataset:
        check_output(args.file, [args.csv])
    plan = _import_plan(args)
    if plan.kind is not None:
        try:
            return _import(args, plan, fast=True)
        except NotFast:
            pass  # the line-by-line path takes it, and names a line at fault
    return _import(args, plan, fast=False)


class _Plan(NamedTuple):
    """What an import takes from its input's header and first line."""

    header: list[str]
    ti: int  # the time column's position
    vi: list[int]  # the value columns' positions
    names: list[str]
    column_epsilon: dict[str, float | str]
    kind: str | None  # "int" or "datetime" timestamps; None: no data line


# Rows an import holds before it writes, to learn whether they fit in a file
# (else it writes a dataset) without writing them twice: up to this many bytes.
_LOOKAHEAD_BYTES = 1 << 28


def _import(args: argparse.Namespace, plan: _Plan, fast: bool) -> int:
    """Import through the fast reader or the line-by-line one: into a file
    when the rows fit in one, else into a dataset."""
    def rows() -> _Rows:
        if not fast:
            return _csv_rows(args.csv, plan)
        return ((t, v, done, None) for t, v, done in
                read_ahead(read_rows(args.csv, plan.header, plan.ti, plan.vi,
                                     plan.kind or "int", _MISSING)))

    def too_long() -> None:
        note(f"{args.csv} holds more than {MAX_ROWS:,} rows, more than a file takes: "
             f"writing a dataset (a directory) at {args.file}")

    if args.dataset:
        return _import_rows(args, plan, rows(), dataset=True)
    source = rows()
    held: list[Any] = []
    count = size = 0
    for item in source:
        held.append(item)
        count += len(item[0])
        size += item[0].nbytes + item[1].nbytes
        if count > MAX_ROWS or size > _LOOKAHEAD_BYTES:
            break
    if count > MAX_ROWS:
        too_long()
        return _import_rows(args, plan, itertools.chain(held, source), dataset=True)
    try:
        return _import_rows(args, plan, itertools.chain(held, source), dataset=False)
    except ImportTooLong:
        too_long()
    held.clear()
    getattr(source, "close", lambda: None)()  # ends the reading ahead of it
    return _import_rows(args, plan, rows(), dataset=True)


def _import_plan(args: argparse.Namespace) -> _Plan:
    src = args.csv
    try:
        f = open(src, newline="", encoding="utf-8-sig")
    except OSError as e:
        raise CliError(f"cannot read {src}: {e.strerror}") from None
    with f:
        reader = csv.reader(f)
        try:
            header = next(reader, None)
            if not header:
                raise CliError(f"{src}: no header line")
            first = next((row for row in reader if row), None)
        except csv.Error as e:
            raise CliError(f"{src}:{reader.line_num}: {e}") from None
    if args.time_column not in header:
        raise CliError(f"{src}: no column {args.time_column!r} in the header {header}")
    ti = header.index(args.time_column)
    for opt, listed in (("--columns", args.columns), ("--skip", args.skip)):
        unknown = [c for c in listed or () if c not in header]
        if unknown:
            raise UsageError(f"{opt} names columns not in {src}'s header: {unknown}")
    vi = [i for i in range(len(header)) if i != ti
          and (not args.columns or header[i] in args.columns)
          and header[i] not in (args.skip or ())]
    names = [header[i] for i in vi]
    if not 1 <= len(names) <= MAX_COLUMNS:
        raise CliError(f"{src}: a file holds 1 to {MAX_COLUMNS} value columns, "
                       f"{len(names)} found")
    col_eps = _parse_column_epsilons(args.column_epsilon, names)
    kind = _time_kind(first[ti]) if first and len(first) == len(header) else None
    return _Plan(header, ti, vi, names, col_eps, kind)


_Rows = Iterator[tuple[np.ndarray, np.ndarray, int, Callable[[int], CliError] | None]]


def _csv_rows(src: str, plan: _Plan) -> _Rows:
    """The line-by-line path: (timestamps, values, bytes read, a function
    naming the line of a row of the chunk) for each chunk of lines."""
    with open(src, newline="", encoding="utf-8-sig") as f:
        consumed = [0]
        reader = csv.reader(_counting(f, consumed))
        next(reader, None)  # the header
        chunk: list[list[str]] = []
        lines: list[int] = []
        width = len(plan.header)
        try:
            for row in reader:
                if not row:
                    continue
                if len(row) != width:
                    raise CliError(f"{src}:{reader.line_num}: {len(row)} fields, "
                                   f"the header has {width}")
                chunk.append(row)
                lines.append(reader.line_num)
                if len(chunk) == _CHUNK:
                    yield _csv_chunk(src, plan, chunk, lines, consumed[0])
                    chunk, lines = [], []
            if chunk:
                yield _csv_chunk(src, plan, chunk, lines, consumed[0])
        except csv.Error as e:
            raise CliError(f"{src}:{reader.line_num}: {e}") from None


def _csv_chunk(src: str, plan: _Plan, chunk: list[list[str]], lines: list[int], done: int
               ) -> tuple[np.ndarray, np.ndarray, int, Callable[[int], CliError]]:
    t, v = _convert_chunk(src, chunk, lines, plan.ti, plan.vi, plan.kind or "int", plan.names)

    def blame(row: int) -> CliError:
        return CliError(f"{src}:{lines[row]}: timestamp {chunk[row][plan.ti]!r} is below the "
                        f"one before it; rows must come in time order")
    return t, v, done, blame


def _import_rows(args: argparse.Namespace, plan: _Plan, rows: Iterable[Any],
                 dataset: bool) -> int:
    src, dst, names = args.csv, args.file, plan.names
    raw = names if args.raw else None
    compact = {None: False, "file": True}.get(args.compact, args.compact)
    progress = Progress(os.path.getsize(src), not args.no_progress)
    rows_total = 0
    with (replacing_dataset(dst) if dataset else _replacing(dst)) as tmp, \
            warnings.catch_warnings():
        warnings.simplefilter("ignore")  # what matters is reported in one line
        with (quorl.Dataset(tmp, names, mode="x", epsilon=args.epsilon,
                            column_epsilon=plan.column_epsilon, raw_columns=raw,
                            time_unit="ns" if plan.kind == "datetime" else None,
                            time_name=args.time_column,
                            compact=compact) if dataset else
              quorl.Writer(tmp, names, epsilon=args.epsilon,
                           column_epsilon=plan.column_epsilon, raw_columns=raw,
                           compact=compact,
                           time_unit="ns" if plan.kind == "datetime" else None)) as w:
            try:
                for t, v, done, blame in rows:
                    if isinstance(w, quorl.Writer) and w.rows_written + len(t) > MAX_ROWS:
                        raise ImportTooLong
                    try:
                        w.write(t, v)
                    except quorl.ParameterError as e:
                        row = getattr(e, "row", None)
                        if row is None:
                            raise
                        if blame is None:
                            raise NotFast from None  # the line-by-line path names the line
                        raise blame(row) from None
                    rows_total += len(t)
                    progress.update(done, rows_total)
            finally:
                progress.finish()
        size = tree_size(tmp)
    print(f"imported {rows_total:,} rows of {len(names)} columns into {dst} "
          f"({size:,} bytes)", file=sys.stderr)
    return 0


# --- demo ---------------------------------------------------------------------

def _section(title: str) -> None:
    print(f"\n== {title}")


def cmd_demo(args: argparse.Namespace) -> int:
    if not 1 <= args.rows <= MAX_ROWS:
        raise UsageError(f"--rows must be from 1 to {MAX_ROWS:,}, not {args.rows}")
    folder = None
    if args.output:
        check_output(args.output)
        path = args.output
    else:
        folder = tempfile.TemporaryDirectory(prefix="quorl-demo-")
        path = os.path.join(folder.name, "demo.qrl")
    try:
        _demo(path, args.rows)
    finally:
        if folder is not None:
            folder.cleanup()
    return 0


def _demo(path: str, n: int) -> None:
    rng = np.random.default_rng(7)
    ts = 1_700_000_000_000 + np.arange(n, dtype=np.int64) * 1000  # one row a second, in ms
    i = np.arange(n)
    columns = {
        "temperature": 20 + 5 * np.sin(i * 2 * np.pi / 86400) + np.sin(i / 60.0) * 0.2,
        "pressure": np.round(1013 + np.cumsum(rng.integers(-2, 3, n)) * 0.01, 2),
        "state": (i // 3600 % 4).astype(np.float64),
        "vibration": rng.normal(0, 1, n),
    }
    eps = {"temperature": 0.01, "vibration": 0.05}
    print(f"Writing {n:,} rows of {len(columns)} columns to {path}")
    print("  temperature: smooth daily wave     epsilon 0.01 (lossy within 0.01)")
    print("  pressure:    two-decimal readings  exact")
    print("  state:       four levels           exact")
    print("  vibration:   noise                 epsilon 0.05 (lossy within 0.05)")
    start = time.perf_counter()
    with quorl.Writer(path, list(columns), column_epsilon=eps) as w:
        w.write(ts, columns)
    took = time.perf_counter() - start
    size = os.path.getsize(path)
    raw = n * (len(columns) + 1) * 8
    print(f"  {took * 1000:.0f} ms, {size:,} bytes ({raw / size:.1f}x smaller than raw "
          f"64-bit values)")

    def show(title: str, fn: Callable[[], None]) -> None:
        _section(title)
        try:
            fn()
        except quorl.UnsupportedError as e:
            print(f"  (not available in this build: {e})")

    def info() -> None:
        cmd_info(argparse.Namespace(file=path, time_unit="ms", detail=False))

    def stats() -> None:
        cmd_stats(argparse.Namespace(file=path, columns=None, start=None, end=None,
                                     time_unit="ms", nan=False))

    def window() -> None:
        # An hour from a quarter into the file, or what is left of it.
        lo = n // 4
        hi = min(lo + 3600, n)
        t0, t1 = int(ts[lo]), int(ts[hi - 1])
        span = "one hour" if hi - lo == 3600 else f"{hi - lo:,} seconds"
        with quorl.open(path) as r:
            res = r.mean("temperature", t0, t1)
            exact = columns["temperature"][lo:hi].mean()
            print(f"  mean(temperature) over {span} [{t0}, {t1}]:")
            print(f"    {res.value:.6f} ± {res.error_bound} over {res.rows} rows "
                  f"(true value {exact:.6f}), {res.pct_algebraic:.0f}% from models")
            try:
                res = r.mean_where("vibration", ">", 2.0)
            except quorl.NotFoundError:
                print("  mean(vibration where > 2): no row qualifies")
                return
            print(f"  mean(vibration where > 2): {res.value:.4f} ± {res.error_bound} "
                  f"over {res.rows} qualifying rows")

    def rows() -> None:
        with quorl.open(path) as r:
            print("  first 5 rows:")
            stamps, vals = r.scan(limit=5)
            _write_table(list(r.columns), stamps, vals, sys.stdout, time_formatter("ms"))
            at = r.value_at(int(ts[n // 2]))
            print(f"  value_at({int(ts[n // 2])}):")
            for c, v, e in zip(at.columns, at.values, at.error_bounds, strict=True):
                print(f"    {c:<12} {fmt(v):>14}  ± {fmt(e)}")
            st, sv = r.downsample("temperature", 6)
            samples = zip(st.tolist(), sv.tolist(), strict=True)
            print("  downsample(temperature, 6): "
                  + ", ".join(f"{t}: {fmt(v)}" for t, v in samples))

    def check() -> None:
        cmd_verify(argparse.Namespace(file=path))

    show("info", info)
    show("stats over the whole file", stats)
    print("  (pressure and state are written without an epsilon: stored exactly, their\n"
          "   answers carry no error bound)")
    show("a bounded query", window)
    show("rows", rows)
    show("verify", check)


# --- entry point --------------------------------------------------------------

_TOP_OPTIONS = ("-h", "--help", "--version")  # the options taken before a command

def build_parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog="quorl", description="Look into, check, query, import and export quorl files.",
        epilog="Time bounds are inclusive integers in the file's unit, or ISO date-times "
               "(nanoseconds since 1970). Exit status: 0 success, 1 error, 2 usage error; "
               "verify: 0 intact, 1 damaged blocks, 2 unreadable file.")
    p.add_argument("--version", action="version", version=f"quorl {quorl.__version__}")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND",
                           parser_class=_Parser)

    def command(name: str, fn: Callable[[argparse.Namespace], int], help: str
                ) -> argparse.ArgumentParser:
        c = sub.add_parser(name, help=help, description=help)
        c.set_defaults(func=fn)
        return c

    def time_range(c: argparse.ArgumentParser) -> None:
        c.add_argument("--start", type=parse_time, help="first timestamp (inclusive)")
        c.add_argument("--end", type=parse_time, help="last timestamp (inclusive)")

    def time_unit(c: argparse.ArgumentParser) -> None:
        c.add_argument("--time-unit", choices=sorted(_UNITS),
                       help="the unit of the stored timestamps, for a file that records "
                            "none: print them as ISO 8601 date-times (UTC), read ISO bounds "
                            "in it; over recorded date-times, lets integer bounds be given "
                            "in their unit")

    def skip_corrupt(c: argparse.ArgumentParser) -> None:
        c.add_argument("--skip-corrupt", action="store_true",
                       help="leave out blocks that cannot be read (with a warning) instead "
                            "of failing")

    c = command("info", cmd_info, "header and index figures, each column's bounds and the "
                                  "bytes it takes")
    c.add_argument("file")
    c.add_argument("--detail", action="store_true",
                   help="each column's codecs and the blocks that took them")
    c.add_argument("--estimate", action="store_true",
                   help="add the estimate of each column's bytes that quorl_inspect "
                        "gives from the index's counts alone (not what it takes)")
    time_unit(c)
    c = command("verify", cmd_verify, "check every block's checksum")
    c.add_argument("file")
    c = command("stats", cmd_stats, "count, mean, min, max and variance with error bounds")
    c.add_argument("file")
    c.add_argument("-c", "--column", dest="columns", action="append", metavar="COL",
                   help="a column (repeatable; default: all)")
    c.add_argument("--nan", action="store_true", help="count the NaN values of each column")
    c.add_argument("--row-order", action="store_true",
                   help="cut every block the range touches by its rows, reading and checking "
                        "each (default: blocks wholly inside the range from their statistics, "
                        "not read; run verify to prove a file whole)")
    time_range(c)
    c.add_argument("--every", type=every_arg, metavar="INTERVAL",
                   help="one line per bucket: an integer width in the file's unit, or over "
                        "date-times an interval such as 15min or 1h or a calendar frequency "
                        "(D, W-MON, MS, ME, QS, YS)")
    time_unit(c)
    skip_corrupt(c)
    c = command("plot", cmd_plot, "draw the mean per bucket, its min-max band and its error "
                                  "bound into a PNG (needs matplotlib)")
    c.add_argument("file")
    c.add_argument("-c", "--column", required=True, metavar="COL")
    c.add_argument("-o", "--output", required=True, metavar="PNG")
    time_range(c)
    c.add_argument("--every", type=every_arg, metavar="INTERVAL",
                   help="bucket width (default: one bucket per pixel column)")
    c.add_argument("--pixels", type=int, default=1000, help="picture width (default 1000)")
    c.add_argument("--datetime", action="store_true",
                   help="plain integer timestamps are nanoseconds since 1970: a date-time "
                        "axis (date-times the file records need no flag)")
    c = command("head", cmd_head, "the first rows")
    c.add_argument("file")
    c.add_argument("-n", type=int, default=10, help="rows to show (default 10)")
    time_unit(c)
    skip_corrupt(c)
    c = command("cat", cmd_cat, "rows of a time range")
    c.add_argument("file")
    time_range(c)
    c.add_argument("-c", "--columns", nargs="+", metavar="COL", help="columns (default: all)")
    c.add_argument("-f", "--format", choices=sorted(_FORMATS), default="table")
    c.add_argument("--time-name", metavar="NAME", help="name of the time column (default "
                                                       "timestamp)")
    time_unit(c)
    skip_corrupt(c)
    c = command("import", cmd_import, "write a CSV file (with a header line) into a new file, "
                                      "or a dataset when it holds more rows than a file takes")
    c.add_argument("csv")
    c.add_argument("file")
    c.add_argument("--dataset", action="store_true",
                   help="write a dataset (a directory of files) whatever the rows")
    c.add_argument("--time-column", required=True, metavar="NAME",
                   help="the column of timestamps (integers or ISO date-times)")
    c.add_argument("--epsilon", type=_epsilon, default=0.0,
                   help="absolute error bound that makes every column lossy; 0 (the "
                        "default) stores columns exactly, 'auto' derives a tolerance")
    c.add_argument("--column-epsilon", action="append", default=[], metavar="NAME=E",
                   help="error bound of one column, 0 to keep it exact (repeatable)")
    c.add_argument("--columns", nargs="+", metavar="COL", help="import only these columns")
    c.add_argument("--skip", nargs="+", metavar="COL", help="leave these columns out")
    c.add_argument("--raw", action="store_true", help="store every column uncompressed")
    c.add_argument("--compact", nargs="?", const="file", choices=("file", "portable"),
                   help="give each block of each column its smallest encoding within the "
                        "column's bound: 'file' (the default) writes the compact file "
                        "format, smallest, which quorl builds without it cannot open; "
                        "'portable' keeps the plain format every reader reads")
    c.add_argument("--no-progress", action="store_true", help="no progress bar")
    c = command("export", cmd_export, "write every row to a CSV file ('-': standard output)")
    c.add_argument("file")
    c.add_argument("csv")
    c.add_argument("--time-name", metavar="NAME",
                   help="name of the time column (default timestamp; the name imported "
                        "from, when the file records it)")
    time_unit(c)
    skip_corrupt(c)
    c = command("recover", cmd_recover, "mend a file or a dataset whose writer died, "
                                        "keeping every whole block")
    recover_arguments(c)
    c = command("publish", cmd_publish, "upload a dataset's sealed segments the URL lacks, "
                                        "then the manifest readers of the URL read")
    publish_arguments(c)
    c = command("demo", cmd_demo, "write a sample file and show what the library answers")
    c.add_argument("-o", "--output", help="keep the sample file at this path")
    c.add_argument("--rows", type=int, default=200_000, help="rows to write (default 200000)")
    return p


def main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = build_parser()
    word = argv[0].split("=")[0] if argv else ""
    if word.startswith("-") and not any(
            o == word or (word.startswith("--") and len(word) > 2 and o.startswith(word))
            for o in _TOP_OPTIONS):  # argparse takes a long option's prefix
        # Before the command is known, argparse would only say that one is required.
        parser.error(f"unknown option {argv[0]} (the options of a command go after it: "
                     f"quorl COMMAND --help)")
    args = parser.parse_args(argv)
    try:
        return int(args.func(args) or 0)
    except UsageError as e:
        print(f"quorl: {e}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader of our output went away (quorl cat FILE | head): stop quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (CliError, quorl.Error, OSError) as e:
        print(f"quorl: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
