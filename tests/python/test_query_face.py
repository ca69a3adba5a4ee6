"""One query face: a file's reader, a dataset's reader and a store holding the
same rows answer every query alike and refuse the same bad arguments alike."""

import numpy as np
import pytest

import quorl

N = 10_000
TS = 1_000 + 10 * np.arange(N, dtype=np.int64)
VALUES = np.column_stack([(np.arange(N) % 97) - 40.0, np.arange(N) * 0.25])
NAMES = ["a", "b"]
LO, HI = int(TS[1234]), int(TS[8765])


@pytest.fixture(scope="module")
def faces(tmp_path_factory):
    d = tmp_path_factory.mktemp("faces")
    with quorl.Writer(d / "f.qrl", NAMES) as w:
        w.write(TS, VALUES)
    with quorl.Dataset(d / "ds", NAMES, segment_rows=3_000) as ds:
        ds.write(TS, VALUES)
    store = quorl.Store(NAMES)
    store.push_many(TS, VALUES)
    handles = {"reader": quorl.open(d / "f.qrl"), "dataset": quorl.open(d / "ds"),
               "store": store}
    assert type(handles["dataset"]) is quorl.DatasetReader
    assert len(handles["dataset"].info.segments) == 4
    yield handles
    for h in handles.values():
        h.close()


def _answer(value):
    """What a query answered, in a form that compares with ==."""
    if isinstance(value, quorl.Result):
        return (value.value, value.error_bound, value.rows)
    if isinstance(value, tuple):
        return tuple(_answer(v) for v in value)
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, value.tobytes())
    if hasattr(value, "to_numpy"):  # a DataFrame
        return (list(value.columns), value.index.to_numpy().tobytes(), value.to_numpy().tobytes())
    return value


QUERIES = {
    "count": lambda h: h.count(LO, HI),
    "count all": lambda h: h.count(),
    "sum": lambda h: h.sum("a", LO, HI),
    "mean": lambda h: h.mean("b", LO, HI, row_order=True),
    "min": lambda h: h.min("a", LO, HI),
    "max": lambda h: h.max("b"),
    "mean_where": lambda h: h.mean_where("a", ">=", 30, LO, HI),
    "downsample": lambda h: h.downsample("b", 7, LO, HI),
    "scan": lambda h: h.scan(["b", "a"], LO, HI),
    "value_at": lambda h: h.value_at(int(TS[4321]), "b"),
    "resample": lambda h: h.resample("a", 5_000, how=("count", "sum", "min", "max"),
                                     start=LO, end=HI),
}


@pytest.mark.parametrize("query", QUERIES)
def test_every_face_gives_the_same_answer(faces, query):
    answers = {kind: _answer(QUERIES[query](h)) for kind, h in faces.items()}
    assert answers["dataset"] == answers["reader"]
    assert answers["store"] == answers["reader"]


def test_the_answers_are_the_rows(faces):
    r = faces["reader"]
    m = (TS >= LO) & (TS <= HI)
    assert r.count(LO, HI) == m.sum()
    assert r.sum("a", LO, HI).value == VALUES[m, 0].sum()
    assert r.mean_where("a", ">=", 30, LO, HI).rows == (VALUES[m, 0] >= 30).sum()
    assert r.scan(["b", "a"], LO, HI)[1].tobytes() == VALUES[m][:, ::-1].tobytes()
    assert r.value_at(int(TS[4321]), "b").values.tolist() == [VALUES[4321, 1]]


def test_variance_agrees_within_rounding(faces):
    got = [h.var("b", LO, HI) for h in faces.values()]
    want = VALUES[(TS >= LO) & (TS <= HI), 1].var()
    assert all(g.value == pytest.approx(want, rel=1e-12) for g in got)


BAD = [
    # (what is wrong, the call, the exception)
    ("NUL in a column name", lambda h: h.mean("a\0b"), quorl.ParameterError),
    ("NUL in a scanned column", lambda h: h.scan(["a\0"]), quorl.ParameterError),
    ("NUL in a sampled column", lambda h: h.downsample("a\0", 3), quorl.ParameterError),
    ("NUL in a bucketed column", lambda h: h.resample("a\0", 10), quorl.ParameterError),
    ("unknown column", lambda h: h.sum("nope"), quorl.NotFoundError),
    ("unknown scanned column", lambda h: h.scan("nope", 1, 2), quorl.NotFoundError),
    ("unknown column at a row", lambda h: h.value_at(int(TS[0]), ["a", "nope"]),
     quorl.NotFoundError),
    ("unknown sampled column", lambda h: h.downsample("nope", 3), quorl.NotFoundError),
    ("unknown bucketed column", lambda h: h.resample("nope", 10_000), quorl.NotFoundError),
    ("column not a str", lambda h: h.max(1), TypeError),
    ("bad op", lambda h: h.mean_where("a", "!=", 1.0), quorl.ParameterError),
    ("n of 0", lambda h: h.downsample("a", 0), quorl.ParameterError),
    ("n not an integer", lambda h: h.downsample("a", 2.5), quorl.ParameterError),
    ("n above 32 bits", lambda h: h.downsample("a", 2**32), quorl.ParameterError),
    ("no columns selected", lambda h: h.scan([]), quorl.ParameterError),
    ("no row at the time", lambda h: h.value_at(int(TS[0]) + 1), quorl.NotFoundError),
    ("no row at 0", lambda h: h.value_at(0), quorl.NotFoundError),
    ("no rows in the range", lambda h: h.mean("a", 1, 5), quorl.NotFoundError),
    ("start after end", lambda h: h.min("a", HI, LO), quorl.NotFoundError),
]


@pytest.mark.parametrize("call,exc", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_every_face_refuses_alike(faces, call, exc):
    texts = {}
    for kind, h in faces.items():
        with pytest.raises(exc) as info:
            call(h)
        texts[kind] = str(info.value)
    if exc is quorl.NotFoundError and "nope" in texts["reader"]:
        assert "no column 'nope'" in texts["store"] and "the store" in texts["store"]


def test_every_face_refuses_when_closed(tmp_path):
    with quorl.Writer(tmp_path / "f.qrl", NAMES) as w:
        w.write(TS, VALUES)
    with quorl.Dataset(tmp_path / "ds", NAMES) as ds:
        ds.write(TS, VALUES)
    store = quorl.Store(NAMES)
    store.push_many(TS, VALUES)
    for h in (quorl.open(tmp_path / "f.qrl"), quorl.open(tmp_path / "ds"), store):
        h.close()
        for call in QUERIES.values():
            with pytest.raises(quorl.ParameterError, match="is closed"):
                call(h)


# --- a store over a damaged file ---------------------------------------------------

def test_a_store_raises_for_rows_it_cannot_read(tmp_path):
    path = tmp_path / "c.qrl"
    n = 9000
    with quorl.Writer(path, ["a"]) as w:
        w.write(np.arange(1, n + 1), np.arange(n, dtype=float))
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x5A  # inside block 1 (rows 4097 .. 8192)
    path.write_bytes(bytes(data))
    with quorl.Store.open(path) as s:
        with pytest.raises(quorl.CorruptionError, match=r"block 1 cannot be read \(4,096 rows\)"):
            s.scan()
        with pytest.raises(quorl.CorruptionError, match="value at 5000 in the store"):
            s.value_at(5000)
        with pytest.raises(quorl.CorruptionError, match="block 1 cannot be read"):
            s.downsample("a", 10)
        with pytest.warns(RuntimeWarning, match="left out block 1"):
            stamps, _ = s.scan(on_corrupt="skip")
        assert len(stamps) == n - 4096
        with pytest.warns(RuntimeWarning, match="left out block 1"):
            _, sampled = s.downsample("a", 10, on_corrupt="skip")
        assert np.isnan(sampled).any() and not np.isnan(sampled).all()
        assert s.value_at(9000).values.tolist() == [8999.0]
        assert s.scan(start=8193)[0].tolist() == list(range(8193, 9001))
