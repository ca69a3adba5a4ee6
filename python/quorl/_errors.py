"""Exceptions raised by quorl, one per status code of the C library.

Every exception derives from :class:`Error`, which carries the library's
``status`` code; each subclass also derives from the built-in exception it
resembles, so that ``except OSError`` or ``except ValueError`` work as a
Python user expects. Messages begin with the library's own text for the
status (``quorl_status_str``), followed by what the call was about.
"""

from __future__ import annotations

import errno
import os

from ._quorl_cffi import ffi, lib

__all__ = [
    "Error",
    "InputOutputError",
    "FormatError",
    "VersionError",
    "CorruptionError",
    "OutOfMemoryError",
    "ParameterError",
    "CodecError",
    "QueryError",
    "NotFoundError",
    "UnsupportedError",
    "status_text",
    "check",
    "error_for",
    "last_error",
    "failure",
]


class Error(Exception):
    """Root of every exception raised by quorl.

    ``status`` is the library's status code (a negative ``QUORL_ERR_*``
    value), or ``None`` when the failure has no status (a handle the library
    refused to create without saying why).
    """

    status: int | None = None


class InputOutputError(Error, OSError):
    """A file could not be created, opened, read or written (``QUORL_ERR_IO``)."""

    status = lib.QUORL_ERR_IO

    def __str__(self) -> str:
        # OSError would rewrite the message once errno or filename are set.
        return str(self.args[0]) if self.args else ""


class FormatError(Error, ValueError):
    """A file is not laid out as a quorl file (``QUORL_ERR_FORMAT``)."""

    status = lib.QUORL_ERR_FORMAT


class VersionError(FormatError):
    """A file has a format version this library cannot read (``QUORL_ERR_VERSION``)."""

    status = lib.QUORL_ERR_VERSION


class CorruptionError(Error, ValueError):
    """A block's checksum does not match its bytes (``QUORL_ERR_CORRUPT``)."""

    status = lib.QUORL_ERR_CORRUPT


class OutOfMemoryError(Error, MemoryError):
    """Memory, or a fixed capacity of the library, ran out (``QUORL_ERR_MEMORY``).

    Besides a failed allocation this is what a writer reports when a block's
    encoded columns do not fit its 2 MiB scratch area.
    """

    status = lib.QUORL_ERR_MEMORY


class ParameterError(Error, ValueError):
    """An argument was refused (``QUORL_ERR_PARAM``), by the library or before calling it."""

    status = lib.QUORL_ERR_PARAM


class CodecError(Error, ValueError):
    """A column payload could not be encoded or decoded (``QUORL_ERR_CODEC``)."""

    status = lib.QUORL_ERR_CODEC


class QueryError(Error):
    """A query failed (``QUORL_ERR_QUERY``)."""

    status = lib.QUORL_ERR_QUERY


class NotFoundError(Error, LookupError):
    """A column is unknown, or a query found no row (``QUORL_ERR_NOTFOUND``)."""

    status = lib.QUORL_ERR_NOTFOUND


class UnsupportedError(Error, NotImplementedError):
    """The library was built without this function (``QUORL_ERR_NOTIMPL``)."""

    status = lib.QUORL_ERR_NOTIMPL


_BY_STATUS: dict[int, type[Error]] = {
    cls.status: cls
    for cls in (InputOutputError, FormatError, VersionError, CorruptionError,
                OutOfMemoryError, ParameterError, CodecError, QueryError,
                NotFoundError, UnsupportedError)
}


def status_text(status: int) -> str:
    """The library's text for a status code ("OK", "I/O error", ...)."""
    return ffi.string(lib.quorl_status_str(status)).decode("utf-8", "replace")


def error_for(status: int, what: str | None = None, *,
              path: str | None = None) -> Error:
    """Build (not raise) the exception for a failing status.

    ``what`` says what the call was about and follows the library's text;
    ``path`` names the file involved (set as ``filename`` on I/O errors, whose
    ``errno`` is ENOENT when the file does not exist).
    """
    cls = _BY_STATUS.get(status, Error)
    message = status_text(status)
    if what:
        message = f"{message}: {what}"
    exc = cls(message)
    exc.status = status
    if isinstance(exc, OSError) and path is not None:
        exc.filename = path
        if not os.path.exists(path):
            exc.errno = errno.ENOENT
    return exc


def last_error() -> str:
    """Why the most recent failing library call on this thread failed, as the
    library words it ("open reader /x/y: No such file or directory")."""
    return ffi.string(lib.quorl_last_error()).decode("utf-8", "replace")


_REASON_STATUS = (
    ("No such file", lib.QUORL_ERR_IO),
    ("format version", lib.QUORL_ERR_VERSION),
    ("(format error)", lib.QUORL_ERR_FORMAT),
    ("out of memory", lib.QUORL_ERR_MEMORY),
    ("invalid parameter", lib.QUORL_ERR_PARAM),
)


def failure(path: str | None = None, status: int | None = None) -> Error:
    """The exception for a call that failed without a status (a null handle):
    its class follows the library's recorded reason, its message is that
    reason. ``path`` names the file involved."""
    text = last_error() or "the library gave no reason"
    if status is None:
        status = next((st for key, st in _REASON_STATUS if key in text), lib.QUORL_ERR_IO)
    cls = _BY_STATUS.get(status, Error)
    message = f"{status_text(status)}: {text}"
    if cls is InputOutputError and "File exists" in text:
        exc: Error = _FileExists(message)
    else:
        exc = cls(message)
    exc.status = status
    if isinstance(exc, OSError) and path is not None:
        exc.filename = path
        for name in ("ENOENT", "EEXIST", "EACCES", "EISDIR", "ENOTDIR", "ENOSPC"):
            if os.strerror(getattr(errno, name)) in text:
                exc.errno = getattr(errno, name)
                break
    return exc


class _FileExists(InputOutputError, FileExistsError):
    """A writer in mode "x" found its path taken."""


def check(status: int, what: str | None = None, *, path: str | None = None) -> None:
    """Raise the exception for ``status`` unless it is ``QUORL_OK``."""
    if status != lib.QUORL_OK:
        raise error_for(status, what, path=path)
