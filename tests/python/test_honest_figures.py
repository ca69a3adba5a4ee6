"""Figures that describe what is there: the bytes `quorl info` shows, the
rows and shares a minimum or maximum reports, and what a store says it is."""

import subprocess
import sys

import numpy as np
import pytest

import quorl

N = 10_000


def run(*args):
    return subprocess.run([sys.executable, "-m", "quorl", *map(str, args)], capture_output=True,
                          text=True, timeout=120)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """The same rows in a file and in a dataset: an exact noisy column (raw
    blocks) and a lossy smooth one (model blocks)."""
    d = tmp_path_factory.mktemp("figures")
    ts = np.arange(1, N + 1, dtype=np.int64)
    cols = {"noise": np.random.default_rng(1).normal(size=N), "wave": np.sin(ts / 300.0)}
    with quorl.Writer(d / "f.qrl", list(cols), column_epsilon={"wave": 0.01}) as w:
        w.write(ts, cols)
    with quorl.Dataset(d / "d", list(cols), column_epsilon={"wave": 0.01}) as ds:
        ds.write(ts, cols)
    return {"file": d / "f.qrl", "dataset": d / "d"}


def _table(out):
    """The column table of `quorl info`: {column: {heading: cell}}."""
    lines = out.split("\n\n")[-1].splitlines()
    heads = [h for h in lines[0].split("  ") if h]
    return {line.split()[0]: dict(zip([h.strip() for h in heads], line.split(), strict=False))
            for line in lines[1:]}


@pytest.mark.parametrize("kind", ["file", "dataset"])
def test_info_shows_the_bytes_each_column_takes(sources, kind):
    path = sources[kind]
    with quorl.open(path) as r:
        stored = {c: r.codec_usage(c)[1] for c in r.columns}
        estimated = {c.name: c.compressed_bytes for c in r.info.columns}
    assert stored["noise"] > 8 * N  # raw doubles, far from what the estimate says
    assert stored != estimated
    done = run("info", path)
    assert done.returncode == 0, done.stderr
    table = _table(done.stdout)
    assert "estimated" not in done.stdout
    for c in stored:
        assert table[c]["bytes"] == f"{stored[c]:,}"
    done = run("info", path, "--estimate")
    assert "estimated bytes" in done.stdout
    for line in done.stdout.splitlines():
        if line.split()[:1] in (["noise"], ["wave"]):
            c = line.split()[0]
            assert line.split()[-2:] == [f"{stored[c]:,}", f"{estimated[c]:,}"]


def _handles(sources):
    ts = np.arange(1, N + 1, dtype=np.int64)
    with quorl.open(sources["file"]) as r:
        _, vals = r.scan()
    store = quorl.Store(["noise", "wave"], epsilon=0.0)
    store.push_many(ts, vals)
    return {"file": quorl.open(sources["file"]), "dataset": quorl.open(sources["dataset"]),
            "store": store}


@pytest.mark.parametrize("how", ["min", "max"])
@pytest.mark.parametrize("start,end", [(2, N - 1), (2, 5000), (8000, 8005), (None, 4096)])
def test_a_bounded_extreme_reports_the_rows_of_its_range(sources, how, start, end):
    handles = _handles(sources)
    try:
        for name, h in handles.items():
            rows = h.count(start, end)
            for column in ("noise", "wave"):
                for order in (False, True):
                    res = getattr(h, how)(column, start, end, row_order=order)
                    other = getattr(h, how)(column, start, end, row_order=not order)
                    assert abs(res.value - other.value) <= 2 * res.error_bound
                    assert res.rows == rows, (name, column, order)
                    assert 0 <= res.pct_data_read <= 100 and 0 <= res.pct_algebraic <= 100
                    if not order:
                        continue
                    # Every row of the range was gone over, by its model or by its value.
                    assert res.pct_data_read == pytest.approx(rows * 100 / N)
                    decoded = column == "noise" or name == "store"  # the store's: exact
                    assert res.pct_algebraic == (0 if decoded else 100), (name, column)
    finally:
        for h in handles.values():
            h.close()


def test_store_repr_says_where_its_rows_go(tmp_path, sources):
    with quorl.Store(["x"], dataset=tmp_path / "live.d") as s:
        s.push_many(np.arange(1, 3001), np.zeros(3000))
        assert repr(s) == (f"<quorl.Store dataset {str(tmp_path / 'live.d')!r} (0 rows when "
                           f"opened): 1 columns ['x'], 3000 rows pushed, time 1..3000, open>")
    with quorl.Store(["x"], dataset=tmp_path / "live.d") as s:
        s.push(5000, [1.0])
        assert "(3000 rows when opened)" in repr(s) and "1 rows pushed" in repr(s)
    s = quorl.Store.open(sources["file"])
    s.close()
    assert repr(s) == (f"<quorl.Store over the file {str(sources['file'])!r} (10000 rows, read "
                       f"only): 2 columns ['noise', 'wave'], 0 rows pushed, closed>")
    with quorl.Store(["x"], cold_path=tmp_path / "c.qrl") as s:
        assert repr(s).startswith(f"<quorl.Store cold file {str(tmp_path / 'c.qrl')!r}: ")
    with quorl.Store(["x"]) as s:
        assert repr(s).startswith("<quorl.Store memory only: ")


def test_info_says_which_bytes_it_could_not_count(sources, tmp_path):
    damaged = tmp_path / "damaged.qrl"
    data = bytearray(sources["file"].read_bytes())
    data[300] ^= 0x55  # inside the first block
    damaged.write_bytes(bytes(data))
    done = run("info", damaged)
    assert done.returncode == 0, done.stderr
    with quorl.open(sources["file"]) as r:
        whole = {c: r.codec_usage(c)[1] for c in r.columns}
    for line in done.stdout.splitlines()[-2:]:  # the two columns' lines
        column, counted = line.split()[0], int(line.split()[5].replace(",", ""))
        assert line.endswith("(+1 blocks unread)")
        assert 0 < counted < whole[column]  # the other blocks' entries
