// Time buckets: each bucket against the single-range queries over the same
// range, on every codec, with buckets that split blocks, hold several, hold
// none; which blocks are loaded; arguments and extreme grids; the store form.
#include "query/query.h"
#include "query_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace query_fixtures;

const CodecFile &codec_file() {
    static const CodecFile f(515, "buckets_codecs.qrl");
    return f;
}

struct Grid {
    const char *what;
    int64_t origin, width;
    uint32_t n;
    int64_t t0, t1;
};

// Checks every bucket of one grid against the single-range queries over the
// bucket's range; *filled receives the number of non-empty buckets.
void check_grid(quorl_reader_t r, const char *col, const Grid &g, uint32_t flags, int *filled) {
    std::vector<quorl_bucket_t> out(g.n);
    *filled = 0;
    ASSERT_EQ(quorl_query_buckets(r, col, g.t0, g.t1, g.origin, g.width, g.n, flags, out.data()),
              QUORL_OK);
    for (uint32_t k = 0; k < g.n; ++k) {
        int64_t a = g.origin + int64_t(k) * g.width, b = a + g.width - 1;
        if (g.t0 != 0) a = std::max(a, g.t0);
        if (g.t1 != 0) b = std::min(b, g.t1);
        const std::string what = std::string(col) + " " + g.what + " bucket " + std::to_string(k) +
                                 " [" + std::to_string(a) + ", " + std::to_string(b) + "]";
        const quorl_bucket_t &o = out[k];
        uint64_t count = 0;
        if (a <= b) {
            ASSERT_EQ(quorl_query_count(r, a, b, &count), QUORL_OK) << what;
        }
        EXPECT_EQ(o.count, count) << what;
        quorl_result_t mean{}, sum{}, mn{}, mx{}, var{};
        if (count == 0) {
            if (a <= b) {
                EXPECT_EQ(quorl_query_mean(r, col, a, b, &mean), QUORL_ERR_NOTFOUND) << what;
            }
            for (double v : {o.sum, o.sum_bound, o.mean, o.mean_bound, o.min, o.min_bound, o.max,
                             o.max_bound, o.variance, o.variance_bound})
                EXPECT_TRUE(std::isnan(v)) << what;
            continue;
        }
        ++*filled;
        ASSERT_EQ(quorl_query_mean(r, col, a, b, &mean), QUORL_OK) << what;
        ASSERT_EQ(quorl_query_sum(r, col, a, b, &sum), QUORL_OK) << what;
        ASSERT_EQ(quorl_query_min(r, col, a, b, &mn), QUORL_OK) << what;
        ASSERT_EQ(quorl_query_max(r, col, a, b, &mx), QUORL_OK) << what;
        ASSERT_EQ(quorl_query_variance(r, col, a, b, &var), QUORL_OK) << what;
        EXPECT_EQ(o.count, mean.rows_scanned) << what;
        const double e = mean.error_bound, fp = 1e-9;
        EXPECT_EQ(o.mean_bound, e) << what;
        EXPECT_EQ(o.min_bound, e) << what;
        EXPECT_EQ(o.max_bound, e) << what;
        EXPECT_EQ(o.sum_bound, sum.error_bound) << what;
        EXPECT_NEAR(o.mean, mean.value, e + fp * (1 + std::fabs(mean.value))) << what;
        EXPECT_NEAR(o.sum, sum.value, sum.error_bound + fp * (1 + std::fabs(sum.value))) << what;
        EXPECT_NEAR(o.min, mn.value, e + fp * (1 + std::fabs(mn.value))) << what;
        EXPECT_NEAR(o.max, mx.value, e + fp * (1 + std::fabs(mx.value))) << what;
        EXPECT_LE(o.min, o.max) << what;
        if (flags & QUORL_BUCKETS_VARIANCE) {
            EXPECT_NEAR(o.variance, var.value, var.error_bound + fp * (1 + var.value)) << what;
            EXPECT_NEAR(o.variance_bound, var.error_bound,
                        2 * e * std::sqrt(std::fabs(o.variance - var.value)) + fp)
                << what;
        } else {
            EXPECT_TRUE(std::isnan(o.variance) && std::isnan(o.variance_bound)) << what;
        }
    }
}

TEST(Buckets, EachBucketIsTheSingleRangeQueriesOnEveryCodec) {
    const CodecFile &cf = codec_file();
    Reader rd(cf.path);
    std::set<int> codecs;
    for (uint32_t b = 0; b < rd.loader()->num_blocks; ++b)
        for (uint32_t c = 0; c < 7; ++c) codecs.insert(rd.codec(b, c));
    ASSERT_EQ(codecs, (std::set<int>{0, 1, 3, 6, 7, 8, 9}));
    const int64_t first = cf.t.ts.front(), last = cf.t.ts.back();
    const int64_t span = last - first + 1;
    const Grid grids[] = {
        // Many buckets per block, across a block edge.
        {"narrow", cf.t.ts[3500], 37, 300, 0, 0},
        // Several blocks per bucket, with edges inside blocks.
        {"wide", first - 500, span / 3, 4, 0, 0},
        // One bucket per block edge to edge: blocks answered from the index.
        {"one", first - 10, span + 100, 1, 0, 0},
        // Buckets before and after the rows hold none; t0 and t1 clip.
        {"clipped", first - 20000, 4000, 30, first + 777, last - 999},
        // Origin inside the rows: earlier rows fall in no bucket.
        {"late origin", first + span / 2, 1000, 5, 0, 0},
    };
    for (const Grid &g : grids)
        for (uint32_t c = 0; c < 7; ++c)
            for (uint32_t flags : {0u, uint32_t(QUORL_BUCKETS_VARIANCE)}) {
                int filled = 0;
                check_grid(rd.r, cf.t.names[c].c_str(), g, flags, &filled);
                EXPECT_GT(filled, 0) << g.what << " " << cf.t.names[c];
            }
}

// Buckets between given edges (calendar periods) are, bucket by bucket, the
// one-bucket grid over the same range: the same pieces in the same order,
// bit for bit; evenly spaced edges give the fixed grid's answer.
TEST(Buckets, EdgesAnswerAsOneBucketGridsOverTheirRanges) {
    const CodecFile &cf = codec_file();
    Reader rd(cf.path);
    const int64_t first = cf.t.ts.front(), last = cf.t.ts.back();
    const int64_t span = last - first + 1;
    // Uneven widths: a bucket inside a block, several blocks, one row, edge to edge.
    const std::vector<int64_t> edges = {
        first - 7,        first + 40, first + span / 5, first + span / 5 + 1,
        first + span / 2, last - 300, last + 1};
    const uint32_t n = uint32_t(edges.size() - 1);
    for (uint32_t c = 0; c < 7; ++c)
        for (uint32_t flags : {0u, uint32_t(QUORL_BUCKETS_VARIANCE)})
            for (int64_t t0 : {int64_t(0), first + 333}) {
                const char *col = cf.t.names[c].c_str();
                std::vector<quorl_bucket_t> out(n);
                ASSERT_EQ(
                    quorl_query_buckets_edges(rd.r, col, t0, 0, edges.data(), n, flags, out.data()),
                    QUORL_OK);
                for (uint32_t k = 0; k < n; ++k) {
                    quorl_bucket_t one;
                    ASSERT_EQ(quorl_query_buckets(rd.r, col, t0, 0, edges[k],
                                                  edges[k + 1] - edges[k], 1, flags, &one),
                              QUORL_OK);
                    EXPECT_EQ(std::memcmp(&one, &out[k], sizeof one), 0)
                        << col << " bucket " << k << " flags " << flags << " t0 " << t0;
                }
            }
    // Evenly spaced edges: the fixed grid, bit for bit.
    const uint32_t m = 300;
    std::vector<int64_t> even(m + 1);
    for (uint32_t k = 0; k <= m; ++k) even[k] = cf.t.ts[3500] + int64_t(k) * 37;
    std::vector<quorl_bucket_t> a(m), b(m);
    ASSERT_EQ(quorl_query_buckets(rd.r, cf.t.names[0].c_str(), 0, 0, even[0], 37, m, 0, a.data()),
              QUORL_OK)
        << quorl_last_error();
    ASSERT_EQ(
        quorl_query_buckets_edges(rd.r, cf.t.names[0].c_str(), 0, 0, even.data(), m, 0, b.data()),
        QUORL_OK);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), m * sizeof a[0]), 0);

    // Edges that do not increase, or none, are refused; out stays as it was.
    quorl_bucket_t keep[3];
    std::memset(keep, 0x5A, sizeof keep);
    quorl_bucket_t got[3];
    const int64_t level[] = {first, first + 10, first + 10, first + 20};
    const int64_t down[] = {first, first + 10, first + 5, first + 20};
    for (const int64_t *e : {level, down, static_cast<const int64_t *>(nullptr)}) {
        std::memcpy(got, keep, sizeof got);
        EXPECT_EQ(quorl_query_buckets_edges(rd.r, cf.t.names[0].c_str(), 0, 0, e, 3, 0, got),
                  QUORL_ERR_PARAM);
        EXPECT_EQ(std::memcmp(got, keep, sizeof got), 0);
    }
}

// Four blocks of 4096 rows, timestamps 1, 2, 3, ...
struct BlockFile {
    Table t;
    std::string path;
    BlockFile() {
        const size_t n = 4 * 4096;
        t.names = {"v", "w"};
        t.ts = series(1, n, 1);
        t.cols = {iota(n, 0.0, 0.25), std::vector<double>(n)};
        std::mt19937_64 g(3);
        for (double &x : t.cols[1]) x = double(g() % 1000) / 7.0;
        quorl_opts_t o{};
        o.epsilon = 0.01;
        path = write_table(t, "buckets_blocks.qrl", &o);
    }
};

TEST(Buckets, ABucketPerBlockLoadsNoBlockAndCutBlocksLoadOnce) {
    BlockFile bf;
    Reader rd(bf.path);
    ASSERT_EQ(rd.loader()->num_blocks, 4u);
    for (const char *col : {"v", "w"}) {
        Counting cnt(rd);
        quorl_bucket_t out[6];
        // Buckets [1 + 4096 k, 4096 (k + 1)]: one block each, then two empty.
        ASSERT_EQ(quorl_core_buckets(&cnt.word, col, 0, 0, 1, 4096, 6, 0, out), QUORL_OK);
        EXPECT_EQ(cnt.loads, 0) << col;
        for (uint32_t k = 0; k < 4; ++k) {
            quorl_result_t m{};
            ASSERT_EQ(
                quorl_query_mean(rd.r, col, int64_t(1 + 4096 * k), int64_t(4096 * (k + 1)), &m),
                QUORL_OK);
            EXPECT_EQ(out[k].count, 4096u);
            EXPECT_NEAR(out[k].mean, m.value, m.error_bound) << col << k;
        }
        EXPECT_EQ(out[4].count, 0u);
        EXPECT_TRUE(std::isnan(out[5].mean));

        // The variance needs the blocks: each is loaded once.
        cnt.loads = 0;
        ASSERT_EQ(quorl_core_buckets(&cnt.word, col, 0, 0, 1, 4096, 6, QUORL_BUCKETS_VARIANCE, out),
                  QUORL_OK);
        EXPECT_EQ(cnt.loads, 4) << col;
        // A thousand buckets cutting the blocks they cover load each once.
        std::vector<quorl_bucket_t> many(1000);
        cnt.loads = 0;
        ASSERT_EQ(quorl_core_buckets(&cnt.word, col, 0, 0, 1, 5, 1000, 0, many.data()), QUORL_OK);
        EXPECT_EQ(cnt.loads, 2) << col;  // rows 1 .. 5000: the first two blocks
        uint64_t total = 0;
        for (const quorl_bucket_t &b : many) total += b.count;
        EXPECT_EQ(total, 5000u);
    }
    // Buckets straddling two blocks take the rows of both.
    for (const char *col : {"v", "w"})
        for (uint32_t flags : {0u, uint32_t(QUORL_BUCKETS_VARIANCE)}) {
            int filled = 0;
            check_grid(rd.r, col, {"straddle", 2049, 4096, 4, 0, 0}, flags, &filled);
            EXPECT_EQ(filled, 4) << col;
        }
}

TEST(Buckets, ArgumentsCapsAndGridsAtTheEndsOfTime) {
    BlockFile bf;
    Reader rd(bf.path);
    std::vector<quorl_bucket_t> out(4);
    quorl_bucket_t keep;
    std::memset(&keep, 0x5A, sizeof keep);
    auto reset = [&] { std::fill(out.begin(), out.end(), keep); };
    auto untouched = [&] { return std::memcmp(out.data(), &keep, sizeof keep) == 0; };
    struct Bad {
        const char *what;
        quorl_reader_t r;
        const char *col;
        int64_t width;
        uint32_t n, flags;
        bool null_out;
        quorl_status_t want;
    } cases[] = {
        {"no reader", nullptr, "v", 10, 4, 0, false, QUORL_ERR_PARAM},
        {"no column", rd.r, nullptr, 10, 4, 0, false, QUORL_ERR_PARAM},
        {"no out", rd.r, "v", 10, 4, 0, true, QUORL_ERR_PARAM},
        {"width 0", rd.r, "v", 0, 4, 0, false, QUORL_ERR_PARAM},
        {"negative width", rd.r, "v", -5, 4, 0, false, QUORL_ERR_PARAM},
        {"no bucket", rd.r, "v", 10, 0, 0, false, QUORL_ERR_PARAM},
        {"past the cap", rd.r, "v", 10, QUORL_BUCKETS_MAX + 1u, 0, false, QUORL_ERR_PARAM},
        {"unknown flag", rd.r, "v", 10, 4, 2, false, QUORL_ERR_PARAM},
        {"unknown column", rd.r, "x", 10, 4, 0, false, QUORL_ERR_NOTFOUND},
    };
    for (const Bad &c : cases) {
        reset();
        EXPECT_EQ(quorl_query_buckets(c.r, c.col, 0, 0, 1, c.width, c.n, c.flags,
                                      c.null_out ? nullptr : out.data()),
                  c.want)
            << c.what;
        EXPECT_TRUE(untouched()) << c.what;
    }
    // Grids whose far edges lie past what 64 bits hold: no overflow, rows
    // placed by exact arithmetic.
    const int64_t MAX = std::numeric_limits<int64_t>::max();
    const int64_t MIN = std::numeric_limits<int64_t>::min();
    ASSERT_EQ(quorl_query_buckets(rd.r, "v", 0, 0, MIN, MAX, 4, 0, out.data()), QUORL_OK);
    EXPECT_EQ(out[0].count, 0u);                 // [MIN, -2]
    EXPECT_EQ(out[1].count, 4u * 4096);          // [-1, MAX - 2]
    EXPECT_EQ(out[2].count + out[3].count, 0u);  // from MAX - 1 on
    ASSERT_EQ(quorl_query_buckets(rd.r, "v", 0, 0, 2, MAX, 4, 0, out.data()), QUORL_OK);
    EXPECT_EQ(out[0].count, 4u * 4096 - 1);  // row 1 lies before the origin
    ASSERT_EQ(
        quorl_query_buckets(rd.r, "v", 0, 0, MAX - 3, 2, 4, QUORL_BUCKETS_VARIANCE, out.data()),
        QUORL_OK);
    EXPECT_EQ(out[0].count, 0u);
    // A bucket per row.
    std::vector<quorl_bucket_t> each(5 * 4096);
    ASSERT_EQ(quorl_query_buckets(rd.r, "v", 0, 0, 1, 1, 5 * 4096, 0, each.data()), QUORL_OK);
    for (uint32_t k = 0; k < 5 * 4096; ++k) {
        ASSERT_EQ(each[k].count, k < 4 * 4096 ? 1u : 0u) << k;
        if (k < 4 * 4096) {
            ASSERT_NEAR(each[k].mean, 0.25 * k, 0.01) << k;
        }
    }
}

TEST(Buckets, TheStoreAnswersOverItsBlocksAndHotRows) {
    const char *names[] = {"a"};
    quorl_coltype_t types[] = {QUORL_COL_FLOAT64};
    quorl_store_opts_t o{};
    o.epsilon_b = 0.01;
    quorl_store_t s = quorl_store_create(names, types, 1, &o);
    ASSERT_NE(s, nullptr);
    for (int64_t i = 1; i <= 10000; ++i) {
        const double v = double(i % 100) * 0.5;
        ASSERT_EQ(quorl_store_push(s, i, &v, 1), QUORL_OK);
    }
    quorl_bucket_t out[11];
    EXPECT_EQ(quorl_store_query_buckets(nullptr, "a", 0, 0, 1, 1000, 11, 0, out), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_store_query_buckets(s, "b", 0, 0, 1, 1000, 11, 0, out), QUORL_ERR_NOTFOUND);
    ASSERT_EQ(quorl_store_query_buckets(s, "a", 0, 0, 1, 1000, 11, QUORL_BUCKETS_VARIANCE, out),
              QUORL_OK);
    for (uint32_t k = 0; k < 10; ++k) {
        quorl_result_t m{};
        ASSERT_EQ(quorl_store_query_mean(s, "a", 1 + 1000 * k, 1000 * (k + 1), &m), QUORL_OK);
        EXPECT_EQ(out[k].count, 1000u) << k;
        EXPECT_NEAR(out[k].mean, m.value, m.error_bound) << k;
        EXPECT_NEAR(out[k].min, 0.0, m.error_bound) << k;
        EXPECT_NEAR(out[k].max, 49.5, m.error_bound) << k;
    }
    EXPECT_EQ(out[10].count, 0u);
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
}

}  // namespace
