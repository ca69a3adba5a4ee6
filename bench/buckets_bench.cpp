// Time buckets over one 2,097,152-row file (512 blocks of 4096 rows, one row
// a second) of four columns, one per codec family: a smooth signal (model
// segments), a few levels (dictionary), two-decimal prices (decimal) and
// noise stored uncompressed. Each column is cut into 1,000 buckets (2,098
// rows each: every block is cut once or twice) and into 100,000 buckets (21
// rows each: every block is cut about 200 times), with and without the
// variance, on the row order and off it (the reader's
// whole_blocks_from_statistics); a grid aligned with the blocks (one block
// per bucket) shows the answer from the block index alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quorl.h"

namespace {

constexpr uint32_t kRows = 512 * 4096;
constexpr int64_t kT0 = 1'700'000'000;  // seconds
constexpr int kCols = 4;
const char *const kNames[kCols] = {"smooth", "levels", "price", "raw"};

struct Fixture {
    std::string path;
    quorl_reader_t reader = nullptr;
    Fixture() {
        path = (std::filesystem::temp_directory_path() /
                ("quorl_buckets_bench_" + std::to_string(getpid()) + ".qrl"))
                   .string();
        quorl_coltype_t types[kCols] = {};
        quorl_opts_t o{};
        o.epsilon = 0.01;
        o.col_skip = 1u << 3;  // noise: stored as it is
        quorl_writer_t w = quorl_writer_open(path.c_str(), kNames, types, kCols, &o);
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> u(0, 1);
        std::vector<int64_t> ts(4096);
        std::vector<double> v(4096 * kCols);
        for (uint32_t b = 0; b < kRows / 4096; ++b) {
            for (uint32_t k = 0; k < 4096; ++k) {
                const uint32_t i = b * 4096 + k;
                ts[k] = kT0 + int64_t(i);
                v[k * kCols + 0] = 50 * std::sin(i * 0.0005) + 20 * std::sin(i * 0.00013);
                v[k * kCols + 1] = double((i / 300) % 5) * 2.5;
                v[k * kCols + 2] = std::round((100 + std::sin(i * 0.01) * 5 + u(rng)) * 100) / 100;
                v[k * kCols + 3] = u(rng) * 100;
            }
            if (quorl_writer_add_rows(w, ts.data(), v.data(), 4096, kCols, nullptr) != QUORL_OK)
                std::abort();
        }
        if (quorl_writer_close(w) != QUORL_OK) std::abort();
        reader = quorl_reader_open(path.c_str());
        if (!reader) std::abort();
    }
    ~Fixture() {
        quorl_reader_close(reader);
        std::remove(path.c_str());
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_Buckets(benchmark::State &state) {
    Fixture &f = fixture();
    const char *col = kNames[state.range(0)];
    const uint32_t n = uint32_t(state.range(1));
    const uint32_t flags = uint32_t(state.range(2));
    const bool stats = state.range(3) != 0;
    const int64_t width = (int64_t(kRows) + n - 1) / n;
    std::vector<quorl_bucket_t> out(n);
    quorl_reader_opts_t o{};
    o.size = sizeof o;
    o.whole_blocks_from_statistics = stats ? 1 : 0;
    if (quorl_reader_configure(f.reader, &o) != QUORL_OK) state.SkipWithError("configure failed");
    for (auto _ : state) {
        if (quorl_query_buckets(f.reader, col, 0, 0, kT0, width, n, flags, out.data()) != QUORL_OK)
            state.SkipWithError("query failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(std::string(col) + (flags ? "+var" : "") + (stats ? " stats" : " rows"));
    state.counters["rows/s"] =
        benchmark::Counter(double(kRows) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Buckets)
    ->ArgsProduct({{0, 1, 2, 3}, {1000, 100000}, {0, QUORL_BUCKETS_VARIANCE}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// One bucket per block: no block is loaded.
void BM_BucketsPerBlock(benchmark::State &state) {
    Fixture &f = fixture();
    std::vector<quorl_bucket_t> out(512);
    for (auto _ : state) {
        if (quorl_query_buckets(f.reader, "raw", 0, 0, kT0, 4096, 512, 0, out.data()) != QUORL_OK)
            state.SkipWithError("query failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BucketsPerBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
