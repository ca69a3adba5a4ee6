"""Records returned to Python users, and the one-shot file functions.

:func:`inspect` reads a file's header and block index (never a block);
:func:`verify` reads every block once and checks its CRC-32C.
"""

from __future__ import annotations

import dataclasses
import os
from typing import Any, NamedTuple

from ._convert import PathLike, display_path, encode_path
from ._errors import library_error
from ._quorl_cffi import ffi, lib
from ._result import Result

__all__ = ["Result", "ColumnInfo", "FileInfo", "VerifyReport", "inspect", "verify"]


class ColumnInfo(NamedTuple):
    """One column as the file's header and index describe it.

    ``codec`` is the codec byte of the file header, which the writer writes
    before any codec is chosen: 0, or 128 for a column stored exactly
    (``exact``); ``compressed_bytes`` estimates the bytes the column takes
    (``quorl info --detail`` reads the blocks for the real figures).
    """

    name: str
    codec: int
    compressed_bytes: int

    @property
    def exact(self) -> bool:
        """True when the column is stored bit-exactly (its answers' bound is 0)."""
        return self.codec == lib.QUORL_EXACT_CODEC_BYTE


@dataclasses.dataclass(frozen=True)
class FileInfo:
    """What a file's header and block index say about it."""

    path: str
    blocks: int
    rows: int
    epsilon: float
    ts_min: int
    ts_max: int
    columns: tuple[ColumnInfo, ...]
    size: int

    @property
    def column_names(self) -> tuple[str, ...]:
        return tuple(c.name for c in self.columns)


@dataclasses.dataclass(frozen=True)
class VerifyReport:
    """The outcome of :func:`verify`.

    ``blocks_verified`` counts the blocks that could be read in full,
    ``blocks_corrupt`` those of them whose checksum does not match, and
    ``blocks`` the blocks the index lists. ``ok`` is true when every block
    was read and none is corrupt.
    """

    path: str
    blocks: int
    blocks_verified: int
    blocks_corrupt: int

    @property
    def ok(self) -> bool:
        return self.blocks_corrupt == 0 and self.blocks_verified == self.blocks


def file_info(info: Any, path: PathLike, size: int | None = None) -> FileInfo:
    """A FileInfo from a filled quorl_file_info_t; ``size`` is the file's
    length when it is not a local file (an object read through a URL)."""
    cols = tuple(
        ColumnInfo(ffi.string(info.col_names[i]).decode("utf-8", "replace"),
                   int(info.col_codec[i]), int(info.col_compressed_bytes[i]))
        for i in range(min(info.num_cols, 64)))
    shown = display_path(path)
    return FileInfo(path=shown, blocks=int(info.num_blocks), rows=int(info.total_rows),
                    epsilon=float(info.epsilon_b), ts_min=int(info.ts_min),
                    ts_max=int(info.ts_max), columns=cols,
                    size=os.path.getsize(shown) if size is None else size)


def inspect(path: PathLike) -> FileInfo:
    """Counts, time range, error bound and columns of a file, from its header and index."""
    info = ffi.new("quorl_file_info_t *")
    if lib.quorl_inspect(encode_path(path), info) != lib.QUORL_OK:
        raise library_error(path=display_path(path))
    return file_info(info, path)


def verify(path: PathLike) -> VerifyReport:
    """Read every block of a file and compare its checksum.

    Raises when the file cannot be read at all (no such file, not a quorl
    file, unknown version); corrupt blocks are reported, not raised.
    """
    verified = ffi.new("uint32_t *")
    corrupt = ffi.new("uint32_t *")
    status = lib.quorl_verify(encode_path(path), verified, corrupt)
    shown = display_path(path)
    if status != lib.QUORL_OK:
        raise library_error(status, path=shown)
    info = ffi.new("quorl_file_info_t *")
    blocks = (int(info.num_blocks) if lib.quorl_inspect(encode_path(path), info) == lib.QUORL_OK
              else int(verified[0]))
    return VerifyReport(shown, blocks, int(verified[0]), int(corrupt[0]))
