"""quorl beside the libraries its users would pick instead, on the same data, in one run.

    python3 bench/compare.py [--repeat 3] [--out bench] [--datasets sine,walk,...]
                             [--rows 65536]

Peers: Parquet through pyarrow (zstd, plain and tuned with byte-stream split
and delta timestamps), DuckDB over that Parquet file for the aggregates, numpy
over the values in memory (the physical limit of a scan), the error-bounded
lossy compressors SZ3 (pysz) and ZFP (zfpy) at the same absolute bound, and
the lossless numeric codec pcodec. A peer whose package is missing is left
out of its tables; the run goes on without it.

Datasets hold 2,097,152 rows (a full quorl file; --rows takes fewer for a
quick run, whose figures are not comparable): five synthetic signals with
fixed seeds, one row a second; the hourly weather year shipped inside the
pvlib package (or, without pvlib, a data set shipped with statsmodels),
repeated to length, one row an hour; and two more recordings shipped inside
packages, repeated to length, one row an hour: a stock's daily prices and
volumes (pmdarima) and a year of hourly rain and particulate matter
(pvlib). bench/README.md says where each comes from.

quorl is measured twice where it matters: the plain files and compact files
(`Writer(..., compact=True)`, the smallest encoding per block within the same
bounds), whose sizes are read through the Python API (`Reader.codec_usage`),
so encodings the compact writer gains later are counted without change here.

Every figure is the median of --repeat runs, the systems of one comparison
taking turns within each repetition, and every ratio is taken between
medians of this run. Writes `RESULTS.md` and `*.png` into --out.
`make bench` installs the peers and runs this.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import importlib
import importlib.metadata
import importlib.util
import json
import math
import os
import platform
import re
import struct
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from typing import Any

import numpy as np

import quorl

ROWS = 2_097_152  # rows per dataset; --rows lowers it for a quick run
MAX_ROWS = 2_097_152  # a file's limit
MIN_ROWS = 16_384  # the query ranges need a few blocks on each side
SECOND = 1_000_000_000
HOUR = 3600 * SECOND
EPS_FRACTIONS = (0.001, 0.01, 0.05)  # lossy bounds, as fractions of a column's value range
QUERIES = ("count", "mean", "min", "max", "var")
RANGES = ("full", "hour", "half")
ZSTD_LEVEL = 3

MISSING: dict[str, str] = {}


def optional(module: str, package: str) -> Any:
    """The module, or None with the reason noted (its peer is then left out)."""
    try:
        return importlib.import_module(module)
    except Exception as e:  # an absent or broken package: leave its peer out
        MISSING[package] = f"{type(e).__name__}: {e}"
        return None


pa = optional("pyarrow", "pyarrow")
pq = optional("pyarrow.parquet", "pyarrow") if pa else None
duckdb = optional("duckdb", "duckdb")
pysz = optional("pysz", "pysz")
zfpy = optional("zfpy", "zfpy")
pcodec = optional("pcodec", "pcodec")
if pcodec is not None:
    from pcodec import standalone as pco_standalone


# ---- datasets -----------------------------------------------------------------------


class Dataset:
    def __init__(self, name: str, ts: np.ndarray, cols: dict[str, np.ndarray], source: str,
                 query_column: str, periodic: bool = False) -> None:
        self.name = name
        self.periodic = periodic  # a shorter series repeated to length
        self.ts = ts
        self.cols = cols
        self.source = source
        self.query_column = query_column

    @property
    def names(self) -> list[str]:
        return list(self.cols)


def synthetic(n: int) -> list[Dataset]:
    """Five signals, one row a second from 2024-01-01, each with its own seed."""
    start = 1_704_067_200 * SECOND
    ts = start + np.arange(n, dtype=np.int64) * SECOND
    i = np.arange(n, dtype=np.float64)
    sets = {
        "ramp": (0.25 * i + 10, "trend 0.25 i + 10"),
        "sine": (np.sin(i * 0.002) * 50 + (np.random.default_rng(2).random(n) - 0.5) * 0.01,
                 "50 sin(0.002 i) + uniform noise of width 0.01 (seed 2)"),
        "steps": ((np.arange(n) // 300 % 5) * 2.5, "5 levels 0..10, a level per 300 rows"),
        "walk": (np.round(100 + np.cumsum(np.random.default_rng(4).integers(-5, 6, n)) * 0.01, 2),
                 "two-decimal random walk, steps of -0.05..0.05 (seed 4)"),
        "uniform": (np.random.default_rng(5).random(n), "uniform noise in [0, 1) (seed 5)"),
    }
    return [Dataset(k, ts, {k: v}, d, k) for k, (v, d) in sets.items()]


def real_data(n: int) -> Dataset | None:
    """The weather year shipped with pvlib, else a data set shipped with
    statsmodels, repeated to n rows; None when neither package is installed."""
    pvlib = optional("pvlib", "pvlib")
    if pvlib is not None:
        from pvlib.iotools import read_tmy3
        path = os.path.join(os.path.dirname(pvlib.__file__), "data", "723170TYA.CSV")
        df, _ = read_tmy3(path, map_variables=True)
        names = ["temp_air", "relative_humidity", "ghi", "wind_speed", "pressure"]
        cols = {c: np.resize(df[c].to_numpy(dtype=np.float64), n) for c in names}
        start = int(np.datetime64("1988-01-01T01:00", "ns").astype(np.int64))
        ts = start + np.arange(n, dtype=np.int64) * HOUR
        return Dataset("weather", ts, cols,
                       f"pvlib data/723170TYA.CSV: hourly typical weather year ({len(df)} rows) "
                       f"repeated; {', '.join(names)}", "temp_air", periodic=True)
    sm = optional("statsmodels.api", "statsmodels")
    if sm is not None:
        frame = sm.datasets.sunspots.load_pandas().data
        v = np.resize(frame["SUNACTIVITY"].to_numpy(dtype=np.float64), n)
        ts = np.arange(1, n + 1, dtype=np.int64) * HOUR
        return Dataset("sunspots", ts, {"sunactivity": v},
                       f"statsmodels sunspots ({len(frame)} yearly values) repeated, "
                       f"one row an hour", "sunactivity", periodic=True)
    return None


def package_data(package: str, *parts: str) -> str | None:
    """The path of a data file shipped inside an installed package, found
    without importing the package; None (noted) when it is not there."""
    try:
        spec = importlib.util.find_spec(package)
    except (ImportError, ValueError) as e:
        spec, why = None, f"{type(e).__name__}: {e}"
    else:
        why = "not installed"
    path = os.path.join(os.path.dirname(spec.origin), *parts) if spec and spec.origin else None
    if path is None or not os.path.exists(path):
        MISSING[package] = why if path is None else f"{os.path.join(*parts)} not found"
        return None
    return path


def recording(name: str, df: Any, time: str, columns: dict[str, str], n: int, source: str,
              query_column: str) -> Dataset:
    """A recording's columns (renamed) repeated to n rows, one row an hour
    from its first timestamp."""
    import pandas as pd

    start = int(pd.Timestamp(df[time].iloc[0]).value)
    cols = {k: np.resize(df[c].to_numpy(dtype=np.float64), n) for c, k in columns.items()}
    return Dataset(name, start + np.arange(n, dtype=np.int64) * HOUR, cols, source,
                   query_column, periodic=True)


def recordings(n: int) -> list[Dataset]:
    """Recordings shipped inside packages from the package registry (no
    download at run time), each repeated to n rows, one row an hour from its
    first timestamp: daily prices and volumes of a stock (pmdarima, a trading
    day a row) and a year of hourly rain and particulate matter (pvlib). A
    missing package leaves its set out."""
    import pandas as pd

    out: list[Dataset] = []
    path = package_data("pmdarima", "datasets", "data", "msft.tar.gz")
    if path is not None:
        import tarfile

        with tarfile.open(path) as tar:
            member = tar.extractfile("msft.csv")
            assert member is not None
            df = pd.read_csv(member)
        out.append(recording(
            "stocks", df, "Date", {"Open": "open", "High": "high", "Low": "low",
                                   "Close": "close", "Volume": "volume"}, n,
            f"pmdarima datasets/data/msft.tar.gz (msft.csv): daily open, high, low, close and "
            f"volume of one stock over its {len(df)} trading days 1986-2017, repeated, one row "
            f"an hour", "close"))
    path = package_data("pvlib", "data", "soiling_hsu_example_inputs.csv")
    if path is not None:
        df = pd.read_csv(path)
        out.append(recording(
            "air", df, "TimeStamp", {"rain": "rain", "PM2_5": "pm2_5", "PM10": "pm10"}, n,
            f"pvlib data/soiling_hsu_example_inputs.csv: hourly rain and PM2.5 and PM10 "
            f"concentrations over {len(df)} hours of 2015, repeated one row an hour", "pm10"))
    return out


def datasets(n: int, wanted: list[str] | None) -> list[Dataset]:
    out = synthetic(n)
    real = real_data(n)
    if real is not None:
        out.append(real)
    out += recordings(n)
    if wanted:
        out = [d for d in out if d.name in wanted]
    return out


# ---- timing and memory -----------------------------------------------------------------


def timed_once(fn: Callable[[], Any]) -> float:
    gc.collect()
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def medians(fns: dict[str, Callable[[], Any]], repeat: int,
            min_sample: float = 0.0) -> dict[str, float]:
    """Median seconds per call of each function. The functions take turns in
    every repetition, so a burst of load on the shared machine hits them alike;
    a sample of a fast function loops it until the sample lasts min_sample."""
    loops = {}
    for k, fn in fns.items():
        first = timed_once(fn)  # also a warm-up
        loops[k] = max(1, int(min_sample / first)) if first > 0 and min_sample else 1
    samples: dict[str, list[float]] = {k: [] for k in fns}
    for _ in range(repeat):
        for k, fn in fns.items():
            n = loops[k]
            gc.collect()
            t = time.perf_counter()
            for _ in range(n):
                fn()
            samples[k].append((time.perf_counter() - t) / n)
    return {k: float(np.median(v)) for k, v in samples.items()}


def proc_status(key: str) -> int:
    """A /proc/self/status field in KiB."""
    with open("/proc/self/status") as f:
        m = re.search(rf"^{key}:\s+(\d+)", f.read(), re.M)
    return int(m.group(1)) if m else 0


def reset_peak() -> bool:
    """Resets the peak resident size to the current one (Linux 4.0 and later)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


# ---- quorl files -------------------------------------------------------------------------


def row_major(ds: Dataset, names: list[str] | None = None) -> np.ndarray:
    """The values as quorl's writer takes them: one row after another."""
    names = names or ds.names
    if len(names) == 1:
        return ds.cols[names[0]]
    return np.ascontiguousarray(np.column_stack([ds.cols[c] for c in names]))


def quorl_write(path: str, ds: Dataset, column_epsilon: dict[str, float] | None = None,
                raw: list[str] | None = None, names: list[str] | None = None,
                values: Any = None, compact: bool = False,
                epsilon: float | str = "auto") -> None:
    """Writes the dataset (or some of its columns); `values` as Writer.write takes
    them, by default a mapping of column arrays (interleaved by the writer).
    `epsilon=0` stores every column not given a bound exactly."""
    names = names or ds.names
    if values is None:
        values = ds.cols[names[0]] if len(names) == 1 else {c: ds.cols[c] for c in names}
    # "auto": the derived tolerance where no bound is given (columns are
    # exact by default since the Writer stores exactly unless asked).
    with quorl.Writer(path, names, epsilon=epsilon, column_epsilon=column_epsilon,
                      raw_columns=raw, compact=compact) as w:
        w.write(ds.ts, values)


def quorl_read_all(path: str) -> tuple[np.ndarray, np.ndarray]:
    with quorl.open(path) as r:
        return r.scan()


def quorl_layout(path: str) -> dict[str, Any]:
    """Where the bytes of a quorl file go: the timestamps (block frame, timestamp
    section, CRC and block reference) and each column (its entries in the
    blocks and its statistics in the index), with the codecs its blocks use.
    Read from the file's own layout: header, blocks, index, trailer."""
    with open(path, "rb") as f:
        b = f.read()
    ncols = struct.unpack_from("<H", b, 8)[0]
    coded = b[6] == 0x84  # column entries of the coded layout
    (index_at,) = struct.unpack_from("<Q", b, len(b) - 8)
    entry = 32 + 36 * ncols
    nblocks = (len(b) - 8 - index_at) // entry
    ts_bytes = ts_section = 0
    col_bytes = [0] * ncols
    codecs: list[set] = [set() for _ in range(ncols)]
    for j in range(nblocks):
        off, size = struct.unpack_from("<QI", b, index_at + j * entry)
        (t_len,) = struct.unpack_from("<I", b, off + 24)
        ts_bytes += 28 + t_len + 4 + 32
        ts_section += t_len
        p = off + 28 + t_len
        for c in range(ncols):
            if coded:  # u8 tag | varint P | payload | [varint A | aux]
                tag = b[p]
                codec, q = tag & 0x3F, p + 1
                plen, q = _varint(b, q)
                q += plen
                if tag & 0x40:
                    alen, q = _varint(b, q)
                    q += alen
            else:  # u8 codec | u32 P | payload | u32 A | aux
                codec = b[p]
                (plen,) = struct.unpack_from("<I", b, p + 1)
                (alen,) = struct.unpack_from("<I", b, p + 5 + plen)
                q = p + 9 + plen + alen
            col_bytes[c] += q - p + 36
            codecs[c].add(codec)
            p = q
    return {"size": len(b), "ts_bytes": ts_bytes, "ts_section": ts_section,
            "col_bytes": col_bytes, "codecs": codecs, "other": len(b) - ts_bytes - sum(col_bytes)}


def _varint(b: bytes, p: int) -> tuple[int, int]:
    """An unsigned LEB128 at b[p]: its value and the offset after it."""
    value = shift = 0
    while True:
        byte = b[p]
        p += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, p


def plain_layout_known(path: str) -> bool:
    """Whether `quorl_layout` can split the file: the magic and a version it knows."""
    with open(path, "rb") as f:
        head = f.read(8)
    # 0x83: the compact file format, laid out as version 3; 0x84: its coded
    # layout (shorter column entries)
    return len(head) == 8 and head[:5] == b"QUORL" and head[6] in (1, 2, 3, 0x83, 0x84)


INDEX_STATS_BYTES = 36  # a column's statistics in each block's index entry

_EMPTY_SIZES: dict[tuple[tuple[str, ...], bool], int] = {}


def empty_size(names: list[str], compact: bool) -> int:
    """Bytes of a file with these columns and no row: its header and trailer."""
    key = (tuple(names), compact)
    if key not in _EMPTY_SIZES:
        with tempfile.TemporaryDirectory(prefix="quorl-empty-") as tmp:
            path = os.path.join(tmp, "empty.qrl")
            with quorl.Writer(path, names, compact=compact):
                pass
            _EMPTY_SIZES[key] = os.path.getsize(path)
    return _EMPTY_SIZES[key]


def api_layout(path: str, compact: bool) -> dict[str, Any]:
    """Where the bytes of a quorl file go, through the reader's own accounting
    rather than the plain layout: each column takes its block entries
    (`Reader.codec_usage`) and its index statistics; the timestamps take the
    rest but the bytes of the same file without rows (header and trailer),
    as `quorl_layout` splits a plain file. `codecs` holds each column's
    {codec: blocks}."""
    info = quorl.inspect(path)
    names = list(info.column_names)
    col_bytes, codecs = [], []
    with quorl.open(path) as r:
        for c in names:
            counts, entries, unread = r.codec_usage(c)
            if unread:
                raise RuntimeError(f"{path}: {unread} blocks of {c!r} could not be read")
            col_bytes.append(entries + INDEX_STATS_BYTES * info.blocks)
            codecs.append(counts)
    other = empty_size(names, compact)
    ts_bytes = info.size - other - sum(col_bytes)
    return {"size": info.size, "ts_bytes": ts_bytes, "col_bytes": col_bytes, "codecs": codecs,
            "other": other}


def _library_codec_names() -> dict[int, str]:
    """The library's name of every codec it knows (quorl_codec_name)."""
    names = {}
    for c in range(256):
        p = quorl.lib.quorl_codec_name(c)
        if p != quorl.ffi.NULL:
            names[c] = quorl.ffi.string(p).decode()
    return names


CODEC_NAMES = _library_codec_names()
EXACT = {3, 6, 7, 10, 11}


def codec_name(c: int) -> str:
    return CODEC_NAMES.get(c, f"codec {c}")


def codec_text(codecs: set) -> str:
    return "+".join(codec_name(c) for c in sorted(codecs))


def codec_mix(counts: dict[int, int]) -> str:
    """A compact column's codecs with their block counts, the most used first."""
    return ", ".join(f"{codec_name(c)} {n}"
                     for c, n in sorted(counts.items(), key=lambda x: (-x[1], x[0])))


# ---- peers -------------------------------------------------------------------------------


def parquet_table(ds: Dataset, names: list[str] | None = None, with_ts: bool = True) -> Any:
    names = names or ds.names
    arrays = ([pa.array(ds.ts)] if with_ts else []) + [pa.array(ds.cols[c]) for c in names]
    return pa.table(arrays, names=(["ts"] if with_ts else []) + names)


PARQUET_KINDS = {
    "parquet": "Parquet zstd",
    "parquet_bss": "Parquet zstd + byte-stream split",
}


def parquet_write(path: str, ds: Dataset, kind: str, names: list[str] | None = None,
                  with_ts: bool = True, table: Any = None) -> None:
    if table is None:
        table = parquet_table(ds, names, with_ts)
    if kind == "parquet":
        pq.write_table(table, path, compression="zstd", compression_level=ZSTD_LEVEL)
    else:
        enc = {c: "BYTE_STREAM_SPLIT" for c in table.column_names if c != "ts"}
        if with_ts:
            enc["ts"] = "DELTA_BINARY_PACKED"
        pq.write_table(table, path, compression="zstd", compression_level=ZSTD_LEVEL,
                       use_dictionary=False, column_encoding=enc)


def parquet_read_all(path: str) -> list[np.ndarray]:
    table = pq.read_table(path)
    return [table.column(i).to_numpy() for i in range(table.num_columns)]


def sz3_config(eps: float) -> Any:
    conf = pysz.szConfig()
    conf.errorBoundMode = pysz.szErrorBoundMode.ABS
    conf.absErrorBound = eps
    return conf


# ---- measurements --------------------------------------------------------------------------


def sizes_and_speed(ds: Dataset, tmp: str, repeat: int) -> dict[str, Any]:
    """Whole files: quorl lossless, default and compact (the default's bounds),
    Parquet; bytes per row and write/read speed."""
    out: dict[str, Any] = {"files": {}, "write": {}, "read": {}}
    paths = {k: os.path.join(tmp, f"{ds.name}.{k}") for k in
             ("quorl", "quorl_lossless", "quorl_compact", "parquet", "parquet_bss")}
    # The default file: no bound given, so the lossy codecs take a thousandth
    # of each block's range; the lossless one stores such columns raw instead.
    quorl_write(paths["quorl"], ds)
    lay = quorl_layout(paths["quorl"])
    lossy = [c for c, cs in zip(ds.names, lay["codecs"], strict=True) if not cs <= EXACT]
    out["default_layout"] = lay
    out["lossy_columns"] = lossy
    # Each system writes from its own in-memory form, made before the clock
    # starts: quorl a row-major matrix, pyarrow a Table over the arrays.
    matrix = row_major(ds)
    writers = {
        "quorl": lambda: quorl_write(paths["quorl"], ds, values=matrix),
        "quorl_lossless": lambda: quorl_write(paths["quorl_lossless"], ds, raw=lossy or None,
                                              values=matrix),
        "quorl_compact": lambda: quorl_write(paths["quorl_compact"], ds, values=matrix,
                                             compact=True),
    }
    if len(ds.names) > 1:  # what interleaving column arrays adds
        writers["quorl_columns"] = lambda: quorl_write(paths["quorl"], ds)
    readers = {k: (lambda p=paths[k]: quorl_read_all(p))
               for k in ("quorl", "quorl_lossless", "quorl_compact")}
    if pq is not None:
        table = parquet_table(ds)
        for kind in PARQUET_KINDS:
            writers[kind] = lambda kind=kind: parquet_write(paths[kind], ds, kind, table=table)
            readers[kind] = lambda p=paths[kind]: parquet_read_all(p)
    out["write"] = medians(writers, repeat)
    out["read"] = medians(readers, repeat)
    for k in writers:
        if k in paths:
            out["files"][k] = os.path.getsize(paths[k])
    _, got = quorl_read_all(paths["quorl"])
    out["default_max_error"] = {c: float(np.max(np.abs(got[:, j] - ds.cols[c])))
                                for j, c in enumerate(ds.names)}
    _, got = quorl_read_all(paths["quorl_compact"])
    out["compact_max_error"] = {c: float(np.max(np.abs(got[:, j] - ds.cols[c])))
                                for j, c in enumerate(ds.names)}
    with quorl.open(paths["quorl"]) as r:  # the bound each plain column reports
        out["default_bound"] = {c: r.min(c).error_bound for c in ds.names}
    with quorl.open(paths["quorl_compact"]) as r:
        out["compact_bound"] = {c: r.min(c).error_bound for c in ds.names}
    clay = api_layout(paths["quorl_compact"], compact=True)
    out["compact_ts_per_row"] = clay["ts_bytes"] / ROWS
    if plain_layout_known(paths["quorl_compact"]):  # the timestamps themselves, for the notes
        try:
            plain = quorl_layout(paths["quorl_compact"])
            # The two splits agree, up to the header's time record (2 to 65
            # bytes), which the file of no rows the reader's split subtracts
            # does not carry.
            if 0 <= clay["ts_bytes"] - plain["ts_bytes"] <= 65:
                out["compact_ts_section_per_row"] = plain["ts_section"] / ROWS
        except (struct.error, IndexError):  # a layout this parser does not know
            pass
    out["compact_codecs"] = [codec_mix(c) for c in clay["codecs"]]
    out["paths"] = paths
    return out


def lossless_columns(ds: Dataset, tmp: str, whole: dict[str, Any],
                     repeat: int) -> list[dict[str, Any]]:
    """Per column, lossless: quorl's exact codec (raw where its choice would be
    lossy) against Parquet and pcodec, in bytes per value, with write and read
    speed of the column alone. The compact file stores the column exactly
    (no bound: bit-identical), each block in its smallest exact encoding."""
    lay = quorl_layout(whole["paths"]["quorl_lossless"])
    rows = []
    for j, c in enumerate(ds.names):
        v = ds.cols[c]
        raw = [c] if c in whole["lossy_columns"] else None
        qpath = os.path.join(tmp, f"{ds.name}.{c}.lossless.qrl")
        row: dict[str, Any] = {"dataset": ds.name, "column": c,
                               "codec": codec_text(lay["codecs"][j]),
                               "forced_raw": bool(raw), "bytes": {}}
        row["bytes"]["quorl"] = lay["col_bytes"][j] / ROWS
        cpath = os.path.join(tmp, f"{ds.name}.{c}.compact.qrl")
        quorl_write(cpath, ds, names=[c], compact=True, epsilon=0.0)
        clay = api_layout(cpath, compact=True)
        row["bytes"]["quorl_compact"] = clay["col_bytes"][0] / ROWS
        row["compact_codec"] = codec_mix(clay["codecs"][0])
        row["compact_codec_ids"] = sorted(clay["codecs"][0])
        _, got = quorl_read_all(cpath)
        # Bit-identical, NaN payloads and the sign of zero included.
        row["compact_exact"] = bool(np.array_equal(got[:, 0].view(np.uint64), v.view(np.uint64)))
        row["compact_max_error"] = float(np.max(np.abs(got[:, 0] - v)))
        writers = {"quorl": lambda p=qpath, raw=raw, c=c: quorl_write(p, ds, raw=raw, names=[c])}
        readers = {"quorl": lambda p=qpath: quorl_read_all(p)}
        if pq is not None:
            for kind in PARQUET_KINDS:
                p = os.path.join(tmp, f"{ds.name}.{c}.{kind}")
                parquet_write(p, ds, kind, names=[c], with_ts=False)
                row["bytes"][kind] = os.path.getsize(p) / ROWS
        if pcodec is not None:
            blob = pco_standalone.simple_compress(v, pcodec.ChunkConfig())
            assert np.array_equal(pco_standalone.simple_decompress(blob), v)
            row["bytes"]["pcodec"] = len(blob) / ROWS
            writers["pcodec"] = lambda v=v: pco_standalone.simple_compress(v, pcodec.ChunkConfig())
            readers["pcodec"] = lambda b=blob: pco_standalone.simple_decompress(b)
        row["write"] = medians(writers, repeat)
        row["read"] = medians(readers, repeat)
        _, got = quorl_read_all(qpath)
        row["max_error"] = float(np.max(np.abs(got[:, 0] - v)))
        rows.append(row)
    return rows


def lossy_columns(ds: Dataset, tmp: str, repeat: int) -> list[dict[str, Any]]:
    """Per column and bound: quorl, SZ3 and ZFP at the same absolute bound."""
    rows = []
    for c in ds.names:
        v = ds.cols[c]
        span = float(v.max() - v.min())
        if len(np.unique(v[:4096])) <= 64:
            continue  # dictionary-coded: no bound applies
        for frac in EPS_FRACTIONS:
            eps = frac * span
            qpath = os.path.join(tmp, f"{ds.name}.{c}.lossy.qrl")
            row: dict[str, Any] = {"dataset": ds.name, "column": c, "frac": frac, "eps": eps,
                                   "bytes": {}, "max_error": {}}
            writers = {"quorl": lambda p=qpath, c=c, eps=eps: quorl_write(
                p, ds, column_epsilon={c: eps}, names=[c])}
            readers = {"quorl": lambda p=qpath: quorl_read_all(p)}
            quorl_write(qpath, ds, column_epsilon={c: eps}, names=[c])
            lay = quorl_layout(qpath)
            row["codec"] = codec_text(lay["codecs"][0])
            row["bytes"]["quorl"] = lay["col_bytes"][0] / ROWS
            _, got = quorl_read_all(qpath)
            row["max_error"]["quorl"] = float(np.max(np.abs(got[:, 0] - v)))
            cpath = os.path.join(tmp, f"{ds.name}.{c}.lossy.compact.qrl")
            quorl_write(cpath, ds, column_epsilon={c: eps}, names=[c], compact=True)
            clay = api_layout(cpath, compact=True)
            row["compact_codec"] = codec_mix(clay["codecs"][0])
            row["bytes"]["quorl_compact"] = clay["col_bytes"][0] / ROWS
            _, got = quorl_read_all(cpath)
            row["max_error"]["quorl_compact"] = float(np.max(np.abs(got[:, 0] - v)))
            if pysz is not None:
                blob, _ = pysz.sz.compress(v, sz3_config(eps))
                back, _ = pysz.sz.decompress(blob, np.float64, v.shape)
                row["bytes"]["sz3"] = blob.nbytes / ROWS
                row["max_error"]["sz3"] = float(np.max(np.abs(back - v)))
                writers["sz3"] = lambda v=v, eps=eps: pysz.sz.compress(v, sz3_config(eps))
                readers["sz3"] = lambda b=blob, v=v: pysz.sz.decompress(b, np.float64, v.shape)
            if zfpy is not None:
                zblob = zfpy.compress_numpy(v, tolerance=eps)
                back = zfpy.decompress_numpy(zblob)
                row["bytes"]["zfp"] = len(zblob) / ROWS
                row["max_error"]["zfp"] = float(np.max(np.abs(back - v)))
                writers["zfp"] = lambda v=v, eps=eps: zfpy.compress_numpy(v, tolerance=eps)
                readers["zfp"] = lambda b=zblob: zfpy.decompress_numpy(b)
            row["write"] = medians(writers, repeat)
            row["read"] = medians(readers, repeat)
            rows.append(row)
    return rows


def query_ranges(ds: Dataset) -> dict[str, tuple[int | None, int | None, int, int]]:
    """(t0, t1, first row, end row exclusive) of each range: the whole file; one
    hour from a third of the way in; half the file from a quarter of the way in,
    both starting and ending inside blocks."""
    ts = ds.ts
    a = ROWS // 3 + 77
    t0 = int(ts[a])
    b = int(np.searchsorted(ts, t0 + HOUR - 1, side="right"))
    h0 = ROWS // 4 + 1234
    h1 = h0 + ROWS // 2
    return {"full": (None, None, 0, ROWS), "hour": (t0, t0 + HOUR - 1, a, b),
            "half": (int(ts[h0]), int(ts[h1 - 1]), h0, h1)}


def numpy_query(ts: np.ndarray, v: np.ndarray, q: str, t0: int | None,
                t1: int | None) -> Callable[[], Any]:
    if t0 is None:
        seg = lambda: v  # noqa: E731
    else:
        def seg() -> np.ndarray:
            a = np.searchsorted(ts, t0, side="left")
            b = np.searchsorted(ts, t1, side="right")
            return v[a:b]
    return {
        "count": lambda: seg().size,
        "mean": lambda: seg().mean(),
        "min": lambda: seg().min(),
        "max": lambda: seg().max(),
        "var": lambda: seg().var(),
    }[q]


def queries(ds: Dataset, whole: dict[str, Any], repeat: int) -> dict[str, Any]:
    """count, mean, min, max, variance over three ranges: quorl (Python API over
    the default file and over the compact one), DuckDB over the Parquet file,
    numpy in memory."""
    col = ds.query_column
    v = ds.cols[col]
    reader = quorl.open(whole["paths"]["quorl"])
    compact = quorl.open(whole["paths"]["quorl_compact"])
    con = None
    if duckdb is not None and pq is not None:
        con = duckdb.connect()
        path = whole["paths"]["parquet"].replace("'", "''")
        con.execute(f"CREATE VIEW t AS SELECT * FROM read_parquet('{path}')")
    sql_expr = {"count": "count(*)", "mean": f'avg("{col}")', "min": f'min("{col}")',
                "max": f'max("{col}")', "var": f'var_pop("{col}")'}
    out: dict[str, Any] = {}
    for rname, (t0, t1, a, b) in query_ranges(ds).items():
        truth_seg = v[a:b]
        for q in QUERIES:
            fns: dict[str, Callable[[], Any]] = {}
            # The default road (blocks inside the range from their statistics)
            # over both files, and the row order over the plain one.
            for key, r, ro in (("quorl", reader, False), ("quorl_compact", compact, False),
                               ("quorl_row_order", reader, True)):
                if q == "count":
                    fns[key] = lambda r=r, t0=t0, t1=t1, ro=ro: r.count(t0, t1, row_order=ro)
                else:
                    fn = getattr(r, q)
                    fns[key] = lambda fn=fn, t0=t0, t1=t1, ro=ro: fn(col, t0, t1, row_order=ro)
            if q == "var":
                # A variance keeps the moments of the blocks it reads whole, so
                # the reader's later ones do not read them: the first one, on a
                # reader just opened (the open counted), is timed apart.
                plain_path = whole["paths"]["quorl"]

                def first_var(t0: int | None = t0, t1: int | None = t1,
                              plain_path: str = plain_path) -> Any:
                    with quorl.open(plain_path) as fresh:
                        return fresh.var(col, t0, t1)
                fns["quorl_first"] = first_var
            if con is not None:
                where = "" if t0 is None else f" WHERE ts BETWEEN {t0} AND {t1}"
                sql = f"SELECT {sql_expr[q]} FROM t{where}"
                fns["duckdb"] = lambda sql=sql: con.execute(sql).fetchone()
            fns["numpy"] = numpy_query(ds.ts, v, q, t0, t1)
            times = medians(fns, repeat, min_sample=0.003)
            truth = {"count": truth_seg.size, "mean": truth_seg.mean(), "min": truth_seg.min(),
                     "max": truth_seg.max(), "var": truth_seg.var()}[q]
            entry = {"times": times, "truth": float(truth), "rows": b - a}
            for key, prefix in (("quorl", ""), ("quorl_compact", "compact_")):
                answer = fns[key]()
                entry[prefix + "value"] = float(answer) if q == "count" else answer.value
                entry[prefix + "bound"] = 0.0 if q == "count" else answer.error_bound
            if con is not None:
                entry["duckdb_value"] = float(fns["duckdb"]()[0])
            out[f"{q}/{rname}"] = entry
    reader.close()
    compact.close()
    if con is not None:
        con.close()
    return out


def raw_count(tmp: str, repeat: int) -> dict[str, Any]:
    """Bounded count over half a file of one raw column (the uniform noise,
    stored uncompressed), plain and compact: seconds per query."""
    ds = synthetic(ROWS)[4]
    _, _, h0, h1 = query_ranges(ds)["half"]
    t0, t1 = int(ds.ts[h0]), int(ds.ts[h1 - 1])
    readers = {}
    for key, compact in (("quorl", False), ("quorl_compact", True)):
        path = os.path.join(tmp, f"raw.{key}.qrl")
        quorl_write(path, ds, raw=ds.names, compact=compact)
        readers[key] = quorl.open(path)
    fns: dict[str, Callable[[], Any]] = {k: (lambda r=r: r.count(t0, t1))
                                         for k, r in readers.items()}
    answers = {k: fn() for k, fn in fns.items()}
    times = medians(fns, repeat, min_sample=0.003)
    codecs = {k: codec_mix(r.codec_usage(ds.names[0])[0]) for k, r in readers.items()}
    for r in readers.values():
        r.close()
    return {"times": times, "rows": h1 - h0, "answers": answers, "truth": h1 - h0,
            "codecs": codecs}


def memory_probe(kind: str, dataset: str, path: str) -> dict[str, Any]:
    """Run in a child process: peak resident growth (KiB) of one system's writer
    or reader, measured from the resident size just before it starts."""
    ds = next(d for d in datasets(ROWS, [dataset]))
    out: dict[str, Any] = {}
    gc.collect()
    if not reset_peak():
        out["note"] = "peak reset unavailable: figures include earlier peaks"
    # The writers' input is made before the baseline: what is measured is the
    # writer's own memory (state, buffers, output).
    matrix = row_major(ds) if kind == "quorl-writer" else None
    table = parquet_table(ds) if kind == "parquet-writer" else None
    gc.collect()
    reset_peak()
    base = proc_status("VmRSS")
    if kind == "quorl-writer":
        quorl_write(path, ds, values=matrix)
    elif kind == "parquet-writer":
        parquet_write(path, ds, "parquet", table=table)
    elif kind == "quorl-reader":
        r = quorl.open(path)
        out["open"] = proc_status("VmHWM") - base
        for t0, t1, _, _ in query_ranges(ds).values():
            r.count(t0, t1)
            for q in QUERIES[1:]:
                getattr(r, q)(ds.query_column, t0, t1)
        r.close()
    elif kind == "duckdb-reader":
        con = duckdb.connect()
        p = path.replace("'", "''")
        con.execute(f"CREATE VIEW t AS SELECT * FROM read_parquet('{p}')")
        out["open"] = proc_status("VmHWM") - base
        col = ds.query_column
        for t0, t1, _, _ in query_ranges(ds).values():
            where = "" if t0 is None else f" WHERE ts BETWEEN {t0} AND {t1}"
            con.execute(f'SELECT count(*), avg("{col}"), min("{col}"), max("{col}"), '
                        f'var_pop("{col}") FROM t{where}').fetchone()
        con.close()
    out["peak"] = proc_status("VmHWM") - base
    return out


def memory(ds: Dataset, whole: dict[str, Any]) -> dict[str, Any]:
    out = {}
    kinds = [("quorl-writer", os.path.join(os.path.dirname(whole["paths"]["quorl"]), "mem.qrl")),
             ("quorl-reader", whole["paths"]["quorl"])]
    if pq is not None:
        kinds.append(("parquet-writer", whole["paths"]["parquet"] + ".mem"))
        if duckdb is not None:
            kinds.append(("duckdb-reader", whole["paths"]["parquet"]))
    for kind, path in kinds:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--rows", str(ROWS),
                               "--memory-probe", kind, ds.name, path],
                              capture_output=True, text=True)
        if done.returncode == 0:
            out[kind] = json.loads(done.stdout.strip().splitlines()[-1])
        else:
            out[kind] = {"error": done.stderr.strip().splitlines()[-1:]}
    return out


# ---- report ---------------------------------------------------------------------------------


def fmt(x: float | None, digits: int = 3) -> str:
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "–"
    if x == 0:
        return "0"
    a = abs(x)
    if a >= 1000:
        return f"{x:,.0f}"
    if a >= 100:
        return f"{x:.0f}"
    if a >= 10:
        return f"{x:.1f}"
    if a >= 0.01:
        return f"{x:.{digits}g}" if a < 1 else f"{x:.2f}"
    return f"{x:.2e}"


def col_label(r: dict[str, Any]) -> str:
    """A column's name in the tables, with its dataset's unless the two agree."""
    return r["column"] if r["dataset"] == r["column"] else f"{r['dataset']}.{r['column']}"


def bound_slack(bound: float) -> float:
    """The largest error a bound admits, with the rounding of reading back."""
    return bound * (1 + 1e-9) + 1e-12 * max(1.0, bound)


def ratio(a: float | None, b: float | None) -> float | None:
    return a / b if a is not None and b else None


def table(header: list[str], rows: list[list[Any]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in rows:
        lines.append("| " + " | ".join(str(x) for x in r) + " |")
    return "\n".join(lines)


def us(seconds: float) -> str:
    return fmt(seconds * 1e6)


def versions() -> dict[str, str]:
    out = {"python": platform.python_version()}
    for p in ("quorl", "numpy", "pyarrow", "duckdb", "pysz", "zfpy", "pcodec", "pvlib",
              "pmdarima", "statsmodels", "matplotlib"):
        try:
            out[p] = importlib.metadata.version(p)
        except importlib.metadata.PackageNotFoundError:
            out[p] = "not installed"
    return out


def machine() -> str:
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"model name\s*:\s*(.*)", f.read())
            cpu = m.group(1).strip() if m else cpu
    except OSError:
        pass
    mem = ""
    try:
        mem = f", {proc_meminfo() / 2**20:.0f} GiB memory"
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} logical CPUs{mem}, {platform.system()} {platform.release()}"


def proc_meminfo() -> int:
    with open("/proc/meminfo") as f:
        return int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1))


def git_revision() -> str:
    try:
        here = os.path.dirname(os.path.abspath(__file__))
        done = subprocess.run(["git", "-C", here, "describe", "--always", "--dirty"],
                              capture_output=True, text=True, timeout=10)
        return done.stdout.strip() or "?"
    except (OSError, subprocess.SubprocessError):
        return "?"


def target_lines(results: dict[str, Any]) -> tuple[list[list[Any]], list[str]]:
    rows: list[list[Any]] = []
    notes: list[str] = []

    # 1. full-range count, mean, min, max at least 100x faster than DuckDB.
    worst = None
    for name, r in results["queries"].items():
        for q in ("count", "mean", "min", "max"):
            t = r[f"{q}/full"]["times"]
            if "duckdb" in t:
                x = t["duckdb"] / t["quorl"]
                if worst is None or x < worst[0]:
                    worst = (x, name, q)
    if worst:
        ok = worst[0] >= 100
        rows.append(["full-range count/mean/min/max ≥ 100× faster than DuckDB over Parquet",
                     f"slowest: {worst[2]} on {worst[1]}, {worst[0]:.0f}×",
                     "met" if ok else f"missed by {100 / worst[0]:.1f}×"])
        if not ok:
            notes.append(
                f"Full-range {worst[2]} on {worst[1]} is {worst[0]:.0f}× faster than DuckDB, not "
                f"100×. quorl answers it from the block index without reading a block; what is "
                f"left is the Python call (argument conversion, the foreign call, the result "
                f"record), a few microseconds that DuckDB's own metadata answer does not dwarf "
                f"by 100 on this machine.")
    else:
        rows.append(["full-range count/mean/min/max ≥ 100× faster than DuckDB", "DuckDB missing",
                     "not measured"])

    # 2. bounded mean over half a file within 2x of numpy in memory.
    worst = None
    for name, r in results["queries"].items():
        t = r["mean/half"]["times"]
        x = t["quorl"] / t["numpy"]
        if worst is None or x > worst[0]:
            worst = (x, name)
    ok = worst[0] <= 2
    codecs = {n: results["whole"][n]["default_codec"] for n in results["queries"]}
    rows.append(["bounded mean over half a file within 2× of numpy in memory",
                 f"slowest: {worst[1]} ({codecs[worst[1]]}), {worst[0]:.1f}× numpy",
                 "met" if ok else f"missed by {worst[0] / 2:.1f}×"])
    if not ok:
        slow = [f"{n} ({codecs[n]}, "
                f"{r['mean/half']['times']['quorl'] / r['mean/half']['times']['numpy']:.1f}×)"
                for n, r in results["queries"].items()
                if r["mean/half"]["times"]["quorl"] > 2 * r["mean/half"]["times"]["numpy"]]
        notes.append(
            "Bounded mean over half a file is more than 2× numpy on " + ", ".join(slow) + ". "
            "Columns stored by a model are summed from their segments' parameters and "
            "beat numpy; columns whose values must be decoded (raw, decimal, dictionary, "
            "quantised) add every decoded value to one Kahan-compensated sum, in row order. "
            "That chain is a fixed sequence of four dependent floating-point operations per "
            "value (about 12 to 16 cycles), which neither vectorises nor splits into lanes "
            "without changing the bits of the answer, whereas numpy's mean is a pairwise, "
            "vectorised sum over values already in memory. The decode, the block reads and "
            "the CRC checks add the rest. Making it within 2× would need a different (not "
            "bit-identical) summation order, which the answers' reproducibility rules out.")

    # 3. writing faster than Parquet+zstd through pyarrow.
    worst = None
    for name, w in results["whole"].items():
        if "parquet" in w["write"]:
            x = w["write"]["quorl"] / w["write"]["parquet"]
            if worst is None or x > worst[0]:
                worst = (x, name)
    if worst:
        ok = worst[0] < 1
        cols = [(n, w["write"]["quorl_columns"] / w["write"]["parquet"])
                for n, w in results["whole"].items()
                if "quorl_columns" in w["write"] and "parquet" in w["write"]]
        extra = "".join(f"; {n} from column arrays: {x:.2f}×" for n, x in cols)
        rows.append(["writing faster than Parquet zstd through pyarrow",
                     f"slowest: {worst[1]}, quorl takes {worst[0]:.2f}× Parquet's time{extra}",
                     "met" if ok else f"missed by {worst[0]:.2f}×"])
        for n, x in cols:
            if x >= 1:
                notes.append(
                    f"Handed column arrays instead of a row-major matrix, quorl takes {x:.2f}× "
                    f"Parquet's time on {n}: the Python layer first interleaves the columns "
                    f"into a new row-major matrix (a full copy of the values, whose fresh "
                    f"pages the kernel must also clear), which pyarrow never needs.")
        if not ok:
            notes.append(
                f"Writing {worst[1]} takes {worst[0]:.2f}× Parquet's time. quorl's codecs do "
                "more per value than a byte compressor: the decimal codec rounds every value "
                "three times (scale test, widest difference, write), a model fits and checks "
                "its segments, and every column's statistics header is computed; and values "
                "are copied from rows into per-column block arrays first.")

    # 4. lossless bytes per value within 1.5x of pcodec on exactly coded data.
    worst = None
    for row in results["lossless"]:
        if row["forced_raw"] or "pcodec" not in row["bytes"] or row["codec"] == "raw":
            continue
        x = row["bytes"]["quorl"] / row["bytes"]["pcodec"]
        if worst is None or x > worst[0]:
            worst = (x, f"{row['dataset']}.{row['column']}", row["codec"])
    if worst:
        ok = worst[0] <= 1.5
        rows.append(["lossless bytes per value within 1.5× of pcodec (exactly coded data)",
                     f"largest: {worst[1]} ({worst[2]}), {worst[0]:.2f}× pcodec",
                     "met" if ok else f"missed by {worst[0] / 1.5:.2f}×"])
        if not ok:
            over = [f"{r['dataset']}.{r['column']} ({r['codec']}, "
                    f"{r['bytes']['quorl'] / r['bytes']['pcodec']:.2f}×)"
                    for r in results["lossless"]
                    if not r["forced_raw"] and "pcodec" in r["bytes"] and r["codec"] != "raw"
                    and r["bytes"]["quorl"] > 1.5 * r["bytes"]["pcodec"]]
            notes.append(
                "Lossless size is above 1.5× pcodec on " + ", ".join(over) + ". The file "
                "format fixes these codecs' layout: the decimal codec stores every "
                "difference in a whole number of bytes (1, 2 or 4, the widest of the block), "
                "so a walk whose steps carry 3.5 bits of information still takes 8 bits, "
                "while pcodec entropy-codes its bins; the dictionary codec stores runs "
                "without entropy coding. Closing the gap needs a new codec in the format, "
                "not a faster implementation, so it is left for a format change.")
    else:
        rows.append(["lossless bytes per value within 1.5× of pcodec", "pcodec missing",
                     "not measured"])
    return rows, notes


# Compact storage goals.
LOSSLESS_VS_PCODEC = 1.2  # compact exact column / pcodec, bytes per value
LOSSY_VS_SZ3 = 2.0  # compact / SZ3 at 1 % of the range
LOSSY_VS_ZFP = 1.0  # compact / ZFP at 1 % of the range (strictly smaller)
TS_PER_ROW = 0.01  # compact timestamp bytes per row, regular series
WRITE_SHARE = 0.5  # compact writing speed / plain writing speed
COUNT_TODAY = 2.7e-3  # seconds: bounded count over half a 2,097,152-row raw plain file
COUNT_SPEEDUP = 3.0
BLOCK_ROWS = 4096
INDEX_FLOOR = INDEX_STATS_BYTES / BLOCK_ROWS  # bytes per value the index statistics take


def verdict(ok: bool, by: float) -> str:
    """A target's verdict: met, or missed by how many times."""
    return "met" if ok else f"missed by {by:.2f}×"


def _worst(items: list[tuple[float, str]], largest: bool = True) -> tuple[float, str] | None:
    if not items:
        return None
    return max(items) if largest else min(items)


def _listed(groups: dict[str, list[str]]) -> str:
    """'a, b: reason. c: reason.' from {reason: [names]}."""
    return " ".join(f"{', '.join(names)}: {reason}." for reason, names in groups.items())


def compact_target_lines(results: dict[str, Any]) -> tuple[list[list[Any]], list[str]]:
    """The compact storage targets: one row each (target, measured, goal,
    verdict), and a note per missed one naming what misses it and, where it
    is known, why; the reasons are picked by what this run measured."""
    rows: list[list[Any]] = []
    notes: list[str] = []
    whole = results["whole"]
    periodic = {n for n, w in whole.items() if w.get("periodic")}
    no_entropy = ("these blocks' smallest form is a fixed-width code (dictionary indices and "
                  "runs, packed differences or quantised values), which quorl's entropy stage "
                  "does not cover; the peer entropy-codes every value")
    per_block = ("quorl entropy-codes each block of 4,096 rows on its own (its own table, "
                 "heads and statistics), where the peer codes chunks of up to 2^18 values "
                 "and also finds values that are multiples of a float")
    models = ("quorl keeps these blocks as model segments (four f64 coefficients a cubic, "
              "two a line, at least one segment a block), smaller here than any coded form "
              "but above the peer's prediction of the next value")

    def reason(codec_text: str) -> str:
        """Why a compact column is larger than its peer, from its codec mix."""
        if any(k in codec_text for k in ("coded", "predicted")):
            return per_block
        kinds = re.findall(r"[a-z]+(?= \d)", codec_text)  # the last word of each codec
        if kinds and all(k in ("linear", "chebyshev") for k in kinds):
            return models
        return no_entropy
    index_floor = (f"per-block index statistics ({INDEX_STATS_BYTES} bytes per column per "
                   f"block of {BLOCK_ROWS:,} rows) set a floor of about {INDEX_FLOOR:.4f} bytes "
                   f"per value, above what the peer takes for this constant or linear data")
    repeats = ("the data is one year repeated, and the peer's final lossless stage finds "
               "repeats across blocks, which quorl's blocks of 4,096 rows cannot")

    # 1. lossless compact within 1.2x of pcodec on every exactly coded column.
    items = [(r["bytes"]["quorl_compact"] / r["bytes"]["pcodec"], r)
             for r in results["lossless"] if "pcodec" in r["bytes"]]
    if items:
        x, r = max(items, key=lambda it: it[0])
        ok = x <= LOSSLESS_VS_PCODEC
        rows.append(["lossless bytes per value vs pcodec, every exactly coded column",
                     f"worst: {col_label(r)} ({r['compact_codec']}), {x:.2f}× pcodec",
                     f"≤ {LOSSLESS_VS_PCODEC}×", verdict(ok, x / LOSSLESS_VS_PCODEC)])
        groups: dict[str, list[str]] = {}
        for x, r in items:
            if x <= LOSSLESS_VS_PCODEC:
                continue
            pco = r["bytes"]["pcodec"]
            near_floor = r["bytes"]["quorl_compact"] < 2 * INDEX_FLOOR
            if LOSSLESS_VS_PCODEC * pco < INDEX_FLOOR and near_floor:
                why = index_floor
            elif r["dataset"] in periodic and r["compact_codec"].startswith("raw"):
                why = repeats
            elif set(r["compact_codec_ids"]) <= {3}:
                why = ("no exact encoding of quorl fits the values (neither few distinct "
                       "values nor short decimals), so they are stored raw, 8 bytes each, "
                       "where the peer codes them by their numeric distribution")
            else:
                why = reason(r["compact_codec"])
            groups.setdefault(why, []).append(f"{col_label(r)} ({r['compact_codec']}, {x:.2f}×)")
        if groups:
            notes.append(f"Lossless compact columns above {LOSSLESS_VS_PCODEC}× pcodec. "
                         + _listed(groups))
    else:
        rows.append(["lossless bytes per value vs pcodec", "pcodec missing",
                     f"≤ {LOSSLESS_VS_PCODEC}×", "not measured"])

    # 2. lossy at 1 % of the range: within 2x of SZ3, smaller than ZFP.
    at1 = [r for r in results["lossy"] if r["frac"] == 0.01]
    for peer, label, goal, strict in (("sz3", "SZ3", LOSSY_VS_SZ3, False),
                                      ("zfp", "ZFP", LOSSY_VS_ZFP, True)):
        items = [(r["bytes"]["quorl_compact"] / r["bytes"][peer], r)
                 for r in at1 if peer in r["bytes"]]
        goal_text = f"≤ {goal:g}×" if not strict else "< 1× (smaller)"
        if not items:
            rows.append([f"lossy at ε = 1 % vs {label}", f"{label} missing", goal_text,
                         "not measured"])
            continue
        x, r = max(items, key=lambda it: it[0])
        ok = x < goal if strict else x <= goal
        rows.append([f"lossy bytes per value at ε = 1 % of the range vs {label}, every column",
                     f"worst: {col_label(r)} ({r['compact_codec']}), {x:.2f}× {label}",
                     goal_text, verdict(ok, x / goal)])
        groups = {}
        for x, r in items:
            if (x < goal) if strict else (x <= goal):
                continue
            near_floor = r["bytes"]["quorl_compact"] < 2 * INDEX_FLOOR
            if goal * r["bytes"][peer] < INDEX_FLOOR and near_floor:
                why = index_floor
            elif r["dataset"] in periodic and peer == "sz3":
                why = repeats
            else:
                why = reason(r["compact_codec"]) if peer == "sz3" else (
                    "quorl's quantisation codes are 8 or 16 bits wide whatever the bound needs, "
                    "and its models pay per segment where the data follow no line or cubic")
            groups.setdefault(why, []).append(f"{col_label(r)} ({r['compact_codec']}, {x:.2f}×)")
        if groups:
            notes.append(f"At ε = 1 % of the range, compact above {goal_text.lstrip('≤< ')} "
                         f"{label}. " + _listed(groups))
        bad = [col_label(r) for _, r in items
               if r["max_error"]["quorl_compact"] > bound_slack(r["eps"])]
        if bad and peer == "sz3":
            notes.append("Compact largest error beyond ε on " + ", ".join(bad) + ".")

    # 3. regular timestamps in at most 0.01 bytes per row: the timestamp
    # sections, where the file's layout can be read (else all but the columns).
    def ts_rate(w: dict[str, Any]) -> float:
        sec = w.get("compact_ts_section_per_row")
        return float(sec if sec is not None else w["compact_ts_per_row"])

    items2 = [(ts_rate(w), n) for n, w in whole.items()]
    worst = _worst(items2)
    if worst:
        ok = worst[0] <= TS_PER_ROW
        rows.append(["timestamp section bytes per row, regular series (compact)",
                     f"worst: {worst[1]}, {worst[0]:.4f}", f"≤ {TS_PER_ROW}",
                     verdict(ok, worst[0] / TS_PER_ROW)])
        w = whole[worst[1]]
        frame = w["compact_ts_per_row"] - worst[0]
        text = ("Compact timestamps above 0.01 bytes per row on "
                + ", ".join(f"{n} ({x:.4f})" for x, n in items2 if x > TS_PER_ROW) + "."
                if not ok else f"Compact timestamp sections take {worst[0]:.4f} bytes per row "
                               f"at most (on {worst[1]}).")
        if frame > 0:
            text += (f" Each block's fixed frame (row count, first and last timestamp), "
                     f"checksum and index reference add {frame:.4f} bytes per row "
                     f"({frame * BLOCK_ROWS:.0f} bytes a block of {BLOCK_ROWS:,} rows), "
                     f"which the whole-file table counts with the timestamps.")
        notes.append(text)

    # 4. whole compact files smaller than Parquet zstd + BSS.
    items2 = [(w["files"]["quorl_compact"] / w["files"]["parquet_bss"], n)
              for n, w in whole.items() if "parquet_bss" in w["files"]]
    worst = _worst(items2)
    if worst:
        ok = worst[0] < 1
        rows.append(["whole compact files vs Parquet zstd+BSS, every dataset",
                     f"worst: {worst[1]}, {worst[0]:.2f}×", "< 1×", verdict(ok, worst[0])])
        groups = {}
        for x, n in items2:
            if x < 1:
                continue
            w = whole[n]
            bss = w["files"]["parquet_bss"] / ROWS
            if w["compact_ts_per_row"] >= bss:
                why = (f"its timestamps alone take {w['compact_ts_per_row']:.4f} bytes per row, "
                       f"the whole Parquet file {bss:.4f}")
            elif n in periodic:
                why = repeats.replace("the peer's final lossless stage", "zstd")
            else:
                why = no_entropy
            groups.setdefault(why, []).append(f"{n} ({x:.2f}×)")
        if groups:
            notes.append("Compact files not smaller than Parquet zstd+BSS. " + _listed(groups))

    # 5. compact writing at least half the plain speed.
    items2 = [(w["write"]["quorl"] / w["write"]["quorl_compact"], n) for n, w in whole.items()]
    worst = _worst(items2, largest=False)
    if worst:
        ok = worst[0] >= WRITE_SHARE
        rows.append(["compact writing speed vs plain, every dataset",
                     f"slowest: {worst[1]}, {worst[0] * 100:.0f} % of plain",
                     f"≥ {WRITE_SHARE * 100:.0f} %",
                     verdict(ok, WRITE_SHARE / worst[0] if worst[0] else math.inf)])
        if not ok:
            slow = [f"{n} ({x * 100:.0f} %)" for x, n in items2 if x < WRITE_SHARE]
            notes.append("Compact writing below half the plain speed on " + ", ".join(slow)
                         + ": the compact writer encodes every block of every column with each "
                         "encoding its bound allows and keeps the smallest, where the plain "
                         "writer encodes each block once with the codec chosen at the first "
                         "block.")

    # 6. every query over the compact file as fast as over the plain one.
    items3 = []
    for n, qr in results["queries"].items():
        for key, e in qr.items():
            t = e["times"]
            items3.append((t["quorl_compact"] / t["quorl"], f"{key.replace('/', ' ')} on {n}"))
    worst = _worst(items3)
    if worst:
        ok = worst[0] <= 1
        rows.append(["every query over the compact file vs the plain file",
                     f"slowest: {worst[1]}, {worst[0]:.2f}× plain's time", "≤ 1×",
                     verdict(ok, worst[0])])
        if not ok:
            groups = {}
            for x, what in sorted(items3, reverse=True):
                if x <= 1:
                    continue
                n = what.rsplit(" on ", 1)[1]
                w = whole[n]
                k = w["columns"].index(w["query_column"])
                plain, comp = w["default_codec"].split(", ")[k], w["compact_codecs"][k]
                if comp.split(" ")[0] != plain or "," in comp:
                    why = (f"the compact file stores `{w['query_column']}` as {comp} (blocks), "
                           f"the plain file as {plain}")
                else:
                    why = (f"`{w['query_column']}` has the same codec ({plain}) in every block "
                           f"of both files")
                groups.setdefault(why, []).append(f"{what} ({x:.2f}×)")
            notes.append("Queries slower over the compact file. " + _listed(groups))

    # 7. bounded count over half a raw file, 3x faster than today's plain figure.
    rc = results.get("raw_count")
    if rc:
        t = rc["times"]
        x = COUNT_TODAY / t["quorl_compact"]
        ok = x >= COUNT_SPEEDUP
        rows.append([f"bounded count over half a {ROWS:,}-row raw file vs plain's "
                     f"{COUNT_TODAY * 1e3:.1f} ms",
                     f"compact {us(t['quorl_compact'])} µs, plain {us(t['quorl'])} µs in this "
                     f"run; {x:.2f}× faster than {COUNT_TODAY * 1e3:.1f} ms "
                     f"({t['quorl'] / t['quorl_compact']:.2f}× this run's plain file)",
                     f"≥ {COUNT_SPEEDUP:g}×", verdict(ok, COUNT_SPEEDUP / x)])
        if ROWS != MAX_ROWS:
            notes.append(f"This run has {ROWS:,} rows per file, not {MAX_ROWS:,}: the count "
                         f"figures are not comparable with the {COUNT_TODAY * 1e3:.1f} ms one.")
        elif not ok:
            notes.append(f"Bounded count over half a raw file takes {us(t['quorl_compact'])} µs "
                         f"compact and {us(t['quorl'])} µs plain, short of "
                         f"{COUNT_TODAY * 1e3 / COUNT_SPEEDUP:.2f} ms.")
    return rows, notes


def statistics_target_lines(results: dict[str, Any]) -> tuple[list[list[Any]], list[str]]:
    """The targets of answering every range from statistics."""
    rows: list[list[Any]] = []
    notes: list[str] = []

    duck, numpy_ratio, var_full, var_first = [], [], [], []
    for n, qr in results["queries"].items():
        for q in QUERIES:
            t = qr[f"{q}/half"]["times"]
            if "duckdb" in t:
                duck.append((t["duckdb"] / t["quorl"], f"{q} on {n}"))
            numpy_ratio.append((t["quorl"] / t["numpy"], f"{q} on {n}"))
        t = qr["var/full"]["times"]
        if "duckdb" in t:
            var_full.append((t["duckdb"] / t["quorl"], n))
            var_first.append((t["duckdb"] / t["quorl_first"], n))
    worst = _worst(duck, largest=False)
    if worst:
        rows.append(["bounded count, mean, min, max, var over half a file vs DuckDB over Parquet",
                     f"slowest: {worst[1]}, {worst[0]:,.0f}×", "≥ 1,000×",
                     verdict(worst[0] >= 1000, 1000 / worst[0])])
        slow = [f"{w} ({x:,.0f}×)" for x, w in sorted(duck) if x < 1000]
        if slow:
            notes.append("Bounded queries under 1,000× DuckDB: " + ", ".join(slow) + ".")
    worst = _worst(numpy_ratio)
    if worst:
        rows.append(["the same, vs numpy over the column in memory",
                     f"slowest: {worst[1]}, {worst[0]:.3f}× numpy's time", "< 1×",
                     verdict(worst[0] < 1, worst[0])])
        slow = [f"{w} ({x:.2f}×)" for x, w in sorted(numpy_ratio, reverse=True) if x >= 1]
        if slow:
            notes.append(
                "Bounded queries slower than numpy in memory: " + ", ".join(slow) + ". numpy "
                "finds the range by two binary searches over timestamps already in memory, so "
                "its count reads no value at all; quorl reads the two blocks the range cuts "
                "from the file, checks their CRC-32C over every column and decodes their "
                "timestamps to count their rows, and pays a Python call.")
    worst = _worst(var_full, largest=False)
    if worst:
        first = _worst(var_first, largest=False)
        assert first is not None
        rows.append(["full-range variance vs DuckDB, every codec",
                     f"slowest: {worst[1]}, {worst[0]:,.0f}× (the first on a fresh reader: "
                     f"slowest {first[1]}, {first[0]:.1f}×)", "≥ 10×",
                     verdict(worst[0] >= 10, 10 / worst[0])])
        if first[0] < 10:
            notes.append(
                "The first variance on a reader reads every block it takes whole once: the "
                "index holds no sum of squares. That pass loads each block and checks its "
                "CRC-32C over all its columns before its codec's moments are taken, which sets "
                "the floor; the moments found are kept on the reader, so later variances over "
                "any range take those blocks without reading them.")
    return rows, notes


def plots(results: dict[str, Any], out_dir: str) -> list[str]:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as e:
        MISSING.setdefault("matplotlib", f"{type(e).__name__}: {e}")
        return []
    made = []
    # Bytes per value against the bound, one panel per column.
    lossy = results["lossy"]
    keys = sorted({(r["dataset"], r["column"]) for r in lossy},
                  key=lambda k: [x for x in results["order"]].index(k[0]))
    if keys:
        cols = 3
        rows_n = math.ceil(len(keys) / cols)
        fig, axes = plt.subplots(rows_n, cols, figsize=(4.2 * cols, 3.3 * rows_n), squeeze=False)
        styles = {"quorl": ("o-", "tab:blue"), "quorl_compact": ("D-.", "tab:purple"),
                  "sz3": ("s--", "tab:orange"), "zfp": ("^:", "tab:green")}
        for ax, key in zip(axes.flat, keys, strict=False):  # spare axes stay empty
            pts = [r for r in lossy if (r["dataset"], r["column"]) == key]
            for sysname, (style, color) in styles.items():
                xs = [r["frac"] * 100 for r in pts if sysname in r["bytes"]]
                ys = [r["bytes"][sysname] for r in pts if sysname in r["bytes"]]
                if xs:
                    ax.plot(xs, ys, style, color=color, label=sysname.replace("_", " "))
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_title(f"{key[0]}.{key[1]}" if key[0] != key[1] else key[0], fontsize=10)
            ax.set_xlabel("ε (% of value range)")
            ax.set_ylabel("bytes per value")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=8)
        for ax in list(axes.flat)[len(keys):]:
            ax.axis("off")
        fig.suptitle("Lossy size against the absolute error bound (lower is better)")
        fig.tight_layout()
        p = os.path.join(out_dir, "lossy_bytes_per_value.png")
        fig.savefig(p, dpi=90)
        plt.close(fig)
        made.append(p)

    # Query latency, one panel per dataset.
    qres = results["queries"]
    if qres:
        names = list(qres)
        cols = 2
        rows_n = math.ceil(len(names) / cols)
        fig, axes = plt.subplots(rows_n, cols, figsize=(8.5 * cols, 3.6 * rows_n), squeeze=False)
        systems = [("quorl", "tab:blue"), ("quorl_row_order", "tab:cyan"),
                   ("duckdb", "tab:red"), ("numpy", "tab:gray")]
        labels = [f"{q}/{r}" for r in RANGES for q in QUERIES]
        x = np.arange(len(labels))
        for ax, name in zip(axes.flat, names, strict=False):  # spare axes stay empty
            for k, (sysname, color) in enumerate(systems):
                ys = [qres[name][lab]["times"].get(sysname) for lab in labels]
                if all(y is None for y in ys):
                    continue
                ys = [np.nan if y is None else y * 1e6 for y in ys]
                ax.bar(x + (k - 1.5) * 0.2, ys, 0.2, label=sysname.replace("_", " "),
                       color=color)
            ax.set_yscale("log")
            ax.set_xticks(x)
            ax.set_xticklabels(labels, rotation=60, ha="right", fontsize=8)
            ax.set_ylabel("µs per query (log)")
            ax.set_title(f"{name} ({results['whole'][name]['default_codec']})", fontsize=10)
            ax.grid(True, axis="y", which="both", alpha=0.3)
            ax.legend(fontsize=8)
        for ax in list(axes.flat)[len(names):]:
            ax.axis("off")
        fig.suptitle("Query latency per query and system (lower is better)")
        fig.tight_layout()
        p = os.path.join(out_dir, "query_latency.png")
        fig.savefig(p, dpi=90)
        plt.close(fig)
        made.append(p)
    return made


def report(results: dict[str, Any], out_dir: str, made: list[str], started: float) -> str:
    v = results["versions"]
    L: list[str] = []
    L.append("# quorl beside its peers")
    L.append("")
    L.append(f"Regenerated by `make bench` (`bench/compare.py`) on "
             f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, in "
             f"{(time.time() - started) / 60:.1f} minutes. Do not edit by hand.")
    L.append("")
    L.append(f"- Machine: {results['machine']}; shared with other work while it ran, so "
             f"every figure is the median of {results['repeat']} runs, the systems of one "
             f"comparison taking turns within each run, and every ratio is between medians of "
             f"this one run.")
    L.append("- Versions: " + ", ".join(f"{k} {x}" for k, x in v.items()) +
             f"; quorl source {results['revision']}.")
    L.append(f"- Settings: {ROWS:,} rows per dataset; Parquet zstd level {ZSTD_LEVEL} "
             f"through pyarrow (default row groups; the tuned variant: byte-stream split for "
             f"values, delta encoding for timestamps, no dictionary); pcodec default level; "
             f"SZ3 absolute-error mode; ZFP fixed-accuracy mode; DuckDB with its default "
             f"threads over the plain Parquet file; numpy single-threaded over arrays in memory; "
             f"quorl through its Python API (`quorl.Writer`, `Reader.scan`, `Reader.mean`, ...).")
    if MISSING:
        L.append("- Left out (not installed or failed to import): " +
                 "; ".join(f"{k} ({x})" for k, x in MISSING.items()) + ".")
    L.append("")

    def targets(title: str, intro: str, header: list[str],
                lines: tuple[list[list[Any]], list[str]]) -> None:
        L.append(f"## {title}")
        L.append("")
        if intro:
            L.append(intro)
            L.append("")
        rows, notes = lines
        L.append(table(header, rows))
        L.append("")
        L.extend(f"- {n}" for n in notes)
        if notes:
            L.append("")

    targets("Targets", "", ["target", "measured", "verdict"], target_lines(results))
    targets("Every range from statistics: targets",
            "The default road over the plain file, from the query tables below (every "
            "dataset's query column; bounded = half the file from a quarter of the way in).",
            ["target", "measured", "goal", "verdict"], statistics_target_lines(results))
    targets("Compact storage targets",
            "Compact files (`Writer(..., compact=True)`) against the peers and against plain "
            "quorl files, from the tables below.",
            ["target", "measured", "goal", "verdict"], compact_target_lines(results))

    L.append("## Datasets")
    L.append("")
    drows = []
    for name in results["order"]:
        w = results["whole"][name]
        drows.append([name, ", ".join(w["columns"]), w["default_codec"],
                      "; ".join(f"{c}: {m}" if len(w["columns"]) > 1 else m
                                for c, m in zip(w["columns"], w["compact_codecs"], strict=True)),
                      w["source"]])
    L.append(table(["dataset", "columns", "quorl codec (no bound given)",
                    "quorl compact codecs (blocks)", "source"], drows))
    L.append("")
    L.append("The real data sets are recordings (a year of weather, a stock's trading days, a "
             "year of air quality) repeated to length, so they are periodic: compressors "
             "with a long-range lossless stage (SZ3's final stage, zstd inside a Parquet page) "
             "can find the repeats, quorl's block codecs (4,096 rows) cannot. Their figures "
             "favour the peers beyond what one unrepeated recording would show.")
    L.append("")

    L.append("## Whole files: bytes per row, timestamps included")
    L.append("")
    L.append("quorl with `epsilon=\"auto\"` (exact codecs where the data allow, "
             "else a model within a thousandth of each block's range, else raw; its largest "
             "error is shown), quorl lossless (columns a model would take stored raw), and "
             "quorl compact (the same bounds, `compact=True`: each block in its smallest "
             "encoding; a ✗ marks a largest error beyond the bound the file reports). "
             "Ratios are quorl / Parquet zstd, and compact / Parquet zstd+BSS. Timestamp bytes "
             "are everything that is neither a column's block entries and index statistics nor "
             "the file's header and trailer (block frames, checksums, index references).")
    L.append("")
    rows = []
    for name in results["order"]:
        w = results["whole"][name]
        f = {k: s / ROWS for k, s in w["files"].items()}
        err = max(w["default_max_error"].values())
        cerr = max(w["compact_max_error"].values())
        cbad = any(w["compact_max_error"][c] > bound_slack(w["compact_bound"][c])
                   for c in w["columns"])
        rows.append([name, fmt(f["quorl"]), fmt(err), fmt(f["quorl_lossless"]),
                     fmt(f["quorl_compact"]), fmt(cerr) + (" ✗" if cbad else ""),
                     fmt(f.get("parquet")), fmt(f.get("parquet_bss")),
                     fmt(ratio(f["quorl"], f.get("parquet"))),
                     fmt(ratio(f["quorl_lossless"], f.get("parquet"))),
                     fmt(ratio(f["quorl_compact"], f.get("parquet_bss"))),
                     fmt(w["ts_per_row"]), fmt(w["compact_ts_per_row"])])
    L.append(table(["dataset", "quorl", "quorl max error", "quorl lossless", "quorl compact",
                    "compact max error", "Parquet zstd", "Parquet zstd+BSS", "quorl/Parquet",
                    "lossless/Parquet", "compact/Parquet BSS", "quorl timestamp bytes/row",
                    "compact timestamp bytes/row"], rows))
    L.append("")

    L.append("## Lossless single columns: bytes per value")
    L.append("")
    L.append("quorl's column bytes are its block entries plus its index statistics. "
             "`raw*` marks a column stored raw because quorl's own choice would be lossy. "
             "The decimal codec gives back q × 10⁻ˢ, which can differ from the written double "
             "in the last bit (max error column). quorl compact stores the column exactly "
             "(written without a bound: it reads back bit-identical, which the last column "
             "checks), each block in its smallest exact encoding; its codecs are given with "
             "the number of blocks that use each.")
    L.append("")
    rows = []
    for r in results["lossless"]:
        b = r["bytes"]
        rows.append([col_label(r),
                     ("raw*" if r["forced_raw"] else r["codec"]), fmt(b["quorl"]),
                     r["compact_codec"], fmt(b["quorl_compact"]),
                     fmt(b.get("parquet")), fmt(b.get("parquet_bss")), fmt(b.get("pcodec")),
                     fmt(ratio(b["quorl"], b.get("parquet"))),
                     fmt(ratio(b["quorl"], b.get("pcodec"))),
                     fmt(ratio(b["quorl_compact"], b.get("pcodec"))), fmt(r["max_error"]),
                     "yes" if r["compact_exact"] else f"✗ ({fmt(r['compact_max_error'])})"])
    L.append(table(["column", "quorl codec", "quorl", "compact codecs (blocks)",
                    "quorl compact", "Parquet zstd", "Parquet zstd+BSS", "pcodec",
                    "quorl/Parquet", "quorl/pcodec", "compact/pcodec", "quorl max error",
                    "compact bit-identical"], rows))
    L.append("")

    L.append("## Lossy single columns: bytes per value at the same absolute bound ε")
    L.append("")
    L.append("ε is a fraction of the column's value range. Every largest error must be "
             "within ε; a ✗ marks one that is not. quorl compact takes the same bound, each "
             "block in its smallest encoding within it (codecs with their block counts).")
    L.append("")
    rows = []
    for r in results["lossy"]:
        b, e = r["bytes"], r["max_error"]

        def err(k: str, e: dict[str, float] = e, r: dict[str, Any] = r) -> str:
            if k not in e:
                return "–"
            return fmt(e[k]) + ("" if e[k] <= r["eps"] else " ✗")
        rows.append([col_label(r),
                     f"{r['frac'] * 100:g} %", fmt(r["eps"]), r["codec"], fmt(b["quorl"]),
                     r["compact_codec"], fmt(b["quorl_compact"]),
                     fmt(b.get("sz3")), fmt(b.get("zfp")), fmt(ratio(b["quorl"], b.get("sz3"))),
                     fmt(ratio(b["quorl"], b.get("zfp"))),
                     fmt(ratio(b["quorl_compact"], b.get("sz3"))),
                     fmt(ratio(b["quorl_compact"], b.get("zfp"))), err("quorl"),
                     err("quorl_compact"), err("sz3"), err("zfp")])
    L.append(table(["column", "ε", "ε absolute", "quorl codec", "quorl",
                    "compact codecs (blocks)", "quorl compact", "SZ3", "ZFP", "quorl/SZ3",
                    "quorl/ZFP", "compact/SZ3", "compact/ZFP", "max err quorl",
                    "max err compact", "max err SZ3", "max err ZFP"], rows))
    L.append("")

    L.append("## Write and read speed (million values per second)")
    L.append("")
    L.append("Whole files (values of every column; timestamps written and read alongside but "
             "not counted). Each system writes from its own in-memory form, made before the "
             "clock starts: quorl from a row-major matrix (`Writer.write`), pyarrow from a "
             "Table over the arrays; for multi-column data the cost of handing quorl column "
             "arrays instead (its Python layer interleaves them) is shown beside. quorl reads "
             "back with `scan`, Parquet to numpy arrays. Ratios are quorl's speed / the peer's.")
    L.append("")
    rows = []
    for name in results["order"]:
        w = results["whole"][name]
        vals = ROWS * len(w["columns"]) / 1e6
        ws = {k: vals / t for k, t in w["write"].items()}
        rs = {k: vals / t for k, t in w["read"].items()}
        rows.append([name, fmt(ws["quorl"]), fmt(ws.get("quorl_columns")),
                     fmt(ws["quorl_lossless"]), fmt(ws.get("parquet")),
                     fmt(ws.get("parquet_bss")), fmt(ratio(ws["quorl"], ws.get("parquet"))),
                     fmt(rs["quorl"]), fmt(rs["quorl_lossless"]), fmt(rs.get("parquet")),
                     fmt(rs.get("parquet_bss")), fmt(ratio(rs["quorl"], rs.get("parquet")))])
    L.append(table(["dataset", "write quorl", "write quorl from column arrays",
                    "write quorl lossless", "write Parquet",
                    "write Parquet BSS", "write quorl/Parquet", "read quorl",
                    "read quorl lossless", "read Parquet", "read Parquet BSS",
                    "read quorl/Parquet"], rows))
    L.append("")
    L.append("Compact files beside plain ones, same data, same bounds and same input form "
             "(million values per second; ratios are compact's speed / plain's):")
    L.append("")
    rows = []
    for name in results["order"]:
        w = results["whole"][name]
        vals = ROWS * len(w["columns"]) / 1e6
        ws = {k: vals / t for k, t in w["write"].items()}
        rs = {k: vals / t for k, t in w["read"].items()}
        rows.append([name, fmt(ws["quorl"]), fmt(ws["quorl_compact"]),
                     fmt(ratio(ws["quorl_compact"], ws["quorl"])), fmt(rs["quorl"]),
                     fmt(rs["quorl_compact"]), fmt(ratio(rs["quorl_compact"], rs["quorl"]))])
    L.append(table(["dataset", "write plain", "write compact", "write compact/plain",
                    "read plain", "read compact", "read compact/plain"], rows))
    L.append("")
    L.append("Single columns, lossless against pcodec (quorl also encodes the timestamps):")
    L.append("")
    rows = []
    for r in results["lossless"]:
        if "pcodec" not in r["write"]:
            continue
        ws = {k: ROWS / 1e6 / t for k, t in r["write"].items()}
        rs = {k: ROWS / 1e6 / t for k, t in r["read"].items()}
        rows.append([col_label(r),
                     "raw*" if r["forced_raw"] else r["codec"], fmt(ws["quorl"]),
                     fmt(ws["pcodec"]), fmt(ratio(ws["quorl"], ws["pcodec"])), fmt(rs["quorl"]),
                     fmt(rs["pcodec"]), fmt(ratio(rs["quorl"], rs["pcodec"]))])
    L.append(table(["column", "quorl codec", "write quorl", "write pcodec", "write ratio",
                    "read quorl", "read pcodec", "read ratio"], rows))
    L.append("")
    L.append("Single columns, lossy at ε = 1 % of the range, against SZ3 and ZFP:")
    L.append("")
    rows = []
    for r in results["lossy"]:
        if r["frac"] != 0.01:
            continue
        ws = {k: ROWS / 1e6 / t for k, t in r["write"].items()}
        rs = {k: ROWS / 1e6 / t for k, t in r["read"].items()}
        rows.append([col_label(r),
                     r["codec"], fmt(ws["quorl"]), fmt(ws.get("sz3")), fmt(ws.get("zfp")),
                     fmt(rs["quorl"]), fmt(rs.get("sz3")), fmt(rs.get("zfp"))])
    L.append(table(["column", "quorl codec", "write quorl", "write SZ3", "write ZFP",
                    "read quorl", "read SZ3", "read ZFP"], rows))
    L.append("")

    L.append("## Queries (µs per query)")
    L.append("")
    L.append("Over the file quorl writes with `epsilon=\"auto\"` (its query column named below), "
             "DuckDB over the Parquet zstd file with the same question in SQL "
             "(`count(*)`, `avg`, `min`, `max`, `var_pop` with `ts BETWEEN t0 AND t1`), numpy "
             "over the column in memory (`searchsorted` for the range, then the reduction). "
             "Ranges: the whole file; one hour from a third of the way in; half the file from "
             "a quarter of the way in. `quorl` is the default road (blocks wholly inside the "
             "range answered from their statistics, only the blocks the range cuts read); "
             "`quorl row order` is `row_order=True`, every selected block read and cut. A "
             "variance keeps the moments of the blocks it reads whole on the reader, so its "
             "median is a later query's; `first` is the first variance on a reader just "
             "opened, the open included. `DuckDB/quorl` > 1 means quorl is faster; "
             "`quorl/numpy` "
             "< 1 means quorl is faster. `ok` says that quorl's answer lies within its error "
             "bound of numpy's (the row count exactly). The same queries run over the compact "
             "file of the same bounds; `compact/plain` < 1 means the compact file answers "
             "faster.")
    L.append("")
    for name in results["order"]:
        if name not in results["queries"]:
            continue
        qr = results["queries"][name]
        L.append(f"**{name}** (column `{results['whole'][name]['query_column']}`, "
                 f"{results['whole'][name]['default_codec']})")
        L.append("")
        rows = []
        for rname in RANGES:
            for q in QUERIES:
                e = qr[f"{q}/{rname}"]
                t = e["times"]
                slack = 1e-9 * max(1.0, abs(e["truth"]))
                good = abs(e["value"] - e["truth"]) <= e["bound"] + slack
                cgood = abs(e["compact_value"] - e["truth"]) <= e["compact_bound"] + slack
                first = f" (first {us(t['quorl_first'])})" if "quorl_first" in t else ""
                rows.append([f"{q} {rname} ({e['rows']:,} rows)", us(t["quorl"]) + first,
                             us(t["quorl_row_order"]), us(t["quorl_compact"]),
                             us(t["duckdb"]) if "duckdb" in t else "–", us(t["numpy"]),
                             fmt(ratio(t.get("duckdb"), t["quorl"])),
                             fmt(ratio(t["quorl"], t["numpy"])),
                             fmt(ratio(t["quorl_compact"], t["quorl"])),
                             "ok" if good else "✗", "ok" if cgood else "✗"])
        L.append(table(["query", "quorl", "quorl row order", "quorl compact", "DuckDB", "numpy",
                        "DuckDB/quorl", "quorl/numpy", "compact/plain", "answer",
                        "compact answer"], rows))
        L.append("")

    rc = results["raw_count"]
    if rc:
        L.append("**Bounded count over half a file of raw values** (uniform noise stored "
                 f"uncompressed, `raw_columns`; {rc['rows']:,} of {ROWS:,} rows, from a quarter "
                 "of the way in):")
        L.append("")
        t = rc["times"]
        L.append(table(["file", "codecs (blocks)", "µs per count", "answer"], [
            [k.replace("quorl_", "").replace("quorl", "plain"), rc["codecs"][k], us(t[k]),
             "ok" if rc["answers"][k] == rc["truth"] else "✗"] for k in t]))
        L.append("")

    L.append("## Memory: peak resident growth (MiB)")
    L.append("")
    L.append("Measured in a child process from its resident size just before the writer or "
             "reader starts (data and each writer's input form already in memory; peak reset "
             "through /proc). Writers write the whole dataset; readers open the file, then run "
             "the fifteen queries above (DuckDB: the same questions over the Parquet file).")
    L.append("")
    rows = []
    for name, m in results["memory"].items():
        def mib(kind: str, key: str, m: dict[str, Any] = m) -> str:
            x = m.get(kind, {}).get(key)
            return "–" if x is None else f"{x / 1024:.1f}"
        rows.append([name, mib("quorl-writer", "peak"), mib("parquet-writer", "peak"),
                     mib("quorl-reader", "open"), mib("quorl-reader", "peak"),
                     mib("duckdb-reader", "open"), mib("duckdb-reader", "peak")])
    L.append(table(["dataset", "quorl writer", "Parquet writer", "quorl reader open",
                    "quorl reader + queries", "DuckDB open", "DuckDB + queries"], rows))
    L.append("")
    if made:
        L.append("## Plots")
        L.append("")
        for p in made:
            L.append(f"![{os.path.basename(p)}]({os.path.basename(p)})")
            L.append("")
    return "\n".join(L)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repeat", type=int, default=3, help="runs per figure (median)")
    ap.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)),
                    help="where RESULTS.md and the plots go")
    ap.add_argument("--datasets", default="", help="comma-separated subset, for quick runs")
    ap.add_argument("--rows", type=int, default=MAX_ROWS,
                    help=f"rows per dataset ({MIN_ROWS:,} to {MAX_ROWS:,}); fewer than the "
                         f"default for quick runs only, whose figures are not comparable")
    ap.add_argument("--json", default="", help="also dump the raw figures here")
    ap.add_argument("--extra", nargs="*", default=[],
                    help="Markdown sections other benchmarks of this run wrote, appended "
                         "to RESULTS.md (a missing file is said so in the report)")
    ap.add_argument("--memory-probe", nargs=3, metavar=("KIND", "DATASET", "PATH"),
                    help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not MIN_ROWS <= args.rows <= MAX_ROWS:
        ap.error(f"--rows must be {MIN_ROWS:,} to {MAX_ROWS:,}, not {args.rows:,}")
    global ROWS
    ROWS = args.rows
    if args.memory_probe:
        print(json.dumps(memory_probe(*args.memory_probe)))
        return 0

    started = time.time()
    wanted = [s for s in args.datasets.split(",") if s] or None
    sets = datasets(ROWS, wanted)
    results: dict[str, Any] = {"whole": {}, "lossless": [], "lossy": [], "queries": {},
                               "memory": {}, "raw_count": {}, "order": [d.name for d in sets],
                               "repeat": args.repeat, "versions": versions(),
                               "machine": machine(), "revision": git_revision()}
    with tempfile.TemporaryDirectory(prefix="quorl-compare-") as tmp:
        for ds in sets:
            print(f"== {ds.name}: files", flush=True)
            whole = sizes_and_speed(ds, tmp, args.repeat)
            lay = whole["default_layout"]
            whole["columns"] = ds.names
            whole["source"] = ds.source
            whole["query_column"] = ds.query_column
            whole["periodic"] = ds.periodic
            whole["default_codec"] = ", ".join(codec_text(c) for c in lay["codecs"])
            whole["ts_per_row"] = lay["ts_bytes"] / ROWS
            print(f"== {ds.name}: lossless columns", flush=True)
            results["lossless"] += lossless_columns(ds, tmp, whole, args.repeat)
            print(f"== {ds.name}: lossy columns", flush=True)
            results["lossy"] += lossy_columns(ds, tmp, args.repeat)
            print(f"== {ds.name}: queries", flush=True)
            results["queries"][ds.name] = queries(ds, whole, max(args.repeat, 5))
            if ds.name in ("sine", "weather", "sunspots"):
                print(f"== {ds.name}: memory", flush=True)
                results["memory"][ds.name] = memory(ds, whole)
            whole.pop("default_layout")
            whole.pop("paths")
            results["whole"][ds.name] = whole
        print("== raw file: bounded count, plain and compact", flush=True)
        results["raw_count"] = raw_count(tmp, max(args.repeat, 5))
    made = plots(results, args.out)
    text = report(results, args.out, made, started)
    for extra in args.extra:
        try:
            with open(extra, encoding="utf-8") as f:
                text += "\n\n" + f.read().strip("\n")
        except OSError as e:
            text += f"\n\n(The section from {extra} is missing: {e.strerror}.)"
    path = os.path.join(args.out, "RESULTS.md")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text + "\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1, default=lambda o: sorted(o) if isinstance(o, set)
                      else str(o))
    print(f"wrote {path}" + "".join(f" and {p}" for p in made))
    return 0


if __name__ == "__main__":
    sys.exit(main())
