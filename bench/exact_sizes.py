"""What exactness costs in size: each data set of compare.py written with its
columns exact (the default) and with the derived tolerance (epsilon="auto"),
and the file sizes side by side.

    python3 bench/exact_sizes.py [--rows N]
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import compare  # noqa: E402  (the data sets)

import quorl  # noqa: E402


def size(path, ds, epsilon):
    with quorl.Writer(path, ds.names, epsilon=epsilon) as w:
        w.write(ds.ts, {c: ds.cols[c] for c in ds.names})
    with quorl.open(path) as r:
        codecs = set()
        for c in ds.names:
            codecs |= set(r.codec_usage(c)[0])
    return os.path.getsize(path), codecs


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=compare.ROWS)
    args = p.parse_args()
    names = {0: "linear", 1: "chebyshev", 3: "raw", 6: "dict", 7: "decimal", 8: "q8", 9: "q16"}
    print("| data set | exact bytes | codecs | derived-tolerance bytes | codecs "
          "| exact / derived |")
    print("|---|---:|---|---:|---|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        for ds in compare.datasets(args.rows, None):
            a, ca = size(os.path.join(tmp, "exact.qrl"), ds, 0.0)
            b, cb = size(os.path.join(tmp, "auto.qrl"), ds, "auto")
            text = lambda cs: "+".join(names[c] for c in sorted(cs))  # noqa: E731
            print(f"| {ds.name} | {a:,} | {text(ca)} | {b:,} | {text(cb)} | {a / b:.2f} |")


if __name__ == "__main__":
    main()
