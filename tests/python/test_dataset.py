"""Datasets from Python: one series across many files, written, committed,
recovered after a writer is killed, and read as one; file recovery; the
command on dataset directories."""

import os
import re
import signal
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorl

SEG = 2_097_152
EPS = 0.01


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """A dataset of one more block than a file takes and some, written in
    batches with commits, and the numpy truth."""
    path = tmp_path_factory.mktemp("big") / "ds"
    n = SEG + 4096 + 1234
    ts = np.arange(n, dtype=np.int64) * 10 + 1_000
    v = np.sin(np.arange(n) * 1e-4) * 40 + (np.arange(n) % 13) * 0.25
    with quorl.Dataset(path, ["v"], epsilon=EPS) as ds:
        for lo in range(0, n, 700_000):
            ds.write(ts[lo:lo + 700_000], v[lo:lo + 700_000])
            ds.commit()
    return path, ts, v


def test_a_dataset_grows_past_one_file_with_no_row_lost(big):
    path, ts, v = big
    with quorl.open(path) as r:
        assert isinstance(r, quorl.Reader)
        segs = r.info.segments
        assert [s.rows for s in segs] == [SEG, len(ts) - SEG] and all(s.sealed for s in segs)
        assert (r.count(), len(r)) == (len(ts), len(ts))
        assert (r.info.ts_min, r.info.ts_max) == (ts[0], ts[-1])
        got_ts, got_v = r.scan()
        np.testing.assert_array_equal(got_ts, ts)
        assert np.abs(got_v[:, 0] - v).max() <= EPS * (1 + 1e-9)
        pieces = list(r.iter_scan(start=ts[5], end=ts[-5]))
        assert len(pieces) == 2
        np.testing.assert_array_equal(np.concatenate([p[0] for p in pieces]), ts[5:-4])


# Ranges inside the first segment, across the boundary, inside the last, and
# outside every row (before and after).
RANGES = [(None, None), (1_500, 900_000), (20_970_000, 20_990_000), (20_980_000, None),
          (5, 500), (10**12, None)]


@pytest.mark.parametrize("start,end", RANGES)
def test_many_segments_answer_within_bounds_of_numpy(big, start, end):
    path, ts, v = big
    m = (ts >= (start or ts[0])) & (ts <= (end or ts[-1]))
    sel = v[m]
    with quorl.open(path) as r:
        assert r.count(start, end) == m.sum()
        if not m.any():
            with pytest.raises(quorl.NotFoundError):
                r.mean("v", start, end)
            assert len(r.scan("v", start, end)[0]) == 0
            return
        tol = EPS * (1 + 1e-9) + 1e-9
        for fn, want in ((r.mean, sel.mean()), (r.min, sel.min()), (r.max, sel.max())):
            res = fn("v", start, end)
            assert abs(res.value - want) <= tol, fn.__name__
        s = r.sum("v", start, end)
        assert abs(s.value - sel.sum()) <= s.error_bound + 1e-6 * abs(sel.sum())
        var = r.var("v", start, end)
        assert abs(var.value - sel.var()) <= var.error_bound + 1e-9 * sel.var()
        # Rows within EPS of the threshold may fall either side of it: the
        # answer's rows hold every surely greater row and some of those.
        mw = r.mean_where("v", ">", 10.0, start, end)
        sure, near = sel[sel > 10.0 + EPS], np.abs(sel - 10.0) <= EPS
        extra = mw.rows - len(sure)
        assert 0 <= extra <= near.sum()
        if mw.rows:
            lo = (sure.sum() + extra * (10.0 - EPS)) / mw.rows - mw.error_bound
            hi = (sure.sum() + extra * (10.0 + EPS)) / mw.rows + mw.error_bound
            assert lo - 1e-9 <= mw.value <= hi + 1e-9
        stamps, vals = r.scan("v", start, end, limit=100_000)
        np.testing.assert_array_equal(stamps, ts[m][:100_000])
        assert np.abs(vals[:, 0] - sel[:100_000]).max() <= tol
        at = r.value_at(int(ts[m][-1]), "v")
        assert abs(at.values[0] - sel[-1]) <= tol
        # Each instant takes the value of a row beside it (rows are evenly
        # spaced here, 10 apart).
        ds_ts, ds_v = r.downsample("v", 7, start, end)
        assert len(ds_ts) == 7 and np.isfinite(ds_v).all()
        assert ds_ts[0] >= ts[m][0] and ds_ts[-1] <= ts[m][-1] and (np.diff(ds_ts) > 0).all()
        k = np.clip((ds_ts - ts[0] + 5) // 10, 1, len(ts) - 2)
        near_v = np.stack([v[k - 1], v[k], v[k + 1]])
        assert (ds_v >= near_v.min(axis=0) - tol).all() and (ds_v <= near_v.max(axis=0) + tol).all()


def test_one_segment_dataset_answers_as_its_file(tmp_path):
    ts = np.arange(1, 50_001, dtype=np.int64) * 3
    v = np.column_stack([np.cos(ts / 900.0) * 5, np.round(ts % 11 * 0.1, 1)])
    with quorl.Writer(tmp_path / "f.qrl", ["a", "b"], epsilon=0.001) as w:
        w.write(ts, v)
    with quorl.Dataset(tmp_path / "d", ["a", "b"], epsilon=0.001) as ds:
        ds.write(ts, v)
    with quorl.open(tmp_path / "f.qrl") as f, quorl.open(tmp_path / "d") as d:
        assert len(d.info.segments) == 1
        for start, end in [(None, None), (301, 77_777), (1000, 1003)]:
            assert d.count(start, end) == f.count(start, end)
            for q in ("sum", "mean", "min", "max", "var"):
                assert getattr(d, q)("a", start, end) == getattr(f, q)("a", start, end), q
            assert d.mean_where("b", "<=", 0.5, start, end) == \
                f.mean_where("b", "<=", 0.5, start, end)
            for a, b in zip(d.scan(None, start, end), f.scan(None, start, end), strict=True):
                np.testing.assert_array_equal(a, b)
            for a, b in zip(d.downsample("a", 9, start, end), f.downsample("a", 9, start, end),
                            strict=True):
                np.testing.assert_array_equal(a, b)


def test_a_dataset_reader_has_every_reader_method(tmp_path):
    with quorl.Dataset(tmp_path / "d", ["x"]) as ds:
        ds.append(5, [1.0])
    with quorl.open(tmp_path / "d") as r:
        assert isinstance(r, quorl.Reader)
        public = [n for n in dir(quorl.Reader) if not n.startswith("_")]
        assert [n for n in public if not hasattr(r, n)] == []
        assert r.value_at(5).values.tolist() == [1.0]


def test_an_out_of_order_batch_is_refused_whole(tmp_path):
    path = tmp_path / "d"
    with quorl.Dataset(path, ["x"]) as ds:
        ds.write([10, 20, 30], [1.0, 2.0, 3.0])
        ds.commit()
        for bad in ([40, 50, 45], [25, 60]):  # back in the batch; before the last row
            with pytest.raises(quorl.ParameterError, match="no row of the batch was taken") as e:
                ds.write(bad, np.ones(len(bad)))
            assert e.value.rows_added == 0
        assert ds.rows_written == 3
        ds.write([30, 31], [4.0, 5.0])  # equal timestamps are not a step back
    with quorl.open(path) as r:
        stamps, vals = r.scan()
        assert stamps.tolist() == [10, 20, 30, 30, 31]
        assert vals[:, 0].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0]


def test_modes_and_options(tmp_path):
    path = tmp_path / "d"
    with pytest.raises(quorl.ParameterError, match="give its columns"):
        quorl.Dataset(path)
    with quorl.Dataset(path, ["x"], epsilon=0.5, segment_rows=5000, time_unit="ns") as ds:
        ds.write(np.array(["2024-01-01T00:00:00", "2024-01-01T00:00:01"], "datetime64[ns]"),
                 [1.0, 2.0])
    with pytest.raises(quorl.ParameterError, match="epsilon 0.1"):
        quorl.Dataset(path, ["x"], epsilon=0.1)
    with quorl.Dataset(path, ["x"]) as ds:  # appends, options as they are
        assert (ds.segment_rows, ds.epsilon, ds.rows_before) == (5000, 0.5, 2)
        with pytest.raises(quorl.Error, match="another writer"):
            quorl.Dataset(path)
        ds.append(np.datetime64("2024-01-01T00:00:02", "ns"), [3.0])
    with quorl.open(path) as r:
        df = r.to_pandas()
        assert str(df.index.dtype) == "datetime64[ns]" and df["x"].tolist() == [1.0, 2.0, 3.0]
    with pytest.raises(quorl.InputOutputError, match="refusing"):
        quorl.Dataset(path, ["x"], mode="x")
    with quorl.Dataset(path, ["y"], mode="w") as ds:
        ds.append(1, [7.0])
    assert quorl.inspect(path).column_names == ("y",) and quorl.inspect(path).rows == 1
    other = tmp_path / "other"
    other.mkdir()
    (other / "keep.txt").write_text("not a dataset")
    for mode in ("a", "w", "x"):
        with pytest.raises(quorl.InputOutputError):
            quorl.Dataset(other, ["x"], mode=mode)
    assert (other / "keep.txt").read_text() == "not a dataset"


def test_drop_before_removes_whole_old_segments(tmp_path):
    path = tmp_path / "d"
    with quorl.Dataset(path, ["x"], segment_span=1000) as ds:
        ts = np.arange(0, 5000, 10) + 1
        ds.write(ts, ts * 1.0)
        assert ds.drop_before(2500) == 2  # [1, 999] and [1000, 1999]; not [2000, 2999]
    with quorl.open(path) as r:
        assert r.scan()[0][0] == 2001 and r.count() == 300


# --- crash safety ------------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys, numpy as np, quorl
    rng = np.random.default_rng(int(sys.argv[2]))
    n = 0
    with quorl.Dataset(sys.argv[1], ["v"], raw_columns=["v"], segment_rows=20_000) as ds:
        while True:
            k = int(rng.integers(1, 6000))
            i = np.arange(n, n + k)
            ds.write(i + 1, i * 0.5)
            n += k
            if rng.random() < 0.7:
                ds.commit()
                print(n, flush=True)
""")


@pytest.mark.parametrize("seed,kills_after", [(1, 1), (2, 4), (3, 9), (4, 16)])
def test_every_committed_row_survives_a_killed_writer(tmp_path, seed, kills_after):
    """The writer is killed right after its k-th reported commit, while it
    goes on writing (often while sealing a segment or rewriting the log)."""
    path = tmp_path / "d"
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path), str(seed)],
                             stdout=subprocess.PIPE, text=True)
    try:
        for _ in range(kills_after):
            line = child.stdout.readline()
            assert line, "the writer ended by itself"
            committed = int(line)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
        # Commits reported before the kill whose lines were not read yet.
        committed = max([committed] + [int(x) for x in child.stdout.read().split()])
    finally:
        child.kill()
        child.stdout.close()
    assert committed > 0

    def check(r):
        n = r.count()
        assert n >= committed
        stamps, vals = r.scan()
        np.testing.assert_array_equal(stamps, np.arange(1, n + 1))
        np.testing.assert_array_equal(vals[:, 0], np.arange(n) * 0.5)
        return n

    with quorl.open(path) as r:  # reads what the dead writer committed, changing nothing
        seen = check(r)
    # Recovery also keeps whole blocks written after the last commit.
    report = quorl.recover(path)
    assert report.dataset and report.rows >= seen
    with quorl.open(path) as r:
        assert check(r) == report.rows
        assert all(s.sealed for s in r.info.segments)
    assert quorl.verify(path).ok
    again = quorl.recover(path)  # a second recovery keeps them all and drops nothing
    assert (again.rows, again.rows_dropped, again.dropped_range) == (report.rows, 0, None)


def _block_ends(path, ncols):
    """Where each block of a closed file ends, from its index and trailer."""
    data = path.read_bytes()
    (index_at,) = struct.unpack_from("<Q", data, len(data) - 8)
    entry = 32 + 36 * ncols
    count = (len(data) - 8 - index_at) // entry
    ends = []
    for j in range(count):
        offset, size = struct.unpack_from("<QI", data, index_at + j * entry)
        ends.append(offset + size)
    return data, ends


def test_recover_keeps_every_whole_block_of_a_cut_file(tmp_path):
    path = tmp_path / "f.qrl"
    n = 5 * 4096 + 10
    ts = np.arange(1, n + 1, dtype=np.int64)
    levels = (ts // 100 % 5).astype(float)  # stored exactly
    with quorl.Writer(path, ["a"]) as w:
        w.write(ts, levels)
    data, ends = _block_ends(path, 1)
    assert len(ends) == 6
    for cut, kept in ((ends[3] - 7, 3), (ends[2], 3), (ends[5] + 11, 6)):
        path.write_bytes(data[:cut])
        with pytest.raises(quorl.Error):
            quorl.open(path)
        report = quorl.recover(path)
        rows = min(kept * 4096, n)
        assert (report.dataset, report.blocks, report.rows) == (False, kept, rows)
        with quorl.open(path) as r:
            assert r.count() == rows
            assert r.max("a").value == levels[:rows].max()
            np.testing.assert_array_equal(r.scan()[0], ts[:rows])


# --- the command ---------------------------------------------------------------------------

def run(*args):
    return subprocess.run([sys.executable, "-m", "quorl", *map(str, args)], capture_output=True,
                          text=True, timeout=300)


def test_command_on_a_dataset(tmp_path):
    src = tmp_path / "in.csv"
    n = 9000
    src.write_text("t,x\n" + "".join(f"{i + 1},{i % 17}\n" for i in range(n)))
    dst = tmp_path / "ds"
    r = run("import", src, dst, "--time-column", "t", "--dataset")
    assert r.returncode == 0, r.stderr
    assert quorl.inspect(dst).rows == n
    r = run("info", dst)
    assert r.returncode == 0 and re.search(r"segments +1 \(1 sealed\)", r.stdout)
    assert re.search(r"seg-0+\.qrl +9,000 rows in 3 blocks", r.stdout)  # a line a segment
    assert f"{n:,} in 3 blocks" in r.stdout
    r = run("verify", dst)
    assert r.returncode == 0 and "3 blocks, 3 verified, 0 corrupt" in r.stdout
    assert "seg-0000000000000000.qrl: 3 blocks, 3 verified, 0 corrupt" in r.stdout
    r = run("cat", dst, "--start", 8999, "-f", "csv")  # the time column keeps its name
    assert r.stdout == "t,x\n8999,5.0\n9000,6.0\n"
    r = run("head", "-n", 2, dst)
    assert r.returncode == 0 and len(r.stdout.splitlines()) == 3
    r = run("recover", dst)
    assert r.returncode == 0 and "9,000 rows kept" in r.stdout
    # A directory that is not a dataset is never replaced.
    (tmp_path / "plain").mkdir()
    (tmp_path / "plain" / "mine.txt").write_text("x")
    r = run("import", src, tmp_path / "plain", "--time-column", "t", "--dataset")
    assert r.returncode == 1 and "not a quorl dataset" in r.stderr
    assert os.listdir(tmp_path / "plain") == ["mine.txt"]


def test_import_of_more_rows_than_a_file_takes_writes_a_dataset(tmp_path):
    src = tmp_path / "in.csv"
    n = SEG + 1
    with open(src, "w") as f:
        f.write("t,x\n")
        for lo in range(0, n, 500_000):
            i = np.arange(lo, min(n, lo + 500_000))
            f.write("\n".join(f"{a},{b}" for a, b in zip((i + 1).tolist(), (i % 3).tolist(),
                                                           strict=True)) + "\n")
    r = run("import", src, tmp_path / "out", "--time-column", "t")
    assert r.returncode == 0, r.stderr
    assert "writing a dataset" in r.stderr
    with quorl.open(tmp_path / "out") as rd:
        assert rd.count() == n and [s.rows for s in rd.info.segments] == [SEG, 1]
        assert rd.scan(start=n)[1].tolist() == [[(n - 1) % 3]]
