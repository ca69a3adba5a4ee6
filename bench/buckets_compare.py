"""Time buckets side by side: quorl against pandas and DuckDB.

2,097,152 rows (one a second, nanosecond timestamps) of four columns, one per
codec family, cut into 1,000 and into 100,000 buckets, each bucket asked for
its mean, minimum, maximum and count:

* quorl: ``Reader.resample`` over the quorl file (through the Python layer,
  answer as a pandas DataFrame), on the default road (``stats``: a bucket's
  share of a dictionary block from its entries' row counts) and on the row
  order (``rows``);
* one range: a single-range ``Reader.mean`` over one bucket in the middle of
  the file (statistics road), beside the resample's time per bucket;
* pandas: ``Series.resample(...).agg([...])`` over the same rows in memory
  (the frame already built: reading it is not counted);
* DuckDB: ``time_bucket`` with ``GROUP BY`` over a Parquet file of the same
  rows (zstd; the answer fetched as numpy arrays).

Each figure is the median of ``--runs`` timed runs after one untimed run.
Prints a markdown table; duckdb and pyarrow are optional (left out when
missing).

    python3 bench/buckets_compare.py [--runs 7]
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

import numpy as np
import pandas as pd

import quorl

ROWS = 512 * 4096
COLUMNS = ("smooth", "levels", "price", "raw")
BUCKETS = (1000, 100_000)


def data() -> tuple[np.ndarray, dict[str, np.ndarray]]:
    i = np.arange(ROWS)
    rng = np.random.default_rng(1)
    ts = np.datetime64("2024-01-01", "ns") + i * np.timedelta64(1, "s")
    cols = {
        "smooth": 50 * np.sin(i * 0.0005) + 20 * np.sin(i * 0.00013),
        "levels": (i // 300 % 5) * 2.5,
        "price": np.round(100 + np.sin(i * 0.01) * 5 + rng.random(ROWS), 2),
        "raw": rng.random(ROWS) * 100,
    }
    return ts, cols


def median_ms(fn, runs: int) -> float:
    fn()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=7)
    args = p.parse_args()
    ts, cols = data()
    tmp = tempfile.mkdtemp(prefix="quorl-buckets-")
    qpath = os.path.join(tmp, "b.qrl")
    with quorl.Writer(qpath, list(COLUMNS), epsilon=0.01, raw_columns=["raw"]) as w:
        w.write(ts, cols)
    frame = pd.DataFrame(cols, index=pd.DatetimeIndex(ts, name="ts"))
    try:
        import duckdb
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError as e:
        duckdb = None
        print(f"(DuckDB left out: {e})")
    if duckdb is not None:
        ppath = os.path.join(tmp, "b.parquet")
        table = pa.table({"ts": pa.array(ts), **{c: pa.array(cols[c]) for c in COLUMNS}})
        pq.write_table(table, ppath, compression="zstd")
        con = duckdb.connect()

    print(f"{ROWS:,} rows; median of {args.runs} runs, milliseconds (one range and per "
          "bucket: microseconds)\n")
    print("| column | buckets | quorl stats | quorl rows | per bucket (µs) | one range (µs) | "
          "pandas (memory) | DuckDB (Parquet) | pandas / quorl | DuckDB / quorl stats | "
          "DuckDB / quorl rows |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    mid = ts[ROWS // 2].astype(np.int64)
    with quorl.open(qpath) as r:
        for n in BUCKETS:
            width_s = -(-ROWS // n)
            every = f"{width_s}s"
            lo = mid // (width_s * 10**9) * (width_s * 10**9)
            hi = lo + width_s * 10**9 - 1
            for c in COLUMNS:
                q = median_ms(lambda: r.resample(c, every), args.runs)  # noqa: B023
                qr = median_ms(lambda: r.resample(c, every, row_order=True),  # noqa: B023
                               args.runs)
                one = median_ms(lambda: r.mean(c, lo, hi), args.runs) * 1000  # noqa: B023
                pdm = median_ms(lambda: frame[c].resample(every, origin="epoch").agg(  # noqa: B023
                    ["mean", "min", "max", "count"]), args.runs)
                if duckdb is not None:
                    sql = (f"SELECT time_bucket(INTERVAL '{width_s} seconds', ts, "
                           f"TIMESTAMP '1970-01-01') AS b, avg({c}), min({c}), max({c}), "
                           f"count(*) FROM read_parquet('{ppath}') GROUP BY b ORDER BY b")
                    dk = median_ms(lambda: con.execute(sql).fetchnumpy(),  # noqa: B023
                                   args.runs)
                    dk_text, ratio, ratio_r = f"{dk:.2f}", f"{dk / q:.1f}x", f"{dk / qr:.1f}x"
                else:
                    dk_text = ratio = ratio_r = "-"
                print(f"| {c} | {n:,} | {q:.2f} | {qr:.2f} | {q * 1000 / n:.2f} | {one:.1f} | "
                      f"{pdm:.2f} | {dk_text} | {pdm / q:.1f}x | {ratio} | {ratio_r} |")


if __name__ == "__main__":
    main()
