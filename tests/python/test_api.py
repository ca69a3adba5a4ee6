"""The Python API (quorl.Writer, quorl.open, quorl.Store, ...) against numpy.

Files are small (a few blocks of 4096 rows) and written into pytest's tmp_path.
"""

import gc
import os
import shutil
import threading

import numpy as np
import pytest

import quorl
from quorl import ffi, lib

N = 10_000  # three blocks: 4096, 4096, 1808 rows
STEP = 10
T0 = 1_000


def stamps(n=N):
    return T0 + np.arange(n, dtype=np.int64) * STEP


def _rng(seed):
    return np.random.default_rng(seed)


def assert_decimal_equal(got, want):
    """Decimals read back as integer x 10^-s: within 1e-9 of the written value
    relative to max(|v|, 1), not always the same double."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape
    assert np.all(np.abs(got - want) <= np.maximum(np.abs(want), 1.0) * 1e-9)


# Data of each codec family: (values, epsilon, raw_columns, how it reads back:
# "exact" bit for bit, "decimal" as above, "lossy" within epsilon).
def _family(name, n=N):
    i = np.arange(n)
    u = _rng(len(name)).random(n)
    return {
        "linear": (0.25 * i + 10, 0.01, None, "lossy"),
        "chebyshev": (50 * np.sin(i * 0.002), 0.01, None, "lossy"),
        "dictionary": ((i // 300 % 5) * 2.5, 0.0, None, "exact"),
        "decimal": (np.round(100 + np.sin(i * 0.01) * 5 + u, 2), 0.0, None, "decimal"),
        "quant8": (u * 100, 1.0, None, "lossy"),
        "quant16": (u * 100, 0.1, None, "lossy"),
        "raw": (u * 100, 0.0, None, "exact"),
        "raw_columns": (np.sin(i * 0.01), 0.01, ["x"], "exact"),
    }[name]


FAMILIES = ["linear", "chebyshev", "dictionary", "decimal", "quant8", "quant16", "raw",
            "raw_columns"]


@pytest.mark.parametrize("family", FAMILIES)
def test_round_trip_of_each_codec_family(tmp_path, family):
    values, eps, raw, reads = _family(family)
    path = tmp_path / "f.qrl"
    with quorl.Writer(path, ["x"], epsilon=eps, raw_columns=raw) as w:
        w.write(stamps(), values)
    with quorl.open(path) as r:
        ts, got = r.scan()
        at = r.value_at(int(stamps()[5000]))
    np.testing.assert_array_equal(ts, stamps())
    assert got.shape == (N, 1)
    if reads == "exact":
        np.testing.assert_array_equal(got[:, 0], values)
        assert at.error_bounds[0] == 0
    elif reads == "decimal":
        assert_decimal_equal(got[:, 0], values)
        assert at.error_bounds[0] == 0
    else:
        assert np.max(np.abs(got[:, 0] - values)) <= eps * (1 + 1e-9) + 1e-12
        assert at.error_bounds[0] == eps
    assert at.values[0] == got[5000, 0]


# --- queries against numpy ------------------------------------------------------

@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """A file with a decimal column, a lossy one and a few-level one."""
    i = np.arange(N)
    cols = {
        "price": np.round(100 + np.sin(i * 0.01) * 5 + _rng(1).random(N), 2),
        "lossy": 50 * np.sin(i * 0.002),
        "level": (i // 300 % 5) * 2.5,
    }
    path = tmp_path_factory.mktemp("q") / "q.qrl"
    with quorl.Writer(path, list(cols), column_epsilon={"lossy": 0.01}) as w:
        w.write(stamps(), cols)
    return path, cols


@pytest.fixture
def reader(data):
    with quorl.open(data[0]) as r:
        yield r


TS = stamps()
RANGES = [
    (None, None),
    (1500, 60_000),
    (int(TS[4096]), int(TS[8191])),  # exactly block 1
    (int(TS[5]), int(TS[5])),  # one row, inclusive on both sides
    (None, int(TS[100])),
    (int(TS[9000]) + 5, None),  # between rows
]


def _mask(start, end):
    lo = TS[0] if start is None else start
    hi = TS[-1] if end is None else end
    return (TS >= lo) & (TS <= hi)


# The bound each column was given: exact unless an epsilon opted it out.
GIVEN = {"price": 0.0, "lossy": 0.01, "level": 0.0}


def _within(answer, truth, given_bound, rounding):
    """The answer is within the bound the column was given of the truth (up
    to the rounding of adding the values up), and so is the bound it reports,
    which covers the answer's own error."""
    error = abs(answer.value - truth)
    assert error <= given_bound + rounding, (answer, truth, given_bound)
    assert error <= answer.error_bound + rounding, (answer, truth)
    assert answer.error_bound <= given_bound * (1 + 1e-12) + rounding, (answer, given_bound)


@pytest.mark.parametrize("start,end", RANGES)
def test_aggregates_against_numpy(reader, data, start, end):
    cols = data[1]
    m = _mask(start, end)
    n = int(m.sum())
    assert reader.count(start, end) == n
    for name, x in cols.items():
        x = x[m]
        e = GIVEN[name]
        rounding = 1e-12 * max(1.0, np.abs(x).max())
        mean = reader.mean(name, start, end)
        assert mean.rows == n
        _within(mean, x.mean(), e, rounding)
        _within(reader.sum(name, start, end), x.sum(), e * n, rounding * n)
        _within(reader.min(name, start, end), x.min(), e, 0.0)
        _within(reader.max(name, start, end), x.max(), e, 0.0)


@pytest.mark.parametrize("start,end", RANGES)
@pytest.mark.parametrize("column", ["price", "lossy", "level"])
def test_variance_against_numpy(reader, data, column, start, end):
    m = _mask(start, end)
    x = data[1][column][m]
    var = reader.var(column, start, end)
    assert var.rows == m.sum()
    # The row order reports every variance as algebraic; the default says
    # how many rows came without a value read.
    assert reader.var(column, start, end, row_order=True).pct_algebraic == 100
    assert 0 <= var.pct_algebraic <= 100
    # The bound grows with the variance: the one it is taken of may lie above the true one.
    e, v = GIVEN[column], x.var()
    v_up = max(v, var.value)
    _within(var, v, 2 * e * np.sqrt(v_up) + 3 * e * e, 1e-9 * max(1.0, v))


@pytest.mark.parametrize("op,fn", [(">", np.greater), (">=", np.greater_equal),
                                   ("<", np.less), ("<=", np.less_equal), ("==", np.equal)])
@pytest.mark.parametrize("start,end", [(None, None), (1500, 60_000)])
def test_mean_where_against_numpy(reader, data, op, fn, start, end):
    x = data[1]["level"][_mask(start, end)]
    res = reader.mean_where("level", op, 5.0, start, end)
    assert res.rows == fn(x, 5.0).sum()
    assert res.value == pytest.approx(x[fn(x, 5.0)].mean(), rel=1e-12)


def test_mean_where_with_no_qualifying_row_raises(reader):
    with pytest.raises(quorl.NotFoundError, match="no rows"):
        reader.mean_where("level", ">", 100.0)


@pytest.mark.parametrize("start,end,limit", [(None, None, None), (1500, 60_000, None),
                                             (None, None, 7), (1500, None, 5000)])
def test_scan_against_numpy(reader, data, start, end, limit):
    m = _mask(start, end)
    ts, vals = reader.scan(["level", "price"], start, end, limit=limit)
    want = slice(None, limit)
    np.testing.assert_array_equal(ts, TS[m][want])
    np.testing.assert_array_equal(vals[:, 0], data[1]["level"][m][want])
    assert_decimal_equal(vals[:, 1], data[1]["price"][m][want])


def test_scan_of_an_empty_range_is_empty(reader):
    ts, vals = reader.scan(start=int(TS[-1]) + 1)
    assert ts.shape == (0,) and vals.shape == (0, 3)


@pytest.mark.parametrize("start,end,n", [(None, None, 11), (int(TS[3000]), int(TS[6000]), 7),
                                         (None, None, 1)])
def test_downsample_against_numpy(reader, data, start, end, n):
    x = data[1]["price"]
    t, v = reader.downsample("price", n, start, end)
    lo = TS[0] if start is None else start
    hi = TS[-1] if end is None else end
    w = (hi - lo) / (n - 1) if n > 1 else 0.0
    np.testing.assert_array_equal(t, lo + (np.arange(n) * w).astype(np.int64))
    # An instant inside a block takes the row at the same relative position in
    # the block's time span; one between two blocks has no value.
    for instant, value in zip(t.tolist(), v, strict=True):
        spans = [(b, min(b + 4095, N - 1)) for b in range(0, N, 4096)]
        inside = [(a, z) for a, z in spans if TS[a] <= instant <= TS[z]]
        if not inside:
            assert np.isnan(value), instant
            continue
        a, z = inside[0]
        f = (instant - int(TS[a])) / (int(TS[z]) - int(TS[a]))
        assert_decimal_equal(value, x[a + min(int((z - a) * f + 0.5), z - a)])


def test_value_at_against_numpy(reader, data):
    at = reader.value_at(int(TS[1234]))
    assert at.columns == ("price", "lossy", "level")
    assert_decimal_equal(at.values[0], data[1]["price"][1234])
    assert abs(at.values[1] - data[1]["lossy"][1234]) <= 0.01
    np.testing.assert_array_equal(at.error_bounds, [0, 0.01, 0])
    assert reader.value_at(int(TS[10]), ["level"]).values.tolist() == [data[1]["level"][10]]
    with pytest.raises(quorl.NotFoundError):
        reader.value_at(int(TS[10]) + 1)


def test_datetime64_timestamps_are_nanoseconds(tmp_path):
    when = np.datetime64("2024-03-01T00:00:00") + np.arange(100).astype("timedelta64[s]")
    path = tmp_path / "dt.qrl"
    with quorl.Writer(path, ["v"]) as w:
        w.write(when, np.arange(100.0))
        w.append(np.datetime64("2024-03-01T00:01:40"), [100.0])
    with quorl.open(path) as r:
        ts, _ = r.scan()
        assert ts[0] == when[0].astype("datetime64[ns]").astype(np.int64)
        assert np.all(np.diff(ts) == 1_000_000_000)
        import datetime as dt
        assert r.count(np.datetime64("2024-03-01T00:00:10"),
                       dt.datetime(2024, 3, 1, 0, 0, 19)) == 10


# --- errors ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def broken(tmp_path_factory):
    """A good three-block file, one with a byte changed in its middle block, one
    with an unknown version, and one that is not a quorl file."""
    d = tmp_path_factory.mktemp("broken")
    good = d / "good.qrl"
    with quorl.Writer(good, ["x"], raw_columns=["x"]) as w:
        w.write(stamps(), _rng(3).random(N))
    corrupt = d / "corrupt.qrl"
    shutil.copy(good, corrupt)
    with open(corrupt, "r+b") as f:
        f.seek(os.path.getsize(corrupt) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))
    version = d / "version.qrl"
    shutil.copy(good, version)
    with open(version, "r+b") as f:
        f.seek(6)
        f.write(bytes([99]))
    garbage = d / "garbage.qrl"
    garbage.write_bytes(b"not a quorl file at all" * 10)
    return {"good": good, "corrupt": corrupt, "version": version, "garbage": garbage,
            "missing": d / "missing.qrl", "nodir": d / "no" / "such" / "dir.qrl",
            "scratch": d / "scratch.qrl"}


def test_corrupt_fixture_damages_one_block(broken):
    report = quorl.verify(broken["corrupt"])
    assert (report.blocks, report.blocks_verified, report.blocks_corrupt) == (3, 3, 1)
    assert not report.ok
    assert quorl.verify(broken["good"]).ok


ERRORS = [
    ("missing file", lambda f: quorl.open(f["missing"]),
     quorl.InputOutputError, OSError, lib.QUORL_ERR_IO),
    ("inspect missing", lambda f: quorl.inspect(f["missing"]),
     quorl.InputOutputError, OSError, lib.QUORL_ERR_IO),
    ("not a quorl file", lambda f: quorl.open(f["garbage"]),
     quorl.FormatError, ValueError, lib.QUORL_ERR_FORMAT),
    ("unknown version", lambda f: quorl.open(f["version"]),
     quorl.VersionError, ValueError, lib.QUORL_ERR_VERSION),
    ("verify a non-quorl file", lambda f: quorl.verify(f["garbage"]),
     quorl.FormatError, ValueError, lib.QUORL_ERR_FORMAT),
    ("corrupt block", lambda f: quorl.open(f["corrupt"]).mean("x", 1, int(TS[-1]), row_order=True),
     quorl.CorruptionError, ValueError, lib.QUORL_ERR_CORRUPT),
    ("unknown column", lambda f: quorl.open(f["good"]).mean("nope"),
     quorl.NotFoundError, LookupError, lib.QUORL_ERR_NOTFOUND),
    ("unknown scan column", lambda f: quorl.open(f["good"]).scan(["x", "nope"]),
     quorl.NotFoundError, LookupError, lib.QUORL_ERR_NOTFOUND),
    ("empty range", lambda f: quorl.open(f["good"]).max("x", int(TS[-1]) + 1),
     quorl.NotFoundError, LookupError, lib.QUORL_ERR_NOTFOUND),
    ("bad op", lambda f: quorl.open(f["good"]).mean_where("x", "!=", 1.0),
     quorl.ParameterError, ValueError, lib.QUORL_ERR_PARAM),
    ("65 columns", lambda f: quorl.Writer(f["scratch"], [f"c{i}" for i in range(65)]),
     quorl.ParameterError, ValueError, lib.QUORL_ERR_PARAM),
    ("repeated column", lambda f: quorl.Writer(f["scratch"], ["a", "a"]),
     quorl.ParameterError, ValueError, lib.QUORL_ERR_PARAM),
    ("no such directory", lambda f: quorl.Writer(f["nodir"], ["a"]),
     quorl.InputOutputError, OSError, lib.QUORL_ERR_IO),
    ("wrong value shape", lambda f: quorl.Writer(f["scratch"], ["a", "b"]).write(
        [1, 2], np.zeros((2, 3))), quorl.ParameterError, ValueError, lib.QUORL_ERR_PARAM),
]


@pytest.mark.parametrize("case,action,cls,builtin,status", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(broken, case, action, cls, builtin, status):
    with pytest.raises(cls) as info:
        action(broken)
    exc = info.value
    assert isinstance(exc, quorl.Error) and isinstance(exc, builtin)
    assert exc.status == status
    assert str(exc).startswith(quorl.status_text(status))
    gc.collect()


def test_missing_file_error_carries_errno_and_path(broken):
    with pytest.raises(OSError) as info:
        quorl.open(broken["missing"])
    assert info.value.errno == 2 and info.value.filename == str(broken["missing"])
    assert not os.path.exists(broken["missing"])


def test_whole_blocks_from_statistics_do_not_read_the_damaged_block(broken):
    """The default answers a block the range holds whole from the index, so it
    does not see damage in that block's bytes; the row order and verify do."""
    with quorl.open(broken["corrupt"]) as r, quorl.open(broken["good"]) as g:
        got = r.mean("x", 1, int(TS[-1]))
        assert got.value == g.mean("x", 1, int(TS[-1])).value
        assert got.pct_data_read == 0
        with pytest.raises(quorl.CorruptionError):
            r.mean("x", 1, int(TS[-1]), row_order=True)
    assert not quorl.verify(broken["corrupt"]).ok


def test_query_excluding_the_corrupt_block_succeeds(broken):
    with quorl.open(broken["corrupt"]) as r:
        assert r.count(None, int(TS[100])) == 101


# --- writing --------------------------------------------------------------------

def _mixed(n=N):
    i = np.arange(n)
    return np.column_stack([0.25 * i, np.round(_rng(5).random(n) * 100, 2), i // 500 % 3])


@pytest.mark.parametrize("how", ["chunks", "append", "dict", "dataframe"])
def test_write_equals_per_row_append_byte_for_byte(tmp_path, how):
    vals, ts = _mixed(), stamps()
    names = ["ramp", "price", "state"]
    with quorl.Writer(tmp_path / "ref.qrl", names, epsilon=0.01) as w:
        w.write(ts, vals)
    with quorl.Writer(tmp_path / "other.qrl", names, epsilon=0.01) as w:
        if how == "chunks":
            for a, b in [(0, 1), (1, 4096), (4096, 8193), (8193, N)]:
                w.write(ts[a:b], vals[a:b])
        elif how == "append":
            for t, row in zip(ts.tolist(), vals.tolist(), strict=True):
                w.append(t, row)
        elif how == "dict":
            w.write(ts, {"state": vals[:, 2], "ramp": vals[:, 0], "price": vals[:, 1]})
        else:
            pd = pytest.importorskip("pandas")
            w.write_dataframe(pd.DataFrame(vals[:, ::-1], columns=names[::-1], index=ts))
    assert (tmp_path / "ref.qrl").read_bytes() == (tmp_path / "other.qrl").read_bytes()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("how", ["write", "append"])
def test_writer_stops_at_the_first_failure(how):
    # /dev/full takes the header into the stream's buffer and fails the
    # first block, written when the 4097th row arrives.
    w = quorl.Writer("/dev/full", ["a", "b"])
    with pytest.raises(quorl.InputOutputError) as info:
        if how == "write":
            w.write(stamps(), np.zeros((N, 2)))
        else:
            for t in stamps().tolist():
                w.append(t, [0.0, 0.0])
    assert w.rows_written == 4096
    if how == "write":
        assert info.value.rows_added == 4096
    with pytest.raises(quorl.InputOutputError):
        w.close()
    assert w.closed


def _raw_writer(path):
    name = [ffi.new("char[]", b"c")]
    handle = lib.quorl_writer_open(str(path).encode(), ffi.new("const char *[]", name),
                                   ffi.new("quorl_coltype_t[]", 1), 1, ffi.NULL)
    assert handle != ffi.NULL
    return handle


def test_add_rows_stops_where_add_row_does(tmp_path):
    # Past 512 full blocks the next block cannot be written: the row after
    # 512 x 4096 + 4096 pending ones fails, for the batch as row by row.
    n = quorl.MAX_ROWS + 4096 + 10
    ts, vals = np.arange(1, n + 1, dtype=np.int64), np.zeros(n)
    batch, single = _raw_writer(tmp_path / "a.qrl"), _raw_writer(tmp_path / "b.qrl")
    added = ffi.new("size_t *")
    status = lib.quorl_writer_add_rows(batch, ffi.from_buffer("int64_t[]", ts),
                                       ffi.from_buffer("double[]", vals), n, 1, added)
    assert (status, added[0]) == (lib.QUORL_ERR_MEMORY, quorl.MAX_ROWS + 4096)
    row, taken = ffi.new("double[1]"), 0
    for t in ts.tolist():
        status = lib.quorl_writer_add_row(single, t, row, 1)
        if status != lib.QUORL_OK:
            break
        taken += 1
    assert (status, taken) == (lib.QUORL_ERR_MEMORY, added[0])
    assert lib.quorl_writer_close(batch) == lib.quorl_writer_close(single) == lib.QUORL_ERR_MEMORY


@pytest.mark.parametrize("fn", ["writer", "store"])
def test_batch_entry_points_refuse_bad_arguments_before_any_row(tmp_path, fn):
    names = [ffi.new("char[]", b"a"), ffi.new("char[]", b"b")]
    types = ffi.new("quorl_coltype_t[]", 2)
    if fn == "writer":
        handle = lib.quorl_writer_open(str(tmp_path / "f.qrl").encode(),
                                       ffi.new("const char *[]", names), types, 2, ffi.NULL)
        add, close = lib.quorl_writer_add_rows, lib.quorl_writer_close
    else:
        handle = lib.quorl_store_create(ffi.new("const char *[]", names), types, 2, ffi.NULL)
        add, close = lib.quorl_store_push_rows, lib.quorl_store_close
    assert handle != ffi.NULL
    ts = np.arange(1, 11, dtype=np.int64)
    vals = np.ones((10, 2))
    added = ffi.new("size_t *")
    tsp, vp = ffi.from_buffer("int64_t[]", ts), ffi.from_buffer("double[]", vals)
    assert add(handle, tsp, vp, 10, 3, added) == lib.QUORL_ERR_PARAM
    assert add(handle, ffi.NULL, vp, 10, 2, added) == lib.QUORL_ERR_PARAM
    assert add(handle, tsp, ffi.NULL, 10, 2, added) == lib.QUORL_ERR_PARAM
    assert add(ffi.NULL, tsp, vp, 10, 2, added) == lib.QUORL_ERR_PARAM
    assert add(handle, tsp, vp, 10, 2, ffi.NULL) == lib.QUORL_OK  # the only rows taken
    if fn == "store":
        count = ffi.new("uint64_t *")
        assert lib.quorl_store_query_count(handle, 0, 0, count) == lib.QUORL_OK
        assert count[0] == 10
    assert close(handle) == lib.QUORL_OK
    if fn == "writer":
        with quorl.open(tmp_path / "f.qrl") as r:
            assert r.count() == 10


def test_rows_beyond_the_file_limit_are_refused_and_the_file_stays_whole(tmp_path):
    path = tmp_path / "full.qrl"
    with quorl.Writer(path, ["c"]) as w:
        w.write(np.arange(1, quorl.MAX_ROWS + 1, dtype=np.int64), np.zeros(quorl.MAX_ROWS))
        with pytest.raises(quorl.ParameterError, match="2,097,152"):
            w.append(quorl.MAX_ROWS + 1, [0.0])
        with pytest.raises(quorl.ParameterError):
            w.write([quorl.MAX_ROWS + 1], [0.0])
        assert w.rows_written == quorl.MAX_ROWS
    assert quorl.inspect(path).rows == quorl.MAX_ROWS


# --- handles --------------------------------------------------------------------

def test_handles_close_once_and_tell_their_state(tmp_path):
    path = tmp_path / "h.qrl"
    w = quorl.Writer(path, ["a", "b"])
    w.write(stamps(20), np.zeros((20, 2)))
    text = repr(w)
    assert "h.qrl" in text and "20 rows written" in text and text.endswith("open>")
    assert f"time {T0}..{T0 + 19 * STEP}" in text
    w.close()
    w.close()
    assert "closed" in repr(w)
    with pytest.raises(quorl.ParameterError, match="closed"):
        w.append(1, [0, 0])
    with quorl.open(path) as r:
        text = repr(r)
        assert "h.qrl" in text and "20 rows" in text and "['a', 'b']" in text
        assert f"time {T0}..{T0 + 19 * STEP}" in text and text.endswith("open>")
        assert len(r) == 20 and r.columns == ("a", "b") and r.info.blocks == 1
    assert r.closed and repr(r).endswith("closed>")
    r.close()
    with pytest.raises(quorl.ParameterError, match="closed"):
        r.count()


def test_a_dropped_writer_is_closed_by_the_collector(tmp_path):
    path = tmp_path / "g.qrl"
    w = quorl.Writer(path, ["a"])
    w.write(stamps(5000), np.ones(5000))
    del w
    gc.collect()
    with quorl.open(path) as r:
        assert r.count() == 5000


def test_threads_sharing_a_writer_take_turns_and_lose_no_row(tmp_path):
    path = tmp_path / "shared.qrl"
    errors = []
    with quorl.Writer(path, ["a"]) as w:
        def work(k):
            try:
                for _ in range(300):  # equal timestamps: every order is valid
                    w.write(np.full(7, 1000, dtype=np.int64), np.full(7, float(k)))
                    w.append(1000, [float(k)])
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors == []
    with quorl.open(path) as r:
        assert r.count() == w.rows_written == 3 * 300 * 8
        assert r.sum("a").value == 300 * 8 * (0 + 1 + 2)


def test_two_threads_query_two_readers_at_once(data):
    path, cols = data
    ranges = [(int(TS[k]), int(TS[k + 2000])) for k in range(0, 7000, 700)]
    with quorl.open(path) as r:
        expected = [(r.mean("price", a, b), r.scan(["lossy"], a, b)[1]) for a, b in ranges]
    results = [None, None]
    errors = []
    barrier = threading.Barrier(2)

    def work(slot):
        try:
            with quorl.open(path) as mine:
                barrier.wait()
                results[slot] = [(mine.mean("price", a, b), mine.scan(["lossy"], a, b)[1])
                                 for _ in range(5) for a, b in ranges]
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for got in results:
        for (mean, vals), (want_mean, want_vals) in zip(got, expected * 5, strict=True):
            assert mean == want_mean
            np.testing.assert_array_equal(vals, want_vals)


# --- pandas ---------------------------------------------------------------------

@pytest.mark.parametrize("index", ["int", "datetime"])
def test_pandas_round_trip(tmp_path, index):
    pd = pytest.importorskip("pandas")
    vals = _mixed(6000)
    if index == "int":
        idx = pd.Index(stamps(6000), name="timestamp")
    else:
        idx = pd.DatetimeIndex(pd.date_range("2024-01-01", periods=6000, freq="250ms")
                               .to_numpy().astype("datetime64[ns]"), name="timestamp")
    df = pd.DataFrame(vals, columns=["ramp", "price", "state"], index=idx)
    path = tmp_path / "pd.qrl"
    with quorl.Writer(path, df.columns, raw_columns=["ramp"]) as w:
        w.write_dataframe(df)
    with quorl.open(path) as r:
        back = r.to_pandas(datetime_index=(index == "datetime"))
        part = r.to_pandas(["state"], start=idx[10], end=idx[19],
                           datetime_index=(index == "datetime"))
    pd.testing.assert_frame_equal(back, df)
    pd.testing.assert_frame_equal(part, df[["state"]].iloc[10:20])


# --- store ----------------------------------------------------------------------

def test_store_queries_against_numpy():
    ts, vals = stamps(), _mixed()
    with quorl.Store(["ramp", "price", "state"], epsilon=0.01) as s:
        assert s.push_many(ts[:-1], vals[:-1]) == N - 1
        s.push(int(ts[-1]), {"ramp": vals[-1, 0], "price": vals[-1, 1], "state": vals[-1, 2]})
        assert s.rows_pushed == N
        for start, end in [(None, None), (1500, 60_000)]:
            m = _mask(start, end)
            assert s.count(start, end) == m.sum()
            for j, name in enumerate(["ramp", "price", "state"]):
                x = vals[m, j]
                mean = s.mean(name, start, end)
                assert mean.error_bound == 0.01
                assert abs(mean.value - x.mean()) <= 0.01 + 1e-9
                assert abs(s.min(name, start, end).value - x.min()) <= 0.01 + 1e-9
                assert abs(s.max(name, start, end).value - x.max()) <= 0.01 + 1e-9
        with pytest.raises(quorl.NotFoundError, match="no column"):
            s.mean("nope")
        text = repr(s)
        assert "memory only" in text and "10000 rows pushed" in text
        assert f"time {T0}..{int(ts[-1])}" in text and text.endswith("open>")


def test_push_many_equals_per_row_push():
    ts, vals = stamps(6000), _mixed(6000)
    with quorl.Store(["a", "b", "c"], epsilon=0.01) as many, \
            quorl.Store(["a", "b", "c"], epsilon=0.01) as single:
        many.push_many(ts, vals)
        for t, row in zip(ts.tolist(), vals.tolist(), strict=True):
            single.push(t, row)
        for s in (many, single):
            assert s.count() == 6000
        for start, end in [(None, None), (2000, 50_000)]:
            for q in ("mean", "min", "max"):
                for c in "abc":
                    assert getattr(many, q)(c, start, end) == getattr(single, q)(c, start, end)


def test_store_retention(tmp_path):
    cold = tmp_path / "cold.qrl"
    block = 4096
    ts = np.arange(1, 5 * block + 1, dtype=np.int64)
    vals = np.arange(5.0 * block)
    with quorl.Store(["v"], warm_max_blocks=2, cold_path=cold) as s:
        s.push_many(ts[:3 * block], vals[:3 * block])
        # Blocks A and B are warm, C is hot; the query makes C warm and evicts
        # A into the cold file, where it is not readable before a sync.
        assert s.count() == 2 * block
        s.sync()
        assert s.count() == 3 * block
        # After the sync an eviction drops B: its rows leave every query.
        s.push_many(ts[3 * block:4 * block], vals[3 * block:4 * block])
        assert s.count() == 3 * block
        assert s.count(int(ts[block]), int(ts[2 * block - 1])) == 0
    # The warm blocks C and D were dropped at close: the cold file holds A only.
    with quorl.open(cold) as r:
        assert r.count() == block
        np.testing.assert_array_equal(r.scan()[1][:, 0], vals[:block])


def test_store_open_reads_a_file_without_writing_it(tmp_path):
    path = tmp_path / "f.qrl"
    with quorl.Writer(path, ["a", "b"]) as w:
        w.write(stamps(), _mixed()[:, :2])
    before = path.read_bytes()
    with quorl.Store.open(path) as s:
        assert s.columns == ("a", "b")
        s.push_many(stamps(100) + N * STEP, np.ones((100, 2)))
        assert s.count() == N + 100
        assert "over the file" in repr(s) and "read only" in repr(s)
    assert path.read_bytes() == before
    with pytest.raises(quorl.InputOutputError):
        quorl.Store.open(tmp_path / "missing.qrl")
