// Exact columns (writer extension), the last-error text, and the reader
// extension functions (block index, skipped blocks, real codecs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "quorl.h"

namespace {

namespace fs = std::filesystem;

std::string temp_path(const std::string &tag) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("quorl_exact_") + info->name() + "_" + tag + "_" +
                       std::to_string(::getpid()) + ".qrl";
    return (fs::temp_directory_path() / name).string();
}

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

double from_bits(uint64_t b) {
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

const char *const kNames[] = {"x", "y"};
const quorl_coltype_t kTypes[] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};

// Writes rows (ts = 1..n) of two columns; exact_mask through the extension
// record, or quorl_writer_open when `plain`.
void write_file(const std::string &path, const std::vector<double> &x, const std::vector<double> &y,
                uint64_t exact_mask, double epsilon = 0.0, bool plain = false,
                uint32_t compact = QUORL_COMPACT_OFF) {
    quorl_opts_t o{};
    o.epsilon = epsilon;
    quorl_writer_ext_t ext{};
    ext.size = sizeof ext;
    ext.exact_mask = exact_mask;
    ext.compact = compact;
    quorl_writer_t w = plain ? quorl_writer_open(path.c_str(), kNames, kTypes, 2, &o)
                             : quorl_writer_open_ext(path.c_str(), kNames, kTypes, 2, &o, &ext);
    ASSERT_NE(w, nullptr) << quorl_last_error();
    for (size_t i = 0; i < x.size(); ++i) {
        const double v[2] = {x[i], y[i]};
        ASSERT_EQ(quorl_writer_add_row(w, int64_t(i) + 1, v, 2), QUORL_OK);
    }
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
}

std::vector<double> scan_column(quorl_reader_t r, const char *col, size_t n) {
    std::vector<double> out(n);
    uint32_t rows = 0;
    const char *names[] = {col};
    EXPECT_EQ(quorl_query_scan(r, names, 1, 0, 0, out.data(), nullptr, uint32_t(n), &rows, nullptr),
              QUORL_OK);
    EXPECT_EQ(rows, n);
    return out;
}

// The values of the report: decimals that the reciprocal multiplication reads
// one unit off (0.3, 100.1), a smooth ramp a model would take, noise with NaN
// payloads and both zeros.
TEST(ExactColumns, ReadBackBitIdenticalWithBoundZero) {
    const size_t n = 9000;  // three blocks
    std::vector<double> dec(n), mixed(n);
    for (size_t i = 0; i < n; ++i) {
        dec[i] = i % 3 == 0 ? 100.1 : double(i % 997) / 10.0;  // 0.3 among them
        mixed[i] = i < 4096 ? 0.5 * double(i) : std::sin(double(i)) * 1e3;
    }
    mixed[5000] = from_bits(0x7FF800000000BEEFull);  // a NaN with a payload
    mixed[5001] = -0.0;
    mixed[5002] = 0.0;
    const std::string path = temp_path("f");
    write_file(path, dec, mixed, 0b11);
    quorl_reader_t r = quorl_reader_open(path.c_str());
    ASSERT_NE(r, nullptr);
    for (auto [col, want] : {std::pair{"x", &dec}, std::pair{"y", &mixed}}) {
        const std::vector<double> got = scan_column(r, col, n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(got[i]), bits((*want)[i])) << col << i;
        // Every answer of an exact column carries a bound of 0.
        quorl_result_t res{};
        ASSERT_EQ(quorl_query_mean(r, col, 10, 5000, &res), QUORL_OK);
        EXPECT_EQ(res.error_bound, 0.0);
        ASSERT_EQ(quorl_query_max(r, col, 0, 0, &res), QUORL_OK);
        EXPECT_EQ(res.error_bound, 0.0);
        // Only exact codecs: no model (0, 1) and no quantiser (8, 9).
        uint32_t counts[256];
        uint64_t bytes = 0;
        ASSERT_EQ(quorl_reader_column_codecs(r, col[0] == 'x' ? 0 : 1, counts, &bytes, nullptr),
                  QUORL_OK);
        EXPECT_EQ(counts[0] + counts[1] + counts[8] + counts[9], 0u) << col;
        EXPECT_EQ(counts[3] + counts[6] + counts[7], 3u) << col;
    }
    quorl_result_t res{};
    ASSERT_EQ(quorl_query_mean_where(r, "x", 0, 0, 100.1, QUORL_CMP_EQ, &res), QUORL_OK);
    EXPECT_EQ(res.rows_scanned, uint64_t(n / 3));
    quorl_file_info_t info{};
    ASSERT_EQ(quorl_reader_info(r, &info), QUORL_OK);
    EXPECT_EQ(info.col_codec[0], QUORL_EXACT_CODEC_BYTE);
    quorl_reader_close(r);
    std::remove(path.c_str());
}

// A file whose writer died (its index and trailer lost) and was recovered
// answers from exactly the values written: recovery decodes an exact
// column's decimal blocks as readers do, by division, in both file formats.
TEST(ExactColumns, RecoveredFileKeepsTheValuesWritten) {
    const size_t n = 9000;
    std::vector<double> dec(n), other(n);
    for (size_t i = 0; i < n; ++i) {
        dec[i] = double(int64_t(i % 2000) - 999728) / 1000.0;  // -999.728 among them
        other[i] = double(i % 7);
    }
    for (uint32_t compact : {uint32_t(QUORL_COMPACT_OFF), uint32_t(QUORL_COMPACT_FILE)}) {
        const std::string path = temp_path(std::to_string(compact));
        write_file(path, dec, other, 0b01, 0.0, false, compact);
        // The writer's death: blocks written, no index and no trailer.
        const std::vector<uint8_t> img = file_bytes(path);
        uint64_t index_at = 0;
        std::memcpy(&index_at, img.data() + img.size() - 8, 8);
        ASSERT_EQ(::truncate(path.c_str(), off_t(index_at)), 0);
        EXPECT_EQ(quorl_reader_open(path.c_str()), nullptr);
        uint32_t blocks = 0;
        uint64_t rows = 0;
        ASSERT_EQ(quorl_recover(path.c_str(), &blocks, &rows), QUORL_OK) << quorl_last_error();
        EXPECT_EQ(rows, n);
        EXPECT_TRUE(file_bytes(path) == img) << "recovery rebuilds the index the writer wrote";

        quorl_reader_t r = quorl_reader_open(path.c_str());
        ASSERT_NE(r, nullptr);
        const std::vector<double> got = scan_column(r, "x", n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(got[i]), bits(dec[i])) << i;
        quorl_result_t res{};
        ASSERT_EQ(quorl_query_min(r, "x", 0, 0, &res), QUORL_OK);
        EXPECT_EQ(bits(res.value), bits(-999.728));
        EXPECT_EQ(res.error_bound, 0.0);
        ASSERT_EQ(quorl_query_max(r, "x", 0, 0, &res), QUORL_OK);
        EXPECT_EQ(bits(res.value), bits(double(1999 - 999728) / 1000.0));
        quorl_reader_close(r);
        std::remove(path.c_str());
    }
}

// Without the mask the extension writes what quorl_writer_open writes, and
// the mask of one column changes only that column's descriptor and blocks.
TEST(ExactColumns, NoMaskKeepsTheBytesAndAnswers) {
    std::vector<double> x(5000), y(5000);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.5 * double(i) + 0.25 * std::sin(double(i));
        y[i] = double(i % 300) / 10.0;
    }
    const std::string a = temp_path("a"), b = temp_path("b"), c = temp_path("c");
    write_file(a, x, y, 0, 0.0, true);
    write_file(b, x, y, 0);
    write_file(c, x, y, 0b10);
    EXPECT_EQ(file_bytes(a), file_bytes(b));
    EXPECT_NE(file_bytes(a), file_bytes(c));
    quorl_reader_t ra = quorl_reader_open(a.c_str()), rc = quorl_reader_open(c.c_str());
    quorl_result_t m1{}, m2{};
    ASSERT_EQ(quorl_query_mean(ra, "x", 0, 0, &m1), QUORL_OK);
    ASSERT_EQ(quorl_query_mean(rc, "x", 0, 0, &m2), QUORL_OK);
    EXPECT_EQ(bits(m1.value), bits(m2.value));
    EXPECT_EQ(m1.error_bound, m2.error_bound);
    EXPECT_GT(m1.error_bound, 0.0);  // derived tolerance of the lossy column
    ASSERT_EQ(quorl_query_mean(ra, "y", 0, 0, &m1), QUORL_OK);
    EXPECT_GT(m1.error_bound, 0.0);
    quorl_reader_close(ra);
    quorl_reader_close(rc);
    for (const auto &p : {a, b, c}) std::remove(p.c_str());
}

TEST(ExactDecimal, ScaleTestAndDivisionDecode) {
    struct Case {
        std::vector<double> v;
        int tolerant, exact;
    };
    const Case cases[] = {
        {{1.5, 2.25, 3.0}, 2, 2}, {{0.3, 100.1, 7.0}, 1, 1},
        {{0.1 + 0.2}, 1, -1},  // 0.30000000000000004: near 0.3, not its double
        {{-0.0, 1.0}, 0, -1},  // -0.0 would come back as +0.0
        {{std::nan("")}, -1, -1}, {{1e300}, -1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(quorl_decimal_scale(c.v.data(), c.v.size()), c.tolerant) << c.v[0];
        EXPECT_EQ(quorl_decimal_scale_exact(c.v.data(), c.v.size()), c.exact) << c.v[0];
    }
    const double v[] = {0.3, 100.1, 0.7};
    uint8_t buf[128];
    const size_t len = quorl_decimal_encode_exact(v, 3, buf, sizeof buf);
    ASSERT_GT(len, 0u);
    double mul[3], div[3];
    ASSERT_TRUE(quorl_decimal_decode(bytes_view(buf, len), 3, mul));
    ASSERT_TRUE(quorl_decimal_decode(bytes_view(buf, len), 3, div, true));
    EXPECT_EQ(mul[0], 0.30000000000000004);  // the reciprocal product, as plain files read
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(div[i]), bits(v[i]));
}

TEST(LastError, NamesTheOperationThePathAndTheReason) {
    const std::string missing = temp_path("missing");
    EXPECT_EQ(quorl_reader_open(missing.c_str()), nullptr);
    EXPECT_EQ(std::string(quorl_last_error()),
              "open reader " + missing + ": No such file or directory");
    EXPECT_EQ(quorl_last_status(), QUORL_ERR_IO);

    const std::string junk = temp_path("junk");
    std::ofstream(junk) << std::string(100, 'z');
    EXPECT_EQ(quorl_reader_open(junk.c_str()), nullptr);
    EXPECT_EQ(std::string(quorl_last_error()),
              "parse " + junk + ": not a quorl file (format error)");
    EXPECT_EQ(quorl_last_status(), QUORL_ERR_FORMAT);
    // The same failure again says the same: nothing is lost for being equal.
    EXPECT_EQ(quorl_reader_open(junk.c_str()), nullptr);
    EXPECT_EQ(std::string(quorl_last_error()),
              "parse " + junk + ": not a quorl file (format error)");
    uint32_t v = 0, c = 0;
    EXPECT_EQ(quorl_verify(junk.c_str(), &v, &c), QUORL_ERR_FORMAT);
    EXPECT_NE(std::string(quorl_last_error()).find("not a quorl file"), std::string::npos);

    quorl_writer_ext_t ext{};
    ext.size = sizeof ext;
    ext.mode = QUORL_MODE_EXCLUSIVE;
    EXPECT_EQ(quorl_writer_open_ext(junk.c_str(), kNames, kTypes, 2, nullptr, &ext), nullptr);
    EXPECT_EQ(std::string(quorl_last_error()), "create " + junk + ": File exists");
    EXPECT_EQ(quorl_last_status(), QUORL_ERR_IO);
    EXPECT_EQ(quorl_writer_open_ext(junk.c_str(), nullptr, kTypes, 2, nullptr, &ext), nullptr);
    EXPECT_EQ(quorl_last_status(), QUORL_ERR_PARAM);

    const std::string path = temp_path("ok");
    write_file(path, std::vector<double>(5000, 1.0), std::vector<double>(5000, 2.0), 0);
    quorl_reader_t r = quorl_reader_open(path.c_str());
    ASSERT_NE(r, nullptr);
    quorl_result_t res{};
    EXPECT_EQ(quorl_query_mean(r, "zz", 0, 0, &res), QUORL_ERR_NOTFOUND);
    EXPECT_EQ(std::string(quorl_last_error()), "mean over column 'zz': not found");
    EXPECT_EQ(quorl_last_status(), QUORL_ERR_NOTFOUND);
    // Every call starts afresh: a success leaves neither reason nor status.
    ASSERT_EQ(quorl_query_mean(r, "x", 0, 0, &res), QUORL_OK);
    EXPECT_EQ(std::string(quorl_last_error()), "");
    EXPECT_EQ(quorl_last_status(), QUORL_OK);
    quorl_reader_close(r);
    for (const auto &p : {junk, path}) std::remove(p.c_str());
}

// Every function that returns a handle says why it gave null: the status it
// would have returned, beside the reason, whatever road the failure took
// (an argument, the operating system, a damaged file, an inner public call).
TEST(LastError, EveryNullHandleHasItsStatus) {
    const std::string junk = temp_path("null-junk"), missing = temp_path("null-missing");
    std::ofstream(junk) << std::string(100, 'z');
    const std::string ds = temp_path("null-ds"), bad = temp_path("null-bad-ds");
    {
        quorl_dataset_t d =
            quorl_dataset_create(ds.c_str(), kNames, kTypes, 2, nullptr, nullptr, nullptr);
        ASSERT_NE(d, nullptr) << quorl_last_error();
        ASSERT_EQ(quorl_dataset_close(d), QUORL_OK);
        fs::create_directory(bad);
        fs::copy_file(ds + "/quorl.dataset", bad + "/quorl.dataset");
        fs::resize_file(bad + "/quorl.dataset", 20);
    }
    quorl_store_ext_t on_bad{};
    on_bad.size = sizeof on_bad;
    on_bad.dataset = bad.c_str();
    quorl_writer_ext_t exclusive{};
    exclusive.size = sizeof exclusive;
    exclusive.mode = QUORL_MODE_EXCLUSIVE;
    struct Case {
        const char *what;
        std::function<void *()> open;
        quorl_status_t status;
    } cases[] = {
        {"reader, no path", [] { return (void *)quorl_reader_open(nullptr); }, QUORL_ERR_PARAM},
        {"reader, missing", [&] { return (void *)quorl_reader_open(missing.c_str()); },
         QUORL_ERR_IO},
        {"reader, not a file of ours", [&] { return (void *)quorl_reader_open(junk.c_str()); },
         QUORL_ERR_FORMAT},
        {"writer, no columns",
         [&] { return (void *)quorl_writer_open(missing.c_str(), nullptr, kTypes, 2, nullptr); },
         QUORL_ERR_PARAM},
        {"writer, path taken",
         [&] {
             return (void *)quorl_writer_open_ext(junk.c_str(), kNames, kTypes, 2, nullptr,
                                                  &exclusive);
         },
         QUORL_ERR_IO},
        {"store, no columns",
         [] { return (void *)quorl_store_create(nullptr, kTypes, 2, nullptr); }, QUORL_ERR_PARAM},
        {"store, missing file", [&] { return (void *)quorl_store_open(missing.c_str(), nullptr); },
         QUORL_ERR_IO},
        {"store, not a file of ours",
         [&] { return (void *)quorl_store_open(junk.c_str(), nullptr); }, QUORL_ERR_FORMAT},
        {"store over a damaged dataset",
         [&] { return (void *)quorl_store_create_ext(kNames, kTypes, 2, nullptr, &on_bad); },
         QUORL_ERR_FORMAT},
        {"dataset, no path",
         [] {
             return (void *)quorl_dataset_create(nullptr, kNames, kTypes, 2, nullptr, nullptr,
                                                 nullptr);
         },
         QUORL_ERR_PARAM},
        {"dataset, one there already",
         [&] {
             return (void *)quorl_dataset_create(ds.c_str(), kNames, kTypes, 2, nullptr, nullptr,
                                                 nullptr);
         },
         QUORL_ERR_IO},
        {"dataset, damaged metadata", [&] { return (void *)quorl_dataset_open(bad.c_str()); },
         QUORL_ERR_FORMAT},
        {"dataset, missing", [&] { return (void *)quorl_dataset_open(missing.c_str()); },
         QUORL_ERR_IO},
        {"dataset reader, damaged metadata",
         [&] { return (void *)quorl_dataset_reader_open(bad.c_str()); }, QUORL_ERR_FORMAT},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(quorl_reader_open(nullptr), nullptr);  // some other failure first
        EXPECT_EQ(c.open(), nullptr) << c.what;
        EXPECT_EQ(quorl_last_status(), c.status) << c.what << ": " << quorl_last_error();
        EXPECT_STRNE(quorl_last_error(), "") << c.what;
    }
    fs::remove_all(ds);
    fs::remove_all(bad);
    std::remove(junk.c_str());
}

// A block whose bytes changed: a bounded aggregate names it in the last error;
// the row queries pass over it, and the reader says which block they skipped.
TEST(ReaderExtension, CorruptBlockIsNamedAndSkippedBlocksAreReported) {
    const std::string path = temp_path("corrupt");
    std::vector<double> x(9000), y(9000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = y[i] = double(i % 1000);
    write_file(path, x, y, 0b11);
    int64_t first[4], last[4];
    uint32_t rows[4], nb = 0;
    {
        quorl_reader_t r = quorl_reader_open(path.c_str());
        ASSERT_EQ(quorl_reader_blocks(r, first, last, rows, 4, &nb), QUORL_OK);
        quorl_reader_close(r);
    }
    ASSERT_EQ(nb, 3u);
    EXPECT_EQ(first[1], 4097);
    EXPECT_EQ(last[1], 8192);
    EXPECT_EQ(rows[2], 9000u - 8192u);
    {
        // Blocks 0 and 1 are of equal size and block 2 much smaller: the
        // middle of the file lies inside block 1.
        const auto size = fs::file_size(path);
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(std::streamoff(size / 2));
        const char was = char(f.get());
        f.seekp(std::streamoff(size / 2));
        f.put(char(was ^ 0x5a));
    }
    quorl_reader_t r = quorl_reader_open(path.c_str());
    ASSERT_NE(r, nullptr);
    uint32_t codecs[256], unread = 0;
    ASSERT_EQ(quorl_reader_column_codecs(r, 0, codecs, nullptr, &unread), QUORL_OK);
    ASSERT_EQ(unread, 1u);
    quorl_result_t res{};
    ASSERT_EQ(quorl_query_mean(r, "x", 100, 9000, &res), QUORL_ERR_CORRUPT);
    EXPECT_NE(std::string(quorl_last_error()).find("mean over column 'x': block "),
              std::string::npos);
    std::vector<double> out(9000);
    uint32_t got = 0, skipped = 0, which = 99;
    uint64_t lost = 0;
    const char *names[] = {"x"};
    ASSERT_EQ(quorl_query_scan(r, names, 1, 0, 0, out.data(), nullptr, 9000, &got, nullptr),
              QUORL_OK);
    // A scan that passed over a block succeeded: the reader says what it
    // skipped, and no reason of the failed mean before it is left over.
    EXPECT_EQ(std::string(quorl_last_error()), "");
    ASSERT_EQ(quorl_reader_skipped(r, &skipped, &which, &lost), QUORL_OK);
    EXPECT_EQ(skipped, 1u);
    EXPECT_EQ(which, 1u);
    EXPECT_EQ(lost, 4096u);
    EXPECT_EQ(got, 9000u - 4096u);
    uint64_t count = 0;
    ASSERT_EQ(quorl_query_count(r, 0, 0, &count), QUORL_OK);
    ASSERT_EQ(quorl_reader_skipped(r, &skipped, nullptr, nullptr), QUORL_OK);
    EXPECT_EQ(skipped, 0u);  // every query starts afresh
    quorl_reader_close(r);
    std::remove(path.c_str());
}

}  // namespace
