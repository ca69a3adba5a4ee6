// Readers over a caller's byte source: the same answers as a reader of the
// local file, few requests, and every failure of the source reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "quorl.h"

namespace {

namespace fs = std::filesystem;

// An object in memory that counts what it is asked, and can fail.
struct object {
    explicit object(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    std::vector<uint8_t> bytes;
    uint64_t calls = 0;
    std::vector<uint64_t> lengths;  // of every call
    int64_t fail_call = -1;         // the call (0-based) that fails, -1: none
    static quorl_status_t read_at(void *user, uint64_t offset, uint64_t length, void *buf) {
        auto *o = static_cast<object *>(user);
        const uint64_t call = o->calls++;
        o->lengths.push_back(length);
        if (int64_t(call) == o->fail_call) return QUORL_ERR_IO;
        if (offset > o->bytes.size() || length > o->bytes.size() - offset) return QUORL_ERR_IO;
        std::memcpy(buf, o->bytes.data() + offset, length);
        return QUORL_OK;
    }
    quorl_source_t source(uint64_t size) { return {read_at, size, this, 0}; }
    quorl_source_t source() { return source(bytes.size()); }
};

std::string temp_path(const char *name) {
    return (fs::temp_directory_path() /
            (std::string("quorl_source_") + name + "_" + std::to_string(::getpid()) + ".qrl"))
        .string();
}

// `blocks` blocks of 4096 rows: a column stored raw and one within a bound.
std::vector<uint8_t> file_bytes(const std::string &path, int blocks) {
    const char *names[] = {"noise", "wave"};
    const quorl_coltype_t types[] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};
    quorl_opts_t o{};
    o.col_epsilon[1] = 0.01;
    o.col_skip = 1;
    quorl_writer_t w = quorl_writer_open(path.c_str(), names, types, 2, &o);
    EXPECT_NE(w, nullptr);
    for (int i = 0; i < blocks * 4096; ++i) {
        const double v[2] = {std::sin(i * 12.9898) * 43758.5453, std::sin(i / 400.0)};
        EXPECT_EQ(quorl_writer_add_row(w, int64_t(i) * 10, v, 2), QUORL_OK);
    }
    EXPECT_EQ(quorl_writer_close(w), QUORL_OK);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct reader {
    quorl_reader_t r;
    explicit reader(quorl_reader_t h) : r(h) {}
    ~reader() {
        if (r) quorl_reader_close(r);
    }
    void statistics_road() const {
        quorl_reader_opts_t opts{};
        opts.size = sizeof opts;
        opts.whole_blocks_from_statistics = 1;
        ASSERT_EQ(quorl_reader_configure(r, &opts), QUORL_OK);
    }
    uint64_t requests() const {
        quorl_io_counts_t io{};
        EXPECT_EQ(quorl_reader_io(r, &io), QUORL_OK);
        return io.requests;
    }
};

using query_fn = quorl_status_t (*)(quorl_reader_t, const char *, int64_t, int64_t,
                                    quorl_result_t *);

class SourceTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        path_ = new std::string(temp_path("forty"));
        bytes_ = new std::vector<uint8_t>(file_bytes(*path_, 40));
    }
    static void TearDownTestSuite() {
        fs::remove(*path_);
        delete path_;
        delete bytes_;
    }
    static std::string *path_;
    static std::vector<uint8_t> *bytes_;
};
std::string *SourceTest::path_ = nullptr;
std::vector<uint8_t> *SourceTest::bytes_ = nullptr;

TEST_F(SourceTest, AnswersAsTheLocalFileOnBothRoads) {
    const struct {
        const char *name;
        query_fn fn;
    } queries[] = {{"sum", quorl_query_sum},
                   {"mean", quorl_query_mean},
                   {"min", quorl_query_min},
                   {"max", quorl_query_max},
                   {"var", quorl_query_variance}};
    const int64_t ranges[][2] = {{INT64_MIN, INT64_MAX}, {12345, 812345}, {40960, 40970}};
    for (bool statistics : {false, true}) {
        object obj{*bytes_};
        const quorl_source_t src = obj.source();
        reader local(quorl_reader_open(path_->c_str())), far(quorl_reader_open_source(&src));
        ASSERT_NE(local.r, nullptr);
        ASSERT_NE(far.r, nullptr);
        if (statistics) {
            local.statistics_road();
            far.statistics_road();
        }
        for (const auto &q : queries)
            for (const auto &t : ranges)
                for (const char *col : {"noise", "wave"}) {
                    quorl_result_t a{}, b{};
                    ASSERT_EQ(q.fn(local.r, col, t[0], t[1], &a), QUORL_OK);
                    ASSERT_EQ(q.fn(far.r, col, t[0], t[1], &b), QUORL_OK);
                    SCOPED_TRACE(std::string(q.name) + " " + col);
                    EXPECT_EQ(std::memcmp(&a.value, &b.value, 8), 0) << a.value << " " << b.value;
                    EXPECT_EQ(a.error_bound, b.error_bound);
                    EXPECT_EQ(a.rows_scanned, b.rows_scanned);
                }
        std::vector<double> va(4096), vb(4096);
        std::vector<int64_t> ta(4096), tb(4096);
        uint32_t ra = 0, rb = 0, ca = 0, cb = 0;
        const char *cols[] = {"noise", "wave"};
        ASSERT_EQ(quorl_query_scan(local.r, cols, 2, 100000, 110000, va.data(), ta.data(), 2048,
                                   &ra, &ca),
                  QUORL_OK);
        ASSERT_EQ(
            quorl_query_scan(far.r, cols, 2, 100000, 110000, vb.data(), tb.data(), 2048, &rb, &cb),
            QUORL_OK);
        ASSERT_EQ(ra, rb);
        EXPECT_EQ(std::memcmp(va.data(), vb.data(), 8 * size_t(ra) * ca), 0);
        EXPECT_EQ(ta, tb);
    }
}

TEST_F(SourceTest, OpensInTwoRequestsAndLoadsOnlyWhatQueriesRead) {
    object obj{*bytes_};
    const quorl_source_t src = obj.source();
    reader r(quorl_reader_open_source(&src));
    ASSERT_NE(r.r, nullptr);
    EXPECT_EQ(r.requests(), 2u);  // the tail with the index, the head
    r.statistics_road();
    quorl_result_t res{};
    uint64_t count = 0;
    // Whole blocks from the index: nothing fetched.
    ASSERT_EQ(quorl_query_count(r.r, INT64_MIN, INT64_MAX, &count), QUORL_OK);
    ASSERT_EQ(quorl_query_mean(r.r, "noise", INT64_MIN, INT64_MAX, &res), QUORL_OK);
    EXPECT_EQ(r.requests(), 2u);
    // A range inside one block: that block alone.
    ASSERT_EQ(quorl_query_mean(r.r, "noise", 41000, 42000, &res), QUORL_OK);
    EXPECT_EQ(r.requests(), 3u);
    // Every block in row order: adjacent loads read ahead, far fewer requests
    // than blocks, and never more bytes than the object holds.
    quorl_reader_opts_t rows{};
    rows.size = sizeof rows;
    ASSERT_EQ(quorl_reader_configure(r.r, &rows), QUORL_OK);
    ASSERT_EQ(quorl_query_mean(r.r, "noise", INT64_MIN, INT64_MAX, &res), QUORL_OK);
    quorl_io_counts_t io{};
    ASSERT_EQ(quorl_reader_io(r.r, &io), QUORL_OK);
    EXPECT_LE(io.requests, 3u + 8u);
    EXPECT_LE(io.bytes, 2 * bytes_->size());
    // Told the index's length (as a published manifest says it), the open
    // fetches just that much of the tail: the index and the trailer.
    uint32_t crc = 0;
    uint64_t index_bytes = 0;
    ASSERT_EQ(quorl_file_index_crc(path_->c_str(), &crc, &index_bytes), QUORL_OK);
    ASSERT_GT(index_bytes, 40u * 32);
    object told{*bytes_};
    quorl_source_t hinted = told.source();
    hinted.tail = index_bytes;
    reader h(quorl_reader_open_source(&hinted));
    ASSERT_NE(h.r, nullptr);
    ASSERT_EQ(told.lengths.size(), 2u);
    EXPECT_EQ(told.lengths[0], index_bytes);
    // A local reader fetched nothing through a source.
    reader local(quorl_reader_open(path_->c_str()));
    EXPECT_EQ(local.requests(), 0u);
}

TEST(Source, ASmallObjectsDamagedBlockIsFetchedAgain) {
    // The whole object came in the open's one request: a block that fails its
    // check must not be served again from that window.
    const std::string path = temp_path("small_damaged");
    object obj{file_bytes(path, 2)};
    fs::remove(path);
    ASSERT_LT(obj.bytes.size(), 128u * 1024);
    const quorl_source_t src = obj.source();
    reader r(quorl_reader_open_source(&src));
    ASSERT_NE(r.r, nullptr);
    const size_t at = obj.bytes.size() / 4;  // inside the first block
    obj.bytes[at] ^= 0x20;
    quorl_result_t res{};
    // Fetched once whole, before the damage: served from that window.
    ASSERT_EQ(quorl_query_mean(r.r, "noise", 0, 100, &res), QUORL_OK);
    reader d(quorl_reader_open_source(&src));  // opened on the damaged bytes
    ASSERT_NE(d.r, nullptr);
    EXPECT_EQ(quorl_query_mean(d.r, "noise", 0, 100, &res), QUORL_ERR_CORRUPT);
    obj.bytes[at] ^= 0x20;
    EXPECT_EQ(quorl_query_mean(d.r, "noise", 0, 100, &res), QUORL_OK);
}

TEST(Source, SmallObjectComesWholeInOneRequest) {
    const std::string path = temp_path("small");
    object obj{file_bytes(path, 1)};
    fs::remove(path);
    ASSERT_LT(obj.bytes.size(), 128u * 1024);
    const quorl_source_t src = obj.source();
    reader r(quorl_reader_open_source(&src));
    ASSERT_NE(r.r, nullptr);
    uint64_t count = 0;
    ASSERT_EQ(quorl_query_count(r.r, INT64_MIN, INT64_MAX, &count), QUORL_OK);
    EXPECT_EQ(count, 4096u);
    quorl_result_t res{};
    ASSERT_EQ(quorl_query_max(r.r, "noise", 0, 100, &res), QUORL_OK);
    EXPECT_EQ(r.requests(), 1u);
}

TEST_F(SourceTest, FailuresOfTheSourceAreReported) {
    // Each of the open's requests failing, and a size that cuts the object.
    for (int64_t fail : {0, 1}) {
        object obj{*bytes_};
        obj.fail_call = fail;
        const quorl_source_t src = obj.source();
        EXPECT_EQ(quorl_reader_open_source(&src), nullptr);
        EXPECT_EQ(quorl_last_status(), QUORL_ERR_IO) << fail;
    }
    object cut{*bytes_};
    const quorl_source_t short_src = cut.source(bytes_->size() - 10);
    EXPECT_EQ(quorl_reader_open_source(&short_src), nullptr);
    EXPECT_NE(quorl_last_status(), QUORL_OK);
    const quorl_source_t none{nullptr, 0, nullptr, 0};
    EXPECT_EQ(quorl_reader_open_source(&none), nullptr);
    EXPECT_EQ(quorl_last_status(), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_reader_open_source(nullptr), nullptr);

    // A request failing during a query fails the query, and the next query
    // fetches again.
    object obj{*bytes_};
    obj.fail_call = 2;
    const quorl_source_t src = obj.source();
    reader r(quorl_reader_open_source(&src));
    ASSERT_NE(r.r, nullptr);
    quorl_result_t res{};
    EXPECT_EQ(quorl_query_mean(r.r, "noise", 41000, 42000, &res), QUORL_ERR_IO);
    EXPECT_EQ(quorl_query_mean(r.r, "noise", 41000, 42000, &res), QUORL_OK);
}

TEST_F(SourceTest, BytesThatFailedTheirCheckAreFetchedAgain) {
    object obj{*bytes_};
    const quorl_source_t src = obj.source();
    reader r(quorl_reader_open_source(&src));
    ASSERT_NE(r.r, nullptr);
    int64_t first[40], last[40];
    uint32_t n = 0;
    ASSERT_EQ(quorl_reader_blocks(r.r, first, last, nullptr, 40, &n), QUORL_OK);
    ASSERT_EQ(n, 40u);
    // A fault of the source flips a byte of a middle block: block after block,
    // the loads read ahead until one fails its check.
    const size_t mid = bytes_->size() / 2;
    obj.bytes[mid] ^= 0x40;
    quorl_result_t res{};
    uint32_t bad = n;
    for (uint32_t j = 0; j < n && bad == n; ++j) {
        const quorl_status_t st = quorl_query_mean(r.r, "noise", first[j], last[j], &res);
        if (st == QUORL_ERR_CORRUPT)
            bad = j;
        else
            ASSERT_EQ(st, QUORL_OK);
    }
    ASSERT_LT(bad, n);
    // The fault is gone: the block is fetched again, not served from the
    // bytes that failed.
    obj.bytes[mid] ^= 0x40;
    EXPECT_EQ(quorl_query_mean(r.r, "noise", first[bad], last[bad], &res), QUORL_OK);
    EXPECT_EQ(res.rows_scanned, 4096u);
}

}  // namespace
