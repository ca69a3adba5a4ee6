"""Arrow in and out: write_arrow, to_arrow and iter_batches over files and
datasets, round trips exact for exact columns and within bounds for lossy
ones, batches cut inside runs of one timestamp, and refused input."""

import sys

import numpy as np
import pytest

import quorl

pa = pytest.importorskip("pyarrow")

EPS = 0.01


def _table(n, seed=0, start=1_000, stamps=None):
    rng = np.random.default_rng(seed)
    ts = np.arange(n, dtype=np.int64) * 10 + start if stamps is None else stamps
    return pa.table({
        "level": pa.array(np.round(rng.integers(0, 500, n) * 0.5, 1)),   # exact (decimal)
        "timestamp": pa.array(ts),
        "count": pa.array(rng.integers(-2**40, 2**40, n), pa.int64()),  # exact integers
        "noise": pa.array(100 + np.cumsum(rng.normal(size=n))),         # lossy
        "small": pa.array(rng.normal(size=n).astype(np.float32)),
    })


TYPES = {"level": "float64", "count": "int64", "noise": "float64", "small": "float32"}


def _check(got, want, names, stamps=True):
    """Exact columns equal, the lossy one within its bound."""
    assert got.schema.names == ["timestamp", *names]
    if stamps:
        np.testing.assert_array_equal(got["timestamp"].to_numpy(),
                                      want["timestamp"].to_numpy())
    for name in names:
        g, w = got[name].to_numpy(), want[name].to_numpy()
        if name == "noise":
            assert np.abs(g - w).max() <= EPS * (1 + 1e-9)
        else:
            np.testing.assert_array_equal(g, w)


def test_file_round_trip_typed_as_declared(tmp_path):
    path = tmp_path / "a.qrl"
    table = _table(20_000)
    with quorl.Writer(path, list(TYPES), epsilon=EPS, types=TYPES,
                      raw_columns=["count", "small"]) as w:
        assert w.write_arrow(table) == 20_000
    with quorl.open(path) as r:
        got = r.to_arrow()
        assert got.schema.field("timestamp").type == pa.int64()
        assert [got.schema.field(n).type for n in TYPES] == [pa.float64(), pa.int64(),
                                                            pa.float64(), pa.float32()]
        _check(got, table, list(TYPES))
        part = r.to_arrow(["small", "noise"], start=50_000, end=120_000)
        sel = table.filter(pa.compute.and_(pa.compute.greater_equal(table["timestamp"], 50_000),
                                           pa.compute.less_equal(table["timestamp"], 120_000)))
        _check(part, sel, ["small", "noise"])
        assert r.to_arrow(start=10**12).num_rows == 0


@pytest.mark.parametrize("batch_rows", [1, 999, 4096, 50_000])
def test_batches_cut_inside_runs_of_one_timestamp(tmp_path, batch_rows):
    # Runs of one timestamp longer than a batch, and timestamps through 0
    # (a bound of 0 means none to the library).
    stamps = np.repeat(np.arange(-40, 40, dtype=np.int64), 3)
    stamps = np.concatenate([stamps, np.full(2_500, 40), 41 + np.arange(6_000) // 7])
    n = len(stamps)
    table = _table(n, stamps=stamps)
    with quorl.Writer(tmp_path / "b.qrl", list(TYPES), epsilon=EPS) as w:
        w.write_arrow(table.to_batches(max_chunksize=1_000))
    with quorl.open(tmp_path / "b.qrl") as r:
        # A range starting inside a run spanning several timestamp marks
        # takes the whole run.
        assert r.count(40, 40) == len(r.scan("count", 40, None)[0]) - 6_000 == 2_500
        for start, end in ((None, None), (-3, 500), (40, 40)):
            batches = list(r.iter_batches(batch_rows, ["count", "level"], start, end))
            assert all(0 < b.num_rows <= batch_rows for b in batches)
            got = pa.Table.from_batches(batches)
            ts, vals = r.scan(["count", "level"], start, end)
            np.testing.assert_array_equal(got["timestamp"].to_numpy(), ts)
            np.testing.assert_array_equal(got["count"].to_numpy(), vals[:, 0].astype(np.int64))
            np.testing.assert_array_equal(got["level"].to_numpy(), vals[:, 1])


def test_dataset_of_date_times(tmp_path):
    n = 30_000
    stamps = pa.array(np.datetime64("2024-03-01", "ms") + np.arange(n) * np.timedelta64(250, "ms"),
                      pa.timestamp("ms", tz="UTC"))
    table = _table(n).set_column(1, "timestamp", stamps)
    with quorl.Dataset(tmp_path / "ds", list(TYPES), epsilon=EPS, types=TYPES,
                       segment_rows=8192, time_unit="ns", raw_columns=["count", "small"]) as ds:
        assert ds.write_arrow(table) == n
    with quorl.open(tmp_path / "ds") as r:
        assert len(r.info.segments) == 4
        got = r.to_arrow()
        assert got.schema.field("timestamp").type == pa.timestamp("ns")
        np.testing.assert_array_equal(got["timestamp"].to_numpy(),
                                      stamps.cast(pa.timestamp("ns")).to_numpy())
        _check(got, table, list(TYPES), stamps=False)
        batches = list(r.iter_batches(7_000, "noise"))
        assert [b.num_rows for b in batches] == [7_000] * 4 + [2_000]
        assert r.to_arrow(datetime=False).schema.field("timestamp").type == pa.int64()


def test_refused_input_writes_nothing(tmp_path):
    table = _table(100)
    with quorl.Writer(tmp_path / "c.qrl", list(TYPES), epsilon=EPS) as w:
        bad = [
            table.set_column(0, "level", pa.array([None] + [1.0] * 99)),    # a null value
            table.drop_columns(["small"]),                                 # a missing column
            table.append_column("extra", pa.array(np.zeros(100))),         # an unknown one
            table.set_column(1, "timestamp", pa.array(np.zeros(100))),     # float time
            table.set_column(1, "timestamp", pa.array([None] * 100, pa.int64())),
        ]
        for t in bad:
            with pytest.raises(quorl.ParameterError):
                w.write_arrow(t)
        with pytest.raises(quorl.ParameterError, match="no time column"):
            w.write_arrow(table, time_column="ts")
        big = pa.table({"timestamp": pa.array(np.arange(quorl.MAX_ROWS + 1)),
                        **{k: pa.array(np.zeros(quorl.MAX_ROWS + 1)) for k in TYPES}})
        with pytest.raises(quorl.ParameterError, match="at most"):
            w.write_arrow(big)
        assert w.rows_written == 0


def test_a_damaged_block_is_an_error_not_missing_rows(tmp_path):
    path = tmp_path / "d.qrl"
    with quorl.Writer(path, list(TYPES), epsilon=EPS) as w:
        w.write_arrow(_table(12_000))
    size = path.stat().st_size
    with open(path, "r+b") as f:
        f.seek(size // 2)
        byte = f.read(1)
        f.seek(size // 2)
        f.write(bytes([byte[0] ^ 0x10]))
    with quorl.open(path) as r, pytest.raises(quorl.CorruptionError, match="could not be read"):
        list(r.iter_batches(5_000))


def test_numpy_pairs_without_pyarrow(tmp_path, monkeypatch):
    with quorl.Writer(tmp_path / "e.qrl", list(TYPES), epsilon=EPS) as w:
        w.write_arrow(_table(10_000))
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with quorl.open(tmp_path / "e.qrl") as r:
        pieces = list(r.iter_batches(4_000, ["level"]))
        assert [len(p[0]) for p in pieces] == [4_000, 4_000, 2_000]
        ts, vals = r.scan(["level"])
        np.testing.assert_array_equal(np.concatenate([p[0] for p in pieces]), ts)
        np.testing.assert_array_equal(np.concatenate([p[1] for p in pieces]), vals)
        with pytest.raises(ImportError, match="pyarrow"):
            r.to_arrow()
