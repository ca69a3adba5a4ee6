"""What a new user meets first: mistakes answered in the user's terms, the
demo at any size, and the command's CSV through pyarrow giving what the
line-by-line path gives."""

import builtins
import errno
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorl
from quorl import _cli, _cli_csv

pa = pytest.importorskip("pyarrow")

AS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "quorl", *map(str, args)], capture_output=True,
                          text=True, timeout=300, cwd=cwd)


# --- the command ----------------------------------------------------------------------------

def test_import_into_a_missing_directory_names_the_users_path(tmp_path):
    src = tmp_path / "in.csv"
    src.write_text("t,x\n1,2\n")
    dst = tmp_path / "nowhere" / "deeper" / "o.qrl"
    for extra in ([], ["--dataset"]):
        done = run("import", src, dst, "--time-column", "t", *extra)
        assert done.returncode == 1
        assert f"cannot write {dst}: the directory {dst.parent} does not exist" in done.stderr
        assert ".part" not in done.stderr and "Traceback" not in done.stderr


@pytest.mark.parametrize("args,text", [
    (["--frobnicate"], "unknown option --frobnicate"),
    (["--frobnicate=1", "info", "x"], "unknown option --frobnicate=1"),
    (["info", "x", "--frobnicate"], "unrecognized arguments: --frobnicate"),
    ([], "required: COMMAND"),
])
def test_usage_errors_name_what_is_wrong(args, text):
    done = run(*args)
    assert done.returncode == 2 and text in done.stderr and done.stdout == ""


def test_options_before_a_command_still_work():
    for args in (["--version"], ["--vers"]):
        done = run(*args)
        assert done.returncode == 0 and done.stdout.startswith("quorl ")
    assert run("--help").returncode == 0


@pytest.mark.parametrize("rows", [1, 10, 3599, 3600, 3601])
def test_demo_runs_at_any_size(rows):
    done = run("demo", "--rows", rows)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    assert f"Writing {rows:,} rows" in done.stdout and "mean(temperature) over" in done.stdout
    assert "1 blocks, 1 verified, 0 corrupt" in done.stdout


# --- writers ---------------------------------------------------------------------------------

@pytest.mark.parametrize("columns", [["x"], ["x", "y"]])
def test_writing_no_rows_is_no_error(tmp_path, columns):
    path = tmp_path / "f.qrl"
    with quorl.Writer(path, columns) as w:
        w.write([], [])
        w.write(np.array([], dtype=np.int64), np.empty((0, len(columns))))
        w.write([5], [[1.0] * len(columns)])
        w.write([], [])
    with quorl.Dataset(tmp_path / "d", columns) as ds:
        ds.write([], [])
    with quorl.open(path) as r:
        assert r.scan()[0].tolist() == [5]


def test_write_dataframe_takes_a_series(tmp_path):
    pd = pytest.importorskip("pandas")
    named = pd.Series([1.5, 2.5], index=[10, 20], name="y")
    unnamed = pd.Series([3.5], index=[30])
    with quorl.Writer(tmp_path / "one.qrl", ["y"]) as w:
        w.write_dataframe(named)
        w.write_dataframe(unnamed)  # the only column
    with quorl.Dataset(tmp_path / "d", ["y"]) as ds:
        ds.write_dataframe(named)
    for path in (tmp_path / "one.qrl", tmp_path / "d"):
        with quorl.open(path) as r:
            assert r.scan()[1].ravel().tolist() == [1.5, 2.5, 3.5][:r.count()]
    with quorl.Writer(tmp_path / "two.qrl", ["x", "y"]) as w:
        with pytest.raises(quorl.ParameterError, match="give it a name"):
            w.write_dataframe(unnamed)
        with pytest.raises(quorl.ParameterError, match=r"missing \['x'\]"):
            w.write_dataframe(named)
        with pytest.raises(TypeError, match="DataFrame or Series, not list"):
            w.write_dataframe([1, 2])


@pytest.mark.parametrize("written,given,text", [
    ({}, {"epsilon": 0.5}, "epsilon differs: the file has 0, 0.5 given"),
    ({}, {"column_epsilon": {"y": 0.25}},
     "epsilon of column 'y' differs: the file has 0, 0.25 given"),
    ({"column_epsilon": {"y": 0.25}}, {}, "epsilon of column 'y' differs: the file has 0.25, 0 "),
    ({}, {"columns": ["x", "z"]}, "name of column 2 differs: the file has 'y', 'z' given"),
    ({}, {"columns": ["x"]}, "column count differs: the file has 2, 1 given"),
    ({}, {"types": ["float64", "int32"]},
     "type of column 'y' differs: the file has float64, int32 given"),
    ({"epsilon": "auto"}, {}, "column 'x' differs: lossy in the file, exact given"),
    ({}, {"epsilon": "auto"}, "column 'x' differs: exact in the file, lossy given"),
])
def test_appending_names_the_option_that_differs(tmp_path, written, given, text):
    path = tmp_path / "a.qrl"
    with quorl.Writer(path, ["x", "y"], **written) as w:
        w.write([1], [[1.0, 2.0]])
    given = dict(given)
    columns = given.pop("columns", ["x", "y"])
    with pytest.raises(quorl.ParameterError) as info:
        quorl.Writer(path, columns, mode="a", **given)
    assert text in str(info.value)
    with quorl.Writer(path, ["x", "y"], mode="a", **written) as w:  # the same options append
        w.write([2], [[3.0, 4.0]])
    assert quorl.inspect(path).rows == 2


@pytest.mark.parametrize("make", [
    lambda p: quorl.Writer(p, ["x"], mode="x"),
    lambda p: quorl.Dataset(p, ["x"], mode="x"),
], ids=["writer", "dataset"])
def test_an_existing_path_raises_a_public_exception(tmp_path, make):
    path = tmp_path / "taken"
    path.write_bytes(b"")
    with pytest.raises(quorl.FileExistsError) as info:
        make(path)
    e = info.value
    assert type(e) is quorl.FileExistsError and type(e).__module__ == "quorl._errors"
    assert isinstance(e, builtins.FileExistsError) and isinstance(e, quorl.InputOutputError)
    assert e.errno == errno.EEXIST and str(path) in str(e)
    assert "FileExistsError" not in quorl.__all__  # a star import keeps the built-in


@pytest.mark.skipif(AS_ROOT, reason="root writes where the permissions say no")
def test_a_dataset_that_cannot_be_written_fails_at_open_and_in_recover(tmp_path):
    path = tmp_path / "d"
    with quorl.Dataset(path, ["x"]) as ds:
        ds.write([1, 2], [1.0, 2.0])
    os.chmod(path, 0o555)
    try:
        with pytest.raises(quorl.InputOutputError, match="Permission denied"):
            quorl.Dataset(path)
        with pytest.raises(quorl.InputOutputError, match="Permission denied"):
            quorl.recover(path)
        done = run("recover", path)
        assert done.returncode == 1 and "recovered" not in done.stdout
        assert "Permission denied" in done.stderr
        with quorl.open(path) as r:  # reading needs no write permission
            assert r.count() == 2
    finally:
        os.chmod(path, 0o755)


# --- CSV through pyarrow ---------------------------------------------------------------------

@pytest.fixture
def without_pyarrow(monkeypatch):
    """The command as it runs where pyarrow is not installed."""
    monkeypatch.setattr(_cli_csv, "arrow", lambda: None)
    monkeypatch.setattr(_cli, "arrow", lambda: None)


def _import(src, dst, *extra):
    assert _cli.main(["import", str(src), str(dst), "--time-column", "t", "--no-progress",
                      *extra]) == 0


def _rows(path):
    with quorl.open(path) as r:
        ts, vals = r.scan()
        return r.columns, ts, vals


# Inputs the fast reader takes, and inputs it leaves to the line-by-line path
# (a zone suffix, a month alone, spaces around a number, a blank cell in
# spaces): both must store the same rows.
CSV_INPUTS = {
    "iso": "\ufefft,a,b\n2024-05-01T00:00:00,1.5,NA\n\n2024-05-01 00:00:01.25,,NaN\n"
           '2024-05-01T00:00:02,"1e400",-0\n2024-05-01T00:00:03,null,N/A\n',
    "int": "x,t,a\n7,1,0.1\n8,2,-inf\n9,3,nan\n",
    "zone": "t,a\n2024-05-01T00:00:00Z,1\n2024-05-01T00:00:01Z,2\n",
    "month": "t,a\n2024-05,1\n2024-06,2\n",
    "spaces": "t,a\n1, 1.5\n2,  \n",
}


@pytest.mark.parametrize("name", sorted(CSV_INPUTS))
def test_fast_and_line_by_line_imports_store_the_same_rows(tmp_path, monkeypatch, name):
    src = tmp_path / "in.csv"
    src.write_text(CSV_INPUTS[name], encoding="utf-8")
    plan = _cli._import_plan(_cli.build_parser().parse_args(
        ["import", str(src), "o", "--time-column", "t"]))
    try:  # the inputs the fast reader takes whole
        list(_cli_csv.read_rows(str(src), plan.header, plan.ti, plan.vi, plan.kind, _cli._MISSING))
        taken = True
    except _cli_csv.NotFast:
        taken = False
    assert taken == (name in ("iso", "int"))
    _import(src, tmp_path / "fast.qrl")
    with monkeypatch.context() as m:
        m.setattr(_cli_csv, "arrow", lambda: None)
        _import(src, tmp_path / "slow.qrl")
    fast, slow = _rows(tmp_path / "fast.qrl"), _rows(tmp_path / "slow.qrl")
    assert fast[0] == slow[0]
    np.testing.assert_array_equal(fast[1], slow[1])
    assert fast[2].view(np.int64).tolist() == slow[2].view(np.int64).tolist()  # bit for bit


def test_fast_import_reads_line_ends_inside_quotes_across_blocks(tmp_path, monkeypatch):
    monkeypatch.setattr(_cli_csv, "BLOCK_BYTES", 64)
    src = tmp_path / "in.csv"
    src.write_text("t,a,note\n" + "".join(f'{k},{k / 4},"line {k}\nand, more\n"\n'
                                           for k in range(1, 200)))
    plan = _cli._import_plan(_cli.build_parser().parse_args(
        ["import", str(src), "o", "--time-column", "t", "--skip", "note"]))
    fast = list(_cli_csv.read_rows(str(src), plan.header, plan.ti, plan.vi, plan.kind,
                                   _cli._MISSING))
    assert len(fast) > 10  # many blocks
    assert np.concatenate([t for t, _, _ in fast]).tolist() == list(range(1, 200))
    assert np.concatenate([v for _, v, _ in fast])[:, 0].tolist() == [k / 4 for k in range(1, 200)]


def test_read_ahead_gives_every_item_then_the_error_and_stops_with_its_caller():
    def failing():
        yield 1
        yield 2
        raise _cli_csv.NotFast

    got = []
    with pytest.raises(_cli_csv.NotFast):
        for x in _cli_csv.read_ahead(failing()):
            got.append(x)
    assert got == [1, 2]
    closed = []

    def endless():
        try:
            k = 0
            while True:
                yield k
                k += 1
        finally:
            closed.append(True)

    ahead = _cli_csv.read_ahead(endless())
    assert [next(ahead) for _ in range(3)] == [0, 1, 2]
    ahead.close()
    assert closed == [True]
    assert not any(t.name == "quorl-read-ahead" for t in threading.enumerate())


def test_fast_import_leaves_lines_at_fault_to_the_line_by_line_path(tmp_path):
    src = tmp_path / "in.csv"
    src.write_text("t,a\n1,1\n3,2\n\n2,3\n")
    done = run("import", src, tmp_path / "o.qrl", "--time-column", "t")
    assert done.returncode == 1
    assert "in.csv:5: timestamp '2' is below the one before it" in done.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.csv"]


@pytest.mark.parametrize("fast", [True, False])
@pytest.mark.parametrize("lookahead", [1 << 28, 1])
def test_import_beyond_a_file_writes_a_dataset(tmp_path, monkeypatch, capsys, fast, lookahead):
    # A file takes 1,000 rows here; whether the rows fit is learnt before
    # writing (lookahead) or on the way (a lookahead of one block).
    monkeypatch.setattr(_cli, "MAX_ROWS", 1000)
    monkeypatch.setattr(_cli, "_LOOKAHEAD_BYTES", lookahead)
    monkeypatch.setattr(_cli, "_CHUNK", 300)
    monkeypatch.setattr(_cli_csv, "BLOCK_BYTES", 2000)
    if not fast:
        monkeypatch.setattr(_cli_csv, "arrow", lambda: None)
    src = tmp_path / "in.csv"
    for n, kind in ((1000, "file"), (1001, "dataset")):
        src.write_text("t,a\n" + "".join(f"{k},{k % 7}\n" for k in range(1, n + 1)))
        dst = tmp_path / f"out{n}"
        _import(src, dst)
        assert os.path.isdir(dst) == (kind == "dataset")
        assert ("more than 1,000 rows" in capsys.readouterr().err) == (kind == "dataset")
        columns, ts, vals = _rows(dst)
        assert ts.tolist() == list(range(1, n + 1))
        assert vals[:, 0].tolist() == [k % 7 for k in range(1, n + 1)]


@pytest.mark.parametrize("unit", [None, "ns", "s"])
def test_fast_and_line_by_line_exports_read_back_alike(tmp_path, monkeypatch, capsys, unit):
    path = tmp_path / "f.qrl"
    ts = np.array([-1_000_000_001, 0, 1, 1_714_521_600_123_456_789], dtype=np.int64)
    values = np.array([[0.1, np.nan], [-0.0, np.inf], [1e-7, 20.0], [1 / 3, -2.5e300]])
    with quorl.Writer(path, ["a", "b, with a comma"]) as w:
        w.write(ts, values)
    extra = [] if unit is None else ["--time-unit", unit]
    assert _cli.main(["export", str(path), str(tmp_path / "fast.csv"), *extra]) == 0
    with monkeypatch.context() as m:
        m.setattr(_cli, "arrow", lambda: None)
        assert _cli.main(["export", str(path), str(tmp_path / "slow.csv"), *extra]) == 0
        assert _cli.main(["export", str(path), "-", *extra]) == 0
    slow_stdout = capsys.readouterr().out
    assert _cli.main(["export", str(path), "-", *extra]) == 0
    fast_stdout = capsys.readouterr().out
    import csv

    tables = []
    for text in ((tmp_path / "fast.csv").read_text(), (tmp_path / "slow.csv").read_text(),
                 fast_stdout, slow_stdout):
        header, *rows = list(csv.reader(text.splitlines()))
        assert header == ["timestamp", "a", "b, with a comma"]
        tables.append(([r[0] for r in rows], np.array([[float(c) for c in r[1:]] for r in rows])))
    for stamps, vals in tables[1:]:
        assert stamps == tables[0][0]
        assert vals.view(np.int64).tolist() == values.view(np.int64).tolist()
    if unit == "s":
        assert tables[0][0][0] == np.datetime_as_string(np.datetime64(-1_000_000_001, "s"))


@pytest.mark.parametrize("unit", ["ns", "us", "ms", "s"])
def test_iso_times_are_numpys(unit):
    rng = np.random.default_rng(3)
    i64 = np.iinfo(np.int64)
    cases = [
        np.sort(rng.integers(0, 86_400 * 10**9, 5000)) // {"ns": 1, "us": 10**3, "ms": 10**6,
                                                          "s": 10**9}[unit],
        rng.integers(i64.min + 1, i64.max, 5000),  # any year numpy prints, some of 5+ digits
        np.array([i64.min, 0, -1]),  # NaT among them
        np.array([], dtype=np.int64),
    ]
    for ts in cases:
        ts = ts.astype(np.int64)
        got = _cli_csv.iso_times(ts, unit).to_pylist()
        assert got == np.datetime_as_string(ts.view(f"datetime64[{unit}]")).tolist()
