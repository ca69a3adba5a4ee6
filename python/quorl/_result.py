"""Result: the answer of an aggregate query, usable as the number it carries.

Kept light on purpose: one object with five slots per answer, built without
an ``__init__`` call, so that a query's cost stays the library's.
"""

from __future__ import annotations

import operator
import struct
from collections.abc import Callable
from typing import Any

__all__ = ["Result"]


class Result:
    """The answer of an aggregate query, behaving as its ``value``.

    ``float(r)``, ``format(r, ".2f")``, comparisons (``r < 3``) and arithmetic
    (``r * 2``, ``1 + r``) use ``value``; the fields stay readable:

    * ``value``: the answer over the values as stored;
    * ``error_bound``: how far ``value`` may lie from the answer over the
      values as written. 0 for exact columns (written without an epsilon),
      the column's epsilon for lossy ones (for a column written with
      ``epsilon="auto"``, a thousandth of its widest block range). For
      ``sum`` it is the epsilon times the rows; for ``var`` it is in squared
      units. For ``mean_where`` it covers the mean of the rows selected by
      their *stored* values: a lossy row stored within epsilon of the
      threshold may be selected differently from its written value, and the
      bound says nothing about that. Blocks a bounded query takes whole from
      their statistics (the default) contribute their written values
      exactly; the bound covers the blocks the range cuts and the models'
      closed forms;
    * ``rows``: the rows the answer stands for: those of the range (for
      ``mean_where``, the qualifying rows);
    * ``pct_data_read`` and ``pct_algebraic``: the share of the source's rows
      read (by default, the rows of the blocks loaded; under
      ``row_order=True``, the rows of the range), and the share of ``rows``
      answered from block statistics or model parameters rather than decoded
      values, in percent (``row_order=True`` reports 100 for every
      variance). A bounded ``min`` or ``max`` under ``row_order=True``
      takes these three figures from the row-order mean of the same range,
      which goes over the same rows and measures them: the library's own
      record of such a query holds fixed values (the source's rows, 100 and
      100), which say nothing of the range.

    NaN flows as IEEE arithmetic has it: a NaN value makes mean, sum and
    variance NaN; min and max pass over NaN; mean_where never selects NaN.
    """

    __slots__ = ("value", "error_bound", "rows", "pct_data_read", "pct_algebraic")

    value: float
    error_bound: float
    rows: int
    pct_data_read: float
    pct_algebraic: float

    def __init__(self, value: float, error_bound: float, rows: int, pct_data_read: float,
                 pct_algebraic: float) -> None:
        self.value = value
        self.error_bound = error_bound
        self.rows = rows
        self.pct_data_read = pct_data_read
        self.pct_algebraic = pct_algebraic

    @classmethod
    def _from_fields(cls, fields: Any) -> Result:
        """From (value, error_bound, rows, pct_data_read, pct_algebraic)."""
        self = _new(cls)
        self.value, self.error_bound, self.rows, self.pct_data_read, self.pct_algebraic = fields
        return self

    @classmethod
    def _from_c(cls, r: Any) -> Result:
        self = _new(cls)
        self.value = r.value
        self.error_bound = r.error_bound
        self.rows = int(r.rows_scanned)
        self.pct_data_read = r.pct_data_read
        self.pct_algebraic = r.pct_algebraic
        return self

    def __repr__(self) -> str:
        return (f"Result({self.value!r} ± {self.error_bound!r}, rows={self.rows}, "
                f"pct_data_read={self.pct_data_read:.3g}, "
                f"pct_algebraic={self.pct_algebraic:.3g})")

    def __str__(self) -> str:
        return f"{self.value!r} ± {self.error_bound!r}"

    def __float__(self) -> float:
        return self.value

    def __format__(self, spec: str) -> str:
        return format(self.value, spec)

    def __bool__(self) -> bool:
        return bool(self.value)

    def __hash__(self) -> int:
        return hash(self.value)

    def __round__(self, ndigits: Any = None) -> Any:
        return round(self.value, ndigits)

    def __neg__(self) -> float:
        return -self.value

    def __pos__(self) -> float:
        return +self.value

    def __abs__(self) -> float:
        return abs(self.value)

    def _asdict(self) -> dict[str, Any]:
        return {k: getattr(self, k) for k in self.__slots__}


_new = object.__new__

# quorl_result_t's bytes: value, error_bound, rows_scanned, pct_data_read, pct_algebraic.
unpack_result = struct.Struct("=ddQdd").unpack_from


def _value(x: Any) -> Any:
    return x.value if isinstance(x, Result) else x


def _binary(op: Callable[[Any, Any], Any], reflected: bool = False) -> Callable[..., Any]:
    if reflected:
        def method(self: Result, other: Any) -> Any:
            return op(_value(other), self.value)
    else:
        def method(self: Result, other: Any) -> Any:
            return op(self.value, _value(other))
    return method


for _name, _op in (("add", operator.add), ("sub", operator.sub), ("mul", operator.mul),
                   ("truediv", operator.truediv), ("floordiv", operator.floordiv),
                   ("mod", operator.mod), ("pow", operator.pow)):
    setattr(Result, f"__{_name}__", _binary(_op))
    setattr(Result, f"__r{_name}__", _binary(_op, reflected=True))
for _name, _op in (("lt", operator.lt), ("le", operator.le), ("gt", operator.gt),
                   ("ge", operator.ge), ("eq", operator.eq), ("ne", operator.ne)):
    setattr(Result, f"__{_name}__", _binary(_op))
del _name, _op
