// The closed forms a query out of row order takes, beside the row-order work
// they replace, one 4096-row block at a time:
//   - a dictionary block's moments (eight levels in runs) from its entries'
//     row counts, against decoding the block and Welford's update over it;
//   - a Chebyshev block's window extremes (sixteen 256-row cubic segments,
//     the window cutting the first and last) from the critical rows, against
//     evaluating every row of the window.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "query/query.h"

namespace {

constexpr uint32_t kRows = QUORL_BLOCK_ROWS;

std::vector<uint8_t> dict_block() {
    std::mt19937_64 rng(3);
    std::vector<double> v;
    while (v.size() < kRows) {
        const double level = double(rng() % 8) * 0.5;
        for (uint64_t k = 1 + rng() % 60; k > 0 && v.size() < kRows; --k) v.push_back(level);
    }
    std::vector<uint8_t> out(16 * kRows + 600);
    size_t len = 0;
    if (quorl_dict_encode(v.data(), v.size(), out.data(), out.size(), &len) != QUORL_OK) len = 0;
    out.resize(len);
    return out;
}

std::vector<uint8_t> cheb_block() {
    std::vector<uint8_t> out(16 * QUORL_CHEB_SEG_SIZE);
    for (uint32_t i = 0; i < 16; ++i) {
        const double a = 0.4 * double(i);
        const quorl_cheb_seg_t s{{std::sin(a), 0.3 * std::cos(a), -0.05, 0.02}, 256};
        quorl_cheb_seg_store(out.data() + i * QUORL_CHEB_SEG_SIZE, s);
    }
    return out;
}

void BM_DictMomentsClosed(benchmark::State &state) {
    const std::vector<uint8_t> p = dict_block();
    const quorl_codec_ops_t *ops = quorl_codec_ops(QUORL_CODEC_DICT);
    for (auto _ : state) {
        quorl_moments_t m;
        if (!ops->moments_closed(bytes_view(p), kRows, quorl_rows_all(kRows), &m))
            state.SkipWithError("no moments");
        benchmark::DoNotOptimize(m);
    }
}

void BM_DictMomentsRows(benchmark::State &state) {
    const std::vector<uint8_t> p = dict_block();
    std::vector<double> v(kRows);
    for (auto _ : state) {
        quorl_moments_t m;
        if (!quorl_dict_decode(bytes_view(p), kRows, v.data())) state.SkipWithError("no rows");
        quorl_moments_add_all(&m, v.data(), kRows);
        benchmark::DoNotOptimize(m);
    }
}

const quorl_rows_t kWindow{100, kRows - 100, false};

void BM_ChebExtremeClosed(benchmark::State &state) {
    const std::vector<uint8_t> p = cheb_block();
    const quorl_codec_ops_t *ops = quorl_codec_ops(QUORL_CODEC_CHEBYSHEV);
    for (auto _ : state) {
        quorl_extreme_t e{true};
        ops->extreme_closed(bytes_view(p), kWindow, &e);
        benchmark::DoNotOptimize(e);
    }
}

void BM_ChebExtremeRows(benchmark::State &state) {
    const std::vector<uint8_t> p = cheb_block();
    const quorl_codec_ops_t *ops = quorl_codec_ops(QUORL_CODEC_CHEBYSHEV);
    std::vector<double> v(kRows);
    for (auto _ : state) {
        const uint32_t n = ops->eval(bytes_view(p), kWindow.first, uint32_t(kWindow.count()),
                                     v.data(), 1, quorl_row_pos::scaled);
        benchmark::DoNotOptimize(quorl_window_extreme<true>(v.data(), n, v[0]));
    }
}

}  // namespace

BENCHMARK(BM_DictMomentsClosed);
BENCHMARK(BM_DictMomentsRows);
BENCHMARK(BM_ChebExtremeClosed);
BENCHMARK(BM_ChebExtremeRows);

BENCHMARK_MAIN();
