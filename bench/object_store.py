"""A dataset in object storage, read in place: quorl beside Parquet (zstd).

The rows of bench/dask_bench.py (N x 4 columns, default 50,000,000; the same
local copies in --dir, reused when there) go to an S3-compatible server on
127.0.0.1 (moto's, started here as a separate process): the quorl dataset by
``quorl.publish``, the Parquet files (one per segment) by upload. Then, each
from the bucket:

- open and a full-range count, mean, min and max of one column;
- a one-hour mean (requests counted after the open);
- a 1,000-bucket mean;
- a full scan of every column;
- Dask: ``quorl.dask.aggregate`` against ``dask.dataframe.read_parquet``
  on a two-worker LocalCluster (and quorl's answer against the local copy's).

Parquet is read with pyarrow's own S3 file system (the times) and through
fsspec's s3fs (the requests and bytes, counted at s3fs's one call into the
S3 client, for both readers). Times are the best of three runs.

    python3 bench/object_store.py [--rows N] [--dir DIR] [--out FILE]
"""

from __future__ import annotations

import argparse
import os
import socket
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

import quorl

sys.path.insert(0, os.path.dirname(__file__))
from dask_bench import _best, _make  # noqa: E402 - the shared rows and timing

BUCKET = "bench"


class Counts:
    """Requests and bytes of every S3 call s3fs makes (GET bodies counted by
    their length), however the call was reached."""

    def __init__(self) -> None:
        self.requests = 0
        self.bytes = 0

    def install(self) -> None:
        import s3fs

        real = s3fs.S3FileSystem._call_s3
        counts = self

        async def counting(fs: Any, method: str, *args: Any, **kwargs: Any) -> Any:
            out = await real(fs, method, *args, **kwargs)
            counts.requests += 1
            if method == "get_object" and isinstance(out, dict):
                counts.bytes += int(out.get("ContentLength", 0))
            return out

        s3fs.S3FileSystem._call_s3 = counting

    def take(self) -> tuple[int, int]:
        out = (self.requests, self.bytes)
        self.requests = self.bytes = 0
        return out


def _port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _server() -> tuple[subprocess.Popen[bytes], str]:
    port = _port()
    proc = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, url
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit("moto_server did not start")


def _fmt_s(s: float) -> str:
    return f"{s * 1e3:,.1f} ms" if s < 10 else f"{s:,.1f} s"


def _fmt_b(n: int) -> str:
    for unit, k in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= k:
            return f"{n / k:,.1f} {unit}"
    return f"{n} B"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int,
                    default=int(os.environ.get("QUORL_DASK_BENCH_ROWS", 50_000_000)))
    ap.add_argument("--dir", default="/tmp/quorl-dask-bench")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__),
                                                  "object_store_results.md"))
    args = ap.parse_args()
    import boto3
    import fsspec
    import pyarrow.compute as pc
    import pyarrow.dataset as pads
    import pyarrow.fs as pafs

    dataset = os.path.join(args.dir, "ds")
    parquet = os.path.join(args.dir, "parquet")
    _make(dataset, parquet, args.rows)
    proc, endpoint = _server()
    counts = Counts()
    counts.install()
    try:
        opts = {"endpoint_url": endpoint, "key": "bench", "secret": "bench",
                "client_kwargs": {"region_name": "us-east-1"}}
        boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="bench",
                     aws_secret_access_key="bench", region_name="us-east-1").create_bucket(
                         Bucket=BUCKET)
        fs = fsspec.filesystem("s3", **opts)
        url = f"s3://{BUCKET}/quorl"
        t = time.perf_counter()
        quorl.publish(dataset, url, storage_options=opts)
        publish_s = time.perf_counter() - t
        t = time.perf_counter()
        fs.put(parquet + "/", f"{BUCKET}/parquet/", recursive=True)
        upload_s = time.perf_counter() - t
        q_bytes = sum(int(o["size"]) for o in fs.ls(f"{BUCKET}/quorl/segments", detail=True))
        p_bytes = sum(int(o["size"]) for o in fs.ls(f"{BUCKET}/parquet", detail=True))
        counts.take()
        native = pafs.S3FileSystem(endpoint_override=endpoint, scheme="http", access_key="bench",
                                   secret_key="bench", region="us-east-1")
        with quorl.open(dataset) as local:
            t0, t1 = local.info.ts_min, local.info.ts_max
        hour = (t0 + (t1 - t0) // 2, t0 + (t1 - t0) // 2 + 3_599_000_000_000)
        width = (t1 - t0) // 1000 + 1

        def pq(fsys: Any) -> Any:
            return pads.dataset(f"{BUCKET}/parquet", filesystem=fsys, format="parquet")

        rows: list[tuple[str, float, int, int, float, int, int]] = []

        def measure(name: str, q: Callable[[], Any], p: Callable[[Any], Any],
                    check: Callable[[Any, Any], None]) -> None:
            q_s, q_out = _best(q)
            counts.take()
            q()  # counted once, through s3fs
            q_req, q_got = counts.take()
            p_s, p_out = _best(lambda: p(native))
            counts.take()
            p(fs)
            p_req, p_got = counts.take()
            check(q_out, p_out)
            rows.append((name, q_s, q_req, q_got, p_s, p_req, p_got))

        def q_full() -> Any:
            with quorl.open(url, storage_options=opts) as r:
                return r.count(), r.mean("temp").value, r.min("temp").value, r.max("temp").value

        def p_full(fsys: Any) -> Any:
            col = pq(fsys).to_table(columns=["temp"]).column("temp")
            mm = pc.min_max(col)
            return len(col), pc.mean(col).as_py(), mm["min"].as_py(), mm["max"].as_py()

        def near(a: Any, b: Any) -> None:
            assert a[0] == b[0], (a, b)
            for x, y in zip(a[1:], b[1:], strict=True):
                assert abs(x - y) <= 0.01 + 1e-9 * abs(y), (a, b)

        measure("open + full-range count, mean, min, max", q_full, p_full, near)

        def q_hour() -> Any:
            with quorl.open(url, storage_options=opts) as r:
                before = r.io
                v = r.mean("temp", hour[0], hour[1]).value
                after = r.io
            return (after.requests - before.requests, after.bytes - before.bytes, v)

        def p_hour(fsys: Any) -> Any:
            d = pq(fsys)
            ts = pads.field("timestamp")
            lo, hi = (np.datetime64(int(h), "ns") for h in hour)
            return pc.mean(d.to_table(columns=["temp"], filter=(ts >= lo) & (ts <= hi))
                           .column("temp")).as_py()

        def hour_check(a: Any, b: Any) -> None:
            assert abs(a[2] - b) <= 0.01 + 1e-9, (a, b)

        q_s, q_out = _best(q_hour)
        p_s, p_out = _best(lambda: p_hour(native))
        counts.take()
        q_hour()
        q_all = counts.take()
        p_hour(fs)
        p_req, p_got = counts.take()
        hour_check(q_out, p_out)
        rows.append(("one-hour mean (requests after the open)", q_s, q_out[0], q_out[1], p_s,
                     p_req, p_got))

        def q_buckets() -> Any:
            with quorl.open(url, storage_options=opts) as r:
                return r.resample("temp", width, how="mean", origin=t0)

        def p_buckets(fsys: Any) -> Any:
            tab = pq(fsys).to_table(columns=["timestamp", "temp"])
            ts = tab.column("timestamp").to_numpy().astype(np.int64)
            v = tab.column("temp").to_numpy()
            k = (ts - t0) // width
            return np.bincount(k, v, minlength=1000) / np.maximum(
                np.bincount(k, minlength=1000), 1)

        def buckets_check(a: Any, b: Any) -> None:
            got = np.asarray(a["mean"], dtype=float)
            assert np.allclose(got, b[: len(got)], atol=0.011), "buckets differ"

        measure("1,000-bucket mean", q_buckets, p_buckets, buckets_check)

        def q_scan() -> Any:
            with quorl.open(url, storage_options=opts) as r:
                ts, v = r.scan()
                return len(ts)

        def p_scan(fsys: Any) -> Any:
            return pq(fsys).to_table().num_rows

        measure("full scan, every column", q_scan, p_scan,
                lambda a, b: None if a == b else (_ for _ in ()).throw(AssertionError((a, b))))

        dask_line = _dask(url, dataset, opts)
    finally:
        proc.terminate()
        proc.wait()
    total = q_bytes
    lines = [
        "## A dataset in object storage, read in place",
        "",
        f"`bench/object_store.py`: {args.rows:,} rows x 4 columns at 1 s "
        f"(bench/dask_bench.py's rows) on a local S3 server (moto, 127.0.0.1): quorl "
        f"published ({_fmt_b(q_bytes)} in {publish_s:.1f} s), Parquet zstd one file a "
        f"segment ({_fmt_b(p_bytes)}, uploaded in {upload_s:.1f} s). quorl read with "
        f"`quorl.open(url)`; Parquet with pyarrow's S3 file system (times) and through s3fs "
        f"(requests and bytes). Best of 3.",
        "",
        "| query | quorl time | quorl requests | quorl bytes | Parquet time | Parquet requests "
        "| Parquet bytes | bytes quorl/Parquet | quorl share of its data |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for name, q_s, q_req, q_got, p_s, p_req, p_got in rows:
        lines.append(f"| {name} | {_fmt_s(q_s)} | {q_req} | {_fmt_b(q_got)} | {_fmt_s(p_s)} | "
                     f"{p_req} | {_fmt_b(p_got)} | {q_got / max(p_got, 1):.4f} | "
                     f"{100 * q_got / total:.3f} % |")
    lines += ["", f"One-hour mean, all requests of open and query: {q_all[0]} "
                  f"({_fmt_b(q_all[1])}).", "", dask_line, ""]
    text = "\n".join(lines)
    print(text)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)


def _dask(url: str, dataset: str, opts: dict[str, Any]) -> str:
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    import quorl.dask as qd

    parquet_url = url.replace("/quorl", "/parquet")
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as lc, Client(lc) as client:
        far = qd.aggregate(url, "mean", "temp", storage_options=opts, scheduler=client)
        near = qd.aggregate(dataset, "mean", "temp", scheduler=client)
        assert far.value == near.value and far.error_bound == near.error_bound, (far, near)
        q_s, _ = _best(lambda: qd.aggregate(url, "mean", "temp", storage_options=opts,
                                            scheduler=client))
        p_s, p = _best(lambda: dd.read_parquet(parquet_url, storage_options=opts)["temp"]
                       .mean().compute(scheduler=client))
        assert abs(p - far.value) <= far.error_bound + 1e-9, (p, far)
    return (f"Dask, two workers: full-range mean from the bucket {_fmt_s(q_s)} "
            f"(quorl.dask.aggregate; equal to the local copy's answer, bit for bit) against "
            f"{_fmt_s(p_s)} (dask.dataframe.read_parquet), {p_s / q_s:,.0f}x.")


if __name__ == "__main__":
    main()
