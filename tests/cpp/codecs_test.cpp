// Dictionary (6), decimal (7) and quantisation (8, 9) codecs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "codec/codec.h"

namespace {

using Bytes = std::vector<uint8_t>;
const double kNaN = f64_from_bits(0x7FF8000000000000ull);

// Presents the first len bytes of a buffer as a payload, so the tests can hand a decoder every
// truncation of a good payload.
bytes_view view(const Bytes &b, size_t len) { return bytes_view(b.data(), len); }
bytes_view view(const Bytes &b) { return view(b, b.size()); }

// A dictionary payload built by hand: entries, then R and the raw run bytes.
Bytes dict_payload(const std::vector<double> &dict, uint32_t R, const Bytes &runs, int K = -1) {
    // Lays out a dictionary payload: byte 0 is K, then K little-endian doubles, a 4-byte R, then
    // the run bytes copied as given. Passing K lets a case write a count that disagrees with the
    // entries stored.
    Bytes p(1 + 8 * dict.size() + 4);
    p[0] = uint8_t(K < 0 ? dict.size() : size_t(K));
    for (size_t e = 0; e < dict.size(); ++e) store_f64_le(&p[1 + 8 * e], dict[e]);
    store_u32_le(&p[1 + 8 * dict.size()], R);
    p.insert(p.end(), runs.begin(), runs.end());
    return p;
}

// Runs the dictionary encoder into a buffer of the given capacity and reports its status; on any
// status but QUORL_OK the result is empty, so callers can test refusal by size.
Bytes dict_encode(const std::vector<double> &v, size_t cap, quorl_status_t *st) {
    Bytes out(cap);
    size_t len = 0;
    *st = quorl_dict_encode(v.data(), v.size(), out.data(), cap, &len);
    out.resize(*st == QUORL_OK ? len : 0);
    return out;
}

Bytes dict_encode(const std::vector<double> &v) {
    quorl_status_t st;
    // Gives the encoder ample room and expects it to accept, for tests that only check the bytes
    // produced.
    Bytes p = dict_encode(v, 12 * v.size() + 525, &st);
    EXPECT_EQ(st, QUORL_OK);
    return p;
}

// Compares bit patterns rather than values, so NaN payloads and signs must survive too; the first
// differing row stops the check.
void expect_bits_eq(const std::vector<double> &a, const std::vector<double> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(f64_bits(a[i]), f64_bits(b[i])) << "row " << i;
}

// ---- dictionary ---------------------------------------------------------------

TEST(Dict, EncodesDictionaryAndRuns) {
    struct Case {
        const char *name;
        std::vector<double> v;
        std::vector<double> dict;
        uint32_t R;
        Bytes runs;
    };
    const std::vector<Case> cases = {
        {"4096 equal", std::vector<double>(4096, 7.25), {7.25}, 1, {0x00, 0x80, 0x20}},
        {"1,1,2,1", {1, 1, 2, 1}, {1, 2}, 3, {0, 2, 1, 1, 0, 1}},
        {"-0 joins 0", {0.0, -0.0, 3}, {0.0, 3}, 2, {0, 2, 1, 1}},
        {"one value", {-4}, {-4}, 1, {0, 1}},
    };
    // Runs are (index, length) pairs with varint lengths. For 1,1,2,1 the runs are entry 0 for 2
    // rows, entry 1 for 1 row and entry 0 for 1 row, so R is 3. For 4096 equal rows the length is
    // the varint 0x80 0x20, which is 0 + 32 × 128.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = dict_encode(c.v);
        EXPECT_EQ(p, dict_payload(c.dict, c.R, c.runs));
    }
    // 1 byte of K, 8 bytes for the one entry, 4 bytes of R and 3 run bytes make 16.
    EXPECT_EQ(dict_encode(std::vector<double>(4096, 7.25)).size(), 16u);
}

TEST(Dict, EncoderRefusals) {
    // 64 distinct values fit, and byte 0 records K = 64; a 65th distinct value makes the encoder
    // refuse with QUORL_ERR_CODEC rather than a parameter error.
    std::vector<double> d64(200), d65(200);
    for (size_t i = 0; i < 200; ++i) {
        d64[i] = double(i % 64);
        d65[i] = double(i % 65);
    }
    quorl_status_t st;
    Bytes p = dict_encode(d64, 12 * 200 + 525, &st);
    EXPECT_EQ(st, QUORL_OK);
    EXPECT_EQ(p[0], 64);
    dict_encode(d65, 12 * 200 + 525, &st);
    EXPECT_EQ(st, QUORL_ERR_CODEC);

    uint8_t out[64];
    size_t len = 0;
    double one = 1;
    // Null input, null output and zero rows are parameter errors, which are kept apart from a
    // payload that does not fit.
    EXPECT_EQ(quorl_dict_encode(nullptr, 1, out, 64, &len), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_dict_encode(&one, 1, nullptr, 64, &len), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_dict_encode(&one, 0, out, 64, &len), QUORL_ERR_PARAM);
    // Room: 8K + 17 is the minimum; each run needs 10 bytes of headroom.
    EXPECT_EQ(quorl_dict_encode(&one, 1, out, 24, &len), QUORL_ERR_CODEC);
    // One row takes 1 + 8 + 4 header bytes plus 2 run bytes, so 15.
    EXPECT_EQ(quorl_dict_encode(&one, 1, out, 25, &len), QUORL_OK);
    EXPECT_EQ(len, 15u);
    std::vector<double> three = {1, 2, 3};  // header 29 bytes, runs at 29, 31, 33
    // 41 bytes is refused because the third run, starting at 33, lacks its 10 bytes of headroom;
    // 43 is accepted, and three 2-byte runs after the 29-byte header give 35.
    EXPECT_EQ(quorl_dict_encode(three.data(), 3, out, 8 * 3 + 17, &len), QUORL_ERR_CODEC);
    EXPECT_EQ(quorl_dict_encode(three.data(), 3, out, 33 + 10, &len), QUORL_OK);
    EXPECT_EQ(len, 35u);
}

TEST(Dict, NaNRowsRoundTripBitExact) {
    // NaNs that differ in payload or sign must come back with their own bits, so the dictionary
    // keeps them as separate entries; stats count every NaN row.
    const double nan_a = f64_from_bits(0x7FF8000000000123ull);
    const double nan_neg = f64_from_bits(0xFFF8000000000000ull);
    std::vector<double> v = {1, kNaN, nan_a, kNaN, kNaN, 1, nan_neg, 2, nan_a, 1};
    Bytes p = dict_encode(v);
    std::vector<double> out(v.size());
    ASSERT_TRUE(quorl_dict_decode(view(p), uint32_t(v.size()), out.data()));
    expect_bits_eq(out, v);
    quorl_dict_stats_t s;
    ASSERT_EQ(quorl_dict_stats(view(p), &s), QUORL_OK);
    EXPECT_EQ(s.count, v.size());
}

// Stats are taken from the run table alone, with no row count: for entries 2 and 4 with runs of 3
// and 5, the sum is 6 + 20 = 26 over 8 rows, the mean is 3.25 and the sum of squares is 12 + 80 =
// 92. A zero-length run adds no rows but still sets min. In the varint case the second length is
// 2^32, whose low 32 bits are 0, so the count stays 2^32 − 1.
TEST(Dict, StatsFromRuns) {
    struct Case {
        const char *name;
        Bytes payload;
        quorl_dict_stats_t want;  // mean, sum, min, max, variance, count
    };
    const std::vector<Case> cases = {
        {"no runs", dict_payload({5}, 0, {}), {0, 0, 0, 0, 0, 0}},
        {"runs past any row count",
         dict_payload({2, 4}, 2, {0, 3, 1, 5}),
         {3.25, 26, 2, 4, 92.0 / 8 - 3.25 * 3.25, 8}},
        {"zero-length run counts for min",
         dict_payload({2, -9}, 2, {0, 2, 1, 0}),
         {2, 4, -9, 2, 0, 2}},
        {"single row", dict_payload({3}, 1, {0, 1}), {3, 3, 3, 3, 0, 1}},
        {"5-byte varint keeps low 32 bits",
         dict_payload({1}, 2,
                      {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00}),
         {1, 4294967295.0, 1, 1, 0, 4294967295ull}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        quorl_dict_stats_t s;
        ASSERT_EQ(quorl_dict_stats(view(c.payload), &s), QUORL_OK);
        // Count, min and max must match exactly; sum, mean and variance are compared within a few
        // units in the last place.
        EXPECT_EQ(s.count, c.want.count);
        EXPECT_DOUBLE_EQ(s.sum, c.want.sum);
        EXPECT_DOUBLE_EQ(s.mean, c.want.mean);
        EXPECT_EQ(s.min, c.want.min);
        EXPECT_EQ(s.max, c.want.max);
        EXPECT_DOUBLE_EQ(s.variance, c.want.variance);
    }
}

TEST(Dict, DecodeCutsLongRunsAndFailsShortOnes) {
    // Requested rows cap the decode: 4 rows take the first 4 of the 8 the runs hold. Asking for 9
    // fails, and with no runs even 1 row fails, while 0 rows with a null output succeeds.
    Bytes p = dict_payload({2, 4}, 2, {0, 3, 1, 5});  // 8 rows of runs
    std::vector<double> out(4, -1);
    ASSERT_TRUE(quorl_dict_decode(view(p), 4, out.data()));
    EXPECT_EQ(out, (std::vector<double>{2, 2, 2, 4}));
    std::vector<double> eight(8);
    ASSERT_TRUE(quorl_dict_decode(view(p), 8, eight.data()));
    EXPECT_EQ(eight, (std::vector<double>{2, 2, 2, 4, 4, 4, 4, 4}));
    std::vector<double> nine(9, -1);
    EXPECT_FALSE(quorl_dict_decode(view(p), 9, nine.data()));
    EXPECT_EQ(nine, std::vector<double>(9, -1));  // nothing written on failure
    EXPECT_FALSE(quorl_dict_decode(view(dict_payload({1}, 0, {})), 1, nine.data()));
    EXPECT_TRUE(quorl_dict_decode(view(dict_payload({1}, 0, {})), 0, nullptr));
}

TEST(Dict, MalformedPayloadsFail) {
    const Bytes good = dict_payload({1, 2}, 2, {0, 1, 1, 1});
    struct Case {
        const char *name;
        Bytes payload;
    };
    // Each case must be refused by both the decoder and the stats reader with QUORL_ERR_FORMAT. A
    // length varint may run to 5 bytes but not 6, and R must not promise more runs than the bytes
    // hold.
    const std::vector<Case> cases = {
        {"K = 0", dict_payload({}, 0, {})},
        {"K = 65", dict_payload(std::vector<double>(65, 1.0), 0, {})},
        {"K above entries", dict_payload({1}, 0, {}, 2)},
        {"index not below K", dict_payload({1, 2}, 1, {2, 1})},
        {"6-byte varint", dict_payload({1}, 1, {0, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00})},
        {"R beyond the runs", dict_payload({1, 2}, 3, {0, 1, 1, 1})},
        {"R huge", dict_payload({1}, 0xFFFFFFFFu, {0, 1})},
    };
    std::vector<double> out(4);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(quorl_dict_decode(view(c.payload), 2, out.data()));
        quorl_dict_stats_t s;
        EXPECT_EQ(quorl_dict_stats(view(c.payload), &s), QUORL_ERR_FORMAT);
    }
    quorl_dict_stats_t s;
    // An empty payload or a null stats pointer is a parameter error for stats; the decoder rejects
    // an empty payload even for 0 rows.
    EXPECT_EQ(quorl_dict_stats(bytes_view(), &s), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_dict_stats(view(good), nullptr), QUORL_ERR_PARAM);
    EXPECT_FALSE(quorl_dict_decode(bytes_view(), 0, out.data()));
    // Every truncation of a valid payload fails.
    for (size_t len = 1; len < good.size(); ++len) {
        SCOPED_TRACE(len);
        EXPECT_FALSE(quorl_dict_decode(view(good, len), 2, out.data()));
        EXPECT_EQ(quorl_dict_stats(view(good, len), &s), QUORL_ERR_FORMAT);
    }
    // The whole payload still decodes, so the failures above come from the cuts alone.
    ASSERT_TRUE(quorl_dict_decode(view(good), 2, out.data()));
}

TEST(Dict, SeededRandomRoundTrips) {
    // Fixed seed for repeatable trials: up to 4096 rows drawn from up to 64 levels that are
    // eighths in [−125, 125]. Each row repeats the previous one with probability 3/4, which makes
    // runs, and every tenth trial plants a NaN.
    std::mt19937_64 rng(606);
    for (int t = 0; t < 200; ++t) {
        size_t n = 1 + rng() % 4096;
        size_t levels = 1 + rng() % 64;
        std::vector<double> lv(levels);
        for (auto &x : lv) x = double(int64_t(rng() % 2001) - 1000) / 8;
        std::vector<double> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = (i && rng() % 4) ? v[i - 1] : lv[rng() % levels];
        if (t % 10 == 0) v[rng() % n] = kNaN;
        Bytes p = dict_encode(v);
        std::vector<double> out(n);
        ASSERT_TRUE(quorl_dict_decode(view(p), uint32_t(n), out.data()));
        expect_bits_eq(out, v);
        quorl_dict_stats_t s;
        ASSERT_EQ(quorl_dict_stats(view(p), &s), QUORL_OK);
        ASSERT_EQ(s.count, n);
    }
}

// ---- decimal --------------------------------------------------------------------

TEST(Decimal, ScaleTest) {
    struct Case {
        const char *name;
        std::vector<double> v;
        int scale;
    };
    // The scale is the fewest decimal digits, 0 to 7, that make every value an integer, such as 1
    // for 0.3. It is −1 when eight digits are needed, for NaN or infinity, or for magnitudes such
    // as 1e19 and −9.3e18, while 1e18 and int64 min still give 0.
    const std::vector<Case> cases = {
        {"1.5 2.25 3", {1.5, 2.25, 3.0}, 2},
        {"integers", {1, 2, 3, 100, -7}, 0},
        {"0.3", {0.3}, 1},
        {"seven decimals", {0.1234567}, 7},
        {"eight decimals", {0.12345678}, -1},
        {"1e18 is an integer", {1e18}, 0},
        {"huge", {1e19}, -1},
        {"huge negative", {-9.3e18}, -1},
        {"NaN", {1, kNaN}, -1},
        {"infinity", {std::numeric_limits<double>::infinity()}, -1},
        {"int64 min", {-9223372036854775808.0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quorl_decimal_scale(c.v.data(), c.v.size()), c.scale);
    }
    EXPECT_EQ(quorl_decimal_scale(nullptr, 1), -1);
    double one = 1;
    EXPECT_EQ(quorl_decimal_scale(&one, 0), -1);
}

// Returns an empty buffer when the encoder returns 0, which is its refusal.
Bytes dec_encode(const std::vector<double> &v, size_t cap) {
    Bytes out(cap);
    size_t len = quorl_decimal_encode(v.data(), v.size(), out.data(), cap);
    out.resize(len);
    return out;
}
Bytes dec_encode(const std::vector<double> &v) { return dec_encode(v, 4 * v.size() + 66); }

TEST(Decimal, PayloadLayoutAndWidths) {
    struct Case {
        const char *name;
        std::vector<double> v;
        size_t len;  // 0: refused
        int scale, width;
    };
    // The length is 58 + width × (n − 1): a 48-byte stats header, scale at byte 48, width at byte
    // 49, the first value as an int64 at bytes 50 to 57, then one zigzag delta per later row. A
    // delta of 127 gives zigzag 254 and −128 gives 255, both in one byte; 128 gives 256 and needs
    // 2. The wrapping case differs by 2^64 − 1024, which wraps to −1024, zigzag 2047, so it takes
    // 2 bytes.
    const std::vector<Case> cases = {
        {"1.5 2.25 3", {1.5, 2.25, 3.0}, 60, 2, 1},
        {"single value", {42}, 58, 0, 1},
        {"zigzag 254", {0, 127}, 59, 0, 1},
        {"zigzag 255", {0, -128}, 59, 0, 1},
        {"zigzag 256 forces 2", {0, 1, 129, 130}, 64, 0, 2},
        {"zigzag 65536 forces 4", {0, 32768}, 62, 0, 4},
        {"zigzag 2^32 - 1", {0, -2147483648.0}, 62, 0, 4},
        {"zigzag 2^32 refused", {0, 2147483648.0}, 0, 0, 0},
        {"wrapping difference", {-9223372036854775808.0, 9223372036854774784.0}, 60, 0, 2},
        {"eight decimals refused", {1, 0.12345678}, 0, 0, 0},
        {"NaN refused", {1, kNaN}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = dec_encode(c.v);
        ASSERT_EQ(p.size(), c.len);
        if (!c.len) continue;
        EXPECT_EQ(p[48], c.scale);
        EXPECT_EQ(p[49], c.width);
        uint8_t hdr[48];
        quorl_value_stats_store(hdr, quorl_value_stats(c.v.data(), c.v.size()));
        EXPECT_TRUE(std::equal(hdr, hdr + 48, p.begin()));
        std::vector<double> out(c.v.size());
        ASSERT_TRUE(quorl_decimal_decode(view(p), uint32_t(c.v.size()), out.data()));
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], c.v[i], std::fmax(std::fabs(c.v[i]), 1.0) * 1e-9);
    }
    Bytes p = dec_encode({1.5, 2.25, 3.0});
    // 1.5 at scale 2 is 150; 225 − 150 and 300 − 225 are both 75, and zigzag 150 is 0x96.
    EXPECT_EQ(load_i64_le(&p[50]), 150);
    EXPECT_EQ(p[58], 0x96);
    EXPECT_EQ(p[59], 0x96);
}

TEST(Decimal, ReadsBackThroughTheReciprocal) {
    // Decoding multiplies the integer by the reciprocal of the power of ten, so 0.3 comes back as
    // 3 × 0.1, which differs from 0.3 in its last bit.
    Bytes p = dec_encode({0.3});
    ASSERT_EQ(p.size(), 58u);
    double out;
    ASSERT_TRUE(quorl_decimal_decode(view(p), 1, &out));
    EXPECT_EQ(out, 3.0 * 0.1);
    EXPECT_NE(out, 0.3);
}

TEST(Decimal, CapacityIsChecked) {
    std::vector<double> v = {1.5, 2.25, 3.0};
    // Three rows of width 1 need exactly 60 bytes and one row needs 58; a byte less is refused.
    EXPECT_EQ(dec_encode(v, 59).size(), 0u);
    EXPECT_EQ(dec_encode(v, 60).size(), 60u);
    EXPECT_EQ(dec_encode({1}, 57).size(), 0u);
    EXPECT_EQ(quorl_decimal_encode(v.data(), 3, nullptr, 100), 0u);
    EXPECT_EQ(quorl_decimal_encode(nullptr, 3, Bytes(100).data(), 100), 0u);
}

TEST(Decimal, MalformedPayloadsFail) {
    const Bytes good = dec_encode({1.5, 2.25, 3.0, 10.0});  // width 2
    ASSERT_EQ(good[49], 2);
    auto with = [&](size_t at, uint8_t b) {
        Bytes p = good;
        p[at] = b;
        return p;
    };
    struct Case {
        const char *name;
        Bytes payload;
        uint32_t rows;
    };
    // Scales above 7 and widths other than 1, 2 and 4 are refused, as is a row count past the
    // deltas stored.
    const std::vector<Case> cases = {
        {"scale 8", with(48, 8), 4}, {"scale 255", with(48, 255), 1}, {"width 0", with(49, 0), 4},
        {"width 3", with(49, 3), 4}, {"width 8", with(49, 8), 1},     {"more rows", good, 5},
    };
    std::vector<double> out(8);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(quorl_decimal_decode(view(c.payload), c.rows, out.data()));
    }
    for (size_t len = 0; len < good.size(); ++len) {
        SCOPED_TRACE(len);
        EXPECT_FALSE(quorl_decimal_decode(view(good, len), 4, out.data()));
    }
    // A 58-byte prefix is a whole one-row payload; 57 bytes cuts the header, so even 0 rows fail.
    EXPECT_TRUE(quorl_decimal_decode(view(good, 58), 1, out.data()));
    EXPECT_TRUE(quorl_decimal_decode(view(good, 58), 0, nullptr));
    EXPECT_FALSE(quorl_decimal_decode(view(good, 57), 0, nullptr));
}

TEST(Decimal, SeededRandomRoundTrips) {
    std::mt19937_64 rng(707);
    const double p10[8] = {1, 10, 100, 1000, 1e4, 1e5, 1e6, 1e7};
    // Each trial draws a scale s and a random walk of integers with steps up to 2^30, divided by
    // 10^s. The encoder may pick a smaller scale when the values allow one, never a larger one,
    // and the bound adds a few units in the last place to the 1e-9 relative error.
    for (int t = 0; t < 300; ++t) {
        size_t n = 1 + rng() % 4096;
        int s = int(rng() % 8);
        int64_t span = int64_t(1) << (rng() % 31);
        int64_t k = int64_t(rng() % 1000000) - 500000;
        std::vector<double> v(n);
        for (auto &x : v) {
            k += int64_t(rng() % uint64_t(2 * span + 1)) - span;
            x = double(k) / p10[s];
        }
        Bytes p = dec_encode(v);
        ASSERT_GT(p.size(), 0u) << "scale " << s;
        ASSERT_LE(int(p[48]), s);
        std::vector<double> out(n);
        ASSERT_TRUE(quorl_decimal_decode(view(p), uint32_t(n), out.data()));
        for (size_t i = 0; i < n; ++i)
            ASSERT_LE(std::fabs(out[i] - v[i]),
                      std::fmax(std::fabs(v[i]), 1.0) * 1e-9 + std::fabs(v[i]) * 4e-16);
    }
}

// ---- quantisation -------------------------------------------------------------------

Bytes quant_encode(const std::vector<double> &v, int bits, size_t cap) {
    Bytes out(cap);
    out.resize(quorl_quant_encode(v.data(), v.size(), bits, out.data(), cap));
    return out;
}
Bytes quant_encode(const std::vector<double> &v, int bits) {
    return quant_encode(v, bits, (bits / 8) * v.size() + 72);
}
// Codes start at byte 64, after the 48-byte stats header and the grid's min and max at bytes 48
// and 56: one byte each at 8 bits, a little-endian u16 at 16.
std::vector<uint32_t> codes(const Bytes &p, int bits, size_t n) {
    std::vector<uint32_t> c(n);
    for (size_t i = 0; i < n; ++i) c[i] = bits == 8 ? p[64 + i] : load_u16_le(&p[64 + 2 * i]);
    return c;
}

TEST(Quant, CodesOnTheGrid) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        std::vector<double> v;
        int bits;
        std::vector<uint32_t> codes;
    };
    // A code is the value's place between min and max scaled to G (255 or 65535), with halves
    // rounded up. For example, 0.5 in [0, 1] is 127.5, giving 128, and 3 in [−1, 7] is also 128. A
    // constant column, a NaN first row and an infinite max give all zeros.
    const std::vector<Case> cases = {
        {"0 .5 1 in 8 bits", {0, 0.5, 1}, 8, {0, 128, 255}},
        {"0 .5 1 in 16 bits", {0, 0.5, 1}, 16, {0, 32768, 65535}},
        {"ends are 0 and G", {3, -1, 7, 3}, 8, {128, 0, 255, 128}},
        {"constant", {2.5, 2.5, 2.5}, 16, {0, 0, 0}},
        {"NaN row gets 0", {0, kNaN, 1}, 8, {0, 0, 255}},
        {"NaN first: all 0", {kNaN, 0, 1}, 16, {0, 0, 0}},
        {"infinite top", {0, 1, inf}, 8, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = quant_encode(c.v, c.bits);
        ASSERT_EQ(p.size(), 64 + c.v.size() * size_t(c.bits / 8));
        EXPECT_EQ(codes(p, c.bits, c.v.size()), c.codes);
        uint8_t hdr[48];
        const quorl_value_stats_t st = quorl_value_stats(c.v.data(), c.v.size());
        quorl_value_stats_store(hdr, st);
        EXPECT_TRUE(std::equal(hdr, hdr + 48, p.begin()));
        EXPECT_EQ(f64_bits(load_f64_le(&p[48])), f64_bits(st.min));
        EXPECT_EQ(f64_bits(load_f64_le(&p[56])), f64_bits(st.max));
    }
}

TEST(Quant, ReadsBack) {
    std::vector<double> out(3);
    // The decoded value is min + code × (range / G), so 0.5 comes back as 128/255; a constant
    // block decodes exactly to its min.
    ASSERT_TRUE(
        quorl_quant_decode(view(quant_encode({0, 0.5, 1}, 8)), 3, QUORL_CODEC_QUANT8, out.data()));
    EXPECT_EQ(out, (std::vector<double>{0, 128 * (1.0 / 255), 1}));
    ASSERT_TRUE(quorl_quant_decode(view(quant_encode({-1.75, -1.75, -1.75}, 16)), 3,
                                   QUORL_CODEC_QUANT16, out.data()));
    EXPECT_EQ(out, (std::vector<double>{-1.75, -1.75, -1.75}));
}

TEST(Quant, EncoderRefusals) {
    std::vector<double> v = {0, 0.5, 1};
    // Only 8 and 16 bits are taken, and room must be 64 + n × bits/8: 67 and 70 bytes here. An
    // empty input is refused, and so is a range whose max − min overflows to infinity.
    EXPECT_EQ(quant_encode(v, 12).size(), 0u);
    EXPECT_EQ(quant_encode(v, 8, 66).size(), 0u);
    EXPECT_EQ(quant_encode(v, 8, 67).size(), 67u);
    EXPECT_EQ(quant_encode(v, 16, 69).size(), 0u);
    EXPECT_EQ(quant_encode(v, 16, 70).size(), 70u);
    EXPECT_EQ(quant_encode({}, 8).size(), 0u);
    EXPECT_EQ(quant_encode({-1e308, 1e308}, 8).size(), 0u);  // range overflows
    EXPECT_EQ(quorl_quant_encode(v.data(), 3, 8, nullptr, 100), 0u);
}

TEST(Quant, MalformedPayloadsFail) {
    const std::vector<double> v = {0, 0.25, 1};
    for (int bits : {8, 16}) {
        SCOPED_TRACE(bits);
        const uint8_t codec = bits == 8 ? QUORL_CODEC_QUANT8 : QUORL_CODEC_QUANT16;
        const Bytes good = quant_encode(v, bits);
        std::vector<double> out(4);
        // Every cut fails, as do a row count above the stored codes and a codec id that is not
        // quantisation. Without its 64-byte header a payload fails even for 0 rows; with it, 0
        // rows succeed.
        for (size_t len = 0; len < good.size(); ++len) {
            SCOPED_TRACE(len);
            EXPECT_FALSE(quorl_quant_decode(view(good, len), 3, codec, out.data()));
        }
        EXPECT_FALSE(quorl_quant_decode(view(good), 4, codec, out.data()));
        EXPECT_FALSE(quorl_quant_decode(view(good), 3, QUORL_CODEC_DECIMAL, out.data()));
        EXPECT_FALSE(quorl_quant_decode(view(good, 63), 0, codec, nullptr));
        EXPECT_TRUE(quorl_quant_decode(view(good, 64), 0, codec, nullptr));
        EXPECT_TRUE(quorl_quant_decode(view(good), 3, codec, out.data()));
    }
}

TEST(Quant, SeededRandomRoundTrips) {
    std::mt19937_64 rng(808);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int t = 0; t < 200; ++t) {
        const int bits = t % 2 ? 16 : 8;
        const double G = bits == 8 ? 255 : 65535;
        size_t n = 1 + rng() % 4096;
        // Values spread up to 10^−6 to 10^6 around a centre within ±1000; each decoded row must
        // lie within half a grid step, range/(2G), plus a small rounding allowance scaled by the
        // values' size.
        double scale = std::pow(10.0, double(int(rng() % 13)) - 6), mid = u(rng) * 1e3;
        std::vector<double> v(n);
        for (auto &x : v) x = mid + u(rng) * scale;
        Bytes p = quant_encode(v, bits);
        ASSERT_EQ(p.size(), 64 + n * size_t(bits / 8));
        std::vector<double> out(n);
        ASSERT_TRUE(quorl_quant_decode(view(p), uint32_t(n),
                                       bits == 8 ? QUORL_CODEC_QUANT8 : QUORL_CODEC_QUANT16,
                                       out.data()));
        const quorl_value_stats_t st = quorl_value_stats(v.data(), n);
        const double bound = (st.max - st.min) / (2 * G) + (std::fabs(mid) + scale) * 1e-15;
        for (size_t i = 0; i < n; ++i) ASSERT_LE(std::fabs(out[i] - v[i]), bound) << i;
    }
}

}  // namespace
