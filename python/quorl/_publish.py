"""Datasets published to object storage, and read in place from there.

Writing stays local (a dataset's log needs fsync). :func:`publish` uploads
the sealed segments a bucket lacks, then one manifest object naming exactly
the segments of this snapshot, with what each holds; readers of the URL read
the manifest, never a listing, so they see one consistent snapshot while a
publish runs. Segments the new manifest no longer names (dropped locally
with ``drop_before``) are deleted after it is written. docs/published-datasets.md
gives the layout.
"""

from __future__ import annotations

import json
import os
import re
from typing import Any

from . import _dataset
from ._convert import PathLike, display_path, encode_path
from ._errors import Error, error_for, library_error
from ._info import VerifyReport
from ._quorl_cffi import ffi, lib
from ._reader import Reader
from ._remote import Source, is_url, open_fs, remote_error
from ._time import PLAIN, parse_text, resolve

__all__ = ["MANIFEST", "PublishReport", "PublishedReader", "is_published", "open_url", "publish",
           "verify_url"]

MANIFEST = "quorl-published.json"
FORMAT = "quorl published dataset"
VERSION = 1
SEGMENT_DIR = "segments"
# What a segment's name in a manifest may be: one file under segments/.
_SEGMENT_NAME = re.compile(r"segments/[A-Za-z0-9][A-Za-z0-9._-]{0,127}")


def _join(prefix: str, name: str) -> str:
    return prefix.rstrip("/") + "/" + name


def _corrupt(url: str, why: str) -> Error:
    return error_for(lib.QUORL_ERR_CORRUPT, f"the manifest of {url!r} {why}")


def read_manifest(fs: Any, prefix: str, url: str) -> dict[str, Any] | None:
    """The manifest under ``prefix``, checked; None when there is none."""
    try:
        raw = fs.cat_file(_join(prefix, MANIFEST))
    except FileNotFoundError:
        return None
    except Exception as exc:  # noqa: BLE001 - every failure becomes a typed error
        raise remote_error(url, "cannot read the manifest of", exc) from exc
    try:
        m = json.loads(raw)
    except (UnicodeDecodeError, ValueError) as exc:
        raise _corrupt(url, f"is not JSON: {exc}") from exc
    if not isinstance(m, dict) or m.get("format") != FORMAT:
        raise _corrupt(url, "is not a quorl manifest")
    if m.get("version") != VERSION:
        raise error_for(lib.QUORL_ERR_VERSION,
                        f"the manifest of {url!r} has version {m.get('version')!r}; this "
                        f"library reads version {VERSION}")
    segs = m.get("segments")
    if not isinstance(segs, list):
        raise _corrupt(url, "lists no segments")
    fields = {"name": str, "bytes": int, "rows": int, "ts_min": int, "ts_max": int,
              "index_crc": int, "index_bytes": int}
    for s in segs:
        if not isinstance(s, dict) or any(not isinstance(s.get(k), t) or isinstance(s.get(k), bool)
                                          for k, t in fields.items()):
            raise _corrupt(url, f"has a malformed segment entry: {s!r}")
        # Names stay under the dataset's prefix: no other bucket, no "..", no
        # absolute path.
        if not _SEGMENT_NAME.fullmatch(s["name"]) or ".." in s["name"]:
            raise _corrupt(url, f"names an object outside the dataset: {s['name']!r}")
        if (s["bytes"] < 0 or s["rows"] < 0 or not 0 <= s["index_crc"] < 2**32
                or not 0 <= s["index_bytes"] <= s["bytes"]):
            raise _corrupt(url, f"has a malformed segment entry: {s!r}")
    return m


def is_published(url: str, storage_options: dict[str, Any] | None = None) -> bool:
    """Whether ``url`` is the prefix of a published dataset (holds its manifest)."""
    fs, prefix = open_fs(url, storage_options)
    try:
        return bool(fs.exists(_join(prefix, MANIFEST)))
    except Exception as exc:  # noqa: BLE001
        raise remote_error(url, "cannot reach", exc) from exc


class PublishedReader(Reader):
    """A :class:`Reader` over a dataset published to object storage: the
    segments its manifest names when it opens, each read in place (its index
    at open, then only the blocks queries load). ``manifest`` is the manifest
    read; ``io`` counts every segment's requests."""

    def __init__(self, url: str, storage_options: dict[str, Any] | None = None,
                 manifest: dict[str, Any] | None = None, *, time_unit: str | None = None,
                 tz: str | None = None) -> None:
        from ._handle import Handle
        Handle.__init__(self)
        fs, prefix = open_fs(url, storage_options)
        m = manifest if manifest is not None else read_manifest(fs, prefix, url)
        if m is None:
            raise error_for(lib.QUORL_ERR_NOTFOUND, f"no published dataset at {url!r} "
                            f"(no {MANIFEST} under it)")
        self.manifest = m
        segs = m["segments"]
        if not segs:
            raise error_for(lib.QUORL_ERR_NOTFOUND,
                            f"the dataset published at {url!r} holds no segment yet")
        self._sources = [Source(_join(url, s["name"]), fs=fs, path=_join(prefix, s["name"]),
                                size=s["bytes"], tail=s["index_bytes"]) for s in segs]
        entries = ffi.new("quorl_published_segment_t[]", len(segs))
        names = [ffi.new("char[]", _join(url, s["name"]).encode()) for s in segs]
        for e, s, src, name in zip(entries, segs, self._sources, names, strict=True):
            e.source = src.struct[0]
            e.name = name
            e.rows, e.ts_min, e.ts_max, e.index_crc = (s["rows"], s["ts_min"], s["ts_max"],
                                                       s["index_crc"])
        handle = lib.quorl_dataset_reader_open_sources(entries, len(segs))
        if handle == ffi.NULL:
            exc = library_error(what=f"cannot open the published dataset {url!r}")
            for src in self._sources:
                if src.failure is not None:
                    raise src.take_failure(exc)
            raise exc
        self._setup(handle, url, url)
        try:
            recorded = parse_text((m.get("meta") or {}).get("timestamps"))
            self._time = resolve(recorded, time_unit, tz, repr(url)) or PLAIN
        except Exception:
            self._close()
            raise

    def _file_size(self) -> int:
        return sum(int(s["bytes"]) for s in self.manifest["segments"])

    def _fail(self, status: int, what: str, column: str | None = None,
              reason: str | None = None) -> Error:
        exc = Reader._fail(self, status, what, column, reason)
        for src in self._sources:
            if src.failure is not None:
                return src.take_failure(exc)
        return exc

    def _verify(self) -> Any:
        raise error_for(lib.QUORL_ERR_PARAM, "verify a published dataset with quorl.verify(url)")

    def __repr__(self) -> str:
        return super().__repr__().replace("<quorl.Reader", "<quorl.Reader published", 1)


class PublishReport(dict[str, Any]):
    """What a publish did: ``uploaded`` and ``deleted`` segment names, the
    ``segments`` of the new manifest, and its ``rows``."""


def publish(local_dir: PathLike, url: str,
            storage_options: dict[str, Any] | None = None) -> PublishReport:
    """Upload the sealed segments of the dataset at ``local_dir`` that the
    bucket lacks, then the manifest naming exactly this snapshot's segments,
    then delete the objects of segments the new manifest no longer names.

    Rows not yet in a sealed segment (the open segment, the log) are not
    published: they go with the next publish after their segment seals.
    """
    if not is_url(url):
        raise error_for(lib.QUORL_ERR_PARAM, f"publish needs a URL (s3://..., memory://...), "
                        f"not {url!r}")
    shown = display_path(local_dir)
    if not _dataset.is_dataset(shown):
        raise error_for(lib.QUORL_ERR_PARAM, f"no dataset at {shown!r} to publish")
    fs, prefix = open_fs(url, storage_options)
    _not_into_itself(fs, prefix, shown, url)
    old = read_manifest(fs, prefix, url)
    try:  # a file system with directories (file://) needs them made; buckets ignore it
        fs.makedirs(_join(prefix, SEGMENT_DIR), exist_ok=True)
    except Exception as exc:  # noqa: BLE001
        raise remote_error(url, "cannot prepare", exc) from exc
    have = {s["name"]: s for s in (old or {}).get("segments", [])}
    entries: list[dict[str, Any]] = []
    uploaded: list[str] = []
    for seg in _dataset.segments(local_dir):
        if not seg.sealed:
            continue
        local = os.path.join(shown, seg.name)
        crc, tail = ffi.new("uint32_t *"), ffi.new("uint64_t *")
        status = lib.quorl_file_index_crc(encode_path(local), crc, tail)
        if status != lib.QUORL_OK:
            raise library_error(status, f"cannot publish {local!r}", path=local)
        name = f"{SEGMENT_DIR}/{seg.name}"
        entry: dict[str, Any] = {"name": name, "bytes": seg.size, "rows": seg.rows,
                 "ts_min": seg.ts_min, "ts_max": seg.ts_max, "index_crc": int(crc[0]),
                 "index_bytes": int(tail[0])}
        target = _join(prefix, name)
        try:
            if have.get(name) != entry or not _same_size(fs, target, seg.size):
                fs.put_file(local, target)
                uploaded.append(name)
        except Exception as exc:  # noqa: BLE001
            raise remote_error(_join(url, name), "cannot upload", exc) from exc
        entries.append(entry)
    generation = int((old or {}).get("generation", 0)) + 1
    manifest = {"format": FORMAT, "version": VERSION,
                "generation": generation,
                "columns": [c.name for c in _dataset.inspect_dataset(local_dir).columns],
                "meta": _dataset._user_meta(shown), "segments": entries}
    try:
        _put_whole(fs, _join(prefix, MANIFEST), json.dumps(manifest, indent=1).encode())
    except Exception as exc:  # noqa: BLE001
        raise remote_error(url, "cannot write the manifest of", exc) from exc
    keep = {str(e["name"]) for e in entries}
    deleted: list[str] = []
    for name in sorted(set(have) - keep):
        try:
            fs.rm_file(_join(prefix, name))
        except FileNotFoundError:
            pass
        except Exception as exc:  # noqa: BLE001
            raise remote_error(_join(url, name), "cannot delete", exc) from exc
        deleted.append(name)
    return PublishReport(uploaded=uploaded, deleted=deleted, segments=[e["name"] for e in entries],
                         rows=sum(int(e["rows"]) for e in entries), generation=generation)


def _local(fs: Any) -> bool:
    """Whether ``fs`` is the local disk (files written in place, not objects)."""
    return "file" in (fs.protocol if isinstance(fs.protocol, tuple) else (fs.protocol,))


def _put_whole(fs: Any, path: str, data: bytes) -> None:
    """Writes ``data`` at ``path`` so that a reader sees the old bytes or the
    new, never part of them: an object store replaces an object whole, a file
    on disk is written beside it and renamed over it."""
    if not _local(fs):
        fs.pipe_file(path, data)
        return
    tmp = f"{path}.tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def _not_into_itself(fs: Any, prefix: str, local: str, url: str) -> None:
    """Refuses a URL on the local disk at or under the dataset itself: its
    objects would land among the dataset's own files."""
    if not _local(fs):
        return
    target = os.path.realpath(prefix)
    here = os.path.realpath(local)
    if target == here or target.startswith(here + os.sep):
        raise error_for(lib.QUORL_ERR_PARAM, f"cannot publish {local!r} into itself ({url!r})")


def _same_size(fs: Any, path: str, size: int) -> bool:
    try:
        return int(fs.info(path)["size"]) == size
    except FileNotFoundError:
        return False


def open_url(url: str, storage_options: dict[str, Any] | None = None, *,
             time_unit: str | None = None, tz: str | None = None) -> Reader:
    """A reader of the object at ``url``, or of the dataset published under it."""
    fs, prefix = open_fs(url, storage_options)
    manifest = read_manifest(fs, prefix, url)
    if manifest is not None:
        return PublishedReader(url, storage_options, manifest, time_unit=time_unit, tz=tz)
    return Reader(url, storage_options, time_unit=time_unit, tz=tz)


def verify_url(url: str, storage_options: dict[str, Any] | None = None) -> VerifyReport:
    """Every block of the object at ``url``, or of every segment published
    under it, read once and checked; corrupt blocks are counted, not raised."""
    fs, prefix = open_fs(url, storage_options)
    manifest = read_manifest(fs, prefix, url)
    if manifest is None:
        with Reader(url, storage_options) as r:
            return r._verify()
    blocks = verified = corrupt = 0
    for s in manifest["segments"]:
        src = Source(_join(url, s["name"]), fs=fs, path=_join(prefix, s["name"]), size=s["bytes"])
        with Reader(src) as r:
            rep = r._verify()
        blocks, verified, corrupt = (blocks + rep.blocks, verified + rep.blocks_verified,
                                     corrupt + rep.blocks_corrupt)
    return VerifyReport(url, blocks, verified, corrupt)
