"""Records returned to Python users, and the one-shot file functions.

:func:`inspect` reads a file's header and block index (never a block);
:func:`verify` reads every block once and checks its CRC-32C.
"""

from __future__ import annotations

import dataclasses
import os
from typing import Any, NamedTuple

from ._convert import PathLike, display_path, encode_path
from ._errors import Error, error_for
from ._quorl_cffi import ffi, lib

__all__ = ["Result", "ColumnInfo", "FileInfo", "VerifyReport", "inspect", "verify"]


class Result(NamedTuple):
    """The answer of an aggregate query.

    ``value`` is within ``error_bound`` of the answer over the values as
    written: the bound comes from the column's epsilon (for a column written
    without one, a thousandth of its widest block range, the tolerance the
    model codecs then use), whether or not the column's codec was lossy.
    ``rows`` is the number of rows the answer stands for (for ``min`` and
    ``max``, the rows of the whole file). ``pct_data_read`` is the
    share of the file's rows that were read, and ``pct_algebraic`` the share of
    ``rows`` answered from block statistics or model parameters rather than
    decoded values, both in percent.
    """

    value: float
    error_bound: float
    rows: int
    pct_data_read: float
    pct_algebraic: float

    def __float__(self) -> float:
        return self.value

    @classmethod
    def _from_c(cls, r: Any) -> Result:
        return cls(r.value, r.error_bound, int(r.rows_scanned), r.pct_data_read,
                   r.pct_algebraic)


class ColumnInfo(NamedTuple):
    """One column as the file's header and index describe it.

    ``codec`` is the codec byte of the file header, which the writer writes
    before any codec is chosen (always 0 in files this library writes);
    ``compressed_bytes`` estimates the bytes the column takes.
    """

    name: str
    codec: int
    compressed_bytes: int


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


def _os_reason(path: str) -> str | None:
    """Why the operating system will not let the file be read, if it will not."""
    try:
        with open(path, "rb"):
            return None
    except OSError as e:
        return e.strerror or str(e)


def read_failure(path: PathLike, what: str) -> Error:
    """The exception for a file the library refused to open: the reason comes
    from verify on the path (I/O, format, version), else a plain message."""
    shown = display_path(path)
    status = lib.quorl_verify(encode_path(path), ffi.NULL, ffi.NULL)
    if status != lib.QUORL_OK:
        detail = f"cannot {what} {shown!r}"
        reason = _os_reason(shown) if status == lib.QUORL_ERR_IO else None
        if reason:
            detail += f" ({reason})"
        return error_for(status, detail, path=shown)
    return Error(f"the library refused to {what} {shown!r}, although its header and "
                 f"index read correctly (out of memory?)")


def inspect(path: PathLike) -> FileInfo:
    """Counts, time range, error bound and columns of a file, from its header and index."""
    info = ffi.new("quorl_file_info_t *")
    status = lib.quorl_inspect(encode_path(path), info)
    if status != lib.QUORL_OK:
        raise read_failure(path, "inspect")
    cols = tuple(
        ColumnInfo(ffi.string(info.col_names[i]).decode("utf-8", "replace"),
                   int(info.col_codec[i]), int(info.col_compressed_bytes[i]))
        for i in range(min(info.num_cols, 64)))
    shown = display_path(path)
    return FileInfo(path=shown, blocks=int(info.num_blocks), rows=int(info.total_rows),
                    epsilon=float(info.epsilon_b), ts_min=int(info.ts_min),
                    ts_max=int(info.ts_max), columns=cols, size=os.path.getsize(shown))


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
        detail = f"cannot verify {shown!r}"
        reason = _os_reason(shown) if status == lib.QUORL_ERR_IO else None
        raise error_for(status, detail + (f" ({reason})" if reason else ""), path=shown)
    info = ffi.new("quorl_file_info_t *")
    blocks = (int(info.num_blocks) if lib.quorl_inspect(encode_path(path), info) == lib.QUORL_OK
              else int(verified[0]))
    return VerifyReport(shown, blocks, int(verified[0]), int(corrupt[0]))
