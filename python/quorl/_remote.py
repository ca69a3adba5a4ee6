"""Files in object storage and behind other fsspec protocols, read in place.

A URL (``s3://bucket/key.qrl``, ``gs://...``, ``az://...``, ``http(s)://...``,
``memory://...`` or any protocol fsspec knows) is read through a byte source
handed to the library: opening fetches the object's tail (trailer and block
index) and its head, a query fetches only the blocks it loads, and every byte
is checked as from a local file. ``storage_options`` go to fsspec as pandas,
Dask and pyarrow pass them.

Transient failures (connection resets, timeouts, throttling) are retried a
bounded number of times with a growing pause; anything else, and a read that
returns fewer bytes than asked, fails the call with an
:class:`InputOutputError` (or :class:`NotFoundError` for a missing object)
naming the URL, chained to the error fsspec raised.
"""

from __future__ import annotations

import re
import time
from typing import Any

from ._errors import Error, InputOutputError, NotFoundError, error_for
from ._quorl_cffi import ffi, lib

__all__ = ["Source", "is_url", "local_only", "open_fs"]

# Attempts per read (the first and the retries), and the first pause between them.
ATTEMPTS = 4
FIRST_PAUSE = 0.05

_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")


def is_url(path: Any) -> bool:
    """Whether ``path`` names an object by URL (``scheme://...``) rather than a local path."""
    return isinstance(path, str) and _URL.match(path) is not None


def local_only(path: Any, storage_options: dict[str, Any] | None) -> None:
    """Refuses storage options given with a local path (they would be ignored)."""
    if storage_options:
        raise error_for(lib.QUORL_ERR_PARAM,
                        "storage_options apply to URLs (s3://, gs://, memory://, ...) only, "
                        f"not to the local path {str(path)!r}")


def open_fs(url: str, storage_options: dict[str, Any] | None) -> tuple[Any, str]:
    """The fsspec file system and the path within it that ``url`` names."""
    try:
        import fsspec
    except ImportError as exc:  # pragma: no cover - fsspec is a dependency of URL reads
        raise error_for(lib.QUORL_ERR_PARAM,
                        f"reading {url!r} needs fsspec (pip install fsspec, and the "
                        "package of its protocol, e.g. s3fs)") from exc
    try:
        return fsspec.core.url_to_fs(url, **(storage_options or {}))
    except (ImportError, ValueError) as exc:
        raise error_for(lib.QUORL_ERR_PARAM, f"cannot open {url!r}: {exc}") from exc


def remote_error(url: str, what: str, exc: BaseException) -> Error:
    """The typed error for a failure of the store behind ``url``, chained to it."""
    if isinstance(exc, Error):
        return exc
    cls = NotFoundError if isinstance(exc, FileNotFoundError) else InputOutputError
    err = cls(f"{what} {url!r}: {type(exc).__name__}: {exc}")
    err.__cause__ = exc
    return err


def transient(exc: BaseException) -> bool:
    """Whether a failed request is worth another try: not a missing object,
    a refusal or a bad argument, but a connection, timeout or throttling fault."""
    if isinstance(exc, (FileNotFoundError, PermissionError, IsADirectoryError,
                        NotADirectoryError, ValueError, TypeError)):
        return False
    if isinstance(exc, (ConnectionError, TimeoutError)):
        return True
    text = f"{type(exc).__name__} {exc}".lower()
    return (any(w in text for w in ("timeout", "timed out", "connection", "throttl",
                                    "slowdown", "temporar"))
            or re.search(r"\b50[03]\b", text) is not None)  # a status, not an offset


class Source:
    """One object, read through a quorl_source_t: the callback the library
    calls, what it fetched, and the failure it met last (for the exception)."""

    def __init__(self, url: str, storage_options: dict[str, Any] | None = None, *,
                 fs: Any = None, path: str | None = None, size: int | None = None,
                 tail: int = 0) -> None:
        self.url = url
        if fs is None or path is None:
            self.fs, self.path = open_fs(url, storage_options)
        else:
            self.fs, self.path = fs, path
        if size is None:
            try:
                info = self.fs.info(self.path)
            except Exception as exc:  # noqa: BLE001 - every failure becomes a typed error
                raise remote_error(url, "cannot open", exc) from exc
            if info.get("type") == "directory":
                raise error_for(lib.QUORL_ERR_PARAM, f"{url!r} is a prefix, not an object")
            size = int(info["size"])
        self.size = size
        self.failure: BaseException | None = None
        self._callback = ffi.callback("quorl_status_t(void *, uint64_t, uint64_t, void *)",
                                      self._read_at, error=lib.QUORL_ERR_IO)
        self.struct = ffi.new("quorl_source_t *")
        self.struct.read_at = self._callback
        self.struct.size = self.size
        self.struct.user = ffi.NULL
        self.struct.tail = tail

    def _read_at(self, _user: Any, offset: int, length: int, buf: Any) -> int:
        try:
            data = self.fetch(offset, length)
        except BaseException as exc:  # noqa: BLE001 - nothing may cross the C boundary
            self.failure = exc
            return int(lib.QUORL_ERR_IO)
        ffi.memmove(buf, data, length)
        return int(lib.QUORL_OK)

    def fetch(self, offset: int, length: int) -> bytes:
        """Bytes [offset, offset + length) of the object, retrying transient
        faults; a short answer is a failure (the object changed or was cut)."""
        pause = FIRST_PAUSE
        for attempt in range(ATTEMPTS):
            try:
                data = self.fs.cat_file(self.path, start=offset, end=offset + length)
                break
            except Exception as exc:
                if attempt + 1 == ATTEMPTS or not transient(exc):
                    raise
                time.sleep(pause)
                pause *= 4
        if len(data) != length:
            raise InputOutputError(
                f"short read of {self.url!r}: {len(data)} of {length} bytes at offset "
                f"{offset} (the object is {self.size} bytes as opened: was it replaced?)")
        return bytes(data)

    def take_failure(self, exc: Error) -> Error:
        """``exc`` (a failed call's error) told with the source's own failure,
        if one caused it; the failure is then forgotten."""
        cause, self.failure = self.failure, None
        if cause is not None and not isinstance(cause, Exception):
            raise cause  # an interrupt or exit that met the read stays what it was
        if cause is None:
            if isinstance(exc, (InputOutputError,)) or exc.status == lib.QUORL_ERR_CORRUPT:
                exc.args = (f"{exc.args[0] if exc.args else ''} (object {self.url!r})",)
            return exc
        text = str(cause) if isinstance(cause, Error) else f"{type(cause).__name__}: {cause}"
        cls = NotFoundError if isinstance(cause, FileNotFoundError) else type(exc)
        err = cls(f"{exc.args[0] if exc.args else 'reading'}: reading {self.url!r} failed: "
                  f"{text}")
        err.__cause__ = cause
        return err
