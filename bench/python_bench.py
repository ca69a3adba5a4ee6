"""Speed of the Python layer: bulk write, full scan, DataFrame, parallel readers.

    python3 bench/python_bench.py [--c-bench build-bench/writer_bench] [--repeat 3]

Writes a full file (2,097,152 rows of four columns: a ramp, a noisy sine,
few-level steps and two-decimal prices, as the C writer benchmark does),
scans it whole, turns it into a DataFrame, and runs a fixed set of bounded
queries in one thread and then in four threads each with its own reader.
When the C writer benchmark is given, its rows per second are measured too
and the Python writer is reported as a share of them. Each figure is the
best of --repeat runs. `make bench` runs this after the C benchmarks.
"""

import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import quorl
from quorl import ffi, lib

ROWS = quorl.MAX_ROWS
NAMES = ["ramp", "sine", "steps", "price"]


def signals(n):
    """The C benchmark's four signals."""
    rng = np.random.default_rng(5)
    i = np.arange(n, dtype=np.float64)
    return np.column_stack([
        0.25 * i + 10,
        np.sin(i * 0.002) * 50 + (rng.random(n) - 0.5) * 0.01,
        (np.arange(n) // 300 % 5) * 2.5,
        np.round((100 + np.sin(i * 0.01) * 5 + rng.random(n)) * 100) / 100,
    ])


CPU = {}  # step name -> (wall, cpu) of its best run


def best(repeat, fn, name=None):
    """Best wall time of fn over repeat runs; the process CPU time of that run
    is kept in CPU[name] (the C benchmark's rates are per CPU second)."""
    runs = []
    for _ in range(repeat):
        wall, cpu = time.perf_counter(), time.process_time()
        fn()
        runs.append((time.perf_counter() - wall, time.process_time() - cpu))
    runs.sort()
    if name:
        CPU[name] = runs[0]
    return runs[0][0]


def timed(repeat, fn, name=None):
    """As best, or None when this build of the library lacks a function fn needs."""
    try:
        return best(repeat, fn, name)
    except quorl.UnsupportedError as e:
        print(f"skipped: {e}", file=sys.stderr)
        return None


def rate(t, unit, amount):
    return f"{amount / t:.2f} {unit}" if t else "not available"


def c_writer_rows_per_second(exe):
    """rows/s of the C benchmark BM_WriteFile, or None when it cannot run."""
    if not exe or not os.access(exe, os.X_OK):
        return None
    done = subprocess.run([exe, "--benchmark_filter=BM_WriteFile", "--benchmark_format=json"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return None
    runs = [b for b in json.loads(done.stdout)["benchmarks"] if b.get("run_type") != "aggregate"]
    return max(b["rows/s"] for b in runs) if runs else None


def query_ranges(ts, count, rng):
    """Bounded ranges of a quarter of the file each: every selected block is cut
    and, for the decimal price column, decoded."""
    span = len(ts) // 4
    starts = rng.integers(0, len(ts) - span, count)
    return [(int(ts[s]), int(ts[s + span - 1])) for s in starts]


def run_queries(path, ranges):
    with quorl.open(path) as r:
        for a, b in ranges:
            r.mean("price", a, b)
            r.max("steps", a, b)


def parallel(path, ranges, threads):
    barrier = threading.Barrier(threads + 1)
    errors = []

    def work():
        try:
            barrier.wait()
            run_queries(path, ranges)
        except BaseException as e:  # reported below
            errors.append(e)

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in pool:
        t.join()
    took = time.perf_counter() - start
    if errors:
        raise errors[0]
    return took


def call_overhead(reader, method, fn, calls=20000, runs=7):
    """Median seconds per call of a full-range aggregate through the Reader,
    and of the same C function called straight through cffi on the handle."""
    handle = reader._h
    out = ffi.new("quorl_result_t *")
    name = NAMES[1].encode()
    py, bare = [], []
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(calls):
            method(NAMES[1])
        py.append((time.perf_counter() - start) / calls)
        start = time.perf_counter()
        for _ in range(calls):
            fn(handle, name, 0, 0, out)
        bare.append((time.perf_counter() - start) / calls)
    return statistics.median(py), statistics.median(bare)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--c-bench", help="the C writer benchmark executable, for comparison")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--queries", type=int, default=48, help="query ranges per thread")
    args = p.parse_args(argv)

    ts = np.arange(ROWS, dtype=np.int64) * 1000 + 1000
    values = signals(ROWS)
    rows = []
    with tempfile.TemporaryDirectory(prefix="quorl-bench-") as tmp:
        path = os.path.join(tmp, "bench.qrl")

        def write():
            with quorl.Writer(path, NAMES, epsilon=0.01,
                              column_epsilon={"steps": 0}) as w:
                w.write(ts, values)

        t = best(args.repeat, write, "write")
        c_rate = c_writer_rows_per_second(args.c_bench)
        cpu = CPU["write"][1]
        note = (f"{ROWS / cpu / c_rate * 100:.0f}% of the C writer's {c_rate / 1e6:.2f} M rows "
                f"per CPU second" if c_rate else "C writer benchmark not run")
        rows.append(("Writer.write", t, rate(t, "M rows/s", ROWS / 1e6), note))
        size = os.path.getsize(path)

        with quorl.open(path) as r:
            t = timed(args.repeat, r.scan)
            rows.append(("Reader.scan, all rows", t, rate(t, "M rows/s", ROWS / 1e6),
                         f"{ROWS * 5 * 8 / t / 2**20:.0f} MiB of arrays/s" if t else ""))
            if importlib.util.find_spec("pandas"):
                t = timed(args.repeat, r.to_pandas)
                rows.append(("Reader.to_pandas", t, rate(t, "M rows/s", ROWS / 1e6), ""))
            else:
                rows.append(("Reader.to_pandas", None, "-", "pandas not installed"))

        with quorl.open(path) as r:
            for label, method, fn in (("min", r.min, lib.quorl_query_min),
                                      ("mean", r.mean, lib.quorl_query_mean)):
                py, bare = call_overhead(r, method, fn)
                rows.append((f"full-range {label}, per call", py,
                             f"{py * 1e6:.2f} µs",
                             f"the C call alone {bare * 1e6:.2f} µs: Python adds "
                             f"{(py - bare) * 1e6:.2f} µs (target under 1.5 µs)"))

        ranges = query_ranges(ts, args.queries, np.random.default_rng(1))
        per_thread = 2 * len(ranges)
        one = timed(args.repeat, lambda: parallel(path, ranges, 1), "one")
        four = timed(args.repeat, lambda: parallel(path, ranges, 4), "four")
        rows.append(("queries, 1 thread", one, rate(one, "queries/s", per_thread),
                     "bounded mean and max over a quarter of the file"
                     + (f" (busy {CPU['one'][1] / CPU['one'][0]:.1f} cores)" if one else "")))
        note = (f"{4 * one / four:.2f}x the throughput of one thread on {os.cpu_count()} cores "
                f"(busy {CPU['four'][1] / CPU['four'][0]:.1f} cores)" if one and four else "")
        rows.append(("queries, 4 threads", four, rate(four, "queries/s", 4 * per_thread), note))

    print(f"quorl Python layer: {ROWS:,} rows x {len(NAMES)} columns, "
          f"file {size:,} bytes; best of {args.repeat}; load average {os.getloadavg()[0]:.1f} "
          f"on {os.cpu_count()} cores")
    print(f"{'step':<24} {'time':>9}  {'rate':<18} note")
    for name, t, speed, note in rows:
        shown = f"{t:>8.3f}s" if t else f"{'-':>9}"
        print(f"{name:<24} {shown}  {speed:<18} {note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
