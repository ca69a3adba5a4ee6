"""Reader.resample and Store.resample, `quorl stats --every` and `quorl plot`.

Each bucket is checked against the single-range queries over the same range
and against the values written; the command runs as a subprocess.
"""

import datetime
import subprocess
import sys

import numpy as np
import pytest

import quorl

N = 10_000  # three blocks


def _values(family, n=N):
    i = np.arange(n)
    u = np.random.default_rng(5).random(n)
    return {
        "linear": (0.25 * i + 10, 0.01),
        "chebyshev": (50 * np.sin(i * 0.002), 0.01),
        "dictionary": ((i // 300 % 5) * 2.5, 0.0),
        "decimal": (np.round(100 + np.sin(i * 0.01) * 5 + u, 2), 0.0),
        "quant8": (u * 100, 1.0),
        "raw": (u * 100, 0.0),
    }[family]


def _write(path, ts, values, eps):
    with quorl.Writer(path, ["x"], epsilon=eps) as w:
        w.write(ts, values)


@pytest.mark.parametrize("family", ["linear", "chebyshev", "dictionary", "decimal", "quant8",
                                    "raw"])
def test_each_bucket_is_the_single_range_queries(tmp_path, family):
    values, eps = _values(family)
    ts = 1000 + np.cumsum(np.random.default_rng(9).integers(0, 20, N)).astype(np.int64)
    _write(tmp_path / "f.qrl", ts, values, eps)
    with quorl.open(tmp_path / "f.qrl") as r:
        df = r.resample("x", 730, how=("count", "sum", "mean", "min", "max", "var", "std"),
                        origin=500)
        starts = df.index.to_numpy()
        assert starts[0] == 500 + (ts[0] - 500) // 730 * 730
        assert np.all(np.diff(starts) == 730)
        assert starts[-1] <= ts[-1] < starts[-1] + 730
        assert df["count"].sum() == N
        empty = 0
        for start, row in df.iterrows():
            a, b = int(start), int(start) + 729
            assert row["count"] == r.count(a, b)
            inside = values[(ts >= a) & (ts <= b)]
            if len(inside) == 0:
                empty += 1
                assert np.isnan(row["mean"]) and np.isnan(row["min_error_bound"])
                continue
            # Against the values written, within the bound the column was
            # given (eps; 0 for an exact column), which the reported bound
            # covers and never exceeds; and as the single-range query.
            # (A variance's bound grows with the variance: the one it is
            # taken of may lie above the true one.)
            n, v = len(inside), inside.var()
            v_up = max(v, row["var"])
            given = {"mean": eps, "min": eps, "max": eps, "sum": eps * n,
                     "var": 2 * eps * np.sqrt(v_up) + 3 * eps * eps}
            truth = {"mean": inside.mean(), "min": inside.min(), "max": inside.max(),
                     "sum": inside.sum(), "var": v}
            single = {"mean": r.mean, "min": r.min, "max": r.max, "sum": r.sum, "var": r.var}
            for how, want in truth.items():
                rounding = 1e-9 * max(1.0, abs(want))
                error = abs(row[how] - want)
                assert error <= given[how] + rounding, (how, start, row[how], want)
                assert error <= row[f"{how}_error_bound"] + rounding, (how, start)
                assert row[f"{how}_error_bound"] <= given[how] * (1 + 1e-12) + rounding, how
                assert abs(row[how] - single[how]("x", a, b).value) <= 2 * given[how] + rounding
            assert abs(row["std"] - inside.std()) <= row["std_error_bound"] + 1e-9 * (
                1 + inside.std())
        assert empty < len(df)


def test_time_intervals_on_nanosecond_timestamps_match_pandas(tmp_path):
    pd = pytest.importorskip("pandas")
    n = 3 * 3600
    ts = np.datetime64("2024-03-01T00:00:00", "ns") + np.arange(n) * np.timedelta64(1, "s")
    level = (np.arange(n) // 700 % 4) * 1.5
    wave = np.round(np.sin(np.arange(n) / 300.0) * 10, 2)
    with quorl.Writer(tmp_path / "t.qrl", ["level", "wave"]) as w:
        w.write(ts, {"level": level, "wave": wave})
    frame = pd.DataFrame({"level": level, "wave": wave}, index=pd.DatetimeIndex(ts))
    with quorl.open(tmp_path / "t.qrl") as r:
        got = r.resample("wave", "7min")
        for every in (np.timedelta64(7, "m"), datetime.timedelta(minutes=7),
                      pd.Timedelta("7min"), pd.tseries.frequencies.to_offset("7min")):
            pd.testing.assert_frame_equal(r.resample("wave", every), got)
        want = frame["wave"].resample("7min", origin="epoch").agg(["mean", "min", "max",
                                                                      "count"])
        assert isinstance(got.index, pd.DatetimeIndex)
        assert list(got.columns) == ["mean", "mean_error_bound", "min", "min_error_bound",
                                     "max", "max_error_bound", "count"]
        np.testing.assert_array_equal(got.index.to_numpy(), want.index.to_numpy())
        np.testing.assert_array_equal(got["count"].to_numpy(), want["count"].to_numpy())
        for h in ("mean", "min", "max"):
            assert np.all(np.abs(got[h] - want[h]) <= got[f"{h}_error_bound"] + 1e-9)
        # A sub-range, with its own origin.
        start = np.datetime64("2024-03-01T01:00:30", "ns")
        part = r.resample("level", "1h", start=start, origin="start", how="count")
        assert part.index[0] == pd.Timestamp(start)
        assert list(part["count"]) == [3600, n - 3600 - 3600 - 30]


def _truth(ts, values, first, width, n):
    """Per bucket: count, sum, min, max, var of the values written (numpy)."""
    k = (ts - first) // width
    out = {h: np.full(n, np.nan) for h in ("sum", "min", "max", "var")}
    out["count"] = np.bincount(k, minlength=n)
    for b in np.unique(k):
        v = values[k == b]
        out["sum"][b], out["min"][b], out["max"][b], out["var"][b] = (v.sum(), v.min(), v.max(),
                                                                      v.var())
    return out


# Evenly spaced blocks are cut in closed form, the block holding the gap from
# its decoded timestamps; widths below a block (many pieces per block),
# across blocks, one block per bucket (answered from the index) and buckets
# left empty by the gap.
@pytest.mark.parametrize("family", ["chebyshev", "dictionary", "decimal", "raw"])
@pytest.mark.parametrize("width, origin", [(7, 3), (1000, 0), (2500, 11), (4096, 0),
                                           (9000, 5)])
def test_both_roads_agree_with_each_other_and_numpy(tmp_path, family, width, origin):
    values, eps = _values(family)
    ts = 1000 + np.arange(N, dtype=np.int64)
    ts[6000:] += 20_000  # a gap inside the second block, wider than two buckets
    _write(tmp_path / "f.qrl", ts, values, eps)
    how = ("count", "sum", "mean", "min", "max", "var")
    with quorl.open(tmp_path / "f.qrl") as r:
        rows = r.resample("x", width, how=how, origin=1000 + origin, row_order=True)
        fast = r.resample("x", width, how=how, origin=1000 + origin)
    first = int(rows.index[0])
    want = _truth(ts, values, first, width, len(rows))
    np.testing.assert_array_equal(fast.index, rows.index)
    np.testing.assert_array_equal(fast["count"], want["count"])
    np.testing.assert_array_equal(rows["count"], want["count"])
    assert (want["count"] == 0).any()
    for h in ("min", "max"):  # the same value on both roads, zeros' signs included
        np.testing.assert_array_equal(np.signbit(fast[h]), np.signbit(rows[h]))
        np.testing.assert_array_equal(fast[h], rows[h])
    for h in ("sum", "min", "max", "var"):
        bound = fast[f"{h}_error_bound"].to_numpy()
        rounding = 1e-12 * np.maximum(1.0, np.abs(want[h]))
        np.testing.assert_array_equal(np.isnan(fast[h]), np.isnan(want[h]))
        ok = ~np.isnan(want[h])
        assert np.all(np.abs(fast[h] - rows[h])[ok] <= (bound + rounding)[ok]), h
        assert np.all(np.abs(fast[h] - want[h])[ok] <= (bound + 1e3 * rounding)[ok]), h
    np.testing.assert_allclose(fast["mean"], want["sum"] / want["count"], rtol=1e-12,
                               atol=eps)


# A bucket's extremes are the first best value in row order: of two zeros the
# first, NaN passed over (the first rows of a bucket being NaN included).
@pytest.mark.parametrize("row_order", [True, False])
def test_bucket_extremes_keep_the_first_zero_and_pass_over_nan(tmp_path, row_order):
    rng = np.random.default_rng(3)
    values = rng.choice([0.0, -0.0, 1.0, np.nan], N, p=[0.3, 0.3, 0.3, 0.1])
    ts = 1 + np.arange(N, dtype=np.int64)
    with quorl.Writer(tmp_path / "z.qrl", ["x"], raw_columns=["x"]) as w:
        w.write(ts, values)
    with quorl.open(tmp_path / "z.qrl") as r:
        for width in (1, 3, 5, 13, 64, 777):
            df = r.resample("x", width, how=("min", "max"), origin=1, row_order=row_order)
            for h, better in (("min", np.less), ("max", np.greater)):
                want = []
                for b in range(len(df)):
                    e = np.nan
                    for x in values[b * width:(b + 1) * width]:
                        if np.isnan(e) or better(x, e):
                            e = x
                    want.append(e)
                got = df[h].to_numpy()
                np.testing.assert_array_equal(got, want)
                np.testing.assert_array_equal(np.signbit(got), np.signbit(want), (h, width))


@pytest.mark.parametrize("every, how, error", [
    (0, "mean", quorl.ParameterError),
    (-5, "mean", quorl.ParameterError),
    (True, "mean", TypeError),
    (1.5, "mean", TypeError),
    ("1M", "mean", quorl.ParameterError),
    ("often", "mean", quorl.ParameterError),
    (10, "median", quorl.ParameterError),
    (10, (), quorl.ParameterError),
])
def test_arguments_are_checked(tmp_path, every, how, error):
    _write(tmp_path / "a.qrl", 1 + np.arange(100, dtype=np.int64), np.arange(100.0), 0.0)
    with quorl.open(tmp_path / "a.qrl") as r, pytest.raises(error):
        r.resample("x", every, how=how)


def test_caps_unknown_columns_empty_ranges_and_no_pandas(tmp_path, monkeypatch):
    _write(tmp_path / "a.qrl", np.array([1, 5, 20_000_001], dtype=np.int64),
           np.array([1.0, 2.0, 3.0]), 0.0)
    with quorl.open(tmp_path / "a.qrl") as r:
        with pytest.raises(quorl.ParameterError, match="at most 10,000,000"):
            r.resample("x", 1)
        with pytest.raises(quorl.NotFoundError, match="no column 'y'"):
            r.resample("y", 10)
        assert len(r.resample("x", 10, start=100, end=50)) == 0
        wide = r.resample("x", 10_000_000, how=("count", "sum"))
        assert list(wide["count"]) == [2, 0, 1]
        assert np.isnan(wide["sum"].iloc[1])
        monkeypatch.setitem(sys.modules, "pandas", None)
        plain = r.resample("x", 10_000_000, how="max")
    assert set(plain) == {"timestamp", "max", "max_error_bound"}
    np.testing.assert_array_equal(plain["timestamp"], [0, 10_000_000, 20_000_000])
    np.testing.assert_array_equal(plain["max"], [2.0, np.nan, 3.0])


def test_store_resample(tmp_path):
    _write(tmp_path / "cold.qrl", 1 + np.arange(5000, dtype=np.int64), np.arange(5000.0), 0.0)
    with quorl.Store.open(tmp_path / "cold.qrl") as s:
        s.push_many(5001 + np.arange(3000, dtype=np.int64), np.full(3000, 7.0))
        df = s.resample("x", 1000, how=("count", "mean", "max"), origin=1)
        assert list(df["count"]) == [1000] * 8
        assert df["mean"].iloc[0] == pytest.approx(499.5)
        assert list(df["max"].iloc[5:]) == [7.0, 7.0, 7.0]
        with pytest.raises(quorl.NotFoundError):
            s.resample("nope", 1000)


def test_store_resample_on_both_roads(tmp_path):
    levels = (np.arange(9000) // 70 % 3) * 0.1  # dictionary blocks, sums that round
    _write(tmp_path / "cold.qrl", 1 + np.arange(6000, dtype=np.int64), levels[:6000], 0.0)
    with quorl.Store.open(tmp_path / "cold.qrl") as s:
        s.push_many(6001 + np.arange(3000, dtype=np.int64), levels[6000:])
        how = ("count", "sum", "min", "max", "var")
        rows = s.resample("x", 333, how=how, origin=1, row_order=True)
        fast = s.resample("x", 333, how=how, origin=1)
    k = np.arange(9000) // 333
    np.testing.assert_array_equal(rows["count"], np.bincount(k))
    np.testing.assert_array_equal(fast["count"], rows["count"])
    np.testing.assert_array_equal(fast["min"], rows["min"])
    np.testing.assert_array_equal(fast["max"], rows["max"])
    want = np.bincount(k, weights=levels)
    np.testing.assert_allclose(fast["sum"], want, rtol=1e-13)
    np.testing.assert_allclose(rows["sum"], want, rtol=1e-13)
    np.testing.assert_allclose(fast["var"], rows["var"], rtol=1e-9, atol=1e-15)


def _run(*args):
    return subprocess.run([sys.executable, "-m", "quorl", *map(str, args)], capture_output=True,
                          text=True, timeout=120)


def test_stats_every_prints_a_line_per_bucket(tmp_path):
    _write(tmp_path / "c.qrl", 1 + np.arange(1000, dtype=np.int64), np.arange(1000.0), 0.0)
    out = _run("stats", tmp_path / "c.qrl", "-c", "x", "--every", 250, "--end", 999)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "x every 250:"
    assert lines[1].split()[:3] == ["bucket", "start", "count"]
    rows = [line.split() for line in lines[2:]]
    assert [r[0] for r in rows] == ["0", "250", "500", "750"]
    assert [r[1] for r in rows] == ["249", "250", "250", "250"]
    assert rows[1][2] == "373.5"  # values 249 .. 498
    bad = _run("stats", tmp_path / "c.qrl", "-c", "x", "--every", "soon")
    assert bad.returncode == 1 and "not a fixed time interval" in bad.stderr


def test_plot_draws_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    n = 50_000
    ts = np.datetime64("2024-01-01", "ns") + np.arange(n) * np.timedelta64(1, "s")
    _write(tmp_path / "p.qrl", ts, np.sin(np.arange(n) / 2000.0) * 5, 0.01)
    out = _run("plot", tmp_path / "p.qrl", "-c", "x", "-o", tmp_path / "p.png", "--datetime",
               "--pixels", 400)
    assert out.returncode == 0, out.stderr
    assert "400 buckets" in out.stderr or "401 buckets" in out.stderr
    png = (tmp_path / "p.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 1000
    every = _run("plot", tmp_path / "p.qrl", "-c", "x", "-o", tmp_path / "q.png", "--every",
                 "1h")
    assert every.returncode == 0, every.stderr
    assert "14 buckets" in every.stderr
    missing = _run("plot", tmp_path / "p.qrl", "-c", "y", "-o", tmp_path / "r.png")
    assert missing.returncode == 1 and "no column 'y'" in missing.stderr
