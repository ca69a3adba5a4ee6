"""Crashes of a single file's writer and of a store: a real process is killed
right after it reported its k-th durable step (never after a delay), and
what it reported must be there, exactly as written."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorl

BLOCK = 4096


def run_and_kill(script, args, k):
    """Runs the script, reads the lines it prints and kills it with SIGKILL
    right after the k-th; returns the last number it printed."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                             stdout=subprocess.PIPE, text=True)
    try:
        seen = []
        while len(seen) < k:
            line = child.stdout.readline()
            assert line, f"the child ended by itself after {len(seen)} reports"
            seen.append(int(line))
        child.kill()
        child.wait(timeout=60)
    finally:
        child.kill()
        child.stdout.close()
    return seen[-1]


def values(n):
    i = np.arange(n)
    return i + 1, np.column_stack([i * 0.5, np.round(np.sin(i) * 1000, 3)])


def assert_rows(r, n):
    ts, vals = r.scan()
    want_ts, want = values(n)
    np.testing.assert_array_equal(ts, want_ts)
    np.testing.assert_array_equal(vals, want)


# The child appends to an existing file in batches and reports, after each
# batch that completed a block, the rows the file holds in whole blocks: the
# writer hands every full block to the system before it takes more rows.
APPEND = """
    import sys, numpy as np, quorl
    path, seed, start = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = np.random.default_rng(seed)
    n, reported = start, start
    with quorl.Writer(path, ["a", "b"], mode="a") as w:
        while True:
            k = int(rng.integers(1, 6000))
            i = np.arange(n, n + k)
            w.write(i + 1, np.column_stack([i * 0.5, np.round(np.sin(i) * 1000, 3)]))
            n += k
            whole = start + (n - start) // 4096 * 4096
            if whole > reported:
                reported = whole
                print(whole, flush=True)
"""


@pytest.mark.parametrize("seed,k", [(1, 1), (2, 2), (3, 4)])
def test_a_crash_while_appending_to_a_file_keeps_every_whole_block(tmp_path, seed, k):
    path = tmp_path / "f.qrl"
    start = 10_000
    ts, vals = values(start)
    with quorl.Writer(path, ["a", "b"]) as w:
        w.write(ts, vals)
    committed = run_and_kill(APPEND, [path, seed, start], k)
    assert committed > start

    # The new blocks went where the index was: the file no longer opens, and
    # says how to mend it.
    with pytest.raises(quorl.FormatError, match="quorl recover"):
        quorl.open(path)
    report = quorl.recover(path)
    assert report.rows >= committed
    with quorl.open(path) as r:
        assert r.count() == report.rows
        assert_rows(r, report.rows)
    verified = quorl.verify(path)
    assert verified.ok


# The child pushes rows into a store over a cold file, evicting blocks to it,
# and after each sync reports the rows the cold file then holds (the first
# sync seals it; later evictions are dropped, as the store promises).
STORE = """
    import sys, numpy as np, quorl
    cold, seed = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(seed)
    n = 0
    s = quorl.Store(["a", "b"], cold_path=cold, warm_max_blocks=2)
    while True:
        k = int(rng.integers(2000, 9000))
        i = np.arange(n, n + k)
        s.push_many(i + 1, np.column_stack([i * 0.5, np.round(np.sin(i) * 1000, 3)]))
        n += k
        if rng.random() < 0.5:
            s.sync()
            print(quorl.inspect(cold).rows, flush=True)
"""


@pytest.mark.parametrize("seed,k", [(1, 1), (5, 3)])
def test_a_crash_after_a_store_sync_keeps_the_sealed_cold_file(tmp_path, seed, k):
    cold = tmp_path / "cold.qrl"
    synced = run_and_kill(STORE, [cold, seed], k)
    assert synced > 0
    assert quorl.verify(cold).ok
    with quorl.open(cold) as r:
        assert r.count() == synced
        assert_rows(r, synced)
    with quorl.Store.open(cold) as s:
        assert s.count() == synced
    # Nothing to mend: recovery leaves the sealed file as it is.
    before = cold.read_bytes()
    assert quorl.recover(cold).rows == synced
    assert cold.read_bytes() == before
