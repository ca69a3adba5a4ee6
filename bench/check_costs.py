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

from statistics_road import N, four_columns, median_us, write_file

import quorl

out = sys.argv[1]
d = os.path.join(tempfile.gettempdir(), "quorl-check-costs")
os.makedirs(d, exist_ok=True)
ts, cols = four_columns()
path = f"{d}/f.qrl"
if not os.path.exists(path):
    write_file(path, ts, cols)
med = median_us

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
