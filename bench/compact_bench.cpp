// The compact search and the entropy-coded codecs: the search over one
// 4096-row block of each signal (every candidate its bound allows, the
// smallest kept), and decoding codecs 13, 14 and 15 whole and stopped after
// the first rows a window wants.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/registry.h"

namespace {

constexpr uint32_t kBlock = 4096;

// 0 two-decimal walk, 1 one-decimal temperature-like wave, 2 smooth sine with
// noise, 3 uniform noise.
std::vector<double> block_of(int kind) {
    std::mt19937_64 rng(kind + 7);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> v(kBlock);
    double walk = 100;
    for (uint32_t i = 0; i < kBlock; ++i) {
        switch (kind) {
            case 0: v[i] = walk = std::round((walk + (u(rng) - 0.5) * 0.1) * 100) / 100; break;
            case 1: v[i] = std::round((15 + 10 * std::sin(i * 0.26) + 3 * u(rng)) * 10) / 10; break;
            case 2: v[i] = std::sin(i * 0.002) * 50 + (u(rng) - 0.5) * 0.01; break;
            default: v[i] = u(rng);
        }
    }
    return v;
}

const char *kNames[] = {"walk", "temperature", "sine_noise", "uniform"};

// range(0): the signal; range(1): 1 for an exact column, 0 for the derived
// tolerance (a thousandth of the block's range).
void BM_CompactSearch(benchmark::State &state) {
    const int kind = int(state.range(0));
    const bool exact = state.range(1) != 0;
    const auto v = block_of(kind);
    std::vector<uint8_t> scratch(quorl_compact_scratch_size(kBlock));
    std::vector<uint8_t> buf(quorl_column_reserve_max(kBlock) + 64);
    quorl_column_out_t out{};
    for (auto _ : state) {
        quorl_arena_t arena{buf.data(), buf.size(), 0};
        if (quorl_column_encode_compact(v.data(), kBlock, 0.0, exact, scratch.data(),
                                        scratch.size(), &arena, &out, true, true) != QUORL_OK)
            state.SkipWithError("search failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(std::string(kNames[kind]) + (exact ? " exact, " : " derived bound, ") +
                   quorl_codec_name(out.codec));
    state.counters["values/s"] =
        benchmark::Counter(double(kBlock) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["bytes/value"] = double(out.payload_len) / kBlock;
}
BENCHMARK(BM_CompactSearch)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});

// range(0): the codec (13, 14 or 15); range(1): rows decoded (the first ones).
void BM_DecodeCoded(benchmark::State &state) {
    const uint8_t codec = uint8_t(state.range(0));
    const uint32_t m = uint32_t(state.range(1));
    const auto v = block_of(codec == QUORL_CODEC_CODED_FLOAT ? 2 : 0);
    std::vector<uint8_t> p(16 * kBlock + 4096);
    size_t len = 0;
    if (codec == QUORL_CODEC_CODED_DECIMAL)
        len = quorl_coded_decimal_encode(v.data(), kBlock, true, p.data(), p.size());
    if (codec == QUORL_CODEC_PREDICTED_QUANT)
        len = quorl_predicted_quant_encode(v.data(), kBlock, 0.001, p.data(), p.size());
    if (codec == QUORL_CODEC_CODED_FLOAT)
        len = quorl_coded_float_encode(v.data(), kBlock, p.data(), p.size());
    const quorl_codec_ops_t *o = quorl_codec_ops(codec);
    std::vector<double> out(kBlock);
    for (auto _ : state) {
        const bool ok =
            m < kBlock ? o->decode_prefix(bytes_view(p.data(), len), kBlock, m, out.data(), true)
                       : o->decode(bytes_view(p.data(), len), kBlock, out.data(), true);
        if (!ok) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(std::string(o->name) + ", " + std::to_string(len) + " bytes");
    state.counters["values/s"] =
        benchmark::Counter(double(m) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeCoded)->ArgsProduct({{13, 14, 15}, {64, 1024, 4096}});

}  // namespace

BENCHMARK_MAIN();
