// The writer: block cutting, codec choice and per-block fallbacks, limits,
// failure and retry, and the exact bytes of a small file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "format/format.h"
#include "reader/reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A writer over a growable memory sink, with a switch that fails writes.
struct MemWriter {
    Bytes out;
    int fail_after = -1;  // >= 0: that many more writes succeed, then every one fails
    quorl_writer *w = nullptr;

    static quorl_status_t write(const void *data, uint64_t len, void *ctx) {
        auto *self = static_cast<MemWriter *>(ctx);
        if (self->fail_after == 0) return QUORL_ERR_IO;
        if (self->fail_after > 0) --self->fail_after;
        const auto *p = static_cast<const uint8_t *>(data);
        self->out.insert(self->out.end(), p, p + len);
        return QUORL_OK;
    }
    MemWriter(uint32_t ncols, const quorl_opts_t *opts = nullptr) {
        w = quorl_writer_alloc(ncols);
        quorl_column_desc_t cols[64] = {};
        for (uint32_t c = 0; c < ncols; ++c) std::snprintf(cols[c].name, 64, "c%u", c);
        EXPECT_EQ(quorl_writer_init(w, cols, ncols, opts, write, this), QUORL_OK);
    }
    ~MemWriter() { quorl_writer_free(w); }
    quorl_status_t add(int64_t ts, std::vector<double> v) {
        return quorl_writer_add_row(w, ts, v.data(), v.size());
    }
};

// The parsed image of a written file.
struct Parsed {
    Bytes bytes;
    quorl_membuf_t mb;
    std::unique_ptr<quorl_file_index_t> f = std::make_unique<quorl_file_index_t>();
    ~Parsed() { quorl_file_index_free(f.get()); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    quorl_status_t st;
    explicit Parsed(Bytes b) : bytes(std::move(b)) {
        mb = {bytes.data(), bytes.size(), bytes.size(), 0};
        st = quorl_parse_file(f.get(), quorl_mem_read, quorl_mem_seek, &mb, bytes.size());
    }
    // Where column c of block j starts in the file: its codec byte.
    size_t column_at(uint32_t j, uint32_t c) const {
        const uint8_t *b = bytes.data() + f->refs[j].offset;
        size_t off = 28 + load_u32_le(b + 24);
        for (uint32_t k = 0; k < c; ++k) {
            off += 5 + load_u32_le(b + off + 1);
            off += 4 + load_u32_le(b + off);
        }
        return f->refs[j].offset + off;
    }
    // Block codec byte of column c in block j.
    uint8_t codec(uint32_t j, uint32_t c) const { return bytes[column_at(j, c)]; }
    // Column c of block j as written: codec byte, payload and auxiliary payload.
    Bytes column(uint32_t j, uint32_t c) const {
        const size_t at = column_at(j, c);
        size_t end = at + 5 + load_u32_le(bytes.data() + at + 1);
        end += 4 + load_u32_le(bytes.data() + end);
        return Bytes(bytes.begin() + at, bytes.begin() + end);
    }
};

TEST(Writer, BlocksAreCutWhenTheNextRowArrives) {
    for (uint32_t rows : {0u, 1u, 4096u, 4097u, 8193u}) {
        MemWriter m(1);
        for (uint32_t i = 0; i < rows; ++i) ASSERT_EQ(m.add(i, {double(i % 3)}), QUORL_OK);
        if (rows == 4097) {
            EXPECT_EQ(m.w->index.num_blocks, 1u);  // written during the 4097th add
        }
        ASSERT_EQ(quorl_writer_finish(m.w), QUORL_OK);
        Parsed p(m.out);
        ASSERT_EQ(p.st, QUORL_OK);
        EXPECT_EQ(p.f->num_blocks, (rows + 4095) / 4096);
        EXPECT_EQ(p.f->total_rows, rows);
        if (rows == 4097) {
            EXPECT_EQ(p.f->refs[1].rows, 1u);
        }
    }
}

// Asked to quantise columns without a bound, the writer gives 16-bit codes
// to the one the choice would store raw (a block holding infinity stays raw)
// and writes every other column as it does without the option.
TEST(Writer, UnboundedColumnsTheChoiceStoresRawAreQuantisedWhenAsked) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> noise(0, 0.05);
    MemWriter plain(4), asked(4);
    quorl_writer_ext_t ext{};
    ext.quantise_unbounded = 1;
    ASSERT_EQ(quorl_writer_set_coding(asked.w, ext), QUORL_OK);
    for (int i = 0; i < 3 * 4096; ++i) {
        // The noise spans ten times more after the first block.
        double x = (i < 4096 ? 1 : 10) * std::sin(i / 200.0) + noise(rng);
        if (i == 2 * 4096 + 5) x = INFINITY;
        const std::vector<double> row = {std::sin(i / 400.0) * 30,
                                         std::round((20 + std::sin(i / 50.0)) * 100) / 100,
                                         double(i / 300 % 5), x};
        ASSERT_EQ(plain.add(i, row), QUORL_OK);
        ASSERT_EQ(asked.add(i, row), QUORL_OK);
    }
    ASSERT_EQ(quorl_writer_finish(plain.w), QUORL_OK);
    ASSERT_EQ(quorl_writer_finish(asked.w), QUORL_OK);
    Parsed p(plain.out), q(asked.out);
    ASSERT_EQ(p.st, QUORL_OK);
    ASSERT_EQ(q.st, QUORL_OK);
    ASSERT_EQ(q.f->num_blocks, 3u);
    const uint32_t chosen[4] = {QUORL_CODEC_CHEBYSHEV, QUORL_CODEC_DECIMAL, QUORL_CODEC_DICT,
                                QUORL_CODEC_RAW};
    for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(plain.w->cols[c].codec, chosen[c]) << c;
        EXPECT_EQ(asked.w->cols[c].codec, chosen[c]) << c;
        for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(p.column(j, c), q.column(j, c)) << j << "," << c;
    }
    EXPECT_EQ(plain.w->cols[3].codec, QUORL_CODEC_RAW);
    EXPECT_EQ(asked.w->cols[3].codec, QUORL_CODEC_QUANT16);
    const uint8_t want[3] = {QUORL_CODEC_QUANT16, QUORL_CODEC_QUANT16, QUORL_CODEC_RAW};
    for (uint32_t j = 0; j < 3; ++j) {
        EXPECT_EQ(p.codec(j, 3), QUORL_CODEC_RAW) << j;
        EXPECT_EQ(q.codec(j, 3), want[j]) << j;
    }
    // Each quantised block on a grid of its own range: half a step within
    // the tolerance derived from that range.
    for (uint32_t j = 0; j < 2; ++j) {
        const Bytes col = q.column(j, 3);
        const double lo = load_f64_le(col.data() + 5 + 48), hi = load_f64_le(col.data() + 5 + 56);
        EXPECT_EQ(lo, q.f->stats[j][3].min);
        EXPECT_EQ(hi, q.f->stats[j][3].max);
        EXPECT_LE((hi - lo) / (2 * 65535.0), quorl_tolerance_of_range(hi - lo));
    }
    // Values past 1 are refused, before any file is made.
    const char *names[1] = {"x"};
    const quorl_coltype_t types[1] = {QUORL_COL_FLOAT64};
    ext.size = sizeof ext;
    ext.quantise_unbounded = 2;
    EXPECT_EQ(quorl_writer_open_ext("/nonexistent/x.qrl", names, types, 1, nullptr, &ext), nullptr);
    EXPECT_EQ(quorl_last_status(), QUORL_ERR_PARAM);
}

// A block whose values span more than the largest double holds no model
// within any tolerance: a model column stores it raw, bit for bit.
TEST(Writer, ModelColumnStoresABlockWhoseRangeOverflowsRaw) {
    for (double eps : {0.0, 0.5}) {
        quorl_opts_t opts{};
        opts.epsilon = eps;
        MemWriter m(1, &opts);
        for (int i = 0; i < 4096; ++i) ASSERT_EQ(m.add(i, {i * 0.5}), QUORL_OK);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(m.add(4096 + i, {i % 2 ? 1.5e308 : -1.5e308 + i}), QUORL_OK);
        ASSERT_EQ(quorl_writer_finish(m.w), QUORL_OK);
        EXPECT_EQ(m.w->cols[0].codec, QUORL_CODEC_LINEAR);
        Parsed p(m.out);
        ASSERT_EQ(p.st, QUORL_OK);
        EXPECT_EQ(p.codec(0, 0), QUORL_CODEC_LINEAR) << eps;
        EXPECT_EQ(p.codec(1, 0), QUORL_CODEC_RAW) << eps;
    }
}

TEST(Writer, CodecChosenAtFirstBlockThenFixedWithRawFallbacks) {
    quorl_opts_t opts{};
    opts.col_skip = 1u << 1 | 1ull << 40;  // bits past the column count do nothing
    MemWriter m(3, &opts);
    // Block 0: column 0 has 3 levels (dictionary); column 1 is skipped (raw);
    // column 2 is a ramp (linear model). Block 1: column 0 gets 100 distinct
    // values and column 2 a NaN, both forcing raw in that block only.
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(m.add(i, {double(i % 3), 1.0, i * 0.5}), QUORL_OK);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(m.add(4096 + i, {double(i % 100), 1.0, i == 7 ? NAN : i * 0.5}), QUORL_OK);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(m.add(9000 + i, {1.0, 1.0, double(i)}), QUORL_OK);
    ASSERT_EQ(quorl_writer_finish(m.w), QUORL_OK);
    EXPECT_EQ(m.w->cols[0].codec, QUORL_CODEC_DICT);
    EXPECT_EQ(m.w->cols[1].codec, QUORL_CODEC_RAW);
    EXPECT_EQ(m.w->cols[2].codec, QUORL_CODEC_LINEAR);
    Parsed p(m.out);
    ASSERT_EQ(p.st, QUORL_OK);
    ASSERT_EQ(p.f->num_blocks, 3u);
    // The short last ramp is shorter than the cubic limit: its cubic try wins.
    const uint8_t want[3][3] = {{6, 3, 0}, {3, 3, 3}, {6, 3, 1}};
    for (uint32_t j = 0; j < 3; ++j)
        for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(p.codec(j, c), want[j][c]) << j << "," << c;
    EXPECT_EQ(p.f->stats[0][2].segments, 1u);
    EXPECT_EQ(p.f->stats[1][2].segments, 0u);
    // The header keeps codec byte 0 whatever was chosen.
    for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(p.f->columns[c].codec, 0u);
}

TEST(Writer, QuantisedBlocksKeepTheColumnBound) {
    quorl_opts_t opts{};
    opts.epsilon = 0.01;
    MemWriter m(1, &opts);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    // First block: range 1, eps 0.01 >= 1/255 -> 8-bit. Second block range 10:
    // 8-bit half step 10/510 > 0.01 but 16-bit holds it. Third: range 1e4,
    // neither holds it -> raw.
    for (double scale : {1.0, 10.0, 1e4})
        for (int i = 0; i < 4096; ++i) ASSERT_EQ(m.add(i, {u(rng) * scale}), QUORL_OK);
    ASSERT_EQ(quorl_writer_finish(m.w), QUORL_OK);
    Parsed p(m.out);
    ASSERT_EQ(p.st, QUORL_OK);
    EXPECT_EQ(p.codec(0, 0), QUORL_CODEC_QUANT8);
    EXPECT_EQ(p.codec(1, 0), QUORL_CODEC_QUANT16);
    EXPECT_EQ(p.codec(2, 0), QUORL_CODEC_RAW);
}

TEST(Writer, SixtyFourSmoothColumnsFitOneBlock) {
    MemWriter m(64);
    std::vector<double> row(64);
    std::mt19937_64 rng(9);
    std::normal_distribution<double> noise(0, 1e-3);
    for (int i = 0; i < 8192; ++i) {
        for (int c = 0; c < 64; ++c) row[c] = std::sin(i * 0.001 * (c + 1)) + noise(rng);
        ASSERT_EQ(quorl_writer_add_row(m.w, i, row.data(), 64), QUORL_OK) << i;
    }
    ASSERT_EQ(quorl_writer_finish(m.w), QUORL_OK);
    Parsed p(m.out);
    ASSERT_EQ(p.st, QUORL_OK);
    EXPECT_EQ(p.f->num_blocks, 2u);
}

TEST(Writer, FailedFlushKeepsRowsAndRetryWritesTheBlock) {
    MemWriter m(2);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(m.add(i, {double(i), 2.0 * i}), QUORL_OK);
    const size_t header_len = m.out.size();
    m.fail_after = 3;  // the block frame fails part way
    EXPECT_EQ(m.add(4096, {0, 0}), QUORL_ERR_IO);
    EXPECT_EQ(m.w->pending, 4096u);
    EXPECT_EQ(m.w->index.num_blocks, 0u);
    m.fail_after = -1;
    ASSERT_EQ(m.add(4096, {0, 0}), QUORL_OK);
    ASSERT_EQ(quorl_writer_finish(m.w), QUORL_OK);
    Parsed p(m.out);
    ASSERT_EQ(p.st, QUORL_OK);
    ASSERT_EQ(p.f->num_blocks, 2u);
    EXPECT_GT(p.f->refs[0].offset, header_len);  // after the partial frame, never pointing at it
    quorl_block_loader_t loader;
    ASSERT_EQ(quorl_file_loader_setup(&loader, p.f.get()), QUORL_OK);
    quorl_block_loader_t *src = &loader;
    for (uint32_t j = 0; j < 2; ++j) {
        quorl_block_view_t v{};
        EXPECT_EQ(quorl_block_access(&src, j, &v), QUORL_OK);
        quorl_block_release(&v);
    }
}

TEST(Writer, BlockLimitFailsCloseButKeepsTheIndex) {
    const auto path = std::filesystem::temp_directory_path() / "quorl_writer_limit.qrl";
    const char *names[] = {"v"};
    const quorl_coltype_t types[] = {QUORL_COL_FLOAT64};
    for (bool one_more : {false, true}) {
        quorl_writer_t w = quorl_writer_open(path.c_str(), names, types, 1, nullptr);
        ASSERT_NE(w, nullptr);
        const uint32_t rows = 512 * 4096 + (one_more ? 1 : 0);
        for (uint32_t i = 0; i < rows; ++i) {
            double v = i % 5;
            quorl_status_t st = quorl_writer_add_row(w, i, &v, 1);
            ASSERT_EQ(st, QUORL_OK) << i;
        }
        EXPECT_EQ(quorl_writer_close(w), one_more ? QUORL_ERR_MEMORY : QUORL_OK);
        quorl_reader_t r = quorl_reader_open(path.c_str());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->file.num_blocks, 512u);
        EXPECT_EQ(r->file.total_rows, 512u * 4096);
        quorl_reader_close(r);
    }
    // After the limit the next add-row refuses and stores nothing.
    quorl_writer_t w = quorl_writer_open(path.c_str(), names, types, 1, nullptr);
    ASSERT_EQ(quorl_index_reserve(&w->index, 1, 512), QUORL_OK);
    std::memset(w->index.refs, 0, sizeof(quorl_block_ref_t) * 512);
    std::memset(w->index.stats.data, 0, sizeof(quorl_block_stats_t) * 512);
    w->index.num_blocks = 512;
    w->pending = 4096;
    double v = 1;
    EXPECT_EQ(quorl_writer_add_row(w, 0, &v, 1), QUORL_ERR_MEMORY);
    EXPECT_EQ(w->pending, 4096u);
    w->pending = 0;
    EXPECT_EQ(quorl_writer_close(w), QUORL_OK);
    std::filesystem::remove(path);
}

TEST(Writer, PublicArgumentChecks) {
    const auto path = std::filesystem::temp_directory_path() / "quorl_writer_args.qrl";
    std::filesystem::remove(path);
    const char *names[65];
    quorl_coltype_t types[65] = {};
    for (auto &n : names) n = "x";
    EXPECT_EQ(quorl_writer_open(path.c_str(), names, types, 0, nullptr), nullptr);
    EXPECT_EQ(quorl_writer_open(path.c_str(), names, types, 65, nullptr), nullptr);
    EXPECT_EQ(quorl_writer_open(path.c_str(), nullptr, types, 1, nullptr), nullptr);
    EXPECT_EQ(quorl_writer_open(path.c_str(), names, nullptr, 1, nullptr), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(quorl_writer_open("/nonexistent-dir/x.qrl", names, types, 1, nullptr), nullptr);
    quorl_writer_t w = quorl_writer_open(path.c_str(), names, types, 2, nullptr);
    ASSERT_NE(w, nullptr);
    double v[3] = {1, 2, 3};
    EXPECT_EQ(quorl_writer_add_row(w, 1, v, 3), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_writer_add_row(w, 1, v, 1), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_writer_add_row(w, 1, nullptr, 2), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_writer_add_row(nullptr, 1, v, 2), QUORL_ERR_PARAM);
    EXPECT_EQ(w->pending, 0u);
    EXPECT_EQ(quorl_writer_close(w), QUORL_OK);
    EXPECT_EQ(quorl_writer_close(nullptr), QUORL_ERR_PARAM);
    // An empty file: header, empty index, trailer pointing right after the header.
    Bytes b(std::filesystem::file_size(path));
    std::FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
    EXPECT_EQ(b.size(), 64u + 2 * (11 + 1) + 8);
    EXPECT_EQ(load_u64_le(b.data() + b.size() - 8), b.size() - 8);
    std::filesystem::remove(path);
}

TEST(Writer, BlockSizeOptionIsNotConsulted) {
    quorl_opts_t a{}, b{};
    b.block_size = 10;
    MemWriter x(1, &a), y(1, &b);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(x.add(i, {i * 0.25}), QUORL_OK);
        ASSERT_EQ(y.add(i, {i * 0.25}), QUORL_OK);
    }
    ASSERT_EQ(quorl_writer_finish(x.w), QUORL_OK);
    ASSERT_EQ(quorl_writer_finish(y.w), QUORL_OK);
    EXPECT_EQ(x.out, y.out);
}

// Three rows of one constant column: a dictionary block, byte for byte.
TEST(Writer, SmallFileGoldenBytes) {
    quorl_opts_t opts{};
    opts.epsilon = 0.5;
    MemWriter m(1, &opts);
    ASSERT_EQ(m.add(1000, {2.0}), QUORL_OK);
    ASSERT_EQ(m.add(1010, {2.0}), QUORL_OK);
    ASSERT_EQ(m.add(1020, {2.0}), QUORL_OK);
    ASSERT_EQ(quorl_writer_finish(m.w), QUORL_OK);
    const Bytes want_head = {
        // clang-format off
        'Q', 'U', 'O', 'R', 'L', 0, 3, 0, 1, 0, 0, 0, 0, 0,            // magic, version, 1 column
        0, 0, 0, 0, 0, 0, 0, 0,                                        // rows slot
        0, 0, 0, 0, 0, 0, 0xE0, 0x3F,                                  // epsilon 0.5
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                // timestamp slots
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,          // reserved
        2, 'c', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                     // column "c0"
    };
    const Bytes want_block = {
        0, 0, 0, 0, 3, 0, 0, 0,                                        // reserved, rows
        0xE8, 3, 0, 0, 0, 0, 0, 0, 0xFC, 3, 0, 0, 0, 0, 0, 0,          // first, last ts
        32, 0, 0, 0,                                                   // T
        1, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       // M = 1, mark 0
        10, 0, 0, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0, 0x14, 0x00,            // S, stream
        6, 15, 0, 0, 0,                                                // dictionary, P = 15
        1, 0, 0, 0, 0, 0, 0, 0, 0x40, 1, 0, 0, 0, 0, 3,                // K, 2.0, R = 1, run (0, 3)
        0, 0, 0, 0,                                                    // A = 0
        // clang-format on
    };
    Bytes want = want_head;
    want.insert(want.end(), want_block.begin(), want_block.end());
    uint8_t crc[4];
    store_u32_le(crc, quorl_crc32c_update(0, want_block.data(), want_block.size()));
    want.insert(want.end(), crc, crc + 4);
    const size_t index_at = want.size();
    Bytes entry(32 + 36 + 8);
    store_u64_le(entry.data(), want_head.size());
    store_u32_le(entry.data() + 8, uint32_t(want_block.size() + 4));
    store_u32_le(entry.data() + 12, 3);
    store_i64_le(entry.data() + 16, 1000);
    store_i64_le(entry.data() + 24, 1020);
    store_f64_le(entry.data() + 32, 2.0);
    store_f64_le(entry.data() + 40, 2.0);
    store_f64_le(entry.data() + 48, 6.0);
    store_u64_le(entry.data() + 56, 3);
    store_u64_le(entry.data() + 68, index_at);
    want.insert(want.end(), entry.begin(), entry.end());
    EXPECT_EQ(m.out, want);
}

}  // namespace

namespace {

TEST(Writer, BatchAddStopsAtTheFirstFailure) {
    MemWriter m(2);
    std::vector<int64_t> ts(5000);
    std::vector<double> v(10000);
    for (size_t i = 0; i < ts.size(); ++i) {
        ts[i] = int64_t(i);
        v[2 * i] = double(i);
        v[2 * i + 1] = 1.0;
    }
    size_t added = 99;
    EXPECT_EQ(quorl_writer_add_rows(m.w, ts.data(), v.data(), 10, 3, &added), QUORL_ERR_PARAM);
    EXPECT_EQ(added, 99u);
    EXPECT_EQ(quorl_writer_add_rows(m.w, nullptr, v.data(), 10, 2, &added), QUORL_ERR_PARAM);
    EXPECT_EQ(m.w->pending, 0u);
    m.fail_after = 0;  // the flush started by row 4097 fails
    EXPECT_EQ(quorl_writer_add_rows(m.w, ts.data(), v.data(), 5000, 2, &added), QUORL_ERR_IO);
    EXPECT_EQ(added, 4096u);
    m.fail_after = -1;
    ASSERT_EQ(quorl_writer_add_rows(m.w, ts.data() + 4096, v.data() + 2 * 4096, 904, 2, nullptr),
              QUORL_OK);
    ASSERT_EQ(quorl_writer_finish(m.w), QUORL_OK);
    // Same bytes as adding row by row.
    MemWriter one(2);
    for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(one.add(ts[i], {v[2 * i], v[2 * i + 1]}), QUORL_OK);
    ASSERT_EQ(quorl_writer_finish(one.w), QUORL_OK);
    EXPECT_EQ(m.out, one.out);
}

}  // namespace
