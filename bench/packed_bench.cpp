// The packed codecs of compact files against the codecs they stand beside:
// bytes per value on three typical blocks of 4096 rows (counters of the
// Size benchmarks), and decoding speed of the packed decimal codec against
// the decimal codec (items are values).
//
// Blocks: a two-decimal random walk (steps -0.05 .. 0.05), a five-level
// step signal, and uniform noise with a bound of 1 % of its range.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec/codec.h"

namespace {

// Every codec call and every per-value counter uses this count, so each block is exactly 4096
// rows.
constexpr uint32_t kRows = 4096;

// Works in integer hundredths so every value has exactly two decimals: q starts at 100000
// (1000.00) and each row adds -5..5, e.g. 100003 gives 1000.03; the fixed seed makes the block the
// same on every run.
std::vector<double> walk() {
    std::mt19937_64 g(1);
    std::uniform_int_distribution<int> d(-5, 5);
    std::vector<double> v(kRows);
    int64_t q = 100000;
    for (auto &x : v) {
        q += d(g);
        x = double(q) / 100.0;
    }
    return v;
}

std::vector<double> steps() {
    std::mt19937_64 g(2);
    std::vector<double> v(kRows);
    const double level[5] = {-2.5, 0.0, 1.25, 7.5, 20.0};
    // Each run lasts 20 to 219 rows at one of the five levels, chosen independently, so
    // neighbouring runs can share a level; the bound on i in the inner loop cuts the last run at
    // the end of the block.
    for (uint32_t i = 0; i < kRows;) {
        const uint32_t run = 20 + uint32_t(g() % 200), k = uint32_t(g() % 5);
        for (uint32_t j = 0; j < run && i < kRows; ++j) v[i++] = level[k];
    }
    return v;
}

std::vector<double> noise() {
    std::mt19937_64 g(3);
    // The range 0..100 is why BM_SizeNoise1Percent passes a bound of 1.0.
    std::uniform_real_distribution<double> d(0.0, 100.0);
    std::vector<double> v(kRows);
    for (auto &x : v) x = d(g);
    return v;
}

// Payload bytes of each codec for one block (0: refused).
struct sizes {
    // A field stays 0 when its codec refuses the block or is not tried; the quant fields are only
    // filled for inexact blocks.
    size_t decimal, packed_decimal, dict, packed_dict, quant8, quant16, packed_quant;
    size_t compact, compact_packed;
};

sizes measure(const std::vector<double> &v, double eps, bool exact) {
    // One output buffer of 16 bytes per row plus 1024 is reused by every codec, since only the
    // returned length is kept.
    std::vector<uint8_t> out(16 * kRows + 1024);
    sizes s{};
    s.decimal = exact ? quorl_decimal_encode_exact(v.data(), kRows, out.data(), out.size())
                      : quorl_decimal_encode(v.data(), kRows, out.data(), out.size());
    s.packed_decimal = quorl_packed_decimal_encode(v.data(), kRows, exact, out.data(), out.size());
    // The dictionary codec reports failure through its status and gives its length through the
    // pointer, so a non-OK status is turned into 0 here.
    if (quorl_dict_encode(v.data(), kRows, out.data(), out.size(), &s.dict) != QUORL_OK) s.dict = 0;
    s.packed_dict = quorl_packed_dict_encode(v.data(), kRows, exact, out.data(), out.size());
    // Quantisation loses precision, so it is skipped when the block must be exact.
    if (!exact) {
        s.quant8 = quorl_quant_encode(v.data(), kRows, 8, out.data(), out.size());
        s.quant16 = quorl_quant_encode(v.data(), kRows, 16, out.data(), out.size());
        s.packed_quant = quorl_packed_quant_encode(v.data(), kRows, eps, out.data(), out.size());
    }
    std::vector<uint8_t> scratch(quorl_compact_scratch_size(kRows));
    std::vector<uint8_t> arena_bytes(quorl_column_reserve_max(kRows));
    for (bool packed : {false, true}) {
        // The arena is rebuilt with offset 0 on each pass, so the packed pass gets the whole
        // reservation again.
        quorl_arena_t arena{arena_bytes.data(), arena_bytes.size(), 0};
        quorl_column_out_t c{};
        // A failed compact encode leaves its field at the 0 from the sizes{} initialiser.
        if (quorl_column_encode_compact(v.data(), kRows, eps, exact, scratch.data(), scratch.size(),
                                        &arena, &c, packed) == QUORL_OK)
            (packed ? s.compact_packed : s.compact) = c.payload_len;
    }
    return s;
}

void report(benchmark::State &state, const std::vector<double> &v, double eps, bool exact) {
    sizes s{};
    // Sizes are deterministic; the loop only satisfies the framework, and the counters below come
    // from the last pass.
    for (auto _ : state) {
        s = measure(v, eps, exact);
        benchmark::DoNotOptimize(s);
    }
    // Counters are bytes per value, e.g. a 6144-byte payload gives 1.5.
    const auto per_value = [](size_t b) { return double(b) / kRows; };
    state.counters["decimal"] = per_value(s.decimal);
    state.counters["p_decimal"] = per_value(s.packed_decimal);
    state.counters["dict"] = per_value(s.dict);
    state.counters["p_dict"] = per_value(s.packed_dict);
    if (!exact) {
        state.counters["quant8"] = per_value(s.quant8);
        state.counters["quant16"] = per_value(s.quant16);
        state.counters["p_quant"] = per_value(s.packed_quant);
    }
    state.counters["compact"] = per_value(s.compact);
    state.counters["compact_p"] = per_value(s.compact_packed);
}

void BM_SizeWalkExact(benchmark::State &state) { report(state, walk(), 0.0, true); }
void BM_SizeStepsExact(benchmark::State &state) { report(state, steps(), 0.0, true); }
void BM_SizeNoise1Percent(benchmark::State &state) { report(state, noise(), 1.0, false); }
// A fixed three iterations, since the counters, not the time, are the result.
BENCHMARK(BM_SizeWalkExact)->Iterations(3);
BENCHMARK(BM_SizeStepsExact)->Iterations(3);
BENCHMARK(BM_SizeNoise1Percent)->Iterations(3);

template <bool Packed>
void BM_DecodeWalk(benchmark::State &state) {
    const std::vector<double> v = walk();
    std::vector<uint8_t> p(16 * kRows + 1024);
    // Encoded once, inexact, outside the timed loop; only decoding is timed, over the len bytes
    // written.
    const size_t len = Packed
                           ? quorl_packed_decimal_encode(v.data(), kRows, false, p.data(), p.size())
                           : quorl_decimal_encode(v.data(), kRows, p.data(), p.size());
    const bytes_view view(p.data(), len);
    std::vector<double> out(kRows);
    for (auto _ : state) {
        const bool ok = Packed ? quorl_packed_decimal_decode(view, kRows, out.data())
                               : quorl_decimal_decode(view, kRows, out.data());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
    // Items are values, so the reported rate is values decoded per second.
    state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
    state.counters["bytes_per_value"] = double(len) / kRows;
}
BENCHMARK_TEMPLATE(BM_DecodeWalk, false)->Name("BM_DecodeWalk/decimal");
BENCHMARK_TEMPLATE(BM_DecodeWalk, true)->Name("BM_DecodeWalk/packed_decimal");

template <bool Packed>
void BM_DecodeQuant(benchmark::State &state) {
    const std::vector<double> v = noise();
    std::vector<uint8_t> p(16 * kRows + 1024);
    const size_t len = Packed ? quorl_packed_quant_encode(v.data(), kRows, 1.0, p.data(), p.size())
                              : quorl_quant_encode(v.data(), kRows, 8, p.data(), p.size());
    const bytes_view view(p.data(), len);
    std::vector<double> out(kRows);
    for (auto _ : state) {
        const bool ok = Packed ? quorl_packed_quant_decode(view, kRows, out.data())
                               : quorl_quant_decode(view, kRows, QUORL_CODEC_QUANT8, out.data());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}
BENCHMARK_TEMPLATE(BM_DecodeQuant, false)->Name("BM_DecodeNoise/quant8");
BENCHMARK_TEMPLATE(BM_DecodeQuant, true)->Name("BM_DecodeNoise/packed_quant");

}  // namespace

BENCHMARK_MAIN();
