// A one-month mean over a year of readings: a dataset of 31,536,000 rows, one
// a second, of three columns (a two-decimal temperature-like walk, a lossy
// daily wave, raw noise) in segments of 2,097,152 rows. The dataset is
// written once per process into a temporary directory and every benchmark
// reads it through one dataset reader per road, opened before the timing.
//
// The month is 30 days from day 100 + 12,345 s: it starts and ends inside a
// block. On the statistics road only the two blocks it cuts should be loaded;
// on the row-order road every block it touches is. Counters: rows_read (from
// pct_data_read) and blocks_loaded, the blocks those rows fill (every block but
// the dataset's last holds 4096 rows); the answers of the two roads are
// compared once, before timing, within the reported bound. The month's whole
// blocks alone are timed too, to tell the walk over the index from the two
// cut blocks. Longer ranges from the same instant show what a range of many
// blocks costs once whole segments are taken from their totals.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorl.h"

namespace {

constexpr uint64_t kRows = 365ull * 86400;  // a year at 1 Hz
constexpr int64_t kT0 = 1'704'067'200;      // the first row's second
constexpr int64_t kDay = 86400;
constexpr int64_t kFrom = kT0 + 100 * kDay + 12345;
constexpr int64_t kTo = kFrom + 30 * kDay - 1;
constexpr uint32_t kCols = 3;
const char *const kNames[kCols] = {"temp", "wave", "noise"};

// Row i of column c. The walk moves by a hundredth at most and follows a
// daily swing; the wave is smooth (a model within 0.01); the noise is a
// deterministic hash, stored uncompressed.
struct Rows {
    uint64_t state = 0x9e3779b97f4a7c15ull;
    double walk = 0.0;  // hundredths
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    void row(uint64_t i, double *out) {
        walk += double(int(next() % 3) - 1);
        const double swing = std::round(800 * std::sin(double(i) * 2 * M_PI / kDay));
        out[0] = (1500 + walk + swing) / 100;
        out[1] = 10 * std::sin(double(i) * 2 * M_PI / kDay) + 3 * std::sin(double(i) * 1e-5);
        out[2] = double(next() >> 11) * 0x1.0p-53;
    }
};

struct Fixture {
    std::string dir;
    double write_s = 0;
    quorl_reader_t roads[2] = {nullptr, nullptr};  // 0 statistics, 1 row order
    uint32_t touched = 0;                          // blocks the month touches
    uint64_t total = 0;
    int64_t whole_from = 0, whole_to = 0;  // the first and last timestamps of its whole blocks

    Fixture() {
        dir = (std::filesystem::temp_directory_path() /
               ("quorl-month-bench-" + std::to_string(::getpid())))
                  .string();
        std::filesystem::remove_all(dir);
        const auto start = std::chrono::steady_clock::now();
        write();
        write_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (int road = 0; road < 2; ++road) {
            roads[road] = quorl_dataset_reader_open(dir.c_str());
            if (!roads[road]) fail("open the dataset");
            quorl_reader_opts_t o{sizeof o, road == 0 ? 1u : 0u};
            if (quorl_reader_configure(roads[road], &o) != QUORL_OK) fail("configure");
        }
        count_touched();
        check_roads_agree();
    }
    ~Fixture() {
        for (quorl_reader_t r : roads) quorl_reader_close(r);
        std::filesystem::remove_all(dir);
    }
    [[noreturn]] static void fail(const char *what) {
        std::fprintf(stderr, "month_bench: %s: %s\n", what, quorl_last_error());
        std::exit(1);
    }

    void write() {
        quorl_opts_t o{};
        o.col_epsilon[1] = 0.01;
        o.col_skip = 1u << 2;
        const quorl_coltype_t types[kCols] = {};
        quorl_dataset_t ds =
            quorl_dataset_create(dir.c_str(), kNames, types, kCols, &o, nullptr, nullptr);
        if (!ds) fail("create the dataset");
        constexpr uint64_t kBatch = 65536;
        std::vector<int64_t> ts(kBatch);
        std::vector<double> v(kBatch * kCols);
        Rows gen;
        for (uint64_t at = 0; at < kRows; at += kBatch) {
            const uint64_t n = std::min(kBatch, kRows - at);
            for (uint64_t k = 0; k < n; ++k) {
                ts[k] = kT0 + int64_t(at + k);
                gen.row(at + k, &v[k * kCols]);
            }
            if (quorl_dataset_add_rows(ds, ts.data(), v.data(), n, kCols, nullptr) != QUORL_OK)
                fail("write");
        }
        if (quorl_dataset_close(ds) != QUORL_OK) fail("close the dataset");
    }

    void count_touched() {
        uint32_t n = 0;
        quorl_reader_blocks(roads[0], nullptr, nullptr, nullptr, 0, &n);
        std::vector<int64_t> first(n), last(n);
        std::vector<uint32_t> rows(n);
        quorl_reader_blocks(roads[0], first.data(), last.data(), rows.data(), n, &n);
        for (uint32_t j = 0; j < n; ++j) {
            total += rows[j];
            if (last[j] >= kFrom && first[j] <= kTo) touched += 1;
            if (first[j] >= kFrom && last[j] <= kTo) {
                if (!whole_from) whole_from = first[j];
                whole_to = last[j];
            }
        }
    }

    void check_roads_agree() {
        for (const char *c : kNames) {
            quorl_result_t s{}, r{};
            if (quorl_query_mean(roads[0], c, kFrom, kTo, &s) != QUORL_OK ||
                quorl_query_mean(roads[1], c, kFrom, kTo, &r) != QUORL_OK)
                fail("month mean");
            if (s.rows_scanned != r.rows_scanned ||
                !(std::fabs(s.value - r.value) <= s.error_bound + r.error_bound)) {
                std::fprintf(stderr, "month_bench: %s: %.17g (statistics) against %.17g\n", c,
                             s.value, r.value);
                std::exit(1);
            }
        }
    }
};

Fixture &fx() {
    static Fixture f;
    return f;
}

// Args: road (0 statistics, 1 row order), column.
void BM_MonthMean(benchmark::State &state) {
    Fixture &f = fx();
    quorl_reader_t r = f.roads[state.range(0)];
    const char *col = kNames[state.range(1)];
    quorl_result_t res{};
    for (auto _ : state) {
        if (quorl_query_mean(r, col, kFrom, kTo, &res) != QUORL_OK) {
            state.SkipWithError(quorl_last_error());
            return;
        }
        benchmark::DoNotOptimize(res);
    }
    const double rows_read = std::round(res.pct_data_read * double(f.total) / 100);
    state.counters["rows_read"] = rows_read;
    // Row order reads the range's rows out of every block the range touches.
    state.counters["blocks_loaded"] =
        state.range(0) == 0 ? std::ceil(rows_read / 4096) : double(f.touched);
    state.counters["pct_algebraic"] = res.pct_algebraic;
    state.SetLabel(std::string(state.range(0) == 0 ? "statistics " : "row order ") + col);
}

// The month's whole blocks alone (the month less the two blocks it cuts):
// what the walk over the index costs, without a block loaded.
void BM_MonthWholeBlocks(benchmark::State &state) {
    Fixture &f = fx();
    quorl_result_t res{};
    for (auto _ : state) {
        if (quorl_query_mean(f.roads[0], "temp", f.whole_from, f.whole_to, &res) != QUORL_OK) {
            state.SkipWithError(quorl_last_error());
            return;
        }
        benchmark::DoNotOptimize(res);
    }
    state.counters["rows_read"] = std::round(res.pct_data_read * double(f.total) / 100);
    state.SetLabel("statistics temp");
}

// Longer ranges from the same instant, on the statistics road: a segment
// wholly inside adds one term from its totals, each other whole block one
// from the index, and the two cut blocks stay.
void BM_DaysMean(benchmark::State &state) {
    quorl_reader_t r = fx().roads[0];
    const int64_t to = kFrom + state.range(0) * kDay - 1;
    quorl_result_t res{};
    for (auto _ : state) {
        if (quorl_query_mean(r, "temp", kFrom, to, &res) != QUORL_OK) {
            state.SkipWithError(quorl_last_error());
            return;
        }
        benchmark::DoNotOptimize(res);
    }
    state.counters["rows_read"] = std::round(res.pct_data_read * double(fx().total) / 100);
    state.SetLabel("statistics temp, days");
}

// The same month, counted: the statistics road reads the timestamps of the
// two blocks the month cuts.
void BM_MonthCount(benchmark::State &state) {
    quorl_reader_t r = fx().roads[state.range(0)];
    uint64_t n = 0;
    for (auto _ : state) {
        if (quorl_query_count(r, kFrom, kTo, &n) != QUORL_OK) {
            state.SkipWithError(quorl_last_error());
            return;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetLabel(state.range(0) == 0 ? "statistics" : "row order");
}

void BM_WriteOnce(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(fx().dir);
    state.counters["write_s"] = fx().write_s;
    state.counters["rows"] = double(kRows);
}

BENCHMARK(BM_WriteOnce)->Iterations(1);
BENCHMARK(BM_MonthMean)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MonthWholeBlocks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaysMean)->Arg(1)->Arg(90)->Arg(250)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonthCount)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
