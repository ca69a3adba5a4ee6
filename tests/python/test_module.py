"""The extension module quorl._quorl_cffi as the package ships it.

These tests run against the installed package (`make install`), never against
python/ in the source tree: the module only exists once it is built.
"""

import ctypes
import glob
import importlib.util
import os
import re
import shutil
import subprocess
import sys

import pytest

import quorl
from quorl import _quorl_cffi
from quorl._quorl_cffi import ffi, lib

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

STATUS = {
    "QUORL_OK": (0, "OK"),
    "QUORL_ERR_IO": (-1, "I/O error"),
    "QUORL_ERR_FORMAT": (-2, "format error"),
    "QUORL_ERR_MEMORY": (-3, "out of memory"),
    "QUORL_ERR_PARAM": (-4, "invalid parameter"),
    "QUORL_ERR_CODEC": (-5, "codec error"),
    "QUORL_ERR_QUERY": (-6, "query error"),
    "QUORL_ERR_NOTFOUND": (-7, "not found"),
    "QUORL_ERR_NOTIMPL": (-8, "not implemented"),
    "QUORL_ERR_CORRUPT": (-9, "data corruption (CRC mismatch)"),
    "QUORL_ERR_VERSION": (-10, "unsupported format version"),
}

CONSTANTS = {
    **{name: value for name, (value, _) in STATUS.items()},
    "QUORL_COL_FLOAT64": 0,
    "QUORL_COL_FLOAT32": 1,
    "QUORL_COL_INT64": 2,
    "QUORL_COL_INT32": 3,
    "QUORL_CMP_GT": 0,
    "QUORL_CMP_GTE": 1,
    "QUORL_CMP_LT": 2,
    "QUORL_CMP_LTE": 3,
    "QUORL_CMP_EQ": 4,
}

# Function name -> number of parameters.
FUNCTIONS = {
    "quorl_status_str": 1,
    "quorl_reader_open": 1,
    "quorl_reader_close": 1,
    "quorl_writer_close": 1,
    "quorl_store_close": 1,
    "quorl_store_sync": 1,
    "quorl_writer_open": 5,
    "quorl_writer_add_row": 4,
    "quorl_inspect": 2,
    "quorl_verify": 3,
    "quorl_query_count": 4,
    "quorl_query_sum": 5,
    "quorl_query_mean": 5,
    "quorl_query_min": 5,
    "quorl_query_max": 5,
    "quorl_query_variance": 5,
    "quorl_query_mean_where": 7,
    "quorl_query_downsample": 7,
    "quorl_query_scan": 10,
    "quorl_query_value_at": 7,
    "quorl_store_create": 4,
    "quorl_store_open": 2,
    "quorl_store_push": 4,
    "quorl_store_query_count": 4,
    "quorl_store_query_mean": 5,
    "quorl_store_query_min": 5,
    "quorl_store_query_max": 5,
}

# The batch entry points added beside the 27.
BATCH_FUNCTIONS = {
    "quorl_writer_add_rows": 6,
    "quorl_store_push_rows": 6,
}

# Other functions added beside the 27, with their argument counts.
ADDED_FUNCTIONS = {
    "quorl_version": 0,
    "quorl_last_error": 0,
    "quorl_last_status": 0,
    "quorl_writer_open_ext": 6,
    "quorl_recover": 3,
    "quorl_verify_ext": 2,
    "quorl_dataset_create": 7,
    "quorl_dataset_open": 1,
    "quorl_dataset_add_rows": 6,
    "quorl_dataset_commit": 1,
    "quorl_dataset_drop_before": 3,
    "quorl_dataset_close": 1,
    "quorl_dataset_reader_open": 1,
    "quorl_dataset_inspect": 2,
    "quorl_dataset_segments": 4,
    "quorl_dataset_verify": 4,
    "quorl_dataset_user_meta": 4,
    "quorl_dataset_writer_ext": 2,
    "quorl_dataset_recover": 3,
    "quorl_store_create_ext": 5,
    "quorl_store_info": 2,
    "quorl_store_query_sum": 5,
    "quorl_store_query_variance": 5,
    "quorl_store_query_mean_where": 7,
    "quorl_store_query_downsample": 7,
    "quorl_store_query_scan": 10,
    "quorl_store_query_value_at": 7,
    "quorl_query_buckets": 9,
    "quorl_store_query_buckets": 9,
    "quorl_query_buckets_edges": 8,
    "quorl_store_query_buckets_edges": 8,
    "quorl_reader_time": 4,
    "quorl_reader_info": 2,
    "quorl_reader_blocks": 6,
    "quorl_reader_skipped": 4,
    "quorl_reader_column_codecs": 5,
    "quorl_reader_column_types": 4,
    "quorl_reader_configure": 2,
    "quorl_store_configure": 2,
    "quorl_store_skipped": 4,
    "quorl_codec_name": 1,
    "quorl_reader_open_source": 1,
    "quorl_reader_io": 2,
    "quorl_reader_verify": 2,
    "quorl_dataset_reader_open_sources": 2,
    "quorl_file_index_crc": 3,
}

# Constants added beside the twenty.
ADDED_CONSTANTS = {
    "QUORL_MODE_CREATE": 0,
    "QUORL_MODE_EXCLUSIVE": 1,
    "QUORL_MODE_APPEND": 2,
    "QUORL_BUCKETS_MAX": 10000000,
    "QUORL_BUCKETS_VARIANCE": 1,
    "QUORL_EXACT_CODEC_BYTE": 0x80,
    "QUORL_COMPACT_OFF": 0,
    "QUORL_COMPACT_PORTABLE": 1,
    "QUORL_COMPACT_FILE": 2,
}


# ctypes mirrors of the four records of include/quorl.h: ctypes lays them out
# by the platform's C rules, so they give the sizes and offsets the C compiler
# uses.
class COpts(ctypes.Structure):
    _fields_ = [
        ("epsilon", ctypes.c_double),
        ("col_epsilon", ctypes.c_double * 64),
        ("block_size", ctypes.c_uint32),
        ("col_skip", ctypes.c_uint64),
    ]


class CStoreOpts(ctypes.Structure):
    _fields_ = [
        ("epsilon_b", ctypes.c_double),
        ("warm_max_blocks", ctypes.c_uint32),
        ("warm_max_memory_mb", ctypes.c_uint32),
        ("cold_path", ctypes.c_char_p),
    ]


class CResult(ctypes.Structure):
    _fields_ = [
        ("value", ctypes.c_double),
        ("error_bound", ctypes.c_double),
        ("rows_scanned", ctypes.c_uint64),
        ("pct_data_read", ctypes.c_double),
        ("pct_algebraic", ctypes.c_double),
    ]


class CFileInfo(ctypes.Structure):
    _fields_ = [
        ("num_blocks", ctypes.c_uint32),
        ("total_rows", ctypes.c_uint64),
        ("num_cols", ctypes.c_uint32),
        ("epsilon_b", ctypes.c_double),
        ("ts_min", ctypes.c_int64),
        ("ts_max", ctypes.c_int64),
        ("col_names", (ctypes.c_char * 64) * 64),
        ("col_codec", ctypes.c_uint8 * 64),
        ("col_compressed_bytes", ctypes.c_uint64 * 64),
    ]


RECORDS = {
    "quorl_opts_t": COpts,
    "quorl_store_opts_t": CStoreOpts,
    "quorl_result_t": CResult,
    "quorl_file_info_t": CFileInfo,
}

# The same sizes worked out by hand for LP64 (x86-64, aarch64): padding after
# block_size, num_blocks and num_cols, none elsewhere.
LP64_SIZES = {
    "quorl_opts_t": 8 + 64 * 8 + 4 + 4 + 8,  # 536
    "quorl_store_opts_t": 8 + 4 + 4 + 8,  # 24
    "quorl_result_t": 5 * 8,  # 40
    "quorl_file_info_t": 8 + 8 + 8 + 8 + 8 + 8 + 64 * 64 + 64 + 64 * 8,  # 4720
}


def test_import():
    assert quorl.ffi is ffi
    assert quorl.lib is lib
    assert set(quorl.__all__) >= {"ffi", "lib"}
    assert _quorl_cffi.__name__ == "quorl._quorl_cffi"


def test_imports_the_installed_module_not_the_source_tree():
    source_pkg = os.path.join(REPO, "python", "quorl")
    assert os.path.dirname(os.path.abspath(quorl.__file__)) != os.path.abspath(source_pkg)


@pytest.mark.parametrize("name,value", sorted(CONSTANTS.items()))
def test_constant_value(name, value):
    assert getattr(lib, name) == value


def test_exactly_twenty_constants_and_the_added_ones():
    assert len(CONSTANTS) == 20
    assert sorted(n for n in dir(lib) if n.startswith("QUORL_")) == sorted(
        {**CONSTANTS, **ADDED_CONSTANTS})
    for name, value in ADDED_CONSTANTS.items():
        assert getattr(lib, name) == value


@pytest.mark.parametrize("name,value,text", [(n, v, t) for n, (v, t) in sorted(STATUS.items())])
def test_status_text(name, value, text):
    assert ffi.string(lib.quorl_status_str(getattr(lib, name))) == text.encode()
    assert ffi.string(lib.quorl_status_str(value)) == text.encode()


@pytest.mark.parametrize("value", [-11, 1, -100, 42, -(2**31), 2**31 - 1])
def test_status_text_unknown(value):
    assert ffi.string(lib.quorl_status_str(value)) == b"unknown error"


def test_status_text_is_stable():
    # The text is a constant owned by the library: the same pointer each time.
    first = lib.quorl_status_str(lib.QUORL_ERR_CORRUPT)
    second = lib.quorl_status_str(lib.QUORL_ERR_CORRUPT)
    assert first == second


@pytest.mark.parametrize("record", sorted(RECORDS))
def test_record_layout(record):
    mirror = RECORDS[record]
    assert ffi.sizeof(record) == ctypes.sizeof(mirror)
    assert ffi.alignof(record) == ctypes.alignment(mirror)
    fields = [name for name, _ in ffi.typeof(record).fields]
    assert fields == [name for name, _ in mirror._fields_]
    for name in fields:
        assert ffi.offsetof(record, name) == getattr(mirror, name).offset, name


@pytest.mark.skipif(ctypes.sizeof(ctypes.c_void_p) != 8 or sys.platform == "win32",
                    reason="hand-computed sizes are for LP64")
@pytest.mark.parametrize("record", sorted(LP64_SIZES))
def test_record_size_lp64(record):
    assert ffi.sizeof(record) == LP64_SIZES[record]


def test_handles_are_opaque():
    for handle, struct in [("quorl_writer_t", "struct quorl_writer"),
                           ("quorl_reader_t", "struct quorl_reader"),
                           ("quorl_store_t", "struct quorl_store")]:
        t = ffi.typeof(handle)
        assert t.kind == "pointer"
        assert t.item.cname == struct
        with pytest.raises(ffi.error):
            ffi.sizeof(struct)


@pytest.mark.parametrize("name,nargs",
                         sorted({**FUNCTIONS, **BATCH_FUNCTIONS, **ADDED_FUNCTIONS}.items()))
def test_function_present(name, nargs):
    fn = getattr(lib, name)
    assert callable(fn)
    assert len(ffi.typeof(fn).args) == nargs


def test_the_27_functions_the_batch_entry_points_the_additions_and_nothing_else():
    assert len(FUNCTIONS) == 27
    assert sorted(n for n in dir(lib) if n.startswith("quorl_")) == sorted(
        {**FUNCTIONS, **BATCH_FUNCTIONS, **ADDED_FUNCTIONS})


def test_wrong_argument_count_raises():
    with pytest.raises(TypeError):
        lib.quorl_query_count(ffi.NULL, 0, 0)


def test_module_file_is_abi3():
    assert os.path.basename(_quorl_cffi.__file__) == "_quorl_cffi.abi3.so"


def _defined_dynamic_symbols(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            symbols.append((parts[1], parts[2]))
    return symbols


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_only_export_is_pyinit():
    symbols = _defined_dynamic_symbols(_quorl_cffi.__file__)
    functions = [name for kind, name in symbols if kind in "TtWwi"]
    assert functions == ["PyInit__quorl_cffi"]
    # Nothing else either: no data symbols of the core or the C++ runtime.
    assert [name for _, name in symbols] == ["PyInit__quorl_cffi"]


def _load_builder():
    path = os.path.join(REPO, "python", "_build.py")
    spec = importlib.util.spec_from_file_location("quorl_cffi_builder_under_test", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_builder_declarations_are_plain_c():
    builder = _load_builder()
    assert "#" not in builder.CDEF
    assert "extern" not in builder.CDEF
    assert "__cplusplus" not in builder.CDEF
    assert "quorl_status_str" in builder.CDEF


def test_every_wrapper_releases_the_gil(tmp_path):
    """Every function the module declares (not the function-pointer types, whose
    "(*" the pattern passes over), so that one added later is held to it."""
    builder = _load_builder()
    target = tmp_path / "module.cpp"
    builder.ffibuilder.emit_c_code(str(target))
    code = target.read_text()
    declared = set(re.findall(r"\b(quorl_\w+)\s*\((?!\*)", builder.CDEF))
    assert declared == {**FUNCTIONS, **BATCH_FUNCTIONS, **ADDED_FUNCTIONS}.keys()
    for name in sorted(declared):
        m = re.search(rf"\n_cffi_f_{name}\(PyObject \*self, PyObject \*\w+\)\n\{{\n(.*?)\n\}}\n",
                      code, re.S)
        assert m, name
        body = m.group(1)
        assert "Py_BEGIN_ALLOW_THREADS" in body and "Py_END_ALLOW_THREADS" in body, name


# What the per-thread record is read through, and constants: these leave it.
_RECORD_READERS = {"quorl_last_error", "quorl_last_status", "quorl_status_str", "quorl_version",
                   "quorl_codec_name"}


def test_every_public_function_clears_the_last_error_on_entry():
    """Each function of include/quorl.h opens with QUORL_API_ENTRY, so that the
    reason and status read after a call are that call's (one added later
    without it would leave an older failure's reason behind its success)."""
    builder = _load_builder()
    declared = set(re.findall(r"\b(quorl_\w+)\s*\((?!\*)", builder.CDEF)) - _RECORD_READERS
    found = {}
    for path in glob.glob(os.path.join(REPO, "src", "*", "*.cpp")):
        text = open(path, encoding="utf-8").read()
        for m in re.finditer(r"\b(quorl_\w+)\s*\([^;{]*\)\s*\{\s*(\w+)", text):
            if m.group(1) in declared:
                found[m.group(1)] = m.group(2)
    assert found.keys() == declared
    assert [n for n, first in sorted(found.items()) if first != "QUORL_API_ENTRY"] == []


def test_quickstart_runs():
    script = os.path.join(REPO, "examples", "quickstart.py")
    done = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "mean temperature:" in done.stdout
    assert "verify: 22 blocks read, 0 corrupt" in done.stdout
