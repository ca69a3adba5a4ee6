"""Every range from statistics: the default answers of a file, a dataset and
a store (warm and cold tiers) over a table of ranges, against the row-order
answers and numpy over the values written."""

import numpy as np
import pytest

import quorl

BLOCK = 4096
N = 5 * BLOCK + 700
TS = 1000 + 10 * np.arange(N, dtype=np.int64)
EPS = {"raw": 0.0, "price": 0.0, "smooth": 0.001}


def _values():
    rng = np.random.default_rng(22)
    i = np.arange(N)
    return {"raw": rng.random(N) * 100,
            "price": np.round(100 + rng.random(N) * 50, 2),
            "smooth": 10 * np.sin(i / 300.0) + 3 * np.cos(i / 47.0)}


VALUES = _values()
NAMES = list(VALUES)
MATRIX = np.column_stack([VALUES[c] for c in NAMES])


def _t(row):
    return int(TS[row])


RANGES = [
    ("inside one block", _t(100), _t(900)),
    ("across blocks", _t(3000), _t(BLOCK + 50)),
    ("whole blocks", _t(BLOCK), _t(3 * BLOCK - 1)),
    ("cut, whole, cut, across segments", _t(BLOCK - 7), _t(4 * BLOCK + 9)),
    ("open start", None, _t(2 * BLOCK + 1)),
    ("open end", _t(BLOCK + 1), None),
    ("empty", _t(N - 1) + 1, _t(N - 1) + 5),
]


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("stats")
    path = d / "f.qrl"
    with quorl.Writer(path, NAMES, epsilon=0.0, column_epsilon={"smooth": EPS["smooth"]}) as w:
        w.write(TS, MATRIX)
    ds = d / "ds"
    with quorl.Dataset(ds, NAMES, epsilon=0.0, column_epsilon={"smooth": EPS["smooth"]},
                       segment_rows=2 * BLOCK) as w:
        w.write(TS, MATRIX)
    reader = quorl.open(path)
    dsr = quorl.open(ds)
    # Two warm blocks: the older ones spill to the cold file.
    store = quorl.Store(NAMES, epsilon=0.0, warm_max_blocks=2, cold_path=d / "cold.qrl")
    store.push_many(TS, MATRIX)
    store.sync()  # the cold file becomes readable
    yield {"file": reader, "dataset": dsr, "store": store}
    reader.close()
    dsr.close()
    store.close()


def _numpy(how, x):
    if how == "where":
        sel = x[x > 120]
        return sel.mean() if len(sel) else None
    return {"mean": np.mean, "sum": np.sum, "min": np.min, "max": np.max, "var": np.var}[how](x)


def _ask(src, how, col, lo, hi, row_order):
    if how == "where":
        return src.mean_where(col, ">", 120.0, lo, hi, row_order=row_order)
    return getattr(src, how)(col, lo, hi, row_order=row_order)


@pytest.mark.parametrize("kind", ["file", "dataset", "store"])
@pytest.mark.parametrize("what,lo,hi", RANGES)
def test_every_aggregate_agrees_with_row_order_and_numpy(sources, kind, what, lo, hi):
    src = sources[kind]
    m = np.ones(N, dtype=bool)
    if lo is not None:
        m &= TS >= lo
    if hi is not None:
        m &= TS <= hi
    assert src.count(lo, hi) == src.count(lo, hi, row_order=True) == int(m.sum())
    for col in NAMES:
        x = VALUES[col][m]
        for how in ("mean", "sum", "min", "max", "var", "where"):
            want = _numpy(how, x) if len(x) else None
            if want is None:
                with pytest.raises(quorl.NotFoundError):
                    _ask(src, how, col, lo, hi, False)
                continue
            got = _ask(src, how, col, lo, hi, False)
            ref = _ask(src, how, col, lo, hi, True)
            slack = 1e-9 * max(1.0, abs(want))
            where = (kind, what, col, how, got, ref, want)
            assert abs(got.value - ref.value) <= got.error_bound + ref.error_bound + slack, where
            if how != "where" or EPS[col] == 0:
                assert abs(got.value - want) <= got.error_bound + slack, where
            if how != "where":
                assert got.rows == len(x), where
            assert 0 <= got.pct_data_read <= 100 and 0 <= got.pct_algebraic <= 100, where


@pytest.mark.parametrize("kind", ["file", "dataset", "store"])
def test_a_range_of_whole_blocks_reads_no_block_by_default(sources, kind):
    r = sources[kind]
    lo, hi = _t(BLOCK), _t(3 * BLOCK - 1)
    got = r.mean("raw", lo, hi)
    assert (got.pct_data_read, got.pct_algebraic) == (0.0, 100.0)
    ref = r.mean("raw", lo, hi, row_order=True)
    assert ref.pct_data_read > 0
    # A cut at each end: only the two blocks it cuts are read.
    cut = r.mean("raw", _t(BLOCK - 7), _t(4 * BLOCK + 9))
    assert cut.pct_data_read == pytest.approx(2 * BLOCK * 100 / N)
