"""The `quorl` command, run as a subprocess on real files."""

import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys
from importlib import metadata

import numpy as np
import pytest

import quorl

N = 5000


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "quorl", *map(str, args)], capture_output=True,
                          text=True, timeout=120, cwd=cwd)


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """Two columns stored without loss: two-decimal prices (read back within
    1e-9 relative) and four levels (bit for bit)."""
    d = tmp_path_factory.mktemp("cli")
    ts = 100 + np.arange(N, dtype=np.int64) * 5
    i = np.arange(N)
    cols = {"price": np.round(50 + np.sin(i * 0.01) * 3 + np.random.default_rng(2).random(N), 2),
            "state": (i // 700 % 4).astype(float)}
    path = d / "s.qrl"
    with quorl.Writer(path, list(cols)) as w:
        w.write(ts, cols)
    return path, ts, cols


def test_console_script_is_declared():
    eps = metadata.entry_points(group="console_scripts")
    assert [e.value for e in eps if e.name == "quorl"] == ["quorl._cli:main"]


def test_info(sample):
    done = run("info", sample[0])
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "5,000 in 2 blocks" in out and "100 .. 25095" in out
    lines = {line.split()[0]: line.split() for line in out.splitlines() if line.strip()}
    cols = sample[2]
    assert float(lines["price"][1]) == cols["price"].min()
    assert float(lines["price"][2]) == cols["price"].max()
    assert lines["state"][1:3] == ["0", "3"]
    assert done.stderr == ""


@pytest.fixture(scope="module")
def damaged(sample, tmp_path_factory):
    d = tmp_path_factory.mktemp("damaged")
    corrupt = d / "corrupt.qrl"
    shutil.copy(sample[0], corrupt)
    with open(corrupt, "r+b") as f:
        f.seek(200)
        byte = f.read(1)
        f.seek(200)
        f.write(bytes([byte[0] ^ 0x55]))
    garbage = d / "garbage.qrl"
    garbage.write_bytes(b"\0" * 300)
    return {"corrupt": corrupt, "garbage": garbage, "missing": d / "missing.qrl"}


@pytest.mark.parametrize("which,code,text", [
    ("good", 0, "2 blocks, 2 verified, 0 corrupt"),
    ("corrupt", 1, "2 blocks, 2 verified, 1 corrupt"),
    ("garbage", 2, "format error"),
    ("missing", 2, "I/O error"),
])
def test_verify_exit_status(sample, damaged, which, code, text):
    path = sample[0] if which == "good" else damaged[which]
    done = run("verify", path)
    assert done.returncode == code
    assert text in (done.stdout if code < 2 else done.stderr)
    if code == 2:
        assert done.stdout == ""


def test_verify_exit_status_of_a_dataset(tmp_path):
    """Intact 0, damaged blocks 1, nothing readable (its metadata) 2."""
    ds = tmp_path / "v.d"
    with quorl.Dataset(ds, ["a"], segment_rows=5000) as w:
        w.write(np.arange(1, 10_001), np.arange(10_000.0))
    assert run("verify", ds).returncode == 0
    seg = ds / sorted(n for n in os.listdir(ds) if n.startswith("seg-"))[0]
    data = bytearray(seg.read_bytes())
    data[300] ^= 0x55
    seg.write_bytes(bytes(data))
    done = run("verify", ds)
    assert done.returncode == 1 and "1 corrupt" in done.stdout
    (ds / "quorl.dataset").write_bytes(b"\x01" * 20)
    done = run("verify", ds)
    assert done.returncode == 2 and done.stdout == ""
    assert "metadata file is damaged" in done.stderr


def _tree(path):
    """Every file under ``path`` with its bytes."""
    if os.path.isfile(path):
        return {".": open(path, "rb").read()}
    return {os.path.relpath(os.path.join(d, n), path): open(os.path.join(d, n), "rb").read()
            for d, _, names in os.walk(path) for n in names}


# Commands that would write over their input or into a dataset they did not
# create: each refused with a usage error, nothing written anywhere.
CLOBBER = [
    ("export onto its file", lambda d: ("export", d["file"], d["file"])),
    ("export through a symbolic link", lambda d: ("export", d["file"], d["link"])),
    ("export through a hard link", lambda d: ("export", d["file"], d["hard"])),
    ("export onto a dataset's segment", lambda d: ("export", d["ds"], d["segment"])),
    ("export into its dataset", lambda d: ("export", d["ds"], d["ds"] / "rows.csv")),
    ("export into another dataset", lambda d: ("export", d["file"], d["ds"] / "rows.csv")),
    ("export onto its dataset", lambda d: ("export", d["ds"], d["ds"])),
    ("import onto its csv", lambda d: ("import", d["csv"], d["csv"], "--time-column", "t")),
    ("import into a dataset", lambda d: ("import", d["csv"], d["ds"] / "x.qrl",
                                         "--time-column", "t")),
    ("import a dataset's own csv over it", lambda d: ("import", d["inner_csv"], d["ds"],
                                                      "--dataset", "--time-column", "t")),
    ("plot onto its file", lambda d: ("plot", d["file"], "-c", "a", "-o", d["file"])),
    ("demo into a dataset", lambda d: ("demo", "-o", d["ds"] / "demo.qrl", "--rows", "100")),
]


@pytest.fixture
def inputs(tmp_path):
    d = {"file": tmp_path / "f.qrl", "ds": tmp_path / "ds.d", "csv": tmp_path / "in.csv"}
    with quorl.Writer(d["file"], ["a"]) as w:
        w.write(np.arange(1, 101), np.arange(100.0))
    with quorl.Dataset(d["ds"], ["a"], segment_rows=50) as w:
        w.write(np.arange(1, 101), np.arange(100.0))
    d["segment"] = d["ds"] / sorted(n for n in os.listdir(d["ds"]) if n.startswith("seg-"))[0]
    _write_csv(d["csv"], ["t", "a"], [[1, 1.0], [2, 2.0]])
    d["link"] = tmp_path / "link.csv"
    os.symlink(d["file"], d["link"])
    d["hard"] = tmp_path / "hard.csv"
    os.link(d["file"], d["hard"])
    # A stranger's file inside the dataset, as a user might leave one.
    d["inner_csv"] = d["ds"] / "in.csv"
    shutil.copy(d["csv"], d["inner_csv"])
    return d


@pytest.mark.parametrize("case,args", CLOBBER, ids=[c[0] for c in CLOBBER])
def test_no_command_writes_over_its_input_or_into_a_dataset(tmp_path, inputs, case, args):
    before = _tree(tmp_path)
    done = run(*args(inputs))
    assert done.returncode == 2, (done.stdout, done.stderr)
    assert "refusing" in done.stderr and len(done.stderr.splitlines()) == 1
    assert _tree(tmp_path) == before


def test_writing_beside_a_dataset_or_replacing_one_is_allowed(tmp_path, inputs):
    assert run("export", inputs["ds"], tmp_path / "rows.csv").returncode == 0
    assert (tmp_path / "rows.csv").read_text().count("\n") == 101
    os.remove(inputs["inner_csv"])
    done = run("import", inputs["csv"], inputs["ds"], "--dataset", "--time-column", "t")
    assert done.returncode == 0, done.stderr
    with quorl.open(inputs["ds"]) as r:
        assert r.count() == 2


def _csv(text):
    rows = list(csv.reader(io.StringIO(text)))
    return rows[0], rows[1:]


def test_cat_csv_parses_back_to_the_data(sample):
    path, ts, cols = sample
    done = run("cat", path, "-f", "csv")
    assert done.returncode == 0, done.stderr
    header, rows = _csv(done.stdout)
    assert header == ["timestamp", "price", "state"]
    np.testing.assert_array_equal([int(r[0]) for r in rows], ts)
    np.testing.assert_allclose([float(r[1]) for r in rows], cols["price"], rtol=1e-9, atol=0)
    np.testing.assert_array_equal([float(r[2]) for r in rows], cols["state"])


def test_cat_range_columns_and_json(sample):
    path, ts, cols = sample
    done = run("cat", path, "--start", ts[10], "--end", ts[19], "-c", "state", "price",
               "-f", "json")
    assert done.returncode == 0, done.stderr
    rows = json.loads(done.stdout)
    assert [r["timestamp"] for r in rows] == ts[10:20].tolist()
    assert [list(r) for r in rows[:1]] == [["timestamp", "state", "price"]]
    np.testing.assert_allclose([r["price"] for r in rows], cols["price"][10:20], rtol=1e-9)
    assert [r["state"] for r in rows] == cols["state"][10:20].tolist()


def test_head_and_table(sample):
    done = run("head", sample[0], "-n", "3")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["timestamp", "price", "state"]
    assert [int(line.split()[0]) for line in lines[1:]] == sample[1][:3].tolist()


@pytest.mark.parametrize("order", [[], ["--row-order"]])
def test_stats(sample, order):
    path, ts, cols = sample
    done = run("stats", path, "-c", "price", "--start", ts[100], "--end", ts[1099], *order)
    assert done.returncode == 0, done.stderr
    assert "count: 1,000 rows" in done.stdout
    line = next(line for line in done.stdout.splitlines() if line.startswith("price"))
    # Cells read "value ± bound" (the bound is left out when it is 0).
    row = [float(cell.split(" ± ")[0]) for cell in re.split(r"\s{2,}", line)[1:5]]
    x = cols["price"][100:1100]
    assert row[0] == pytest.approx(x.mean(), rel=1e-9)
    assert row[1:3] == [x.min(), x.max()]
    assert row[3] == pytest.approx(x.var(), rel=1e-6)


def test_unknown_column_and_usage_errors(sample):
    done = run("stats", sample[0], "-c", "nope")
    assert done.returncode == 1 and "nope" in done.stderr and done.stdout == ""
    assert run("cat", sample[0], "-f", "xml").returncode == 2
    assert run("cat", sample[0], "--start", "yesterday-ish").returncode == 2


def _write_csv(path, header, rows):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        w.writerows(rows)


def test_import_then_export_round_trip(tmp_path):
    rng = np.random.default_rng(4)
    n = 9000
    when = np.datetime64("2024-05-01T00:00:00") + np.arange(n).astype("timedelta64[s]")
    temp = np.round(rng.random(n) * 40, 1)
    wave = np.sin(np.arange(n) * 0.01)
    src = tmp_path / "in.csv"
    _write_csv(src, ["temp", "time", "wave"],
               [[t, str(w), v] for t, w, v in zip(temp.tolist(), when, wave.tolist(), strict=True)])
    dst = tmp_path / "out.qrl"
    done = run("import", src, dst, "--time-column", "time", "--column-epsilon", "wave=0.001",
               "--no-progress")
    assert done.returncode == 0, done.stderr
    assert "imported 9,000 rows" in done.stderr and done.stdout == ""
    # The file records that its timestamps are date-times, beside it.
    assert sorted(os.listdir(tmp_path)) == ["in.csv", "out.qrl", "out.qrl.time"]
    done = run("export", dst, tmp_path / "back.csv")
    assert done.returncode == 0, done.stderr
    header, rows = _csv((tmp_path / "back.csv").read_text())
    assert header == ["timestamp", "temp", "wave"]
    np.testing.assert_array_equal(np.array([r[0] for r in rows], dtype="datetime64[ns]"),
                                  when.astype("datetime64[ns]"))
    np.testing.assert_allclose([float(r[1]) for r in rows], temp, rtol=1e-9, atol=1e-9)
    assert np.max(np.abs(np.array([float(r[2]) for r in rows]) - wave)) <= 0.001 * (1 + 1e-9)


@pytest.mark.parametrize("bad,message", [
    ("1,2.5,abc", ":5: 'abc' in column 'b' is not a number"),
    ("1,2.5", ":5: 2 fields, the header has 3"),
    ("x17,1,2", ":5: timestamp 'x17' is not an integer"),
])
@pytest.mark.parametrize("existing", [False, True])
def test_import_with_a_bad_line_leaves_no_file(tmp_path, bad, message, existing):
    src = tmp_path / "bad.csv"
    src.write_text("t,a,b\n1,1.5,2\n2,1.5,3\n3,1.5,4\n" + bad + "\n5,1,1\n")
    dst = tmp_path / "out.qrl"
    if existing:
        dst.write_bytes(b"the old content")
    done = run("import", src, dst, "--time-column", "t")
    assert done.returncode == 1
    assert message in done.stderr
    assert sorted(os.listdir(tmp_path)) == sorted(["bad.csv"] + (["out.qrl"] if existing else []))
    if existing:
        assert dst.read_bytes() == b"the old content"


def test_demo_runs():
    done = run("demo", "--rows", "20000")
    assert done.returncode == 0, done.stderr
    assert "mean(temperature)" in done.stdout and "not available" not in done.stdout
