"""Files read in place from object storage: fsspec's memory file system, and a
real S3-compatible server on 127.0.0.1 started by the fixture."""

from __future__ import annotations

import os
import socket

import numpy as np
import pytest

import quorl

fsspec = pytest.importorskip("fsspec")

ROWS = 60 * 4096


@pytest.fixture(scope="module")
def local(tmp_path_factory):
    """A file of 60 blocks: a column stored exactly and one within a bound."""
    path = tmp_path_factory.mktemp("remote") / "f.qrl"
    i = np.arange(ROWS)
    with quorl.Writer(str(path), ["x", "y"], column_epsilon={"y": 0.01}) as w:
        w.write(i.astype(np.int64) * 10, np.stack([np.round(np.sin(i * 0.001) * 100, 2),
                                                   np.cos(i / 300.0)], axis=1))
    return str(path)


@pytest.fixture
def memory_url(local):
    fs = fsspec.filesystem("memory")
    with open(local, "rb") as f:
        fs.pipe("/bucket/f.qrl", f.read())
    yield "memory://bucket/f.qrl"
    fs.rm("/bucket/f.qrl")


QUERIES = [
    ("count", lambda r, **k: r.count(**k)),
    ("mean x", lambda r, **k: r.mean("x", **k)),
    ("sum y", lambda r, **k: r.sum("y", **k)),
    ("min x", lambda r, **k: r.min("x", **k)),
    ("max y", lambda r, **k: r.max("y", **k)),
    ("var x", lambda r, **k: r.var("x", **k)),
]


@pytest.mark.parametrize("row_order", [False, True])
def test_a_url_answers_as_the_local_file(local, memory_url, row_order):
    with quorl.open(local) as near, quorl.open(memory_url) as far:
        for name, q in QUERIES:
            for rng in ({}, {"start": 123_450, "end": 1_234_560}):
                kw = dict(rng, **({} if name == "count" else {"row_order": row_order}))
                a, b = q(near, **kw), q(far, **kw)
                assert float(a) == float(b), name
                if name != "count":
                    assert a.error_bound == b.error_bound and a.rows == b.rows, name
        ts_a, v_a = near.scan(["x", "y"], 200_000, 300_000)
        ts_b, v_b = far.scan(["x", "y"], 200_000, 300_000)
        np.testing.assert_array_equal(ts_a, ts_b)
        np.testing.assert_array_equal(v_a, v_b)
        assert far.info.size == near.info.size and far.info.rows == ROWS
        assert near.io == (0, 0)


def test_a_url_costs_its_index_and_the_blocks_a_query_cuts(memory_url, local):
    with quorl.open(memory_url) as r:
        assert r.io.requests == 2  # the tail with the index, then the head
        r.count(), r.mean("x"), r.max("y")  # whole blocks: from the index
        assert r.io.requests == 2
        r.mean("x", 410_000, 420_000)  # inside one block
        assert r.io.requests == 3
        before = r.io
        r.mean("x", row_order=True)  # every block, read ahead in few requests
        after = r.io
        assert after.requests - before.requests <= 8
        import os
        assert after.bytes - before.bytes <= 2 * os.path.getsize(local)


def test_inspect_and_verify_on_a_url(memory_url, local):
    info = quorl.inspect(memory_url)
    assert (info.rows, info.blocks, info.path) == (ROWS, 60, memory_url)
    rep = quorl.verify(memory_url)
    assert (rep.blocks, rep.blocks_verified, rep.blocks_corrupt) == (60, 60, 0)
    # A flipped byte in a block's bytes: counted, not raised.
    fs = fsspec.filesystem("memory")
    data = bytearray(fs.cat_file("/bucket/f.qrl"))
    data[len(data) // 2] ^= 0x10
    fs.pipe("/bucket/f.qrl", bytes(data))
    rep = quorl.verify(memory_url)
    assert rep.blocks_corrupt == 1


def test_failures_name_the_url(memory_url, local):
    with pytest.raises(quorl.NotFoundError, match="memory://bucket/none.qrl"):
        quorl.open("memory://bucket/none.qrl")
    with pytest.raises(quorl.ParameterError, match="storage_options"):
        quorl.open(local, storage_options={"anon": True})
    fsspec.filesystem("memory").pipe("/bucket/junk.qrl", b"not a quorl file at all" * 10)
    with pytest.raises(quorl.FormatError, match="memory://bucket/junk.qrl"):
        quorl.open("memory://bucket/junk.qrl")
    # Replaced by a shorter object while open: the reads that reach past its
    # end fail, naming the URL; the reader answers again once it is back.
    fs = fsspec.filesystem("memory")
    whole = fs.cat_file("/bucket/f.qrl")
    with quorl.open(memory_url) as r:
        fs.pipe("/bucket/f.qrl", whole[: len(whole) // 3])
        with pytest.raises(quorl.InputOutputError, match="memory://bucket/f.qrl.*short read"):
            r.mean("x", 1_800_000, 1_900_000)
        fs.pipe("/bucket/f.qrl", whole)
        assert float(r.mean("x", 1_800_000, 1_900_000)) == float(
            quorl.open(local).mean("x", 1_800_000, 1_900_000))


class Flaky:
    """cat_file failing with `exc` on its first `times` calls."""

    def __init__(self, fs, exc, times):
        self.fs, self.exc, self.left, self.calls = fs, exc, times, 0

    def __call__(self, path, start=None, end=None):
        self.calls += 1
        if self.left:
            self.left -= 1
            raise self.exc
        return self.fs.__class__.cat_file(self.fs, path, start=start, end=end)


@pytest.mark.parametrize("exc, times, ok, calls", [
    (ConnectionResetError("reset by peer"), 2, True, 3),  # transient: retried
    (TimeoutError("read timed out"), 9, False, 4),        # retried a bounded number of times
    (PermissionError("Access Denied"), 1, False, 1),      # refused: not retried
    (OSError("503 Slow Down"), 1, True, 2),               # a status worth another try
    (OSError("bad range at offset 5000"), 1, False, 1),   # a number that is no status
])
def test_transient_faults_are_retried_others_are_not(memory_url, monkeypatch, exc, times, ok,
                                                     calls):
    monkeypatch.setattr(quorl._remote, "FIRST_PAUSE", 0.001)
    with quorl.open(memory_url) as r:
        flaky = Flaky(r._source.fs, exc, times)
        monkeypatch.setattr(r._source.fs, "cat_file", flaky)
        if ok:
            assert r.mean("x", 410_000, 420_000).rows > 0
        else:
            with pytest.raises(quorl.InputOutputError, match="memory://bucket/f.qrl") as e:
                r.mean("x", 410_000, 420_000)
            assert e.value.__cause__ is exc
        assert flaky.calls == calls


def test_an_interrupt_during_a_read_stays_an_interrupt(memory_url, monkeypatch):
    with quorl.open(memory_url) as r:
        monkeypatch.setattr(r._source.fs, "cat_file", Flaky(r._source.fs, KeyboardInterrupt(), 1))
        with pytest.raises(KeyboardInterrupt):
            r.mean("x", 410_000, 420_000)


# --- a real S3-compatible server on 127.0.0.1 ----------------------------------------------

def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def s3():
    """A local S3 server (moto's), its bucket "data", and the options to reach it."""
    pytest.importorskip("s3fs")
    server_mod = pytest.importorskip("moto.server")
    port = _free_port()
    server = server_mod.ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    opts = {"endpoint_url": f"http://127.0.0.1:{port}", "key": "testing", "secret": "testing",
            "client_kwargs": {"region_name": "us-east-1"}}
    boto3 = pytest.importorskip("boto3")
    boto3.client("s3", endpoint_url=opts["endpoint_url"], aws_access_key_id="testing",
                 aws_secret_access_key="testing", region_name="us-east-1").create_bucket(
                     Bucket="data")
    fs = fsspec.filesystem("s3", **opts)
    yield fs, opts
    server.stop()


def test_an_object_in_s3_is_read_in_place(s3, local):
    fs, opts = s3
    fs.put(local, "data/series/f.qrl")
    url = "s3://data/series/f.qrl"
    with quorl.open(url, storage_options=opts) as r, quorl.open(local) as near:
        assert r.io.requests == 2
        assert float(r.mean("x")) == float(near.mean("x"))
        assert float(r.var("y", 50_000, 700_000, row_order=True)) == float(
            near.var("y", 50_000, 700_000, row_order=True))
    assert quorl.inspect(url, storage_options=opts).rows == ROWS
    with pytest.raises(quorl.NotFoundError, match="s3://data/series/missing.qrl"):
        quorl.open("s3://data/series/missing.qrl", storage_options=opts)


def test_an_unreachable_endpoint_is_an_input_output_error(local):
    pytest.importorskip("s3fs")
    opts = {"endpoint_url": f"http://127.0.0.1:{_free_port()}", "key": "k", "secret": "s",
            "config_kwargs": {"retries": {"max_attempts": 1}, "connect_timeout": 1}}
    with pytest.raises(quorl.InputOutputError, match="s3://data/f.qrl"):
        quorl.open("s3://data/f.qrl", storage_options=opts)


# --- published datasets ------------------------------------------------------------------

SEG = 65536


def _dataset(path, start, rows):
    i = np.arange(start, start + rows)
    with quorl.Dataset(str(path), ["x", "y"], segment_rows=SEG, mode="a") as d:
        d.write(i.astype(np.int64), np.stack([np.round(np.sin(i * 0.001) * 100, 2),
                                              i * 0.25], axis=1))


@pytest.fixture
def published(tmp_path):
    ds = tmp_path / "ds"
    _dataset(ds, 0, 4 * SEG + 1000)
    url = "memory://pub/ds"
    yield ds, url
    fs = fsspec.filesystem("memory")
    if fs.exists("/pub"):
        fs.rm("/pub", recursive=True)


def test_a_published_dataset_answers_as_the_local_one(published):
    ds, url = published
    report = quorl.publish(ds, url)
    assert len(report["uploaded"]) == 5 and report["rows"] == 4 * SEG + 1000
    with quorl.open(str(ds)) as near, quorl.open(url) as far:
        assert isinstance(far, quorl.PublishedReader)
        opened = far.io.requests
        assert opened <= 2 * 5  # each segment: its index, its head
        for name, q in QUERIES:
            for rng in ({}, {"start": 70_000, "end": 200_000}):
                assert float(q(near, **rng)) == float(q(far, **rng)), name
    with quorl.open(url) as far:
        opened = far.io.requests
        for q in (far.count, lambda: far.mean("x"), lambda: far.min("y"), lambda: far.max("x"),
                  lambda: far.sum("y")):
            q()  # whole blocks: from the indexes
        assert far.io.requests == opened
        far.mean("x", 70_000, 200_000)
        assert far.io.requests - opened <= 2  # the two blocks the range cuts
    assert quorl.inspect(url).rows == 4 * SEG + 1000
    assert quorl.verify(url).blocks_corrupt == 0
    # Nothing new: nothing uploaded.
    assert quorl.publish(ds, url)["uploaded"] == []


def test_a_publish_is_one_snapshot_and_drops_reach_the_bucket(published):
    ds, url = published
    quorl.publish(ds, url)
    before = quorl.open(url)
    _dataset(ds, 4 * SEG + 1000, 2 * SEG)
    with quorl.Dataset(str(ds), mode="a") as d:
        d.drop_before(SEG)
    report = quorl.publish(ds, url)
    assert report["deleted"] == ["segments/seg-0000000000000000.qrl"]
    assert all(n != "segments/seg-0000000000000000.qrl" for n in report["uploaded"])
    with quorl.open(url) as after, quorl.open(str(ds)) as near:
        sealed = sum(s.rows for s in quorl._dataset.segments(ds) if s.sealed)
        assert after.count() == sealed
        assert float(after.mean("y")) == float(near.mean("y", None, near.info.ts_max
                                                          if sealed == near.count() else
                                                          after.info.ts_max))
    # The reader opened before keeps its snapshot: it counts what it opened
    # with, and a query that needs the deleted segment's bytes says so.
    assert before.count() == 4 * SEG + 1000
    with pytest.raises(quorl.NotFoundError, match="seg-0000000000000000"):
        before.mean("x", 0, 1000)
    before.close()


@pytest.mark.parametrize("name", ["../elsewhere.qrl", "segments/../../x.qrl", "/abs.qrl",
                                  "s3://other/seg.qrl", "segments/"])
def test_manifest_names_stay_under_the_prefix(published, name):
    ds, url = published
    quorl.publish(ds, url)
    fs = fsspec.filesystem("memory")
    import json
    m = json.loads(fs.cat_file("/pub/ds/quorl-published.json"))
    m["segments"][0]["name"] = name
    fs.pipe("/pub/ds/quorl-published.json", json.dumps(m).encode())
    with pytest.raises(quorl.CorruptionError, match="outside the dataset"):
        quorl.open(url)


@pytest.mark.parametrize("replace", [
    lambda other, own: other,                      # another segment's bytes
    lambda other, own: own[:-1] + bytes([own[-1] ^ 1]),  # its own, one bit of the index changed
    lambda other, own: own[: len(own) // 2] + own[len(own) // 2:][::-1],  # same length, scrambled
])
def test_a_replaced_segment_is_refused(published, replace):
    ds, url = published
    quorl.publish(ds, url)
    fs = fsspec.filesystem("memory")
    own = fs.cat_file("/pub/ds/segments/seg-0000000000000001.qrl")
    other = fs.cat_file("/pub/ds/segments/seg-0000000000000002.qrl")
    fs.pipe("/pub/ds/segments/seg-0000000000000001.qrl", replace(other, own))
    with pytest.raises(quorl.CorruptionError,
                       match="seg-0000000000000001.qrl is not the one the manifest lists"):
        quorl.open(url)


def test_publish_and_read_a_dataset_in_s3(s3, tmp_path):
    fs, opts = s3
    ds = tmp_path / "ds"
    _dataset(ds, 0, 2 * SEG + 10)
    url = "s3://data/published/ds"
    quorl.publish(ds, url, storage_options=opts)
    with quorl.open(url, storage_options=opts) as far, quorl.open(str(ds)) as near:
        assert far.count() == near.count()
        assert float(far.var("x", 1000, 100_000, row_order=True)) == float(
            near.var("x", 1000, 100_000, row_order=True))
    from quorl import _cli
    assert _cli.main(["publish", str(ds), url, "--storage-option",
                      f"endpoint_url={opts['endpoint_url']}", "--storage-option", "key=testing",
                      "--storage-option", "secret=testing"]) == 0


def test_dask_reads_a_published_dataset_from_the_bucket(s3, tmp_path):
    qd = pytest.importorskip("quorl.dask")
    distributed = pytest.importorskip("distributed")
    import pandas as pd

    fs, opts = s3
    ds = tmp_path / "ds"
    _dataset(ds, 0, 3 * SEG + 500)
    url = "s3://data/dask/ds"
    quorl.publish(ds, url, storage_options=opts)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as lc, distributed.Client(lc) as client:
        for how, col in (("count", None), ("mean", "x"), ("min", "y"), ("max", "x"),
                         ("sum", "y"), ("var", "x")):
            far = qd.aggregate(url, how, col, storage_options=opts, scheduler=client)
            near = qd.aggregate(str(ds), how, col, scheduler=client)
            assert float(far) == float(near), how
        got = qd.read_dataset(url, storage_options=opts, start=50_000).compute(scheduler=client)
        with quorl.open(str(ds)) as r:
            pd.testing.assert_frame_equal(got, r.to_pandas(start=50_000))
        far = qd.resample(url, "x", 10_000, storage_options=opts, scheduler=client)
        near = qd.resample(str(ds), "x", 10_000, scheduler=client)
        pd.testing.assert_frame_equal(far, near)


def test_a_dataset_publishes_as_its_segments_seal(tmp_path):
    url = "memory://live/ds"
    fs = fsspec.filesystem("memory")
    i = np.arange(3 * SEG, dtype=np.int64)
    with quorl.Dataset(str(tmp_path / "ds"), ["x"], segment_rows=SEG, publish_to=url) as d:
        d.write(i[:SEG + 10], i[:SEG + 10] * 0.5)
        d.commit()  # the first segment sealed: published
        assert quorl.open(url).count() == SEG
        d.write(i[SEG + 10:], i[SEG + 10:] * 0.5)
    assert quorl.open(url).count() == 3 * SEG  # closing sealed and published the rest
    assert len(fs.ls("/live/ds/segments")) == 3
    with pytest.raises(quorl.ParameterError, match="publish_to must be a URL"):
        quorl.Dataset(str(tmp_path / "other"), ["x"], publish_to="/not/a/url")
    fs.rm("/live", recursive=True)


def test_a_failed_publish_says_the_rows_are_committed_and_is_tried_again(tmp_path,
                                                                        monkeypatch):
    url = "memory://flaky/ds"
    real, calls = quorl._publish.publish, []

    def publish(*args, **kw):
        calls.append(1)
        if len(calls) == 1:
            raise quorl.InputOutputError("the network is down")
        return real(*args, **kw)

    monkeypatch.setattr(quorl._publish, "publish", publish)
    i = np.arange(2 * SEG, dtype=np.int64)
    with quorl.Dataset(str(tmp_path / "ds"), ["x"], segment_rows=SEG, publish_to=url) as d:
        d.write(i[:SEG + 10], i[:SEG + 10] * 0.5)
        with pytest.raises(quorl.InputOutputError, match="rows are committed.*network is down"):
            d.commit()
        d.commit()  # tried again
        assert quorl.open(url).count() == SEG
    with quorl.open(str(tmp_path / "ds")) as r:
        assert r.count() == SEG + 10  # nothing lost, nothing twice
    fsspec.filesystem("memory").rm("/flaky", recursive=True)


def test_a_published_dataset_gives_back_its_time(tmp_path):
    ds = tmp_path / "ds"
    when = np.datetime64("2024-03-01T00:00:00", "ns") + np.arange(1000) * np.timedelta64(1, "s")
    with quorl.Dataset(str(ds), ["x"], tz="Europe/Paris", time_unit="ns") as d:
        d.write(when, np.arange(1000.0))
    quorl.publish(ds, "memory://time/ds")
    with quorl.open("memory://time/ds") as far, quorl.open(str(ds)) as near:
        assert far.time_kind == near.time_kind
        assert str(far.to_pandas().index.dtype) == "datetime64[ns, Europe/Paris]"
        assert float(far["2024-03-01 01:00:00":"2024-03-01 01:05:00"].mean("x")) == float(
            near["2024-03-01 01:00:00":"2024-03-01 01:05:00"].mean("x"))
    fsspec.filesystem("memory").rm("/time", recursive=True)


def test_the_command_reads_a_url(s3, local, monkeypatch, capsys):
    fs, opts = s3
    fs.put(local, "data/cli/f.qrl")
    for name, value in (("AWS_ENDPOINT_URL", opts["endpoint_url"]),
                        ("AWS_ACCESS_KEY_ID", "testing"), ("AWS_SECRET_ACCESS_KEY", "testing"),
                        ("AWS_DEFAULT_REGION", "us-east-1")):
        monkeypatch.setenv(name, value)
    from quorl import _cli
    url = "s3://data/cli/f.qrl"
    for argv in (["info", url], ["stats", url, "-c", "x"], ["verify", url],
                 ["cat", url, "--start", "1000", "--end", "1100", "-c", "y"]):
        assert _cli.main(argv) == 0, argv
    out = capsys.readouterr().out
    assert f"{ROWS:,}" in out and "1100" in out


@pytest.mark.parametrize("change, error", [
    (lambda m: b"{not json", quorl.CorruptionError),
    (lambda m: {**m, "format": "something else"}, quorl.CorruptionError),
    (lambda m: {**m, "version": 2}, quorl.VersionError),
    (lambda m: {**m, "segments": "all of them"}, quorl.CorruptionError),
    (lambda m: {**m, "segments": [{**m["segments"][0], "rows": True}]}, quorl.CorruptionError),
    (lambda m: {**m, "segments": [{**m["segments"][0], "bytes": -1}]}, quorl.CorruptionError),
    (lambda m: {**m, "segments": [{**m["segments"][0], "index_crc": 2**32}]},
     quorl.CorruptionError),
    (lambda m: {**m, "segments": [{k: v for k, v in m["segments"][0].items() if k != "ts_max"}]},
     quorl.CorruptionError),
    (lambda m: {**m, "segments": [{**m["segments"][0], "rows": 5}]}, quorl.CorruptionError),
    (lambda m: {**m, "segments": m["segments"][::-1]}, quorl.CorruptionError),  # time goes back
])
def test_a_malformed_manifest_is_refused(published, change, error):
    import json
    ds, url = published
    quorl.publish(ds, url)
    fs = fsspec.filesystem("memory")
    m = json.loads(fs.cat_file("/pub/ds/quorl-published.json"))
    new = change(m)
    fs.pipe("/pub/ds/quorl-published.json",
            new if isinstance(new, bytes) else json.dumps(new).encode())
    with pytest.raises(error, match="memory://pub/ds"):
        quorl.open(url)


def test_publish_to_a_local_directory_and_never_into_the_dataset(tmp_path):
    ds = tmp_path / "ds"
    _dataset(ds, 0, SEG + 5)
    url = "file://" + str(tmp_path / "published")
    quorl.publish(ds, url)  # the directories are made
    # The manifest was written beside itself and renamed into place.
    assert sorted(os.listdir(tmp_path / "published")) == ["quorl-published.json", "segments"]
    with quorl.open(url) as far, quorl.open(str(ds)) as near:
        assert far.count() == near.count()
    before = sorted(os.listdir(ds))
    for inside in (str(ds), str(ds / "sub")):
        with pytest.raises(quorl.ParameterError, match="into itself"):
            quorl.publish(ds, "file://" + inside)
    assert sorted(os.listdir(ds)) == before
