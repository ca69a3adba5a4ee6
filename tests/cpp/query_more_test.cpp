// Variance, conditional mean, downsample, scan and value-at. Hand-built
// sources (frames assembled in memory) pin the closed forms and the edge
// rules; files from the writer, with every codec family, are checked against
// the values that were written.
#include "query/query.h"
#include "query_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace query_fixtures;
// The exact 64-bit pattern the queries are expected to write for a missing value; a NaN with
// another sign or payload would not match it.
constexpr uint64_t NAN_BITS = 0x7FF8000000000000ull;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Compares every bit rather than calling std::isnan, so a NaN that differs from NAN_BITS in sign
// or payload fails these checks.
bool is_quiet_nan(double d) { return f64_bits(d) == NAN_BITS; }

// Two-pass population variance, in long double.
double pop_variance(const std::vector<double> &v) {
    // Divides by the count, not count - 1, to match the queries' population variance. Example: {1,
    // 2, 3, 4} has mean 2.5 and squared deviations 2.25 + 0.25 + 0.25 + 2.25 = 5, so the result is
    // 5 / 4 = 1.25.
    long double m = 0, q = 0;
    for (double x : v) m += x;
    m /= v.size();
    for (double x : v) q += (x - m) * (x - m);
    return double(q / v.size());
}

// Row k of a linear segment is anchor + k * slope. The brace order used in these tests is {slope,
// anchor, len}, so {2, 0, 5} gives 0, 2, 4, 6, 8.
double lin_at(const quorl_linear_seg_t &s, uint32_t k) { return double(k) * s.slope + s.anchor; }

// A Chebyshev segment of `len` rows and a row j at which the two position
// forms, j * (2 / (len - 1)) - 1 and 2j / (len - 1) - 1, give different
// values, so a test can tell which one a query used.
struct TwoForms {
    // The coefficients are fixed. Only len is searched, and the loop leaves it at the first length
    // where the two forms disagree.
    quorl_cheb_seg_t s{{0.25, 3.0, -1.5, 0.75}, 0};
    uint32_t j = 0;
    // Tries lengths 3 to 199 and interior rows 1 to len - 2. The inner break exits with s.len
    // still holding that length. The outer loop then increments len, but it never writes it back,
    // and it stops because j is now nonzero. If no length is found, j stays 0.
    TwoForms() {
        for (uint32_t len = 3; len < 200 && !j; ++len)
            for (uint32_t k = 1; k + 1 < len; ++k) {
                s.len = uint16_t(len);
                if (scaled(k) != ratio(k)) {
                    j = k;
                    break;
                }
            }
    }
    // Evaluates row k with the position from quorl_cheb_pos_scaled. Scan, mean_where and the
    // aggregates are expected to place rows this way.
    double scaled(uint32_t k) const { return quorl_cheb_eval(s, quorl_cheb_pos_scaled(k, s.len)); }
    // Evaluates row k with quorl_cheb_pos_ratio. Downsample and value-at are expected to place
    // rows this way.
    double ratio(uint32_t k) const { return quorl_cheb_eval(s, quorl_cheb_pos_ratio(k, s.len)); }
};

// ---- variance -------------------------------------------------------------------------------

TEST(QueryVariance, MomentsMergeWithTheOldMean) {
    // Each merge passes a row count, the group mean and the group m2.
    quorl_moments_t m;
    quorl_moments_merge(&m, 2, 1.5, 0.5);  // 1, 2
    // The means differ by delta = 3.5 - 1.5 = 2. The cross term is delta^2 * 2 * 2 / 4 = 4, so m2
    // = 0.5 + 0.5 + 4 = 5 and the variance is 5 / 4 = 1.25.
    quorl_moments_merge(&m, 2, 3.5, 0.5);  // 3, 4
    EXPECT_EQ(m.n, 4u);
    EXPECT_EQ(m.mean, 2.5);
    EXPECT_EQ(m.m2, 5.0);                      // with the new mean the cross term would be 1, not 4
    // A group of no rows must leave n and m2 as they were, even when its mean and m2 are far from
    // the running values.
    quorl_moments_merge(&m, 0, 100.0, 100.0);  // a group of no rows
    EXPECT_EQ(m.n, 4u);
    EXPECT_EQ(m.m2, 5.0);
    // Adding the same four values one at a time with Welford's update has to reach the merged
    // result: mean 2.5 and m2 / n = 1.25.
    quorl_moments_t w;
    for (double x : {1.0, 2.0, 3.0, 4.0}) quorl_moments_add(&w, x);
    EXPECT_EQ(w.mean, 2.5);
    EXPECT_EQ(w.m2 / double(w.n), 1.25);
}

// In these frames codec 0 is linear, 1 is Chebyshev, 3 is raw and 6 is dictionary, while 5 stands
// for a codec the queries do not know. Each case checks whether the block's variance comes out in
// closed form or is rejected as NOTFOUND.
TEST(QueryVariance, BlockMomentsByCodec) {
    const auto ts = series(1000, 10);
    // raw() allocates a 48-byte header plus 8 bytes per value. Here the sum_sq word at offset 24
    // is set so that sum_sq - sum^2 / count, with sum 3 and count 3, is slightly negative. The
    // query is expected to clamp that to 0.
    Bytes bad_header = raw({1.0, 1.0, 1.0});
    store_f64_le(bad_header.data() + 24, 3.0 - 1e-12);  // sum_sq just under sum^2 / count
    // The header word at offset 32 is the row count. Setting it to 0 makes the header unusable,
    // and the case expects NOTFOUND.
    Bytes no_count = raw({1.0, 2.0});
    store_u64_le(no_count.data() + 32, 0);
    struct Case {
        const char *what;
        std::vector<int64_t> ts;
        Entry e;
        quorl_status_t st;
        double value;
        uint64_t rows;
    } cases[] = {
        // clang-format off
        {"population form", series(1000, 4), {3, raw({1, 2, 3, 4})}, QUORL_OK, 1.25, 4},
        {"equal values", ts, {3, raw(std::vector<double>(10, 4.5))}, QUORL_OK, 0.0, 10},
        {"header rounding below 0 gives 0", series(1000, 3), {3, bad_header}, QUORL_OK, 0.0, 3},
        {"header count 0", series(1000, 2), {3, no_count}, QUORL_ERR_NOTFOUND, 0, 0},
        {"header under 48 bytes", ts, {3, Bytes(40)}, QUORL_ERR_NOTFOUND, 0, 0},
        // 0, 2, 4, 6, 8 then five 4s: m2 40 + 0, merged with no cross term
        // only when the first segment's mean is anchor + 4.
        {"linear len 5 slope 2", ts, {0, linear({{2, 0, 5}, {0, 4, 5}})}, QUORL_OK, 4.0, 10},
        {"linear segment of no rows", ts, {0, linear({{2, 0, 5}, {7, 7, 0}, {0, 4, 5}})},
         QUORL_OK, 4.0, 10},
        // A linear segment in Chebyshev form: 0, 2, 4, 6, 8, then five 4s.
        {"converted linear segment", ts,
         {1, cheb({quorl_linear_to_cheb({2, 0, 5}), quorl_linear_to_cheb({0, 4, 5})})}, QUORL_OK,
         4.0, 10},
        {"chebyshev segment of one row", series(1000, 2),
         {1, cheb({{{3, 9, 1, 9}, 1}, {{0, 0, 0, 0}, 1}})}, QUORL_OK, 1.0, 2},  // c0 - c2 = 2, 0
        {"dictionary by Welford", series(1000, 6), {6, dict({1, 5}, {{0, 3}, {1, 3}})}, QUORL_OK,
         4.0, 6},
        {"dictionary not decoding", ts, {6, dict({1}, {{0, 3}})}, QUORL_ERR_NOTFOUND, 0, 0},
        {"unknown codec", ts, {5, raw(iota(10, 0))}, QUORL_ERR_NOTFOUND, 0, 0},
        // clang-format on
    };
    // Each case gets a fresh one-column source with bound 0.5, so load counts and results never
    // carry over between cases.
    for (const Case &c : cases) {
        Fake f(1, 0.5);
        f.add(c.ts, {c.e});
        quorl_result_t r = SENTINEL;
        ASSERT_EQ(quorl_core_variance(&f.word, "c0", 0, 0, &r), c.st) << c.what;
        // A failing query must not write any field of the result; the sentinel pattern proves
        // that.
        if (c.st != QUORL_OK) {
            EXPECT_TRUE(same_bits(r, SENTINEL)) << c.what;
            continue;
        }
        EXPECT_DOUBLE_EQ(r.value, c.value) << c.what;
        EXPECT_EQ(r.rows_scanned, c.rows) << c.what;
        EXPECT_EQ(r.pct_algebraic, 100.0) << c.what;
        EXPECT_EQ(r.pct_data_read, 100.0) << c.what;
        // Squared units: 2 e sqrt(v) + 3 e^2.
        EXPECT_EQ(r.error_bound, 2.0 * 0.5 * std::sqrt(r.value) + 3.0 * 0.5 * 0.5) << c.what;
        // Every block load must be paired with a release, whether the codec answered from a
        // header, segments or runs.
        EXPECT_EQ(f.releases, f.loads) << c.what;
    }
}

// Each codec's segments or runs split the 100 rows at places (40/75, 50, 45/60) that fall inside
// rows 30..69. A bounded query therefore has to cut a segment or run partway, not take it whole.
TEST(QueryVariance, BoundedQueriesCoverExactlyTheRowsInRange) {
    // 100 rows at 1000, 1010, ...; rows 30..69 are in range.
    const auto ts = series(1000, 100);
    // ts[30] = 1300 and ts[69] = 1690, so exactly 40 of the 100 rows qualify, which is 40 percent
    // of the data.
    const int64_t t0 = ts[30], t1 = ts[69];
    std::vector<double> noisy(100);
    std::mt19937_64 g(7);
    for (double &x : noisy) x = double(g() % 1000) / 7.0;
    // Segment lengths 40 + 35 + 25 and 50 + 50 each cover the block's 100 rows.
    const std::vector<quorl_linear_seg_t> lsegs{{0.5, 1.0, 40}, {-2.0, 30.0, 35}, {0.0, 4.0, 25}};
    const std::vector<quorl_cheb_seg_t> csegs{{{1, 2, 0.5, -0.25}, 50}, {{-3, 1, 0, 1}, 50}};
    std::vector<double> lvals, cvals, dvals;
    for (const auto &s : lsegs)
        for (uint32_t k = 0; k < s.len; ++k) lvals.push_back(lin_at(s, k));
    for (const auto &s : csegs)
        for (uint32_t k = 0; k < s.len; ++k)
            cvals.push_back(quorl_cheb_eval(s, quorl_cheb_pos_scaled(k, s.len)));
    // Expands the dictionary runs {0, 45}, {1, 15}, {2, 40} into the per-row values that the
    // reference variance is computed from.
    for (int i = 0; i < 100; ++i) dvals.push_back(i < 45 ? 2.0 : i < 60 ? -1.0 : 7.5);
    struct Case {
        const char *what;
        Entry e;
        std::vector<double> values;
    } cases[] = {
        {"linear", {0, linear(lsegs)}, lvals},
        {"chebyshev", {1, cheb(csegs)}, cvals},
        {"raw", {3, raw(noisy)}, noisy},
        {"dictionary", {6, dict({2.0, -1.0, 7.5}, {{0, 45}, {1, 15}, {2, 40}})}, dvals},
    };
    for (const Case &c : cases) {
        Fake f(1, 0.001);
        f.add(ts, {c.e});
        quorl_result_t r{};
        ASSERT_EQ(quorl_core_variance(&f.word, "c0", t0, t1, &r), QUORL_OK) << c.what;
        EXPECT_EQ(r.rows_scanned, 40u) << c.what;
        EXPECT_EQ(r.pct_data_read, 40.0) << c.what;
        const std::vector<double> in(c.values.begin() + 30, c.values.begin() + 70);
        // The tolerance is relative, because the noisy raw values give variances in the thousands.
        EXPECT_NEAR(r.value, pop_variance(in), 1e-12 * (1 + pop_variance(in))) << c.what;
        // The whole block, from segments, header or runs, and a bounded
        // range holding it, which answers the same way.
        quorl_result_t whole{}, full{};
        ASSERT_EQ(quorl_core_variance(&f.word, "c0", 1, 0, &whole), QUORL_OK) << c.what;
        ASSERT_EQ(quorl_core_variance(&f.word, "c0", 0, 0, &full), QUORL_OK) << c.what;
        // same_bits compares every field, so a range starting at 1 (before the first timestamp,
        // 1000) has to give the same rows, percentages and bound as an unbounded query.
        EXPECT_TRUE(same_bits(whole, full)) << c.what;
        EXPECT_EQ(full.rows_scanned, 100u) << c.what;
        const double all = pop_variance(c.values);
        EXPECT_NEAR(full.value, all, 1e-12 * (1 + all)) << c.what;
        // A single row in range.
        ASSERT_EQ(quorl_core_variance(&f.word, "c0", ts[42], ts[42], &r), QUORL_OK) << c.what;
        EXPECT_EQ(r.value, 0.0) << c.what;
        EXPECT_EQ(r.rows_scanned, 1u) << c.what;
    }
}

// A source whose only block lacks the requested column has no rows to give, and the call fails
// without touching the result.
TEST(QueryVariance, ABlockWithoutTheColumnAddsNothing) {
    Fake f(2);
    f.add(series(1000, 4), {{3, raw({1, 2, 3, 4})}});  // column c1 missing
    quorl_result_t r = SENTINEL;
    EXPECT_EQ(quorl_core_variance(&f.word, "c1", 0, 0, &r), QUORL_ERR_NOTFOUND);
    EXPECT_TRUE(same_bits(r, SENTINEL));
    // The second block brings c1 with values 1..4, so the variance is 1.25 from its 4 rows alone,
    // which is half of the source's 8 rows.
    f.add(series(2000, 4), {{3, raw({0, 0, 0, 0})}, {3, raw({1, 2, 3, 4})}});
    ASSERT_EQ(quorl_core_variance(&f.word, "c1", 0, 0, &r), QUORL_OK);
    EXPECT_EQ(r.value, 1.25);
    EXPECT_EQ(r.pct_data_read, 50.0);
    EXPECT_EQ(f.releases, f.loads);
    // A source with no blocks reports NOTFOUND even for a column it declares.
    Fake none(1);
    EXPECT_EQ(quorl_core_variance(&none.word, "c0", 0, 0, &r), QUORL_ERR_NOTFOUND);
    EXPECT_EQ(quorl_core_variance(&none.word, "zz", 0, 0, &r), QUORL_ERR_NOTFOUND);
    EXPECT_EQ(quorl_query_variance(nullptr, "c0", 0, 0, &r), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_core_variance(&none.word, nullptr, 0, 0, &r), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_core_variance(&none.word, "c0", 0, 0, nullptr), QUORL_ERR_PARAM);
}

// ---- conditional mean --------------------------------------------------------------------------

TEST(QueryMeanWhere, LinearRunsInClosedForm) {
    const double flat = 2.0;
    struct Case {
        const char *what;
        double slope, first;
        uint16_t n;
        double threshold;
        int cmp;
        uint64_t count;
        double sum;
    } cases[] = {
        {"rising GT between rows", 1, 0, 10, 4.5, QUORL_CMP_GT, 5, 35},
        {"rising GTE", 1, 0, 10, 4.5, QUORL_CMP_GTE, 5, 35},
        {"rising LT", 1, 0, 10, 4.5, QUORL_CMP_LT, 5, 10},
        {"rising LTE on a row", 1, 0, 10, 5, QUORL_CMP_LTE, 6, 15},
        {"rising GTE on a row", 1, 0, 10, 5, QUORL_CMP_GTE, 5, 35},
        {"falling GT", -1, 9, 10, 4.5, QUORL_CMP_GT, 5, 35},
        {"falling LTE", -1, 9, 10, 4.5, QUORL_CMP_LTE, 5, 10},
        {"EQ on a sloped run", 1, 0, 10, 5, QUORL_CMP_EQ, 0, 0},
        {"threshold above every row", 1, 0, 10, 9.5, QUORL_CMP_GT, 0, 0},
        {"threshold below every row", 1, 0, 10, -0.5, QUORL_CMP_GT, 10, 45},
        {"flat EQ within 1e-9", 0, flat, 10, flat + 1e-10, QUORL_CMP_EQ, 10, 20},
        {"flat EQ outside 1e-9", 0, flat, 10, flat + 1e-8, QUORL_CMP_EQ, 0, 0},
        {"flat LT", 1e-31, flat, 10, 2.5, QUORL_CMP_LT, 10, 20},
        {"flat GT equal", 0, flat, 10, flat, QUORL_CMP_GT, 0, 0},
        {"unknown comparison, flat", 0, flat, 10, 0, 7, 0, 0},
        {"unknown comparison, sloped", 1, 0, 10, 0, 7, 0, 0},
        {"no rows", 1, 0, 0, -5, QUORL_CMP_GT, 0, 0},
    };
    // Starting the outputs at -1 and 99 shows that even the zero-count cases write both outputs.
    for (const Case &c : cases) {
        double sum = -1;
        uint64_t count = 99;
        ASSERT_EQ(quorl_linear_count_where(c.slope, c.first, c.n, c.threshold,
                                           static_cast<quorl_cmp_t>(c.cmp), &sum, &count),
                  QUORL_OK)
            << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(sum, c.sum) << c.what;
    }
    // A NaN anywhere qualifies nothing, whatever the comparison.
    for (int cmp = 0; cmp <= 4; ++cmp)
        for (auto [slope, first, thr] : {std::tuple{1.0, NaN, 3.0}, std::tuple{NaN, 1.0, 3.0},
                                         std::tuple{0.0, NaN, 3.0}, std::tuple{1.0, 0.0, NaN}}) {
            double sum = -1;
            uint64_t count = 99;
            quorl_linear_count_where(slope, first, 10, thr, static_cast<quorl_cmp_t>(cmp), &sum,
                                     &count);
            EXPECT_EQ(count, 0u) << cmp;
            EXPECT_EQ(sum, 0.0) << cmp;
        }
    // Missing either output pointer must be rejected before any work is done.
    double sum;
    uint64_t count;
    EXPECT_EQ(quorl_linear_count_where(1, 0, 10, 0, QUORL_CMP_GT, nullptr, &count),
              QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_linear_count_where(1, 0, 10, 0, QUORL_CMP_GT, &sum, nullptr), QUORL_ERR_PARAM);
}

// Each case's block is followed by a one-row NaN block that never qualifies. That second row still
// counts in total_rows, so pct_data_read is qualifying rows / (block rows + 1).
TEST(QueryMeanWhere, QueriesByCodec) {
    const auto ts = series(1000, 10);
    // With row 7 set to NaN, LT 100 keeps the other 9 rows, whose sum is 45 - 7 = 38. GTE 6 keeps
    // 6, 8 and 9, whose sum is 23.
    std::vector<double> with_nan = iota(10, 0);
    with_nan[7] = NaN;
    const TwoForms two;
    struct Case {
        const char *what;
        Entry e;
        int64_t t0, t1;
        double threshold;
        int cmp;
        quorl_status_t st;
        uint64_t rows;
        double value;
    } cases[] = {
        // clang-format off
        {"linear GT", {0, linear({{1, 0, 10}})}, 0, 0, 4.5, QUORL_CMP_GT, QUORL_OK, 5, 7.0},
        // From row 7 on, each row with its own model value: 7, 8, 9.
        {"window inside a segment", {0, linear({{1, 0, 10}})}, ts[7], 0, 4.5, QUORL_CMP_GT,
         QUORL_OK, 3, 8.0},
        {"window across segments", {0, linear({{1, 0, 5}, {-1, 20, 5}})}, ts[3], ts[6], 3.5,
         QUORL_CMP_GT, QUORL_OK, 3, (4 + 20 + 19) / 3.0},
        {"flat linear EQ with 1e-10", {0, linear({{0, 2, 10}})}, 0, 0, 2 + 1e-10, QUORL_CMP_EQ,
         QUORL_OK, 10, 2.0},
        {"raw EQ with 1e-10", {3, raw(std::vector<double>(10, 2.0))}, 0, 0, 2 + 1e-10,
         QUORL_CMP_EQ, QUORL_ERR_NOTFOUND, 0, 0},
        {"raw EQ exact", {3, raw(std::vector<double>(10, 2.0))}, 0, 0, 2, QUORL_CMP_EQ, QUORL_OK,
         10, 2.0},
        {"raw NaN never LT", {3, raw(with_nan)}, 0, 0, 100, QUORL_CMP_LT, QUORL_OK, 9, 38 / 9.0},
        {"raw NaN never GTE", {3, raw(with_nan)}, 0, 0, 6, QUORL_CMP_GTE, QUORL_OK, 3, 23 / 3.0},
        {"dictionary LTE", {6, dict({1, 5}, {{0, 4}, {1, 6}})}, 0, 0, 1, QUORL_CMP_LTE, QUORL_OK,
         4, 1.0},
        {"dictionary not decoding", {6, dict({1}, {{0, 4}})}, 0, 0, 0, QUORL_CMP_GT,
         QUORL_ERR_NOTFOUND, 0, 0},
        {"comparison 7", {3, raw(iota(10, 0))}, 0, 0, 4, 7, QUORL_ERR_NOTFOUND, 0, 0},
        {"no value passes", {3, raw(iota(10, 0))}, 0, 0, 9, QUORL_CMP_GT, QUORL_ERR_NOTFOUND, 0, 0},
        {"unknown codec", {5, raw(iota(10, 0))}, 0, 0, -1, QUORL_CMP_GT, QUORL_ERR_NOTFOUND, 0, 0},
        // Chebyshev rows are placed as the aggregates place them: only the
        // scaled form's value at row j passes a threshold equal to it.
        {"chebyshev scaled position", {1, cheb({two.s})}, 0, 0, two.scaled(two.j), QUORL_CMP_EQ,
         QUORL_OK, 1, two.scaled(two.j)},
        // clang-format on
    };
    for (const Case &c : cases) {
        Fake f(1, 0.125);
        // A Chebyshev case needs a block exactly as long as its one segment, which is two.s.len
        // rows.
        f.add(c.e.codec == 1 ? series(1000, two.s.len) : ts, {c.e});
        f.add(series(5000, 1), {{3, raw({NaN})}});  // never passes
        quorl_result_t r = SENTINEL;
        ASSERT_EQ(quorl_core_mean_where(&f.word, "c0", c.t0, c.t1, c.threshold,
                                        static_cast<quorl_cmp_t>(c.cmp), &r),
                  c.st)
            << c.what;
        // Loads and releases must balance even when the query fails.
        EXPECT_EQ(f.releases, f.loads) << c.what;
        if (c.st != QUORL_OK) {
            EXPECT_TRUE(same_bits(r, SENTINEL)) << c.what;
            continue;
        }
        EXPECT_EQ(r.rows_scanned, c.rows) << c.what;  // qualifying rows, not rows examined
        EXPECT_DOUBLE_EQ(r.value, c.value) << c.what;
        // The reported bound is the column's error bound, 0.125, and does not grow with the number
        // of qualifying rows.
        EXPECT_EQ(r.error_bound, 0.125) << c.what;
        EXPECT_DOUBLE_EQ(r.pct_data_read, double(c.rows) * 100.0 / double(f.L.total_rows))
            << c.what;
        EXPECT_EQ(r.pct_algebraic, 100.0) << c.what;
    }
    // A block without the column is malformed here, as in the other aggregates.
    Fake f(2);
    f.add(ts, {{3, raw(iota(10, 0))}});
    quorl_result_t r = SENTINEL;
    EXPECT_EQ(quorl_core_mean_where(&f.word, "c1", 0, 0, 0, QUORL_CMP_GT, &r), QUORL_ERR_FORMAT);
    EXPECT_EQ(quorl_query_mean_where(nullptr, "c0", 0, 0, 0, QUORL_CMP_GT, &r), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_core_mean_where(&f.word, "c0", 0, 0, 0, QUORL_CMP_GT, nullptr),
              QUORL_ERR_PARAM);
    // None of the three failing calls may have written into r.
    EXPECT_TRUE(same_bits(r, SENTINEL));
}

// ---- downsample ---------------------------------------------------------------------------------

// Two blocks of 500 rows, one a second apart: 1000..1499 and 1500..1999, the
// value of each row its timestamp (raw, then linear segments).
void halves(Fake &f, bool model) {
    // The second block starts at 1500, right after the first block's last row at 1499, so no
    // instant in 1000..1999 falls in a gap.
    for (int64_t start : {1000, 1500}) {
        const auto ts = series(start, 500, 1);
        if (model)
            f.add(ts, {{0, linear({{1, double(start), 200}, {1, double(start + 200), 300}})}});
        else
            f.add(ts, {{3, raw(iota(500, double(start)))}});
    }
}

// Instants are t0 + span * i / (n - 1), truncated. Over the whole file the span is 999, so i = 1
// gives 1099.9, which becomes 1099, and the last instant is 1999. With n = 1 the only instant is
// t0.
TEST(QueryDownsample, InstantsAndTheirRows) {
    struct Case {
        const char *what;
        int64_t t0, t1;
        std::vector<int64_t> instants;
    } cases[] = {
        {"whole file, 11 buckets",
         0,
         0,
         {1000, 1099, 1199, 1299, 1399, 1499, 1599, 1699, 1799, 1899, 1999}},
        {"from 1500", 1500, 0, {1500, 1549, 1599, 1649, 1699, 1749, 1799, 1849, 1899, 1949, 1999}},
        {"one bucket", 1234, 0, {1234}},
    };
    // Raw and linear payloads must put each instant on the same row.
    for (bool model : {false, true})
        for (const Case &c : cases) {
            Fake f(1);
            halves(f, model);
            const uint32_t n = uint32_t(c.instants.size());
            std::vector<double> v(n, -1);
            std::vector<int64_t> t(n, -1);
            ASSERT_EQ(quorl_core_downsample(&f.word, "c0", c.t0, c.t1, n, v.data(), t.data()),
                      QUORL_OK)
                << c.what;
            EXPECT_EQ(t, c.instants) << c.what;
            for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(v[i], double(t[i])) << c.what << " " << i;
            EXPECT_EQ(f.releases, f.loads) << c.what;
        }
    // Without timestamps only the values are written.
    Fake f(1);
    halves(f, false);
    std::vector<double> v(3);
    // Three instants over 1000..1999 are 1000, 1499 (from 1499.5) and 1999.
    ASSERT_EQ(quorl_core_downsample(&f.word, "c0", 0, 0, 3, v.data(), nullptr), QUORL_OK);
    EXPECT_EQ(v, (std::vector<double>{1000, 1499, 1999}));
    // t0 above t1: the instants run backwards and no block is selected.
    std::vector<int64_t> t(3);
    // With a span of -900 the instants are 1900, 1450 and 1000, and every value stays NaN.
    ASSERT_EQ(quorl_core_downsample(&f.word, "c0", 1900, 1000, 3, v.data(), t.data()), QUORL_OK);
    EXPECT_EQ(t, (std::vector<int64_t>{1900, 1450, 1000}));
    for (double x : v) EXPECT_TRUE(is_quiet_nan(x));
}

// The six instants are 1000, 1199, 1399, 1599, 1799 and 1999 (step 199.8, truncated). The first
// block covers 1000..1400 and the second 1600..1999, so 1599 falls in the 200-step hole.
TEST(QueryDownsample, GapsFailuresAndOverwrites) {
    const auto first = series(1000, 401, 1), second = series(1600, 400, 1);
    const TwoForms two;
    struct Case {
        const char *what;
        std::vector<std::vector<int64_t>> blocks;
        std::vector<Entry> entries;
        std::set<uint32_t> broken;
        std::vector<double> want;  // NaN: stays NaN
    } cases[] = {
        // clang-format off
        {"gap between blocks", {first, second}, {{3, raw(iota(401, 0))}, {3, raw(iota(400, 600))}},
         {}, {0, 199, 399, NaN, 799, 999}},
        {"block failing to load", {first, second},
         {{3, raw(iota(401, 0))}, {3, raw(iota(400, 600))}}, {0}, {NaN, NaN, NaN, NaN, 799, 999}},
        {"model payload without segments", {first, second}, {{0, Bytes{}}, {1, Bytes(20)}}, {},
         {NaN, NaN, NaN, NaN, NaN, NaN}},
        {"dictionary not decoding", {first, second},
         {{6, dict({5}, {{0, 3}})}, {6, dict({5}, {{0, 400}})}}, {}, {NaN, NaN, NaN, NaN, 5, 5}},
        {"unknown codec", {first, second}, {{5, raw(iota(401, 0))}, {3, raw(iota(400, 600))}}, {},
         {NaN, NaN, NaN, NaN, 799, 999}},
        // Later blocks overwrite what earlier ones gave the same instant.
        {"overlapping blocks", {series(1000, 1000, 1), series(1500, 500, 1)},
         {{3, raw(std::vector<double>(1000, 1.0))}, {3, raw(std::vector<double>(500, 2.0))}}, {},
         {1, 1, 1, 2, 2, 2}},
        // A block of one timestamp: every instant on it takes row 0.
        {"single timestamp", {{1000, 1000, 1000}, series(1999, 1, 1)},
         {{3, raw({7, 8, 9})}, {3, raw({4})}}, {}, {7, NaN, NaN, NaN, NaN, 4}},
        // Segments past the row fall to the last one, extrapolated.
        {"rows past the segments", {first, second},
         {{0, linear({{1, 0, 10}, {2, 100, 10}})}, {0, linear({{0.5, 0, 400}})}}, {},
         {0, 100 + 2 * 189, 100 + 2 * 389, NaN, 99.5, 199.5}},
        // clang-format on
    };
    for (const Case &c : cases) {
        Fake f(1);
        // Each block holds one column, so its entry is the single element of the block's entry
        // list.
        for (size_t b = 0; b < c.blocks.size(); ++b) f.add(c.blocks[b], {c.entries[b]});
        // broken is set after the blocks are added, so only loads fail and the index still lists
        // them.
        f.broken = c.broken;
        std::vector<double> v(6, -1);
        std::vector<int64_t> t(6);
        // Values start at -1, so any slot the query leaves unwritten would show as -1 rather than
        // NaN.
        ASSERT_EQ(quorl_core_downsample(&f.word, "c0", 1000, 1999, 6, v.data(), t.data()), QUORL_OK)
            << c.what;
        EXPECT_EQ(t, (std::vector<int64_t>{1000, 1199, 1399, 1599, 1799, 1999})) << c.what;
        for (size_t i = 0; i < 6; ++i) {
            // want uses NaN to mean "must be the exact NaN pattern"; every other slot must match
            // exactly.
            if (std::isnan(c.want[i]))
                EXPECT_TRUE(is_quiet_nan(v[i])) << c.what << " " << i << " " << v[i];
            else
                EXPECT_EQ(v[i], c.want[i]) << c.what << " " << i;
        }
        EXPECT_EQ(f.releases, f.loads) << c.what;
    }
    // Chebyshev rows are placed by 2j / (len - 1) - 1.
    Fake f(1);
    // The block has one-second steps and one segment, so instant 1000 + j lands exactly on row j.
    f.add(series(1000, two.s.len, 1), {{1, cheb({two.s})}});
    double v = 0;
    ASSERT_EQ(quorl_core_downsample(&f.word, "c0", 1000 + int64_t(two.j), 0, 1, &v, nullptr),
              QUORL_OK);
    // Downsample is expected to use the ratio position, while scan and mean_where use the scaled
    // one. The two checks together rule out the scaled value at this row.
    EXPECT_EQ(v, two.ratio(two.j));
    EXPECT_NE(v, two.scaled(two.j));
}

// Two blocks whose rows are neighbours in the series (the next begins less
// than two row steps after the last row): an instant between them takes the
// nearer row, the later on a tie, or the block inside the range when the
// other lies outside it; a gap of two steps or more is a hole and stays NaN.
TEST(QueryDownsample, InstantsBetweenNeighbouringBlocksTakeTheNearerRow) {
    // The first block holds rows 0..10 at 1000..1100, one every 10. The second holds values 20..
    // from `second` on. With the second block at 1110, instant 1105 is 5 from each neighbouring
    // row, and the tie goes to the later block. That gives five 10s and then six 20s.
    struct Case {
        const char *what;
        int64_t second, t0, t1;  // where the second block begins; the range
        std::vector<double> want;
    } cases[] = {
        // clang-format off
        {"neighbours, a row step apart", 1110, 1100, 1110, {10, 10, 10, 10, 10, 20, 20, 20, 20, 20, 20}},
        {"neighbours, a step and a half", 1115, 1100, 1115, {10, 10, 10, 10, 10, 10, 10, 10, 20, 20, 20, 20, 20, 20, 20, 20}},
        {"the next block outside the range", 1110, 1092, 1108, {9, 9, 10, 10, 10, 10, 10, 10, 10}},
        {"a hole of two steps", 1120, 1100, 1120, {10, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, 20}},
        // clang-format on
    };
    // Each case builds its own two-block source, so the second block's start can vary.
    for (const Case &c : cases) {
        Fake f(1);
        // Values equal the row number, so a 9 or 10 in `want` names the row chosen in the first
        // block.
        f.add(series(1000, 11, 10), {{3, raw(iota(11, 0))}});
        f.add(series(c.second, 10, 10), {{3, raw(iota(10, 20))}});
        std::vector<double> v(c.want.size(), -1);
        ASSERT_EQ(
            quorl_core_downsample(&f.word, "c0", c.t0, c.t1, uint32_t(v.size()), v.data(), nullptr),
            QUORL_OK)
            << c.what;
        for (size_t i = 0; i < v.size(); ++i) {
            if (std::isnan(c.want[i]))
                EXPECT_TRUE(is_quiet_nan(v[i])) << c.what << " " << i << " " << v[i];
            else
                EXPECT_EQ(v[i], c.want[i]) << c.what << " " << i;
        }
    }
}

// An empty source with an open range has nothing to place instants on, so it fails without
// writing. A closed range on the same source succeeds and fills in NaN.
TEST(QueryDownsample, ArgumentsAndExtremeTimestamps) {
    Fake f(1);
    halves(f, false);
    double v[2] = {-1, -1};
    int64_t t[2] = {-1, -1};
    EXPECT_EQ(quorl_query_downsample(nullptr, "c0", 0, 0, 2, v, t), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_core_downsample(&f.word, nullptr, 0, 0, 2, v, t), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_core_downsample(&f.word, "c0", 0, 0, 2, nullptr, t), QUORL_ERR_PARAM);
    // Zero instants is a parameter error, not an empty answer.
    EXPECT_EQ(quorl_core_downsample(&f.word, "c0", 0, 0, 0, v, t), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_core_downsample(&f.word, "zz", 0, 0, 2, v, t), QUORL_ERR_NOTFOUND);
    Fake empty(1);
    EXPECT_EQ(quorl_core_downsample(&empty.word, "c0", 0, 0, 2, v, t), QUORL_ERR_NOTFOUND);
    EXPECT_EQ(v[0], -1.0);
    EXPECT_EQ(t[0], -1);
    // A range given on both sides over a source without blocks: all NaN.
    ASSERT_EQ(quorl_core_downsample(&empty.word, "c0", 5, 9, 2, v, t), QUORL_OK);
    EXPECT_TRUE(is_quiet_nan(v[0]) && is_quiet_nan(v[1]));
    EXPECT_EQ(t[1], 9);

    // Differences wider than the signed range wrap instead of overflowing:
    // the span from INT64_MIN + 1 to INT64_MAX reads as -2, so the instants
    // step back by one from t0' and wrap round to INT64_MAX.
    Fake wide(1);
    // The block's own span, INT64_MAX - (INT64_MIN + 1), also wraps, to -2. Row positions come
    // from that same span.
    wide.add({INT64_MIN + 1, 0, INT64_MAX}, {{3, raw({1, 2, 3})}});
    double w[3];
    int64_t wt[3];
    ASSERT_EQ(quorl_core_downsample(&wide.word, "c0", 0, 0, 3, w, wt), QUORL_OK);
    EXPECT_EQ(wt[0], INT64_MIN + 1);
    EXPECT_EQ(wt[1], INT64_MIN);
    EXPECT_EQ(wt[2], INT64_MAX);  // INT64_MIN + 1 - 2, wrapped
    EXPECT_EQ(w[0], 1.0);
    // INT64_MIN is below the block's first timestamp, so no block holds it and its slot stays NaN.
    EXPECT_TRUE(is_quiet_nan(w[1]));
    EXPECT_EQ(w[2], 3.0);  // -2 / -2 of the block's span: its last row
}

// ---- scan ---------------------------------------------------------------------------------------

// Three columns over two blocks of 300 rows: c0 raw (row number), c1 linear
// (2 x row number), c2 dictionary (row number mod 2).
void three_columns(Fake &f, long keep_stream = -1, long bad_at = -1) {
    // Block b starts at 1000 + 3000 * b with 300 rows 10 apart. Block 1 therefore starts at 4000 =
    // 1000 + 10 * 300, and row r of the series always has timestamp 1000 + 10r. Passing 0 rows
    // keeps each frame's own count. Only the first block gets the cut or broken timestamp stream.
    for (int b = 0; b < 2; ++b) {
        const double base = 300.0 * b;
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        // One run per row, alternating index 0 and 1, so the dictionary value of row r is r mod 2.
        for (int i = 0; i < 300; ++i) runs.push_back({uint32_t(i % 2), 1});
        f.add(
            series(1000 + 3000 * b, 300),
            {{3, raw(iota(300, base))}, {0, linear({{2, 2 * base, 300}})}, {6, dict({0, 1}, runs)}},
            0, b == 0 ? keep_stream : -1, b == 0 ? bad_at : -1);
    }
}

// A null name list selects every column in source order. The count of 99 passed alongside it is
// not rejected, and cols reports 3.
TEST(QueryScan, RowMajorInTheRequestedOrder) {
    Fake f(3);
    three_columns(f);
    std::vector<double> v(600 * 3, -1);
    std::vector<int64_t> t(600, -1);
    uint32_t rows = 0, cols = 0;
    ASSERT_EQ(quorl_core_scan(&f.word, nullptr, 99, 0, 0, v.data(), t.data(), 600, &rows, &cols),
              QUORL_OK);
    EXPECT_EQ(rows, 600u);
    EXPECT_EQ(cols, 3u);
    for (uint32_t r = 0; r < 600; ++r) {
        ASSERT_EQ(v[3 * r], double(r));
        ASSERT_EQ(v[3 * r + 1], 2.0 * r);
        ASSERT_EQ(v[3 * r + 2], double(r % 2));
        ASSERT_EQ(t[r], 1000 + 10 * int64_t(r)) << r;
    }
    // c2, then c0 twice, bounded to rows 295..304 (across the block edge).
    const char *names[] = {"c2", "c0", "c0"};
    std::vector<double> w(30, -1);
    ASSERT_EQ(quorl_core_scan(&f.word, names, 3, 1000 + 10 * 295, 4000 + 10 * 4, w.data(), nullptr,
                              100, &rows, &cols),
              QUORL_OK);
    EXPECT_EQ(rows, 10u);
    for (uint32_t r = 0; r < 10; ++r) {
        EXPECT_EQ(w[3 * r], double((295 + r) % 2));
        EXPECT_EQ(w[3 * r + 1], double(295 + r));
        EXPECT_EQ(w[3 * r + 2], double(295 + r));
    }
}

// The capacity counts rows, not values, and filling it ends the walk over blocks.
TEST(QueryScan, CapacityCutsAndStopsLoading) {
    Fake f(3);
    three_columns(f);
    std::vector<double> v(100, -1);
    std::vector<int64_t> t(100, -1);
    uint32_t rows = 0, cols = 0;
    const char *c1[] = {"c1"};
    ASSERT_EQ(quorl_core_scan(&f.word, c1, 1, 0, 0, v.data(), t.data(), 100, &rows, &cols),
              QUORL_OK);
    EXPECT_EQ(rows, 100u);
    EXPECT_EQ(v, iota(100, 0, 2));
    EXPECT_EQ(t, series(1000, 100));
    // The first block alone gives 300 rows, more than the 100 requested, so the walk stops without
    // loading the second.
    EXPECT_EQ(f.loads, 1);  // the second block is never loaded
    EXPECT_EQ(f.releases, 1);
    // Exactly the first block: the walk stops before the second.
    std::vector<double> w(300);
    // A null cols pointer is accepted. f.loads is cumulative, so the expected 2 means this call
    // loaded exactly one block.
    ASSERT_EQ(quorl_core_scan(&f.word, c1, 1, 0, 0, w.data(), nullptr, 300, &rows, nullptr),
              QUORL_OK);
    EXPECT_EQ(rows, 300u);
    EXPECT_EQ(f.loads, 2);
}

TEST(QueryScan, EmptyRangesMissingColumnsAndArguments) {
    Fake f(3);
    three_columns(f);
    std::vector<double> v(64 * 10, -1);
    uint32_t rows = 9, cols = 9;
    // Between the blocks: no row.
    ASSERT_EQ(quorl_core_scan(&f.word, nullptr, 0, 3995, 3999, v.data(), nullptr, 10, &rows, &cols),
              QUORL_ERR_NOTFOUND);
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(cols, 3u);

    const char *many[65];
    for (auto &n : many) n = "c0";
    const char *names[] = {"c0", "zz"};
    struct Case {
        const char *what;
        const char *const *columns;
        uint32_t num;
        double *values;
        uint32_t capacity;
        quorl_status_t st;
        // cols starts at 9, so 9 in a case means the call left it unwritten. Only the zero-count
        // name list writes 0 there.
        uint32_t cols;  // 9: left unwritten
    } cases[] = {
        {"65 names", many, 65, v.data(), 10, QUORL_ERR_PARAM, 9},
        {"no name", names, 0, v.data(), 10, QUORL_ERR_PARAM, 0},
        {"unknown name", names, 2, v.data(), 10, QUORL_ERR_NOTFOUND, 9},
        {"no values", nullptr, 0, nullptr, 10, QUORL_ERR_PARAM, 9},
        {"capacity 0", nullptr, 0, v.data(), 0, QUORL_ERR_PARAM, 9},
    };
    for (const Case &c : cases) {
        rows = 9, cols = 9;
        std::fill(v.begin(), v.end(), -1);
        EXPECT_EQ(quorl_core_scan(&f.word, c.columns, c.num, 0, 0, c.values, nullptr, c.capacity,
                                  &rows, &cols),
                  c.st)
            << c.what;
        EXPECT_EQ(rows, 9u) << c.what;
        EXPECT_EQ(cols, c.cols) << c.what;
        EXPECT_EQ(v[0], -1.0) << c.what;
    }
    // None of the rejected calls may have loaded a block.
    EXPECT_EQ(f.loads, 0);
    EXPECT_EQ(quorl_query_scan(nullptr, nullptr, 0, 0, 0, v.data(), nullptr, 10, &rows, &cols),
              QUORL_ERR_PARAM);
    // 64 names are fine.
    ASSERT_EQ(quorl_core_scan(&f.word, many, 64, 0, 0, v.data(), nullptr, 10, &rows, &cols),
              QUORL_OK);
    EXPECT_EQ(cols, 64u);
    EXPECT_EQ(v[64 * 9 + 63], 9.0);

    // A block lacking a column, and one failing to load.
    Fake g(2);
    g.add(series(1000, 3), {{3, raw({1, 2, 3})}});
    g.add(series(2000, 3), {{3, raw({4, 5, 6})}, {3, raw({7, 8, 9})}});
    g.add(series(3000, 3), {{3, raw({0, 0, 0})}, {3, raw({0, 0, 0})}});
    g.broken = {2};
    std::vector<double> w(18, -1);
    ASSERT_EQ(quorl_core_scan(&g.word, nullptr, 0, 0, 0, w.data(), nullptr, 9, &rows, &cols),
              QUORL_OK);
    EXPECT_EQ(rows, 6u);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(w[2 * r], 1.0 + r);
        EXPECT_TRUE(is_quiet_nan(w[2 * r + 1]));
        EXPECT_EQ(w[6 + 2 * r], 4.0 + r);
        EXPECT_EQ(w[6 + 2 * r + 1], 7.0 + r);
    }
}

// Expects a stream cut short to keep the rows it still decodes, and a malformed varint to drop
// every row of that block, even though it sits at the same offset.
TEST(QueryScan, OnlyRowsWhoseTimestampsDecodeAreEmitted) {
    // The first block's stream keeps 8 + 99 bytes (rows 0..99), or breaks at
    // row 100; the second block is whole.
    for (bool broken : {false, true}) {
        Fake f(3);
        if (broken)
            three_columns(f, -1, 8 + 99);
        else
            three_columns(f, 8 + 99);
        std::vector<double> v(600);
        std::vector<int64_t> t(600, -1);
        uint32_t rows = 0;
        const char *c0[] = {"c0"};
        ASSERT_EQ(quorl_core_scan(&f.word, c0, 1, 0, 0, v.data(), t.data(), 600, &rows, nullptr),
                  QUORL_OK);
        // Row r of the output maps back to series row r within the first block's surviving rows,
        // then continues at row 300 onward.
        const uint32_t first_block = broken ? 0 : 100;
        ASSERT_EQ(rows, first_block + 300) << broken;
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t row = r < first_block ? r : 300 + (r - first_block);
            EXPECT_EQ(v[r], double(row)) << r;
            EXPECT_EQ(t[r], 1000 + 10 * int64_t(row)) << r;
        }
        // Without timestamps asked for, every row is taken.
        ASSERT_EQ(quorl_core_scan(&f.word, c0, 1, 0, 0, v.data(), nullptr, 600, &rows, nullptr),
                  QUORL_OK);
        EXPECT_EQ(rows, 600u);
    }
}

TEST(QueryScan, ModelRowsAndPositions) {
    const TwoForms two;
    Fake f(2);
    // c0: a Chebyshev segment; c1: linear segments covering fewer rows than the block.
    const uint32_t n = two.s.len;
    // The linear segment covers n - 2 rows, leaving the last two rows of c1 without a segment.
    f.add(series(1000, n), {{1, cheb({two.s})}, {0, linear({{1, 5, uint16_t(n - 2)}})}});
    std::vector<double> v(2 * n);
    uint32_t rows = 0;
    ASSERT_EQ(quorl_core_scan(&f.word, nullptr, 0, 0, 0, v.data(), nullptr, n, &rows, nullptr),
              QUORL_OK);
    ASSERT_EQ(rows, n);
    // Scan places Chebyshev rows by the scaled position; the check at row j rules out the ratio
    // form.
    for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(v[2 * k], two.scaled(k)) << k;
    EXPECT_NE(v[2 * two.j], two.ratio(two.j));
    for (uint32_t k = 0; k + 2 < n; ++k) EXPECT_EQ(v[2 * k + 1], 5.0 + k);
    // Rows past the last segment are NaN in a scan, whereas downsample extrapolates the last
    // segment to them.
    EXPECT_TRUE(is_quiet_nan(v[2 * (n - 2) + 1]) && is_quiet_nan(v[2 * (n - 1) + 1]));
}

// ---- value-at -----------------------------------------------------------------------------------

TEST(QueryValueAt, RowsBoundsAndMissingColumns) {
    const TwoForms two;
    Fake f(4, 0.25);
    // Block 0 fails to load; block 1 has all four columns; block 2 lacks c3.
    f.add(series(100, 5), {{3, raw({9, 9, 9, 9, 9})}});
    const uint32_t n = two.s.len;
    f.add(series(1000, n), {{3, raw(iota(n, 0))},
                            {0, linear({{2, 1, uint16_t(n)}})},
                            {6, dict({4}, {{0, n}})},
                            {1, cheb({two.s})}});
    // c0 is a 3-byte decimal payload and c2 a 1-byte quant8 payload, and neither decodes. c1's
    // segment covers only 2 of the 5 rows.
    f.add(series(5000, 5), {{7, Bytes(3)}, {0, linear({{1, 0, 2}})}, {8, Bytes(1)}});
    f.broken = {0};
    const char *all[] = {"c0", "c1", "c2", "c3"};
    struct Case {
        const char *what;
        int64_t ts;
        quorl_status_t st;
        std::vector<double> values, bounds;
    } cases[] = {
        // clang-format off
        {"exact timestamp", 1000 + 10 * int64_t(two.j), QUORL_OK,
         {double(two.j), 2.0 * two.j + 1, 4, two.ratio(two.j)}, {0, 0.25, 0, 0.25}},
        {"ts 0: first row of the first block that loads", 0, QUORL_OK, {0, 1, 4, two.ratio(0)},
         {0, 0.25, 0, 0.25}},
        {"between rows", 1005, QUORL_ERR_NOTFOUND, {}, {}},
        {"in a failing block", 120, QUORL_ERR_NOTFOUND, {}, {}},
        // Decimal and quant8 payloads that do not decode, a row past the
        // segments, a column the block lacks. The source's columns are not
        // exact, so a decimal block is within the column's bound.
        {"malformed and missing", 5030, QUORL_OK, {NaN, NaN, NaN, NaN}, {0.25, 0.25, 0.25, -1}},
        // clang-format on
    };
    for (const Case &c : cases) {
        double v[4] = {-9, -9, -9, -9}, b[4] = {-9, -9, -9, -9};
        uint32_t cols = 0;
        // cols is written as 4 even when the lookup fails.
        ASSERT_EQ(quorl_core_value_at(&f.word, all, 4, c.ts, v, b, &cols), c.st) << c.what;
        EXPECT_EQ(cols, 4u) << c.what;
        EXPECT_EQ(f.releases, f.loads) << c.what;
        for (int i = 0; i < 4; ++i) {
            // A failed lookup leaves every value and bound at its -9 start.
            if (c.st != QUORL_OK) {
                EXPECT_EQ(v[i], -9.0) << c.what;
                EXPECT_EQ(b[i], -9.0) << c.what;
                continue;
            }
            if (std::isnan(c.values[i]))
                EXPECT_TRUE(is_quiet_nan(v[i])) << c.what << " " << i;
            else
                EXPECT_EQ(v[i], c.values[i]) << c.what << " " << i;
            EXPECT_EQ(b[i], c.bounds[i]) << c.what << " " << i;
        }
    }
    // Column selection as in scan; error bounds are optional.
    double v[2];
    uint32_t cols = 9;
    const char *two_names[] = {"c1", "c0"};
    // 1010 is row 1 of block 1, so c1 = 2 * 1 + 1 = 3 and c0 = 1. Results follow the requested
    // order.
    ASSERT_EQ(quorl_core_value_at(&f.word, two_names, 2, 1010, v, nullptr, &cols), QUORL_OK);
    EXPECT_EQ(v[0], 3.0);
    EXPECT_EQ(v[1], 1.0);
    const char *bad[] = {"zz"};
    cols = 9;
    EXPECT_EQ(quorl_core_value_at(&f.word, bad, 1, 0, v, nullptr, &cols), QUORL_ERR_NOTFOUND);
    EXPECT_EQ(cols, 9u);
    // A count over 64 is rejected before the names are read, even though the array holds one name.
    EXPECT_EQ(quorl_core_value_at(&f.word, bad, 65, 0, v, nullptr, &cols), QUORL_ERR_PARAM);
    // A zero count with a name list is rejected, but it writes 0 into cols.
    EXPECT_EQ(quorl_core_value_at(&f.word, bad, 0, 0, v, nullptr, &cols), QUORL_ERR_PARAM);
    EXPECT_EQ(cols, 0u);
    EXPECT_EQ(quorl_core_value_at(&f.word, nullptr, 0, 0, nullptr, nullptr, &cols),
              QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_query_value_at(nullptr, nullptr, 0, 0, v, nullptr, &cols), QUORL_ERR_PARAM);
}

// ---- a file with every codec, against the values written ----------------------------------------

struct CodecFile {
    Table t;
    std::string path;
    // Per-column tolerances taken from every_codec_options: the 0.01 default and the per-column
    // overrides. The skipped column keeps the default.
    double bound[7];
    CodecFile() {
        // 3 * 4096 + 1000 rows; later checks find row i's block as i / 4096.
        t = every_codec_table(99, 3 * 4096 + 1000);
        const quorl_opts_t o = every_codec_options();
        path = write_table(t, "codecs.qrl", &o);
        const double b[7] = {0.01, 0.001, 0.01, 0.001, 0.1, 0.01, 0.01};
        std::copy(b, b + 7, bound);
    }
    // 0 means an open end, as it does for the queries, so the reference rows match what a query
    // should cover.
    std::vector<double> rows_in(size_t c, int64_t t0, int64_t t1) const {
        std::vector<double> out;
        for (size_t i = 0; i < t.ts.size(); ++i)
            if ((t0 == 0 || t.ts[i] >= t0) && (t1 == 0 || t.ts[i] <= t1))
                out.push_back(t.cols[c][i]);
        return out;
    }
};

// Built once per process, so the three tests below share one written file.
const CodecFile &codec_file() {
    static const CodecFile f;
    return f;
}

TEST(QueryCrossCheck, VarianceMeanWhereScanAndValueAtAgreeWithTheValuesWritten) {
    const CodecFile &cf = codec_file();
    Reader rd(cf.path);
    const uint32_t blocks = rd.loader()->num_blocks;
    std::set<int> codecs;
    for (uint32_t b = 0; b < blocks; ++b)
        for (uint32_t c = 0; c < 7; ++c) codecs.insert(rd.codec(b, c));
    // Blocks must between them use all seven codec numbers the writer can choose here.
    ASSERT_EQ(codecs, (std::set<int>{0, 1, 3, 6, 7, 8, 9}));

    std::mt19937_64 g(4242);
    const int64_t lo = cf.t.ts.front() - 50, hi = cf.t.ts.back() + 50;
    // Picks timestamps up to 50 beyond either end of the data, so some ranges miss every row and
    // others are clipped.
    auto pick = [&]() { return lo + int64_t(g() % uint64_t(hi - lo)); };
    int variances = 0;
    for (int trial = 0; trial < 60; ++trial) {
        int64_t t0 = pick(), t1 = pick();
        if (t0 > t1) std::swap(t0, t1);
        // Every sixth trial opens the start and the next opens the end. Trial 2 opens both, since
        // 2 % 6 matches neither earlier rule.
        if (trial % 6 == 0) t0 = 0;
        if (trial % 6 == 1) t1 = 0;
        if (trial == 2) t0 = t1 = 0;
        for (uint32_t c = 0; c < 7; ++c) {
            const std::string what =
                cf.t.names[c] + " [" + std::to_string(t0) + ", " + std::to_string(t1) + "]";
            const std::vector<double> in = cf.rows_in(c, t0, t1);
            const double e = cf.bound[c];

            // Variance, within its bound in squared units.
            quorl_result_t r{};
            const quorl_status_t vs = quorl_query_variance(rd.r, cf.t.names[c].c_str(), t0, t1, &r);
            // A range holding no written rows must be NOTFOUND, not a zero variance.
            ASSERT_EQ(vs, in.empty() ? QUORL_ERR_NOTFOUND : QUORL_OK) << what;
            if (!in.empty()) {
                EXPECT_EQ(r.rows_scanned, in.size()) << what;
                EXPECT_EQ(r.error_bound, 2 * e * std::sqrt(r.value) + 3 * e * e) << what;
                const double ref = pop_variance(in);
                // The bound is in squared units; 1e-9 * ref allows for rounding in large
                // variances.
                EXPECT_NEAR(r.value, ref, r.error_bound + 1e-9 * ref) << what;
                ++variances;
            }

            // Conditional mean, each comparison, against the values written:
            // rows farther than e from the threshold decide the same way.
            const double thr = in.empty() ? 0.0 : in[g() % in.size()];
            for (int cmp = 0; cmp <= 4; ++cmp) {
                auto pass = [&](double v, double t) {
                    switch (cmp) {
                        case QUORL_CMP_GT: return v > t;
                        case QUORL_CMP_GTE: return v >= t;
                        case QUORL_CMP_LT: return v < t;
                        case QUORL_CMP_LTE: return v <= t;
                        default: return v == t;
                    }
                };
                // A value within e of the threshold may be decoded to either side of it, so it is
                // counted as maybe. Any other value decides the same way as the written value and
                // counts as sure when it passes.
                uint64_t sure = 0, maybe = 0;
                for (double v : in) {
                    const bool near = std::fabs(v - thr) <= e * (1 + 1e-9);
                    if (near)
                        ++maybe;
                    else if (pass(v, thr))
                        ++sure;
                }
                r = {};
                const quorl_status_t st = quorl_query_mean_where(
                    rd.r, cf.t.names[c].c_str(), t0, t1, thr, static_cast<quorl_cmp_t>(cmp), &r);
                // NOTFOUND is acceptable only when no row passes for certain.
                if (st == QUORL_ERR_NOTFOUND) {
                    EXPECT_EQ(sure, 0u) << what << " cmp " << cmp;
                    continue;
                }
                ASSERT_EQ(st, QUORL_OK) << what << " cmp " << cmp;
                // The query's count must lie between the sure rows and the sure rows plus every
                // near one.
                EXPECT_GE(r.rows_scanned, sure) << what << " cmp " << cmp;
                EXPECT_LE(r.rows_scanned, sure + maybe) << what << " cmp " << cmp;
                // The sum: the sure rows' values, each within e, and x rows
                // from the near ones, each within 2e of the threshold.
                long double s_sure = 0;
                for (double v : in)
                    if (std::fabs(v - thr) > e * (1 + 1e-9) && pass(v, thr)) s_sure += v;
                // x is how many near rows the query took. Each of them is within e of the
                // threshold in decoded form and within 2e of the written value, which gives the
                // slack.
                const double x = double(r.rows_scanned - sure);
                const double total = r.value * double(r.rows_scanned);
                const double slack = e * (double(sure) + 2 * x) +
                                     1e-9 * (std::fabs(double(s_sure)) + std::fabs(x * thr) + 1);
                EXPECT_NEAR(total, double(s_sure) + x * thr, slack) << what << " cmp " << cmp;
            }
        }

        // Scan of every column, then value-at on some of its rows.
        std::vector<size_t> rows;
        for (size_t i = 0; i < cf.t.ts.size(); ++i)
            if ((t0 == 0 || cf.t.ts[i] >= t0) && (t1 == 0 || cf.t.ts[i] <= t1)) rows.push_back(i);
        const uint32_t cap = 5000;
        std::vector<double> v(size_t(cap) * 7);
        std::vector<int64_t> ts(cap);
        uint32_t got = 0, cols = 0;
        const quorl_status_t st =
            quorl_query_scan(rd.r, nullptr, 0, t0, t1, v.data(), ts.data(), cap, &got, &cols);
        ASSERT_EQ(st, rows.empty() ? QUORL_ERR_NOTFOUND : QUORL_OK);
        // Ranges longer than 5000 rows are cut to the capacity, and the rows kept are the first
        // ones.
        ASSERT_EQ(got, std::min<size_t>(rows.size(), cap));
        for (uint32_t r = 0; r < got; ++r) {
            ASSERT_EQ(ts[r], cf.t.ts[rows[r]]) << r;
            for (uint32_t c = 0; c < 7; ++c)
                ASSERT_NEAR(v[7 * r + c], cf.t.cols[c][rows[r]], cf.bound[c] * (1 + 1e-9))
                    << cf.t.names[c] << " row " << rows[r];
        }
        for (int k = 0; k < 5 && !rows.empty(); ++k) {
            size_t i = rows[g() % rows.size()];
            while (i > 0 && cf.t.ts[i - 1] == cf.t.ts[i]) --i;  // the first row of that timestamp
            double at[7], bounds[7];
            ASSERT_EQ(quorl_query_value_at(rd.r, nullptr, 0, cf.t.ts[i], at, bounds, &cols),
                      QUORL_OK);
            // The block of row i is found by dividing by the writer's 4096 rows per block.
            for (uint32_t c = 0; c < 7; ++c) {
                const int codec = rd.codec(uint32_t(i / 4096), c);
                // Decimals of a lossy column passed the tolerant test only:
                // they report the column's bound.
                const bool exact = codec == 3 || codec == 6;
                EXPECT_EQ(bounds[c], exact ? 0.0 : rd.loader()->col_error_bound[c]) << c;
                const double v = cf.t.cols[c][i];
                EXPECT_NEAR(at[c], v, bounds[c] * (1 + 1e-9)) << c << " row " << i;
            }
        }
    }
    // Of the 60 * 7 column trials, more than 300 must have had rows, so the checks above are not
    // mostly empty.
    EXPECT_GT(variances, 300);
}

TEST(QueryCrossCheck, DownsampleTakesTheProportionalRow) {
    const CodecFile &cf = codec_file();
    Reader rd(cf.path);
    const uint32_t n = 997;
    std::vector<double> v(n);
    std::vector<int64_t> ts(n);
    for (uint32_t c = 0; c < 7; ++c) {
        ASSERT_EQ(quorl_query_downsample(rd.r, cf.t.names[c].c_str(), 0, 0, n, v.data(), ts.data()),
                  QUORL_OK);
        EXPECT_EQ(ts.front(), cf.t.ts.front());
        EXPECT_EQ(ts.back(), cf.t.ts.back());
        // Later blocks overwrite earlier ones at the same instant, so the expected block is the
        // last one whose timestamp range holds the instant.
        for (uint32_t i = 0; i < n; ++i) {
            // The last block holding the instant gives the row at its proportion.
            int found = -1;
            for (uint32_t b = 0; b < rd.loader()->num_blocks; ++b) {
                const quorl_block_ref_t ref = rd.ref(b);
                if (ts[i] >= ref.ts_min && ts[i] <= ref.ts_max) found = int(b);
            }
            if (found < 0) {
                EXPECT_TRUE(is_quiet_nan(v[i])) << i;
                continue;
            }
            const quorl_block_ref_t ref = rd.ref(uint32_t(found));
            const double f = double(ts[i] - ref.ts_min) / double(ref.ts_max - ref.ts_min);
            // trunc(x + 0.5) rounds half up for these non-negative positions. Example: f = 0.5
            // over 4096 rows gives 2047.5, so row 2048 of that block.
            const size_t row = size_t(found) * 4096 + size_t(std::trunc((ref.rows - 1) * f + 0.5));
            EXPECT_NEAR(v[i], cf.t.cols[c][row], cf.bound[c] * (1 + 1e-9)) << c << " " << i;
        }
    }
    // A block failing its CRC is skipped: its instants stay NaN, the call succeeds.
    const std::string copy = temp_path("codecs_damaged.qrl");
    fs::copy_file(cf.path, copy, fs::copy_options::overwrite_existing);
    {
        Reader tmp(copy);
        damage_block(copy, tmp, 1);
    }
    Reader bad(copy);
    const quorl_block_ref_t ref = bad.ref(1);
    ASSERT_EQ(quorl_query_downsample(bad.r, "skipped", 0, 0, n, v.data(), ts.data()), QUORL_OK);
    int nans = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Within block 1's range, an instant is still filled if block 0 or block 2 covers it. Only
        // instants between them must stay NaN.
        const bool inside = ts[i] > bad.ref(0).ts_max && ts[i] < bad.ref(2).ts_min;
        if (ts[i] >= ref.ts_min && ts[i] <= ref.ts_max) {
            EXPECT_EQ(is_quiet_nan(v[i]), inside) << i;
        }
        nans += is_quiet_nan(v[i]);
    }
    EXPECT_GT(nans, 100);
}

// ---- allocation failures ------------------------------------------------------------------------

TEST(QueryMemory, AFailedAllocationEndsEveryNewQueryWithMemory) {
    const CodecFile &cf = codec_file();
    Reader rd(cf.path);
    // Per the fixture, loads now copy each block, so every load allocates and can be made to fail.
    rd.read_copies();
    auto src = quorl_reader_source(rd.r);
    const int64_t t0 = cf.t.ts[100], t1 = cf.t.ts[9000];
    // Room for 9000 rows of all 7 columns, more than rows 100..9000 can hold.
    std::vector<double> scanned(7 * 9000);
    // Each query writes into one buffer of words; `kept` leading words are
    // what a failed query must leave as they were (its record or counts),
    // and `before` the allocations made before it writes anything at all.
    struct Case {
        const char *what;
        size_t words, kept;
        long before;
        std::function<quorl_status_t(uint64_t *)> run;
    } cases[] = {
        {"variance, raw", 5, 5, -1,
         [&](uint64_t *o) {
             return quorl_core_variance(src, "skipped", t0, t1,
                                        reinterpret_cast<quorl_result_t *>(o));
         }},
        {"variance, dictionary", 5, 5, -1,
         [&](uint64_t *o) {
             return quorl_core_variance(src, "levels", t0, 0,
                                        reinterpret_cast<quorl_result_t *>(o));
         }},
        {"mean_where, decimal", 5, 5, -1,
         [&](uint64_t *o) {
             return quorl_core_mean_where(src, "prices", t0, t1, 120.0, QUORL_CMP_GT,
                                          reinterpret_cast<quorl_result_t *>(o));
         }},
        {"value-at", 15, 15, -1,
         [&](uint64_t *o) {
             return quorl_core_value_at(
                 src, nullptr, 0, cf.t.ts[5000], reinterpret_cast<double *>(o),
                 reinterpret_cast<double *>(o + 7), reinterpret_cast<uint32_t *>(o + 14));
         }},
        {"scan", 1, 1, -1,
         [&](uint64_t *o) {
             return quorl_core_scan(src, nullptr, 0, t0, t1, scanned.data(), nullptr, 9000,
                                    reinterpret_cast<uint32_t *>(o),
                                    reinterpret_cast<uint32_t *>(o) + 1);
         }},
        {"downsample", 50, 50, 2,
         [&](uint64_t *o) {
             return quorl_core_downsample(src, "noise16", 0, 0, 50, reinterpret_cast<double *>(o),
                                          nullptr);
         }},
    };
    // A fill pattern: any word still holding it was not written by the query.
    constexpr uint64_t UNTOUCHED = 0xEEEEEEEEEEEEEEEEull;
    for (const Case &c : cases) {
        std::vector<uint64_t> good(c.words, UNTOUCHED);
        // The answer with no forced failure, which every later run that fails nothing must
        // reproduce word for word.
        ASSERT_EQ(c.run(good.data()), QUORL_OK) << c.what;
        // The Nth allocation fails once; every later one succeeds, so a query
        // that swallowed the failure would come back with another answer.
        for (long k = 0;; ++k) {
            std::vector<uint64_t> out(c.words, UNTOUCHED);
            quorl_test_fail_alloc_after(k, false);
            const quorl_status_t st = c.run(out.data());
            // The allocation count passing k means allocation k was reached and made to fail.
            // Otherwise the query needed at most k allocations, and the loop has tried every one
            // of them.
            const bool failed = quorl_test_alloc_count() > static_cast<unsigned long>(k);
            quorl_test_fail_alloc_after(-1, false);
            if (!failed) {
                ASSERT_EQ(st, QUORL_OK) << c.what;
                EXPECT_EQ(out, good) << c.what;
                EXPECT_GE(k, 3) << c.what;  // scratch and at least two block loads
                break;
            }
            ASSERT_EQ(st, QUORL_ERR_MEMORY) << c.what << " allocation " << k;
            // Once a query may have begun writing (allocation `before` onward), a failed run's
            // words are not checked.
            const size_t kept = c.before < 0 || k < c.before ? c.kept : 0;
            for (size_t w = 0; w < kept; ++w) EXPECT_EQ(out[w], UNTOUCHED) << c.what << " " << k;
        }
    }
}

}  // namespace
