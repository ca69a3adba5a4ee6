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

namespace {

const char *kNames[2] = {"a", "b"};
const quorl_coltype_t kTypes[2] = {};

// The directory with its metadata and one sealed segment of 5000 rows,
// made once; each input gets a fresh copy.
const fs::path &pristine() {
    static const fs::path dir = [] {
        const fs::path d =
            fs::temp_directory_path() / ("quorl-fuzz-dataset-base-" + std::to_string(getpid()));
        fs::remove_all(d);
        quorl_opts_t o{};
        o.epsilon = 0.01;
        quorl_dataset_t ds =
            quorl_dataset_create(d.c_str(), kNames, kTypes, 2, &o, nullptr, nullptr);
        FUZZ_CHECK(ds != nullptr);
        std::vector<int64_t> ts(5000);
        std::vector<double> v(10000);
        for (size_t i = 0; i < ts.size(); ++i) {
            ts[i] = 100 + 10 * int64_t(i);
            v[2 * i] = std::sin(double(i) * 0.01);
            v[2 * i + 1] = double(i % 3);
        }
        FUZZ_CHECK(quorl_dataset_add_rows(ds, ts.data(), v.data(), ts.size(), 2, nullptr) ==
                   QUORL_OK);
        FUZZ_CHECK(quorl_dataset_close(ds) == QUORL_OK);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fs::path dir =
        fs::temp_directory_path() / ("quorl-fuzz-dataset-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::copy(pristine(), dir);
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
