// Query frame, count, sum, mean, minimum and maximum. Real files come from
// the writer; fake sources are built frame by frame where a fault needs bytes
// no writer produces, and a counting wrapper around a reader's loader shows
// which blocks a query loads.
#include "query/query.h"
#include "query_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace query_fixtures;
// Quiet NaN used both as column data and as an expected answer. Answers that may be NaN are
// compared through f64_bits, because NaN never equals itself under ==.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A reader's loader seen through a wrapper that counts loads and the blocks
// held at once, with its statistics operation optionally taken away.
struct Counting {
    // The wrapper's own loader table: a copy of the inner loader whose ctx and operations are
    // redirected through this object.
    quorl_block_loader_t L;
    // Pointer to L, so &word has the quorl_block_loader_t *const * shape that the core queries
    // take as their source.
    quorl_block_loader_t *word = &L;
    // The reader's loader. Every forwarding lambda calls its operation with its own ctx.
    quorl_block_loader_t *inner;
    // loads counts every load call, failed ones included. held rises only on a successful load and
    // falls on each release, so max_held is the peak number of blocks loaded at the same moment.
    int loads = 0, held = 0, max_held = 0;

    // The lambdas capture nothing, so they convert to plain function pointers; each one recovers
    // the wrapper from the ctx it is handed.
    static Counting *of(void *c) { return static_cast<Counting *>(c); }
    // Copying *inner first keeps every field that is not overridden below, such as num_blocks and
    // total_rows, so the wrapper describes the same file as the reader.
    Counting(const Reader &rd, bool stats) : inner(rd.loader()) {
        L = *inner;
        // ctx must be replaced after the copy. Otherwise each lambda would receive the inner
        // context and of(c) would cast the wrong object.
        L.ctx = this;
        L.get_ref = [](void *c, uint32_t i, quorl_block_ref_t *o) {
            return of(c)->inner->get_ref(of(c)->inner->ctx, i, o);
        };
        L.load = [](void *c, uint32_t i, const uint8_t **b, uint32_t *n) {
            Counting *s = of(c);
            ++s->loads;
            quorl_status_t st = s->inner->load(s->inner->ctx, i, b, n);
            // held counts only blocks that actually loaded, to match the releases. For example,
            // two loads before a release give held 1 then 2, so max_held is 2; the tests expect 1,
            // meaning each block is released before the next is loaded.
            if (st == QUORL_OK && ++s->held > s->max_held) s->max_held = s->held;
            return st;
        };
        L.release = [](void *c, uint32_t i, const uint8_t *b) {
            // The count drops before the release is forwarded, so held tracks what the query still
            // holds.
            --of(c)->held;
            of(c)->inner->release(of(c)->inner->ctx, i, b);
        };
        L.get_stats = [](void *c, uint32_t i, uint32_t k, quorl_block_stats_t *o) {
            return of(c)->inner->get_stats(of(c)->inner->ctx, i, k, o);
        };
        // With no statistics operation, a query cannot answer from per-block figures and must read
        // payloads. The tests compare this path with the reader's own source.
        if (!stats) L.get_stats = nullptr;
        // Every block is loaded: no moments kept from an earlier query.
        L.get_moments = nullptr;
        L.put_moments = nullptr;
    }
    // Copying is refused because L.ctx points at this object: a copy would forward to, and count
    // on, the original's counters.
    Counting(const Counting &) = delete;
};

// ---- references --------------------------------------------------------------------------

struct Ref {
    // A reference answer computed straight from the table's values. The sums are long double so
    // that they carry less rounding than the code under test.
    uint64_t n = 0;
    // abs_sum sizes the rounding tolerance allowed for a sum in the cross-check.
    long double sum = 0, abs_sum = 0;
    double min = 0, max = 0;
};
// A t0 or t1 of 0 leaves that side open, and both bounds are inclusive. For example, timestamps
// 1000, 1010, 1020 with t0 = 1005 and t1 = 0 keep rows 1 and 2. When no row falls inside, n stays
// 0 and min and max stay 0.
Ref reference(const Table &t, size_t c, int64_t t0, int64_t t1) {
    Ref r;
    for (size_t i = 0; i < t.ts.size(); ++i) {
        if ((t0 != 0 && t.ts[i] < t0) || (t1 != 0 && t.ts[i] > t1)) continue;
        const double v = t.cols[c][i];
        // The n == 0 test makes the first kept row seed both min and max; later rows replace them
        // only when strictly smaller or larger.
        r.min = r.n == 0 || v < r.min ? v : r.min;
        r.max = r.n == 0 || v > r.max ? v : r.max;
        r.sum += v;
        r.abs_sum += std::fabs(v);
        ++r.n;
    }
    return r;
}

using Core = quorl_status_t (*)(quorl_block_loader_t *const *, const char *, int64_t, int64_t,
                                quorl_result_t *);
// core_min and core_max adapt quorl_core_extreme to the Core signature, so they can sit in tables
// beside quorl_core_mean and quorl_core_sum.
quorl_status_t core_min(quorl_block_loader_t *const *s, const char *c, int64_t t0, int64_t t1,
                        quorl_result_t *o) {
    return quorl_core_extreme(s, c, t0, t1, true, o);
}
quorl_status_t core_max(quorl_block_loader_t *const *s, const char *c, int64_t t0, int64_t t1,
                        quorl_result_t *o) {
    return quorl_core_extreme(s, c, t0, t1, false, o);
}

// ---- column lookup and arguments ---------------------------------------------------------------

TEST(QueryFrame, NamesMatchOnTheirFirst63Characters) {
    // The stored name is 63 'n' followed by a suffix. A query with the same 63 characters and
    // another suffix still finds it, so only the first 63 characters are compared.
    const std::string stored = std::string(63, 'n') + "_first_writer_name";
    // Columns hold 1..10 and 100..109; the mean of the first, 5.5, shows the lookup reached column
    // 0.
    Table t{{stored, "b"}, series(100, 10), {iota(10, 1), iota(10, 100)}};
    Reader rd(write_table(t, "names.qrl"));
    quorl_result_t r = SENTINEL;
    EXPECT_EQ(quorl_query_mean(rd.r, (std::string(63, 'n') + "_other").c_str(), 0, 0, &r),
              QUORL_OK);
    EXPECT_EQ(r.value, 5.5);
    // r is reset so that the same_bits check after each miss proves neither failed call wrote to
    // it.
    r = SENTINEL;
    // The misses are a name one character short, one that differs at the 63rd character, and an
    // unrelated name.
    for (std::string miss : {std::string(62, 'n'), std::string(62, 'n') + "x", std::string("c")}) {
        EXPECT_EQ(quorl_query_mean(rd.r, miss.c_str(), 0, 0, &r), QUORL_ERR_NOTFOUND) << miss;
        // The max query uses a nonzero t0, so the bounded path must also report a missing column
        // as NOTFOUND.
        EXPECT_EQ(quorl_query_max(rd.r, miss.c_str(), 200, 0, &r), QUORL_ERR_NOTFOUND) << miss;
        EXPECT_TRUE(same_bits(r, SENTINEL));
    }
    // The first of two equal names wins.
    Fake f(2);
    // The fake's columns are named c0 and c1. Renaming column 1 to c0 makes two columns share a
    // name, and the lookup must return index 0.
    std::strcpy(f.cols[1].name, "c0");
    // col starts at 9 so that the check shows the lookup wrote it.
    uint32_t col = 9;
    ASSERT_TRUE(quorl_column_find(&f.L, "c0", &col));
    EXPECT_EQ(col, 0u);
}

TEST(QueryFrame, MissingArgumentsAreParam) {
    // Each null argument must give PARAM and leave every output untouched; n starts at 5 and r at
    // SENTINEL to show that.
    Table t{{"a"}, series(100, 4), {iota(4, 1)}};
    Reader rd(write_table(t, "args.qrl"));
    quorl_result_t r = SENTINEL;
    uint64_t n = 5;
    EXPECT_EQ(quorl_query_count(nullptr, 0, 0, &n), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_query_count(rd.r, 0, 0, nullptr), QUORL_ERR_PARAM);
    // Every value query shares this signature, so all four are run through the same three null
    // checks.
    for (auto q : {quorl_query_sum, quorl_query_mean, quorl_query_min, quorl_query_max}) {
        EXPECT_EQ(q(nullptr, "a", 0, 0, &r), QUORL_ERR_PARAM);
        EXPECT_EQ(q(rd.r, nullptr, 0, 0, &r), QUORL_ERR_PARAM);
        EXPECT_EQ(q(rd.r, "a", 0, 0, nullptr), QUORL_ERR_PARAM);
    }
    EXPECT_TRUE(same_bits(r, SENTINEL));
    EXPECT_EQ(n, 5u);
}

// ---- the column walk -------------------------------------------------------------------------

TEST(QueryFrame, ColumnWalkRefusesEntriesReachingPastTheBlock) {
    const auto ts = series(1000, 100);
    // A raw payload of 100 values, correct for a block of 100 rows. The cases reuse it and change
    // only the stated lengths.
    const Bytes good = raw(iota(100, 1));
    // Each case builds a two-column block, as its name describes, and queries column col.
    struct Case {
        const char *what;
        std::vector<Entry> entries;
        uint32_t col;
    } cases[] = {
        {"payload length past the end", {{3, good, {}, 0xFFFFFFF0}, {3, good}}, 1},
        {"wanted payload past the end", {{3, good}, {3, good, {}, 0x7FFFFFFF}}, 1},
        {"aux length past the end", {{3, good, {}, -1, 0xFFFFFFFF}, {3, good}}, 1},
        {"last payload runs into the CRC", {{3, good}, {3, good, {}, int64_t(good.size()) + 2}}, 1},
        {"column not in the block", {{3, good}}, 1},
        {"aux reaching past the end", {{3, good}, {3, good, {}, -1, 5}}, 1},
        {"aux covering the CRC", {{3, good, {}, -1, 4}}, 0},
    };
    // A fresh fake for each case keeps its load and release counts separate from the other cases.
    for (const Case &c : cases) {
        Fake f(2);
        f.add(ts, c.entries);
        const std::string name = "c" + std::to_string(c.col);
        // t0 = 0 takes the full-range path and t0 = 1000 a bounded one; both must refuse the block
        // with FORMAT.
        for (int64_t t0 : {int64_t(0), int64_t(1000)}) {
            quorl_result_t r = SENTINEL;
            EXPECT_EQ(quorl_core_mean(&f.word, name.c_str(), t0, 0, &r), QUORL_ERR_FORMAT)
                << c.what;
            EXPECT_EQ(quorl_core_extreme(&f.word, name.c_str(), t0, 0, true, &r), QUORL_ERR_FORMAT)
                << c.what;
            EXPECT_TRUE(same_bits(r, SENTINEL)) << c.what;
        }
        // Two t0 values times two queries, one load each, gives 4. Equal releases show that a
        // refused block is still released.
        EXPECT_EQ(f.loads, 4) << c.what;
        EXPECT_EQ(f.releases, f.loads) << c.what;
    }
    // The same entries with honest lengths answer.
    Fake f(2);
    // Column 1 holds 101..200, so its mean is 150.5. This shows that the entry layouts above fail
    // only because of their lengths.
    f.add(ts, {{3, good}, {3, raw(iota(100, 101))}});
    quorl_result_t r;
    ASSERT_EQ(quorl_core_mean(&f.word, "c1", 1000, 0, &r), QUORL_OK);
    EXPECT_EQ(r.value, 150.5);
}

// ---- row windows --------------------------------------------------------------------------------

// Timestamps come in pairs (two rows each), so an equal bound takes two rows;
// marks fall every 256 rows.
struct WindowFile {
    Table t;
    std::string path;
    WindowFile() {
        const size_t n = 9000;
        t.names = {"raw", "ramp"};
        t.cols.assign(2, std::vector<double>(n));
        for (size_t i = 0; i < n; ++i) {
            t.ts.push_back(1000 + 10 * int64_t(i / 2));
            t.cols[0][i] = double(i);
            t.cols[1][i] = 0.5 * double(i) - 7.0;
        }
        quorl_opts_t o{};
        // Later tests expect the raw column's answers to report this 0.01 bound too, not only the
        // modelled ramp.
        o.epsilon = 0.01;
        o.col_skip = 1;  // "raw" uncompressed
        path = write_table(t, "window.qrl", &o);
    }
    // The timestamp of a row. ts(2k) equals ts(2k + 1), so a bound taken from an even row also
    // takes the row after it.
    int64_t ts(size_t row) const { return t.ts[row]; }
};

// Worked cases: ts(256) - 1 = 2279 lies between ts(255) = 2270 and ts(256) = 2280, so it takes no
// row. "t1 only" at ts(301) = ts(300) takes rows 0..301, that is 302 rows. "t0 only" at ts(8000) +
// 3 takes rows 8002..8999. A t0 of 1 bounds the range yet keeps every row.
TEST(QueryWindow, BoundedRangesTakeExactlyTheRowsInside) {
    WindowFile wf;
    Reader rd(wf.path);
    struct Case {
        const char *what;
        int64_t t0, t1;
    } cases[] = {
        {"t0 = t1 on a row", wf.ts(5000), wf.ts(5000)},
        {"t0 = t1 just before a mark row", wf.ts(256) - 1, wf.ts(256) - 1},
        {"t0 = t1 between rows of another block", wf.ts(4096 + 512) - 5, wf.ts(4096 + 512) - 5},
        {"t0 > t1", wf.ts(100), wf.ts(50)},
        {"t0 only", wf.ts(8000) + 3, 0},
        {"t1 only", 0, wf.ts(301)},
        {"across a block edge", wf.ts(4000), wf.ts(4200)},
        {"whole file, bounded", 1, 0},
        {"before every row", 0, 999},
        {"after every row", wf.ts(8999) + 1, 0},
    };
    for (const Case &c : cases) {
        const Ref ref = reference(wf.t, 0, c.t0, c.t1);
        // n starts at 99 so that an empty window's count is seen to be written as 0.
        uint64_t n = 99;
        ASSERT_EQ(quorl_query_count(rd.r, c.t0, c.t1, &n), QUORL_OK) << c.what;
        EXPECT_EQ(n, ref.n) << c.what;
        quorl_result_t mean = SENTINEL, sum = SENTINEL, mn = SENTINEL, mx = SENTINEL;
        // An empty window is OK with 0 for count but NOTFOUND for mean, sum, minimum and maximum,
        // which then leave their records untouched.
        const quorl_status_t want = ref.n ? QUORL_OK : QUORL_ERR_NOTFOUND;
        EXPECT_EQ(quorl_query_mean(rd.r, "raw", c.t0, c.t1, &mean), want) << c.what;
        EXPECT_EQ(quorl_query_sum(rd.r, "raw", c.t0, c.t1, &sum), want) << c.what;
        EXPECT_EQ(quorl_query_min(rd.r, "raw", c.t0, c.t1, &mn), want) << c.what;
        EXPECT_EQ(quorl_query_max(rd.r, "raw", c.t0, c.t1, &mx), want) << c.what;
        if (!ref.n) {
            for (auto *r : {&mean, &sum, &mn, &mx}) EXPECT_TRUE(same_bits(*r, SENTINEL)) << c.what;
            continue;
        }
        // Row i holds i: every answer is exact.
        EXPECT_EQ(mean.value, double(ref.sum / ref.n)) << c.what;
        EXPECT_EQ(mean.rows_scanned, ref.n) << c.what;
        EXPECT_EQ(mean.pct_algebraic, 0.0) << c.what;  // a raw column is decoded when cut
        EXPECT_EQ(sum.value, double(ref.sum)) << c.what;
        EXPECT_EQ(mn.value, ref.min) << c.what;
        EXPECT_EQ(mx.value, ref.max) << c.what;
        // The model column cut by the same window: its rows, answered from segments.
        quorl_result_t lin;
        // The linear column under the same window covers the same rows and is answered entirely
        // from segment parameters (100% algebraic), within its 0.01 bound.
        ASSERT_EQ(quorl_query_mean(rd.r, "ramp", c.t0, c.t1, &lin), QUORL_OK) << c.what;
        EXPECT_EQ(lin.rows_scanned, ref.n) << c.what;
        EXPECT_EQ(lin.pct_algebraic, 100.0) << c.what;
        EXPECT_NEAR(lin.value, double(reference(wf.t, 1, c.t0, c.t1).sum / ref.n), 0.01) << c.what;
    }
    uint64_t n = 0;
    // Rows 4096 and 8191 are the first and last of the second block; 4096 is even and 8191 odd, so
    // the pairs of equal timestamps line up with the block's edges.
    ASSERT_EQ(quorl_query_count(rd.r, wf.ts(4096), wf.ts(8191), &n), QUORL_OK);
    EXPECT_EQ(n, 4096u);  // a bounded count covering a whole block counts all of it
}

TEST(QueryWindow, StreamEndingEarlyEndsTheWindowAtTheLastDecodedRow) {
    // 600 rows, regular: the stream is 8 bytes then one byte a row, so
    // keeping 8 + 299 bytes decodes rows 0..299 only.
    const auto ts = series(1000, 600);
    // Answers when only rows 0..299 decode. t0 = ts[100] keeps rows 100..299: 200 rows with mean
    // (100 + 299) / 2 = 199.5. t1 = ts[500] is cut back to row 299: 300 rows with mean 149.5. t0 =
    // ts[400] lies past every decoded row, so it gives nothing.
    struct Case {
        const char *what;
        int64_t t0, t1;
        uint64_t rows;
        double mean;
    } cases[] = {
        {"t0 only", ts[100], 0, 200, 199.5},
        {"t0 after the start mark", ts[280], 0, 20, 289.5},
        {"t1 only", 0, ts[500], 300, 149.5},
        {"both inside the decoded rows", ts[10], ts[19], 10, 14.5},
        {"t0 past the decoded rows", ts[400], 0, 0, 0},
    };
    for (const Case &c : cases) {
        Fake f(1);
        // The block's index record still lists 600 rows and the span ts[0]..ts[599], so the
        // shortened window must come from the decoded stream itself.
        f.blocks.push_back(
            {frame(ts, {{3, raw(iota(600, 0))}}, 8 + 299), {0, 0, 600, ts[0], ts[599], false}});
        // The loader's totals are set by hand because the block was pushed directly rather than
        // through add.
        f.L.num_blocks = 1;
        f.L.total_rows = 600;
        uint64_t n = 99;
        ASSERT_EQ(quorl_core_count(&f.word, c.t0, c.t1, &n), QUORL_OK) << c.what;
        EXPECT_EQ(n, c.rows) << c.what;
        quorl_result_t r{};
        // A window with no rows is expected to make mean NOTFOUND while count stays OK with 0.
        ASSERT_EQ(quorl_core_mean(&f.word, "c0", c.t0, c.t1, &r),
                  c.rows ? QUORL_OK : QUORL_ERR_NOTFOUND)
            << c.what;
        if (c.rows) {
            EXPECT_EQ(r.value, c.mean) << c.what;
        }
    }
    // A stream that does not decode (row 300's varint runs over ten bytes)
    // leaves the coarse window: rows 256..511 around bounds inside the second
    // mark's stretch.
    Fake f(1);
    // The frame is built with the stream shortened in the other way. Counting ts[300]..ts[310]
    // then gives all 256 rows of the stretch between the marks at rows 256 and 512.
    f.blocks.push_back(
        {frame(ts, {{3, raw(iota(600, 0))}}, -1, 8 + 299), {0, 0, 600, ts[0], ts[599], false}});
    f.L.num_blocks = 1;
    f.L.total_rows = 600;
    uint64_t n = 0;
    ASSERT_EQ(quorl_core_count(&f.word, ts[300], ts[310], &n), QUORL_OK);
    EXPECT_EQ(n, 256u);
}

// ---- what malformed blocks contribute ---------------------------------------------------------

TEST(QueryMean, MalformedPayloadsContributeWhatTheirCodecOffers) {
    // Block 0 is the case's; block 1 is 100 good raw rows holding 1..100.
    const auto ts0 = series(1000, 100), ts1 = series(5000, 100);
    // 100 sevens cut to their 48-byte header plus 50 values: the case described as a raw header
    // with half its values.
    Bytes short_raw = raw(std::vector<double>(100, 7.0));
    short_raw.resize(48 + 8 * 50);
    // full_rows and full_mean are what the full-range mean takes from both blocks. Half a raw
    // payload counts its header's 100 sevens: (700 + 5050) / 200 = 28.75. A 50-row dictionary run
    // gives (350 + 5050) / 150 = 36. Cases whose block 0 offers nothing leave block 1's 1..100,
    // with mean 50.5.
    struct Case {
        const char *what;
        Entry e;
        uint32_t index_rows;
        uint64_t full_rows;
        double full_mean;
        uint64_t count_bounded;
    } cases[] = {
        {"raw under 48 bytes", {3, Bytes(40)}, 100, 100, 50.5, 200},
        {"raw header, half its values", {3, short_raw}, 100, 200, 28.75, 200},
        {"dictionary runs short of the block", {6, dict({7.0}, {{0, 50}})}, 100, 150, 36.0, 200},
        {"dictionary of no entries", {6, dict({}, {})}, 100, 100, 50.5, 200},
        {"unknown codec", {5, raw(std::vector<double>(100, 7.0))}, 100, 100, 50.5, 200},
    };
    for (const Case &c : cases) {
        Fake f(1);
        f.add(ts0, {c.e}, c.index_rows);
        f.add(ts1, {{3, raw(iota(100, 1))}});
        quorl_result_t r{};
        ASSERT_EQ(quorl_core_mean(&f.word, "c0", 0, 0, &r), QUORL_OK) << c.what;
        EXPECT_EQ(r.rows_scanned, c.full_rows) << c.what;
        EXPECT_DOUBLE_EQ(r.value, c.full_mean) << c.what;
        // A bounded query takes nothing from block 0 in every case, leaving block 1's 100 rows.
        ASSERT_EQ(quorl_core_mean(&f.word, "c0", 1, 0, &r), QUORL_OK) << c.what;
        EXPECT_EQ(r.rows_scanned, 100u) << c.what;  // a cut block that does not decode: nothing
        EXPECT_EQ(r.value, 50.5) << c.what;
        // Block 0's values, at most 7, never exceed block 1's 100, so the maximum is 100 on both
        // paths.
        for (int64_t t0 : {int64_t(0), int64_t(1)}) {
            ASSERT_EQ(quorl_core_extreme(&f.word, "c0", t0, 0, false, &r), QUORL_OK) << c.what;
            EXPECT_EQ(r.value, 100.0) << c.what;
        }
        uint64_t n = 0;
        // Count depends only on timestamps, so all 200 rows count whatever the payload holds.
        ASSERT_EQ(quorl_core_count(&f.word, 1, 0, &n), QUORL_OK);
        EXPECT_EQ(n, c.count_bounded) << c.what;
        EXPECT_EQ(f.releases, f.loads) << c.what;
    }
    // An index entry claiming more rows than its block's frame holds is not
    // that block's entry: every query that loads the block refuses it.
    Fake f(1);
    // The index claims 5000 rows for a block of 100 timestamps. Both bounded queries must refuse
    // it as CORRUPT and still release every block they loaded.
    f.add(ts0, {{6, dict({7.0}, {{0, 5000}})}}, 5000);
    f.add(ts1, {{3, raw(iota(100, 1))}});
    quorl_result_t r{};
    EXPECT_EQ(quorl_core_mean(&f.word, "c0", 1, 0, &r), QUORL_ERR_CORRUPT);
    EXPECT_EQ(quorl_core_extreme(&f.word, "c0", 1, 0, false, &r), QUORL_ERR_CORRUPT);
    EXPECT_EQ(f.releases, f.loads);
}

// ---- model codecs -------------------------------------------------------------------------------

TEST(QueryModel, LinearSegmentsFromTheirParameters) {
    // Rows 0..7 fall from 10 by 1.5, row 8 is a one-row segment at 4, rows
    // 9..12 rise from 0 by 0.5.
    const std::vector<quorl_linear_seg_t> segs{{-1.5, 10.0, 8}, {99.0, 4.0, 1}, {0.5, 0.0, 4}};
    const auto ts = series(1000, 13);
    // The second argument sets the bound that the model columns report as error_bound, 0.25 here.
    Fake f(1, 0.25);
    f.add(ts, {{0, linear(segs)}});
    // Worked mean for rows 2..5: 7 + 5.5 + 4 + 2.5 = 19 over 4 rows. For rows 6..10: 1, -0.5, then
    // the one-row segment's 4, then 0 and 0.5. The one-row segment's slope of 99 never shows,
    // because it has no second row.
    struct Case {
        const char *what;
        int64_t t0, t1;
        double mean, min, max;
        uint64_t rows;
    } cases[] = {
        // (-42 + 80) + 4 + 3 over 13 rows; min: last row of the falling segment.
        {"full range", 0, 0, 45.0 / 13.0, -0.5, 10.0, 13},
        {"rows 2..5", ts[2], ts[5], 19.0 / 4.0, 2.5, 7.0, 4},
        {"rows 6..10", ts[6], ts[10], (1.0 - 0.5 + 4.0 + 0.0 + 0.5) / 5.0, -0.5, 4.0, 5},
        {"the one-row segment", ts[8], ts[8], 4.0, 4.0, 4.0, 1},
    };
    for (const Case &c : cases) {
        quorl_result_t r{};
        ASSERT_EQ(quorl_core_mean(&f.word, "c0", c.t0, c.t1, &r), QUORL_OK) << c.what;
        EXPECT_DOUBLE_EQ(r.value, c.mean) << c.what;
        EXPECT_EQ(r.rows_scanned, c.rows) << c.what;
        EXPECT_EQ(r.pct_algebraic, 100.0) << c.what;
        EXPECT_EQ(r.error_bound, 0.25) << c.what;
        ASSERT_EQ(quorl_core_extreme(&f.word, "c0", c.t0, c.t1, true, &r), QUORL_OK) << c.what;
        EXPECT_EQ(r.value, c.min) << c.what;
        ASSERT_EQ(quorl_core_extreme(&f.word, "c0", c.t0, c.t1, false, &r), QUORL_OK) << c.what;
        EXPECT_EQ(r.value, c.max) << c.what;
    }
}

// Clenshaw as the format defines it, written out here on its own.
double clenshaw(const quorl_cheb_seg_t &s, double t, double t2) {
    const double b2 = t2 * s.c[3] + s.c[2];
    const double b1 = t2 * b2 - s.c[3] + s.c[1];
    return t * b1 - b2 + s.c[0];
}

TEST(QueryModel, ChebyshevFullRangeWidenedBoundedNot) {
    const size_t n = 3 * 4096 + 500;
    Table t{{"smooth"}, {}, {std::vector<double>(n)}};
    for (size_t i = 0; i < n; ++i) {
        t.ts.push_back(100 + 3 * int64_t(i));
        t.cols[0][i] = 10 * std::sin(double(i) / 150.0) + 3 * std::cos(double(i) / 47.0);
    }
    quorl_opts_t o{};
    o.epsilon = 0.001;
    Reader rd(write_table(t, "cheb.qrl", &o));
    Counting no_stats(rd, false);

    // What the payloads say: five samples per segment, and every row.
    double lo5 = INFINITY, hi5 = -INFINITY, lo_rows = INFINITY, hi_rows = -INFINITY;
    // Five sample points across [-1, 1], each T2 entry twice its T entry as clenshaw needs.
    const double T[5] = {-1, -0.707107, 0, 0.707107, 1}, T2[5] = {-2, -1.414214, 0, 1.414214, 2};
    for (uint32_t b = 0; b < rd.loader()->num_blocks; ++b) {
        quorl_block_view_t v{};
        quorl_block_guard hold(&v);
        ASSERT_EQ(quorl_block_access(quorl_reader_source(rd.r), b, &v), QUORL_OK);
        quorl_payload_t p;
        ASSERT_EQ(quorl_payload_locate(v, 0, &p), QUORL_OK);
        ASSERT_EQ(p.codec, QUORL_CODEC_CHEBYSHEV);
        // The payload is a run of 34-byte segment records, each decoded by quorl_cheb_seg_load.
        for (size_t k = 0; k < p.payload.size() / 34; ++k) {
            const quorl_cheb_seg_t s = quorl_cheb_seg_load(p.payload.data() + 34 * k);
            for (int i = 0; i < 5; ++i) {
                lo5 = std::min(lo5, clenshaw(s, T[i], T2[i]));
                hi5 = std::max(hi5, clenshaw(s, T[i], T2[i]));
            }
            for (uint32_t j = 0; j < s.len; ++j) {
                // Row j of a segment maps evenly onto [-1, 1]. For example, len 5 gives -1, -0.5,
                // 0, 0.5, 1; a one-row segment is evaluated at 0.
                const double x = s.len > 1 ? double(j) * (2.0 / double(s.len - 1)) - 1.0 : 0.0;
                lo_rows = std::min(lo_rows, clenshaw(s, x, 2 * x));
                hi_rows = std::max(hi_rows, clenshaw(s, x, 2 * x));
            }
        }
    }
    quorl_result_t r{};
    // Without statistics, the full-range minimum is the lowest of the five samples over every
    // segment, widened by epsilon 0.001; the maximum is widened the other way.
    ASSERT_EQ(quorl_core_extreme(&no_stats.word, "smooth", 0, 0, true, &r), QUORL_OK);
    EXPECT_EQ(r.value, lo5 - 0.001);
    ASSERT_EQ(quorl_core_extreme(&no_stats.word, "smooth", 0, 0, false, &r), QUORL_OK);
    EXPECT_EQ(r.value, hi5 + 0.001);
    // 3 * 4096 + 500 rows fill four blocks, each loaded once by each of the two queries.
    EXPECT_EQ(no_stats.loads, 8);  // every block, twice
    // A bounded range with t0 = 1 evaluates every row, so it returns the row extreme exactly, with
    // no widening.
    ASSERT_EQ(quorl_query_min(rd.r, "smooth", 1, t.ts.back(), &r), QUORL_OK);
    EXPECT_EQ(r.value, lo_rows);
    ASSERT_EQ(quorl_query_max(rd.r, "smooth", 1, t.ts.back(), &r), QUORL_OK);
    EXPECT_EQ(r.value, hi_rows);
    const Ref ref = reference(t, 0, 0, 0);
    // The decoded maximum lies within epsilon of the true maximum; the tiny factor allows for
    // rounding.
    EXPECT_NEAR(r.value, ref.max, 0.001 * (1 + 1e-9));
}

// A parabola is one cubic segment per block whose T2 coefficient is large: a
// full-range mean from the records alone must stand for the rows' values
// (within the bound), as the bounded query over the same rows does.
TEST(QueryModel, ChebyshevFullRangeMeanIsTheMeanOfTheRows) {
    const size_t n = 2 * 4096;
    Table t{{"bowl"}, {}, {std::vector<double>(n)}};
    for (size_t i = 0; i < n; ++i) {
        t.ts.push_back(1 + int64_t(i));
        // Each block of 4096 rows holds the same parabola, falling from 100 to 0 and rising again,
        // so each block's payload is a single segment.
        const double x = (double(i % 4096) - 2048.0) / 2048.0;
        t.cols[0][i] = 100.0 * x * x;
    }
    quorl_opts_t o{};
    o.epsilon = 0.01;
    Reader rd(write_table(t, "bowl.qrl", &o));
    Counting no_stats(rd, false);
    double sum = 0;
    for (double x : t.cols[0]) sum += x;
    quorl_result_t full{}, bounded{};
    ASSERT_EQ(quorl_core_mean(&no_stats.word, "bowl", 0, 0, &full), QUORL_OK);
    ASSERT_EQ(quorl_query_mean(rd.r, "bowl", 1, t.ts.back(), &bounded), QUORL_OK);
    EXPECT_EQ(full.pct_algebraic, 100.0);
    // The full-range mean, built from the segment records alone, must land within its reported
    // bound of the true mean and agree with the row-by-row bounded mean to 1e-9.
    EXPECT_NEAR(full.value, sum / double(n), full.error_bound);
    EXPECT_NEAR(full.value, bounded.value, 1e-9);
}

// ---- minimum and maximum -----------------------------------------------------------------------

// Minimum and maximum pass over NaN as numpy's nanmin and nanmax do, on the
// statistics, without them and over a window alike: a block whose first row
// is NaN (its statistics and header then hold NaN) is read.
TEST(QueryExtreme, NanAndSignedZeroRules) {
    // Two blocks; every row holds 5 except the rows named below.
    const size_t n = 8192;
    Table t{{"nan_first", "nan_later", "neg_zero_first", "pos_zero_first", "zeros_one_block",
             "max_zeros", "all_nan", "nan_first_block"},
            series(1000, n),
            {}};
    // Every column is filled with 5, then all_nan with NaN; the single rows set below make each
    // case.
    t.cols.assign(8, std::vector<double>(n, 5.0));
    t.cols[6].assign(n, NaN);
    t.cols[7].assign(n, 5.0);
    for (size_t i = 0; i < 4096; ++i) t.cols[7][i] = NaN;  // a block of NaN, then one of 5
    t.cols[7][4200] = 7.0;
    t.cols[0][0] = NaN;
    t.cols[0][3] = 1.0;
    t.cols[1][0] = 3.0;
    t.cols[1][7] = NaN;
    t.cols[1][5000] = 9.0;
    t.cols[2][10] = -0.0;
    t.cols[2][5000] = 0.0;
    t.cols[3][10] = 0.0;
    t.cols[3][5000] = -0.0;
    t.cols[4][10] = 0.0;  // zeros three rows apart in one block
    t.cols[4][13] = -0.0;
    t.cols[5].assign(n, -5.0);
    t.cols[5][10] = -0.0;
    t.cols[5][13] = 0.0;
    quorl_opts_t o{};
    o.col_skip = 0xFF;
    Reader rd(write_table(t, "extreme.qrl", &o));
    Counting no_stats(rd, false);
    // Worked cases: nan_first skips its NaN at row 0, giving min 1 (row 3). neg_zero_first meets
    // -0 at row 10 before +0 at row 5000, so min is -0; pos_zero_first, in the other order, gives
    // +0. In max_zeros, -0 at row 10 precedes +0 at row 13, so max is -0. Equal zeros keep the
    // earlier row.
    struct Case {
        const char *col;
        int64_t t0;
        bool minimum;
        double want;
    } cases[] = {
        {"nan_first", 0, true, 1.0},        {"nan_first", 0, false, 5.0},
        {"all_nan", 0, true, NaN},          {"all_nan", 1, false, NaN},
        {"nan_first_block", 0, true, 5.0},  {"nan_first_block", 0, false, 7.0},
        {"nan_first_block", 1, false, 7.0}, {"nan_first", t.ts[1], true, 1.0},
        {"nan_first", t.ts[1], false, 5.0}, {"nan_later", 0, true, 3.0},
        {"nan_later", 0, false, 9.0},       {"nan_later", 1, true, 3.0},
        {"neg_zero_first", 0, true, -0.0},  {"neg_zero_first", 1, true, -0.0},
        {"pos_zero_first", 0, true, 0.0},   {"pos_zero_first", 1, true, 0.0},
        {"zeros_one_block", 0, true, 0.0},  {"zeros_one_block", 1, true, 0.0},
        {"max_zeros", 0, false, -0.0},      {"max_zeros", 1, false, -0.0},
    };
    for (const Case &c : cases) {
        // Statistics fast path, full scan without statistics, bounded scan.
        for (quorl_block_loader_t *const *src :
             {quorl_reader_source(rd.r),
              static_cast<quorl_block_loader_t *const *>(&no_stats.word)}) {
            quorl_result_t r{};
            ASSERT_EQ(quorl_core_extreme(src, c.col, c.t0, 0, c.minimum, &r), QUORL_OK) << c.col;
            // Comparing bit patterns makes -0 differ from +0 and lets NaN equal NaN.
            EXPECT_EQ(f64_bits(r.value), f64_bits(c.want))
                << c.col << " t0=" << c.t0 << " min=" << c.minimum << " got " << r.value;
        }
    }
}

// The codecs' figures seed their extremes with the first row: a dictionary
// whose first run is NaN, a raw header over a NaN first row. Such blocks are
// read; a block of NaN alone still gives NaN.
TEST(QueryExtreme, FiguresHoldingNanFirstAreReadInstead) {
    const double inf = std::numeric_limits<double>::infinity();
    Fake f(2, 0.0);
    // Block 0, c0: runs decode to NaN, NaN, 4, 4, 9, NaN; c1 holds NaN, 3, -inf, 1, NaN, 2. Block
    // 1 holds only NaN in both columns.
    f.add(series(0, 6), {{6, dict({NaN, 4.0, 9.0}, {{0, 2}, {1, 2}, {2, 1}, {0, 1}})},
                         {3, raw({NaN, 3.0, -inf, 1.0, NaN, 2.0})}});
    f.add(series(100, 2), {{6, dict({NaN}, {{0, 2}})}, {3, raw({NaN, NaN})}});
    struct Case {
        const char *col;
        int64_t t0, t1;
        double min, max;
    } cases[] = {
        {"c0", 0, 0, 4.0, 9.0},    {"c1", 0, 0, -inf, 3.0},  {"c0", 0, 20, 4.0, 4.0},
        {"c1", 20, 50, -inf, 2.0}, {"c0", 100, 0, NaN, NaN}, {"c1", 100, 0, NaN, NaN},
    };
    for (const Case &c : cases) {
        quorl_result_t lo{}, hi{};
        ASSERT_EQ(quorl_core_extreme(&f.word, c.col, c.t0, c.t1, true, &lo), QUORL_OK);
        ASSERT_EQ(quorl_core_extreme(&f.word, c.col, c.t0, c.t1, false, &hi), QUORL_OK);
        EXPECT_EQ(f64_bits(lo.value), f64_bits(c.min)) << c.col << " " << c.t0;
        EXPECT_EQ(f64_bits(hi.value), f64_bits(c.max)) << c.col << " " << c.t0;
    }
}

// ---- sums over infinities
// ------------------------------------------------------------------------

// The compensated sum follows plain IEEE addition once the sum is not
// finite: an infinity stays, opposite infinities or a NaN give NaN. Both the
// one-value and the loop forms, and a mean through a file (statistics, a
// window, buckets) with its bound 0 over a non-finite answer.
TEST(QuerySum, InfinitiesFollowIeeeAddition) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> cases = {
        {1.0, inf, 2.0}, {inf, 1.0, 1e300},    {-inf, 5.0},          {1.0, inf, -inf},
        {1.0, NaN, inf}, {1e308, 1e308, -1.0}, {0.1, 0.2, 0.3, inf}, {-inf, -inf, -1e308},
    };
    for (const auto &v : cases) {
        double plain = 0.0;
        for (double x : v) plain += x;
        // Ensures every case really ends non-finite under plain addition, so each case tests the
        // non-finite rule.
        ASSERT_FALSE(std::isfinite(plain));
        quorl_kahan_t one, all;
        for (double x : v) one.add(x);
        // Adding 0.5 and -0.5 first means add_all starts after earlier adds rather than from a
        // fresh sum.
        all.add(0.5);
        all.add(-0.5);
        all.add_all(v.data(), v.size());
        EXPECT_EQ(f64_bits(one.sum), f64_bits(plain)) << v[0] << " " << v[1];
        EXPECT_EQ(f64_bits(all.sum), f64_bits(plain)) << v[0] << " " << v[1];
    }

    const size_t n = 9000;
    Table t{{"inf", "mixed"}, series(1000, n), {}};
    // Columns hold 0, 0.25, 0.5, ...; inf has one infinity at row 5000, and mixed has +inf at row
    // 10 and -inf at row 8000.
    t.cols.assign(2, iota(n, 0.0, 0.25));
    t.cols[0][5000] = inf;
    t.cols[1][10] = inf;
    t.cols[1][8000] = -inf;
    quorl_opts_t o{};
    o.epsilon = 0.01;
    Reader rd(write_table(t, "infinities.qrl", &o));
    Counting no_stats(rd, false);
    for (auto *src :
         {quorl_reader_source(rd.r), static_cast<quorl_block_loader_t *const *>(&no_stats.word)}) {
        for (int64_t t0 : {int64_t(0), t.ts[1]}) {
            quorl_result_t a{}, b{};
            ASSERT_EQ(quorl_core_mean(src, "inf", t0, 0, &a), QUORL_OK);
            ASSERT_EQ(quorl_core_sum(src, "mixed", t0, 0, &b), QUORL_OK);
            EXPECT_EQ(a.value, inf) << t0;
            // Once the answer is not finite its bound is reported as 0.
            EXPECT_EQ(a.error_bound, 0.0);
            EXPECT_TRUE(std::isnan(b.value)) << t0;
            EXPECT_EQ(b.error_bound, 0.0);
        }
    }
    quorl_bucket_t out[3];
    ASSERT_EQ(quorl_core_buckets(quorl_reader_source(rd.r), "inf", 0, 0, 1000, 30000, 3,
                                 QUORL_BUCKETS_VARIANCE, out),
              QUORL_OK);
    // The first bucket holds rows 0..2999, so its sum is 0.25 times 0 + ... + 2999. The second
    // bucket holds row 5000's infinity.
    EXPECT_EQ(out[0].sum, 0.25 * 2999 * 3000 / 2);
    EXPECT_EQ(out[1].sum, inf);
    EXPECT_EQ(out[1].sum_bound, 0.0);
    EXPECT_EQ(out[1].max, inf);
    EXPECT_TRUE(std::isnan(out[1].variance));  // inf - inf, as numpy's var gives
}

// ---- variance from the statistics header
// ---------------------------------------------------------

// sum_sq - sum^2 / n cancels for values far from zero beside their spread:
// such a header (and one whose sums are not finite) is refused, and the
// variance comes from the rows, to the precision of a two-pass reference.
TEST(QueryVariance, HeaderMomentsOnlyWhereTheirRoundingIsSmall) {
    // near_zero spreads about 1.7 around 0, so its header moments are accepted. far sits at 1000
    // with spread 0.17, so sum_sq - sum^2 / n would cancel. huge squares past the double range.
    std::mt19937_64 g(11);
    std::normal_distribution<double> noise(0.0, 0.17);
    std::vector<double> near_zero(4096), far(4096), huge = {1e200, -1e200, 3.0};
    for (size_t i = 0; i < far.size(); ++i) {
        near_zero[i] = noise(g) * 10;
        far[i] = 1000.0 + noise(g);
    }
    const Bytes a = raw(near_zero), b = raw(far), c = raw(huge);
    quorl_moments_t m;
    EXPECT_TRUE(quorl_moments_header(bytes_view(a.data(), a.size()), &m));
    EXPECT_EQ(m.n, 4096u);
    EXPECT_FALSE(quorl_moments_header(bytes_view(b.data(), b.size()), &m));
    EXPECT_FALSE(quorl_moments_header(bytes_view(c.data(), c.size()), &m));
    EXPECT_EQ(m.n, 4096u);  // nothing merged by a refusal

    // Mean first, then squared deviations over rows [a, b), all in long double: the precise
    // reference the variance must match.
    auto two_pass = [](const std::vector<double> &v, size_t a, size_t b) {
        long double mean = 0, q = 0;
        for (size_t i = a; i < b; ++i) mean += v[i];
        mean /= (b - a);
        for (size_t i = a; i < b; ++i) q += (v[i] - mean) * (v[i] - mean);
        return double(q / (b - a));
    };
    const size_t n = 3 * 4096 + 700;
    Table t{{"far"}, series(1000, n), {std::vector<double>(n)}};
    for (double &x : t.cols[0]) x = 1000.0 + noise(g);
    quorl_opts_t o{};
    o.col_skip = 1;
    Reader rd(write_table(t, "far.qrl", &o));
    quorl_result_t r{};
    // The relative tolerance of 1e-12 shows the file variance came from the rows, since the header
    // form would cancel far beyond it.
    ASSERT_EQ(quorl_core_variance(quorl_reader_source(rd.r), "far", 0, 0, &r), QUORL_OK);
    EXPECT_NEAR(r.value, two_pass(t.cols[0], 0, n), 1e-12 * r.value);
    // Two buckets over the first two blocks' rows, 0..4095 and 4096..8191, each checked against
    // its own two-pass variance.
    quorl_bucket_t out[2];
    ASSERT_EQ(quorl_core_buckets(quorl_reader_source(rd.r), "far", 0, 0, 1000, 40960, 2,
                                 QUORL_BUCKETS_VARIANCE, out),
              QUORL_OK);
    EXPECT_NEAR(out[0].variance, two_pass(t.cols[0], 0, 4096), 1e-12 * out[0].variance);
    EXPECT_NEAR(out[1].variance, two_pass(t.cols[0], 4096, 8192), 1e-12 * out[1].variance);
}

// ---- the result record --------------------------------------------------------------------------

TEST(QueryResult, EveryPathFillsTheRecordItsWay) {
    WindowFile wf;  // 9000 rows: raw column "raw" (file bound 0.01), linear "ramp"
    Reader rd(wf.path);
    Counting no_stats(rd, false);
    const double total = 9000;
    // read and algebraic are the expected pct_data_read and pct_algebraic. Bounded rows 100..4999
    // are exactly 4900 rows, because 100 is even and 4999 odd, so 4900 * 100 / 9000 percent of the
    // data is read.
    struct Case {
        const char *what;
        quorl_block_loader_t *const *src;
        const char *col;
        int64_t t0, t1;
        double read, algebraic;
    } cases[] = {
        {"statistics", quorl_reader_source(rd.r), "raw", 0, 0, 0, 100},
        {"full scan, raw header", &no_stats.word, "raw", 0, 0, 100, 100},
        {"full scan, segments", &no_stats.word, "ramp", 0, 0, 100, 100},
        {"bounded raw", quorl_reader_source(rd.r), "raw", wf.ts(100), wf.ts(4999),
         4900 * 100 / total, 0},
        {"bounded ramp", quorl_reader_source(rd.r), "ramp", wf.ts(100), wf.ts(4999),
         4900 * 100 / total, 100},
    };
    for (const Case &c : cases) {
        const Ref ref = reference(wf.t, c.col == std::string("raw") ? 0 : 1, c.t0, c.t1);
        quorl_result_t mean{}, sum{};
        ASSERT_EQ(quorl_core_mean(c.src, c.col, c.t0, c.t1, &mean), QUORL_OK) << c.what;
        ASSERT_EQ(quorl_core_sum(c.src, c.col, c.t0, c.t1, &sum), QUORL_OK) << c.what;
        EXPECT_EQ(mean.rows_scanned, ref.n) << c.what;
        EXPECT_NEAR(mean.value, double(ref.sum / ref.n), 0.01) << c.what;
        EXPECT_EQ(mean.error_bound, 0.01) << c.what;
        EXPECT_EQ(mean.pct_data_read, c.read) << c.what;
        EXPECT_EQ(mean.pct_algebraic, c.algebraic) << c.what;
        // Sum must equal mean times rows exactly, with the bound scaled the same way: 0.01 per
        // row.
        EXPECT_EQ(sum.value, mean.value * double(mean.rows_scanned)) << c.what;
        EXPECT_EQ(sum.error_bound, 0.01 * double(mean.rows_scanned)) << c.what;
        EXPECT_EQ(sum.rows_scanned, mean.rows_scanned) << c.what;
        EXPECT_EQ(sum.pct_data_read, mean.pct_data_read) << c.what;
        EXPECT_EQ(sum.pct_algebraic, mean.pct_algebraic) << c.what;
        // Minimum and maximum report fixed values, whatever the range.
        quorl_result_t mx{};
        ASSERT_EQ(quorl_core_extreme(c.src, c.col, c.t0, c.t1, false, &mx), QUORL_OK) << c.what;
        // The extreme reports all 9000 rows even under a window. pct_data_read is 0 only when the
        // statistics source answers a full range.
        EXPECT_EQ(mx.rows_scanned, 9000u) << c.what;
        EXPECT_EQ(mx.pct_data_read, c.src == quorl_reader_source(rd.r) && !c.t0 ? 0.0 : 100.0)
            << c.what;
        EXPECT_EQ(mx.pct_algebraic, 100.0) << c.what;
        EXPECT_EQ(mx.error_bound, 0.01) << c.what;
    }
    // Across every case the wrapper never held more than one block at a time.
    EXPECT_EQ(no_stats.max_held, 1);
    // The statistics answer: sum / count of the blocks' statistics, exactly.
    quorl_result_t r{};
    ASSERT_EQ(quorl_query_mean(rd.r, "raw", 0, 0, &r), QUORL_OK);
    // 4499.5 is the mean of 0..8999.
    EXPECT_EQ(r.value, 4499.5);
    EXPECT_EQ(r.rows_scanned, 9000u);
    // A column's own bound is what it reports.
    quorl_opts_t o{};
    o.epsilon = 0.01;
    // col_epsilon[1] gives ramp its own bound. A sum over ts(0) takes rows 0 and 1, which share
    // that timestamp, so its bound is 2 * 0.25 = 0.5.
    o.col_epsilon[1] = 0.25;
    Reader own(write_table(wf.t, "own_bound.qrl", &o));
    ASSERT_EQ(quorl_query_max(own.r, "ramp", 5, 0, &r), QUORL_OK);
    EXPECT_EQ(r.error_bound, 0.25);
    ASSERT_EQ(quorl_query_sum(own.r, "ramp", wf.ts(0), wf.ts(0), &r), QUORL_OK);
    EXPECT_EQ(r.rows_scanned, 2u);
    EXPECT_EQ(r.error_bound, 0.5);
}

// ---- full range and damaged blocks --------------------------------------------------------------

TEST(QueryFullRange, AnswersLoadNoBlockAndOutliveDamage) {
    WindowFile wf;
    quorl_result_t before[4];
    {
        Reader rd(wf.path);
        // The wrapper keeps statistics, so full-range answers come from them and c.loads must stay
        // 0.
        Counting c(rd, true);
        const Core cores[4] = {quorl_core_mean, quorl_core_sum, core_min, core_max};
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ(cores[k](&c.word, "ramp", 0, 0, &before[k]), QUORL_OK);
        uint64_t n = 0;
        ASSERT_EQ(quorl_core_count(&c.word, 0, 0, &n), QUORL_OK);
        EXPECT_EQ(n, 9000u);
        EXPECT_EQ(c.loads, 0);
        // Every one of the three blocks is damaged while the first reader is still open; the new
        // reader below opens the damaged file.
        for (uint32_t j = 0; j < 3; ++j) damage_block(wf.path, rd, j);
    }
    Reader rd(wf.path);
    uint64_t n = 0;
    ASSERT_EQ(quorl_query_count(rd.r, 0, 0, &n), QUORL_OK);
    EXPECT_EQ(n, 9000u);
    auto publics = {quorl_query_mean, quorl_query_sum, quorl_query_min, quorl_query_max};
    int k = 0;
    for (auto q : publics) {
        quorl_result_t r{};
        ASSERT_EQ(q(rd.r, "ramp", 0, 0, &r), QUORL_OK);
        // Full-range answers read no block, so they match the earlier records bit for bit; any
        // bounded query must load a block and fails CORRUPT.
        EXPECT_TRUE(same_bits(r, before[k++]));
        r = SENTINEL;
        EXPECT_EQ(q(rd.r, "ramp", 1, 0, &r), QUORL_ERR_CORRUPT);
        EXPECT_TRUE(same_bits(r, SENTINEL));
    }
    EXPECT_EQ(quorl_query_count(rd.r, 1, 0, &n), QUORL_ERR_CORRUPT);
}

TEST(QueryFullRange, OnlyASelectedDamagedBlockFailsTheQuery) {
    WindowFile wf;  // blocks: rows 0..4095, 4096..8191, 8192..8999
    {
        Reader rd(wf.path);
        damage_block(wf.path, rd, 1);
    }
    Reader rd(wf.path);
    struct Case {
        int64_t t0, t1;
        quorl_status_t want;
    } cases[] = {
        {wf.ts(10), wf.ts(4095), QUORL_OK},
        {wf.ts(8192), 0, QUORL_OK},
        {0, wf.ts(50), QUORL_OK},
        {wf.ts(4096), wf.ts(4096), QUORL_ERR_CORRUPT},
        {wf.ts(4000), wf.ts(8500), QUORL_ERR_CORRUPT},
    };
    for (const Case &c : cases) {
        quorl_result_t r = SENTINEL;
        uint64_t n = 0;
        EXPECT_EQ(quorl_query_count(rd.r, c.t0, c.t1, &n), c.want) << c.t0;
        for (auto q : {quorl_query_mean, quorl_query_sum, quorl_query_min, quorl_query_max}) {
            EXPECT_EQ(q(rd.r, "raw", c.t0, c.t1, &r), c.want) << c.t0;
            if (c.want != QUORL_OK) {
                EXPECT_TRUE(same_bits(r, SENTINEL));
            }
        }
    }
}

// ---- allocation failures ------------------------------------------------------------------------

TEST(QueryMemory, AFailedAllocationIsMemoryNeverAWrongAnswer) {
    const size_t n = 6000;
    Table t{{"raw", "levels", "ramp"}, series(1000, n), {}};
    t.cols.assign(3, std::vector<double>(n));
    for (size_t i = 0; i < n; ++i) {
        t.cols[0][i] = std::sqrt(double(i));
        t.cols[1][i] = double(i % 7) * 0.5;
        t.cols[2][i] = 2.0 * double(i);
    }
    quorl_opts_t o{};
    o.epsilon = 0.01;
    o.col_skip = 1;
    Reader rd(write_table(t, "memory.qrl", &o));
    rd.read_copies();
    // Rows 100..5000 inclusive, so the count below expects 4901.
    const int64_t t0 = t.ts[100], t1 = t.ts[5000];
    struct Case {
        const char *col;
        Core core;
    } cases[] = {
        {"raw", quorl_core_mean}, {"levels", quorl_core_mean}, {"ramp", quorl_core_sum},
        {"raw", core_min},        {"levels", core_max},
    };
    for (const Case &c : cases) {
        quorl_result_t good{};
        ASSERT_EQ(c.core(quorl_reader_source(rd.r), c.col, t0, t1, &good), QUORL_OK);
        // The Nth allocation fails once; every later one succeeds, so a query
        // that swallowed the failure would come back with another answer.
        for (long k = 0;; ++k) {
            quorl_result_t r = SENTINEL;
            quorl_test_fail_alloc_after(k, false);
            const quorl_status_t st = c.core(quorl_reader_source(rd.r), c.col, t0, t1, &r);
            // The query reached allocation k, which was the one made to fail, only if it made more
            // than k allocations.
            const bool failed = quorl_test_alloc_count() > static_cast<unsigned long>(k);
            quorl_test_fail_alloc_after(-1, false);
            if (!failed) {
                ASSERT_EQ(st, QUORL_OK) << c.col;
                EXPECT_TRUE(same_bits(r, good)) << c.col;
                EXPECT_GE(k, 3) << c.col;  // scratch and at least two block loads
                break;
            }
            ASSERT_EQ(st, QUORL_ERR_MEMORY) << c.col << " allocation " << k;
            EXPECT_TRUE(same_bits(r, SENTINEL)) << c.col;
        }
    }
    // The count query faces the same sweep, and cnt must keep its 7 until the query succeeds.
    for (long k = 0;; ++k) {
        uint64_t cnt = 7;
        quorl_test_fail_alloc_after(k, false);
        const quorl_status_t st = quorl_query_count(rd.r, t0, t1, &cnt);
        const bool failed = quorl_test_alloc_count() > static_cast<unsigned long>(k);
        quorl_test_fail_alloc_after(-1, false);
        if (!failed) {
            ASSERT_EQ(st, QUORL_OK);
            EXPECT_EQ(cnt, 4901u);
            break;
        }
        ASSERT_EQ(st, QUORL_ERR_MEMORY) << k;
        EXPECT_EQ(cnt, 7u);
    }
}

// ---- against a reference ------------------------------------------------------------------------

TEST(QueryCrossCheck, RandomRangesAgreeWithTheOriginalValues) {
    const Table t = every_codec_table(20240611, 3 * 4096 + 1000);
    const quorl_opts_t o = every_codec_options();
    std::mt19937_64 g(20240612);  // the ranges
    Reader rd(write_table(t, "cross.qrl", &o));
    Counting no_stats(rd, false);

    // Every codec family is in the file.
    std::set<int> codecs;
    // Seven columns in every block; the set of codecs seen must cover each family the options were
    // chosen to produce.
    for (uint32_t b = 0; b < rd.loader()->num_blocks; ++b)
        for (uint32_t c = 0; c < 7; ++c) {
            quorl_block_view_t v{};
            quorl_block_guard hold(&v);
            ASSERT_EQ(quorl_block_access(quorl_reader_source(rd.r), b, &v), QUORL_OK);
            quorl_payload_t p;
            ASSERT_EQ(quorl_payload_locate(v, c, &p), QUORL_OK);
            codecs.insert(p.codec);
        }
    EXPECT_EQ(codecs, (std::set<int>{0, 1, 3, 6, 7, 8, 9}));

    // Bounds may fall up to 50 beyond either end, so some windows lie partly or wholly outside the
    // rows.
    const int64_t lo = t.ts.front() - 50, hi = t.ts.back() + 50;
    auto pick = [&]() -> int64_t { return lo + int64_t(g() % uint64_t(hi - lo)); };
    for (int trial = 0; trial < 100; ++trial) {
        int64_t t0 = pick(), t1 = pick();
        // One trial in five opens t0 and one in seven opens t1. In two trials of three an inverted
        // pair is swapped, so the remaining third keep t0 > t1 and can be empty; trial 0 is the
        // full range.
        if (trial % 5 == 0) t0 = 0;
        if (trial % 7 == 0) t1 = 0;
        if (trial % 3 != 0 && t0 > t1 && t1 != 0) std::swap(t0, t1);
        const bool full = t0 == 0 && t1 == 0;
        uint64_t cnt = 0;
        ASSERT_EQ(quorl_query_count(rd.r, t0, t1, &cnt), QUORL_OK);
        EXPECT_EQ(cnt, reference(t, 0, t0, t1).n) << t0 << ".." << t1;
        for (size_t c = 0; c < 7; ++c) {
            const char *col = t.names[c].c_str();
            const Ref ref = reference(t, c, t0, t1);
            // A slack of 1e-9 relative to the largest magnitude, plus 1e-9 absolute, allows for
            // rounding in any codec.
            const double scale = 1e-9 * (1 + std::max(std::fabs(ref.min), std::fabs(ref.max)));
            std::vector<quorl_block_loader_t *const *> srcs{quorl_reader_source(rd.r)};
            // Without statistics a full range is answered from the payloads;
            // the Chebyshev samples are approximate there by design.
            if (full && c != 1) srcs.push_back(&no_stats.word);
            for (auto src : srcs) {
                quorl_result_t mean{}, sum{}, mn{}, mx{};
                const quorl_status_t want = ref.n ? QUORL_OK : QUORL_ERR_NOTFOUND;
                ASSERT_EQ(quorl_core_mean(src, col, t0, t1, &mean), want)
                    << col << t0 << ".." << t1;
                ASSERT_EQ(quorl_core_sum(src, col, t0, t1, &sum), want) << col;
                ASSERT_EQ(quorl_core_extreme(src, col, t0, t1, true, &mn), want) << col;
                ASSERT_EQ(quorl_core_extreme(src, col, t0, t1, false, &mx), want) << col;
                if (!ref.n) continue;
                const double b = mean.error_bound;
                EXPECT_EQ(mean.rows_scanned, ref.n) << col;
                EXPECT_NEAR(mean.value, double(ref.sum / ref.n), b + scale)
                    << col << " " << t0 << ".." << t1;
                // The sum may miss by the bound on every row, plus relative rounding on the sum of
                // absolute values.
                EXPECT_NEAR(sum.value, double(ref.sum),
                            b * double(ref.n) + 1e-9 * double(ref.abs_sum) + scale)
                    << col;
                EXPECT_EQ(sum.error_bound, b * double(ref.n)) << col;
                EXPECT_NEAR(mn.value, ref.min, b + scale) << col << " " << t0 << ".." << t1;
                EXPECT_NEAR(mx.value, ref.max, b + scale) << col << " " << t0 << ".." << t1;
            }
        }
    }
    // Across all trials the no-statistics source never held more than one block at once.
    EXPECT_EQ(no_stats.max_held, 1);
}

}  // namespace
