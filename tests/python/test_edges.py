"""What a new user meets first: exact columns, timestamp order, writer modes,
reasons from the library, bounds of 0, results as numbers, corrupt blocks and
the command's edges."""

import errno
import math
import os
import stat
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quorl


def run(*args):
    return subprocess.run([sys.executable, "-m", "quorl", *map(str, args)], capture_output=True,
                          text=True, timeout=120)


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


# --- exact by default ------------------------------------------------------------

def test_columns_without_epsilon_read_back_bit_identical_with_bound_0(tmp_path):
    n = 9000
    i = np.arange(n)
    dec = np.where(i % 3 == 0, 100.1, (i % 997) / 10.0)        # 0.3, 100.1 among them
    smooth = np.sin(i / 500.0) * 40 + i * 0.01                  # a model would take it
    ints = (i % 1000).astype(float)
    smooth[7] = np.frombuffer(np.uint64(0x7FF800000000BEEF).tobytes(), np.float64)[0]
    smooth[8] = -0.0
    cols = {"dec": dec, "smooth": smooth, "ints": ints}
    path = tmp_path / "exact.qrl"
    with quorl.Writer(path, list(cols)) as w:
        assert w.exact_columns == tuple(cols)
        w.write(np.arange(1, n + 1), cols)
    with quorl.open(path) as r:
        assert all(c.exact for c in r.info.columns)
        _, got = r.scan()
        for k, name in enumerate(cols):
            np.testing.assert_array_equal(bits(got[:, k]), bits(cols[name]))
        m = r.mean("ints", 1, 1000)
        assert (m.value, m.error_bound) == (499.5, 0.0)
        where = r.mean_where("dec", "==", 100.1)
        assert where.rows == n // 3 and where.error_bound == 0
        assert r.value_at(5000).error_bounds.tolist() == [0, 0, 0]


@pytest.mark.parametrize("epsilon,column_epsilon,exact", [
    (0.0, None, ("a", "b")),
    (0.5, None, ()),
    (0.5, {"a": 0}, ("a",)),
    (0.0, {"b": 0.25}, ("a",)),
    ("auto", None, ()),
    (0.0, {"a": "auto"}, ("b",)),
])
def test_epsilon_opts_columns_into_the_lossy_codecs(tmp_path, epsilon, column_epsilon, exact):
    path = tmp_path / "e.qrl"
    n = 5000
    x = np.sin(np.arange(n) / 300.0) * 10
    with quorl.Writer(path, ["a", "b"], epsilon=epsilon, column_epsilon=column_epsilon) as w:
        w.write(np.arange(1, n + 1), np.column_stack([x, x]))
    with quorl.open(path) as r:
        assert tuple(c.name for c in r.info.columns if c.exact) == exact
        for name in ("a", "b"):
            bound = r.mean(name).error_bound
            assert (bound == 0) == (name in exact)
            counts, _, _ = r.codec_usage(name)
            assert (set(counts) <= {3, 6, 7}) or name not in exact


@pytest.mark.parametrize("bad", [-1.0, math.inf, math.nan, "tight", True])
def test_epsilons_must_be_finite_and_not_negative(tmp_path, bad):
    with pytest.raises(quorl.ParameterError):
        quorl.Writer(tmp_path / "x.qrl", ["a"], epsilon=bad)
    with pytest.raises(quorl.ParameterError):
        quorl.Writer(tmp_path / "x.qrl", ["a"], column_epsilon={"a": bad})
    with pytest.raises(quorl.ParameterError):
        quorl.Store(["a"], epsilon=bad)
    assert not (tmp_path / "x.qrl").exists()


def test_a_store_reports_the_bound_a_file_reports(tmp_path):
    n = 3000
    x = np.sin(np.arange(n) / 100.0)
    path = tmp_path / "same.qrl"
    with quorl.Writer(path, ["a"], epsilon="auto") as w:
        w.write(np.arange(1, n + 1), x)
    with quorl.Store(["a"], epsilon="auto") as s, quorl.open(path) as r:
        s.push_many(np.arange(1, n + 1), x)
        assert s.mean("a").error_bound == r.mean("a").error_bound > 0
    with quorl.Store(["a"]) as s:  # exact unless asked otherwise, as a Writer
        s.push_many(np.arange(1, n + 1), x)
        assert s.mean("a").error_bound == 0
        assert s.scan()[1][:, 0].tobytes() == x.tobytes()


# --- timestamps in order ---------------------------------------------------------

@pytest.mark.parametrize("target", ["writer", "store"])
def test_a_decreasing_timestamp_refuses_the_whole_batch(tmp_path, target):
    h = (quorl.Writer(tmp_path / "o.qrl", ["a"]) if target == "writer" else quorl.Store(["a"]))
    write = h.write if target == "writer" else h.push_many
    one = h.append if target == "writer" else h.push
    write(np.array([10, 20, 20]), np.zeros(3))
    cases = [
        (lambda: write(np.array([30, 40, 35, 50]), np.zeros(4)), 2),
        (lambda: write(np.array([19, 25]), np.zeros(2)), 0),
        (lambda: one(5, [1.0]), 0),
        (lambda: write(np.array(["2024-01-01"], dtype="datetime64[ns]"), np.zeros(1)), None),
        (lambda: one(np.datetime64("2024-01-01"), [1.0]), None),
    ]
    for action, row in cases:
        with pytest.raises(quorl.ParameterError) as info:
            action()
        assert getattr(info.value, "row", None) == row
        if row is not None:
            assert f"row {row}" in str(info.value)
    write(np.array([20, 21]), np.ones(2))  # equal to the last one is fine
    if target == "writer":
        assert h.rows_written == 5
        h.close()
        with quorl.open(tmp_path / "o.qrl") as r:
            assert r.count() == 5
    else:
        assert h.count() == 5
        h.close()


# --- writer modes and reasons ------------------------------------------------------

def test_writer_modes(tmp_path):
    path = tmp_path / "m.qrl"
    path.write_bytes(b"old")
    with pytest.raises(FileExistsError) as info:
        quorl.Writer(path, ["a"], mode="x")
    assert isinstance(info.value, quorl.InputOutputError) and info.value.errno == errno.EEXIST
    assert path.read_bytes() == b"old"
    with pytest.raises(quorl.FormatError):  # appending needs a quorl file
        quorl.Writer(path, ["a"], mode="a")
    with pytest.raises(quorl.ParameterError):
        quorl.Writer(path, ["a"], mode="r")
    with quorl.Writer(path, ["a"], mode="w") as w:
        w.append(1, [1.0])
    with quorl.Writer(tmp_path / "new.qrl", ["a"], mode="x") as w:
        w.append(1, [1.0])
    assert quorl.inspect(path).rows == 1
    with quorl.Writer(path, ["a"], mode="a") as w:
        w.append(2, [2.0])
        with pytest.raises(quorl.ParameterError):  # before the rows already in the file
            w.append(0, [0.0])
    with quorl.open(path) as r:
        assert r.scan()[0].tolist() == [1, 2] and r.scan()[1].ravel().tolist() == [1.0, 2.0]
    with pytest.raises(quorl.ParameterError, match="differ"):  # other columns or bounds
        quorl.Writer(path, ["a"], mode="a", epsilon=0.5)


def test_failures_carry_the_librarys_reason_and_touch_nothing(tmp_path):
    missing = tmp_path / "nope" / "f.qrl"
    with pytest.raises(quorl.InputOutputError) as info:
        quorl.Writer(missing, ["a"])
    assert f"create {missing}: No such file or directory" in str(info.value)
    assert info.value.errno == errno.ENOENT and not missing.parent.exists()
    with pytest.raises(quorl.InputOutputError, match="open reader .*No such file"):
        quorl.open(tmp_path / "absent.qrl")
    garbage = tmp_path / "g.qrl"
    garbage.write_bytes(b"\0" * 300)
    with pytest.raises(quorl.FormatError, match="parse .*not a quorl file"):
        quorl.open(garbage)
    with pytest.raises(quorl.FormatError, match="not a quorl file"):
        quorl.Store.open(garbage)


def _damaged_dataset(tmp_path):
    ds = tmp_path / "meta.d"
    with quorl.Dataset(ds, ["a"]) as w:
        w.write(np.arange(1, 101), np.arange(100.0))
    (ds / "quorl.dataset").write_bytes(b"\x01" * 20)
    return ds


# What fails, read through each road a failure takes to Python: a null handle
# (the class comes from the library's status, not from its words), a status,
# and a dataset's metadata. Each is asked twice: the second failure, whose
# reason is the same text, must carry it as the first did.
FAILURES = [
    ("missing file", lambda d: quorl.open(d / "absent.qrl"), quorl.InputOutputError,
     "open reader .*absent.qrl: No such file or directory"),
    ("not a quorl file", lambda d: quorl.open(d / "g.qrl"), quorl.FormatError,
     "parse .*g.qrl: not a quorl file"),
    ("store over garbage", lambda d: quorl.Store.open(d / "g.qrl"), quorl.FormatError,
     "not a quorl file"),
    ("writer refusing a taken path", lambda d: quorl.Writer(d / "g.qrl", ["a"], mode="x"),
     FileExistsError, "create .*g.qrl: File exists"),
    ("damaged dataset metadata", lambda d: quorl.open(_damaged_dataset(d)), quorl.FormatError,
     "the metadata file is damaged"),
    ("damaged dataset metadata, appending",
     lambda d: quorl.Dataset(_damaged_dataset(d), ["a"]), quorl.FormatError,
     "the metadata file is damaged"),
    ("unknown column", lambda d: _good(d).mean("zz"), quorl.NotFoundError, "no column 'zz'"),
]


def _good(d):
    path = d / "ok.qrl"
    if not path.exists():
        with quorl.Writer(path, ["a"]) as w:
            w.write(np.arange(1, 11), np.arange(10.0))
    return quorl.open(path)


@pytest.mark.parametrize("case,action,cls,reason", FAILURES, ids=[f[0] for f in FAILURES])
def test_every_failure_is_typed_and_carries_the_librarys_reason_every_time(
        tmp_path, case, action, cls, reason):
    (tmp_path / "g.qrl").write_bytes(b"\0" * 300)
    for _ in range(2):
        with pytest.raises(cls, match=reason) as info:
            action(tmp_path)
        assert isinstance(info.value, quorl.Error) and info.value.status is not None
        assert str(info.value).startswith(quorl.status_text(info.value.status))


def test_a_call_that_succeeds_leaves_no_reason_and_no_status(tmp_path):
    lib, ffi = quorl.lib, quorl.ffi
    assert lib.quorl_reader_open(str(tmp_path / "absent").encode()) == ffi.NULL
    assert lib.quorl_last_status() == lib.QUORL_ERR_IO
    assert b"No such file" in ffi.string(lib.quorl_last_error())
    with _good(tmp_path) as r:
        assert r.count() == 10 and r.mean("a").value == 4.5
    assert lib.quorl_verify(str(tmp_path / "ok.qrl").encode(), ffi.new("uint32_t *"),
                            ffi.new("uint32_t *")) == lib.QUORL_OK
    assert ffi.string(lib.quorl_last_error()) == b""
    assert lib.quorl_last_status() == lib.QUORL_OK


_FD_SCRIPT = """
import resource, sys
import numpy as np
import quorl
path, ds = sys.argv[1], sys.argv[2]
r = quorl.open(ds)
keep = []
try:
    while True:
        keep.append(open(path, "rb"))
except OSError:
    pass
for attempt in (lambda: quorl.open(path), lambda: r.mean("a", 2, 3), lambda: quorl.open(ds)):
    try:
        attempt()
        print("no error")
    except quorl.Error as e:
        print(type(e).__name__, getattr(e, "errno", None), e)
"""


def test_running_out_of_file_descriptors_says_so(tmp_path):
    path = tmp_path / "f.qrl"
    with quorl.Writer(path, ["a"]) as w:
        w.write(np.arange(1, 11), np.arange(10.0))
    ds = tmp_path / "fd.d"
    with quorl.Dataset(ds, ["a"], segment_rows=4) as w:
        w.write(np.arange(1, 41), np.arange(40.0))
    # A low limit, so that exhausting it is quick.
    script = "import resource; resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))\n" + _FD_SCRIPT
    done = subprocess.run([sys.executable, "-c", script, str(path), str(ds)],
                          capture_output=True, text=True, timeout=120)
    lines = done.stdout.splitlines()
    assert len(lines) == 3, done.stderr
    for line in lines:
        assert "Too many open files" in line, line
    assert lines[0].startswith(f"InputOutputError {errno.EMFILE} ")


# --- bounds --------------------------------------------------------------------

@pytest.mark.parametrize("first,start,end,expect", [
    (1, 0, None, 10),          # every timestamp >= 0
    (1, None, 0, 0),           # none <= 0
    (-10, 0, None, 0),         # -10 .. -1: none >= 0
    (-10, None, 0, 10),
    (-5, 0, None, "raise"),    # -5 .. 4: both sides of 0
    (-5, None, 0, "raise"),
    (-5, -5, -1, 5),
])
@pytest.mark.parametrize("source", ["file", "dataset"])
def test_a_bound_of_zero_is_a_timestamp(tmp_path, source, first, start, end, expect):
    # A dataset scans a segment at a time: its pieces take the same bounds.
    path = tmp_path / ("z.qrl" if source == "file" else "z")
    opener = quorl.Writer if source == "file" else quorl.Dataset
    with opener(path, ["a"]) as w:
        w.write(np.arange(first, first + 10), np.arange(10.0))
    with quorl.open(path) as r:
        if expect == "raise":
            with pytest.raises(quorl.ParameterError, match="both sides of 0"):
                r.count(start, end)
            with pytest.raises(quorl.ParameterError, match="both sides of 0"):
                r.scan(start=start, end=end)
        else:
            assert r.count(start, end) == expect
            assert len(r.scan(start=start, end=end)[0]) == expect
            assert len(r[start:end].scan()[0]) == expect


def test_iso_text_bounds(tmp_path):
    path = tmp_path / "t.qrl"
    ts = np.arange("2024-01-01T00:00", "2024-01-01T10:00", dtype="datetime64[h]")
    with quorl.Writer(path, ["a"]) as w:
        w.write(ts, np.arange(10.0))
    with quorl.open(path) as r:
        assert r.count("2024-01-01T02:00", "2024-01-01T04:00") == 3
        assert r.count("2024-01-01T02:00Z") == 8
        with pytest.raises(quorl.ParameterError):
            r.count("yesterday")


# --- results -----------------------------------------------------------------------

def test_results_behave_as_their_value(tmp_path):
    r = quorl.Result(2.5, 0.01, 10, 100.0, 50.0)
    assert float(r) == 2.5 and format(r, ".2f") == "2.50" and f"{r:.1f}" == "2.5"
    assert r < 3 and r >= 2.5 and r == 2.5 and 3 > r and r != quorl.Result(2.6, 0, 1, 0, 0)
    assert r * 2 == 5.0 and 1 + r == 3.5 and r - 0.5 == 2.0 and 5 / r == 2.0 and -r == -2.5
    assert (r.value, r.error_bound, r.rows) == (2.5, 0.01, 10)
    assert "2.5 ± 0.01" in repr(r)
    assert np.isclose(np.float64(r), 2.5)


# --- corrupt blocks ------------------------------------------------------------------

@pytest.fixture
def corrupt(tmp_path):
    path = tmp_path / "c.qrl"
    n = 9000
    with quorl.Writer(path, ["a"]) as w:
        w.write(np.arange(1, n + 1), (np.arange(n) % 1000).astype(float))
    size = path.stat().st_size
    data = bytearray(path.read_bytes())
    data[size // 2] ^= 0x5A  # inside block 1 (rows 4097 .. 8192)
    path.write_bytes(bytes(data))
    return path


def test_row_queries_raise_on_a_corrupt_block_or_skip_it_with_a_warning(corrupt):
    with quorl.open(corrupt) as r:
        calls = [
            lambda **k: r.scan(**k),
            lambda **k: r.scan(start=4000, end=5000, **k),
            lambda **k: r.to_pandas(**k),
            lambda **k: r.downsample("a", 10, **k),
            lambda **k: r.value_at(5000, **k),
        ]
        for call in calls:
            with pytest.raises(quorl.CorruptionError, match=r"block 1 \(timestamps 4097..8192\)"):
                call()
        with pytest.warns(RuntimeWarning, match="4,096 rows missing"):
            ts, _ = r.scan(on_corrupt="skip")
        assert len(ts) == 9000 - 4096
        with pytest.raises(quorl.CorruptionError, match="mean of 'a' .*block 1 \\[4097, 8192\\]"):
            r.mean("a", 4000, 5000)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert len(r.scan(end=4096)[0]) == 4096  # blocks left alone are fine


def test_cat_and_export_fail_on_a_corrupt_block_unless_asked_to_skip(corrupt, tmp_path):
    done = run("cat", corrupt, "-f", "csv")
    assert done.returncode == 1 and "block 1" in done.stderr and done.stdout == ""
    done = run("export", corrupt, tmp_path / "out.csv", "--skip-corrupt")
    assert done.returncode == 0 and "4,096 rows missing" in done.stderr
    assert len((tmp_path / "out.csv").read_text().splitlines()) == 1 + 9000 - 4096


# --- the command ---------------------------------------------------------------------

def test_import_picks_columns_reads_missing_cells_and_keeps_the_umask(tmp_path):
    src = tmp_path / "in.csv"
    src.write_text("t,a,b,c\n1,0.3,NA,7\n2,,NaN,8\n3,100.1,5,nan\n")
    dst = tmp_path / "out.qrl"
    old = os.umask(0o022)
    try:
        done = run("import", src, dst, "--time-column", "t", "--skip", "c")
    finally:
        os.umask(old)
    assert done.returncode == 0, done.stderr
    assert "Warning" not in done.stderr
    assert stat.S_IMODE(dst.stat().st_mode) == 0o644
    with quorl.open(dst) as r:
        assert r.columns == ("a", "b")
        _, v = r.scan()
    np.testing.assert_array_equal(bits(v[[0, 2], 0]), bits([0.3, 100.1]))
    assert np.isnan(v[1, 0]) and np.isnan(v[:2, 1]).all() and v[2, 1] == 5
    done = run("import", src, tmp_path / "raw.qrl", "--time-column", "t", "--columns", "c",
               "--raw")
    assert done.returncode == 0, done.stderr
    with quorl.open(tmp_path / "raw.qrl") as r:
        assert r.columns == ("c",) and r.codec_usage("c")[0] == {3: 1}
    done = run("stats", dst, "--nan")
    assert done.returncode == 0
    nan_counts = {line.split()[0]: line.split()[-1] for line in done.stdout.splitlines()[2:]}
    assert nan_counts == {"a": "1", "b": "2"}


def test_import_refuses_a_decreasing_timestamp_naming_its_line(tmp_path):
    src = tmp_path / "in.csv"
    src.write_text("t,a\n1,1\n3,2\n2,3\n")
    done = run("import", src, tmp_path / "o.qrl", "--time-column", "t")
    assert done.returncode == 1 and "in.csv:4" in done.stderr
    assert not (tmp_path / "o.qrl").exists()


@pytest.mark.parametrize("args", [
    ["demo", "--rows", "0"],
    ["demo", "--rows", "-3"],
    ["import", "x.csv", "y.qrl", "--time-column", "t", "--epsilon", "-1"],
    ["import", "x.csv", "y.qrl", "--time-column", "t", "--epsilon", "inf"],
    ["cat", "f.qrl", "--time-unit", "days"],
    ["head", "f.qrl", "-n", "many"],
    ["nosuchcommand"],
])
def test_usage_errors_exit_2_in_one_line(args):
    done = run(*args)
    assert done.returncode == 2
    assert len(done.stderr.strip().splitlines()) == 1 and "Traceback" not in done.stderr


def test_time_unit_prints_iso_times_and_info_detail_reads_the_blocks(tmp_path):
    path = tmp_path / "u.qrl"
    ms = np.int64(1_700_000_000_000) + np.arange(5000, dtype=np.int64) * 1000
    with quorl.Writer(path, ["x", "y"], column_epsilon={"y": 0.01}) as w:
        w.write(ms, np.column_stack([np.arange(5000) % 7, np.sin(np.arange(5000) / 50)]))
    done = run("head", path, "-n", "1", "--time-unit", "ms")
    assert "2023-11-14T22:13:20.000" in done.stdout
    done = run("cat", path, "--time-unit", "ms", "--start", "2023-11-14T22:13:21",
               "--end", "2023-11-14T22:13:22", "-f", "csv", "--time-name", "when")
    lines = done.stdout.splitlines()
    assert lines[0] == "when,x,y" and len(lines) == 3
    done = run("info", path, "--detail", "--time-unit", "ms")
    assert done.returncode == 0, done.stderr
    assert "dictionary 2" in done.stdout and "exact" in done.stdout and "lossy" in done.stdout


# --- downsample across blocks and segments ----------------------------------------

@pytest.mark.parametrize("layout", [dict(segment_rows=10_000), dict(segment_rows=6_000),
                                    dict(segment_span=3_600 * 10**9)])
def test_downsample_of_a_dataset_equals_the_files_at_every_instant(tmp_path, layout):
    """One row a second in nanoseconds: instants fall between rows, and so
    between blocks wherever segments cut them; neither gives NaN."""
    n = 200_000
    ts = (1_700_000_000 + np.arange(n, dtype=np.int64)) * 10**9
    x = np.sin(np.arange(n) / 500.0) * 10 + 50
    with quorl.Writer(tmp_path / "f.qrl", ["a"]) as w:
        w.write(ts, x)
    with quorl.Dataset(tmp_path / "d", ["a"], **layout) as w:
        for lo in range(0, n, 7_000):  # commits cut no block short
            w.write(ts[lo:lo + 7_000], x[lo:lo + 7_000])
            w.commit()
    with quorl.open(tmp_path / "f.qrl") as f, quorl.open(tmp_path / "d") as d:
        assert len(d.info.segments) > 3
        for count, start, end in ((10_000, None, None), (777, None, None),
                                  (5_000, int(ts[12_345]), int(ts[150_000]) + 400_000_000)):
            t1, v1 = f.downsample("a", count, start, end)
            t2, v2 = d.downsample("a", count, start, end)
            np.testing.assert_array_equal(t1, t2)
            assert not np.isnan(v1).any() and not np.isnan(v2).any()
            np.testing.assert_array_equal(v1, v2)
