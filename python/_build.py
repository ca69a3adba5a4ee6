"""cffi builder for quorl._quorl_cffi (out-of-line API mode).

The declarations come from include/quorl.h, the single source of truth: its
preprocessor lines are dropped, and so is everything between `#ifdef
__cplusplus` and its `#endif` (the `extern "C" {` / `}` wrappers), leaving
plain C declarations for cdef. The generated module is compiled as C++ together
with every core source under src/, for CPython's stable ABI (`.abi3.so`), and
linked with a version script that exports PyInit__quorl_cffi alone. The
compiler flags are those of build-flags.txt, which CMake reads as well, so the
module is compiled as the tested library is; the version comes from VERSION.

cffi's API mode releases the GIL around every call to a declared function;
nothing here turns that off.
"""

import glob
import os
import re

from cffi import FFI

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = os.path.join(ROOT, "include")
SRC = os.path.join(ROOT, "src")
HEADER = os.path.join(INCLUDE, "quorl.h")
EXPORTS = os.path.join(ROOT, "python", "exports.map")
FLAGS = os.path.join(ROOT, "build-flags.txt")
VERSION = os.path.join(ROOT, "VERSION")


def read_list(path):
    """The lines of a list file, without comments and blank lines."""
    with open(path, encoding="utf-8") as f:
        return [w for w in (line.split("#", 1)[0].strip() for line in f) if w]


def compile_flags():
    """build-flags.txt; QUORL_WERROR=0 drops -Werror (as CMake's QUORL_WERROR=OFF)."""
    flags = read_list(FLAGS)
    if os.environ.get("QUORL_WERROR", "1") == "0":
        flags = [f for f in flags if f != "-Werror"]
    return flags


def read_version():
    """The version in VERSION: MAJOR.MINOR.PATCH."""
    with open(VERSION, encoding="utf-8") as f:
        version = f.readline().strip()
    if not re.fullmatch(r"\d+\.\d+\.\d+", version):
        raise SystemExit(f"error: VERSION holds {version!r}, not MAJOR.MINOR.PATCH")
    return version


def header_declarations(text):
    """Return the header with preprocessor lines and C++-only blocks removed."""
    out = []
    depth = 0  # > 0 while inside an `#ifdef __cplusplus` block (nesting counted)
    for line in text.splitlines():
        directive = line.strip()
        if directive.startswith("#"):
            words = directive[1:].split()
            if depth:
                if words and words[0] in ("if", "ifdef", "ifndef"):
                    depth += 1
                elif words and words[0] == "endif":
                    depth -= 1
            elif words[:2] == ["ifdef", "__cplusplus"]:
                depth = 1
            continue
        if not depth:
            out.append(line)
    return "\n".join(out) + "\n"


def core_sources():
    """Every core source, globbed now so that new files join the build."""
    return sorted(
        os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(SRC, "*", "*.cpp"))
    )


def _rel(path):
    return os.path.relpath(path, ROOT)


with open(HEADER, encoding="utf-8") as f:
    CDEF = header_declarations(f.read())

ffibuilder = FFI()
ffibuilder.cdef(CDEF)
ffibuilder.set_source(
    "quorl._quorl_cffi",
    '#include "quorl.h"',
    source_extension=".cpp",
    sources=core_sources(),
    include_dirs=[_rel(INCLUDE), _rel(SRC)],
    # A change to any of these rebuilds the module (setuptools compares times).
    depends=[_rel(HEADER), _rel(EXPORTS), _rel(FLAGS), _rel(VERSION)]
    + sorted(_rel(p) for p in glob.glob(os.path.join(SRC, "*", "*.h"))),
    define_macros=[("QUORL_VERSION_STRING", f'"{read_version()}"')],
    extra_compile_args=compile_flags(),
    # Only PyInit__quorl_cffi leaves the module (see exports.map).
    extra_link_args=["-Wl,--version-script=" + EXPORTS],
    py_limited_api=True,
)

if __name__ == "__main__":
    # A stand-alone build for debugging; pip builds through setup.py instead.
    os.chdir(ROOT)
    ffibuilder.compile(tmpdir=os.path.join("build-py", "cffi"), verbose=True)
