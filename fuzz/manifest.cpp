// Fuzz target: the manifest of a dataset. A dataset of two columns with one
// sealed segment is laid out in a fresh directory and the input becomes its
// manifest (quorl.manifest); the dataset is read and then opened for
// appending. Any manifest must give statuses, never a crash or a leak, and
// never another answer than the segment's: a reader that opens sees its 5000
// rows, or none when the manifest says they were dropped on purpose.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common.h"

namespace fs = std::filesystem;

namespace {

// The rows a reader sees, or UINT64_MAX when it does not open.
uint64_t rows_read(const fs::path &dir) {
    quorl_reader_t r = quorl_dataset_reader_open(dir.c_str());
    if (!r) return UINT64_MAX;
    uint64_t n = 0;
    FUZZ_CHECK(quorl_query_count(r, 0, 0, &n) == QUORL_OK);
    fuzz::run_queries(r, "a", 0, 0, 0.5, 5, 32);
    quorl_reader_close(r);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fs::path dir =
        fs::temp_directory_path() / ("quorl-fuzz-manifest-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::copy(fuzz::one_segment_dataset("manifest"), dir);
    {
        std::ofstream f(dir / "quorl.manifest", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    }
    quorl_test_fail_alloc_after(-1, false);
    const uint64_t n = rows_read(dir);
    FUZZ_CHECK(n == UINT64_MAX || n == 5000 || n == 0);
    quorl_dataset_t ds = quorl_dataset_open(dir.c_str());
    if (ds) {
        FUZZ_CHECK(quorl_dataset_close(ds) == QUORL_OK);
        const uint64_t after = rows_read(dir);
        FUZZ_CHECK(after == n);
    }
    FUZZ_CHECK(quorl_test_alloc_live() == 0);
    fs::remove_all(dir);
    return 0;
}
