"""Damaged datasets from Python and the command line: readers raise, verify
says what is wrong, recovery refuses to drop committed rows unless asked and
reports what it dropped, and on_corrupt="skip" passes over unreadable blocks
of a dataset as it does for a file."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import quorl

SEG = 8192


@pytest.fixture(scope="module")
def closed(tmp_path_factory):
    """Five sealed segments of 8,192 rows, exact raw values."""
    path = tmp_path_factory.mktemp("closed") / "ds"
    ts = np.arange(5 * SEG, dtype=np.int64) * 10 + 1
    with quorl.Dataset(path, ["v"], raw_columns=["v"], segment_rows=SEG) as ds:
        ds.write(ts, ts * 0.25)
    return path, ts


def seg(path, n, sealed=True):
    return os.path.join(path, f"seg-{n:016d}.qrl" + ("" if sealed else ".open"))


def delete_middle(p):
    os.remove(seg(p, 2))


def copy_under_later_name(p):
    shutil.copyfile(seg(p, 1), seg(p, 9))


def rename_to_unsealed(p):
    os.rename(seg(p, 3), seg(p, 3, sealed=False))


def flip_index(p):
    data = bytearray(open(seg(p, 1), "rb").read())
    data[-20] ^= 0x04
    open(seg(p, 1), "wb").write(bytes(data))


# (damage, the file a reason names, rows recover(drop_damaged=True) keeps or
# None when it still refuses, and the gap it leaves)
CASES = [
    (delete_middle, "seg-0000000000000002.qrl", 4 * SEG, (2 * SEG, 3 * SEG)),
    (copy_under_later_name, "seg-0000000000000009.qrl", None, None),
    (rename_to_unsealed, "seg-0000000000000003.qrl", 5 * SEG, None),
    (flip_index, "seg-0000000000000001.qrl", None, None),
]


@pytest.mark.parametrize("damage,named,kept,gap", CASES, ids=[c[0].__name__ for c in CASES])
def test_a_damaged_dataset_is_an_error_never_a_wrong_answer(tmp_path, closed, damage, named,
                                                            kept, gap):
    src, ts = closed
    path = tmp_path / "ds"
    shutil.copytree(src, path)
    damage(str(path))
    with pytest.raises(quorl.Error, match=named):
        quorl.open(path)
    report = quorl.verify(path)
    assert not report.ok and named in report.reason
    if kept is None or gap is not None:
        # Recovery refuses to lose committed rows, or to guess, changing nothing.
        before = sorted(os.listdir(path))
        # A segment whose index no longer parses is refused by the parse
        # (a format error) before the manifest's checksum is compared.
        with pytest.raises((quorl.CorruptionError, quorl.FormatError), match=named):
            quorl.recover(path)
        assert sorted(os.listdir(path)) == before
    if kept is None:
        with pytest.raises((quorl.CorruptionError, quorl.FormatError)):
            quorl.recover(path, drop_damaged=True)
        return
    report = quorl.recover(path, drop_damaged=True)
    keep = np.ones(len(ts), dtype=bool)
    if gap:
        keep[gap[0]:gap[1]] = False
        assert (report.rows_dropped, report.dropped_range) == (
            gap[1] - gap[0], (int(ts[gap[0]]), int(ts[gap[1] - 1])))
    assert report.rows == kept
    with quorl.open(path) as r:
        stamps, vals = r.scan()
    np.testing.assert_array_equal(stamps, ts[keep])
    np.testing.assert_array_equal(vals[:, 0], ts[keep] * 0.25)
    assert quorl.verify(path).ok


def test_recovery_names_the_committed_rows_it_would_drop(tmp_path, closed):
    """The command line's verify says what is wrong, its recover refuses as
    recover() does, and --drop-damaged drops."""
    src, ts = closed
    path = tmp_path / "ds"
    shutil.copytree(src, path)
    delete_middle(str(path))
    r = subprocess.run([sys.executable, "-m", "quorl", "verify", str(path)], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode != 0 and "seg-0000000000000002.qrl is missing" in r.stdout
    run = [sys.executable, "-m", "quorl", "recover", str(path)]
    r = subprocess.run(run, capture_output=True, text=True, timeout=120)
    assert r.returncode != 0
    assert "8192 committed rows" in r.stderr and f"{ts[2 * SEG]} to {ts[3 * SEG - 1]}" in r.stderr
    r = subprocess.run(run + ["--drop-damaged"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert f"8,192 damaged committed rows dropped with timestamps {ts[2 * SEG]} .. " \
           f"{ts[3 * SEG - 1]}" in r.stdout
    assert quorl.inspect(path).rows == 4 * SEG


def test_skipping_unreadable_blocks_works_on_a_dataset(tmp_path, closed):
    src, ts = closed
    path = tmp_path / "ds"
    shutil.copytree(src, path)
    data = bytearray(open(seg(path, 1), "rb").read())
    data[300] ^= 0x10  # inside the segment's first block
    open(seg(path, 1), "wb").write(bytes(data))
    keep = np.ones(len(ts), dtype=bool)
    keep[SEG:SEG + 4096] = False
    with quorl.open(path) as r:
        with pytest.raises(quorl.CorruptionError, match="seg-0000000000000001"):
            r.scan()
        with pytest.warns(RuntimeWarning, match="4,096 rows"):
            stamps, vals = r.scan(on_corrupt="skip")
        np.testing.assert_array_equal(stamps, ts[keep])
        np.testing.assert_array_equal(vals[:, 0], ts[keep] * 0.25)
        with pytest.warns(RuntimeWarning):
            df = r.to_pandas(start=ts[SEG - 5], end=ts[SEG + 4100], on_corrupt="skip")
        np.testing.assert_array_equal(df.index.to_numpy(),
                                      np.concatenate([ts[SEG - 5:SEG], ts[SEG + 4096:SEG + 4101]]))
    report = quorl.verify(path)
    assert report.blocks_corrupt == 1 and "seg-0000000000000001.qrl" in report.reason


WRITER = """
import sys, numpy as np, quorl
n = 0
with quorl.Dataset(sys.argv[1], ["v"], raw_columns=["v"], segment_rows=4096) as ds:
    while True:
        i = np.arange(n, n + 3000)
        ds.write(i + 1, i * 0.5)
        n += 3000
        ds.commit()
        print(n, flush=True)
"""


def test_readers_racing_a_writer_that_seals_all_the_time_see_every_commit(tmp_path):
    """A segment sealed (and listed in the manifest) while a reader lists the
    directory is never taken for damage, and no committed row is missed."""
    path = tmp_path / "ds"
    child = subprocess.Popen([sys.executable, "-c", WRITER, str(path)], stdout=subprocess.PIPE,
                             text=True)
    try:
        for _ in range(40):
            committed = int(child.stdout.readline())  # at least this many before opening
            with quorl.open(path) as r:
                n = r.count()
                stamps, vals = r.scan()
            assert n >= committed
            np.testing.assert_array_equal(stamps, np.arange(1, n + 1))
            np.testing.assert_array_equal(vals[:, 0], np.arange(n) * 0.5)
    finally:
        child.kill()
        child.wait(timeout=30)
        child.stdout.close()
