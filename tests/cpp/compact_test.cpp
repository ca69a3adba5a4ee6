// Smaller files through the writer's coding options: model blocks without
// their residual stream, and a codec chosen per block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "answers.h"
#include "codec/codec.h"
#include "fuzz/images.h"
#include "quorl.h"

namespace {

namespace fs = std::filesystem;

std::string temp_path(const std::string &tag) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();  // parameterised: "Test/param"
    std::replace(name.begin(), name.end(), '/', '_');
    return (fs::temp_directory_path() / (std::string("quorl_compact_") + name + "_" + tag + "_" +
                                         std::to_string(::getpid()) + ".qrl"))
        .string();
}

const char *const kNames[] = {"smooth", "wave", "steps"};
const quorl_coltype_t kTypes[] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};
constexpr size_t kCols = 3;

// Three blocks and a part of one: a ramp with a wobble (linear segments), a
// sine (cubic segments) and a few levels (dictionary).
std::vector<double> rows(size_t n) {
    std::vector<double> v(n * kCols);
    for (size_t i = 0; i < n; ++i) {
        const double x = double(i);
        v[i * kCols] = 0.25 * x + 0.001 * std::sin(x);
        v[i * kCols + 1] = 100.0 * std::sin(x / 300.0);
        v[i * kCols + 2] = double((i / 700) % 5);
    }
    return v;
}

void write_file(const std::string &path, const std::vector<double> &v,
                const quorl_writer_ext_t &ext, double epsilon = 0.01) {
    quorl_opts_t o{};
    o.epsilon = epsilon;
    quorl_writer_t w = quorl_writer_open_ext(path.c_str(), kNames, kTypes, kCols, &o, &ext);
    ASSERT_NE(w, nullptr) << quorl_last_error();
    const size_t n = v.size() / kCols;
    std::vector<int64_t> ts(n);
    for (size_t i = 0; i < n; ++i) ts[i] = int64_t(i) * 10 + 1000;
    ASSERT_EQ(quorl_writer_add_rows(w, ts.data(), v.data(), n, kCols, nullptr), QUORL_OK);
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
}

// Every query, over the whole file and over a range cutting blocks.
std::vector<answers::answer> all_answers(const std::string &path, size_t n) {
    quorl_reader_t r = quorl_reader_open(path.c_str());
    EXPECT_NE(r, nullptr) << quorl_last_error();
    if (!r) return {};
    std::vector<answers::answer> out;
    for (auto [t0, t1] : {std::pair<int64_t, int64_t>{0, 0}, {1000 + 10 * 333, 1000 + 10 * 9001}})
        for (const auto &a : answers::run_all(
                 answers::queries({"smooth", "wave", "steps"}, t0, t1, uint32_t(n)), r))
            out.push_back(a);
    quorl_reader_close(r);
    return out;
}

// Block codecs and auxiliary bytes of one column, through the real codecs.
struct column_codecs {
    uint32_t counts[256];
    uint64_t bytes;
};
column_codecs codecs_of(const std::string &path, uint32_t col) {
    column_codecs c{};
    quorl_reader_t r = quorl_reader_open(path.c_str());
    EXPECT_NE(r, nullptr);
    if (!r) return c;
    EXPECT_EQ(quorl_reader_column_codecs(r, col, c.counts, &c.bytes, nullptr), QUORL_OK);
    quorl_reader_close(r);
    return c;
}

TEST(NoResiduals, SameAnswersBitForBitSmallerFile) {
    const size_t n = 3 * 4096 + 1234;
    const std::vector<double> v = rows(n);
    const std::string with = temp_path("with"), without = temp_path("without");
    quorl_writer_ext_t ext{};
    ext.size = sizeof ext;
    write_file(with, v, ext);
    ext.no_residual_mask = 0b011;  // both model columns
    write_file(without, v, ext);

    // The model columns really are model blocks in both files.
    for (uint32_t col : {0u, 1u}) {
        const column_codecs a = codecs_of(with, col), b = codecs_of(without, col);
        EXPECT_EQ(a.counts[0] + a.counts[1], 4u) << col;
        EXPECT_EQ(b.counts[0] + b.counts[1], 4u) << col;
        EXPECT_LT(b.bytes + n, a.bytes) << col;  // at least a byte a row saved
    }
    EXPECT_LT(fs::file_size(without) + 2 * n, fs::file_size(with));
    const auto want = all_answers(with, n), got = all_answers(without, n);
    ASSERT_EQ(want.size(), got.size());
    ASSERT_FALSE(want.empty());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].status, QUORL_OK) << i;
        EXPECT_TRUE(want[i] == got[i]) << "answer " << i;
    }
    uint32_t verified = 0, corrupt = 0;
    ASSERT_EQ(quorl_verify(without.c_str(), &verified, &corrupt), QUORL_OK);
    EXPECT_EQ(corrupt, 0u);
    std::remove(with.c_str());
    std::remove(without.c_str());
}

// A writer that died: recovery keeps model blocks without a residual stream
// just as it keeps those with one (it rebuilds statistics from the segments),
// so both recovered files answer alike.
TEST(NoResiduals, RecoveredLikeBlocksWithResiduals) {
    const size_t n = 3 * 4096;
    const std::vector<double> v = rows(n);
    std::vector<std::vector<answers::answer>> got;
    for (uint64_t mask : {uint64_t(0), ~uint64_t(0)}) {
        const std::string path = temp_path(mask ? "without" : "with");
        quorl_writer_ext_t ext{};
        ext.size = sizeof ext;
        ext.no_residual_mask = mask;
        write_file(path, v, ext);
        // Cut the index and trailer off, as a dead writer leaves the file:
        // the trailer's last 8 bytes give where the index begins.
        std::FILE *f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        uint8_t trailer[8];
        ASSERT_EQ(std::fseek(f, -8, SEEK_END), 0);
        ASSERT_EQ(std::fread(trailer, 1, 8, f), 8u);
        std::fclose(f);
        uint64_t index_at = 0;
        for (int i = 7; i >= 0; --i) index_at = index_at << 8 | trailer[i];
        ASSERT_LT(index_at, fs::file_size(path));
        fs::resize_file(path, index_at);
        EXPECT_EQ(quorl_reader_open(path.c_str()), nullptr);
        uint32_t kept = 0;
        uint64_t rows_kept = 0;
        ASSERT_EQ(quorl_recover(path.c_str(), &kept, &rows_kept), QUORL_OK) << quorl_last_error();
        EXPECT_EQ(kept, 3u);
        EXPECT_EQ(rows_kept, n);
        got.push_back(all_answers(path, n));
        std::remove(path.c_str());
    }
    ASSERT_EQ(got[0].size(), got[1].size());
    for (size_t i = 0; i < got[0].size(); ++i) {
        EXPECT_EQ(got[0][i].status, QUORL_OK) << i;
        EXPECT_TRUE(got[0][i] == got[1][i]) << "answer " << i;
    }
}

// ---- compact mode ------------------------------------------------------------

// A column that changes character from block to block: a slow wave, five
// levels, a two-decimal walk, uniform noise, the wave again (5 blocks).
std::vector<double> changing(size_t n) {
    std::vector<double> v(n);
    uint64_t x = 88172645463325252ull;
    auto uniform = [&x] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return double(x >> 11) * 0x1.0p-53;
    };
    double walk = 20.0;
    for (size_t i = 0; i < n; ++i) {
        switch (i / 4096) {
            case 1: v[i] = double((i / 300) % 5) * 2.5; break;
            case 2:
                walk = std::round((walk + (uniform() - 0.5)) * 100.0) / 100.0;
                v[i] = walk;
                break;
            case 3: v[i] = uniform() * 100.0 - 50.0; break;
            default: v[i] = 40.0 * std::sin(double(i) / 500.0);
        }
    }
    return v;
}

const char *const kTwo[] = {"lossy", "exact"};

// Both columns hold `v`; the second is exact.
void write_two(const std::string &path, const std::vector<double> &v, double eps,
               uint32_t compact) {
    quorl_opts_t o{};
    o.epsilon = eps;
    quorl_writer_ext_t ext{};
    ext.size = sizeof ext;
    ext.exact_mask = 0b10;
    ext.compact = compact;
    quorl_writer_t w = quorl_writer_open_ext(path.c_str(), kTwo, kTypes, 2, &o, &ext);
    ASSERT_NE(w, nullptr) << quorl_last_error();
    for (size_t i = 0; i < v.size(); ++i) {
        const double row[2] = {v[i], v[i]};
        ASSERT_EQ(quorl_writer_add_row(w, int64_t(i), row, 2), QUORL_OK);
    }
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
}

// Both formats: the portable one among the plain codecs, the compact file
// format with the packed ones too.
class CompactFormats : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CompactFormats, EachBlockTakesItsSmallestEncodingWithinTheBound) {
    const uint32_t mode = GetParam();
    const bool packed = mode == QUORL_COMPACT_FILE;
    const size_t n = 5 * 4096;
    const std::vector<double> v = changing(n);
    const double eps = 0.01;
    const std::string plain = temp_path("plain"), compact = temp_path("compact");
    write_two(plain, v, eps, QUORL_COMPACT_OFF);
    write_two(compact, v, eps, mode);
    for (uint32_t col : {0u, 1u}) {
        const column_codecs p = codecs_of(plain, col), c = codecs_of(compact, col);
        EXPECT_LT(c.bytes, p.bytes) << col;
        if (col == 0) {
            // The wave takes a model, the levels a dictionary, the walk
            // decimal, the noise 16-bit codes; predicted codes take the walk
            // and the noise where they may be written.
            EXPECT_EQ(c.counts[0] + c.counts[1], 2u);
            EXPECT_EQ(c.counts[6], 1u);
            EXPECT_EQ(packed ? c.counts[14] : c.counts[7] + c.counts[9], 2u);
        } else {
            // Never a lossy codec; where the compact forms may be written,
            // the walk in coded decimal and the wave and the noise in coded
            // float bits, else raw.
            EXPECT_EQ(
                c.counts[0] + c.counts[1] + c.counts[8] + c.counts[9] + c.counts[12] + c.counts[14],
                0u);
            EXPECT_EQ(packed ? c.counts[13] : c.counts[7], 1u);
            EXPECT_EQ(packed ? c.counts[15] : c.counts[3], 3u);
        }
    }
    EXPECT_LT(fs::file_size(compact), fs::file_size(plain));

    quorl_reader_t r = quorl_reader_open(compact.c_str());
    ASSERT_NE(r, nullptr);
    std::vector<double> got(2 * n);
    uint32_t rows = 0;
    ASSERT_EQ(quorl_query_scan(r, kTwo, 2, 0, 0, got.data(), nullptr, uint32_t(n), &rows, nullptr),
              QUORL_OK);
    ASSERT_EQ(rows, n);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_LE(std::fabs(got[2 * i] - v[i]), eps) << i;
        ASSERT_EQ(std::memcmp(&got[2 * i + 1], &v[i], 8), 0) << i;
    }
    // Aggregates within the bound of the true answers, over the whole file
    // and over a range that cuts blocks.
    for (auto [t0, t1] : {std::pair<int64_t, int64_t>{0, 0}, {1000, 17000}}) {
        const size_t b = size_t(t0), e = t1 ? size_t(t1) : n - 1;
        double sum = 0, lo = v[b], hi = v[b];
        for (size_t i = b; i <= e; ++i)
            sum += v[i], lo = std::min(lo, v[i]), hi = std::max(hi, v[i]);
        const double mean = sum / double(e - b + 1);
        for (const char *col : kTwo) {
            const double bound = col[0] == 'l' ? eps : 1e-9;
            quorl_result_t res{};
            ASSERT_EQ(quorl_query_mean(r, col, t0, t1, &res), QUORL_OK);
            EXPECT_NEAR(res.value, mean, bound) << col;
            EXPECT_EQ(res.rows_scanned, e - b + 1);
            ASSERT_EQ(quorl_query_min(r, col, t0, t1, &res), QUORL_OK);
            EXPECT_NEAR(res.value, lo, bound) << col;
            ASSERT_EQ(quorl_query_max(r, col, t0, t1, &res), QUORL_OK);
            EXPECT_NEAR(res.value, hi, bound) << col;
        }
    }
    quorl_reader_close(r);
    std::remove(plain.c_str());
    std::remove(compact.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, CompactFormats,
                         ::testing::Values(uint32_t(QUORL_COMPACT_PORTABLE),
                                           uint32_t(QUORL_COMPACT_FILE)),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             return i.param == QUORL_COMPACT_FILE ? std::string("file")
                                                                  : std::string("portable");
                         });

// A looser bound never makes the column larger. Without a bound the column
// takes each block's derived tolerance (0.001 x its range), so it is no
// larger than the exact column and its values stay within the bound the
// reader reports.
TEST_P(CompactFormats, LooserBoundNeverLarger) {
    const size_t n = 5 * 4096;
    const std::vector<double> v = changing(n);
    uint64_t before = UINT64_MAX;
    for (double eps : {1e-9, 1e-6, 1e-4, 1e-3, 0.01, 0.05, 0.1, 1.0, 10.0}) {
        const std::string path = temp_path("sweep");
        write_two(path, v, eps, GetParam());
        const uint64_t lossy = codecs_of(path, 0).bytes;
        EXPECT_LE(lossy, before) << eps;
        before = lossy;
        std::remove(path.c_str());
    }
    const std::string path = temp_path("derived");
    write_two(path, v, 0.0, GetParam());
    EXPECT_LT(codecs_of(path, 0).bytes, codecs_of(path, 1).bytes);
    quorl_reader_t r = quorl_reader_open(path.c_str());
    ASSERT_NE(r, nullptr);
    quorl_result_t res{};
    ASSERT_EQ(quorl_query_mean(r, "lossy", 0, 0, &res), QUORL_OK);
    EXPECT_GT(res.error_bound, 0.0);
    std::vector<double> got(n);
    uint32_t rows = 0;
    ASSERT_EQ(quorl_query_scan(r, kTwo, 1, 0, 0, got.data(), nullptr, uint32_t(n), &rows, nullptr),
              QUORL_OK);
    ASSERT_EQ(rows, n);
    for (size_t i = 0; i < n; ++i) ASSERT_LE(std::fabs(got[i] - v[i]), res.error_bound) << i;
    quorl_reader_close(r);
    std::remove(path.c_str());
}

// A dataset keeps compact mode in its metadata: segments cut after it is
// opened again for appending are compact too, and the metadata of a dataset
// without the option stays as it was (no coding fields).
TEST(Compact, DatasetKeepsTheModeAcrossOpens) {
    const std::vector<double> v = changing(5 * 4096);
    const std::string dir = temp_path("ds");
    fs::remove_all(dir);
    quorl_opts_t o{};
    o.epsilon = 0.01;
    quorl_writer_ext_t ext{};
    ext.size = sizeof ext;
    ext.exact_mask = 0b10;
    ext.compact = 1;
    quorl_dataset_opts_t d{};
    d.size = sizeof d;
    d.segment_rows = 2 * 4096;  // cut the rows into segments
    std::vector<int64_t> ts(v.size());
    std::vector<double> rows2(2 * v.size());
    for (size_t i = 0; i < v.size(); ++i)
        ts[i] = int64_t(i), rows2[2 * i] = rows2[2 * i + 1] = v[i];
    const size_t half = 2 * 4096 + 100;
    quorl_dataset_t ds = quorl_dataset_create(dir.c_str(), kTwo, kTypes, 2, &o, &ext, &d);
    ASSERT_NE(ds, nullptr) << quorl_last_error();
    ASSERT_EQ(quorl_dataset_add_rows(ds, ts.data(), rows2.data(), half, 2, nullptr), QUORL_OK);
    ASSERT_EQ(quorl_dataset_close(ds), QUORL_OK);
    quorl_writer_ext_t kept{};
    kept.size = sizeof kept;
    ASSERT_EQ(quorl_dataset_writer_ext(dir.c_str(), &kept), QUORL_OK);
    EXPECT_EQ(kept.compact, 1u);
    EXPECT_EQ(kept.exact_mask, 0b10u);
    EXPECT_EQ(kept.no_residual_mask, 0u);
    ds = quorl_dataset_open(dir.c_str());
    ASSERT_NE(ds, nullptr) << quorl_last_error();
    ASSERT_EQ(quorl_dataset_add_rows(ds, ts.data() + half, rows2.data() + 2 * half, v.size() - half,
                                     2, nullptr),
              QUORL_OK);
    ASSERT_EQ(quorl_dataset_close(ds), QUORL_OK);

    // The same rows in one compact file: the dataset's blocks are cut at other
    // rows, but its codecs show the same per-block choice (model, dictionary,
    // decimal and 16-bit codes in the lossy column; no lossy codec in the
    // exact one).
    quorl_reader_t r = quorl_dataset_reader_open(dir.c_str());
    ASSERT_NE(r, nullptr) << quorl_last_error();
    column_codecs c{};
    ASSERT_EQ(quorl_reader_column_codecs(r, 0, c.counts, &c.bytes, nullptr), QUORL_OK);
    EXPECT_GE(c.counts[0] + c.counts[1], 2u);
    EXPECT_GE(c.counts[6], 1u);
    EXPECT_GE(c.counts[7], 1u);
    EXPECT_GE(c.counts[9], 1u);
    ASSERT_EQ(quorl_reader_column_codecs(r, 1, c.counts, &c.bytes, nullptr), QUORL_OK);
    EXPECT_EQ(c.counts[0] + c.counts[1] + c.counts[8] + c.counts[9], 0u);
    std::vector<double> got(2 * v.size());
    uint32_t n = 0;
    ASSERT_EQ(
        quorl_query_scan(r, kTwo, 2, 0, 0, got.data(), nullptr, uint32_t(v.size()), &n, nullptr),
        QUORL_OK);
    ASSERT_EQ(n, v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        ASSERT_LE(std::fabs(got[2 * i] - v[i]), 0.01) << i;
        ASSERT_EQ(std::memcmp(&got[2 * i + 1], &v[i], 8), 0) << i;
    }
    quorl_reader_close(r);

    // Without the option the coding fields say only that the dataset keeps a
    // manifest: the same size, flags without the compact bits.
    const std::string plain_dir = temp_path("plain_ds");
    fs::remove_all(plain_dir);
    ext.compact = 0;
    ds = quorl_dataset_create(plain_dir.c_str(), kTwo, kTypes, 2, &o, &ext, &d);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(quorl_dataset_close(ds), QUORL_OK);
    EXPECT_EQ(fs::file_size(fs::path(dir) / "quorl.dataset"),
              fs::file_size(fs::path(plain_dir) / "quorl.dataset"));
    quorl_writer_ext_t back{};
    back.size = sizeof back;
    ASSERT_EQ(quorl_dataset_writer_ext(plain_dir.c_str(), &back), QUORL_OK);
    EXPECT_EQ(back.compact, 0u);
    fs::remove_all(dir);
    fs::remove_all(plain_dir);
}

// The compact image the sweep and the fuzz corpus start from holds what
// compact mode writes: model blocks without a residual stream, quantised
// blocks and exact ones side by side.
TEST(Compact, SweepImageHoldsCompactBlocks) {
    const images::bytes img = images::compact_blocks();
    ASSERT_FALSE(img.empty());
    const std::string path = temp_path("image");
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(img.data(), 1, img.size(), f), img.size());
    std::fclose(f);
    uint32_t all[256] = {};
    for (uint32_t col = 0; col < 4; ++col) {
        const column_codecs c = codecs_of(path, col);
        for (int k = 0; k < 256; ++k) all[k] += c.counts[k];
    }
    EXPECT_GT(all[0] + all[1], 0u);
    EXPECT_GT(all[8] + all[9], 0u);
    EXPECT_GT(all[6] + all[7] + all[3], 0u);
    std::remove(path.c_str());
}

}  // namespace
