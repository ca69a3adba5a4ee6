// Piecewise model codec: segmentation, records, residual stream, evaluation and sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "codec/codec.h"

namespace {

using bytes = std::vector<uint8_t>;

// Holds the encoder's status and summary, plus both output buffers. On success the buffers are
// trimmed to the lengths the encoder reported; on failure they keep their full capacity.
struct encoded {
    quorl_status_t st;
    quorl_model_out_t out;
    bytes rec, aux;
};

// Capacities grow with the row count. Records get 34 bytes per row, the size of a cubic record,
// plus slack, so even a block of one-row segments fits; residuals get 12 bytes per row plus 8.
encoded encode(const std::vector<double> &v, double eps, uint32_t limit) {
    encoded e{};
    size_t n = v.size();
    e.rec.assign(34 * n + 42, 0);
    e.aux.assign(12 * n + 8, 0);
    e.st = quorl_model_encode(v.data(), n, eps, limit, e.rec.data(), e.rec.size(), e.aux.data(),
                              e.aux.size(), &e.out);
    if (e.st == QUORL_OK) {
        e.rec.resize(e.out.records_len);
        e.aux.resize(e.out.residual_len);
    }
    return e;
}

// Reconstructs every row from the records alone (scaled position form).
std::vector<double> reconstruct(const encoded &e) {
    std::vector<double> r;
    // All records in a block have one size. A block with any cubic segment stores every segment in
    // Chebyshev form, otherwise every segment is linear.
    size_t size = e.out.cubic ? QUORL_CHEB_SEG_SIZE : QUORL_LINEAR_SEG_SIZE;
    // The loop stops as soon as less than a full record remains, so trailing bytes would be
    // ignored.
    for (size_t off = 0; off + size <= e.rec.size(); off += size) {
        if (e.out.cubic) {
            quorl_cheb_seg_t s = quorl_cheb_seg_load(e.rec.data() + off);
            // A cubic segment's rows are evaluated at the scaled position of j among s.len rows.
            // Linear rows use the integer offset j directly.
            for (uint32_t j = 0; j < s.len; ++j)
                r.push_back(quorl_cheb_eval(s, quorl_cheb_pos_scaled(j, s.len)));
        } else {
            quorl_linear_seg_t s = quorl_linear_seg_load(e.rec.data() + off);
            for (uint32_t j = 0; j < s.len; ++j) r.push_back(quorl_linear_eval(s, j));
        }
    }
    return r;
}

// A single row becomes one 18-byte linear record with slope 0, anchor 3.25 and length 1. Its one
// residual is 0.
TEST(Model, OneRowBlock) {
    encoded e = encode({3.25}, 0.1, 32);
    ASSERT_EQ(e.st, QUORL_OK);
    EXPECT_EQ(e.out.segments, 1u);
    EXPECT_FALSE(e.out.cubic);
    ASSERT_EQ(e.rec.size(), 18u);
    quorl_linear_seg_t s = quorl_linear_seg_load(e.rec.data());
    EXPECT_EQ(s.slope, 0.0);
    EXPECT_EQ(s.anchor, 3.25);
    EXPECT_EQ(s.len, 1);
    EXPECT_EQ(e.aux, (bytes{0x10, 0x00, 0x01}));
}

// The ramp 0.5i - 7 fits one linear segment of all 4096 rows. With limit 0 or 32 the block stays
// linear. With 65535 the run is shorter than the limit, so the cubic search runs, and its single
// segment makes a 34-byte cubic record.
TEST(Model, StraightRampByCubicLimit) {
    std::vector<double> v(4096);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5 * double(i) - 7.0;
    struct {
        uint32_t limit;
        bool cubic;
        size_t rec_len;
    } cases[] = {{0, false, 18}, {32, false, 18}, {65535, true, 34}};
    for (auto c : cases) {
        SCOPED_TRACE(c.limit);
        encoded e = encode(v, 0.01, c.limit);
        ASSERT_EQ(e.st, QUORL_OK);
        EXPECT_EQ(e.out.segments, 1u);
        EXPECT_EQ(e.out.cubic, c.cubic);
        ASSERT_EQ(e.rec.size(), c.rec_len);
        // A record's last two bytes hold its row count as a little-endian u16, in both record
        // sizes.
        EXPECT_EQ(load_u16_le(e.rec.data() + c.rec_len - 2), 4096);
        std::vector<double> r = reconstruct(e);
        ASSERT_EQ(r.size(), v.size());
        for (size_t i = 0; i < v.size(); ++i) ASSERT_NEAR(r[i], v[i], 0.01) << i;
    }
}

TEST(Model, TwoFlatRuns) {
    // Trace of the slope bounds for the first run: row h allows slopes within plus or minus eps/h.
    // The tightest pair is -eps/99 and eps/99, exact negatives of each other, so their mean is
    // exactly 0. At row 100 the lower bound (3.25 - 0.125 - 2)/100 = 0.01125 passes the upper
    // bound 0.125/99, and the segment ends.
    const double eps = 0.125;  // levels +- eps exact, so the slope comes out 0
    std::vector<double> v(200, 2.0);
    for (size_t i = 100; i < 200; ++i) v[i] = 2.0 + 10 * eps;
    encoded e = encode(v, eps, 32);
    ASSERT_EQ(e.st, QUORL_OK);
    EXPECT_EQ(e.out.segments, 2u);
    EXPECT_FALSE(e.out.cubic);
    ASSERT_EQ(e.rec.size(), 36u);
    for (int k = 0; k < 2; ++k) {
        quorl_linear_seg_t s = quorl_linear_seg_load(e.rec.data() + 18 * k);
        EXPECT_EQ(s.slope, 0.0);
        EXPECT_EQ(s.anchor, v[100 * k]);
        EXPECT_EQ(s.len, 100);
    }
    EXPECT_EQ(e.aux, (bytes{0x10, 0x00, 0xC8, 0x01}));
}

// Zero rows succeed and reset every field of out, which started at 7s. Each null pointer among
// values, records, residuals and out is a parameter error, even when the capacities are ample.
TEST(Model, EmptyAndBadArguments) {
    double v = 1.0;
    uint8_t rec[64], aux[64];
    quorl_model_out_t out{7, true, 7, 7};
    EXPECT_EQ(quorl_model_encode(&v, 0, 0.1, 32, rec, 64, aux, 64, &out), QUORL_OK);
    EXPECT_EQ(out.segments, 0u);
    EXPECT_EQ(out.records_len, 0u);
    EXPECT_EQ(out.residual_len, 0u);
    EXPECT_EQ(quorl_model_encode(nullptr, 1, 0.1, 32, rec, 64, aux, 64, &out), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_model_encode(&v, 1, 0.1, 32, nullptr, 64, aux, 64, &out), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_model_encode(&v, 1, 0.1, 32, rec, 64, nullptr, 64, &out), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_model_encode(&v, 1, 0.1, 32, rec, 64, aux, 64, nullptr), QUORL_ERR_PARAM);
    // Capacities: 18 bytes of records and 3 of residuals are needed.
    EXPECT_EQ(quorl_model_encode(&v, 1, 0.1, 32, rec, 17, aux, 64, &out), QUORL_ERR_MEMORY);
    // The record room suffices here, so this failure comes from the residual stream alone.
    EXPECT_EQ(quorl_model_encode(&v, 1, 0.1, 32, rec, 18, aux, 2, &out), QUORL_ERR_MEMORY);
    EXPECT_EQ(quorl_model_encode(&v, 1, 0.1, 32, rec, 18, aux, 3, &out), QUORL_OK);
}

// Fails the k-th allocation for k = 0, 1, 2 and so on. Each run that fails must report
// QUORL_ERR_MEMORY. The first run that succeeds must be at k = 3 and must match the uninjected
// output byte for byte.
TEST(Model, AllocationFailuresReportMemory) {
    std::vector<double> v(300);
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(double(i) * 0.05) * 10;
    encoded ok = encode(v, 0.01, 32);
    ASSERT_EQ(ok.st, QUORL_OK);
    for (long k = 0;; ++k) {
        quorl_test_fail_alloc_after(k, false);
        encoded e = encode(v, 0.01, 32);
        // The injection is switched off right after the encode and before any assertion, so a
        // failed check cannot leave later encodes failing.
        quorl_test_fail_alloc_after(-1, false);
        if (e.st == QUORL_OK) {
            EXPECT_EQ(e.rec, ok.rec);
            EXPECT_EQ(e.aux, ok.aux);
            EXPECT_EQ(k, 3);  // segment list, residual array, encoder's work area
            break;
        }
        ASSERT_EQ(e.st, QUORL_ERR_MEMORY);
    }
}

// A tolerance of 0, -1 or NaN is replaced by a derived one. It must give the same bytes, for every
// limit, as passing the derived value directly.
TEST(Model, EpsilonZeroDerivesFromRange) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(0.0, 0.3);
    std::vector<double> v(1000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(double(i) * 0.01) * 50 + noise(rng);
    double lo, hi, sum;
    quorl_min_max_sum(v.data(), v.size(), &lo, &hi, &sum);
    std::vector<double> flat(500, 42.0);
    struct {
        const std::vector<double> *v;
        double derived;
    } cases[] = {{&v, (hi - lo) * 0.001}, {&flat, 1e-6}};
    for (auto c : cases)
        for (double given : {0.0, -1.0, std::nan("")})
            for (uint32_t limit : {0u, 32u, 65535u}) {
                encoded a = encode(*c.v, given, limit), b = encode(*c.v, c.derived, limit);
                ASSERT_EQ(a.st, QUORL_OK);
                EXPECT_EQ(a.rec, b.rec);
                EXPECT_EQ(a.aux, b.aux);
            }
    // And it is not some other tolerance.
    EXPECT_NE(encode(v, 0.0, 0).rec, encode(v, (hi - lo) * 0.002, 0).rec);
}

// Linear segments turned into Chebyshev form must keep len and zero the quadratic and cubic terms.
// Under both position forms they must reproduce the linear value to 1e-12 relative. Lengths 1 and
// 2 are included as edge cases.
TEST(Model, ConvertedLinearSegmentEvaluatesToLinearModel) {
    quorl_linear_seg_t segs[] = {
        {0.37, -2.0, 50}, {-1e-3, 1e6, 4096}, {5.0, 1.5, 1}, {0.0, 3.0, 2}};
    for (auto s : segs) {
        quorl_cheb_seg_t c = quorl_linear_to_cheb(s);
        EXPECT_EQ(c.len, s.len);
        EXPECT_EQ(c.c[2], 0.0);
        EXPECT_EQ(c.c[3], 0.0);
        for (uint32_t j = 0; j < s.len; ++j) {
            double want = quorl_linear_eval(s, j);
            ASSERT_NEAR(quorl_cheb_eval(c, quorl_cheb_pos_scaled(j, s.len)), want,
                        1e-12 * (1 + std::fabs(want)));
            ASSERT_NEAR(quorl_cheb_eval(c, quorl_cheb_pos_ratio(j, s.len)), want,
                        1e-12 * (1 + std::fabs(want)));
        }
    }
    // Records round-trip through their bytes.
    uint8_t b[34];
    // Extreme coefficients such as -1e300 and tiny ones such as 3e-7 must survive the 34-byte
    // store and load unchanged.
    quorl_cheb_seg_t c{{1.5, -2.25, 3e-7, -1e300}, 4095};
    quorl_cheb_seg_store(b, c);
    quorl_cheb_seg_t c2 = quorl_cheb_seg_load(b);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c2.c[i], c.c[i]);
    EXPECT_EQ(c2.len, 4095);
    // 65535 is the largest length a u16 field can hold.
    quorl_linear_seg_store(b, {0.25, -8.0, 65535});
    quorl_linear_seg_t l = quorl_linear_seg_load(b);
    EXPECT_EQ(l.slope, 0.25);
    EXPECT_EQ(l.anchor, -8.0);
    EXPECT_EQ(l.len, 65535);
}

TEST(Model, CubicBlockWritesLinearSegmentsInChebyshevForm) {
    // A smooth bend (cubic) followed by a long ramp and a jump: limit 32
    // gives cubic pieces where linear ones are short, linear ones elsewhere.
    std::vector<double> v;
    for (int i = 0; i < 40; ++i) v.push_back(std::pow(i / 10.0, 3));
    for (int i = 0; i < 300; ++i) v.push_back(100 + 0.5 * i);
    encoded e = encode(v, 0.001, 32);
    ASSERT_EQ(e.st, QUORL_OK);
    ASSERT_TRUE(e.out.cubic);
    ASSERT_EQ(e.rec.size(), 34u * e.out.segments);
    std::vector<double> r = reconstruct(e);
    ASSERT_EQ(r.size(), v.size());
    // The tolerance allows a 1e-9 relative excess over eps for rounding in Chebyshev evaluation.
    for (size_t i = 0; i < v.size(); ++i) ASSERT_NEAR(r[i], v[i], 0.001 * (1 + 1e-9)) << i;
    quorl_cheb_seg_t last = quorl_cheb_seg_load(e.rec.data() + e.rec.size() - 34);
    EXPECT_EQ(last.c[2], 0.0);  // the ramp: a converted linear segment
    EXPECT_EQ(last.c[3], 0.0);
}

// With zero rows the fit still writes c[0] = 0, and one row gives a constant. Thirty-three samples
// of a known cubic must come back to 1e-12 and pass the check. Nudging row 16 by 1e-3 fails a 1e-6
// check. A NaN row fails even with eps 1.0, because the check needs the difference to be <= eps.
TEST(Model, ChebFitSmallAndExact) {
    double c[4];
    quorl_cheb_fit(nullptr, 0, c);
    EXPECT_EQ(c[0], 0.0);
    double one = 7.5;
    quorl_cheb_fit(&one, 1, c);
    EXPECT_EQ(c[0], 7.5);
    EXPECT_EQ(c[1], 0.0);
    // A cubic in t is reproduced: 1 + 2 T1 - 0.5 T2 + 0.25 T3.
    std::vector<double> v(33);
    quorl_cheb_seg_t want{{1, 2, -0.5, 0.25}, 33};
    for (uint32_t j = 0; j < 33; ++j) v[j] = quorl_cheb_eval(want, quorl_cheb_pos_scaled(j, 33));
    EXPECT_TRUE(quorl_cheb_check(v.data(), v.size(), 1e-12, c));
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(c[i], want.c[i], 1e-12);
    v[16] += 1e-3;
    EXPECT_FALSE(quorl_cheb_check(v.data(), v.size(), 1e-6, c));
    v[16] = std::nan("");
    EXPECT_FALSE(quorl_cheb_check(v.data(), v.size(), 1.0, c));
    // Two rows: the normal matrix is singular, the fit is the mean.
    double two[2] = {1.0, 4.0};
    // At t = -1 and 1, T2 = 2t²-1 equals T0 = 1 and T3 = 4t³-3t equals T1 = t. Two columns of the
    // normal matrix therefore repeat, and the fit falls back to the mean (1 + 4) / 2 = 2.5.
    quorl_cheb_fit(two, 2, c);
    EXPECT_EQ(c[0], 2.5);
    EXPECT_EQ(c[1], 0.0);
    EXPECT_EQ(c[2], 0.0);
    EXPECT_EQ(c[3], 0.0);
}

// With one row both position forms give 0. Otherwise j = 0 maps to -1 and j = L - 1 maps to 1. The
// expectations for j = 1, L = 4 show the two forms differ in how they order the arithmetic.
TEST(Model, PositionForms) {
    EXPECT_EQ(quorl_cheb_pos_scaled(0, 1), 0.0);
    EXPECT_EQ(quorl_cheb_pos_ratio(0, 1), 0.0);
    EXPECT_EQ(quorl_cheb_pos_scaled(0, 7), -1.0);
    EXPECT_EQ(quorl_cheb_pos_scaled(6, 7), 1.0);
    EXPECT_EQ(quorl_cheb_pos_ratio(3, 7), 0.0);
    EXPECT_EQ(quorl_cheb_pos_scaled(1, 4), 1.0 * (2.0 / 3.0) - 1.0);
    EXPECT_EQ(quorl_cheb_pos_ratio(1, 4), 2.0 / 3.0 - 1.0);
    quorl_cheb_seg_t s{{1, 2, 3, 4}, 1};
    // At t = 0, T0 = 1, T1 = 0, T2 = -1 and T3 = 0, so only c[0] - c[2] = 1 - 3 remains.
    EXPECT_EQ(quorl_cheb_eval(s, 0.0), 1.0 - 3.0);
}

// ---- residual stream ---------------------------------------------------------

TEST(Residuals, ModesBytesAndRoundTrip) {
    // Each case gives the mode byte the encoder must choose. Here 0x10 is chosen for values within
    // plus or minus 127, 0x20 for values up to 32767 in size, and 0x00 for 32768 and beyond,
    // including both int64 extremes.
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    struct {
        std::vector<int64_t> r;
        bytes want;  // empty: only the mode byte is checked
        uint8_t mode;
    } cases[] = {
        {std::vector<int64_t>(200, 0), {0x10, 0x00, 0xC8, 0x01}, 0x10},
        {{0, 0, 5, -127, 0}, {0x10, 0x00, 0x02, 0x05, 0x81, 0x00, 0x01}, 0x10},
        {{127, -1}, {0x10, 0x7F, 0xFF}, 0x10},
        {{0, 300, -1}, {0x20, 0x00, 0x00, 0x01, 0x2C, 0x01, 0xFF, 0xFF}, 0x20},
        {{-128}, {0x20, 0x80, 0xFF}, 0x20},
        {{32767, -32767, 0}, {0x20, 0xFF, 0x7F, 0x01, 0x80, 0x00, 0x00, 0x01}, 0x20},
        {{40000, 0, -1}, {0x00, 0x80, 0xF1, 0x04, 0x00, 0x01, 0x01}, 0x00},
        {{32768}, {0x00, 0x80, 0x80, 0x04}, 0x00},
        {{kMin, 0, 0, kMax, 1}, {}, 0x00},
    };
    // Each case is encoded into ample room, then its mode and, where given, its exact bytes are
    // checked. The case is then decoded back, every shorter prefix must be refused, and an encode
    // into one byte less than needed must fail.
    for (auto &c : cases) {
        SCOPED_TRACE(c.r.size());
        bytes out(12 * c.r.size() + 8);
        size_t len = 0;
        ASSERT_EQ(quorl_residuals_encode(c.r.data(), c.r.size(), out.data(), out.size(), &len),
                  QUORL_OK);
        out.resize(len);
        EXPECT_EQ(out[0], c.mode);
        if (!c.want.empty()) {
            EXPECT_EQ(out, c.want);
        }
        // Prefilled with 99, so a slot the decoder never wrote shows up as a wrong value.
        std::vector<int64_t> back(c.r.size(), 99);
        ASSERT_TRUE(quorl_residuals_decode(out, c.r.size(), back.data()));
        EXPECT_EQ(back, c.r);
        // Every proper prefix is short.
        for (size_t k = 0; k < out.size(); ++k)
            ASSERT_FALSE(quorl_residuals_decode(bytes_view(out.data(), k), c.r.size(), back.data()))
                << k;
        // Too little room, at the edge.
        bytes small(len - 1);
        EXPECT_EQ(quorl_residuals_encode(c.r.data(), c.r.size(), small.data(), small.size(), &len),
                  QUORL_ERR_MEMORY);
    }
}

// An empty input succeeds with null buffers and sets len from 5 to 0. One residual does not fit in
// a single byte. A null buffer with capacity 8 is reported as QUORL_ERR_MEMORY. Decoding zero rows
// from an empty stream succeeds with a null output.
TEST(Residuals, EdgesAndMalformedStreams) {
    size_t len = 5;
    int64_t one = 1;
    uint8_t buf[8];
    EXPECT_EQ(quorl_residuals_encode(nullptr, 0, nullptr, 0, &len), QUORL_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(quorl_residuals_encode(&one, 1, buf, 1, &len), QUORL_ERR_MEMORY);
    EXPECT_EQ(quorl_residuals_encode(&one, 1, nullptr, 8, &len), QUORL_ERR_MEMORY);
    EXPECT_TRUE(quorl_residuals_decode({}, 0, nullptr));
    int64_t out[4];
    struct {
        bytes s;
        size_t n;
    } bad[] = {
        {{}, 1},                  // no mode byte
        {{0x30, 0x01}, 1},        // unknown mode
        {{0x10, 0x00, 0x00}, 1},  // zero run of length 0
        {{0x10, 0x00, 0x05}, 4},  // run past the block
        {{0x10, 0x00, 0x80}, 1},  // run length cut short
        {{0x20, 0x01}, 1},        // half a residual
        {{0x00, 0x80}, 1},        // varint cut short
        {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 1},  // 11 bytes
    };
    // The stream size in the message identifies which malformed case was accepted.
    for (auto &b : bad) EXPECT_FALSE(quorl_residuals_decode(b.s, b.n, out)) << b.s.size();
}

// A residual is (v - m) * 1e6, with halves rounded away from zero, clamped to the int64 range, and
// set to 0 for NaN. For example, 1/128 * 1e6 = 7812.5 exactly rounds to 7813. Likewise 1e13 * 1e6
// = 1e19 exceeds 2^63 and clamps, and inf - inf is NaN, giving 0.
TEST(Residuals, RoundingAndClamping) {
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    struct {
        double v, m;
        int64_t r;
    } cases[] = {
        {1.0 / 128, 0.0, 7813},  // (v - m) * 1e6 = 7812.5 exactly: away from zero
        {-1.0 / 128, 0.0, -7813},
        {3.0 / 128, 0.0, 23438},  // 23437.5
        {1.0, 1.0, 0},
        {1e300, -1e300, kMax},
        {-1e300, 1e300, kMin},
        {1e13, 0.0, kMax},  // 1e19 > 2^63
        {-1e13, 0.0, kMin},
        {9.2e12, 0.0, 9200000000000000000},
        {std::numeric_limits<double>::infinity(), 0.0, kMax},
        {std::nan(""), 0.0, 0},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 0},
    };
    for (auto c : cases) EXPECT_EQ(quorl_model_residual(c.v, c.m), c.r) << c.v << " " << c.m;
    // In range it is llround.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1e7, 1e7);
    for (int i = 0; i < 100000; ++i) {
        // The power-of-ten factor spreads v over scales from 1e-8 to 1e3 times the uniform draw,
        // with m kept near zero.
        double v = u(rng) * std::pow(10.0, double(int(rng() % 12)) - 8), m = u(rng) * 1e-6;
        ASSERT_EQ(quorl_model_residual(v, m), std::llround((v - m) * 1000000.0)) << v << " " << m;
    }
    // The values of h are 0.5, 2.5, 8.5, 26.5 and so on, each ending in .5, since 3(x + 0.5) + 1 =
    // 3x + 2.5. Dividing by 1e6 and scaling back tests rounding near exact halves.
    for (double h = 0.5; h < 1e6; h = h * 3 + 1.0)
        ASSERT_EQ(quorl_model_residual(h / 1e6, 0.0), std::llround((h / 1e6) * 1000000.0));
}

TEST(Model, HugeResidualIsClampedWithoutUB) {
    // Slope interval [-1e18, 5e18] -> slope 2e18: row 1 is 7e24 above its model,
    // row 2 4e24 below.
    encoded e = encode({0.0, 9e18, 0.0}, 1e19, 0);
    ASSERT_EQ(e.st, QUORL_OK);
    ASSERT_EQ(e.out.segments, 1u);
    std::vector<int64_t> r(3);
    ASSERT_TRUE(quorl_residuals_decode(e.aux, 3, r.data()));
    EXPECT_EQ(r, (std::vector<int64_t>{0, std::numeric_limits<int64_t>::max(),
                                       std::numeric_limits<int64_t>::min()}));
    // A NaN row takes residual 0 (and never makes a cubic).
    encoded n = encode({1.0, std::nan(""), 1.0, 1.0, 1.0}, 0.1, 65535);
    ASSERT_EQ(n.st, QUORL_OK);
    EXPECT_FALSE(n.out.cubic);
    EXPECT_EQ(n.aux, (bytes{0x10, 0x00, 0x05}));
}

// ---- sums --------------------------------------------------------------------

TEST(Model, RangeSumsAgreeWithEvaluatedRows) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-10, 10);
    for (int it = 0; it < 200; ++it) {
        uint16_t L = uint16_t(1 + rng() % 300);
        quorl_cheb_seg_t c{{u(rng), u(rng), u(rng), u(rng)}, L};
        quorl_linear_seg_t l{u(rng), u(rng), L};
        // rng() % (L - b) keeps e within b..L-1.
        uint32_t b = uint32_t(rng() % L), e = b + uint32_t(rng() % (L - b));
        double cs = 0, ls = 0;
        for (uint32_t j = b; j <= e; ++j) {
            cs += quorl_cheb_eval(c, quorl_cheb_pos_scaled(j, L));
            ls += quorl_linear_eval(l, j);
        }
        EXPECT_EQ(quorl_cheb_range_sum(c, b, e), cs);
        EXPECT_EQ(quorl_cheb_range_sum(c, b, e + 1000), quorl_cheb_range_sum(c, b, L - 1));
        EXPECT_NEAR(quorl_linear_range_sum(l, b, e), ls, 1e-9 * (1 + std::fabs(ls)) * L);
        double whole = 0;
        for (uint32_t j = 0; j < L; ++j) whole += quorl_linear_eval(l, j);
        EXPECT_NEAR(quorl_linear_sum(l), whole, 1e-9 * (1 + std::fabs(whole)) * L);
    }
    quorl_cheb_seg_t c{{1, 2, 3, 4}, 10};
    // b > e gives 0. In the next case e is lowered from 20 to 9 and then lies below b = 12, which
    // also gives 0.
    EXPECT_EQ(quorl_cheb_range_sum(c, 5, 4), 0.0);
    EXPECT_EQ(quorl_cheb_range_sum(c, 12, 20), 0.0);  // b beyond the lowered e
    quorl_cheb_seg_t one{{1, 2, 3, 4}, 1};
    // A one-row segment sits at t = 0, so its sum is c[0] - c[2] = -2 whatever the end index.
    EXPECT_EQ(quorl_cheb_range_sum(one, 0, 5), -2.0);
    quorl_cheb_seg_t none{{1, 2, 3, 4}, 0};
    EXPECT_EQ(quorl_cheb_range_sum(none, 0, 5), 0.0);
    quorl_linear_seg_t l{2.0, 1.0, 10};
    EXPECT_EQ(quorl_linear_range_sum(l, 3, 2), 0.0);
    // With slope 2 and anchor 1, rows 2 to 4 are 5, 7 and 9. The whole sum is 10 * 1 + 2 * (0 +
    // ... + 9) = 100.
    EXPECT_EQ(quorl_linear_range_sum(l, 2, 4), 5.0 + 7.0 + 9.0);
    EXPECT_EQ(quorl_linear_sum(l), 10.0 + 90.0);
}

// ---- bit-exactness against a literal transcription of the arithmetic ---------------

// The fit written out literally: full normal matrix, Gauss-Jordan on the
// augmented system subtracting the whole row.
void ref_fit(const double *v, size_t L, double c[4]) {
    c[0] = c[1] = c[2] = c[3] = 0.0;
    if (L == 0) return;
    if (L == 1) {
        c[0] = v[0];
        return;
    }
    double A[4][5] = {};
    for (size_t i = 0; i < L; ++i) {
        // t runs from -1 at row 0 to 1 at row L - 1. This is the same expression whose result the
        // scaled position form is tested against.
        double t = double(i) * (2.0 / double(L - 1)) - 1.0;
        // T2 and T3 are written in this exact grouping. The kernels are compared to this fit by
        // memcmp, so any other ordering of the arithmetic could change the last bits.
        double T[4] = {1.0, t, t * t + t * t - 1.0, (4.0 * (t * t) - 3.0) * t};
        for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) A[a][b] += T[a] * T[b];
            A[a][4] += T[a] * v[i];
        }
    }
    // Partial pivoting takes the row, from k down, with the largest entry in column k.
    for (int k = 0; k < 4; ++k) {
        int p = k;
        for (int r = k + 1; r < 4; ++r)
            if (std::fabs(A[r][k]) > std::fabs(A[p][k])) p = r;
        // A pivot below 1e-15 means the system is singular, and the fit falls back to the mean of
        // the rows with the other coefficients left at 0.
        if (std::fabs(A[p][k]) < 1e-15) {
            double sum = 0.0;
            for (size_t i = 0; i < L; ++i) sum += v[i];
            c[0] = sum / double(L);
            return;
        }
        for (int col = 0; col < 5; ++col) std::swap(A[k][col], A[p][col]);
        // Column k is removed from every other row, above and below. The matrix ends up diagonal,
        // and each coefficient is one division.
        for (int r = 0; r < 4; ++r) {
            if (r == k) continue;
            double f = A[r][k] / A[k][k];
            for (int col = 0; col < 5; ++col) A[r][col] -= f * A[k][col];
        }
    }
    for (int k = 0; k < 4; ++k) c[k] = A[k][4] / A[k][k];
}

// The fit is stored in c even when the check fails, and callers rely on c holding the last fit. A
// NaN difference fails because the test is written as not <= eps.
bool ref_check(const double *v, size_t L, double eps, double c[4]) {
    ref_fit(v, L, c);
    quorl_cheb_seg_t s{{c[0], c[1], c[2], c[3]}, 0};
    for (size_t i = 0; i < L; ++i) {
        double t = L > 1 ? double(i) * (2.0 / double(L - 1)) - 1.0 : 0.0;
        if (!(std::fabs(v[i] - quorl_cheb_eval(s, t)) <= eps)) return false;
    }
    return true;
}

int64_t ref_residual(double v, double m) {
    double x = (v - m) * 1000000.0;
    if (std::isnan(x)) return 0;
    // As a double this literal is 2^63, so every x at or above it is out of range for llround and
    // clamps.
    if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return std::llround(x);
}

// The encoder's walk as written, with the refit of step 5 done again.
void ref_encode(const std::vector<double> &v, double eps, uint32_t limit, bytes *rec,
                std::vector<int64_t> *res) {
    size_t n = v.size();
    // The negated test catches 0, negative values and NaN alike.
    if (!(eps > 0)) {
        double lo, hi, sum;
        quorl_min_max_sum(v.data(), n, &lo, &hi, &sum);
        eps = hi - lo >= 1e-12 ? (hi - lo) * 0.001 : 1e-6;
    }
    struct seg {
        bool cubic;
        double c[4];
        uint16_t len;
    };
    std::vector<seg> segs;
    res->assign(n, 0);
    size_t s = 0;
    while (s < n) {
        // lo and hi bound the slopes through anchor a that keep every row so far within eps. They
        // start at plus or minus 1e300.
        double a = v[s], lo = -1e300, hi = 1e300;
        size_t h = s + 1;
        for (; h < n; ++h) {
            double d = double(h - s);
            double lo2 = ((v[h] - eps) - a) / d, hi2 = ((v[h] + eps) - a) / d;
            // The comparisons are negated so that a NaN bound from a NaN row leaves lo and hi
            // unchanged instead of ending the segment.
            if (!(lo2 > lo)) lo2 = lo;
            if (!(hi > hi2)) hi2 = hi;
            // An empty intersection ends the run, leaving h as the first row not covered.
            if (hi2 < lo2) break;
            lo = lo2;
            hi = hi2;
        }
        size_t len = h - s, rem = n - s, L = 0;
        double c[4];
        // A cubic is tried only when cubics are allowed, the linear run is shorter than the limit,
        // and at least 4 rows remain.
        if (limit != 0 && len < limit && rem >= 4) {
            // The search starts at max(len, 4) rows and doubles while the fit holds, capped at
            // rem. It then bisects between the last success k and the first failure f. For
            // example, with len 10 and rem 100 it tries 10, 20, 40, 80 and 100.
            size_t k = std::max<size_t>(len, 4), f = 0;
            if (ref_check(&v[s], k, eps, c)) {
                while (k < rem) {
                    size_t k2 = std::min(2 * k, rem);
                    if (ref_check(&v[s], k2, eps, c)) {
                        k = k2;
                    } else {
                        f = k2;
                        break;
                    }
                }
                // f stays 0 when every remaining row fit, so no bisection is needed.
                if (f)
                    while (k + 1 < f) {
                        size_t mid = (k + f) / 2;
                        if (ref_check(&v[s], mid, eps, c))
                            k = mid;
                        else
                            f = mid;
                    }
                // The last check in the bisection may have failed at mid, leaving c for the wrong
                // length. Refitting at k restores the coefficients of the accepted length.
                EXPECT_TRUE(ref_check(&v[s], k, eps, c));
                L = k;
            }
        }
        // The cubic is kept only if it covers at least the linear run. L stays 0 when even the
        // first check failed.
        if (L != 0 && L >= len) {
            quorl_cheb_seg_t cs{{c[0], c[1], c[2], c[3]}, uint16_t(L)};
            for (size_t j = 0; j < L; ++j)
                (*res)[s + j] =
                    ref_residual(v[s + j], quorl_cheb_eval(cs, quorl_cheb_pos_scaled(j, L)));
            segs.push_back({true, {c[0], c[1], c[2], c[3]}, uint16_t(L)});
            s += L;
        } else {
            // With one row the bounds stay at -1e300 and 1e300, whose mean is 0, the slope the
            // one-row test expects.
            double slope = lo > 1e299 ? 0.0 : (lo + hi) * 0.5;
            // At j = 0 the model is exactly a = v[s], so the first row of each linear segment has
            // residual 0.
            for (size_t j = 0; j < len; ++j)
                (*res)[s + j] = ref_residual(v[s + j], double(j) * slope + a);
            segs.push_back({false, {slope, a, 0, 0}, uint16_t(len)});
            s = h;
        }
    }
    // One cubic segment makes the whole block cubic. Its linear segments are then converted and
    // written as 34-byte Chebyshev records.
    bool cubic = false;
    for (auto &g : segs) cubic |= g.cubic;
    rec->clear();
    for (auto &g : segs) {
        uint8_t b[34];
        if (!cubic) {
            quorl_linear_seg_store(b, {g.c[0], g.c[1], g.len});
            rec->insert(rec->end(), b, b + 18);
        } else {
            quorl_cheb_seg_t cs = g.cubic
                                      ? quorl_cheb_seg_t{{g.c[0], g.c[1], g.c[2], g.c[3]}, g.len}
                                      : quorl_linear_to_cheb({g.c[0], g.c[1], g.len});
            quorl_cheb_seg_store(b, cs);
            rec->insert(rec->end(), b, b + 34);
        }
    }
}

// Kind 0 is a sine plus noise, 1 a random walk, 2 rounded level steps that jump with probability
// 0.01 per row plus small noise, and any other kind white noise. amp lies in 1 to 101 and noise is
// at most 1% of it.
std::vector<double> signal(std::mt19937_64 &rng, int kind, size_t n) {
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> v(n);
    double level = 0, amp = 1 + 100 * u(rng), noise = 0.01 * u(rng) * amp,
           w = 0.0005 + 0.02 * u(rng);
    for (size_t i = 0; i < n; ++i) {
        switch (kind % 4) {
            case 0: v[i] = amp * std::sin(double(i) * w) + noise * g(rng); break;
            case 1: v[i] = (level += g(rng) * noise); break;
            case 2:
                if (u(rng) < 0.01) level = std::round(g(rng) * amp);
                v[i] = level + noise * 0.1 * g(rng);
                break;
            default: v[i] = g(rng) * amp; break;
        }
    }
    return v;
}

TEST(Model, FitKernelsMatchTheWrittenArithmetic) {
    std::mt19937_64 rng(99);
    for (int it = 0; it < 400; ++it) {
        // Every length from 0 to 299 is covered, then random lengths from 300 to 4099.
        size_t L = it < 300 ? size_t(it) : 300 + rng() % 3800;
        // At least one row is generated, so data() is usable even when L is 0.
        std::vector<double> v = signal(rng, it, std::max<size_t>(L, 1));
        double want[4], got[4], port[4];
        ref_fit(v.data(), L, want);
        quorl_cheb_fit(v.data(), L, got);
        quorl_cheb_fit_portable(v.data(), L, port);
        // Thirty-two bytes are the four coefficients. Both kernels must match the written fit bit
        // for bit.
        ASSERT_EQ(std::memcmp(want, got, 32), 0) << L;
        ASSERT_EQ(std::memcmp(want, port, 32), 0) << L;
        for (double eps : {1e-9, 0.01, 1.0, 100.0}) {
            bool w = ref_check(v.data(), L, eps, want);
            ASSERT_EQ(quorl_cheb_check(v.data(), L, eps, got), w) << L << " " << eps;
            ASSERT_EQ(quorl_cheb_check_portable(v.data(), L, eps, port), w) << L << " " << eps;
        }
    }
}

TEST(Model, EncoderMatchesTheWrittenAlgorithm) {
    std::mt19937_64 rng(7);
    for (int it = 0; it < 48; ++it) {
        size_t n = it % 4 == 0 ? 4096 : 1 + rng() % 4096;
        std::vector<double> v = signal(rng, it, n);
        double amp = 0;
        for (double x : v) amp = std::max(amp, std::fabs(x));
        // Every fifth iteration passes 0 to exercise the derived tolerance. The others use amp
        // times 10^-1 down to 10^-4.
        double eps = it % 5 == 0 ? 0.0 : amp * std::pow(10.0, -1.0 - double(it % 4));
        for (uint32_t limit : {0u, 32u, 65535u}) {
            SCOPED_TRACE(testing::Message() << "it " << it << " limit " << limit);
            bytes rec;
            std::vector<int64_t> want;
            ref_encode(v, eps, limit, &rec, &want);
            encoded e = encode(v, eps, limit);
            ASSERT_EQ(e.st, QUORL_OK);
            ASSERT_EQ(e.rec, rec);
            std::vector<int64_t> got(n);
            ASSERT_TRUE(quorl_residuals_decode(e.aux, n, got.data()));
            ASSERT_EQ(got, want);
        }
    }
}

// ---- property: bounds hold on seeded random signals --------------------------

TEST(Model, ReconstructionWithinEpsilonOnRandomSignals) {
    std::mt19937_64 rng(2024);
    for (int it = 0; it < 60; ++it) {
        size_t n = it % 3 == 0 ? 4096 : 1 + rng() % 4096;
        std::vector<double> v = signal(rng, it % 3, n);  // sine+noise, random walk, steps
        double amp = 0;
        for (double x : v) amp = std::max(amp, std::fabs(x));
        double eps = it % 4 == 0 ? 0.0 : (1 + amp) * std::pow(10.0, -1.0 - double(it % 5));
        double lo, hi, sum;
        quorl_min_max_sum(v.data(), n, &lo, &hi, &sum);
        // eff repeats the derived-tolerance rule, so the bound below uses the tolerance the
        // encoder actually applied.
        double eff = eps > 0 ? eps : (hi - lo >= 1e-12 ? (hi - lo) * 0.001 : 1e-6);
        for (uint32_t limit : {0u, 32u, 65535u}) {
            SCOPED_TRACE(testing::Message() << "it " << it << " limit " << limit);
            encoded e = encode(v, eps, limit);
            ASSERT_EQ(e.st, QUORL_OK);
            if (limit == 0) {
                EXPECT_FALSE(e.out.cubic);
            }
            std::vector<double> r = reconstruct(e);
            ASSERT_EQ(r.size(), n);
            // The 1e-12 slack, relative to the signal's magnitude, absorbs rounding in evaluation.
            double tol = eff + 1e-12 * (1 + std::max(std::fabs(lo), std::fabs(hi)));
            for (size_t i = 0; i < n; ++i) ASSERT_LE(std::fabs(r[i] - v[i]), tol) << i;
            // In a codec-0 block the first row of every segment is exact.
            if (!e.out.cubic)
                for (size_t off = 0, row = 0; off < e.rec.size(); off += 18) {
                    ASSERT_EQ(r[row], v[row]);
                    row += quorl_linear_seg_load(e.rec.data() + off).len;
                }
            // The residuals give the values back to 0.5e-6.
            std::vector<int64_t> res(n);
            ASSERT_TRUE(quorl_residuals_decode(e.aux, n, res.data()));
            // Residuals are rounded to whole millionths, so model plus residual can differ from
            // the value by at most half a millionth, plus rounding.
            for (size_t i = 0; i < n; ++i)
                ASSERT_LE(std::fabs(r[i] + double(res[i]) / 1000000.0 - v[i]),
                          0.5e-6 + 1e-12 * (1 + std::fabs(v[i])))
                    << i;
        }
    }
}

}  // namespace
