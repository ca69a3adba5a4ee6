// Reading speed: the pieces every bounded query pays for (timestamp decoding,
// CRC-32C, block loads, value decoding) and whole queries over half a file of
// 2,097,152 rows for each typical signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "query/query.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kFileRows = 512 * 4096;
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kStart = int64_t(1704067200) * kSecond;

// Timestamps of one block: 0 regular (one a second), 1 jittered by up to a
// millisecond, 2 with a gap of a minute every 100 rows.
std::vector<int64_t> stamps(int kind) {
    std::mt19937_64 rng(7);
    std::vector<int64_t> ts(kBlock);
    int64_t t = kStart;
    for (uint32_t i = 0; i < kBlock; ++i) {
        ts[i] = t + (kind == 1 ? int64_t(rng() % 1000000) : 0);
        t += kSecond + (kind == 2 && i % 100 == 99 ? 60 * kSecond : 0);
    }
    return ts;
}

struct section {
    std::vector<uint8_t> arena_bytes = std::vector<uint8_t>(1 << 20);
    quorl_block_view_t view{};
};

// Parses a built section the way block access does: M marks, then S and the stream.
void build_section(int kind, section *s) {
    auto ts = stamps(kind);
    quorl_arena_t arena{s->arena_bytes.data(), s->arena_bytes.size(), 0};
    const uint8_t *sec = nullptr;
    uint32_t len = 0;
    if (quorl_ts_section_build(ts.data(), kBlock, &arena, &sec, &len) != QUORL_OK) std::abort();
    const uint32_t m = load_u16_le(sec);
    s->view.mark_count = uint16_t(m);
    for (uint32_t k = 0; k < m; ++k) {
        const uint8_t *p = sec + 2 + 16 * k;
        s->view.marks[k] = quorl_ts_mark_t{load_i64_le(p), load_u32_le(p + 8), load_u32_le(p + 12)};
    }
    s->view.ts_stream_len = load_u32_le(sec + 2 + 16 * m);
    s->view.ts_stream = sec + 6 + 16 * m;
    s->view.rows = kBlock;
}

const char *kStampNames[] = {"regular", "jitter", "gaps"};

// Decodes rows first..last of a block; arg 0 the timestamp kind, arg 1 the
// first row (the last row is always the block's last).
void BM_TsDecode(benchmark::State &state) {
    section s;
    build_section(int(state.range(0)), &s);
    const uint32_t first = uint32_t(state.range(1));
    std::vector<int64_t> out(kBlock);
    for (auto _ : state) {
        uint32_t n = 0;
        quorl_ts_decode(s.view.ts_stream, s.view.ts_stream_len, kBlock, s.view.marks,
                        s.view.mark_count, first, kBlock - 1, out.data(), &n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(kStampNames[state.range(0)]);
    state.SetItemsProcessed(state.iterations() * (kBlock - first));
}
BENCHMARK(BM_TsDecode)->ArgsProduct({{0, 1, 2}, {0, 3000}});

void BM_Crc32c(benchmark::State &state) {
    std::vector<uint8_t> buf(size_t(state.range(0)));
    std::mt19937_64 rng(3);
    for (auto &b : buf) b = uint8_t(rng());
    for (auto _ : state) benchmark::DoNotOptimize(quorl_crc32c_update(0, buf.data(), buf.size()));
    state.SetBytesProcessed(state.iterations() * int64_t(buf.size()));
}
BENCHMARK(BM_Crc32c)->Arg(64)->Arg(4096)->Arg(33000);

// ---- whole files ------------------------------------------------------------------

// The signals of the Python comparison: 0 ramp, 1 sine with noise, 2 few-level
// steps, 3 two-decimal walk, 4 uniform noise.
double signal(int kind, uint32_t i, std::mt19937_64 &rng, double *walk) {
    std::uniform_real_distribution<double> u(0, 1);
    switch (kind) {
        case 0: return 0.25 * i + 10;
        case 1: return std::sin(i * 0.002) * 50 + (u(rng) - 0.5) * 0.01;
        case 2: return double((i / 300) % 5) * 2.5;
        case 3:
            *walk += double(int64_t(rng() % 11) - 5);
            return std::round(100 + *walk) / 100 + 0.0;
        default: return u(rng);
    }
}
const char *kSignalNames[] = {"ramp", "sine", "steps", "walk", "uniform"};

// `compact`: 0 plain; 1 the compact file format (each block its smallest
// encoding within the derived tolerance, compact timestamps); 2 the same with
// the column exact.
std::string file_of(int kind, int compact) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("quorl_reader_bench_" + std::string(kSignalNames[kind]) + "_" +
                               std::to_string(compact) + ".qrl"))
                                 .string();
    const char *names[] = {"v"};
    const quorl_coltype_t types[] = {QUORL_COL_FLOAT64};
    quorl_writer_ext_t ext{};
    ext.size = sizeof ext;
    ext.compact = compact ? QUORL_COMPACT_FILE : QUORL_COMPACT_OFF;
    ext.exact_mask = compact == 2 ? 1 : 0;
    quorl_writer_t w = quorl_writer_open_ext(path.c_str(), names, types, 1, nullptr, &ext);
    if (!w) std::abort();
    std::mt19937_64 rng(kind + 11);
    double walk = 10000;
    std::vector<int64_t> ts(kBlock);
    std::vector<double> v(kBlock);
    for (uint32_t i = 0; i < kFileRows; i += kBlock) {
        for (uint32_t k = 0; k < kBlock; ++k) {
            ts[k] = kStart + int64_t(i + k) * kSecond;
            v[k] = signal(kind, i + k, rng, &walk);
        }
        if (quorl_writer_add_rows(w, ts.data(), v.data(), kBlock, 1, nullptr) != QUORL_OK)
            std::abort();
    }
    if (quorl_writer_close(w) != QUORL_OK) std::abort();
    return path;
}

struct open_file {
    std::string path;
    quorl_reader_t r = nullptr;
    open_file(int kind, int compact)
        : path(file_of(kind, compact)), r(quorl_reader_open(path.c_str())) {
        if (!r) std::abort();
    }
    ~open_file() {
        quorl_reader_close(r);
        std::filesystem::remove(path);
    }
};

// Half the file from a quarter of the way in, starting and ending inside blocks.
constexpr int64_t kHalfFrom = kStart + int64_t(kFileRows / 4 + 1234) * kSecond;
constexpr int64_t kHalfTo = kHalfFrom + int64_t(kFileRows / 2 - 1) * kSecond;

// Each signal's file is written once, on first use, and removed at exit.
open_file &file_for(int kind, int compact = 0) {
    static std::unique_ptr<open_file> files[5][3];
    auto &slot = files[kind][compact];
    if (!slot) slot = std::make_unique<open_file>(kind, compact);
    return *slot;
}

// arg 0 the signal, arg 1 the query: 0 count, 1 mean, 2 min, 3 variance;
// arg 2: 1 over the compact file of the same rows (written without a bound:
// each block's derived tolerance), 2 over the compact file of the column
// stored exactly (raw for the uniform noise).
// `from_statistics`: the blocks wholly inside the range are answered from
// the index statistics and the codecs (quorl_reader_configure), only the two
// it cuts loaded.
void query_half(benchmark::State &state, bool from_statistics) {
    open_file &f = file_for(int(state.range(0)), int(state.range(2)));
    const int q = int(state.range(1));
    quorl_reader_opts_t opts{};
    opts.size = sizeof opts;
    opts.whole_blocks_from_statistics = from_statistics ? 1 : 0;
    quorl_reader_configure(f.r, &opts);
    quorl_result_t res{};
    uint64_t count = 0;
    for (auto _ : state) {
        quorl_status_t st = QUORL_OK;
        switch (q) {
            case 0: st = quorl_query_count(f.r, kHalfFrom, kHalfTo, &count); break;
            case 1: st = quorl_query_mean(f.r, "v", kHalfFrom, kHalfTo, &res); break;
            case 2: st = quorl_query_min(f.r, "v", kHalfFrom, kHalfTo, &res); break;
            default: st = quorl_query_variance(f.r, "v", kHalfFrom, kHalfTo, &res); break;
        }
        if (st != QUORL_OK) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(res);
    }
    static const char *kQueries[] = {"count", "mean", "min", "variance"};
    state.SetLabel(std::string(kSignalNames[state.range(0)]) + " " + kQueries[q] +
                   (state.range(2) == 1   ? " compact"
                    : state.range(2) == 2 ? " compact exact"
                                          : "") +
                   (from_statistics ? " statistics" : ""));
    state.SetItemsProcessed(state.iterations() * int64_t(kFileRows / 2));
    opts.whole_blocks_from_statistics = 0;
    quorl_reader_configure(f.r, &opts);
}

void BM_QueryHalf(benchmark::State &state) { query_half(state, false); }
void BM_QueryHalfStatistics(benchmark::State &state) { query_half(state, true); }
BENCHMARK(BM_QueryHalf)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.3);
// The same queries over the plain files, whole blocks from statistics.
BENCHMARK(BM_QueryHalfStatistics)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3}, {0}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.3);
// The bounded count over half the uniform noise stored raw, in the compact
// file format (raw values, compact timestamps).
BENCHMARK(BM_QueryHalf)->Args({4, 0, 2})->Unit(benchmark::kMicrosecond)->MinTime(0.3);

// Loads (with their CRC check) the 256 blocks of half the uniform file, the
// work of a bounded count over it; arg 0: 1 from the file's mapping, 0 read
// into copies as before mappings were used.
void BM_LoadHalf(benchmark::State &state) {
    open_file &f = file_for(4);
    std::FILE *fp = std::fopen(f.path.c_str(), "rb");
    quorl_file_index_t idx{};
    if (!fp || quorl_parse_file(&idx, quorl_file_read, quorl_file_seek, fp,
                                quorl_file_length(fp)) != QUORL_OK)
        std::abort();
    if (state.range(0) && !quorl_file_map(&idx, fileno(fp))) std::abort();
    for (auto _ : state) {
        for (uint32_t i = idx.num_blocks / 4; i < idx.num_blocks / 4 * 3; ++i) {
            const uint8_t *b = nullptr;
            uint32_t n = 0;
            if (quorl_file_load_block(&idx, i, &b, &n) != QUORL_OK) state.SkipWithError("load");
            benchmark::DoNotOptimize(b);
            quorl_file_release_block(&idx, b);
        }
    }
    state.SetLabel(state.range(0) ? "mapped" : "read");
    state.SetItemsProcessed(state.iterations() * int64_t(kFileRows / 2));
    quorl_file_index_free(&idx);
    std::fclose(fp);
}
BENCHMARK(BM_LoadHalf)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

}  // namespace

BENCHMARK_MAIN();
