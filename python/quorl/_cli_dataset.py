"""What the ``quorl`` command does with datasets: the lines ``info`` adds,
``recover``, and the directory an ``import`` writes and then puts in place."""

from __future__ import annotations

import argparse
import fcntl
import json
import os
import shutil
import sys
import tempfile
from typing import Any

import quorl

from ._dataset import META_NAME, _foreign_files, is_dataset
from ._errors import error_for, last_error
from ._quorl_cffi import lib


class ImportTooLong(Exception):
    """The input holds more rows than one file takes: import into a dataset."""


def info_lines(info: quorl.FileInfo) -> list[list[str]]:
    """The rows ``quorl info`` adds for a dataset (none for a file)."""
    if not isinstance(info, quorl.DatasetInfo):
        return []
    sealed = sum(s.sealed for s in info.segments)
    lines = [["segments", f"{len(info.segments)} ({sealed} sealed)"],
             ["log rows", f"{info.log_rows:,}"],
             ["segment rows", f"{info.segment_rows:,}"]]
    if info.segment_span:
        lines.append(["segment span", f"{info.segment_span} from {info.segment_origin}"])
    if info.time_unit:
        lines.append(["time unit", f"{info.time_unit} since 1970"])
    for s in info.segments:  # one line a segment
        state = "" if s.sealed else ", being written"
        lines.append([f"  {s.name}", f"{s.rows:,} rows in {s.blocks} blocks, time "
                                     f"{s.ts_min} .. {s.ts_max}, {s.size:,} bytes{state}"])
    return lines


def segment_verify_lines(path: str) -> list[str]:
    """One line a sealed segment of a dataset: its blocks checked alone; or,
    for a dataset that does not open (a missing or unlisted segment, a damaged
    log...), the one line saying why."""
    try:
        info = quorl.inspect(path)
    except quorl.Error:
        return [f"  {last_error()}"]
    if not isinstance(info, quorl.DatasetInfo):
        return []
    out = []
    for s in info.segments:
        if not s.sealed:
            continue
        try:
            r = quorl.verify(os.path.join(path, s.name))
            out.append(f"  {s.name}: {r.blocks} blocks, {r.blocks_verified} verified, "
                       f"{r.blocks_corrupt} corrupt")
        except quorl.Error as e:
            out.append(f"  {s.name}: {e}")
    return out


def recover_arguments(c: argparse.ArgumentParser) -> None:
    """The arguments of ``quorl recover``."""
    c.add_argument("path", metavar="FILE_OR_DIR")
    c.add_argument("--drop-damaged", action="store_true",
                   help="for a dataset: drop committed rows that are damaged (a log record "
                        "with records after it, blocks of the open segment cut off, a listed "
                        "segment gone) and say so; without it recovery refuses and changes "
                        "nothing")


def cmd_recover(args: argparse.Namespace) -> int:
    report = quorl.recover(args.path, drop_damaged=args.drop_damaged)
    kind = "dataset" if report.dataset else "file"
    print(f"{report.path}: {kind} recovered, {report.blocks} blocks and {report.rows:,} "
          f"rows kept")
    if report.rows_dropped or report.log_bytes_dropped:
        span = report.dropped_range
        where = f" with timestamps {span[0]} .. {span[1]}" if span else ""
        print(f"{report.path}: {report.rows_dropped:,} damaged committed rows dropped{where}"
              + (f", and {report.log_bytes_dropped:,} bytes of the log whose rows could not "
                 f"be counted" if report.log_bytes_dropped else ""))
    return 0


def publish_arguments(c: argparse.ArgumentParser) -> None:
    """The arguments of ``quorl publish``."""
    c.add_argument("dir", metavar="DIR", help="the local dataset")
    c.add_argument("url", metavar="URL", help="where to publish it (s3://bucket/prefix, ...)")
    c.add_argument("--storage-option", action="append", default=[], metavar="KEY=VALUE",
                   type=storage_option,
                   help="an option of the URL's file system (repeatable; a value is read as "
                        "JSON when it parses, else as text), e.g. endpoint_url=http://...")


def storage_option(pair: str) -> tuple[str, Any]:
    """One KEY=VALUE of --storage-option; the value is JSON when it parses."""
    key, sep, value = pair.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"wants KEY=VALUE, not {pair!r}")
    try:
        return key, json.loads(value)
    except ValueError:
        return key, value


def cmd_publish(args: argparse.Namespace) -> int:
    report = quorl.publish(args.dir, args.url, storage_options=dict(args.storage_option) or None)
    print(f"{args.url}: {len(report['segments'])} segments and {report['rows']:,} rows "
          f"published ({len(report['uploaded'])} uploaded, {len(report['deleted'])} deleted)")
    return 0


def tree_size(path: str) -> int:
    """Bytes of a file, or of the files of a directory."""
    if not os.path.isdir(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path)
               if os.path.isfile(os.path.join(path, n)))


class replacing_dataset:
    """A temporary directory beside ``target`` that becomes the dataset at
    ``target`` on success (replacing a file, or a dataset no writer holds)
    and is removed on failure. A directory that is not a dataset is never
    replaced."""

    def __init__(self, target: str) -> None:
        self.target = target

    def _check(self) -> None:
        t = self.target
        if os.path.isdir(t) and os.listdir(t) and not is_dataset(t):
            raise error_for(lib.QUORL_ERR_IO, f"{t} is a directory and not a quorl dataset: "
                                              f"not replacing it")
        if is_dataset(t) and _foreign_files(t):
            raise error_for(lib.QUORL_ERR_IO, f"{t} holds files that are not the dataset's: "
                                              f"not replacing it")

    def __enter__(self) -> str:
        self._check()
        folder = os.path.dirname(os.path.abspath(self.target))
        self.tmp = tempfile.mkdtemp(dir=folder, prefix=f".{os.path.basename(self.target)}.",
                                    suffix=".part")
        return self.tmp

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is not None:
            shutil.rmtree(self.tmp, ignore_errors=True)
            return
        t = self.target
        self._check()
        old = None
        if os.path.isdir(t):
            fd = os.open(os.path.join(t, META_NAME), os.O_RDONLY) if is_dataset(t) else -1
            try:
                if fd >= 0:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                old = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(t)),
                                       prefix=f".{os.path.basename(t)}.", suffix=".old")
                os.rename(t, os.path.join(old, "d"))
            except OSError as e:
                shutil.rmtree(self.tmp, ignore_errors=True)
                raise error_for(lib.QUORL_ERR_IO, f"cannot replace {t} ({e.strerror}; is a "
                                                  f"writer appending to it?)") from None
            finally:
                if fd >= 0:
                    os.close(fd)
        elif os.path.lexists(t):
            os.remove(t)  # a file is replaced, as an import into a file does
        os.rename(self.tmp, t)
        parent = os.open(os.path.dirname(os.path.abspath(t)), os.O_RDONLY)
        try:
            os.fsync(parent)
        finally:
            os.close(parent)
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)


def note(text: str) -> None:
    print(f"quorl: {text}", file=sys.stderr)
