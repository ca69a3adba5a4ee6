"""Files read in place from object storage: fsspec's memory file system, and a
real S3-compatible server on 127.0.0.1 started by the fixture."""

from __future__ import annotations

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
