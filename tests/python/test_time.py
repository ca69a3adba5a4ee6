"""Time as written: plain integers or instants (unit, zone) remembered by files,
datasets and stores; resample on calendar frequencies in a zone, against
pandas' own resample of the same rows; slicing by time."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import quorl

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")

N = 3000
VALUES = np.round(np.sin(np.arange(N) / 50.0) * 100, 2)  # exact as decimals


def _stamps(how):
    """Timestamps of one input form, and the index pandas should give back."""
    base = pd.date_range("2024-03-30 20:00", periods=N, freq="1min", tz="Europe/Paris")
    if how == "datetime64":
        naive = base.tz_convert("UTC").tz_localize(None)
        return naive.to_numpy(), naive.as_unit("ns")
    if how == "tz-aware":
        return base, base.as_unit("ns")
    arrow = pa.array(base.as_unit("ms").tz_convert("UTC").asi8,
                     type=pa.int64()).cast(pa.timestamp("ms", tz="Europe/Paris"))
    return arrow, base.as_unit("ns")


def _write(where, path, stamps):
    """Rows into a plain or compact file, a dataset or a store's cold file or dataset."""
    table = None
    if isinstance(stamps, pa.Array):
        table = pa.table({"timestamp": stamps, "v": VALUES})
    if where in ("plain", "compact"):
        with quorl.Writer(path, ["v"], compact=where == "compact") as w:
            w.write_arrow(table) if table is not None else w.write(stamps, VALUES)
    elif where == "dataset":
        with quorl.Dataset(path, ["v"], segment_rows=1000) as ds:
            ds.write_arrow(table) if table is not None else ds.write(stamps, VALUES)
    else:
        if table is not None:
            stamps = quorl._time.arrow_stamps(pa, table.column("timestamp").combine_chunks())
        kw = {"cold_path": path} if where == "store file" else {"dataset": path}
        s = quorl.Store(["v"], warm_max_blocks=1, **kw)
        given = quorl._time.stamps(stamps)
        for part in np.array_split(np.arange(N), 3):  # a block each: two reach the cold file
            s.push_many(quorl._time.Stamps(given.values[part], given.kind), VALUES[part])
            s.count()
        s.close()


@pytest.mark.parametrize("how", ["datetime64", "tz-aware", "arrow"])
@pytest.mark.parametrize("where", ["plain", "compact", "dataset", "store file", "store dataset"])
def test_readers_give_back_the_time_written(tmp_path, where, how):
    stamps, want = _stamps(how)
    path = tmp_path / ("d" if "dataset" in where else "f.qrl")
    _write(where, path, stamps)
    with quorl.open(path) as r:
        df = r.to_pandas()
        table = r.to_arrow()
    rows = len(df)
    # A store's cold file takes the blocks evicted before its first sync.
    assert rows == N or (where == "store file" and 0 < rows < N)
    assert df.index.dtype == want[:rows].dtype
    assert df.index.equals(want[:rows].rename("timestamp"))
    np.testing.assert_array_equal(df["v"].to_numpy(), VALUES[:rows])
    assert table.schema.field("timestamp").type == pa.timestamp("ns", tz=want.tz and str(want.tz))
    np.testing.assert_array_equal(table.column("timestamp").cast(pa.int64()).to_numpy(),
                                  want[:rows].asi8)


def test_a_declared_unit_is_kept_and_given_back_in_arrow(tmp_path):
    stamps, want = _stamps("arrow")
    for compact in (False, True):
        path = tmp_path / f"ms{compact}.qrl"
        with quorl.Writer(path, ["v"], time_unit="ms", tz="Europe/Paris", compact=compact) as w:
            w.write_arrow(pa.table({"timestamp": stamps, "v": VALUES}))
        with quorl.open(path) as r:
            assert r.time_kind == quorl._time.TimeKind("ms", "Europe/Paris")
            ts, _ = r.scan(limit=2)
            assert ts[0] == want[0].value // 10**6  # milliseconds as stored
            assert r.to_arrow().schema.field("timestamp").type == pa.timestamp(
                "ms", tz="Europe/Paris")
            assert r.to_pandas().index.equals(want.rename("timestamp"))
        # The compact header holds it; a plain file holds it beside itself.
        assert os.path.exists(f"{path}.time") == (not compact)


def test_rows_kept_when_the_with_block_fails_keep_their_time_kind(tmp_path):
    path = tmp_path / "failed.qrl"
    stamps = np.datetime64("2024-01-01", "ms") + np.arange(N) * np.timedelta64(1, "s")
    with pytest.raises(RuntimeError, match="after the rows"):
        with quorl.Writer(path, ["v"], time_unit="ms") as w:
            w.write(stamps, VALUES)
            raise RuntimeError("after the rows")
    with quorl.open(path) as r:
        assert r.time_kind == quorl._time.TimeKind("ms", None)
        assert len(r.scan()[0]) == N


def test_plain_integers_stay_integers_and_date_time_questions_say_how_to_give_a_unit(tmp_path):
    path = tmp_path / "ints.qrl"
    with quorl.Writer(path, ["v"]) as w:
        w.write(np.arange(N, dtype=np.int64) * 1000, VALUES)
    assert not os.path.exists(f"{path}.time")
    with quorl.open(path) as r:
        assert r.to_pandas().index.dtype == np.int64
        assert r.to_arrow().schema.field("timestamp").type == pa.int64()
        for ask in (lambda: r.resample("v", "1h"), lambda: r.count("2024-01-01", None),
                    lambda: r["2024-03"]):
            with pytest.raises(quorl.ParameterError, match="time_unit="):
                ask()
        assert r.resample("v", 100_000)["count"].sum() == N  # an integer width: their unit
    # Told the unit, the same integers are instants.
    with quorl.open(path, time_unit="ms", tz="UTC") as r:
        assert r.to_pandas().index[1] == pd.Timestamp("1970-01-01 00:00:01", tz="UTC")
        assert r.resample("v", "10s")["count"].tolist() == [10] * (N // 10)


@pytest.mark.parametrize("compact", [False, True])
def test_appending_refuses_the_other_kind(tmp_path, compact):
    ints, dates = tmp_path / "ints.qrl", tmp_path / "dates.qrl"
    with quorl.Writer(ints, ["v"], compact=compact) as w:
        w.write([1, 2, 3], [1.0, 2.0, 3.0])
    with quorl.Writer(dates, ["v"], compact=compact) as w:
        w.write(np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[ns]"), [1.0, 2.0])
    cases = [
        (ints, {}, lambda w: w.write(np.array(["2024-02-01"], dtype="datetime64[ns]"), [4.0]),
         "date-times.*, but .* holds plain integers.*time_unit="),
        (ints, {}, lambda w: w.append(pd.Timestamp("2024-02-01"), [4.0]),
         "date-times.*, but .* holds plain integers"),
        (dates, {}, lambda w: w.write([1704240000000000000], [3.0]),
         "plain integers, but .* holds date-times"),
        (dates, {"time_unit": "ms"}, None, "holds date-times \\(ns since 1970\\)"),
    ]
    for path, kw, act, message in cases:
        before = path.read_bytes()
        with pytest.raises(quorl.ParameterError, match=message):
            with quorl.Writer(path, ["v"], mode="a", compact=compact, **kw) as w:
                act(w)
        assert path.read_bytes() == before
    with quorl.Writer(dates, ["v"], mode="a", compact=compact) as w:  # the same kind goes on
        w.write(pd.DatetimeIndex(["2024-01-03"], tz="Asia/Tokyo"), [3.0])
    with quorl.open(dates) as r:
        assert r.to_pandas().index[-1] == pd.Timestamp("2024-01-02 15:00")


def test_a_dataset_refuses_the_other_kind_and_a_store_too(tmp_path):
    path = tmp_path / "ds"
    with quorl.Dataset(path, ["v"]) as ds:
        ds.write(pd.date_range("2024-01-01", periods=3, freq="h", tz="UTC"), [1.0, 2.0, 3.0])
    meta = quorl._dataset._user_meta(str(path))
    assert meta["timestamps"] == "datetime64[ns, UTC]"
    with quorl.Dataset(path) as ds:
        with pytest.raises(quorl.ParameterError, match="plain integers, but"):
            ds.write([2**62], [4.0])
    with pytest.raises(quorl.ParameterError, match="time_unit/tz"):
        quorl.Dataset(path, time_unit="ms")
    s = quorl.Store(["v"], dataset=tmp_path / "declared", time_unit="ms", tz="UTC")
    s.push(1000, [1.0])  # declared: integers in its unit
    s.close()
    with quorl.open(tmp_path / "declared") as r:
        assert r.to_pandas().index[0] == pd.Timestamp("1970-01-01 00:00:01", tz="UTC")
    s = quorl.Store(["v"])
    s.push(5, [1.0])
    with pytest.raises(quorl.ParameterError, match="date-times.*, but the store holds"):
        s.push_many(np.array(["2024-01-01"], dtype="datetime64[ns]"), [2.0])
    s.close()


def test_a_record_that_no_longer_describes_its_file_is_an_error(tmp_path):
    path = tmp_path / "f.qrl"
    with quorl.Writer(path, ["v"]) as w:
        w.write(np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[ns]"), [1.0, 2.0])
    record = json.loads((tmp_path / "f.qrl.time").read_text())
    assert record["timestamps"] == "datetime64[ns]"
    # The file replaced by another writer's integers (through the library alone).
    handle = quorl.lib.quorl_writer_open(str(path).encode(), quorl.ffi.new(
        "const char *[]", [quorl.ffi.new("char[]", b"v")]), quorl.ffi.new(
        "quorl_coltype_t[]", 1), 1, quorl.ffi.NULL)
    ts = np.array([5, 6, 7], dtype=np.int64)
    vals = np.array([1.0, 2.0, 3.0])
    assert quorl.lib.quorl_writer_add_rows(handle, quorl.ffi.from_buffer("int64_t[]", ts),
                                           quorl.ffi.from_buffer("double[]", vals), 3, 1,
                                           quorl.ffi.NULL) == 0
    assert quorl.lib.quorl_writer_close(handle) == 0
    with pytest.raises(quorl.CorruptionError, match="does not describe"):
        quorl.open(path)
    with quorl.open(path, time_unit="int64") as r:  # the caller says what it is
        assert r.to_pandas().index.tolist() == [5, 6, 7]


def test_a_compact_header_records_the_time_and_a_plain_file_keeps_its_bytes(tmp_path):
    stamps = np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[ns]")
    plain, compact = tmp_path / "p.qrl", tmp_path / "c.qrl"
    with quorl.Writer(plain, ["v"]) as w:
        w.write(stamps, [1.0, 2.0])
    with quorl.Writer(tmp_path / "ints.qrl", ["v"]) as w:
        w.write(stamps.view(np.int64), [1.0, 2.0])
    # The record lives beside a plain file: its bytes are those of the same integers.
    assert plain.read_bytes() == (tmp_path / "ints.qrl").read_bytes()
    with quorl.Writer(compact, ["v"], compact=True) as w:
        w.write(stamps, [1.0, 2.0])
    head = compact.read_bytes()
    assert int.from_bytes(head[10:14], "little") == 3  # index checksum and time record
    assert head[64 + 12:64 + 14] == bytes([5, 0])  # after the descriptor "v": ns, no zone
    assert not os.path.exists(f"{compact}.time")


def test_recovery_keeps_the_record_of_a_file_an_append_left_torn(tmp_path):
    path = tmp_path / "f.qrl"
    stamps = pd.date_range("2024-01-01", periods=5000, freq="s", tz="UTC")
    with quorl.Writer(path, ["v"]) as w:
        w.write(stamps, np.arange(5000.0))
    code = ("import os, quorl, pandas as pd, numpy as np\n"
            f"w = quorl.Writer({str(path)!r}, ['v'], mode='a')\n"
            "w.write(pd.date_range('2024-01-02', periods=9000, freq='s', tz='UTC'), "
            "np.arange(9000.0))\n"
            "os._exit(0)\n")
    subprocess.run([sys.executable, "-c", code], check=True,
                   env={**os.environ, "PYTHONPATH": os.path.dirname(os.path.dirname(
                       quorl.__file__))})
    with pytest.raises(quorl.Error):
        quorl.open(path)
    quorl.recover(path)
    with quorl.open(path) as r:
        assert r.time_kind.tz == "UTC" and len(r) >= 5000


# --- resample against pandas ------------------------------------------------------------------

@pytest.fixture(scope="module")
def year(tmp_path_factory):
    """A year of 7-minute rows in Paris (both clock changes), and pandas' Series of them."""
    stamps = pd.date_range("2024-01-01", "2024-12-31 23:59", freq="7min", tz="Europe/Paris")
    v = np.round(np.cos(np.arange(len(stamps)) / 300.0) * 50, 3)
    path = tmp_path_factory.mktemp("year") / "y.qrl"
    with quorl.Writer(path, ["v"], column_epsilon={"v": 0.01}) as w:
        w.write(stamps, v)
    return path, pd.Series(v, index=stamps)


def _against_pandas(got, want, bound):
    want = want[want["count"] > 0]
    got = got[got["count"] > 0]
    assert got.index.equals(want.index), (got.index[:3], want.index[:3])
    np.testing.assert_array_equal(got["count"].to_numpy(), want["count"].to_numpy())
    for h in ("sum", "min", "max", "mean"):
        tol = bound * (want["count"].to_numpy() if h == "sum" else 1) * (1 + 1e-9) + 1e-6
        assert np.all(np.abs(got[h].to_numpy() - want[h].to_numpy()) <= tol), h
        assert np.all(got[f"{h}_error_bound"].to_numpy() <= tol), h


@pytest.mark.parametrize("freq,kw", [
    ("MS", {}), ("ME", {}), ("M", {}), ("QS", {}), ("QE", {}), ("YS", {}), ("YE", {}),
    ("W-MON", {}), ("W", {}), ("D", {}), ("2D", {}), ("h", {}), ("15min", {}),
    ("MS", {"closed": "right", "label": "right"}), ("ME", {"closed": "left"}),
    ("W-WED", {"label": "left"}), ("D", {"closed": "right"}), ("h", {"label": "right"}),
    ("h", {"closed": "right", "label": "right"}), ("Y", {}), ("Q", {}),
    ("D", {"tz": "America/New_York"}), ("MS", {"tz": "UTC"}),
])
def test_resample_is_pandas_resample_of_the_same_rows(year, freq, kw):
    path, s = year
    with quorl.open(path) as r:
        got = r.resample("v", freq, how=("count", "sum", "min", "max", "mean"), **kw)
    zone = kw.pop("tz", None)
    series = s.tz_convert(zone) if zone else s
    pandas_freq = {"M": "ME", "Y": "YE", "Q": "QE"}.get(freq, freq)
    want = series.resample(pandas_freq, **kw).agg(["count", "sum", "min", "max", "mean"])
    _against_pandas(got, want, 0.01)
    assert got.index.freq is not None and got.index.freq == pd.tseries.frequencies.to_offset(
        pandas_freq)
    assert str(got.index.tz) == (zone or "Europe/Paris")


def test_days_in_a_zone_are_23_and_25_hours_where_the_clock_changes(year):
    path, _ = year
    with quorl.open(path) as r:
        days = r.resample("v", "D", how="count")["count"]
    per_hour = 60 / 7
    assert days["2024-03-31"] == pytest.approx(23 * per_hour, abs=1)
    assert days["2024-10-27"] == pytest.approx(25 * per_hour, abs=1)
    assert days["2024-06-01"] == pytest.approx(24 * per_hour, abs=1)


def test_resample_arguments_are_checked(year):
    path, _ = year
    with quorl.open(path) as r:
        for kw, message in [({"closed": "middle"}, "closed must be"),
                            ({"label": "up"}, "label must be"),
                            ({"tz": "Mars/Olympus"}, "unknown time zone"),
                            ({"origin": "start"}, "origin= is for fixed intervals")]:
            with pytest.raises(quorl.ParameterError, match=message):
                r.resample("v", "MS", **kw)
        with pytest.raises(quorl.ParameterError, match="give an interval such as '15min'"):
            r.resample("v", 900)  # 900 nanoseconds: far too many buckets, and why


# --- slicing ------------------------------------------------------------------------------

@pytest.mark.parametrize("key", [
    "2024-03", "2024-03-31", "2024-10-27", "2024-03-31 03", "2024",
    slice("2024-03-01", "2024-03-07"), slice(None, "2024-02"),
    slice("2024-11-15 12:30", None), slice("2024-12", "2024-01"),
])
def test_a_slice_is_the_range_pandas_selects(year, key):
    path, s = year
    want = s.loc[key]
    with quorl.open(path) as r:
        view = r[key]
        assert view.count() == len(want) == len(view)
        if len(want):
            assert view.sum("v").value == pytest.approx(want.sum(), abs=0.01 * len(want) + 1e-6)
            df = view.to_pandas()
            assert df.index.equals(want.index.rename("timestamp"))
            assert view.resample("v", "h")["count"].sum() == len(want)
            # The same as explicit bounds at the period's first and last instants.
            assert view.max("v").value == r.max("v", want.index[0], want.index[-1]).value


def test_views_narrow_again_and_take_their_own_bounds(year):
    path, s = year
    with quorl.open(path) as r:
        march = r["2024-03"]
        assert march["2024-03-10":].count() == len(s.loc["2024-03-10":"2024-03"])
        assert march.count(start="2024-02-01", end="2024-03-01 23:59") == len(s.loc["2024-03-01"])
        assert march["2024-05":].count() == 0
        stamps = r.scan(limit=3)[0]
        assert r[int(stamps[0]):int(stamps[2])].count() == 3  # integers: as stored
        with pytest.raises(TypeError, match="value_at"):
            r[int(stamps[0])]
        with pytest.raises(AttributeError, match="a time view has no"):
            getattr(march, "drop_before")  # noqa: B009 - the attribute is what is asked
        with pytest.raises(quorl.ParameterError, match="not one instant in Europe/Paris"):
            r["2024-10-27 02"]  # the hour the clocks go back holds two


def test_a_store_and_a_dataset_slice_too(tmp_path):
    stamps = pd.date_range("2024-01-01", periods=4000, freq="h", tz="UTC")
    with quorl.Dataset(tmp_path / "ds", ["v"], segment_rows=1000) as ds:
        ds.write(stamps, np.arange(4000.0))
    s = quorl.Store(["v"])
    s.push_many(stamps, np.arange(4000.0))
    with quorl.open(tmp_path / "ds") as r:
        for source in (r, s):
            assert source["2024-02"].count() == 29 * 24
            assert source["2024-02"].min("v").value == 31 * 24
    s.close()


# --- the command line ----------------------------------------------------------------------

def _cli(*args):
    return subprocess.run([sys.executable, "-m", "quorl", *map(str, args)], capture_output=True,
                          text=True, env={**os.environ, "PYTHONPATH": os.path.dirname(
                              os.path.dirname(quorl.__file__))})


def test_the_command_reads_the_recorded_time(tmp_path, year):
    path, s = year
    done = _cli("cat", path, "--start", "1000", "--end", "2000")
    assert done.returncode != 0
    assert "give an ISO 8601 date-time" in done.stderr and "--time-unit ns" in done.stderr
    done = _cli("cat", path, "--start", "2024-06-01T00:00", "--end", "2024-06-01T00:20",
                "-f", "csv")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()[1:]
    want = s.loc["2024-06-01 00:00":"2024-06-01 00:20"]
    assert [line.split(",")[0] for line in lines] == [t.isoformat() for t in want.index]
    done = _cli("stats", path, "-c", "v", "--every", "MS")
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("2024-") == 12
    png = tmp_path / "p.png"
    done = _cli("plot", path, "-c", "v", "-o", png)
    if "matplotlib" in done.stderr:
        pytest.skip("matplotlib is not installed")
    assert done.returncode == 0, done.stderr and png.stat().st_size > 0
