"""CSV in and out: `quorl import` and `quorl export` beside pyarrow's CSV
reader and writer alone, on the same file.

Writes a CSV of ROWS rows (an ISO timestamp a second and four float columns:
a smooth wave, a two-decimal walk, a four-level state and noise), then times:

- pyarrow read: pyarrow.csv.read_csv of it, with the types import gives;
- quorl import: `python -m quorl import` of it into a file (a dataset beyond
  2,097,152 rows), as a user runs it;
- pyarrow write: pyarrow.csv.write_csv of the table read;
- quorl export: `python -m quorl export` of the imported rows to CSV.

Prints a table with each time and quorl's time over pyarrow's. Run:
`python3 bench/csv_bench.py [--rows N] [--dir DIR]` (default 2,600,000 rows,
about 180 MB of CSV, in a temporary directory).
"""

from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np


def make_csv(path: str, rows: int) -> None:
    import pyarrow as pa
    import pyarrow.csv as pcsv

    rng = np.random.default_rng(5)
    i = np.arange(rows)
    start = np.datetime64("2024-01-01T00:00:00", "s")
    table = pa.table({
        "time": pa.array(np.datetime_as_string(start + i.astype("timedelta64[s]"))),
        "temperature": 18 + 6 * np.sin(i * 2 * np.pi / 86_400) + rng.normal(0, 0.05, rows),
        "pressure": np.round(1013 + np.cumsum(rng.integers(-1, 2, rows)) * 0.01, 2),
        "state": (i // 3600 % 4).astype(np.float64),
        "vibration": rng.normal(0, 1, rows),
    })
    pcsv.write_csv(table, path, write_options=pcsv.WriteOptions(quoting_style="none"))


def timed(fn) -> tuple[float, float]:
    """Wall time and CPU time (this process's and its children's) of fn()."""
    def cpu() -> float:
        me, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(
            resource.RUSAGE_CHILDREN)
        return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime

    t0, c0 = time.perf_counter(), cpu()
    fn()
    return time.perf_counter() - t0, cpu() - c0


def quorl(*args: str) -> None:
    done = subprocess.run([sys.executable, "-m", "quorl", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"quorl {' '.join(args)} failed: {done.stderr}")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=2_600_000)
    p.add_argument("--dir", help="work here instead of a temporary directory")
    args = p.parse_args()

    import pyarrow as pa
    import pyarrow.csv as pcsv

    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        src = os.path.join(d, "in.csv")
        make_csv(src, args.rows)
        size = os.path.getsize(src)
        types = {"time": pa.timestamp("ns"), **{c: pa.float64() for c in
                                                 ("temperature", "pressure", "state",
                                                  "vibration")}}
        table = None

        def read() -> None:
            nonlocal table
            table = pcsv.read_csv(src, convert_options=pcsv.ConvertOptions(column_types=types))

        t_read = timed(read)
        # pyarrow as a script of its own: its interpreter's start and import counted,
        # as the command's are.
        script = ("import pyarrow as pa, pyarrow.csv as c, sys; c.read_csv(sys.argv[1], "
                  "convert_options=c.ConvertOptions(column_types={'time': pa.timestamp('ns')}))")
        t_script = timed(lambda: subprocess.run([sys.executable, "-c", script, src], check=True))
        dst = os.path.join(d, "out.qrl")
        t_import = timed(lambda: quorl("import", src, dst, "--time-column", "time",
                                       "--no-progress"))
        t_write = timed(lambda: pcsv.write_csv(table, os.path.join(d, "pa.csv")))
        t_export = timed(lambda: quorl("export", dst, os.path.join(d, "back.csv"),
                                       "--time-unit", "ns"))
        # The command's own start (interpreter, numpy, the extension): part of its time.
        t_start = timed(lambda: quorl("--version"))

    print(f"{args.rows:,} rows, {size / 1e6:.0f} MB of CSV (ISO timestamp and 4 float "
          f"columns), {os.cpu_count()} CPUs\n")
    print("| step | pyarrow alone | quorl command | ratio | CPU: pyarrow alone | CPU: quorl "
          "| CPU ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for step, alone, command in (("read / import", t_read, t_import),
                                 ("write / export", t_write, t_export)):
        print(f"| {step} | {alone[0]:.2f} s | {command[0]:.2f} s | {command[0] / alone[0]:.2f} "
              f"| {alone[1]:.2f} s | {command[1]:.2f} s | {command[1] / alone[1]:.2f} |")
    print(f"\npyarrow alone runs in this process, already imported; the command starts an "
          f"interpreter and imports quorl and pyarrow (`quorl --version`: {t_start[0]:.2f} s). "
          f"A script that starts, imports pyarrow and reads the file takes {t_script[0]:.2f} s "
          f"(import: {t_import[0] / t_script[0]:.2f} times that). CPU times add every "
          f"thread's. Export writes ISO times (--time-unit ns).")

if __name__ == "__main__":
    main()
