// Whole blocks from statistics: every aggregate over a table of ranges, with
// the option set, against the row-order answer and the values written; which
// blocks a bounded query loads; the option off leaves answers bit for bit.
#include "query/query.h"
#include "query_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace query_fixtures;

const CodecFile &codec_file() {
    static const CodecFile f(2207, "whole_blocks_codecs.qrl");
    return f;
}

void set_option(quorl_reader_t r, uint32_t on) {
    quorl_reader_opts_t o{};
    o.size = sizeof o;
    o.whole_blocks_from_statistics = on;
    ASSERT_EQ(quorl_reader_configure(r, &o), QUORL_OK);
}

// The rows of the written table in [t0, t1] (0: no bound on that side), as
// the row window takes them over non-decreasing timestamps.
std::vector<double> written(const Table &t, size_t c, int64_t t0, int64_t t1) {
    std::vector<double> out;
    for (size_t i = 0; i < t.ts.size(); ++i)
        if ((t0 == 0 || t.ts[i] >= t0) && (t1 == 0 || t.ts[i] <= t1)) out.push_back(t.cols[c][i]);
    return out;
}

struct Range {
    const char *what;
    int64_t t0, t1;
};

// Ranges over the codec file, from its block index.
std::vector<Range> ranges(const Reader &rd) {
    std::vector<quorl_block_ref_t> b;
    for (uint32_t i = 0; i < rd.loader()->num_blocks; ++i) b.push_back(rd.ref(i));
    const int64_t mid0 = b[0].ts_min + (b[0].ts_max - b[0].ts_min) / 3;
    return {
        {"inside one block", mid0, mid0 + (b[0].ts_max - b[0].ts_min) / 3},
        {"across blocks", mid0, b[2].ts_min + 7},
        {"whole blocks 1..2", b[1].ts_min, b[2].ts_max},
        {"cut, whole, cut", b[0].ts_max - 50, b[3].ts_min + 50},
        {"open left", 0, b[2].ts_min + 100},
        {"open right", b[1].ts_max - 3, 0},
        {"empty, past the end", b[3].ts_max + 10, b[3].ts_max + 20},
    };
}

// Runs one aggregate by name.
quorl_status_t aggregate(quorl_reader_t r, const std::string &op, const char *col, int64_t t0,
                         int64_t t1, quorl_result_t *out) {
    if (op == "mean") return quorl_query_mean(r, col, t0, t1, out);
    if (op == "sum") return quorl_query_sum(r, col, t0, t1, out);
    if (op == "min") return quorl_query_min(r, col, t0, t1, out);
    if (op == "max") return quorl_query_max(r, col, t0, t1, out);
    if (op == "var") return quorl_query_variance(r, col, t0, t1, out);
    return quorl_query_mean_where(r, col, t0, t1, 0.5, QUORL_CMP_GT, out);
}

// The answer over the written values.
double expected(const std::string &op, const std::vector<double> &v) {
    double s = 0, lo = v[0], hi = v[0];
    for (double x : v) {
        s += x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const double m = s / double(v.size());
    if (op == "mean") return m;
    if (op == "sum") return s;
    if (op == "min") return lo;
    if (op == "max") return hi;
    if (op == "var") {
        double q = 0;
        for (double x : v) q += (x - m) * (x - m);
        return q / double(v.size());
    }
    double ws = 0;
    size_t n = 0;
    for (double x : v)
        if (x > 0.5) ws += x, ++n;
    return n ? ws / double(n) : NAN;
}

TEST(WholeBlocks, EveryAggregateOverTheRangesAgreesWithRowOrderAndTheWrittenValues) {
    const CodecFile &f = codec_file();
    Reader rd(f.path);
    ASSERT_EQ(rd.loader()->num_blocks, 4u);
    int compared = 0;
    for (const Range &rg : ranges(rd)) {
        uint64_t rows_order = 0, rows_stats = 0;
        set_option(rd.r, 0);
        ASSERT_EQ(quorl_query_count(rd.r, rg.t0, rg.t1, &rows_order), QUORL_OK);
        set_option(rd.r, 1);
        ASSERT_EQ(quorl_query_count(rd.r, rg.t0, rg.t1, &rows_stats), QUORL_OK);
        EXPECT_EQ(rows_stats, rows_order) << rg.what;
        EXPECT_EQ(rows_stats, written(f.t, 0, rg.t0, rg.t1).size()) << rg.what;

        for (size_t c = 0; c + 1 < f.t.names.size(); ++c) {
            const char *col = f.t.names[c].c_str();
            const std::vector<double> v = written(f.t, c, rg.t0, rg.t1);
            for (const std::string op : {"mean", "sum", "min", "max", "var", "where"}) {
                SCOPED_TRACE(std::string(rg.what) + " " + col + " " + op);
                quorl_result_t a{}, b{};
                set_option(rd.r, 0);
                const quorl_status_t sa = aggregate(rd.r, op, col, rg.t0, rg.t1, &a);
                set_option(rd.r, 1);
                const quorl_status_t sb = aggregate(rd.r, op, col, rg.t0, rg.t1, &b);
                ASSERT_EQ(sb, sa);
                if (v.empty()) {
                    EXPECT_EQ(sb, QUORL_ERR_NOTFOUND);
                    continue;
                }
                ASSERT_EQ(sb, QUORL_OK);
                const double want = expected(op, v);
                // Rounding of a sum of 10^4 values, relative to its size.
                const double slack = 1e-9 * std::max(1.0, std::fabs(want));
                EXPECT_LE(std::fabs(b.value - a.value), a.error_bound + b.error_bound + slack);
                // Which rows pass a threshold is decided on the values read
                // back, so a lossy column's conditional mean is held to the
                // row-order answer alone.
                if (op != "where" || a.error_bound == 0.0) {
                    EXPECT_LE(std::fabs(b.value - want), b.error_bound + slack);
                }
                if (op != "where") {
                    EXPECT_EQ(b.rows_scanned, v.size());
                }
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 150);
}

TEST(WholeBlocks, ABoundedQueryLoadsOnlyTheBlocksItsRangeCuts) {
    const CodecFile &f = codec_file();
    Reader rd(f.path);
    const quorl_block_ref_t b0 = rd.ref(0), b3 = rd.ref(3);
    // Cuts blocks 0 and 3, holds 1 and 2 whole.
    const int64_t t0 = b0.ts_max - 50, t1 = b3.ts_min + 50;
    struct Case {
        uint32_t option;
        int loads;
    };
    for (const Case k : {Case{0, 4}, Case{1, 2}}) {
        set_option(rd.r, k.option);
        Counting cnt(rd);
        uint64_t n = 0;
        ASSERT_EQ(quorl_core_count(&cnt.word, t0, t1, &n), QUORL_OK);
        EXPECT_EQ(cnt.loads, k.loads) << "count, option " << k.option;
        for (bool minimum : {true, false}) {
            cnt.loads = 0;
            quorl_result_t r{};
            ASSERT_EQ(quorl_core_extreme(&cnt.word, "noise8", t0, t1, minimum, &r), QUORL_OK);
            EXPECT_EQ(cnt.loads, k.loads) << "extreme, option " << k.option;
        }
        cnt.loads = 0;
        quorl_result_t m{};
        ASSERT_EQ(quorl_core_mean(&cnt.word, "prices", t0, t1, &m), QUORL_OK);
        EXPECT_EQ(cnt.loads, k.loads) << "mean, option " << k.option;
        if (k.option) {
            // Blocks 0 and 3 loaded: their rows over the file's.
            const double loaded = double(b0.rows + b3.rows) * 100.0 / double(f.t.ts.size());
            EXPECT_DOUBLE_EQ(m.pct_data_read, loaded);
            EXPECT_DOUBLE_EQ(m.pct_algebraic,
                             double(rd.ref(1).rows + rd.ref(2).rows) * 100.0 / double(n));
        }
    }
    // Ranges of whole blocks alone load nothing.
    set_option(rd.r, 1);
    Counting cnt(rd);
    quorl_result_t m{};
    ASSERT_EQ(quorl_core_mean(&cnt.word, "noise16", rd.ref(1).ts_min, rd.ref(2).ts_max, &m),
              QUORL_OK);
    EXPECT_EQ(cnt.loads, 0);
    EXPECT_EQ(m.pct_data_read, 0.0);
    EXPECT_EQ(m.pct_algebraic, 100.0);
}

// A variance keeps the moments of the blocks it takes whole; later ones take
// them without loading those blocks and give the same bits as a reader that
// never kept any.
TEST(WholeBlocks, KeptMomentsAnswerLaterVariancesBitForBitWithoutLoading) {
    const CodecFile &f = codec_file();
    const Reader probe(f.path);
    const quorl_block_ref_t b0 = probe.ref(0), b3 = probe.ref(3);
    struct Case {
        const char *what;
        int64_t t0, t1;
        int first_loads, later_loads;
    };
    const Case cases[] = {
        {"cut, whole, cut", b0.ts_max - 50, b3.ts_min + 50, 4, 2},
        {"whole blocks 1..2", probe.ref(1).ts_min, probe.ref(2).ts_max, 2, 0},
        {"full range", 0, 0, 4, 0},
    };
    for (size_t c = 0; c + 1 < f.t.names.size(); ++c) {
        const char *col = f.t.names[c].c_str();
        for (const Case &k : cases) {
            Reader kept(f.path), fresh(f.path);
            set_option(kept.r, 1);
            set_option(fresh.r, 1);
            Counting cnt(kept);
            quorl_result_t first{}, later{}, plain{};
            ASSERT_EQ(quorl_core_variance(&cnt.word, col, k.t0, k.t1, &first), QUORL_OK);
            EXPECT_EQ(cnt.loads, k.first_loads) << col << " " << k.what;
            cnt.loads = 0;
            ASSERT_EQ(quorl_core_variance(&cnt.word, col, k.t0, k.t1, &later), QUORL_OK);
            EXPECT_EQ(cnt.loads, k.later_loads) << col << " " << k.what;
            ASSERT_EQ(quorl_query_variance(fresh.r, col, k.t0, k.t1, &plain), QUORL_OK);
            EXPECT_EQ(std::memcmp(&later.value, &plain.value, sizeof(double)), 0)
                << col << " " << k.what;
            EXPECT_EQ(later.rows_scanned, plain.rows_scanned);
            EXPECT_EQ(later.error_bound, plain.error_bound);
            // Nothing of the kept blocks was read again.
            EXPECT_LE(later.pct_data_read, first.pct_data_read);
            EXPECT_GE(later.pct_algebraic, first.pct_algebraic);
        }
    }
    // The row order neither keeps nor takes them: every block is cut.
    Reader rd(f.path);
    set_option(rd.r, 1);
    quorl_result_t r{};
    ASSERT_EQ(quorl_query_variance(rd.r, "prices", 0, 0, &r), QUORL_OK);
    set_option(rd.r, 0);
    Counting cnt(rd);
    ASSERT_EQ(quorl_core_variance(&cnt.word, "prices", b0.ts_max - 50, b3.ts_min + 50, &r),
              QUORL_OK);
    EXPECT_EQ(cnt.loads, 4);
}

// Kept moments are handed out only for the block they were taken from.
TEST(WholeBlocks, KeptMomentsOfAReplacedBlockAreNotHandedOut) {
    quorl_file_index_t f{};
    f.num_blocks = 2;
    f.num_cols = 1;
    f.refs = static_cast<quorl_block_ref_t *>(quorl_calloc(2, sizeof(quorl_block_ref_t)));
    auto *stats = static_cast<quorl_block_stats_t *>(quorl_calloc(2, sizeof(quorl_block_stats_t)));
    ASSERT_TRUE(f.refs && stats);
    f.stats = quorl_stats_rows_t{stats, 1};
    f.refs[1] = quorl_block_ref_t{100, 64, 10, 5, 9, false};
    f.stats[1][0] = quorl_block_stats_t{1.0, 2.0, 15.0, 10, 0};
    quorl_block_moments_t m{};
    quorl_file_put_moments(&f, 1, 0, {10, 1.5, 2.5});
    EXPECT_FALSE(quorl_file_moments(&f, 1, 0, &m)) << "a file that keeps none";
    quorl_file_keep_moments(&f);
    quorl_file_put_moments(&f, 1, 0, {10, 1.5, 2.5});
    ASSERT_TRUE(quorl_file_moments(&f, 1, 0, &m));
    EXPECT_EQ(m.n, 10u);
    EXPECT_EQ(m.m2, 2.5);
    EXPECT_FALSE(quorl_file_moments(&f, 0, 0, &m)) << "never kept";
    EXPECT_FALSE(quorl_file_moments(&f, 2, 0, &m)) << "past the blocks";
    EXPECT_FALSE(quorl_file_moments(&f, 1, 1, &m)) << "past the columns";
    // The same number, other bytes: each field of the reference and statistics.
    const quorl_block_ref_t ref = f.refs[1];
    const quorl_block_stats_t st = f.stats[1][0];
    auto changed = [&](auto edit) {
        edit();
        const bool handed = quorl_file_moments(&f, 1, 0, &m);
        f.refs[1] = ref;
        f.stats[1][0] = st;
        return !handed;
    };
    EXPECT_TRUE(changed([&] { f.refs[1].offset += 1; }));
    EXPECT_TRUE(changed([&] { f.refs[1].size += 1; }));
    EXPECT_TRUE(changed([&] { f.refs[1].ts_max += 1; }));
    EXPECT_TRUE(changed([&] { f.stats[1][0].sum = 15.5; }));
    EXPECT_TRUE(changed([&] { f.stats[1][0].min = 1.5; }));
    EXPECT_TRUE(quorl_file_moments(&f, 1, 0, &m));
    quorl_file_index_free(&f);
}

TEST(WholeBlocks, TheOptionOffLeavesEveryAnswerBitForBit) {
    const CodecFile &f = codec_file();
    Reader fresh(f.path), flipped(f.path);
    // Configured on, then off again, or with a record too short to hold
    // the field: both read as the row order.
    set_option(flipped.r, 1);
    quorl_reader_opts_t short_rec{};
    short_rec.size = sizeof(uint32_t);
    short_rec.whole_blocks_from_statistics = 1;
    ASSERT_EQ(quorl_reader_configure(flipped.r, &short_rec), QUORL_OK);
    for (const Range &rg : ranges(fresh)) {
        for (size_t c = 0; c + 1 < f.t.names.size(); ++c) {
            for (const std::string op : {"mean", "sum", "min", "max", "var", "where"}) {
                quorl_result_t a{}, b{};
                const auto sa = aggregate(fresh.r, op, f.t.names[c].c_str(), rg.t0, rg.t1, &a);
                const auto sb = aggregate(flipped.r, op, f.t.names[c].c_str(), rg.t0, rg.t1, &b);
                ASSERT_EQ(sa, sb);
                EXPECT_TRUE(sa != QUORL_OK || same_bits(a, b)) << rg.what << " " << op;
            }
        }
    }
    EXPECT_EQ(quorl_reader_configure(nullptr, nullptr), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_reader_configure(fresh.r, nullptr), QUORL_OK);  // every field 0
}

}  // namespace
