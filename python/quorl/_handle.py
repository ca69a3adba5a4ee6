"""What the writer, reader and store have in common: owning one C handle.

A handle is closed exactly once: by ``close()`` (a second call does nothing),
or, if the object is dropped while still open, by the garbage collector
through ``ffi.gc``. The library does not lock a handle; this class does: a
call made while another thread is inside a call on the same handle waits for
it to finish, so calls from several threads take turns and no row of a
concurrent write is lost. The interpreter lock is released while waiting and
during every library call, so different handles run in parallel.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any, Self

from ._convert import param_error
from ._errors import check, library_error
from ._quorl_cffi import ffi


class Handle:
    _kind = "handle"

    def __init__(self) -> None:
        self._h: Any = None
        self._close_fn: Callable[[Any], int] | None = None
        self._busy = threading.Lock()

    def _attach(self, handle: Any, close_fn: Callable[[Any], int]) -> None:
        self._close_fn = close_fn
        self._h = ffi.gc(handle, close_fn)

    def _acquire(self) -> Any:
        self._busy.acquire()  # waits for a call of another thread on this handle
        if self._h is None:
            self._busy.release()
            raise param_error(f"the {self._kind} is closed")
        return self._h

    def _check_open(self) -> None:
        """Refuse a closed handle before any check of the arguments."""
        if self._h is None:
            raise param_error(f"the {self._kind} is closed")

    def _call(self, fn: Callable[..., Any], *args: Any) -> Any:
        """fn(handle, *args) with the handle held for the duration of the call."""
        h = self._acquire()
        try:
            return fn(h, *args)
        finally:
            self._busy.release()

    def _call_rows(self, fn: Callable[..., Any], ts: Any, vals: Any, ncols: int,
                   what: str, before: Callable[[], None] | None = None) -> None:
        """A batch entry point over int64 timestamps and row-major values.

        ``before`` runs with the handle held, right before the call (a check
        that must see the rows of every earlier call, whatever the thread).
        The rows taken go to ``_taken`` even when the call stops early; a
        failure raises with ``rows_added`` set to them.
        """
        added = ffi.new("size_t *")
        h = self._acquire()
        try:
            if before is not None:
                before()
            status = fn(h, ffi.from_buffer("int64_t[]", ts), ffi.from_buffer("double[]", vals),
                        len(ts), ncols, added)
            exc = library_error(status, f"{what} stopped after {int(added[0])} of {len(ts)} "
                                "rows") if status != 0 else None
            taken = int(added[0])
            if taken:
                self._taken(int(ts[0]), int(ts[taken - 1]), taken)
        finally:
            self._busy.release()
        if exc is not None:
            exc.rows_added = taken  # type: ignore[attr-defined]
            raise exc

    def _taken(self, first: int, last: int, rows: int) -> None:
        """Records rows a batch call took (first and last timestamps, count)."""

    @property
    def closed(self) -> bool:
        """True once the handle has been closed."""
        return self._h is None

    def _close(self) -> int:
        """Close the handle now; returns the library's status (0 if already closed)."""
        if self._h is None:
            return 0
        h = self._acquire()
        try:
            self._h = None
            ffi.gc(h, None)  # the collector must not close it a second time
            assert self._close_fn is not None
            return self._close_fn(h)
        finally:
            self._busy.release()

    def close(self) -> None:
        """Close the handle; a second call does nothing."""
        check(self._close(), f"closing the {self._kind}")

    def __enter__(self) -> Self:
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is None:
            self.close()
        else:
            self._close()  # the exception in flight says more than a close failure
