// Encoding and writing speed: one 4096-row block of each typical signal
// through its chosen codec, and a whole 2,097,152-row file of four columns.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "format/format.h"

namespace {

// One encode block of rows; it is also the block length that bytes/value divides by.
constexpr uint32_t kBlock = 4096;
// 512 blocks of 4096 rows, so 2,097,152 rows and 8,388,608 values over the four columns.
constexpr uint32_t kFileRows = 512 * 4096;

// The signals: 0 ramp, 1 smooth sine with noise, 2 few-level steps,
// 3 two-decimal prices, 4 uniform noise.
double signal(int kind, uint32_t i, std::mt19937_64 &rng) {
    // Only the noisy kinds draw from the caller's rng, so values depend on seed and on call order.
    std::uniform_real_distribution<double> u(0, 1);
    switch (kind) {
        case 0: return 0.25 * i + 10;
        case 1: return std::sin(i * 0.002) * 50 + (u(rng) - 0.5) * 0.01;
        case 2: return double((i / 300) % 5) * 2.5;
        case 3: return std::round((100 + std::sin(i * 0.01) * 5 + u(rng)) * 100) / 100;
        default: return u(rng) * 100;
    }
}

const char *kNames[] = {"ramp", "sine_noise", "steps", "prices", "noise"};
// Indexed by the same kind as kNames; each kind's bound goes to both codec choice and encoding.
const double kEps[] = {0.01, 0.01, 0.0, 0.0, 1.0};

std::vector<double> block_of(int kind) {
    // A seed per kind gives each kind a block that is the same on every run.
    std::mt19937_64 rng(kind + 1);
    std::vector<double> v(kBlock);
    for (uint32_t i = 0; i < kBlock; ++i) v[i] = signal(kind, i, rng);
    return v;
}

void BM_EncodeBlock(benchmark::State &state) {
    const int kind = int(state.range(0));
    auto v = block_of(kind);
    uint32_t codec = 0;
    // The codec is chosen once, outside the timed loop, so only encoding is measured.
    quorl_codec_choose(v.data(), v.size(), kEps[kind], &codec);
    std::vector<uint8_t> buf(8 << 20);
    // The arena is 8 MiB, while a raw block of 4096 doubles is 32 KiB.
    quorl_arena_t arena{buf.data(), buf.size(), 0};
    size_t bytes = 0;
    for (auto _ : state) {
        // Rewinding the arena each pass starts allocations from the front, so repeated passes
        // never fill it.
        arena.used = 0;
        quorl_column_out_t out{};
        if (quorl_column_encode(v.data(), kBlock, codec, kEps[kind], &arena, &out) != QUORL_OK)
            state.SkipWithError("encode failed");
        // Each pass encodes the same input, so the last pass's size stands for all of them.
        bytes = out.payload_len + out.aux_len;
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(std::string(kNames[kind]) + " codec " + std::to_string(codec));
    state.counters["values/s"] =
        benchmark::Counter(double(kBlock) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["bytes/value"] = double(bytes) / kBlock;
}
BENCHMARK(BM_EncodeBlock)->DenseRange(0, 4);

void BM_WriteFile(benchmark::State &state) {
    const auto path = std::filesystem::temp_directory_path() / "quorl_bench_write.qrl";
    const char *names[] = {"ramp", "sine", "steps", "price"};
    const quorl_coltype_t types[4] = {};
    quorl_opts_t opts{};
    opts.epsilon = 0.01;
    opts.col_epsilon[2] = -1;  // steps: exact levels
    std::vector<double> rows(size_t(kFileRows) * 4);
    std::mt19937_64 rng(5);
    for (uint32_t i = 0; i < kFileRows; ++i)
        for (int c = 0; c < 4; ++c) rows[size_t(i) * 4 + c] = signal(c, i, rng);
    for (auto _ : state) {
        quorl_writer_t w = quorl_writer_open(path.c_str(), names, types, 4, &opts);
        for (uint32_t i = 0; i < kFileRows; ++i)
            quorl_writer_add_row(w, int64_t(i) * 1000, &rows[size_t(i) * 4], 4);
        if (quorl_writer_close(w) != QUORL_OK) state.SkipWithError("close failed");
    }
    // The size read is that of the last iteration's file; it is removed afterwards.
    const double size = double(std::filesystem::file_size(path));
    state.counters["values/s"] =
        benchmark::Counter(4.0 * kFileRows * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["rows/s"] =
        benchmark::Counter(double(kFileRows) * state.iterations(), benchmark::Counter::kIsRate);
    // For example, a 16 MiB file gives 16777216 / 8388608 = 2.0 bytes per value.
    state.counters["bytes/value"] = size / (4.0 * kFileRows);
    std::filesystem::remove(path);
}
BENCHMARK(BM_WriteFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
