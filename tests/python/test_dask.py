"""Datasets on Dask: read_dataset against the single-process reader, segments
outside a range never opened, every aggregate against the single-process
answer under the threaded scheduler and a two-worker LocalCluster, damaged
segments named on compute, and rows committed while a graph exists."""

import os
import re
import shutil

import numpy as np
import pandas as pd
import pytest

import quorl

dd = pytest.importorskip("dask.dataframe")
qd = pytest.importorskip("quorl.dask")

SEG = 8192  # rows per segment: two blocks
EPS = 0.01


def _values(n, seed):
    """A noisy random walk (lossy, not a model) and an exact step column."""
    rng = np.random.default_rng(seed)
    v = 250 + np.cumsum(rng.normal(size=n)) * 0.3 + rng.normal(size=n)
    w = np.round((np.arange(n) % 17) * 0.5 + 3, 1)
    return np.column_stack([v, w])


def _write(path, ts, vals, sealed_rows, **opts):
    """Rows up to ``sealed_rows`` in sealed segments; the rest committed to a
    dataset whose writer stays open (open segment and log). Returns the writer."""
    with quorl.Dataset(path, ["v", "w"], epsilon=EPS, segment_rows=SEG, **opts) as ds:
        ds.write(ts[:sealed_rows], vals[:sealed_rows])
    ds = quorl.Dataset(path)
    ds.write(ts[sealed_rows:], vals[sealed_rows:])
    ds.commit()
    return ds


@pytest.fixture(scope="module")
def datasets(tmp_path_factory):
    """Three datasets with writers still open:
    plain: five sealed segments, then an open segment and log rows;
    ties: a timestamp repeated across two sealed segments, and the last
      sealed segment's last timestamp repeated by the first unsealed row;
    dates: nanosecond date-times."""
    root = tmp_path_factory.mktemp("dask")
    n = 5 * SEG + 5000
    out, writers = {}, []
    ts = np.arange(n, dtype=np.int64) * 10 + 1_000
    vals = _values(n, 1)
    writers.append(_write(root / "plain", ts, vals, 5 * SEG))
    out["plain"] = root / "plain"
    tie = ts.copy()
    tie[2 * SEG] = tie[2 * SEG - 1]
    tie[5 * SEG] = tie[5 * SEG - 1]
    writers.append(_write(root / "ties", tie, _values(n, 2), 5 * SEG))
    out["ties"] = root / "ties"
    dates = (np.datetime64("2024-01-01T00:00:00", "ns")
             + np.arange(n, dtype=np.int64) * np.timedelta64(1, "s"))
    writers.append(_write(root / "dates", dates, _values(n, 3), 5 * SEG, time_unit="ns"))
    out["dates"] = root / "dates"
    yield out
    for w in writers:
        w.close()


def _bounds(kind, path):
    with quorl.open(path) as r:
        segs = r.info.segments
    a, b = segs[1].ts_min + 35, segs[-1].ts_min + 120  # inside segment 1 .. inside the tail
    if kind == "dates":
        return pd.Timestamp(a), pd.Timestamp(b)
    return a, b


@pytest.mark.parametrize("kind", ["plain", "ties", "dates"])
def test_read_dataset_equals_the_reader(datasets, kind):
    path = datasets[kind]
    a, b = _bounds(kind, path)
    with quorl.open(path) as r:
        for cols, start, end in ((None, None, None), (None, a, b), (["w"], a, None),
                                 ("v", None, b)):
            ddf = qd.read_dataset(path, cols, start, end)
            assert ddf.known_divisions
            got = ddf.compute(scheduler="threads")
            pd.testing.assert_frame_equal(got, r.to_pandas(cols, start, end))
        if kind == "plain":
            # One partition per sealed segment, one for the rows not sealed.
            assert qd.read_dataset(path).npartitions == len(r.info.segments)
        if kind == "ties":
            # Segments sharing a timestamp share a partition; the last sealed
            # one goes with the rows after it.
            assert qd.read_dataset(path).npartitions == len(r.info.segments) - 2
        if kind == "dates":
            assert qd.read_dataset(path).index.dtype == np.dtype("datetime64[ns]")


def test_segments_outside_a_range_are_never_opened(datasets, monkeypatch):
    path = datasets["plain"]
    with quorl.open(path) as r:
        segs = r.info.segments
        want = r.to_pandas(["w"], segs[1].ts_min + 5, segs[2].ts_max - 5)
    opened, scanned = [], []
    real = qd._open_segment

    def counting(p, *args):
        opened.append(os.path.basename(p))
        reader = real(p, *args)
        scan = reader.scan

        def recording(columns=None, *args, **kw):
            scanned.append(columns)
            return scan(columns, *args, **kw)

        reader.scan = recording
        return reader

    monkeypatch.setattr(qd, "_open_segment", counting)
    lo, hi = segs[1].ts_min + 5, segs[2].ts_max - 5
    got = qd.read_dataset(path, start=lo, end=hi)[["w"]].compute(scheduler="threads")
    pd.testing.assert_frame_equal(got, want)
    assert sorted(opened) == [segs[1].name, segs[2].name]
    assert scanned == [["w"], ["w"]]  # the projection reached the partitions
    opened.clear()
    sliced = qd.read_dataset(path).loc[lo:hi]
    assert sliced.npartitions == 2
    pd.testing.assert_frame_equal(sliced.compute(scheduler="threads")[["w"]], want)
    assert sorted(opened) == [segs[1].name, segs[2].name]
    opened.clear()
    qd.aggregate(path, "mean", "v", lo, hi, scheduler="threads")
    assert sorted(opened) == [segs[1].name, segs[2].name]


HOWS = ["count", "sum", "mean", "min", "max", "var", "mean_where"]


def _single(r, how, col, start, end, threshold, row_order=False):
    if how == "count":
        return r.count(start, end, row_order=row_order)
    if how == "mean_where":
        return r.mean_where(col, ">", threshold, start, end, row_order=row_order)
    return getattr(r, how)(col, start, end, row_order=row_order)


def _check_aggregates(path, scheduler):
    a, b = _bounds("plain", path)
    with quorl.open(path) as r:
        for how in HOWS:
            for col in ("v", "w"):
                # Both roads: whole blocks from statistics, and the row order.
                for start, end, order in ((None, None, False), (a, b, False), (a, None, False),
                                          (a, b, True)):
                    # Above the range's mean: about half its rows qualify.
                    threshold = r.mean(col, start, end).value
                    want = _single(r, how, col, start, end, threshold, order)
                    got = qd.aggregate(path, how, None if how == "count" else col, start, end,
                                       threshold=threshold, op=">", scheduler=scheduler,
                                       row_order=order)
                    where = (how, col, start, end, order)
                    if how == "count":
                        assert type(got) is int and got == want, where
                        continue
                    assert isinstance(got, quorl.Result), where
                    assert got.rows == want.rows, where
                    if how in ("min", "max"):
                        assert (got.value, got.error_bound) == (want.value, want.error_bound)
                        continue
                    # Joined from segments: the last bits may differ, the bound
                    # is the single process's (a variance's follows its value).
                    assert got.value == pytest.approx(want.value, rel=1e-12, abs=1e-300), where
                    if how == "var":
                        assert got.error_bound == pytest.approx(want.error_bound, rel=1e-12)
                    else:
                        assert got.error_bound == want.error_bound, where


@pytest.mark.parametrize("kind", ["plain", "ties"])
def test_aggregates_equal_the_single_process_answer(datasets, kind):
    _check_aggregates(datasets[kind], "threads")


def test_aggregate_errors_and_lazy_form(datasets):
    path = datasets["plain"]
    with quorl.open(path) as r:
        want = r.var("v")
        lazy = qd.aggregate(path, "var", "v", compute=False)
        got = lazy.compute(scheduler="threads")
        assert got.value == pytest.approx(want.value, rel=1e-12)
        assert got.error_bound == pytest.approx(want.error_bound, rel=1e-12)
        assert got.rows == want.rows
        with pytest.raises(quorl.NotFoundError, match="no rows"):
            qd.aggregate(path, "mean", "v", start=10**15, scheduler="threads")
        with pytest.raises(quorl.NotFoundError, match="nope"):
            qd.aggregate(path, "mean", "nope")
        with pytest.raises(quorl.NotFoundError, match="no rows"):
            qd.aggregate(path, "mean_where", "v", op=">", threshold=1e9, scheduler="threads")
        with pytest.raises(quorl.ParameterError):
            qd.aggregate(path, "median", "v")
        assert qd.read_dataset(path, start=10**15).compute().empty


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as lc, distributed.Client(lc) as c:
        yield c


def test_on_a_two_worker_local_cluster(datasets, cluster):
    path = datasets["plain"]
    _check_aggregates(path, cluster)
    with quorl.open(path) as r:
        pd.testing.assert_frame_equal(qd.read_dataset(path).compute(scheduler=cluster),
                                      r.to_pandas())
    # Workers are other processes: a damaged segment's error comes back named.
    bad = _damaged(path, datasets["plain"].parent / "bad-cluster")
    with pytest.raises(quorl.Error, match=re.escape(os.path.basename(bad))):
        qd.read_dataset(os.path.dirname(bad)).compute(scheduler=cluster)


def _damaged(src, dst):
    """A sealed copy of a dataset with one byte of segment 2's first block
    flipped; returns the damaged segment's path."""
    shutil.copytree(src, dst, ignore=shutil.ignore_patterns("*.open", "quorl.log"))
    seg = sorted(p for p in os.listdir(dst) if p.endswith(".qrl"))[2]
    target = os.path.join(dst, seg)
    at = os.path.getsize(target) // 4  # inside the first block
    with open(target, "r+b") as f:
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 0x40]))
    return target


def test_a_damaged_segment_raises_on_compute_naming_it(datasets, tmp_path):
    target = _damaged(datasets["plain"], tmp_path / "ds")
    ddf = qd.read_dataset(tmp_path / "ds")  # building the graph reads no block
    with pytest.raises(quorl.Error, match=re.escape(os.path.basename(target))):
        ddf.compute(scheduler="threads")
    with open(target, "r+b") as f:
        f.truncate(os.path.getsize(target) - 7)  # no trailer: the file does not open
    with pytest.raises(quorl.Error, match=re.escape(os.path.basename(target))):
        qd.aggregate(tmp_path / "ds", "mean", "v", scheduler="threads")


def test_rows_committed_after_the_graph_and_a_seal_meanwhile(tmp_path):
    """A graph keeps the rows committed when it was built, though the writer
    goes on and seals the segment it was writing."""
    n = 3 * SEG + 3000
    ts = np.arange(n + 9000, dtype=np.int64) * 5 + 7
    vals = _values(n + 9000, 4)
    ds = _write(tmp_path / "ds", ts[:n], vals[:n], 2 * SEG)
    with quorl.open(tmp_path / "ds") as r:
        want = r.to_pandas()
        want_mean = r.mean("v")
    ddf = qd.read_dataset(tmp_path / "ds")
    lazy = qd.aggregate(tmp_path / "ds", "mean", "v", compute=False)
    ds.write(ts[n:], vals[n:])
    ds.close()  # seals what the graph took as unsealed rows
    pd.testing.assert_frame_equal(ddf.compute(scheduler="threads"), want)
    with quorl.open(tmp_path / "ds") as r:
        now = r.mean("v")
    # The aggregate's last partial ran after the seal: every row, none twice.
    got = lazy.compute(scheduler="threads")
    assert got.rows == now.rows == len(ts) and got.value == pytest.approx(now.value, rel=1e-12)
    assert want_mean.rows == n


@pytest.mark.parametrize("kind", ["plain", "ties"])
def test_resample_joins_buckets_across_segment_edges(datasets, kind):
    path = datasets[kind]
    how = ("count", "sum", "mean", "min", "max", "var")
    width = SEG // 3 * 10 + 7  # buckets straddle every segment edge
    with quorl.open(path) as r:
        want = r.resample("v", width, how=how, origin=3)
    got = qd.resample(path, "v", width, how=how, origin=3, scheduler="threads")
    assert got.index.equals(want.index)
    assert got["count"].tolist() == want["count"].tolist()
    for c in ("sum", "mean", "min", "max", "var"):
        np.testing.assert_allclose(got[c], want[c], rtol=1e-9, atol=1e-9)
    for c in ("min", "max"):
        np.testing.assert_array_equal(got[c], want[c])
    for c in ("sum", "mean", "min", "max"):
        np.testing.assert_array_equal(got[f"{c}_error_bound"], want[f"{c}_error_bound"])
    np.testing.assert_allclose(got["var_error_bound"], want["var_error_bound"], rtol=1e-9)


def test_auto_bounds_are_the_whole_datasets(tmp_path):
    """Under epsilon="auto" each segment alone derives a narrower bound than
    the dataset as a whole: the merged answers carry the dataset's."""
    path = tmp_path / "auto"
    n = 4 * SEG
    ts = np.arange(n, dtype=np.int64) + 1
    v = np.concatenate([np.sin(np.arange(SEG) / 50.0) * 10 ** k for k in range(4)])
    with quorl.Dataset(path, ["v"], epsilon="auto", compact=True, segment_rows=SEG) as ds:
        ds.write(ts, v)
    with quorl.open(path) as r:
        for how in ("sum", "mean", "min", "max", "var"):
            want = getattr(r, how)("v", None, None)
            got = qd.aggregate(path, how, "v", scheduler="threads")
            assert got.error_bound == pytest.approx(want.error_bound, rel=1e-12), how
            assert got.value == pytest.approx(want.value, rel=1e-12, abs=1e-9), how
            if how != "var":
                assert got.error_bound == want.error_bound, how
        want = r.resample("v", 5000, how=("sum", "mean", "min", "max"))
    got = qd.resample(path, "v", 5000, how=("sum", "mean", "min", "max"), scheduler="threads")
    for c in ("sum", "mean", "min", "max"):
        np.testing.assert_array_equal(got[f"{c}_error_bound"], want[f"{c}_error_bound"])


@pytest.mark.parametrize("unit, tz", [("ns", "Europe/Paris"), ("ms", None), ("s", "UTC")])
def test_read_dataset_gives_back_the_time_written(tmp_path, unit, tz):
    path = tmp_path / f"{unit}"
    when = np.datetime64("2024-03-31T00:00:00", unit) + np.arange(3 * SEG) * np.timedelta64(1, "s")
    with quorl.Dataset(str(path), ["v"], segment_rows=SEG, time_unit=unit, tz=tz) as d:
        d.write(when, np.arange(3 * SEG, dtype=float))
    got = qd.read_dataset(path).compute(scheduler="threads")
    with quorl.open(path) as r:
        want = r.to_pandas()
    pd.testing.assert_frame_equal(got, want)
    assert str(got.index.dtype) == str(want.index.dtype)
