"""Answers that claim a bound keep it: the variance of values far from zero
beside their spread, and decimal columns under a lossy epsilon."""

import numpy as np
import pytest

import quorl

N = 3 * 4096 + 700


def sources(tmp_path, x, **opts):
    """A file, a dataset of several segments and a store over the same rows."""
    ts = np.arange(1, len(x) + 1)
    with quorl.Writer(tmp_path / "f.qrl", ["x"], **opts) as w:
        w.write(ts, {"x": x})
    with quorl.Dataset(tmp_path / "d.d", ["x"], segment_rows=5000, **opts) as ds:
        ds.write(ts, {"x": x})
    store = quorl.Store(["x"], epsilon=opts.get("epsilon", 0.0))
    store.push_many(ts, x.reshape(-1, 1))
    return [("file", quorl.open(tmp_path / "f.qrl")), ("dataset", quorl.open(tmp_path / "d.d")),
            ("store", store)]


def exact_var(v):
    v = np.asarray(v, dtype=np.longdouble)
    return float(np.mean((v - np.mean(v)) ** 2))


@pytest.mark.parametrize("compact", [False, True])
def test_variance_of_values_far_from_zero_beside_their_spread(tmp_path, compact):
    rng = np.random.default_rng(3)
    x = 1000 + rng.normal(0, 0.17, N)     # variance about 0.03
    counter = 1e6 + np.cumsum(rng.integers(0, 3, N)).astype(float)
    for col, name in ((x, "noise"), (counter, "counter")):
        (tmp_path / name).mkdir()
        for what, src in sources(tmp_path / name, col, compact=compact):
            with src:
                for lo, hi in ((None, None), (100, N - 100)):
                    r = src.var("x", lo, hi)
                    rows = col[(lo or 1) - 1:hi]
                    assert r.error_bound == 0
                    assert r.value == pytest.approx(exact_var(rows), rel=1e-12, abs=0), \
                        f"{name} {what} {lo}..{hi}"
                table = src.resample("x", 2000, how=["var"], origin=1)
                var = table["var"].to_numpy() if not isinstance(table, dict) else table["var"]
                for k, v in enumerate(var):
                    want = exact_var(col[k * 2000:(k + 1) * 2000])
                    assert v == pytest.approx(want, rel=1e-12, abs=0), f"{name} {what} bucket {k}"


def test_two_decimal_values_under_auto_stay_within_the_bound_they_report(tmp_path):
    # Decimal blocks of a column that is not exact read back by the
    # reciprocal product, a unit in the last place off for some values
    # (19.99 among them): every answer's bound covers that.
    rng = np.random.default_rng(5)
    t = np.round(rng.uniform(10, 30, N), 2)
    t[:50] = 19.99
    for what, src in sources(tmp_path, t, epsilon="auto"):
        with src:
            _, got = src.scan()
            err = np.abs(got[:, 0] - t)
            assert err.max() > 0, what  # the product misses some of them
            for name in ("mean", "min", "max"):
                r = getattr(src, name)("x")
                assert r.error_bound >= err.max(), f"{what} {name}"
                want = getattr(np, name)(t)
                assert abs(r.value - want) <= r.error_bound, f"{what} {name}"
            at = src.value_at(1)
            assert abs(at.values[0] - 19.99) <= at.error_bounds[0], what


@pytest.mark.parametrize("compact", [False, True])
def test_decimal_blocks_of_a_lossy_column_report_the_bound_they_keep(tmp_path, compact):
    # Far from zero the tolerant decimal test takes whole numbers for values
    # up to 1.7 away: the bound reported must cover what is read back.
    rng = np.random.default_rng(9)
    x = np.round(1.7e9 + rng.uniform(0, 1000, 5000), 3)
    with quorl.Writer(tmp_path / "big.qrl", ["x"], epsilon=0.01, compact=compact) as w:
        w.write(np.arange(1, 5001), {"x": x})
    with quorl.open(tmp_path / "big.qrl") as r:
        _, got = r.scan()
        err = np.max(np.abs(got[:, 0] - x))
        for i in (0, 17, 4999):
            at = r.value_at(i + 1)
            assert abs(at.values[0] - x[i]) <= at.error_bounds[0]
        assert err <= r.mean("x").error_bound
        assert abs(r.mean("x").value - x.mean()) <= r.mean("x").error_bound + 1e-6
        assert abs(r.max("x").value - x.max()) <= r.max("x").error_bound
