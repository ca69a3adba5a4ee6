"""epsilon="auto": every column gets the codec the tolerance derived from its
blocks allows, and reads back within the bound the reader reports for it, in
plain, portable and compact files alike."""

import math

import numpy as np
import pytest

import quorl

BLOCK = 4096
N = 3 * BLOCK + 700
MODES = {"plain": False, "portable": "portable", "compact": True}


def noisy_sine(n, seed=1):
    i = np.arange(n)
    # The amplitude grows block by block: later blocks span more than the
    # first one, from which the plain writer chose the codec.
    amp = 1.0 + i // BLOCK
    return amp * np.sin(i / 200) + np.random.default_rng(seed).normal(0, 0.05, n)


def signals():
    i = np.arange(N)
    rng = np.random.default_rng(7)
    special = noisy_sine(N)
    special[[5, 4100, 4101, 9000]] = [math.nan, math.inf, -math.inf, math.nan]
    extremes = np.sin(i / 400) * 30  # a model column, then blocks no line can span
    extremes[BLOCK:2 * BLOCK] = rng.uniform(-1, 1, BLOCK) * 1.7e308  # the range overflows
    extremes[2 * BLOCK:3 * BLOCK] = rng.uniform(-1, 1, BLOCK) * 4e307
    extremes[3 * BLOCK + 9] = -1.7976931348623157e308
    return {
        "smooth": np.sin(i / 400) * 30 + i * 0.001,
        "noisy sine": noisy_sine(N),
        "uniform noise": rng.uniform(-5, 5, N),
        "steps": (i // 300 % 9) * 1.5 + rng.normal(0, 1e-3, N),
        "spikes": np.where(i % 997 == 0, 1e6, rng.normal(0, 1, N)),
        "constant": np.full(N, 3.25),
        "nan and inf": special,
        "extremes": extremes,
        "tiny": rng.uniform(-1, 1, N) * 1e-300,
        "far from zero": 1e9 + rng.normal(0, 1e-3, N),
    }


SIGNALS = signals()


def write(path, x, compact, epsilon="auto"):
    with quorl.Writer(path, ["x"], epsilon=epsilon, compact=compact) as w:
        w.write(np.arange(1, len(x) + 1), {"x": x})


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("name", list(SIGNALS))
def test_auto_reads_back_within_the_bound_it_reports(tmp_path, name, mode):
    x = SIGNALS[name]
    path = tmp_path / "a.qrl"
    write(path, x, MODES[mode])
    with quorl.open(path) as r:
        _, got = r.scan()
        got = got[:, 0]
        special = ~np.isfinite(x)
        assert got[special].tobytes() == x[special].tobytes()
        assert np.all(np.isfinite(got[~special]))
        for first in range(0, N, BLOCK):
            rows = slice(first, first + BLOCK)
            fin = ~special[rows]
            with np.errstate(over="ignore"):
                err = np.abs(got[rows][fin] - x[rows][fin])
            bound = r.value_at(first + 1).error_bounds[0]
            assert err.max() <= bound, f"{name} {mode} block {first // BLOCK}"
        if not special.any() and name != "extremes":
            mean = r.mean("x")
            assert abs(mean.value - np.mean(x)) <= mean.error_bound, f"{name} {mode}"


def test_a_noisy_column_under_auto_is_quantised_not_stored_raw(tmp_path):
    x = noisy_sine(N)
    sizes = {}
    for label, compact, epsilon in (("exact", False, 0.0), ("plain", False, "auto"),
                                    ("compact", True, "auto")):
        path = tmp_path / f"{label}.qrl"
        write(path, x, compact, epsilon)
        sizes[label] = path.stat().st_size
        if label == "plain":
            with quorl.open(path) as r:
                assert r.codec_usage("x")[0] == {9: 4}
    # 16-bit codes where the exact file keeps 8 bytes a value.
    assert sizes["plain"] < 0.4 * sizes["exact"]
    assert sizes["compact"] < sizes["plain"]


def test_auto_quantises_only_the_columns_the_choice_would_store_raw(tmp_path):
    i = np.arange(N)
    cols = {"smooth": np.sin(i / 400) * 30, "decimal": np.round(20 + np.sin(i / 50), 2),
            "levels": (i // 300 % 5) * 2.5, "noise": noisy_sine(N)}
    path = tmp_path / "m.qrl"
    with quorl.Writer(path, list(cols), epsilon="auto") as w:
        w.write(i + 1, cols)
    with quorl.open(path) as r:
        used = {c: set(r.codec_usage(c)[0]) for c in cols}
    assert used["smooth"] <= {0, 1} and used["decimal"] == {7} and used["levels"] == {6}
    assert used["noise"] == {9}


def test_a_dataset_under_auto_quantises_every_segment_and_keeps_the_bound(tmp_path):
    # The option is the dataset's: segments written after it is opened again
    # are quantised as well.
    x = noisy_sine(N)
    ts = np.arange(1, N + 1)
    half = N // 2
    with quorl.Dataset(tmp_path / "auto", ["x"], epsilon="auto", segment_rows=5000) as ds:
        ds.write(ts[:half], {"x": x[:half]})
    with quorl.Dataset(tmp_path / "auto") as ds:
        ds.write(ts[half:], {"x": x[half:]})
    with quorl.Dataset(tmp_path / "exact", ["x"], segment_rows=5000) as ds:
        ds.write(ts, {"x": x})
    segments = sorted(p for p in (tmp_path / "auto").iterdir() if p.suffix == ".qrl")
    assert len(segments) >= 3
    for seg in segments:
        with quorl.open(seg) as r:
            assert set(r.codec_usage("x")[0]) == {9}, seg.name
    exact = sum(p.stat().st_size for p in (tmp_path / "exact").iterdir() if p.suffix == ".qrl")
    assert sum(p.stat().st_size for p in segments) < 0.4 * exact
    with quorl.open(tmp_path / "auto") as r:
        _, got = r.scan()
        err = np.abs(got[:, 0] - x)
        for row in (0, half, N - 1):
            assert err.max() <= r.value_at(row + 1).error_bounds[0]
