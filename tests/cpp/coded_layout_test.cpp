// Compact files of the coded layout (version byte 0x84): column entries in
// the short framing whose statistics live in the index alone, rebuilt when a
// block is loaded; recovery and verify of such files; and compact files of
// the first layout (0x83), still read and appended as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "answers.h"
#include "format/format.h"
#include "quorl.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string temp_path(const std::string &tag) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return (fs::temp_directory_path() / (std::string("quorl_coded_") + info->name() + "_" + tag +
                                         "_" + std::to_string(::getpid()) + ".qrl"))
        .string();
}

Bytes file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void put_bytes(const std::string &path, const Bytes &b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

struct MemSink {
    Bytes buf = Bytes(1 << 16);
    quorl_membuf_t mb{buf.data(), buf.size(), 0, 0};
    quorl_io_t io;
    MemSink() { quorl_io_mem_sink(&io, &mb); }
    Bytes bytes() const { return Bytes(buf.begin(), buf.begin() + long(mb.length)); }
};

void put_f64(Bytes &b, double v) {
    uint8_t x[8];
    store_f64_le(x, v);
    b.insert(b.end(), x, x + 8);
}

// ---- the header and the column entries ------------------------------------------

TEST(CodedLayout, HeaderGoldenBytes) {
    MemSink s;
    quorl_column_desc_t cols[1] = {};
    std::strcpy(cols[0].name, "v");
    ASSERT_EQ(quorl_write_header(&s.io, cols, 1, 0.25, 0, quorl_forms::coded), QUORL_OK);
    // Version byte 0x84, flags word: the index checksum.
    Bytes want = {'Q', 'U', 'O', 'R', 'L', 0, 0x84, 0, 1, 0, 1, 0, 0, 0};
    want.resize(22, 0);
    put_f64(want, 0.25);
    want.resize(64, 0);
    const Bytes c0 = {1, 'v', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    want.insert(want.end(), c0.begin(), c0.end());
    EXPECT_EQ(s.bytes(), want);
    MemSink first;
    ASSERT_EQ(quorl_write_header(&first.io, cols, 1, 0.25, 0, quorl_forms::compact), QUORL_OK);
    want[6] = 0x83;
    EXPECT_EQ(first.bytes(), want);
}

// A block of three rows and three columns: raw values whose header the index
// holds (shortened), the same payload beside statistics that differ from its
// header (kept whole), and a model entry with an aux part.
struct Block {
    std::vector<double> v = {1.0, -2.0, 0.5};
    Bytes raw = Bytes(48 + 24);
    Bytes ts, model = Bytes(18, 0x11);
    const uint8_t aux[3] = {1, 2, 3};
    quorl_pending_block_t b{};
    Block() {
        quorl_raw_encode(v.data(), v.size(), raw.data());
        std::vector<uint8_t> arena_bytes(1 << 16);
        quorl_arena_t arena{arena_bytes.data(), arena_bytes.size(), 0};
        const int64_t t[3] = {1000, 1001, 1002};
        const uint8_t *sec = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(quorl_ts_section_build_compact(t, 3, &arena, &sec, &len), QUORL_OK);
        ts.assign(sec, sec + len);
        b.ts_first = 1000;
        b.ts_last = 1002;
        b.rows = 3;
        b.ts_section = ts.data();
        b.ts_section_len = uint32_t(ts.size());
        b.compact = true;
        b.num_cols = 3;
        const quorl_block_stats_t st = quorl_block_stats(v.data(), 3);
        quorl_block_stats_t other = st;
        other.sum = 99.0;
        b.cols[0] = {QUORL_CODEC_RAW, raw.data(), uint32_t(raw.size()), nullptr, 0, st};
        b.cols[1] = {QUORL_CODEC_RAW, raw.data(), uint32_t(raw.size()), nullptr, 0, other};
        quorl_block_stats_t seg = st;
        seg.segments = 1;
        b.cols[2] = {QUORL_CODEC_LINEAR, model.data(), 18, aux, 3, seg};
    }
    // The block's bytes in either framing, and the index written for it.
    Bytes write(bool coded, quorl_block_stats_t *stats = nullptr) {
        MemSink s;
        quorl_index_t index{};
        quorl_index_guard hold(&index);
        b.coded = coded;
        EXPECT_EQ(quorl_write_block(&s.io, &index, 3, &b), QUORL_OK);
        if (stats) std::memcpy(stats, index.stats[0], 3 * sizeof *stats);
        return s.bytes();
    }
};

TEST(CodedLayout, BlockGoldenBytesAndTheBlockTheReaderRebuilds) {
    Block blk;
    quorl_block_stats_t stats[3];
    const Bytes coded = blk.write(true, stats);
    Bytes want(QUORL_BLOCK_FIXED);
    quorl_block_head_encode(want.data(), {3, 1000, 1002, uint32_t(blk.ts.size())});
    want.insert(want.end(), blk.ts.begin(), blk.ts.end());
    // Column 0: tag raw | shortened, P = 10 + 24, sum_sq 5.25, nonzero 3, the values.
    want.insert(want.end(), {0x83, 34});
    put_f64(want, 5.25);
    want.insert(want.end(), {3, 0});
    want.insert(want.end(), blk.raw.begin() + 48, blk.raw.end());
    // Column 1: tag raw, P = 72, the payload whole.
    want.insert(want.end(), {0x03, 72});
    want.insert(want.end(), blk.raw.begin(), blk.raw.end());
    // Column 2: tag linear | aux, P = 18, the records, A = 3, the aux bytes.
    want.insert(want.end(), {0x40, 18});
    want.insert(want.end(), blk.model.begin(), blk.model.end());
    want.insert(want.end(), {3, 1, 2, 3});
    uint8_t crc[4];
    store_u32_le(crc, quorl_crc32c_update(0, want.data(), want.size()));
    want.insert(want.end(), crc, crc + 4);
    EXPECT_EQ(coded, want);

    // Expanded with the index's statistics, it is the first layout's block,
    // byte for byte: every codec sees the bytes it always saw.
    quorl_buf<uint8_t> out;
    uint64_t n = 0, mask = 0;
    ASSERT_EQ(quorl_block_expand(coded.data(), coded.size(), 3, stats, &out, &n, &mask), QUORL_OK);
    EXPECT_EQ(Bytes(out.get(), out.get() + n), blk.write(false));
    EXPECT_EQ(mask, 1u);

    // A recovered entry (statistics from its rows) rebuilds a NaN sum of squares.
    stats[0].segments = QUORL_STATS_FROM_ROWS;
    ASSERT_EQ(quorl_block_expand(coded.data(), coded.size(), 3, stats, &out, &n), QUORL_OK);
    quorl_value_stats_t h;
    ASSERT_TRUE(quorl_value_stats_load(bytes_view(out.get() + 28 + blk.ts.size() + 5, 48), &h));
    EXPECT_TRUE(std::isnan(h.sum_sq));
    EXPECT_EQ(h.nonzero, 3u);
}

TEST(CodedLayout, MalformedEntriesAndEveryTruncationRefused) {
    Block blk;
    const Bytes good = blk.write(true);
    const size_t cols_at = QUORL_BLOCK_FIXED + blk.ts.size();
    const size_t c1 = cols_at + 2 + 34, c2 = c1 + 2 + 72;
    auto expand = [](const Bytes &b) {
        quorl_buf<uint8_t> out;
        uint64_t n = 0;
        return quorl_block_expand(b.data(), b.size(), 3, nullptr, &out, &n);
    };
    ASSERT_EQ(expand(good), QUORL_OK);
    auto with = [&](size_t at, const Bytes &put, size_t replace) {
        Bytes b = good;
        b.erase(b.begin() + long(at), b.begin() + long(at + replace));
        b.insert(b.begin() + long(at), put.begin(), put.end());
        return b;
    };
    const struct {
        const char *what;
        Bytes b;
    } cases[] = {
        {"P not in its shortest form", with(cols_at + 1, {0xA2, 0x00}, 1)},
        {"P past 2^32 - 1", with(cols_at + 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, 1)},
        {"P of six bytes", with(cols_at + 1, {0xA2, 0x80, 0x80, 0x80, 0x80, 0x00}, 1)},
        {"P past the CRC", with(cols_at + 1, {0xFF, 0x01}, 1)},
        {"a shortened header under 10 bytes", with(cols_at, {0x83, 9}, 2)},
        {"a shortened header of a codec without one", with(c2, {0xC0}, 1)},
        {"a shortened header of an unknown codec", with(cols_at, {0xBF}, 1)},
        {"more nonzero rows than the block's", with(cols_at + 10, {4}, 1)},
        {"an aux part of 0 bytes", with(c2 + 20, {0}, 4)},
        {"a byte left before the CRC", with(good.size() - 4, {0}, 0)},
        {"no entry for the last column", with(c2, {}, good.size() - 4 - c2)},
    };
    for (const auto &c : cases) EXPECT_EQ(expand(c.b), QUORL_ERR_FORMAT) << c.what;
    // Every cut of the frame, a CRC's room left after it.
    for (size_t cut = 0; cut < good.size() - 4; ++cut) {
        Bytes b(good.begin(), good.begin() + long(cut));
        b.resize(cut + 4, 0);
        EXPECT_EQ(expand(b), QUORL_ERR_FORMAT) << cut;
    }
}

// ---- whole files ----------------------------------------------------------------

const char *const kCols[] = {"level", "walk", "noise"};
const quorl_coltype_t kTypes[] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};

// Rows of an exact decimal level, an exact decimal walk and a noisy column
// near 10 stored within 0.01.
struct Rows {
    std::vector<int64_t> ts;
    std::vector<double> v;  // 3 per row
    Rows(size_t n, uint32_t seed) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        double walk = 0;
        for (size_t i = 0; i < n; ++i) {
            ts.push_back(int64_t(5000 + 10 * i + (i % 97 == 0 ? 3 : 0)));
            walk += double(int64_t(rng() % 21) - 10) / 100.0;
            v.push_back(double(int64_t(i / 700) % 5) * 2.5);
            v.push_back(std::round(walk * 100.0) / 100.0);
            v.push_back(10.0 + u(rng));
        }
    }
    Rows part(size_t from, size_t to) const {
        Rows r(0, 0);
        r.ts.assign(ts.begin() + long(from), ts.begin() + long(to));
        r.v.assign(v.begin() + long(3 * from), v.begin() + long(3 * to));
        return r;
    }
};

quorl_opts_t column_bounds() {
    quorl_opts_t opts{};
    opts.col_epsilon[2] = 0.01;
    return opts;
}

quorl_writer_ext_t ext_of(uint32_t compact, uint32_t mode) {
    quorl_writer_ext_t ext{};
    ext.size = sizeof ext;
    ext.exact_mask = 0b011;
    ext.compact = compact;
    ext.mode = mode;
    return ext;
}

void write_rows(const std::string &path, const Rows &r, uint32_t compact,
                uint32_t mode = QUORL_MODE_CREATE) {
    const quorl_opts_t opts = column_bounds();
    const quorl_writer_ext_t ext = ext_of(compact, mode);
    quorl_writer_t w = quorl_writer_open_ext(path.c_str(), kCols, kTypes, 3, &opts, &ext);
    ASSERT_NE(w, nullptr) << quorl_last_error();
    ASSERT_EQ(quorl_writer_add_rows(w, r.ts.data(), r.v.data(), r.ts.size(), 3, nullptr), QUORL_OK);
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
}

// A compact file of the first layout, as compact mode wrote them before the
// coded layout: the writer's state set up with those forms.
void write_first_layout(const std::string &path, const Rows &r) {
    quorl_writer *w = quorl_writer_alloc(3);
    ASSERT_NE(w, nullptr);
    quorl_column_desc_t cols[3] = {};
    for (int c = 0; c < 3; ++c) std::strcpy(cols[c].name, kCols[c]);
    const quorl_opts_t opts = column_bounds();
    w->file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(w->file, nullptr);
    ASSERT_EQ(quorl_writer_init(w, cols, 3, &opts, quorl_file_write, w->file, 0b011,
                                quorl_forms::compact),
              QUORL_OK);
    ASSERT_EQ(quorl_writer_set_coding(w, ext_of(QUORL_COMPACT_FILE, 0)), QUORL_OK);
    ASSERT_EQ(quorl_writer_add_rows(w, r.ts.data(), r.v.data(), r.ts.size(), 3, nullptr), QUORL_OK);
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
}

// Blocks per codec of each column, and whether any is one of codecs 13 to 15.
bool holds_coded_codecs(quorl_reader_t r) {
    for (uint32_t k = 0; k < 3; ++k) {
        uint32_t counts[256] = {};
        uint64_t bytes[256] = {};
        EXPECT_EQ(quorl_reader_column_codecs(r, k, counts, bytes, nullptr), QUORL_OK);
        if (counts[QUORL_CODEC_CODED_DECIMAL] + counts[QUORL_CODEC_PREDICTED_QUANT] +
            counts[QUORL_CODEC_CODED_FLOAT])
            return true;
    }
    return false;
}

// Every query's answer over `path` equals the one over `want_path` for the
// exact columns, and the lossy column reads back within its bound.
void same_answers(const std::string &path, const std::string &want_path, const Rows &r) {
    quorl_reader_t rw = quorl_reader_open(want_path.c_str());
    quorl_reader_t rg = quorl_reader_open(path.c_str());
    ASSERT_NE(rw, nullptr);
    ASSERT_NE(rg, nullptr) << quorl_last_error();
    const size_t rows = r.ts.size();
    std::vector<double> noise(rows);
    std::vector<int64_t> ts(rows);
    uint32_t got_rows = 0;
    const char *name = "noise";
    ASSERT_EQ(quorl_query_scan(rg, &name, 1, 0, 0, noise.data(), ts.data(), uint32_t(rows),
                               &got_rows, nullptr),
              QUORL_OK);
    ASSERT_EQ(got_rows, rows);
    for (size_t i = 0; i < rows; ++i) {
        ASSERT_EQ(ts[i], r.ts[i]);
        ASSERT_LE(std::fabs(noise[i] - r.v[3 * i + 2]), 0.01) << i;
    }
    const std::vector<std::string> cols(kCols, kCols + 2);
    const size_t n = r.ts.size();
    for (auto [t0, t1] : {std::pair<int64_t, int64_t>{0, 0},
                          {r.ts[n / 5], r.ts[n - n / 4]},
                          {r.ts[4095] + 1, r.ts[4200] - 1}}) {
        const auto qs = answers::queries(cols, t0, t1, 30000);
        const auto want = answers::run_all(qs, rw);
        const auto got = answers::run_all(qs, rg);
        for (size_t i = 0; i < qs.size(); ++i)
            EXPECT_TRUE(want[i] == got[i]) << qs[i].first << " over " << t0 << ".." << t1;
    }
    quorl_reader_close(rw);
    quorl_reader_close(rg);
}

quorl_verify_report_t verify(const std::string &path) {
    quorl_verify_report_t rep{};
    rep.size = sizeof rep;
    EXPECT_EQ(quorl_verify_ext(path.c_str(), &rep), QUORL_OK) << quorl_last_error();
    return rep;
}

TEST(CodedLayout, FirstLayoutFileReadsAndAppendsAsBefore) {
    const Rows rows(3 * 4096 + 500, 7);
    const size_t half = 4096 + 300;
    const std::string first = temp_path("first"), plain = temp_path("plain");
    write_first_layout(first, rows.part(0, half));
    write_rows(plain, rows.part(0, half), QUORL_COMPACT_PORTABLE);
    const Bytes before = file_bytes(first);
    ASSERT_EQ(before[6], QUORL_VERSION_COMPACT);
    {
        quorl_reader_t r = quorl_reader_open(first.c_str());
        ASSERT_NE(r, nullptr) << quorl_last_error();
        EXPECT_FALSE(holds_coded_codecs(r));
        quorl_reader_close(r);
    }
    same_answers(first, plain, rows.part(0, half));

    // Appending continues the file in its own layout: the bytes before its
    // index stay, no block takes codecs 13 to 15, and it answers as the
    // plain file of all the rows does.
    write_rows(first, rows.part(half, rows.ts.size()), QUORL_COMPACT_FILE, QUORL_MODE_APPEND);
    write_rows(plain, rows.part(half, rows.ts.size()), QUORL_COMPACT_PORTABLE, QUORL_MODE_APPEND);
    const Bytes after = file_bytes(first);
    EXPECT_EQ(after[6], QUORL_VERSION_COMPACT);
    uint64_t index_at = 0;
    std::memcpy(&index_at, before.data() + before.size() - 8, 8);
    ASSERT_GT(after.size(), index_at);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + long(index_at), after.begin()));
    quorl_reader_t r = quorl_reader_open(first.c_str());
    ASSERT_NE(r, nullptr) << quorl_last_error();
    EXPECT_FALSE(holds_coded_codecs(r));
    quorl_reader_close(r);
    same_answers(first, plain, rows);
    const quorl_verify_report_t rep = verify(first);
    EXPECT_EQ(rep.blocks_corrupt, 0u);
    EXPECT_EQ(rep.blocks_verified, 5u);

    // A file of the coded layout appended to stays one, and holds the coded codecs.
    const std::string coded = temp_path("coded");
    write_rows(coded, rows.part(0, half), QUORL_COMPACT_FILE);
    write_rows(coded, rows.part(half, rows.ts.size()), QUORL_COMPACT_FILE, QUORL_MODE_APPEND);
    EXPECT_EQ(file_bytes(coded)[6], QUORL_VERSION_COMPACT_CODED);
    r = quorl_reader_open(coded.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(holds_coded_codecs(r));
    quorl_reader_close(r);
    same_answers(coded, plain, rows);
    EXPECT_LT(file_bytes(coded).size(), after.size());
    for (const auto &p : {first, plain, coded}) std::remove(p.c_str());
}

// The index statistics of every block: (min, max, sum, count, segments) per column.
std::vector<quorl_block_stats_t> index_stats(const Bytes &img) {
    uint64_t at = 0;
    std::memcpy(&at, img.data() + img.size() - 8, 8);
    const size_t entry = quorl_index_entry_size(3);
    std::vector<quorl_block_stats_t> out;
    for (; at + entry + 12 <= img.size(); at += entry) {
        quorl_block_ref_t ref;
        quorl_block_stats_t s[3];
        quorl_index_entry_decode(img.data() + at, 3, &ref, s);
        out.insert(out.end(), s, s + 3);
    }
    return out;
}

// The population variance of the column's rows as read back, two passes in
// long double.
double rows_variance(quorl_reader_t r, const char *name, size_t rows) {
    std::vector<double> v(rows);
    std::vector<int64_t> ts(rows);
    uint32_t got = 0;
    EXPECT_EQ(
        quorl_query_scan(r, &name, 1, 0, 0, v.data(), ts.data(), uint32_t(rows), &got, nullptr),
        QUORL_OK);
    long double mean = 0, m2 = 0;
    for (double x : v) mean += x;
    mean /= (long double)rows;
    for (double x : v) m2 += (x - mean) * (x - mean);
    return double(m2 / (long double)rows);
}

TEST(CodedLayout, RecoveryTakesStatisticsFromRowsAndVerifyChecksThem) {
    const Rows rows(3 * 4096 + 77, 11);
    const std::string path = temp_path("recover");
    write_rows(path, rows, QUORL_COMPACT_FILE);
    const Bytes img = file_bytes(path);
    EXPECT_EQ(verify(path).blocks_corrupt, 0u);
    const std::vector<quorl_block_stats_t> written = index_stats(img);
    ASSERT_EQ(written.size(), 4u * 3);
    uint64_t index_at = 0;
    std::memcpy(&index_at, img.data() + img.size() - 8, 8);
    {
        // The column bytes reported are the entries' bytes in the file.
        uint64_t entries = 0, reported = 0;
        for (size_t j = 0; j < 4; ++j) {
            const uint8_t *e = img.data() + index_at + j * quorl_index_entry_size(3);
            const uint64_t off = load_u64_le(e);
            entries += load_u32_le(e + 8) - QUORL_BLOCK_FIXED - QUORL_CRC_SIZE -
                       load_u32_le(img.data() + off + 24);
        }
        quorl_reader_t r = quorl_reader_open(path.c_str());
        ASSERT_NE(r, nullptr);
        for (uint32_t k = 0; k < 3; ++k) {
            uint32_t counts[256];
            uint64_t bytes = 0;
            ASSERT_EQ(quorl_reader_column_codecs(r, k, counts, &bytes, nullptr), QUORL_OK);
            reported += bytes;
        }
        quorl_reader_close(r);
        EXPECT_EQ(reported, entries);
    }

    // The writer's death: the index and trailer lost.
    ASSERT_EQ(::truncate(path.c_str(), off_t(index_at)), 0);
    uint32_t blocks = 0;
    uint64_t kept = 0;
    ASSERT_EQ(quorl_recover(path.c_str(), &blocks, &kept), QUORL_OK) << quorl_last_error();
    EXPECT_EQ(kept, rows.ts.size());
    const std::vector<quorl_block_stats_t> rebuilt = index_stats(file_bytes(path));
    ASSERT_EQ(rebuilt.size(), written.size());
    for (size_t j = 0; j < 4; ++j) {
        // The exact columns' statistics are the writer's again, bit for bit.
        for (size_t k = 0; k < 2; ++k) {
            const quorl_block_stats_t &a = written[3 * j + k], &b = rebuilt[3 * j + k];
            EXPECT_EQ(f64_bits(a.min), f64_bits(b.min));
            EXPECT_EQ(f64_bits(a.max), f64_bits(b.max));
            EXPECT_EQ(f64_bits(a.sum), f64_bits(b.sum));
            EXPECT_EQ(b.segments, 0u);
        }
        // The lossy column's come from the rows read back, within its bound,
        // and say so.
        const quorl_block_stats_t &a = written[3 * j + 2], &b = rebuilt[3 * j + 2];
        EXPECT_EQ(b.segments, QUORL_STATS_FROM_ROWS) << j;
        EXPECT_NEAR(a.min, b.min, 0.01);
        EXPECT_NEAR(a.max, b.max, 0.01);
        EXPECT_NEAR(a.sum, b.sum, 0.01 * double(b.count));
    }
    EXPECT_EQ(verify(path).blocks_corrupt, 0u);
    // Whole-block moments never mix the rows' sum with the written values'
    // squares: the variance of whole blocks is the rows' variance.
    quorl_reader_t r = quorl_reader_open(path.c_str());
    ASSERT_NE(r, nullptr);
    quorl_result_t var{};
    ASSERT_EQ(quorl_query_variance(r, "noise", 0, 0, &var), QUORL_OK);
    const double want = rows_variance(r, "noise", rows.ts.size());
    EXPECT_NEAR(var.value, want, 1e-9 * want);
    quorl_reader_close(r);

    // An index statistic changed past what the rows allow is found by
    // verify (the index checksum made to match), for the lossy column (past
    // its bound) and for an exact one (by a unit in the last place).
    for (auto [k, field, delta] : {std::tuple{2u, 0u, 0.05}, std::tuple{1u, 2u, 0.0}}) {
        Bytes bad = img;
        uint8_t *p = bad.data() + index_at + QUORL_REF_SIZE + QUORL_STATS_SIZE * k + 8 * field;
        const double v = load_f64_le(p);
        store_f64_le(p, delta != 0.0 ? v - delta : std::nextafter(v, INFINITY));
        const size_t len = quorl_index_entry_size(3) * 4;
        store_u32_le(bad.data() + index_at + len,
                     quorl_crc32c_update(0, bad.data() + index_at, len));
        put_bytes(path, bad);
        const quorl_verify_report_t rep = verify(path);
        EXPECT_EQ(rep.blocks_index, 1u) << k;
        EXPECT_EQ(rep.first_corrupt, 0u) << k;
    }
    std::remove(path.c_str());
}

}  // namespace
