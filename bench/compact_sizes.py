"""Bytes per value of plain and compact files on the comparison's synthetic
signals, with the write time of each.

    python3 bench/compact_sizes.py [--rows 2097152]

For each signal and bound (exact, "auto", 1 % of the value range) a plain and
a compact file are written; the table gives the column's bytes per value (its
block entries, as `quorl info --detail` counts them), the whole file's bytes
per row, and the compact/plain ratios.
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time

import numpy as np

import quorl


def signals(n: int) -> dict[str, np.ndarray]:
    i = np.arange(n, dtype=np.float64)
    return {
        "ramp": 0.25 * i + 10,
        "sine": np.sin(i * 0.002) * 50 + (np.random.default_rng(2).random(n) - 0.5) * 0.01,
        "steps": (np.arange(n) // 300 % 5) * 2.5,
        "walk": np.round(100 + np.cumsum(np.random.default_rng(4).integers(-5, 6, n)) * 0.01, 2),
        "uniform": np.random.default_rng(5).random(n),
        "accel": np.round(np.sin(i * 0.05) * 800 + np.random.default_rng(6).normal(0, 40, n)),
    }


def write(path: str, ts: np.ndarray, v: np.ndarray, eps: float | str, compact: bool) -> float:
    t = time.perf_counter()
    with quorl.Writer(path, ["v"], epsilon=eps, compact=compact) as w:
        w.write(ts, v)
    return time.perf_counter() - t


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=2_097_152)
    n = ap.parse_args().rows
    ts = np.arange(n, dtype=np.int64) * 1_000_000_000
    print("| signal | bound | plain B/value | compact B/value | ratio | plain file B/row "
          "| compact file B/row | write compact/plain |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        for name, v in signals(n).items():
            span = float(v.max() - v.min())
            for label, eps in (("exact", 0.0), ("auto", "auto"), ("1 % range", 0.01 * span)):
                got = {}
                for compact in (False, True):
                    path = os.path.join(tmp, f"{name}-{compact}.qrl")
                    secs = write(path, ts, v, eps, compact)
                    with quorl.open(path) as r:
                        col = r.codec_usage("v")[1]
                    got[compact] = (col / n, os.path.getsize(path) / n, secs)
                (pb, pf, pt), (cb, cf, ct) = got[False], got[True]
                print(f"| {name} | {label} | {pb:.3f} | {cb:.3f} | {cb / pb:.2f} | {pf:.3f} "
                      f"| {cf:.3f} | {ct / pt:.2f} |")


if __name__ == "__main__":
    main()
