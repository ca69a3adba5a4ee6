"""Build of the Python package `quorl` and its cffi extension `quorl._quorl_cffi`.

The extension is described by python/_build.py; it is built for CPython's
stable ABI, so the module is `quorl/_quorl_cffi.abi3.so` and the wheel is
tagged abi3. setuptools' own build tree goes to build-py/ because build/
belongs to CMake.

The version is the one in VERSION (which CMake reads as well): it is written
to python/quorl/_version.py for the package, and compiled into the core,
whose quorl_version() the package compares with its own at import.
"""

import ctypes
import os
from concurrent.futures import ThreadPoolExecutor

from setuptools import setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def _version() -> str:
    with open(os.path.join(ROOT, "VERSION"), encoding="utf-8") as f:
        return f.readline().strip()


def _write_version_module(version: str) -> None:
    """python/quorl/_version.py, rewritten only when the version changed."""
    path = os.path.join(ROOT, "python", "quorl", "_version.py")
    text = ('"""The package\'s version; written by setup.py from VERSION."""\n\n'
            f"version = \"{version}\"\n")
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


VERSION = _version()
_write_version_module(VERSION)


class ParallelBuildExt(build_ext):
    """Compiles the extension's C++ sources in parallel, then checks the link.

    setuptools compiles the sources of one extension one after another; the
    core has dozens. QUORL_BUILD_JOBS sets the number of compilers (default:
    the CPU count); 1 keeps setuptools' own serial loop.

    A shared object links even when a symbol is missing (an extension leaves
    Python's symbols to the interpreter), and the gap would only show at
    import. Loading the module with every symbol bound now makes the build
    fail there instead, naming the missing symbol.
    """

    def build_extensions(self):
        jobs = int(os.environ.get("QUORL_BUILD_JOBS") or os.cpu_count() or 1)
        if jobs > 1:
            self.compiler.compile = _parallel_compile(self.compiler, jobs)
        super().build_extensions()
        for ext in self.extensions:
            path = self.get_ext_fullpath(ext.name)
            try:
                ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
            except OSError as e:
                raise SystemExit(f"error: {ext.name} does not load: {e}") from None


def _parallel_compile(compiler, jobs):
    # The same steps as distutils' CCompiler.compile, with the per-object loop
    # spread over a thread pool (each step only spawns a compiler process).
    def compile(sources, output_dir=None, macros=None, include_dirs=None, debug=0,
                extra_preargs=None, extra_postargs=None, depends=None):
        macros, objects, extra_postargs, pp_opts, build = compiler._setup_compile(
            output_dir, macros, include_dirs, sources, depends, extra_postargs)
        cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

        def one(obj):
            if obj in build:
                src, ext = build[obj]
                compiler._compile(obj, src, ext, cc_args, extra_postargs, pp_opts)

        with ThreadPoolExecutor(max_workers=jobs) as pool:
            list(pool.map(one, objects))
        return objects

    return compile


setup(
    name="quorl",
    version=VERSION,
    description="Storage and query library for numeric time series",
    python_requires=">=3.11",
    packages=["quorl"],
    package_dir={"": "python"},
    package_data={"quorl": ["py.typed"]},
    zip_safe=False,
    install_requires=["cffi>=1.15", "numpy>=1.22"],
    extras_require={"pandas": ["pandas>=1.5"], "plot": ["matplotlib>=3.5"],
                    "arrow": ["pyarrow>=14"], "remote": ["fsspec>=2023.1"],
                    "s3": ["fsspec>=2023.1", "s3fs>=2023.1"],
                    "dask": ["dask[dataframe]>=2024.12", "distributed>=2024.12", "pandas>=2.0",
                             "pyarrow>=14"]},
    entry_points={"console_scripts": ["quorl=quorl._cli:main"]},
    cffi_modules=["python/_build.py:ffibuilder"],
    cmdclass={"build_ext": ParallelBuildExt},
    options={
        "build": {"build_base": "build-py"},
        "bdist_wheel": {"py_limited_api": "cp311"},
    },
)
