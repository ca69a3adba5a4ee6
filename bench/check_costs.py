"""What the integrity checks cost: opening, verify, and full and bounded
aggregates over a 2,097,152-row file of four columns, medians of repeated
calls in microseconds, written as JSON.

Run it once per build to compare two builds side by side in one session:

    PYTHONPATH=old/python python bench/check_costs.py old.json
    PYTHONPATH=new/python python bench/check_costs.py new.json
"""
import json
import os
import sys
import tempfile
import time

import numpy as np

import quorl

out = sys.argv[1]
N = 2_097_152
d = os.path.join(tempfile.gettempdir(), "quorl-check-costs")
os.makedirs(d, exist_ok=True)
rng = np.random.default_rng(1)
ts = np.arange(1, N + 1, dtype=np.int64)
cols = {
    "sine": np.sin(np.arange(N) * 2 * np.pi / 86400) * 10 + rng.normal(0, 0.01, N),
    "steps": np.repeat(rng.integers(0, 5, N // 1000 + 1), 1000)[:N].astype(float),
    "walk": np.round(1000 + np.cumsum(rng.integers(-1, 2, N)) * 0.01, 2),
    "uniform": rng.uniform(0, 1, N),
}
path = f"{d}/f.qrl"
if not os.path.exists(path):
    with quorl.Writer(path, list(cols), column_epsilon={"sine": 0.01}) as w:
        w.write(ts, cols)

def med(f, k=15):
    f()
    xs = []
    for _ in range(k):
        t = time.perf_counter()
        f()
        xs.append(time.perf_counter() - t)
    return float(np.median(xs)) * 1e6

res = {}
res["open+close"] = med(lambda: quorl.open(path).close())
res["verify"] = med(lambda: quorl.verify(path), 5)
with quorl.open(path) as r:
    lo, hi = N // 4, N // 4 + N // 2
    for c in cols:
        for name, k, args in (("mean full", 15, ()), ("min full", 15, ()), ("var full", 7, ()),
                              ("mean half", 7, (lo, hi)), ("min half", 7, (lo, hi)),
                              ("var half", 7, (lo, hi))):
            fn = getattr(r, name.split()[0])
            res[f"{c} {name}"] = med(lambda fn=fn, c=c, args=args: fn(c, *args), k)
with open(out, "w") as f:
    json.dump(res, f, indent=1)
