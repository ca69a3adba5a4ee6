"""Bounded aggregates over half a file, both roads, beside numpy and DuckDB.

A 2,097,152-row file of four columns (a lossy sine, dictionary steps, an
exact two-decimal walk, uniform noise) and the same rows in Parquet. Each
query asks for the middle half of the rows: the statistics road (the
default), the row-order road (``row_order=True``), numpy over the column in
memory and DuckDB over the Parquet file. Medians in microseconds, printed as
a Markdown table. DuckDB and pyarrow come from ``make bench-deps``.
"""

import os
import tempfile
import time
from collections.abc import Callable
from typing import Any

import numpy as np

import quorl

N = 2_097_152


def median_us(f: Callable[[], Any], k: int = 9) -> float:
    f()
    xs = []
    for _ in range(k):
        t = time.perf_counter()
        f()
        xs.append(time.perf_counter() - t)
    return float(np.median(xs)) * 1e6


def four_columns() -> tuple[np.ndarray, dict[str, np.ndarray]]:
    """Timestamps 1..N and the four columns, the same on every run."""
    rng = np.random.default_rng(1)
    ts = np.arange(1, N + 1, dtype=np.int64)
    return ts, {
        "sine": np.sin(np.arange(N) * 2 * np.pi / 86400) * 10 + rng.normal(0, 0.01, N),
        "steps": np.repeat(rng.integers(0, 5, N // 1000 + 1), 1000)[:N].astype(float),
        "walk": np.round(1000 + np.cumsum(rng.integers(-1, 2, N)) * 0.01, 2),
        "uniform": rng.uniform(0, 1, N),
    }


def write_file(path: str, ts: np.ndarray, cols: dict[str, np.ndarray]) -> None:
    """The quorl file of the four columns; the sine lossy within 0.01."""
    with quorl.Writer(path, list(cols), column_epsilon={"sine": 0.01}) as w:
        w.write(ts, cols)


def main() -> None:
    import duckdb
    import pyarrow as pa
    import pyarrow.parquet as pq

    ts, cols = four_columns()
    d = tempfile.mkdtemp(prefix="quorl-statistics-road-")
    path, pqp = os.path.join(d, "f.qrl"), os.path.join(d, "f.parquet")
    write_file(path, ts, cols)
    pq.write_table(pa.table({"ts": ts, **cols}), pqp)
    con = duckdb.connect()
    lo, hi = N // 4 + 1, N // 4 + N // 2
    inside = (ts >= lo) & (ts <= hi)
    print("| column | query | statistics µs | row order µs | numpy µs | DuckDB µs "
          "| DuckDB / statistics | numpy / statistics |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    with quorl.open(path) as r:
        for c, x in cols.items():
            queries: list[tuple[str, Callable[[bool], Any], Callable[[], Any], str]] = [
                ("mean", lambda ro, c=c: r.mean(c, lo, hi, row_order=ro),
                 lambda x=x: x[inside].mean(), f"avg({c})"),
                ("min", lambda ro, c=c: r.min(c, lo, hi, row_order=ro),
                 lambda x=x: x[inside].min(), f"min({c})"),
                ("var", lambda ro, c=c: r.var(c, lo, hi, row_order=ro),
                 lambda x=x: x[inside].var(), f"var_pop({c})"),
            ]
            if c == "sine":
                queries.insert(0, ("count", lambda ro: r.count(lo, hi, row_order=ro),
                                   lambda: np.count_nonzero(inside), "count(*)"))
            for name, ask, in_memory, sql in queries:
                stats = median_us(lambda ask=ask: ask(False))
                rows = median_us(lambda ask=ask: ask(True), 5)
                numpy_us = median_us(in_memory, 5)
                query = f"select {sql} from '{pqp}' where ts between {lo} and {hi}"
                duck = median_us(lambda query=query: con.execute(query).fetchall(), 5)
                print(f"| {c} | {name} | {stats:,.1f} | {rows:,.1f} | {numpy_us:,.1f} "
                      f"| {duck:,.1f} | {duck / stats:,.0f}× | {numpy_us / stats:,.1f}× |")


if __name__ == "__main__":
    main()
