"""NaN, infinities and signed zeros through every codec the writer chooses, in
files, datasets of several segments, the store and buckets.

The truth is numpy over the values the source reads back (``scan``): ``sum``,
``mean`` and ``var`` follow IEEE arithmetic, ``nanmin`` and ``nanmax`` pass
over NaN (all NaN gives NaN). A finite answer must also lie within its
reported bound of the same aggregate over the values written; a non-finite
answer must be numpy's exactly, with a bound of 0.
"""

import math
import warnings

import numpy as np
import pytest

import quorl

BLOCK = 4096
N = 3 * BLOCK + 500
BUCKET = 1000  # buckets of 1000 rows; row 4096 starts none, row 4000 does

# Where the special values go: the first row of the second block (so the
# first block, clean, chooses the codec), the range's first row, the last row.
FIRST, LAST = BLOCK, N - 1

CASES = {
    "nan first": {FIRST: math.nan, 4000: math.nan},
    "nan last": {LAST: math.nan},
    "all nan": "all",
    "+inf": {FIRST + 7: math.inf},
    "-inf": {FIRST + 7: -math.inf},
    "+inf first": {FIRST: math.inf, 4000: math.inf},
    "+inf and -inf": {FIRST + 7: math.inf, 2 * BLOCK + 3: -math.inf},
    "nan and inf": {FIRST + 7: math.inf, 2 * BLOCK + 3: math.nan},
    "signed zeros": {FIRST: -0.0, FIRST + 1: 0.0, 4000: 0.0, 4001: -0.0},
}

# Writer options that reach each codec the writer can choose, by the data.
LAYOUTS = {
    "exact decimal": ({}, "decimal"),
    "exact raw": ({}, "noise"),
    "dictionary": ({}, "steps"),
    "model": ({"epsilon": 0.01}, "smooth"),
    "quantised": ({"epsilon": 0.5}, "noise"),
    "auto": ({"epsilon": "auto"}, "decimal"),
    "compact lossy": ({"epsilon": 0.01, "compact": True}, "smooth"),
    "compact exact": ({"compact": True}, "decimal"),
    "compact float": ({"compact": True}, "noise"),
    "portable": ({"epsilon": 0.01, "compact": "portable"}, "noise"),
}


def base(kind):
    i = np.arange(N)
    if kind == "decimal":
        return np.round(20 + 5 * np.sin(i / 97.0) + (i % 7) / 100, 2)
    if kind == "noise":
        return np.random.default_rng(7).normal(3.0, 40.0, N)
    if kind == "steps":
        return (i // 300 % 9) * 1.5
    return np.sin(i / 400.0) * 30 + i * 0.001


def values(layout, case):
    x = base(LAYOUTS[layout][1])
    spec = CASES[case]
    if spec == "all":
        return np.full(N, math.nan)
    x = x.copy()
    for row, v in spec.items():
        x[row] = v
    return x


def numpy_answers(v):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return {"sum": np.sum(v), "mean": np.mean(v), "var": np.var(v),
                "min": np.nanmin(v), "max": np.nanmax(v)}


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def check(value, bound, stored, written, what):
    """One aggregate against numpy over the stored and the written values."""
    truth = stored
    value, bound = float(value), float(bound)
    if not math.isfinite(truth) or not math.isfinite(value):
        assert same(value, truth), f"{what}: {value} where numpy gives {truth}"
        assert bound == 0.0, f"{what}: bound {bound} over a non-finite answer"
        assert same(value, written), f"{what}: {value}, written values give {written}"
        return
    rounding = 1e-9 * max(abs(truth), 1.0)
    assert abs(value - truth) <= bound + rounding, f"{what}: {value} vs {truth} +- {bound}"
    assert abs(value - written) <= bound * (1 + 1e-9) + rounding, \
        f"{what}: {value} vs written {written} +- {bound}"


def check_source(src, x, what, lo=None, hi=None):
    """Every aggregate of column "x" over rows lo..hi (None: the full range)."""
    _, got = src.scan(start=None if lo is None else lo + 1, end=None if hi is None else hi + 1)
    stored = got[:, 0]
    written = x[(lo or 0):(N if hi is None else hi + 1)]
    assert len(stored) == len(written)
    s_ans, w_ans = numpy_answers(stored), numpy_answers(written)
    start = None if lo is None else lo + 1
    end = None if hi is None else hi + 1
    for name in ("sum", "mean", "var", "min", "max"):
        r = getattr(src, name)("x", start, end)
        check(r.value, r.error_bound, s_ans[name], w_ans[name], f"{what} {name} rows {lo}..{hi}")


def check_buckets(src, x, what):
    _, got = src.scan()
    stored = got[:, 0]
    table = src.resample("x", BUCKET, how=["count", "sum", "mean", "min", "max", "var"],
                         origin=1)
    if not isinstance(table, dict):
        table = {c: table[c].to_numpy() for c in table.columns}
    for k in range(len(table["count"])):
        rows = slice(k * BUCKET, min((k + 1) * BUCKET, N))
        assert table["count"][k] == rows.stop - rows.start
        s_ans, w_ans = numpy_answers(stored[rows]), numpy_answers(x[rows])
        for name in ("sum", "mean", "var", "min", "max"):
            check(table[name][k], table[f"{name}_error_bound"][k], s_ans[name], w_ans[name],
                  f"{what} bucket {k} {name}")


def write_file(path, x, opts):
    with quorl.Writer(path, ["x"], **opts) as w:
        w.write(np.arange(1, N + 1), {"x": x})
    return quorl.open(path)


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_file_aggregates_and_buckets_follow_numpy(tmp_path, layout, case):
    x = values(layout, case)
    with write_file(tmp_path / "f.qrl", x, LAYOUTS[layout][0]) as r:
        what = f"{layout}/{case} file"
        check_source(r, x, what)
        check_source(r, x, what, FIRST, LAST)      # a range starting on the special row
        check_source(r, x, what, 4000, FIRST + 3)  # across a block edge
        check_buckets(r, x, what)


def test_the_layouts_reach_their_codecs(tmp_path):
    want = {"exact decimal": {7}, "exact raw": {3}, "dictionary": {6}, "model": {0, 1},
            "quantised": {8, 9}, "compact exact": {10, 13}, "compact lossy": {0, 1, 12, 14},
            "compact float": {15}}
    for layout, codecs in want.items():
        with write_file(tmp_path / "c.qrl", base(LAYOUTS[layout][1]), LAYOUTS[layout][0]) as r:
            used = set(r.codec_usage("x")[0])
            assert used & codecs, f"{layout}: {used}"


# A lossy codec keeps no non-finite value: it stores such blocks raw, bit for bit.
@pytest.mark.parametrize("layout", ["model", "quantised", "compact lossy", "auto", "portable"])
def test_lossy_columns_keep_non_finite_values_bit_for_bit(tmp_path, layout):
    x = values(layout, "nan and inf")
    x[FIRST + 9] = -math.inf
    with write_file(tmp_path / "l.qrl", x, LAYOUTS[layout][0]) as r:
        _, got = r.scan()
    special = ~np.isfinite(x)
    assert got[special, 0].tobytes() == x[special].tobytes()
    assert np.all(np.isfinite(got[~special, 0]))


@pytest.mark.parametrize("case", ["nan first", "+inf", "+inf and -inf", "all nan", "signed zeros"])
@pytest.mark.parametrize("opts", [{}, {"epsilon": 0.01}, {"epsilon": 0.01, "compact": True}],
                         ids=["exact", "lossy", "compact"])
def test_datasets_of_several_segments_follow_numpy(tmp_path, case, opts):
    x = values("model" if opts else "exact decimal", case)
    path = tmp_path / "d.d"
    with quorl.Dataset(path, ["x"], segment_rows=5000, **opts) as ds:
        ds.write(np.arange(1, N + 1), {"x": x})
    with quorl.open(path) as r:
        what = f"{case} dataset"
        check_source(r, x, what)
        check_source(r, x, what, FIRST, LAST)
        check_buckets(r, x, what)


@pytest.mark.parametrize("case", ["nan first", "+inf", "-inf", "nan and inf", "all nan",
                                  "signed zeros"])
@pytest.mark.parametrize("epsilon", [0.0, 0.01])
def test_the_store_follows_numpy(case, epsilon):
    x = values("model" if epsilon else "exact decimal", case)
    with quorl.Store(["x"], epsilon=epsilon) as s:
        s.push_many(np.arange(1, N + 1), x.reshape(-1, 1))
        what = f"{case} store"
        check_source(s, x, what)
        check_source(s, x, what, FIRST, LAST)
        check_buckets(s, x, what)


def test_signed_zeros_keep_the_first_of_equal_extremes(tmp_path):
    x = np.ones(N)
    x[10], x[20] = -0.0, 0.0
    with write_file(tmp_path / "z.qrl", x, {}) as r:
        assert math.copysign(1, r.min("x").value) == -1
        assert math.copysign(1, r.min("x", 15).value) == 1
