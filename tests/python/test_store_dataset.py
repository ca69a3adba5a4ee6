"""The store over a dataset, the store's added queries and what it drops."""

import numpy as np
import pytest

import quorl


def test_store_over_a_dataset_keeps_every_row_across_segments_syncs_and_reopening(tmp_path):
    path = tmp_path / "live.d"
    n = 2_097_152 + 5_000
    ts = np.arange(1, n + 1, dtype=np.int64)
    x = np.round(np.sin(ts / 5000.0) * 100, 3)
    with quorl.Store(["x"], dataset=path) as s:
        for lo in range(0, n, 700_000):
            s.push_many(ts[lo:lo + 700_000], x[lo:lo + 700_000])
            assert s.count() == min(lo + 700_000, n)  # rows not yet in a block included
            s.sync()
        assert s.info()["rows_dropped"] == 0
        assert s.mean("x").value == pytest.approx(x.mean(), abs=1e-9)
        assert s.mean("x").error_bound == 0.0  # exact unless asked otherwise
        assert s.var("x", 2_000_000, 2_100_000).value == pytest.approx(
            x[1_999_999:2_100_000].var(), rel=1e-9)
        stamps, values = s.scan(start=2_097_100, end=2_097_200)
        assert stamps.tolist() == ts[2_097_099:2_097_200].tolist()
        assert values[:, 0].tobytes() == x[2_097_099:2_097_200].tobytes()
        with pytest.raises(quorl.ParameterError):
            s.push(5, [1.0])  # before the last row
    with quorl.open(path) as r:
        assert len(r.info.segments) == 2 and r.count() == n
    with quorl.Store(["x"], dataset=path) as s:  # the same dataset again
        assert s.count() == n
        s.push(n + 10, [1.5])
        assert s.value_at(n + 10).values[0] == 1.5
        assert s.max("x").value == pytest.approx(x.max())
    with quorl.open(path) as r:
        assert r.count() == n + 1


def test_store_queries_and_drops_in_memory():
    with quorl.Store(["x"], epsilon=0.01, warm_max_blocks=2) as s:
        ts = np.arange(1, 5 * 4096 + 2, dtype=np.int64)
        s.push_many(ts, ts * 0.5)
        info = s.info()
        assert info["blocks_dropped"] == 3 and info["rows_dropped"] == 3 * 4096
        assert info["warm_blocks"] == 2 and info["hot_rows"] == 1
        # A query cuts the hot row into a block of its own, evicting one more.
        total = s.sum("x")
        assert s.info()["blocks_dropped"] == 4
        kept = ts[4 * 4096:]
        assert total.value == pytest.approx((kept * 0.5).sum(), abs=total.error_bound)
        # Values are multiples of 0.5: none lies within the bound of the threshold.
        chosen = kept[kept * 0.5 > 10_000.25] * 0.5
        where = s.mean_where("x", ">", 10_000.25)
        assert where.rows == len(chosen)
        assert abs(where.value - chosen.mean()) <= 0.01 and where.error_bound == 0.01
        # Every instant is a row's timestamp (one a unit): it takes that row's value.
        stamps, values = s.downsample("x", 4)
        np.testing.assert_array_equal(stamps, np.linspace(kept[0], kept[-1], 4).astype(np.int64))
        assert np.all(np.abs(values - stamps * 0.5) <= 0.01), values
        with pytest.raises(quorl.ParameterError):
            quorl.Store(["x"], dataset="a", cold_path="b")
