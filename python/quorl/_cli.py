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
from collections.abc import Callable, Iterable, Iterator, Sequence
from functools import partial
from typing import Any, TextIO

import numpy as np

import quorl

from ._cli_dataset import ImportTooLong, cmd_recover, info_lines, note, replacing_dataset, tree_size
from ._convert import MAX_COLUMNS, MAX_ROWS, time_value
from ._plot import every_arg

_INT = re.compile(r"^\s*[-+]?\d+\s*$")
_CHUNK = 65536


class CliError(Exception):
    """A failure the command reports in one line and exits 1 for."""


def parse_time(text: str) -> int:
    """A time bound: an integer, or an ISO date-time (nanoseconds since 1970)."""
    if _INT.match(text):
        return int(text)
    try:
        return time_value(np.datetime64(text.strip(), "ns"))
    except (ValueError, quorl.Error):
        raise argparse.ArgumentTypeError(
            f"{text!r} is neither an integer nor an ISO date-time") from None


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

def cmd_info(args: argparse.Namespace) -> int:
    with quorl.open(args.file) as r:
        i = r.info
        values = i.rows * len(i.columns)
        per_value = f" ({i.size / values:.2f} bytes per value)" if values else ""
        print_table(None, [
            ["file", i.path],
            ["size", f"{i.size:,} bytes{per_value}"],
            ["rows", f"{i.rows:,} in {i.blocks} blocks"],
            ["time", f"{i.ts_min} .. {i.ts_max}" if i.rows else "-"],
            ["epsilon", fmt(i.epsilon)],
            ["columns", str(len(i.columns))],
        ] + info_lines(i), numeric=False)
        print()
        rows = []
        for c in i.columns:
            lo, hi = _try(partial(r.min, c.name)), _try(partial(r.max, c.name))
            bound = next((x.error_bound for x in (lo, hi) if not isinstance(x, str)), None)
            rows.append([c.name, lo if isinstance(lo, str) else fmt(lo.value),
                         hi if isinstance(hi, str) else fmt(hi.value),
                         "-" if bound is None else f"{bound:.3g}", f"{c.compressed_bytes:,}"])
        print_table(["column", "min", "max", "error bound", "est. bytes"], rows)
    return 0


def cmd_verify(args: argparse.Namespace) -> int:
    try:
        report = quorl.verify(args.file)
    except quorl.Error as e:
        print(f"quorl: {e}", file=sys.stderr)
        return 2
    unread = report.blocks - report.blocks_verified
    print(f"{report.path}: {report.blocks} blocks, {report.blocks_verified} verified, "
          f"{report.blocks_corrupt} corrupt" + (f", {unread} unreadable" if unread else ""))
    if not report.ok:
        print(f"quorl: {report.path} has damaged blocks", file=sys.stderr)
    return 0 if report.ok else 1


def cmd_stats(args: argparse.Namespace) -> int:
    with quorl.open(args.file) as r:
        columns = args.columns or list(r.columns)
        for c in columns:
            if c not in r.columns:
                raise CliError(f"no column {c!r} in {args.file} (columns: {list(r.columns)})")
        if getattr(args, "every", None) is not None:
            return _stats_every(r, columns, args)
        count = r.count(args.start, args.end)
        span = "" if args.start is None and args.end is None else \
            f" in [{args.start if args.start is not None else '-inf'}, " \
            f"{args.end if args.end is not None else '+inf'}]"
        print(f"count: {count:,} rows{span}")
        rows = []
        for c in columns:
            q = [_try(partial(f, c, args.start, args.end))
                 for f in (r.mean, r.min, r.max, r.var)]
            algebraic = q[0].pct_algebraic if not isinstance(q[0], str) else None
            rows.append([c] + [fmt_result(x) for x in q]
                        + ["-" if algebraic is None else f"{algebraic:.0f}%"])
        print_table(["column", "mean", "min", "max", "variance", "from models"], rows)
    return 0


def _stats_every(r: quorl.Reader, columns: Sequence[str], args: argparse.Namespace) -> int:
    from ._plot import bucket_table

    for i, c in enumerate(columns):
        res = r.resample(c, args.every, how=("count", "mean", "min", "max", "var"),
                         start=args.start, end=args.end)
        print(f"{'' if i == 0 else chr(10)}{c} every {args.every}:")
        header, rows = bucket_table(res)
        print_table(header, rows)
    return 0


def cmd_plot(args: argparse.Namespace) -> int:
    from ._plot import plot

    with quorl.open(args.file) as r:
        if args.column not in r.columns:
            raise CliError(f"no column {args.column!r} in {args.file} "
                           f"(columns: {list(r.columns)})")
        n = plot(r, args.column, args.every, args.start, args.end, args.output,
                 pixels=args.pixels, as_time=args.datetime)
    print(f"wrote {args.output} ({n:,} buckets)", file=sys.stderr)
    return 0


# --- head, cat, export --------------------------------------------------------

def _write_table(names: Sequence[str], ts: np.ndarray, vals: np.ndarray, out: TextIO) -> None:
    wt = max([len("timestamp")] + [len(str(t)) for t in (ts[:1].tolist() + ts[-1:].tolist())])
    widths = [max(len(n), 12) for n in names]
    out.write("  ".join(["timestamp".rjust(wt)]
                        + [n.rjust(w) for n, w in zip(names, widths, strict=True)]) + "\n")
    for start in range(0, len(ts), _CHUNK):
        lines = []
        for t, row in zip(ts[start:start + _CHUNK].tolist(), vals[start:start + _CHUNK].tolist(),
                          strict=True):
            lines.append("  ".join([str(t).rjust(wt)]
                                   + [fmt(v).rjust(w) for v, w in zip(row, widths, strict=True)]))
        out.write("\n".join(lines) + "\n")


def _write_csv(names: Sequence[str], ts: np.ndarray, vals: np.ndarray, out: TextIO) -> None:
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["timestamp", *names])
    for start in range(0, len(ts), _CHUNK):
        w.writerows([t, *row] for t, row in zip(ts[start:start + _CHUNK].tolist(),
                                                 vals[start:start + _CHUNK].tolist(), strict=True))


def _write_json(names: Sequence[str], ts: np.ndarray, vals: np.ndarray, out: TextIO) -> None:
    out.write("[")
    sep = "\n"
    for start in range(0, len(ts), _CHUNK):
        parts = []
        for t, row in zip(ts[start:start + _CHUNK].tolist(), vals[start:start + _CHUNK].tolist(),
                          strict=True):
            obj = {"timestamp": t}
            obj.update((n, None if math.isnan(v) else v) for n, v in zip(names, row, strict=True))
            parts.append(sep + json.dumps(obj, allow_nan=False))
            sep = ",\n"
        out.write("".join(parts))
    out.write("\n]\n")


_FORMATS = {"table": _write_table, "csv": _write_csv, "json": _write_json}


def _scan(args: argparse.Namespace, limit: int | None = None
          ) -> tuple[list[str], np.ndarray, np.ndarray]:
    with quorl.open(args.file) as r:
        names = list(getattr(args, "columns", None) or r.columns)
        ts, vals = r.scan(names, getattr(args, "start", None), getattr(args, "end", None),
                          limit=limit)
    return names, ts, vals


def cmd_head(args: argparse.Namespace) -> int:
    if args.n < 0:
        raise CliError("-n must not be negative")
    names, ts, vals = _scan(args, limit=args.n)
    _write_table(names, ts, vals, sys.stdout)
    return 0


def cmd_cat(args: argparse.Namespace) -> int:
    names, ts, vals = _scan(args)
    _FORMATS[args.format](names, ts, vals, sys.stdout)
    return 0


def cmd_export(args: argparse.Namespace) -> int:
    names, ts, vals = _scan(args)
    if args.csv == "-":
        _write_csv(names, ts, vals, sys.stdout)
    else:
        with _replacing(args.csv) as tmp:
            with open(tmp, "w", newline="", encoding="utf-8") as f:
                _write_csv(names, ts, vals, f)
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
            os.replace(self.tmp, self.target)
        elif os.path.exists(self.tmp):
            os.remove(self.tmp)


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


def _parse_column_epsilons(items: Sequence[str], names: Sequence[str]) -> dict[str, float]:
    out = {}
    for item in items:
        name, sep, value = item.rpartition("=")
        if not sep or not name:
            raise CliError(f"--column-epsilon takes NAME=E, not {item!r}")
        if name not in names:
            raise CliError(f"--column-epsilon names unknown column {name!r}")
        try:
            out[name] = float(value)
        except ValueError:
            raise CliError(f"--column-epsilon {item!r}: {value!r} is not a number") from None
    return out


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
    texts = np.where(np.char.str_len(texts) == 0, "nan", texts)  # an empty cell: no value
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
    if not args.dataset:
        try:
            return _import(args, dataset=False)
        except ImportTooLong:
            note(f"{args.csv} holds more than {MAX_ROWS:,} rows, more than a file takes: "
                 f"writing a dataset (a directory) at {args.file}")
    return _import(args, dataset=True)


def _import(args: argparse.Namespace, dataset: bool) -> int:
    src, dst = args.csv, args.file
    try:
        f = open(src, newline="", encoding="utf-8-sig")
    except OSError as e:
        raise CliError(f"cannot read {src}: {e.strerror}") from None
    with f:
        consumed = [0]
        reader = csv.reader(_counting(f, consumed))
        header = next(reader, None)
        if not header:
            raise CliError(f"{src}: no header line")
        if args.time_column not in header:
            raise CliError(f"{src}: no column {args.time_column!r} in the header {header}")
        ti = header.index(args.time_column)
        vi = [i for i in range(len(header)) if i != ti]
        names = [header[i] for i in vi]
        if not 1 <= len(names) <= MAX_COLUMNS:
            raise CliError(f"{src}: a file holds 1 to {MAX_COLUMNS} value columns, "
                           f"{len(names)} found")
        col_eps = _parse_column_epsilons(args.column_epsilon, names)
        progress = Progress(os.path.getsize(src), not args.no_progress)
        rows_total = 0
        try:
            first = next((row for row in reader if row), None)
        except csv.Error as e:
            raise CliError(f"{src}:{reader.line_num}: {e}") from None
        kind = _time_kind(first[ti]) if first and len(first) == len(header) else None
        with (replacing_dataset(dst) if dataset else _replacing(dst)) as tmp:
            with (quorl.Dataset(tmp, names, mode="x", epsilon=args.epsilon,
                                column_epsilon=col_eps,
                                time_unit="ns" if kind == "datetime" else None) if dataset else
                  quorl.Writer(tmp, names, epsilon=args.epsilon, column_epsilon=col_eps)) as w:
                chunk: list[list[str]] = []
                lines: list[int] = []
                try:
                    for row in itertools.chain([first] if first else [], reader):
                        if not row:
                            continue
                        if len(row) != len(header):
                            raise CliError(f"{src}:{reader.line_num}: {len(row)} fields, "
                                           f"the header has {len(header)}")
                        chunk.append(row)
                        lines.append(reader.line_num)
                        if len(chunk) == _CHUNK:
                            rows_total += _flush(w, src, chunk, lines, ti, vi, kind, names)
                            progress.update(consumed[0], rows_total)
                    if chunk:
                        rows_total += _flush(w, src, chunk, lines, ti, vi, kind, names)
                except csv.Error as e:
                    raise CliError(f"{src}:{reader.line_num}: {e}") from None
                finally:
                    progress.finish()
            size = tree_size(tmp)
    print(f"imported {rows_total:,} rows of {len(names)} columns into {dst} "
          f"({size:,} bytes)", file=sys.stderr)
    return 0


def _flush(w: quorl.Writer | quorl.Dataset, src: str, chunk: list[list[str]], lines: list[int],
           ti: int, vi: list[int], kind: str | None, names: Sequence[str]) -> int:
    if isinstance(w, quorl.Writer) and w.rows_written + len(chunk) > MAX_ROWS:
        raise ImportTooLong
    t, v = _convert_chunk(src, chunk, lines, ti, vi, kind or "int", names)
    w.write(t, v)
    n = len(chunk)
    chunk.clear()
    lines.clear()
    return n


# --- demo ---------------------------------------------------------------------

def _section(title: str) -> None:
    print(f"\n== {title}")


def cmd_demo(args: argparse.Namespace) -> int:
    folder = None
    if args.output:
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
        a = argparse.Namespace(file=path)
        cmd_info(a)

    def stats() -> None:
        cmd_stats(argparse.Namespace(file=path, columns=None, start=None, end=None))

    def window() -> None:
        t0, t1 = int(ts[n // 4]), int(ts[n // 4 + 3599])
        with quorl.open(path) as r:
            res = r.mean("temperature", t0, t1)
            exact = columns["temperature"][n // 4:n // 4 + 3600].mean()
            print(f"  mean(temperature) over one hour [{t0}, {t1}]:")
            print(f"    {res.value:.6f} ± {res.error_bound} over {res.rows} rows "
                  f"(true value {exact:.6f}), {res.pct_algebraic:.0f}% from models")
            res = r.mean_where("vibration", ">", 2.0)
            print(f"  mean(vibration where > 2): {res.value:.4f} ± {res.error_bound} "
                  f"over {res.rows} qualifying rows")

    def rows() -> None:
        with quorl.open(path) as r:
            print("  first 5 rows:")
            stamps, vals = r.scan(limit=5)
            _write_table(list(r.columns), stamps, vals, sys.stdout)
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
    print("  (pressure and state are stored exactly; written without an epsilon, they\n"
          "   report a bound of a thousandth of their widest block range)")
    show("a bounded query", window)
    show("rows", rows)
    show("verify", check)


# --- entry point --------------------------------------------------------------

def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="quorl", description="Look into, check, query, import and export quorl files.",
        epilog="Time bounds are inclusive integers in the file's unit, or ISO date-times "
               "(nanoseconds since 1970). Exit status: 0 success, 1 error, 2 usage error; "
               "verify: 0 intact, 1 damaged blocks, 2 unreadable file.")
    p.add_argument("--version", action="version", version=f"quorl {quorl.__version__}")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, fn: Callable[[argparse.Namespace], int], help: str
                ) -> argparse.ArgumentParser:
        c = sub.add_parser(name, help=help, description=help)
        c.set_defaults(func=fn)
        return c

    def time_range(c: argparse.ArgumentParser) -> None:
        c.add_argument("--start", type=parse_time, help="first timestamp (inclusive)")
        c.add_argument("--end", type=parse_time, help="last timestamp (inclusive)")

    c = command("info", cmd_info, "header and index figures, and each column's bounds")
    c.add_argument("file")
    c = command("verify", cmd_verify, "check every block's checksum")
    c.add_argument("file")
    c = command("stats", cmd_stats, "count, mean, min, max and variance with error bounds")
    c.add_argument("file")
    c.add_argument("-c", "--column", dest="columns", action="append", metavar="COL",
                   help="a column (repeatable; default: all)")
    time_range(c)
    c.add_argument("--every", type=every_arg, metavar="INTERVAL",
                   help="one line per bucket of this width: an integer in the file's unit, "
                        "or an interval such as 15min or 1h over nanosecond timestamps")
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
                   help="timestamps are nanoseconds since 1970: a date-time axis")
    c = command("head", cmd_head, "the first rows")
    c.add_argument("file")
    c.add_argument("-n", type=int, default=10, help="rows to show (default 10)")
    c = command("cat", cmd_cat, "rows of a time range")
    c.add_argument("file")
    time_range(c)
    c.add_argument("-c", "--columns", nargs="+", metavar="COL", help="columns (default: all)")
    c.add_argument("-f", "--format", choices=sorted(_FORMATS), default="table")
    c = command("import", cmd_import, "write a CSV file (with a header line) into a new file, "
                                      "or a dataset when it holds more rows than a file takes")
    c.add_argument("csv")
    c.add_argument("file")
    c.add_argument("--dataset", action="store_true",
                   help="write a dataset (a directory of files) whatever the rows")
    c.add_argument("--time-column", required=True, metavar="NAME",
                   help="the column of timestamps (integers or ISO date-times)")
    c.add_argument("--epsilon", type=float, default=0.0,
                   help="absolute error bound of lossy columns (default 0)")
    c.add_argument("--column-epsilon", action="append", default=[], metavar="NAME=E",
                   help="error bound of one column (repeatable)")
    c.add_argument("--no-progress", action="store_true", help="no progress bar")
    c = command("export", cmd_export, "write every row to a CSV file ('-': standard output)")
    c.add_argument("file")
    c.add_argument("csv")
    c = command("recover", cmd_recover, "mend a file or a dataset whose writer died, "
                                        "keeping every whole block")
    c.add_argument("path", metavar="FILE_OR_DIR")
    c = command("demo", cmd_demo, "write a sample file and show what the library answers")
    c.add_argument("-o", "--output", help="keep the sample file at this path")
    c.add_argument("--rows", type=int, default=200_000, help="rows to write (default 200000)")
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return int(args.func(args) or 0)
    except BrokenPipeError:
        # The reader of our output went away (quorl cat FILE | head): stop quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (CliError, quorl.Error, OSError) as e:
        print(f"quorl: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
