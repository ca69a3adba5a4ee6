"""A first look at quorl from Python.

Run with `make demo` (which builds and installs the package first). Until the
writer and reader land, this shows what the extension module offers: the
status codes and their texts, the other constants, the functions of `lib`, and
an attempt to open a writer.
"""

import os
import tempfile

from quorl import ffi, lib


def text(status):
    return ffi.string(lib.quorl_status_str(status)).decode()


def main():
    names = [n for n in dir(lib) if n.startswith("QUORL_")]
    statuses = sorted((n for n in names if n == "QUORL_OK" or n.startswith("QUORL_ERR_")),
                      key=lambda n: -getattr(lib, n))
    others = sorted((n for n in names if n not in statuses),
                    key=lambda n: (n.split("_")[1], getattr(lib, n)))
    print("Status codes:")
    for name in statuses:
        value = getattr(lib, name)
        print(f"  {name:<20} {value:>4}  {text(value)!r}")
    print(f"  {'(any other value)':<20} {-11:>4}  {text(-11)!r}")

    print("\nOther constants:")
    for name in others:
        print(f"  {name:<20} {getattr(lib, name):>4}")

    functions = sorted(n for n in dir(lib) if n.startswith("quorl_"))
    print(f"\nFunctions of lib ({len(functions)}):")
    for name in functions:
        print(f"  {name:<26} {ffi.getctype(ffi.typeof(getattr(lib, name)))}")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "quickstart.qrl")
        names = [ffi.new("char[]", b"temperature"), ffi.new("char[]", b"pressure")]
        col_names = ffi.new("const char *[]", names)
        col_types = ffi.new("quorl_coltype_t[]", [lib.QUORL_COL_FLOAT64] * 2)
        opts = ffi.new("quorl_opts_t *", {"epsilon": 0.01})

        print(f"\nquorl_writer_open({path!r}, 2 columns, epsilon 0.01):")
        writer = lib.quorl_writer_open(path.encode(), col_names, col_types, 2, opts)
        if writer == ffi.NULL:
            print("  returned NULL: the writer has not landed yet")
            return
        print("  returned a writer handle")
        values = ffi.new("double[2]")
        status = lib.QUORL_OK
        for i in range(10000):
            values[0] = 20.0 + (i % 100) * 0.01
            values[1] = 1013.0
            status = lib.quorl_writer_add_row(writer, 1_700_000_000_000 + i * 1000, values, 2)
            if status != lib.QUORL_OK:
                break
        print(f"  quorl_writer_add_row x10000: {text(status)}")
        print(f"  quorl_writer_close: {text(lib.quorl_writer_close(writer))}")
        print(f"  file size: {os.path.getsize(path)} bytes")

        reader = lib.quorl_reader_open(path.encode())
        if reader == ffi.NULL:
            print("quorl_reader_open returned NULL: the reader has not landed yet")
            return
        count = ffi.new("uint64_t *")
        status = lib.quorl_query_count(reader, 0, 0, count)
        print(f"quorl_query_count: {text(status)}"
              + (f", {count[0]} rows" if status == lib.QUORL_OK else ""))
        lib.quorl_reader_close(reader)


if __name__ == "__main__":
    main()
