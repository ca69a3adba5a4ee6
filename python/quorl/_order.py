"""Timestamp order of a writer or store: checked before any row of a batch is
handed to the library, so that a refused batch leaves nothing behind.

Rows must come in non-decreasing timestamp order (time ranges select blocks
by their first and last timestamps), and date-times and plain integers are
not mixed in one file or store.
"""

from __future__ import annotations

import numpy as np

from ._convert import param_error

__all__ = ["TimeOrder"]


class TimeOrder:
    """The last timestamp taken and the kind of the timestamps ("int" or "datetime")."""

    __slots__ = ("last", "kind")

    def __init__(self, last: int | None = None, kind: str | None = None) -> None:
        self.last = last
        self.kind = kind

    def _kind(self, kind: str) -> None:
        if self.kind is None:
            return
        if kind != self.kind:
            given = "date-times" if kind == "datetime" else "plain integers"
            held = "date-times" if self.kind == "datetime" else "plain integers"
            raise param_error(f"timestamps are {given}, but the rows written so far carry "
                              f"{held}; the two are not mixed in one file")

    def check(self, ts: np.ndarray, kind: str) -> None:
        """Raise ParameterError naming the first row whose timestamp decreases
        (against the row before it, or the last row taken); ``row`` is set on
        the exception (0-based, within the batch)."""
        self._kind(kind)
        if len(ts) == 0:
            return
        if self.last is not None and ts[0] < self.last:
            raise _decrease(0, int(ts[0]), self.last, "the last row written")
        if len(ts) > 1:
            down = np.flatnonzero(ts[1:] < ts[:-1])
            if len(down):
                k = int(down[0]) + 1
                raise _decrease(k, int(ts[k]), int(ts[k - 1]), "the row before it")

    def check_one(self, ts: int, kind: str) -> None:
        self._kind(kind)
        if self.last is not None and ts < self.last:
            raise _decrease(0, ts, self.last, "the last row written")

    def taken(self, last: int, kind: str) -> None:
        self.last = last
        self.kind = kind


def _decrease(row: int, ts: int, before: int, what: str) -> Exception:
    exc = param_error(f"timestamps must not decrease: row {row} has {ts}, below {before} of "
                      f"{what}; no row of this batch was taken")
    exc.row = row  # type: ignore[attr-defined]
    return exc
