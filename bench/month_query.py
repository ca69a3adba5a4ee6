"""A one-month mean over a year of readings, from Python, on both roads.

A dataset of 31,536,000 rows (a year at one row a second) of three columns:
a two-decimal temperature-like walk, a daily wave kept within 0.01 and
uniform noise stored raw, in segments of 2,097,152 rows. The month is 30
days from day 100 + 12,345 s, so it starts and ends inside a block. Each
column's month mean is timed on the statistics road (the default) and on the
row-order road (``row_order=True``) through one reader opened beforehand,
beside numpy over the month's values already in memory. On the statistics
road ``pct_data_read`` gives the rows of the blocks loaded (4096 each here),
on the row-order road the rows of the range, read out of every block it
touches. Medians in microseconds, printed as a Markdown table; the two roads
and numpy are checked to agree within the bound. With ``--c-bench`` the
medians of the same query from C (bench/month_bench.cpp, its own dataset of
the same shape) stand beside them.

    python3 bench/month_query.py [--c-bench build-bench/month_bench]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from statistics_road import median_us

import quorl

ROWS = 365 * 86400
T0 = 1_704_067_200
DAY = 86400
FROM = T0 + 100 * DAY + 12345
TO = FROM + 30 * DAY - 1
CHUNK = 1 << 21
BLOCK_ROWS = 4096


def write_year(path: str) -> dict[str, np.ndarray]:
    """Writes the dataset a chunk at a time; returns the month's values."""
    rng = np.random.default_rng(3)
    month: dict[str, list[np.ndarray]] = {"temp": [], "wave": [], "noise": []}
    walk = 0
    with quorl.Dataset(path, list(month), mode="w", column_epsilon={"wave": 0.01},
                       raw_columns=["noise"]) as ds:
        for at in range(0, ROWS, CHUNK):
            i = np.arange(at, min(at + CHUNK, ROWS))
            steps = np.cumsum(rng.integers(-1, 2, len(i))) + walk
            walk = int(steps[-1])
            day = np.sin(i * 2 * np.pi / DAY)
            cols = {
                "temp": np.round((1500 + steps + np.round(800 * day)) / 100, 2),
                "wave": 10 * day + 3 * np.sin(i * 1e-5),
                "noise": rng.uniform(0, 1, len(i)),
            }
            ts = T0 + i
            ds.write(ts, cols)
            inside = (ts >= FROM) & (ts <= TO)
            for c, x in cols.items():
                month[c].append(x[inside])
    return {c: np.concatenate(xs) for c, xs in month.items()}


def c_medians(exe: str | None) -> dict[str, float]:
    """Median µs of each month mean of the C benchmark by its label ("statistics
    temp", "row order temp", ...); empty when it cannot run."""
    if not exe or not os.access(exe, os.X_OK):
        return {}
    done = subprocess.run([exe, "--benchmark_filter=BM_MonthMean", "--benchmark_format=json"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return {}
    return {b["label"]: float(b["real_time"]) for b in json.loads(done.stdout)["benchmarks"]
            if b.get("aggregate_name") == "median" and b.get("time_unit") == "us"}


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--c-bench", help="bench/month_bench.cpp built, for the figures from C")
    c_us = c_medians(p.parse_args().c_bench)
    d = tempfile.mkdtemp(prefix="quorl-month-")
    try:
        t = time.perf_counter()
        month = write_year(os.path.join(d, "year"))
        written = time.perf_counter() - t
        print("## A one-month mean over a year at 1 Hz\n")
        print(f"`bench/month_query.py`: {ROWS:,} rows of three columns written in {written:.1f} s "
              f"as a dataset; the mean of a 30-day range ({TO - FROM + 1:,} rows) starting and "
              "ending inside a block, medians in µs from Python and from C "
              "(`bench/month_bench.cpp`). Targets: under 100 µs from C and 200 µs from Python, "
              "loading at most 4 blocks.\n")
        print("| column | statistics, Python | statistics, C | blocks loaded | row order, Python "
              "| row order, C | rows read in row order | numpy over the month in memory |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        with quorl.open(os.path.join(d, "year")) as r:
            for col, x in month.items():
                fast = r.mean(col, FROM, TO)
                slow = r.mean(col, FROM, TO, row_order=True)
                want = float(x.mean())
                if not (abs(fast.value - slow.value) <= fast.error_bound + slow.error_bound
                        and abs(fast.value - want) <= fast.error_bound + 1e-9 * abs(want)):
                    sys.exit(f"{col}: statistics {fast.value!r}, row order {slow.value!r}, "
                             f"numpy {want!r}")
                blocks = round(fast.pct_data_read * ROWS / 100 / BLOCK_ROWS)
                read = round(slow.pct_data_read * ROWS / 100)
                us_fast = median_us(lambda col=col: r.mean(col, FROM, TO), 101)
                us_slow = median_us(lambda col=col: r.mean(col, FROM, TO, row_order=True), 5)
                us_numpy = median_us(lambda x=x: x.mean(), 101)
                cf, cs = (f"{c_us[k]:,.1f}" if k in c_us else "–"
                          for k in (f"statistics {col}", f"row order {col}"))
                print(f"| {col} | {us_fast:,.1f} | {cf} | {blocks} | {us_slow:,.0f} | {cs} "
                      f"| {read:,} | {us_numpy:,.1f} |")
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    main()
