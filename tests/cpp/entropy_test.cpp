// The entropy stage of compact files (the coded stream and the delta
// sequence) and the codecs on it: 13 coded decimal, 14 predicted
// quantisation, 15 coded float bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/entropy.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string hex(const bytes &b) {
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
    return s;
}

enum class kind {
    decimal,
    decimal_exact,
    predicted,
    floats
};

bytes encode(kind k, const std::vector<double> &v, double eps = 0.0) {
    bytes out(16 * v.size() + 2048);
    size_t len = 0;
    switch (k) {
        case kind::decimal:
        case kind::decimal_exact:
            len = quorl_coded_decimal_encode(v.data(), v.size(), k == kind::decimal_exact,
                                             out.data(), out.size());
            break;
        case kind::predicted:
            len = quorl_predicted_quant_encode(v.data(), v.size(), eps, out.data(), out.size());
            break;
        case kind::floats:
            len = quorl_coded_float_encode(v.data(), v.size(), out.data(), out.size());
    }
    out.resize(len);
    return out;
}

// Decodes from an exact-sized copy, so that a read past the end is one past
// an allocation under the sanitizers; with `first`, rows [0, first) only.
bool decode(kind k, const bytes &p, uint32_t rows, std::vector<double> *out, uint32_t first = 0) {
    out->assign(rows ? rows : 1, -12345.0);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[p.size() ? p.size() : 1]);
    if (!p.empty()) std::memcpy(copy.get(), p.data(), p.size());
    const bytes_view view(copy.get(), p.size());
    switch (k) {
        case kind::decimal:
            return quorl_coded_decimal_decode(view, rows, out->data(), false, first);
        case kind::decimal_exact:
            return quorl_coded_decimal_decode(view, rows, out->data(), true, first);
        case kind::predicted: return quorl_predicted_quant_decode(view, rows, out->data(), first);
        case kind::floats: return quorl_coded_float_decode(view, rows, out->data(), first);
    }
    return false;
}

std::vector<double> signal(const std::string &name, size_t n) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> v(n);
    double walk = 100;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i);
        if (name == "smooth") v[i] = std::sin(t * 0.002) * 50;
        if (name == "noisy") v[i] = std::sin(t * 0.002) * 50 + (u(rng) - 0.5) * 0.01;
        if (name == "uniform") v[i] = u(rng);
        if (name == "steps") v[i] = double(i / 300 % 5) * 2.5;
        if (name == "spikes") v[i] = i % 97 == 0 ? 1e6 : std::round(u(rng) * 10) / 10;
        if (name == "constant") v[i] = 3.25;
        if (name == "walk") v[i] = walk += std::round((u(rng) - 0.5) * 10) / 100;
        if (name == "extremes")
            v[i] = i % 3 == 0   ? std::numeric_limits<double>::max()
                   : i % 3 == 1 ? -std::numeric_limits<double>::max()
                                : std::numeric_limits<double>::denorm_min();
        if (name == "big ints") v[i] = i % 2 ? 9.0e15 : -9.0e15 + double(i);
    }
    return v;
}

const char *kSignals[] = {"smooth",   "noisy", "uniform",  "steps",   "spikes",
                          "constant", "walk",  "extremes", "big ints"};

// ---- the coded stream ------------------------------------------------------------------------

bytes coded(const std::vector<uint64_t> &x) {
    uint64_t c = 0;
    EXPECT_LT(quorl_coded_estimate(x.data(), x.size(), &c), SIZE_MAX);
    bytes out(16 * x.size() + 1024);
    out.resize(quorl_coded_encode(x.data(), x.size(), c, out.data(), out.size()));
    return out;
}

TEST(CodedStream, RoundTripsEveryBinAndTheExtremes) {
    std::mt19937_64 rng(3);
    std::vector<std::vector<uint64_t>> cases = {
        {0},
        {UINT64_MAX},
        {0, UINT64_MAX, uint64_t(1) << 63, (uint64_t(1) << 63) - 1, 7, 8, 9},
        std::vector<uint64_t>(4096, 42),
    };
    // Every bit width, each with the four quarter octaves, around center 0.
    std::vector<uint64_t> all;
    for (unsigned k = 0; k < 64; ++k)
        for (uint64_t top = 0; top < 4; ++top) all.push_back((top << k) | (uint64_t(1) << k));
    cases.push_back(all);
    std::vector<uint64_t> wild(4096);
    for (auto &x : wild) x = rng() >> (rng() % 64);
    cases.push_back(wild);
    for (const auto &x : cases) {
        const bytes b = coded(x);
        ASSERT_FALSE(b.empty());
        std::vector<uint64_t> back(x.size());
        ASSERT_TRUE(quorl_coded_decode(bytes_view(b), x.size(), back.data()));
        EXPECT_EQ(back, x);
        // Given exactly the room it takes, the stream is written: the bound
        // that refuses a stream before coding it never exceeds its size.
        uint64_t c = 0;
        quorl_coded_estimate(x.data(), x.size(), &c);
        bytes again(b.size());
        EXPECT_EQ(quorl_coded_encode(x.data(), x.size(), c, again.data(), again.size()), b.size());
        EXPECT_EQ(again, b);
        EXPECT_EQ(quorl_coded_encode(x.data(), x.size(), c, again.data(), b.size() - 1), 0u);
        // The estimate the choice compares is near what is written.
        const size_t est = quorl_coded_estimate(x.data(), x.size(), nullptr);
        EXPECT_LE(double(b.size()), 1.05 * double(est) + 16) << x.size();
    }
}

// The bound before coding, on skewed and flat histograms alike: a stream
// always fits the room it takes.
TEST(CodedStream, FitsExactlyItsOwnSize) {
    std::mt19937_64 rng(11);
    for (double sd : {0.3, 1.0, 3.0, 40.0, 1e4, 1e12}) {
        std::normal_distribution<double> g(0, sd);
        for (size_t n : {size_t(5), size_t(700), size_t(4096)}) {
            std::vector<uint64_t> x(n);
            for (auto &v : x) v = uint64_t(int64_t(std::llround(g(rng))));
            const bytes b = coded(x);
            uint64_t c = 0;
            quorl_coded_estimate(x.data(), n, &c);
            bytes again(b.size());
            ASSERT_EQ(quorl_coded_encode(x.data(), n, c, again.data(), b.size()), b.size())
                << sd << " " << n;
        }
    }
}

TEST(CodedStream, SmallWhereTheValuesAreFewBits) {
    std::mt19937_64 rng(9);
    std::normal_distribution<double> g(0, 3);
    std::vector<uint64_t> x(4096);
    for (auto &v : x) v = uint64_t(int64_t(std::lround(g(rng))) + 1000000);
    // About 3.3 bits a value of entropy: under half a byte, not the 8 raw.
    EXPECT_LT(coded(x).size(), 4096u / 2);
}

TEST(CodedStream, RefusesEveryMalformedField) {
    const std::vector<uint64_t> x = {5, 9, 5, 1000, 5, 6, 5, 5};
    const bytes good = coded(x);
    std::vector<uint64_t> back(x.size());
    ASSERT_TRUE(quorl_coded_decode(bytes_view(good), x.size(), back.data()));
    // Layout: center 8 | S - 1 | symbols | 12-bit frequencies | u32 L | rANS | offsets.
    const unsigned S = good[8] + 1u;
    const size_t syms = 9, freqs = syms + S, lpos = freqs + (12 * S + 7) / 8;
    auto refused = [&](bytes b) {
        return !quorl_coded_decode(bytes_view(b), x.size(), back.data());
    };
    for (size_t len = 0; len < good.size(); ++len)
        EXPECT_TRUE(refused(bytes(good.begin(), good.begin() + long(len)))) << len;
    bytes longer = good;
    longer.push_back(0);
    EXPECT_TRUE(refused(longer));
    // Other row counts than the stream's (the room for them given).
    std::vector<uint64_t> more(x.size() + 1);
    EXPECT_FALSE(quorl_coded_decode(bytes_view(good), x.size() + 1, more.data()));
    EXPECT_FALSE(quorl_coded_decode(bytes_view(good), x.size() - 1, back.data()));

    bytes b = good;
    b[syms] = 252;  // no such bin
    EXPECT_TRUE(refused(b));
    b = good;
    b[syms + 1] = b[syms];  // symbols not increasing
    EXPECT_TRUE(refused(b));
    b = good;
    b[freqs] ^= 1;  // frequencies no longer sum to 4096
    EXPECT_TRUE(refused(b));
    b = good;
    store_u32_le(b.data() + lpos, load_u32_le(b.data() + lpos) + 1);  // rANS longer
    EXPECT_TRUE(refused(b));
    b = good;
    store_u32_le(b.data() + lpos, 3);  // shorter than the state
    EXPECT_TRUE(refused(b));
    b = good;
    store_u32_le(b.data() + lpos + 4, 0x7FFFFFFF + 1u);  // state out of range
    EXPECT_TRUE(refused(b));
    b = good;
    b[lpos + 4] ^= 1;  // a state that does not end where it started
    EXPECT_TRUE(refused(b));
    b = good;
    b.back() |= 0x80;  // an unused bit of the offsets set
    EXPECT_TRUE(refused(b));
}

// ---- codecs 13, 14, 15 -------------------------------------------------------------------------

TEST(EntropyCodecs, GoldenBytes) {
    const std::vector<double> v = {1.5, 1.75, 2.0, 2.25, 2.5};
    // stats | scale 2 | order 1, q_0 = 150 | center 25 | one bin (0) of 4096 |
    // L 0: one bin needs no rANS bytes | no offsets.
    EXPECT_EQ(hex(encode(kind::decimal_exact, v)),
              "0000000000002440000000000000F83F0000000000000440"
              "0000000000A0344005000000000000000500000000000000"
              "0201960000000000000019000000000000000000FF0F00000000");
    // stats | base 1.5 | step 0.25 - 2^-22 | grid points 0 1 2 3 4 as order 1:
    // k_0 = 0, center 1, one bin (0) of 4096, L 0.
    EXPECT_EQ(hex(encode(kind::predicted, v, 0.125)),
              "0000000000002440000000000000F83F0000000000000440"
              "0000000000A0344005000000000000000500000000000000"
              "000000000000F83F00000000FEFFCF3F"
              "01000000000000000001000000000000000000FF0F00000000");
    // stats | order 0 | center: the ordered bits of 1.0 | one bin | L 0.
    EXPECT_EQ(hex(encode(kind::floats, {1.0, 1.0})),
              "0000000000000040000000000000F03F000000000000F03F"
              "000000000000004002000000000000000200000000000000"
              "00000000000000F0BF0000FF0F00000000");
}

TEST(EntropyCodecs, RoundTripsOnTheSignals) {
    for (const char *name : kSignals) {
        for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(4096)}) {
            const std::vector<double> v = signal(name, n);
            std::vector<double> out;
            // Every value bit for bit.
            bytes p = encode(kind::floats, v);
            ASSERT_FALSE(p.empty()) << name;
            ASSERT_TRUE(decode(kind::floats, p, uint32_t(n), &out)) << name;
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(f64_bits(out[i]), f64_bits(v[i])) << name;
            // The decimal codec's integers where its exact test takes the block.
            p = encode(kind::decimal_exact, v);
            if (!p.empty()) {
                ASSERT_TRUE(decode(kind::decimal_exact, p, uint32_t(n), &out)) << name;
                for (size_t i = 0; i < n; ++i) ASSERT_EQ(f64_bits(out[i]), f64_bits(v[i])) << name;
            }
            // Within eps on every row.
            for (double eps : {1e-9, 1e-3, 0.5}) {
                p = encode(kind::predicted, v, eps);
                // No step of 2 eps spans the doubles' range or reaches
                // integers near 2^53 from their neighbours; others fit.
                const std::string s = name;
                if (s == "extremes" || s == "big ints") {
                    if (p.empty()) continue;
                } else {
                    ASSERT_FALSE(p.empty()) << name << " " << eps;
                }
                ASSERT_TRUE(decode(kind::predicted, p, uint32_t(n), &out));
                for (size_t i = 0; i < n; ++i)
                    ASSERT_LE(std::fabs(out[i] - v[i]), eps) << name << " row " << i;
            }
        }
    }
}

// Decoding stops after the rows a window wants: the first m rows are the
// whole decode's, bit for bit, and no row past them is written.
TEST(EntropyCodecs, PrefixDecodesGiveTheWholeDecodesRows) {
    std::vector<double> zeros = signal("walk", 4096);
    for (size_t i = 0; i < zeros.size(); i += 37) zeros[i] = i % 2 ? -0.0 : 0.0;  // listed rows
    for (const char *name : kSignals) {
        for (size_t n : {size_t(3), size_t(4096)}) {
            const std::vector<double> v =
                std::string(name) == "walk" && n == 4096 ? zeros : signal(name, n);
            for (kind k : {kind::decimal, kind::decimal_exact, kind::predicted, kind::floats}) {
                const bytes p = encode(k, v, 1e-3);
                if (p.empty()) continue;
                std::vector<double> whole, part;
                ASSERT_TRUE(decode(k, p, uint32_t(n), &whole)) << name;
                for (size_t m : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(1001), n - 1}) {
                    if (m == 0 || m >= n) continue;
                    ASSERT_TRUE(decode(k, p, uint32_t(n), &part, uint32_t(m))) << name << " " << m;
                    for (size_t i = 0; i < m; ++i)
                        ASSERT_EQ(f64_bits(part[i]), f64_bits(whole[i])) << name << " row " << i;
                    for (size_t i = m; i < n; ++i) ASSERT_EQ(part[i], -12345.0) << name;
                }
                EXPECT_FALSE(decode(k, p, uint32_t(n), &part, uint32_t(n + 1))) << name;
            }
        }
    }
}

// A prefix of a cut payload either gives the intact rows or is refused: the
// decoding reads nothing past the bytes it has.
TEST(EntropyCodecs, PrefixOfACutPayloadIsRightOrRefused) {
    const std::vector<double> v = signal("noisy", 600);
    for (kind k : {kind::predicted, kind::floats}) {
        const bytes p = encode(k, v, 1e-3);
        std::vector<double> whole, part;
        ASSERT_TRUE(decode(k, p, 600, &whole));
        for (size_t len = 0; len < p.size(); ++len)
            for (uint32_t m : {1u, 64u, 599u}) {
                if (!decode(k, bytes(p.begin(), p.begin() + long(len)), 600, &part, m)) continue;
                for (uint32_t i = 0; i < m; ++i)
                    ASSERT_EQ(f64_bits(part[i]), f64_bits(whole[i])) << len << " " << m;
            }
    }
}

TEST(EntropyCodecs, SpecialValues) {
    std::vector<double> v = {0.0,
                             -0.0,
                             kInf,
                             -kInf,
                             std::nan(""),
                             f64_from_bits(0x7FF0000000000123),
                             f64_from_bits(0xFFF8000000000001),
                             1.0};
    std::vector<double> out;
    const bytes p = encode(kind::floats, v);
    ASSERT_TRUE(decode(kind::floats, p, uint32_t(v.size()), &out));
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(f64_bits(out[i]), f64_bits(v[i])) << i;
    // Non-finite values refuse the bounded and the decimal codecs.
    EXPECT_TRUE(encode(kind::predicted, v, 0.1).empty());
    EXPECT_TRUE(encode(kind::decimal, v).empty());
    // An exact column's -0.0 rows are listed beside the decimal integers.
    const std::vector<double> zeros = {0.5, -0.0, 0.0, -0.0, -1.25};
    bytes z = encode(kind::decimal_exact, zeros);
    ASSERT_FALSE(z.empty());
    EXPECT_EQ(z[48], 0x82);                                                 // scale 2, zeros listed
    EXPECT_EQ(hex(bytes(z.begin() + 49, z.begin() + 55)), "020001000300");  // rows 1, 3
    ASSERT_TRUE(decode(kind::decimal_exact, z, 5, &out));
    for (size_t i = 0; i < zeros.size(); ++i) EXPECT_EQ(f64_bits(out[i]), f64_bits(zeros[i])) << i;
    // A listed row not holding 0, rows not increasing, a count of 0 or
    // above the rows: refused.
    for (auto [at, byte] : {std::pair<size_t, uint8_t>{51, 0}, {53, 1}, {49, 0}, {49, 6}}) {
        bytes bad = z;
        bad[at] = byte;
        EXPECT_FALSE(decode(kind::decimal_exact, bad, 5, &out)) << at;
    }
    EXPECT_TRUE(encode(kind::predicted, {1.0, 2.0}, 0.0).empty());
    EXPECT_TRUE(encode(kind::predicted, {1.0, 2.0}, std::nan("")).empty());
    // A bound so small that 1 / step overflows: refused, not a code from NaN.
    EXPECT_TRUE(encode(kind::predicted, {5.0, 5.0}, 1e-310).empty());
}

TEST(EntropyCodecs, DecimalMatchesThePackedDecimal) {
    // Codec 13 gives the values codec 10 gives, in both readings.
    const std::vector<double> v = signal("walk", 4096);
    bytes p10(16 * v.size() + 256);
    p10.resize(quorl_packed_decimal_encode(v.data(), v.size(), false, p10.data(), p10.size()));
    const bytes p13 = encode(kind::decimal, v);
    ASSERT_FALSE(p10.empty());
    ASSERT_FALSE(p13.empty());
    EXPECT_LT(p13.size(), p10.size());
    for (bool divide : {false, true}) {
        std::vector<double> a(v.size()), b(v.size());
        ASSERT_TRUE(quorl_packed_decimal_decode(bytes_view(p10), 4096, a.data(), divide));
        ASSERT_TRUE(quorl_coded_decimal_decode(bytes_view(p13), 4096, b.data(), divide));
        for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(f64_bits(a[i]), f64_bits(b[i]));
    }
}

TEST(EntropyCodecs, PredictionPaysOnSmoothSignals) {
    // A slowly wandering signal costs bits for its surprise, not its range:
    // far below the fixed-width codes of codec 12 at the same bound.
    const std::vector<double> v = signal("smooth", 4096);
    const double eps = 1e-3;
    bytes p12(16 * v.size() + 256);
    p12.resize(quorl_packed_quant_encode(v.data(), v.size(), eps, p12.data(), p12.size()));
    const bytes p14 = encode(kind::predicted, v, eps);
    ASSERT_FALSE(p12.empty());
    ASSERT_FALSE(p14.empty());
    EXPECT_LT(2 * p14.size(), p12.size());
}

TEST(EntropyCodecs, RefuseTruncationsAndMalformedHeads) {
    const std::vector<double> v = signal("noisy", 300);
    struct c {
        kind k;
        bytes p;
    };
    const c cases[] = {{kind::decimal, encode(kind::decimal, signal("walk", 300))},
                       {kind::predicted, encode(kind::predicted, v, 1e-3)},
                       {kind::floats, encode(kind::floats, v)}};
    std::vector<double> out;
    for (const c &x : cases) {
        ASSERT_FALSE(x.p.empty());
        ASSERT_TRUE(decode(x.k, x.p, 300, &out));
        for (size_t len = 0; len < x.p.size(); ++len)
            EXPECT_FALSE(decode(x.k, bytes(x.p.begin(), x.p.begin() + long(len)), 300, &out))
                << len;
        bytes longer = x.p;
        longer.push_back(0);
        EXPECT_FALSE(decode(x.k, longer, 300, &out));
        EXPECT_FALSE(decode(x.k, x.p, 0, &out));
        EXPECT_FALSE(decode(x.k, x.p, QUORL_BLOCK_ROWS + 1, &out));
    }
    bytes b = cases[0].p;
    b[48] = 8;  // scale above 7
    EXPECT_FALSE(decode(kind::decimal, b, 300, &out));
    b = cases[0].p;
    b[49] = 3;  // order above 2
    EXPECT_FALSE(decode(kind::decimal, b, 300, &out));
    EXPECT_FALSE(decode(kind::decimal, cases[0].p, 1, &out));  // order not below the rows
    for (double step : {0.0, -1.0, kInf, std::nan("")}) {
        b = cases[1].p;
        store_f64_le(b.data() + 56, step);
        EXPECT_FALSE(decode(kind::predicted, b, 300, &out)) << step;
    }
    b = cases[1].p;
    store_f64_le(b.data() + 48, kInf);  // base
    EXPECT_FALSE(decode(kind::predicted, b, 300, &out));
    b = cases[1].p;
    b[64] = 3;  // the delta sequence's order
    EXPECT_FALSE(decode(kind::predicted, b, 300, &out));
}

}  // namespace
