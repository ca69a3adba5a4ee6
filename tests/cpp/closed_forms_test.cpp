// The codec registry's closed forms for queries not in row order: a dictionary
// block's moments from its entries' row counts, and a Chebyshev window's
// extremes from the cubic's critical rows. Each is checked against what the
// row-order path gives over the same rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "query/query.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

std::vector<uint8_t> dict_payload(const std::vector<double> &v) {
    std::vector<uint8_t> out(16 * v.size() + 600);
    size_t len = 0;
    EXPECT_EQ(quorl_dict_encode(v.data(), v.size(), out.data(), out.size(), &len), QUORL_OK);
    out.resize(len);
    return out;
}

// Welford's update over rows w of v, as the row-order variance takes them.
quorl_moments_t rows_moments(const std::vector<double> &v, const quorl_rows_t &w) {
    quorl_moments_t m;
    quorl_moments_add_all(&m, v.data() + w.first, w.count());
    return m;
}

// Random dictionary blocks (runs of a few distinct values, some far from
// zero beside their spread) over random windows: the same count, and a mean
// and variance agreeing with Welford's over the rows to its rounding and
// with a long double two-pass answer to the closed form's.
TEST(ClosedForms, DictionaryMomentsAgreeWithTheRows) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(QUORL_CODEC_DICT);
    ASSERT_TRUE(ops && ops->moments_closed);
    std::mt19937_64 rng(7);
    struct shape {
        double offset, spread;
        uint32_t distinct, rows;
    };
    const shape shapes[] = {{0.0, 1.0, 1, 1},     {0.0, 1.0, 1, 4096}, {0.0, 100.0, 64, 4096},
                            {1e9, 1e-3, 5, 4096}, {-3.5, 0.25, 8, 37}, {1e15, 1.0, 3, 2000}};
    for (const shape &sh : shapes) {
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(testing::Message() << "offset " << sh.offset << " distinct " << sh.distinct
                                            << " trial " << trial);
            std::vector<double> levels(sh.distinct);
            for (double &x : levels)
                x = sh.offset + sh.spread * double(int64_t(rng() % 2001) - 1000) / 1000.0;
            std::vector<double> v;
            while (v.size() < sh.rows) {
                const double x = levels[rng() % levels.size()];
                for (uint64_t k = 1 + rng() % 40; k > 0 && v.size() < sh.rows; --k) v.push_back(x);
            }
            const std::vector<uint8_t> p = dict_payload(v);
            uint32_t a = uint32_t(rng() % sh.rows), b = uint32_t(rng() % sh.rows);
            if (a > b) std::swap(a, b);
            for (const quorl_rows_t w : {quorl_rows_all(sh.rows), quorl_rows_t{a, b, false}}) {
                const quorl_moments_t want = rows_moments(v, w);
                quorl_moments_t got;
                ASSERT_TRUE(ops->moments_closed(bytes_view(p), sh.rows, w, &got));
                EXPECT_EQ(got.n, want.n);
                const double scale = std::fabs(sh.offset) + sh.spread;
                // Welford's mean drifts by an ulp of the values a row; the
                // closed form's is held to a two-pass mean in long double.
                long double ref = 0.0L;
                for (uint32_t i = w.first; i <= w.end; ++i) ref += v[i];
                ref /= static_cast<long double>(w.count());
                EXPECT_NEAR(got.mean, double(ref), 2e-16 * scale);
                EXPECT_NEAR(got.mean, want.mean, 1e-13 * scale);
                // Welford's own rounding over 4096 rows far from zero is the
                // larger part of this tolerance; the closed form is held to a
                // two-pass variance in long double much more tightly.
                const double vw = want.m2 / double(want.n), vg = got.m2 / double(got.n);
                EXPECT_NEAR(vg, vw, 1e-9 * vw + 1e-22 * scale * scale);
                long double ref2 = 0.0L;
                for (uint32_t i = w.first; i <= w.end; ++i) ref2 += (v[i] - ref) * (v[i] - ref);
                const double vr = double(ref2 / static_cast<long double>(w.count()));
                EXPECT_NEAR(vg, vr, 1e-12 * vr + 1e-26 * scale * scale);
                EXPECT_GE(got.m2, 0.0);
            }
        }
    }
}

// Special values follow numpy's variance: any NaN or infinity gives NaN;
// a window missing them is unaffected.
TEST(ClosedForms, DictionaryMomentsOfSpecialValues) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(QUORL_CODEC_DICT);
    struct row {
        std::vector<double> v;
        quorl_rows_t w;
        bool nan;
    };
    const row rows[] = {
        {{1.0, 1.0, NaN, 2.0}, {0, 3, false}, true},
        {{1.0, 1.0, NaN, 2.0}, {0, 1, false}, false},
        {{1.0, Inf, Inf, 2.0}, {0, 3, false}, true},
        {{-Inf, Inf}, {0, 1, false}, true},
        {{Inf}, {0, 0, false}, true},
        {{3.0, -0.0, 0.0, 3.0}, {0, 3, false}, false},
    };
    for (const row &r : rows) {
        const std::vector<uint8_t> p = dict_payload(r.v);
        quorl_moments_t got;
        ASSERT_TRUE(ops->moments_closed(bytes_view(p), uint32_t(r.v.size()), r.w, &got));
        const quorl_moments_t want = rows_moments(r.v, r.w);
        const double vg = got.m2 / double(got.n), vw = want.m2 / double(want.n);
        EXPECT_EQ(std::isnan(vg), r.nan) << vg;
        EXPECT_EQ(std::isnan(vw), r.nan) << vw;  // the row-order answer agrees
        if (!r.nan) {
            EXPECT_DOUBLE_EQ(vg, vw);
        }
    }
}

// Payloads and windows the rows could not give: nothing merged.
TEST(ClosedForms, DictionaryMomentsRefuseWhatDoesNotDecode) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(QUORL_CODEC_DICT);
    const std::vector<double> v(100, 2.5);
    const std::vector<uint8_t> p = dict_payload(v);
    struct row {
        bytes_view payload;
        uint32_t rows;
        quorl_rows_t w;
    };
    const row rows[] = {
        {bytes_view(p), 101, {0, 100, false}},                     // runs cover fewer rows
        {bytes_view(p), 100, {0, 100, false}},                     // window past the block
        {bytes_view(p), 100, {5, 4, true}},                        // empty window
        {bytes_view(p).first(p.size() - 1), 100, {0, 99, false}},  // run cut short
        {bytes_view(p).first(3), 100, {0, 99, false}},             // header cut short
        {bytes_view(p), QUORL_SCRATCH_ROWS + 1, {0, 99, false}},   // more rows than a block
    };
    for (const row &r : rows) {
        quorl_moments_t got;
        EXPECT_FALSE(ops->moments_closed(r.payload, r.rows, r.w, &got));
        EXPECT_EQ(got.n, 0u);
    }
    // Finite values whose spread overflows the sums are left to the rows.
    const std::vector<double> far = {-1.7e308, 1.7e308};
    const std::vector<uint8_t> pf = dict_payload(far);
    quorl_moments_t got;
    EXPECT_FALSE(ops->moments_closed(bytes_view(pf), 2, quorl_rows_all(2), &got));
}

std::vector<uint8_t> cheb_payload(const std::vector<quorl_cheb_seg_t> &segs) {
    std::vector<uint8_t> out(segs.size() * QUORL_CHEB_SEG_SIZE);
    for (size_t i = 0; i < segs.size(); ++i)
        quorl_cheb_seg_store(out.data() + i * QUORL_CHEB_SEG_SIZE, segs[i]);
    return out;
}

// Both extremes of window w as the row-order path finds them: every row
// evaluated and offered in order.
void rows_extremes(bytes_view p, const quorl_rows_t &w, quorl_extreme_t *lo, quorl_extreme_t *hi) {
    std::vector<double> v(w.count());
    const uint32_t got =
        quorl_codec_ops(QUORL_CODEC_CHEBYSHEV)
            ->eval(p, w.first, uint32_t(w.count()), v.data(), 1, quorl_row_pos::scaled);
    for (uint32_t i = 0; i < got; ++i) {
        lo->offer(v[i]);
        hi->offer(v[i]);
    }
}

void closed_extremes(bytes_view p, const quorl_rows_t &w, quorl_extreme_t *lo,
                     quorl_extreme_t *hi) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(QUORL_CODEC_CHEBYSHEV);
    ops->extreme_closed(p, w, lo);
    ops->extreme_closed(p, w, hi);
}

// Random cubics and degenerate ones over random windows: the critical rows
// give the rows' extremes (to the rounding of evaluation at neighbouring rows).
TEST(ClosedForms, ChebyshevWindowExtremesAgreeWithTheRows) {
    ASSERT_TRUE(quorl_codec_ops(QUORL_CODEC_CHEBYSHEV)->extreme_closed);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::vector<std::vector<quorl_cheb_seg_t>> fixed = {
        {{{5.0, 0.0, 0.0, 0.0}, 1}},     // one row
        {{{5.0, 1.0, 0.0, 0.0}, 2}},     // two rows
        {{{2.0, 0.0, 0.0, 0.0}, 4096}},  // flat
        {{{0.0, 3.0, 0.0, 1.0}, 4096}},  // c1 = 3 c3: double root at 0
        {{{0.0, 0.0, 1.0, 0.0}, 4095}},  // parabola, minimum at the middle
        {{{0.0, 0.1, 0.0, 1.0}, 1000}, {{1.0, -1.0, 0.5, 0.0}, 3096}},
        {{{1e300, 1e300, 1e300, 1e300}, 500}},    // huge
        {{{0.0, 1e-300, -1e-300, 1e-300}, 500}},  // tiny
    };
    std::vector<std::vector<quorl_cheb_seg_t>> cases = fixed;
    for (int i = 0; i < 300; ++i) {
        std::vector<quorl_cheb_seg_t> segs;
        uint32_t left = 4096;
        while (left > 0) {
            const uint16_t len = uint16_t(1 + rng() % (rng() % 2 ? 16 : left));
            const double scale = std::pow(10.0, double(int(rng() % 13) - 6));
            segs.push_back({{scale * u(rng), scale * u(rng), scale * u(rng), scale * u(rng)},
                            uint16_t(len < left ? len : left)});
            left -= segs.back().len;
        }
        cases.push_back(segs);
    }
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(testing::Message() << "case " << c);
        const std::vector<uint8_t> bytes = cheb_payload(cases[c]);
        const bytes_view p(bytes);
        uint32_t rows = 0;
        for (const quorl_cheb_seg_t &s : cases[c]) rows += s.len;
        uint32_t a = uint32_t(rng() % rows), b = uint32_t(rng() % rows);
        if (a > b) std::swap(a, b);
        for (const quorl_rows_t w : {quorl_rows_all(rows), quorl_rows_t{a, b, false}}) {
            quorl_extreme_t lo{true}, hi{false}, want_lo{true}, want_hi{false};
            closed_extremes(p, w, &lo, &hi);
            rows_extremes(p, w, &want_lo, &want_hi);
            ASSERT_TRUE(lo.held && hi.held);
            // The model's spread over the window sets the rounding scale.
            const double tol = 1e-13 * (std::fabs(want_lo.value) + std::fabs(want_hi.value));
            EXPECT_NEAR(lo.value, want_lo.value, tol);
            EXPECT_NEAR(hi.value, want_hi.value, tol);
            EXPECT_LE(lo.value, hi.value);
        }
    }
}

// Coefficients that are not finite, or whose values are not, fall back to
// every row: the same answer as the row-order path, NaN rows passed over.
TEST(ClosedForms, ChebyshevWindowExtremesOfSpecialCoefficients) {
    const std::vector<quorl_cheb_seg_t> cases[] = {
        {{{NaN, 0.0, 0.0, 0.0}, 10}},
        {{{0.0, Inf, 0.0, 0.0}, 10}},
        {{{1.0, 0.0, 0.0, 0.0}, 10}, {{NaN, 1.0, 1.0, 1.0}, 10}},
        {{{1.7e308, 1.7e308, 1.7e308, 1.7e308}, 100}},  // values overflow
        {{{0.0, 1.0, NaN, 0.0}, 1}},
    };
    for (const auto &segs : cases) {
        const std::vector<uint8_t> bytes = cheb_payload(segs);
        const bytes_view p(bytes);
        uint32_t rows = 0;
        for (const quorl_cheb_seg_t &s : segs) rows += s.len;
        quorl_extreme_t lo{true}, hi{false}, want_lo{true}, want_hi{false};
        closed_extremes(p, quorl_rows_all(rows), &lo, &hi);
        rows_extremes(p, quorl_rows_all(rows), &want_lo, &want_hi);
        EXPECT_EQ(f64_bits(lo.value), f64_bits(want_lo.value));
        EXPECT_EQ(f64_bits(hi.value), f64_bits(want_hi.value));
    }
}

}  // namespace
