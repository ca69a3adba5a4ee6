"""Buckets on the command line: the lines of ``quorl stats --every`` and the
picture of ``quorl plot`` (matplotlib, an optional extra)."""

from __future__ import annotations

import math
import re
from typing import Any

import numpy as np

from ._convert import param_error

__all__ = ["every_arg", "bucket_table", "plot"]

_INT = re.compile(r"^\s*\d+\s*$")
DEFAULT_PIXELS = 1000


def every_arg(text: str) -> int | str:
    """--every: an integer in the file's unit, or an interval such as 15min."""
    return int(text) if _INT.match(text) else text.strip()


def _columns(res: Any) -> dict[str, np.ndarray]:
    """A resample answer (DataFrame, or dict without pandas) as arrays."""
    if isinstance(res, dict):
        return res
    return {"timestamp": res.index.to_numpy(), **{c: res[c].to_numpy() for c in res.columns}}


def _fmt(value: float, bound: float | None = None) -> str:
    if math.isnan(value):
        return "-"
    text = f"{value:.10g}"
    return text + (f" ± {bound:.3g}" if bound is not None and bound > 0 else "")


def bucket_table(res: Any) -> tuple[list[str], list[list[str]]]:
    """Header and rows of one line per bucket: start, count, mean, min, max, variance."""
    cols = _columns(res)
    header = ["bucket start", "count", "mean", "min", "max", "variance"]
    rows = []
    for i, start in enumerate(cols["timestamp"]):
        rows.append([str(start), f"{int(cols['count'][i]):,}"]
                    + [_fmt(float(cols[h][i]), float(cols[f"{h}_error_bound"][i]))
                       for h in ("mean", "min", "max", "var")])
    return header, rows


def plot(reader: Any, column: str, every: int | str | None, start: int | None,
         end: int | None, output: str, pixels: int = DEFAULT_PIXELS) -> int:
    """Draw the mean per bucket with the min-max band and the error bound
    shaded into ``output`` (PNG); ``start`` and ``end`` are stored timestamps
    (None: the file's). Without ``every``, the picture's width in pixels
    decides the buckets: one per pixel column, a time interval over the
    date-times the reader knows of (a date-time axis), else an integer
    width. Returns the buckets drawn."""
    try:
        import matplotlib
    except ImportError:
        raise ImportError("quorl plot needs matplotlib (pip install matplotlib)") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if not 100 <= pixels <= 20000:
        raise param_error(f"the picture is 100 to 20000 pixels wide, not {pixels}")
    kind = reader.time_kind
    interval: Any = every
    if every is None:
        info = reader.info
        lo = start if start is not None else info.ts_min
        hi = end if end is not None else info.ts_max
        width = max(1, math.ceil((int(hi) - int(lo) + 1) / pixels))
        interval = width
        if kind.instants:
            second = 10**9 // kind.ns_per_unit()  # whole seconds, once a bucket spans one
            if width > second:
                width = -(-width // second) * second
            interval = np.timedelta64(width, kind.unit)
    shown = _readable(interval) if isinstance(interval, np.timedelta64) else interval
    res = reader.resample(column, interval, how=("mean", "min", "max", "count"), start=start,
                          end=end, origin="start" if start is not None else None)
    cols = _columns(res)
    x = cols["timestamp"]
    mean, bound = cols["mean"], cols["mean_error_bound"]
    lo_band = cols["min"] - cols["min_error_bound"]
    hi_band = cols["max"] + cols["max_error_bound"]

    fig, ax = plt.subplots(figsize=(pixels / 100, 4), dpi=100)
    try:
        ax.fill_between(x, lo_band, hi_band, color="#9ecae1", alpha=0.6, linewidth=0,
                        label="min – max")
        ax.fill_between(x, mean - bound, mean + bound, color="#3182bd", alpha=0.5,
                        linewidth=0, label="mean ± error bound")
        ax.plot(x, mean, color="#08306b", linewidth=0.8, label="mean")
        ax.set_title(f"{column}: {len(x):,} buckets of {shown}, "
                     f"{int(np.sum(cols['count'])):,} rows")
        ax.set_ylabel(column)
        if kind.instants:
            fig.autofmt_xdate()
        ax.legend(loc="upper right", fontsize="small")
        ax.margins(x=0)
        fig.tight_layout()
        fig.savefig(output, format="png")
    finally:
        plt.close(fig)
    return len(x)


def _readable(interval: np.timedelta64) -> str:
    """An interval as days, hours, minutes and seconds ("1 day, 0:43:12")."""
    import datetime as dt

    ns = int(interval.astype("timedelta64[ns]").astype(np.int64))
    return str(dt.timedelta(microseconds=ns // 1000)) + (f" + {ns % 1000} ns" if ns % 1000 else "")
