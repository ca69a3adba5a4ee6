"""quorl: storage and query library for numeric time series.

The library is written in C++ and reached through the cffi extension module
``quorl._quorl_cffi``: ``lib`` holds the 27 functions and the enumeration
constants of the C interface (include/quorl.h), ``ffi`` allocates and inspects
its records (``ffi.new("quorl_result_t *")``). Every call releases the GIL.
"""

from ._quorl_cffi import ffi, lib

__all__ = ["ffi", "lib"]
