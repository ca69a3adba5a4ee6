// Fuzz target: the log of a dataset. A dataset of two columns with one
// sealed segment is laid out in a fresh directory, the input becomes its log
// (quorl.log), and the dataset is read and then opened for appending (which
// recovers from the log). Any log must give statuses, never a crash or a
// leak; a reader that opens must answer or fail cleanly; a dataset that
// recovers must read back with at least the sealed segment's rows.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fs::path dir =
        fs::temp_directory_path() / ("quorl-fuzz-dataset-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::copy(fuzz::one_segment_dataset("dataset"), dir);
    {
        std::ofstream f(dir / "quorl.log", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    }
    quorl_test_fail_alloc_after(-1, false);
    quorl_reader_t r = quorl_dataset_reader_open(dir.c_str());
    if (r) {
        fuzz::run_queries(r, "a", 0, 0, 0.5, 5, 32);
        fuzz::run_queries(r, "b", 200, 30000, 1.0, 3, 16);
        quorl_reader_close(r);
    }
    quorl_dataset_t ds = quorl_dataset_open(dir.c_str());
    if (ds) {
        FUZZ_CHECK(quorl_dataset_close(ds) == QUORL_OK);
        quorl_reader_t after = quorl_dataset_reader_open(dir.c_str());
        FUZZ_CHECK(after != nullptr);
        uint64_t n = 0;
        FUZZ_CHECK(quorl_query_count(after, 0, 0, &n) == QUORL_OK && n >= 5000);
        quorl_reader_close(after);
    }
    FUZZ_CHECK(quorl_test_alloc_live() == 0);
    fs::remove_all(dir);
    return 0;
}
