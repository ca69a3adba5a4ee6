"""Compact files from Python and the command: smaller, read by every reader,
answers within the same bounds; datasets keep the mode."""

import subprocess
import sys

import numpy as np
import pytest

import quorl

EPS = 0.01


def _changing(n_blocks=5):
    """A series that changes character every 4096 rows: wave, levels, a
    two-decimal walk, noise, wave."""
    rng = np.random.default_rng(9)
    n = 4096 * n_blocks
    i = np.arange(n)
    v = 40 * np.sin(i / 500)
    part = i // 4096
    v[part == 1] = ((i[part == 1] // 300) % 5) * 2.5
    walk, noise = part == 2, part == 3
    v[walk] = np.round(20 + np.cumsum(rng.random(walk.sum()) - 0.5), 2)
    v[noise] = rng.random(noise.sum()) * 100 - 50
    return np.arange(n, dtype=np.int64) * 10, v


def _write(path, ts, v, **kw):
    with quorl.Writer(path, ["lossy", "exact"], column_epsilon={"lossy": EPS}, **kw) as w:
        w.write(ts, np.column_stack([v, v]))


# The codecs each block kind takes: the wave a model, the levels a dictionary,
# the walk and the noise decimal and 16-bit codes in the plain format; in the
# compact file format predicted codes (lossy), and exactly the coded decimal
# and coded float bits.
@pytest.mark.parametrize("compact, lossy, exact, allowed", [
    ("portable", {6, 7, 9}, {6, 7, 3}, {3, 6, 7}),
    (True, {6, 14}, {6, 13, 15}, {3, 6, 10, 11, 13, 15}),
])
def test_compact_writer_is_smaller_and_answers_within_bounds(tmp_path, compact, lossy, exact,
                                                             allowed):
    ts, v = _changing()
    _write(tmp_path / "plain.qrl", ts, v)
    _write(tmp_path / "compact.qrl", ts, v, compact=compact)
    with quorl.open(tmp_path / "plain.qrl") as p, quorl.open(tmp_path / "compact.qrl") as c:
        for col in ("lossy", "exact"):
            assert c.codec_usage(col)[1] < p.codec_usage(col)[1], col
        used = c.codec_usage("lossy")[0]
        assert lossy <= set(used) and used.get(0, 0) + used.get(1, 0) == 2, used
        assert exact <= set(c.codec_usage("exact")[0]) <= allowed
        _, got = c.scan()
        assert np.max(np.abs(got[:, 0] - v)) <= EPS
        np.testing.assert_array_equal(got[:, 1].view(np.int64), v.view(np.int64))
        lo, hi = 5_000, 170_000
        sel = v[(ts >= lo) & (ts <= hi)]
        for col, bound in (("lossy", EPS), ("exact", 1e-9)):
            assert abs(c.mean(col, lo, hi).value - sel.mean()) <= bound
            assert abs(c.max(col, lo, hi).value - sel.max()) <= bound
    assert (tmp_path / "compact.qrl").stat().st_size < (tmp_path / "plain.qrl").stat().st_size


def test_a_dataset_keeps_compact_mode(tmp_path):
    ts, v = _changing()
    path = tmp_path / "ds"
    half = 2 * 4096 + 7
    with quorl.Dataset(path, ["lossy", "exact"], column_epsilon={"lossy": EPS},
                       compact=True, segment_rows=3 * 4096) as ds:
        assert ds.compact
        ds.write(ts[:half], np.column_stack([v[:half], v[:half]]))
    with quorl.Dataset(path) as ds:  # appending keeps the mode
        assert ds.compact
        ds.write(ts[half:], np.column_stack([v[half:], v[half:]]))
        ds.commit()
        with quorl.open(path) as live:  # the open segment, read from its blocks
            assert any(not s.sealed and s.blocks for s in live.segments)
            _, got = live.scan()
            np.testing.assert_array_equal(got[:, 1], v[:len(got)])
            assert len(got) == len(v)
    with pytest.raises(quorl.ParameterError, match="compact"):
        quorl.Dataset(path, compact=False)
    with quorl.open(path) as r:
        used = r.codec_usage("lossy")[0]
        assert used.get(6) and used.get(14)
        _, got = r.scan()
        assert np.max(np.abs(got[:, 0] - v)) <= EPS
        np.testing.assert_array_equal(got[:, 1], v)
    with quorl.Dataset(tmp_path / "plain", ["x"]) as ds:
        assert not ds.compact


def test_import_compact(tmp_path):
    ts, v = _changing(4)
    src = tmp_path / "in.csv"
    lines = (f"{t},{x!r}\n" for t, x in zip(ts.tolist(), v.tolist(), strict=True))
    src.write_text("t,v\n" + "".join(lines))
    sizes = {}
    for extra in ((), ("--compact",)):
        dst = tmp_path / f"out{len(extra)}.qrl"
        done = subprocess.run([sys.executable, "-m", "quorl", "import", str(src), str(dst),
                               "--time-column", "t", "--epsilon", str(EPS), "--no-progress",
                               *extra], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        sizes[extra] = dst.stat().st_size
        with quorl.open(dst) as r:
            _, got = r.scan()
            assert np.max(np.abs(got[:, 0] - v)) <= EPS
    assert sizes[("--compact",)] < sizes[()]


@pytest.mark.parametrize("compact, version", [(True, 0x84), ("portable", 3), (False, 3)])
def test_compact_format_marker_and_same_rows(tmp_path, compact, version):
    ts, v = _changing(3)
    ts = ts + (np.arange(ts.size) % 7 == 3)  # some blocks' timestamps off the grid
    path = tmp_path / "f.qrl"
    _write(path, ts, v, compact=compact)
    assert path.read_bytes()[6] == version
    with quorl.open(path) as r:
        got_ts, got = r.scan()
        np.testing.assert_array_equal(got_ts, ts)
        np.testing.assert_array_equal(got[:, 1].view(np.int64), v.view(np.int64))
    with quorl.Writer(path, ["lossy", "exact"], column_epsilon={"lossy": EPS}, mode="a",
                      compact=compact) as w:  # appending in the file's own format
        assert w.compact == compact
        w.write(ts[-1:] + 10, np.column_stack([v[:1], v[:1]]))
    assert quorl.inspect(path).rows == ts.size + 1


def test_compact_values_refused_and_format_mismatch_named(tmp_path):
    with pytest.raises(quorl.ParameterError, match="compact"):
        quorl.Writer(tmp_path / "x.qrl", ["a"], compact="smallest")
    ts, v = _changing(1)
    _write(tmp_path / "c.qrl", ts, v, compact=True)
    with pytest.raises(quorl.ParameterError, match="compact file format"):
        quorl.Writer(tmp_path / "c.qrl", ["lossy", "exact"], column_epsilon={"lossy": EPS},
                     mode="a")
