"""A first look at quorl from Python: write a day of sensor readings, then query it.

Run with `python3 examples/quickstart.py` after `make install`.
"""

import os
import tempfile

import numpy as np

import quorl


def main():
    # One reading a second for a day; timestamps may be int64 in any unit, or
    # datetime64 (stored as nanoseconds since 1970).
    n = 86_400
    ts = np.datetime64("2024-06-01T00:00:00", "ns") + np.arange(n) * np.timedelta64(1, "s")
    i = np.arange(n)
    temperature = 18 + 6 * np.sin((i - 21_600) * 2 * np.pi / n)  # a smooth daily wave
    pressure = np.round(1013 + np.cumsum(np.random.default_rng(1).integers(-1, 2, n)) * 0.01, 2)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "sensor.qrl")

        # Temperature may be off by at most 0.01 on disk; pressure has two
        # decimals and is kept exactly.
        with quorl.Writer(path, ["temperature", "pressure"],
                          column_epsilon={"temperature": 0.01}) as w:
            w.write(ts, {"temperature": temperature, "pressure": pressure})
        size = os.path.getsize(path)
        print(f"wrote {n:,} rows to {os.path.basename(path)}: {size:,} bytes "
              f"({n * 3 * 8 / size:.0f}x smaller than raw 64-bit values)")

        with quorl.open(path) as r:
            print(r)

            # Aggregates come with an error bound and say how they were found.
            mean = r.mean("temperature")
            print(f"mean temperature: {mean.value:.4f} ± {mean.error_bound} "
                  f"(numpy on the original data: {temperature.mean():.4f}; "
                  f"{mean.pct_algebraic:.0f}% answered from block statistics)")

            # Time bounds are inclusive; datetime64 bounds work as well.
            noon = np.datetime64("2024-06-01T12:00:00", "ns")
            hot = r.max("temperature", start=noon, end=noon + np.timedelta64(3599, "s"))
            print(f"warmest between 12:00 and 12:59:59: {hot.value:.3f} ± {hot.error_bound}")
            print(f"rows in that hour: {r.count(noon, noon + np.timedelta64(3599, 's'))}")
            above = r.mean_where("temperature", ">", 22.0)
            print(f"mean temperature while above 22: {above.value:.3f} over {above.rows:,} rows")

            # Rows come back as numpy arrays: int64 timestamps and a 2-D block
            # of values, one column per selected column.
            stamps, values = r.scan(["pressure"], start=noon, limit=3)
            for t, (p,) in zip(stamps.view("datetime64[ns]"), values, strict=True):
                print(f"  {t}  pressure {p:.2f}")
            assert np.array_equal(values[:, 0], pressure[43_200:43_203])

        report = quorl.verify(path)
        print(f"verify: {report.blocks_verified} blocks read, {report.blocks_corrupt} corrupt")


if __name__ == "__main__":
    main()
