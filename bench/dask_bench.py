"""quorl datasets on Dask beside Dask over Parquet, with 1 and 2 workers.

A dataset of N rows x 4 columns (default 50,000,000; QUORL_DASK_BENCH_ROWS
to change) is written with quorl.Dataset, and the same rows as Parquet
(zstd), one file per sealed segment. With a distributed.LocalCluster of 1
and of 2 worker processes (one thread each) it times:

- a full scan: every row materialised as a pandas partition on the workers
  (``map_partitions(len)``, so the time is reading, not the transfer of the
  frames to the client);
- full-range mean, min and max of one column;
- a mean over half of the time range (a bounded aggregate).

quorl's aggregates come from ``quorl.dask.aggregate`` (each segment's
partial answer from its index statistics, merged on the client); Parquet's
from ``dask.dataframe.read_parquet`` with known divisions. Each figure is the
best of a few runs. The Markdown table goes to bench/dask_results.md.

    python3 bench/dask_bench.py [--rows N] [--dir DIR] [--out FILE]
"""

from __future__ import annotations

import argparse
import os
import shutil
import time

import numpy as np

import quorl
import quorl.dask as qd

SEGMENT = 2_097_152
CHUNK = 1_000_000


def _make(dataset: str, parquet: str, rows: int) -> None:
    if os.path.exists(os.path.join(dataset, "quorl.dataset")):
        with quorl.open(dataset) as r:
            if r.count() == rows and os.path.isdir(parquet):
                return
    shutil.rmtree(dataset, ignore_errors=True)
    shutil.rmtree(parquet, ignore_errors=True)
    os.makedirs(os.path.dirname(dataset), exist_ok=True)
    rng = np.random.default_rng(7)
    t = time.perf_counter()
    start = np.datetime64("2023-01-01T00:00:00", "ns").astype(np.int64)
    with quorl.Dataset(dataset, ["temp", "load", "level", "noise"], epsilon=0.01,
                       time_unit="ns") as ds:
        walk = 0.0
        for lo in range(0, rows, CHUNK):
            n = min(CHUNK, rows - lo)
            i = np.arange(lo, lo + n)
            ts = start + i.astype(np.int64) * 1_000_000_000
            temp = 20 + 5 * np.sin(i * 2 * np.pi / 86_400)
            steps = walk + np.cumsum(rng.normal(size=n)) * 0.01
            walk = float(steps[-1])
            level = np.round((i // 600) % 40 * 0.5, 1)
            noise = rng.normal(size=n)
            ds.write(ts, np.column_stack([temp, steps, level, noise]))
    print(f"dataset: {rows:,} rows in {time.perf_counter() - t:.1f} s")
    import pyarrow.parquet as pq

    t = time.perf_counter()
    os.makedirs(parquet)
    with quorl.open(dataset) as r:
        for k, seg in enumerate(r.info.segments):
            with quorl.open(os.path.join(dataset, seg.name)) as s:
                table = s.to_arrow(datetime=True)
            pq.write_table(table, os.path.join(parquet, f"part-{k:05d}.parquet"),
                           compression="zstd")
    print(f"parquet: {time.perf_counter() - t:.1f} s")


def _best(fn, runs: int = 3) -> tuple[float, object]:
    best, out = float("inf"), None
    for _ in range(runs):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def _measure(dataset: str, parquet: str, client, mid) -> dict[str, tuple[float, float]]:
    import dask.dataframe as dd

    def pq_frame():
        return dd.read_parquet(parquet, index="timestamp", calculate_divisions=True)

    out: dict[str, tuple[float, float]] = {}
    rows_q = _best(lambda: qd.read_dataset(dataset).map_partitions(len).compute(
        scheduler=client).sum(), 2)
    rows_p = _best(lambda: pq_frame().map_partitions(len).compute(scheduler=client).sum(), 2)
    assert rows_q[1] == rows_p[1], (rows_q[1], rows_p[1])
    out["full scan to pandas"] = (rows_q[0], rows_p[0])
    for how in ("mean", "min", "max"):
        q = _best(lambda how=how: qd.aggregate(dataset, how, "temp", scheduler=client), 5)
        p = _best(lambda how=how: getattr(pq_frame()["temp"], how)().compute(scheduler=client))
        assert abs(q[1].value - p[1]) <= q[1].error_bound + 1e-9 * abs(p[1]), (how, q[1], p[1])
        out[f"full-range {how}"] = (q[0], p[0])
    lo, hi = mid
    q = _best(lambda: qd.aggregate(dataset, "mean", "temp", lo, hi, scheduler=client))
    p = _best(lambda: pq_frame().loc[lo:hi]["temp"].mean().compute(scheduler=client))
    assert abs(q[1].value - p[1]) <= q[1].error_bound + 1e-9, (q[1], p[1])
    out["bounded mean (half the rows)"] = (q[0], p[0])
    return out


TARGETS = {"full scan to pandas": 1.0, "full-range mean": 1000.0, "full-range min": 1000.0,
           "full-range max": 1000.0, "bounded mean (half the rows)": 5.0}


def _fmt(s: float) -> str:
    return f"{s * 1e3:,.1f} ms" if s < 10 else f"{s:,.1f} s"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int,
                    default=int(os.environ.get("QUORL_DASK_BENCH_ROWS", 50_000_000)))
    ap.add_argument("--dir", default="/tmp/quorl-dask-bench")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "dask_results.md"))
    args = ap.parse_args()
    from distributed import Client, LocalCluster

    dataset = os.path.join(args.dir, "ds")
    parquet = os.path.join(args.dir, "parquet")
    _make(dataset, parquet, args.rows)
    with quorl.open(dataset) as r:
        segments = len(r.info.segments)
        span = (r.info.ts_min, r.info.ts_max)
    quarter = (span[1] - span[0]) // 4
    import pandas as pd

    mid = (pd.Timestamp(span[0] + quarter), pd.Timestamp(span[1] - quarter))
    results = {}
    for workers in (1, 2):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as lc, Client(lc) as client:
            results[workers] = _measure(dataset, parquet, client, mid)
            for name, (q, p) in results[workers].items():
                print(f"{workers} worker(s) {name:32s} quorl {_fmt(q):>10s}  "
                      f"parquet {_fmt(p):>10s}  x{p / q:,.1f}")
    lines = [
        "## quorl datasets on Dask beside Dask over Parquet",
        "",
        f"{args.rows:,} rows x 4 columns, {segments} segments (Parquet: zstd, one file per "
        f"segment), `distributed.LocalCluster` of worker processes with one thread each, on "
        f"this {os.cpu_count()}-core machine shared with other work; best of 2 to 5 runs "
        "(bench/dask_bench.py). The full scan materialises every partition as pandas on the "
        "workers; aggregates are `quorl.dask.aggregate` beside `read_parquet(...)[col].<how>()`.",
        "",
        "| question | workers | quorl | Dask over Parquet | quorl faster by | target | gap |",
        "| --- | ---: | ---: | ---: | ---: | ---: | --- |",
    ]
    for workers, res in results.items():
        for name, (q, p) in res.items():
            target = TARGETS[name]
            ratio = p / q
            gap = "met" if ratio >= target else f"{target / ratio:,.1f}x short"
            lines.append(f"| {name} | {workers} | {_fmt(q)} | {_fmt(p)} | {ratio:,.1f}x | "
                         f">= {target:g}x | {gap} |")
    scan1 = results[1]["full scan to pandas"][0]
    scan2 = results[2]["full scan to pandas"][0]
    speedup = scan1 / scan2
    lines += ["", f"Two workers against one for quorl's scan: {speedup:.2f}x (target >= 1.6x: "
              f"{'met' if speedup >= 1.6 else f'{1.6 / speedup:.2f}x short'}).", ""]
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
