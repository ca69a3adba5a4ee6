"""Exceptions raised by quorl, one per status code of the C library.

Every exception derives from :class:`Error`, which carries the library's
``status`` code; each subclass also derives from the built-in exception it
resembles, so that ``except OSError`` or ``except ValueError`` work as a
Python user expects. Messages begin with the library's own text for the
status (``quorl_status_str``), followed by what the call was about and the
library's reason for the failure (``quorl_last_error``). :func:`error_for`
builds every one of them.
"""

from __future__ import annotations

import builtins
import errno
import os

from ._quorl_cffi import ffi, lib

__all__ = [
    "Error",
    "InputOutputError",
    "FileExistsError",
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
    "library_error",
    "last_error",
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


def last_error() -> str:
    """Why the most recent library call on this thread failed, as the library
    words it ("open reader /x/y: No such file or directory"); "" when that call
    succeeded (every call clears it on entry). Read it before the next call."""
    return ffi.string(lib.quorl_last_error()).decode("utf-8", "replace")


class FileExistsError(InputOutputError, builtins.FileExistsError):
    """A path to be created is taken: a writer or dataset in mode "x", an
    existing file or directory where a dataset would go. Also a built-in
    ``FileExistsError`` (and ``OSError``), with ``errno`` EEXIST."""


# The operating system's reasons an I/O error may carry, by the errno they
# stand for: the library words them with strerror.
_ERRNOS = ("ENOENT", "EEXIST", "EACCES", "EISDIR", "ENOTDIR", "ENOSPC", "EMFILE", "ENFILE")


def error_for(status: int | None, what: str | None = None, *, reason: str | None = None,
              path: str | None = None) -> Error:
    """Build (not raise) the exception for a failing status: every exception
    this package raises for a status is made here.

    The class follows ``status`` (the base :class:`Error` when there is none);
    the message is the status text, then ``what`` (what the call was about),
    then ``reason`` (the library's own words, from :func:`last_error`).
    ``path`` names the file involved: it is set as ``filename`` on I/O
    errors, whose ``errno`` is the one the reason names (ENOENT also when the
    path does not exist).
    """
    cls = _BY_STATUS.get(status, Error) if status is not None else Error
    parts = [status_text(status)] if status is not None else []
    parts += [p for p in (what, reason) if p]
    message = ": ".join(parts) or "the library gave no reason"
    code = next((getattr(errno, n) for n in _ERRNOS
                 if reason and os.strerror(getattr(errno, n)) in reason), None)
    exc = (FileExistsError if cls is InputOutputError and code == errno.EEXIST else cls)(message)
    exc.status = status
    if isinstance(exc, OSError):
        if code is None and path is not None and not os.path.exists(path):
            code = errno.ENOENT
        exc.errno = code
        exc.filename = path
    return exc


def library_error(status: int | None = None, what: str | None = None, *,
                  path: str | None = None) -> Error:
    """The exception for the library call that just failed on this thread,
    with the library's reason. ``status`` is the status it returned; for a
    function that returned a null handle, leave it out: the library's record
    of the failure (``quorl_last_status``) gives it."""
    if status is None:
        status = lib.quorl_last_status()
    return error_for(status if status != lib.QUORL_OK else None, what,
                     reason=last_error(), path=path)


def check(status: int, what: str | None = None, *, path: str | None = None) -> None:
    """Raise :func:`library_error` for ``status`` unless it is ``QUORL_OK``;
    call it straight after the library call, before any other."""
    if status != lib.QUORL_OK:
        raise library_error(status, what, path=path)
