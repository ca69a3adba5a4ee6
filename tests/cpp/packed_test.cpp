// The packed codecs of compact files (10 packed decimal, 11 packed
// dictionary, 12 packed quantisation), their bit packing, and their place
// among compact mode's candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/bitpack.h"
#include "codec/codec.h"
#include "codec/registry.h"

namespace {

using bytes = std::vector<uint8_t>;

// Reads two hex digits at a time into one byte and skips any space that falls between byte pairs,
// so golden strings can be grouped by field. The `i + 1 < size` test drops a trailing lone digit.
bytes from_hex(const std::string &h) {
    bytes b;
    for (size_t i = 0; i + 1 < h.size();) {
        if (h[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return b;
}

// Compares bit patterns rather than using ==. Distinct NaN payloads then count as different, NaN
// matches itself, and 0.0 differs from -0.0.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (f64_bits(a[i]) != f64_bits(b[i])) return false;
    return true;
}

// A payload of the codec for v (empty when refused).
enum class kind {
    decimal,
    // Selects the same encoder as decimal, with its exact flag set to true.
    decimal_exact,
    dict,
    // Selects the same encoder as dict with its exact flag set. Decoding does not tell the two
    // apart (see decode).
    dict_exact,
    quant
};
bytes encode(kind k, const std::vector<double> &v, double eps = 0.0) {
    // The capacity of 16 bytes a value plus 1024 is meant to exceed every payload these tests
    // expect to succeed, so a refusal here comes from the data and not from room.
    bytes out(16 * v.size() + 1024);
    size_t len = 0;
    switch (k) {
        case kind::decimal:
        case kind::decimal_exact:
            len = quorl_packed_decimal_encode(v.data(), v.size(), k == kind::decimal_exact,
                                              out.data(), out.size());
            break;
        case kind::dict:
        case kind::dict_exact:
            len = quorl_packed_dict_encode(v.data(), v.size(), k == kind::dict_exact, out.data(),
                                           out.size());
            break;
        case kind::quant:
            len = quorl_packed_quant_encode(v.data(), v.size(), eps, out.data(), out.size());
            break;
    }
    // A returned length of 0 is a refusal, so the result is empty.
    out.resize(len);
    return out;
}

// Decodes a payload into `rows` values; false when the decoder refuses.
bool decode(kind k, const bytes &p, uint32_t rows, std::vector<double> *out) {
    // The sentinel -12345.0 fills every row first, so RefusalWritesNothing can tell whether a
    // refused decode wrote any row.
    out->assign(rows, -12345.0);
    // An exact-sized copy, so that a read past the end is a read past an
    // allocation under the sanitizers.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[p.size() ? p.size() : 1]);
    // The memcpy is guarded because an empty vector's data() may be null. The one-byte allocation
    // for an empty payload is never copied into.
    if (!p.empty()) std::memcpy(copy.get(), p.data(), p.size());
    const bytes_view view(copy.get(), p.size());
    switch (k) {
        case kind::decimal: return quorl_packed_decimal_decode(view, rows, out->data());
        // The exact variant passes true as the decimal decoder's fourth argument. The dictionary
        // and quantisation decoders take no such flag.
        case kind::decimal_exact: return quorl_packed_decimal_decode(view, rows, out->data(), true);
        case kind::dict:
        case kind::dict_exact: return quorl_packed_dict_decode(view, rows, out->data());
        case kind::quant: return quorl_packed_quant_decode(view, rows, out->data());
    }
    return false;
}

// A random walk from 1000. Each step adds an integer in [-5, 5] times `step`, and each row is
// rounded to a multiple of 1/scale. With step 0.01 and scale 100, every row has at most two
// decimals.
std::vector<double> walk(size_t n, uint32_t seed, double step, double scale) {
    std::mt19937_64 g(seed);
    std::uniform_int_distribution<int> d(-5, 5);
    std::vector<double> v(n);
    double q = 1000.0;
    for (size_t i = 0; i < n; ++i) {
        // The running q stays unrounded, so rounding error never builds up along the walk. Only
        // the stored row is rounded.
        q += d(g) * step;
        v[i] = std::round(q * scale) / scale;
    }
    return v;
}

// k levels -1.0, -0.5, 0.0, ... Each level holds for `run` rows and the sequence cycles. For
// levels(4096, 5, 700), rows 0 to 699 are -1.0 and rows 700 to 1399 are -0.5. Row 3500 gives (3500
// / 700) % 5 = 0, so the values return to -1.0.
std::vector<double> levels(size_t n, size_t k, size_t run) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = 0.5 * double((i / run) % k) - 1.0;
    return v;
}

// Uniform doubles in [lo, hi) from a seeded generator, so each call with the same seed yields the
// same block.
std::vector<double> noise(size_t n, uint32_t seed, double lo, double hi) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<double> v(n);
    for (auto &x : v) x = d(g);
    return v;
}

// ---- bit packing --------------------------------------------------------------

TEST(Bitpack, LayoutIsLsbFirst) {
    const uint64_t v[3] = {1, 2, 3};
    // The 0xEE fill shows that packing overwrites the padding bits with zeros instead of leaving
    // them alone.
    uint8_t out[2] = {0xEE, 0xEE};
    ASSERT_EQ(quorl_bitpack(v, 3, 3, out), 2u);
    EXPECT_EQ(out[0], 0xD1);  // 001 | 010 << 3 | (011 << 6) low bits
    EXPECT_EQ(out[1], 0x00);  // the top bit of 3 is 0; the rest is zero fill
    const uint64_t big[2] = {0xFFFFFFFFFFFFFFFFull, 0x0123456789ABCDEFull};
    uint8_t b[16];
    // At width 64 each value takes exactly eight bytes, laid out as a little-endian u64.
    ASSERT_EQ(quorl_bitpack(big, 2, 64, b), 16u);
    EXPECT_EQ(load_u64_le(b), big[0]);
    EXPECT_EQ(load_u64_le(b + 8), big[1]);
}

TEST(Bitpack, EveryWidthRoundTripsFromEveryOffset) {
    std::mt19937_64 g(7);
    // Covers width 0 through 64. Counts 1, 9 and 300 give a single value, a count that crosses a
    // byte boundary, and many values.
    for (unsigned w = 0; w <= 64; ++w) {
        for (size_t n : {size_t(1), size_t(9), size_t(300)}) {
            std::vector<uint64_t> v(n);
            // Width 64 takes the raw draw, because 1 << 64 is undefined. Width 0 can only hold
            // zero.
            for (auto &x : v) x = w == 0 ? 0 : w == 64 ? g() : g() & ((uint64_t(1) << w) - 1);
            bytes packed(quorl_bitpack_bytes(n, w));
            // The packer must report exactly the size that quorl_bitpack_bytes predicts.
            ASSERT_EQ(quorl_bitpack(v.data(), n, w, packed.data()), packed.size());
            // Unpacking starts mid-stream at several offsets. For n = 1 every start collapses to
            // 0.
            for (size_t start : {size_t(0), size_t(1), std::min<size_t>(8, n - 1), n / 2, n - 1}) {
                // The 0xABABABAB fill exposes any slot the unpacker fails to write.
                std::vector<uint64_t> got(n - start, 0xABABABABu);
                ASSERT_TRUE(
                    quorl_bitunpack(packed.data(), packed.size(), start, n - start, w, got.data()))
                    << "w " << w << " n " << n << " start " << start;
                for (size_t i = start; i < n; ++i)
                    ASSERT_EQ(got[i - start], v[i]) << "w " << w << " row " << i;
            }
            // Skipped at width 0, where the packed buffer may be empty and size() - 1 would wrap.
            if (w > 0) {
                std::vector<uint64_t> got(n);
                // One byte short of the packed size must be refused, not read past.
                EXPECT_FALSE(
                    quorl_bitunpack(packed.data(), packed.size() - 1, 0, n, w, got.data()));
            }
        }
    }
    uint64_t x;
    // Width 65 is refused even with a null buffer and zero length.
    EXPECT_FALSE(quorl_bitunpack(nullptr, 0, 0, 1, 65, &x));
}

// ---- round trips ----------------------------------------------------------------

struct trip_case {
    // Labels the case in SCOPED_TRACE output.
    const char *name;
    kind k;
    // The input block, which is also the reference that decoded rows are checked against.
    std::vector<double> v;
    int mode;   // expected mode byte, -1 to skip
    int width;  // expected frame width (codecs 10 and 12), -1 to skip
};

// Offset of the mode byte: after the scale (decimal), K (dictionary) or lo and
// step (quantisation). The frame's width byte follows it.
size_t mode_at(kind k) { return k == kind::quant ? 64 : 49; }

// Each case pins the encoder's choice of mode and width, where these are predictable, besides the
// round trip.
std::vector<trip_case> trip_cases() {
    std::vector<trip_case> c;
    // Every row equals the base, so the frame needs 0 bits a row.
    c.push_back({"decimal constant", kind::decimal, std::vector<double>(4096, 12.34), 0, 0});
    // Two-decimal walk steps are small, so mode 1 is expected. The width depends on the walk, so
    // it is not checked.
    c.push_back({"decimal walk", kind::decimal, walk(4096, 1, 0.01, 100.0), 1, -1});
    c.push_back({"decimal single row", kind::decimal, {-7.5}, 0, 0});
    c.push_back({"decimal negative", kind::decimal, {-1.25, -3.5, -0.75, -100.0}, -1, -1});
    // At scale 0 the span from -9e18 to 9e18 is about 1.8e19. That needs 64 bits, which is the
    // widest frame.
    c.push_back({"decimal wide", kind::decimal, {-9.0e18, 9.0e18, 0.0}, 0, 64});
    c.push_back({"decimal ramp", kind::decimal,
                 [] {
                     std::vector<double> v(1000);
                     // At three decimals each row is 1 above the last, so the steps are all equal
                     // and the frame width is 0 in mode 1.
                     for (size_t i = 0; i < v.size(); ++i) v[i] = 0.001 * double(i) - 0.4;
                     return v;
                 }(),
                 1, 0});
    c.push_back({"decimal exact walk", kind::decimal_exact, walk(4096, 2, 0.01, 100.0), 1, -1});
    c.push_back({"decimal exact noise", kind::decimal_exact,
                 [] {
                     std::vector<double> v = noise(777, 3, -50.0, 50.0);
                     // Rounding to three decimals keeps the noise inside the decimal domain for
                     // the exact encoder.
                     for (auto &x : v) x = std::round(x * 1000.0) / 1000.0;
                     return v;
                 }(),
                 0, -1});
    c.push_back({"dict constant", kind::dict, std::vector<double>(4096, -3.0), -1, -1});
    // Five levels in runs of 700 rows favour mode 1, the run layout.
    c.push_back({"dict steps", kind::dict, levels(4096, 5, 700), 1, -1});
    c.push_back({"dict scattered", kind::dict,
                 [] {
                     std::mt19937_64 g(4);
                     std::vector<double> v(3000);
                     // 37 distinct values in random order leave no long runs, so one index a row
                     // (mode 0) is expected.
                     for (auto &x : v) x = double(g() % 37) * 1.1;
                     return v;
                 }(),
                 0, -1});
    c.push_back({"dict single row", kind::dict, {42.0}, -1, -1});
    // 64 distinct values, the most a dictionary holds (65 are refused below). ldexp by -9 makes
    // each one an exact binary fraction.
    c.push_back({"dict 64 values", kind::dict_exact,
                 [] {
                     std::vector<double> v(640);
                     for (size_t i = 0; i < v.size(); ++i) v[i] = std::ldexp(double(i % 64), -9);
                     return v;
                 }(),
                 0, -1});
    // The exact dictionary must keep two NaN payloads, -infinity and -0.0 as separate entries and
    // restore each bit pattern.
    c.push_back({"dict NaN payloads", kind::dict_exact,
                 [] {
                     std::vector<double> v(20, 1.0);
                     v[3] = f64_from_bits(0x7FF8000000000001ull);
                     v[4] = f64_from_bits(0x7FF8000000000001ull);
                     v[9] = f64_from_bits(0xFFF8000000000002ull);
                     v[12] = -std::numeric_limits<double>::infinity();
                     v[13] = -0.0;
                     return v;
                 }(),
                 -1, -1});
    // Values mode is expected on uniform noise. Sine rows change slowly, which favours mode 1.
    c.push_back({"quant noise", kind::quant, noise(4096, 5, -10.0, 10.0), 0, -1});
    c.push_back({"quant sine", kind::quant,
                 [] {
                     std::vector<double> v(4096);
                     for (size_t i = 0; i < v.size(); ++i)
                         v[i] = 100.0 * std::sin(double(i) / 500.0);
                     return v;
                 }(),
                 1, -1});
    // A constant block collapses to width 0.
    c.push_back({"quant constant", kind::quant, std::vector<double>(100, 3.25), 0, 0});
    c.push_back({"quant single row", kind::quant, {-0.125}, 0, 0});
    return c;
}

TEST(PackedCodecs, RoundTripTable) {
    for (const trip_case &c : trip_cases()) {
        SCOPED_TRACE(c.name);
        // Only the quantisation encoder receives eps (see encode). The other kinds ignore it.
        const double eps = 0.05;
        const bytes p = encode(c.k, c.v, eps);
        ASSERT_FALSE(p.empty());
        // The statistics header of the original values, as codecs 3, 7, 8 and 9 write it.
        uint8_t stats[QUORL_STATS_HEADER_SIZE];
        // The first QUORL_STATS_HEADER_SIZE bytes of every payload must equal the stored
        // statistics of the input rows.
        quorl_value_stats_store(stats, quorl_value_stats(c.v.data(), c.v.size()));
        EXPECT_EQ(0, std::memcmp(p.data(), stats, sizeof stats));
        if (c.mode >= 0) {
            EXPECT_EQ(p[mode_at(c.k)], c.mode);
        }
        if (c.width >= 0) {
            EXPECT_EQ(p[mode_at(c.k) + 1], c.width);
        }

        std::vector<double> got;
        ASSERT_TRUE(decode(c.k, p, uint32_t(c.v.size()), &got));
        // Quantisation is checked against eps, lossy decimal against a relative 1e-9 with a floor
        // of 1.0, and every other kind bit for bit.
        if (c.k == kind::quant) {
            for (size_t i = 0; i < c.v.size(); ++i)
                ASSERT_LE(std::fabs(got[i] - c.v[i]), eps) << "row " << i;
        } else if (c.k == kind::decimal) {
            for (size_t i = 0; i < c.v.size(); ++i)
                ASSERT_LE(std::fabs(got[i] - c.v[i]), 1e-9 * std::fmax(1.0, std::fabs(c.v[i])));
        } else {
            EXPECT_TRUE(same_bits(got, c.v));  // exact decimal and dictionaries keep every bit
        }
    }
}

// The same block through the decimal codec and the packed decimal codec reads
// back as the same doubles, bit for bit, lossy and exact.
TEST(PackedCodecs, DecimalMatchesDecimalCodecBitForBit) {
    // The blocks are walks at two and three decimals, wide noise, short decimal fractions and a
    // single row.
    std::vector<std::vector<double>> blocks = {walk(4096, 11, 0.01, 100.0),
                                               walk(4096, 12, 0.001, 1000.0),
                                               noise(2000, 13, -1e6, 1e6),
                                               {0.1, 0.2, 0.3},
                                               {-5.0}};
    // Rounding the noise to one decimal brings it into both decimal encoders' domain.
    for (auto &x : blocks[2]) x = std::round(x * 10.0) / 10.0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const auto &v = blocks[b];
        for (bool exact : {false, true}) {
            SCOPED_TRACE("block " + std::to_string(b) + (exact ? " exact" : ""));
            // The capacity of 4 bytes a row plus 66 is what the decimal encoder gets here. Its
            // length must come back non-zero.
            bytes d7(4 * v.size() + 66);
            const size_t len7 =
                exact ? quorl_decimal_encode_exact(v.data(), v.size(), d7.data(), d7.size())
                      : quorl_decimal_encode(v.data(), v.size(), d7.data(), d7.size());
            ASSERT_GT(len7, 0u);
            std::vector<double> a(v.size());
            // The decimal codec's decode is the reference. Both codecs must agree with it bit for
            // bit, even on the lossy path.
            ASSERT_TRUE(quorl_decimal_decode(bytes_view(d7.data(), len7), uint32_t(v.size()),
                                             a.data(), exact));
            std::vector<double> got;
            const bytes p = encode(exact ? kind::decimal_exact : kind::decimal, v);
            ASSERT_FALSE(p.empty());
            // Byte 48, just after the statistics header, holds the scale in both payloads, so both
            // must choose the same scale.
            ASSERT_EQ(p[48], d7[48]);  // the same scale
            ASSERT_TRUE(
                decode(exact ? kind::decimal_exact : kind::decimal, p, uint32_t(v.size()), &got));
            EXPECT_TRUE(same_bits(got, a));
            if (exact) {
                // In exact mode the reference also equals the input, so both codecs must restore
                // every bit.
                EXPECT_TRUE(same_bits(got, v));
            }
        }
    }
}

TEST(PackedCodecs, RefusesBlocksOutsideTheirDomain) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(encode(kind::decimal, {0.1234567891}).empty());     // no scale up to 7
    // This one fails because the input holds -0.0.
    EXPECT_TRUE(encode(kind::decimal_exact, {1.0, -0.0}).empty());  // -0.0 fails the exact test
    EXPECT_TRUE(encode(kind::decimal, {1.0, nan}).empty());
    // The exact dictionary refuses the block, while the lossy one lets 0.0 and -0.0 share an
    // entry.
    EXPECT_TRUE(encode(kind::dict_exact, {0.0, 1.0, -0.0}).empty());  // both zeros
    EXPECT_FALSE(encode(kind::dict, {0.0, 1.0, -0.0}).empty());       // lossy: they share
    EXPECT_TRUE(encode(kind::dict, noise(65, 1, 0.0, 1.0)).empty());  // 65 distinct values
    std::vector<double> nans(65, nan);                                // each NaN is new
    EXPECT_TRUE(encode(kind::dict, nans).empty());
    EXPECT_TRUE(encode(kind::quant, {1.0, inf}, 0.1).empty());
    EXPECT_TRUE(encode(kind::quant, {1.0, nan}, 0.1).empty());
    // A zero bound leaves no grid step, so the encoder refuses.
    EXPECT_TRUE(encode(kind::quant, {1.0, 2.0}, 0.0).empty());
    EXPECT_TRUE(encode(kind::quant, {-1e308, 1e308}, 1.0).empty());  // range overflows
    // Room: the encoders stop at the capacity they are given.
    const std::vector<double> v = walk(100, 3, 0.01, 100.0);
    uint8_t small[60];
    EXPECT_EQ(quorl_packed_decimal_encode(v.data(), v.size(), false, small, sizeof small), 0u);
    // The first 65 rows of the walk are passed, and the result must still be 0.
    EXPECT_EQ(quorl_packed_dict_encode(v.data(), 65, false, small, sizeof small), 0u);
    EXPECT_EQ(quorl_packed_quant_encode(v.data(), v.size(), 0.001, small, sizeof small), 0u);
}

// ---- golden bytes -----------------------------------------------------------------

TEST(PackedCodecs, GoldenBytes) {
    // 1.5 1.25 1.75 at scale 2: q = 150 125 175, values mode, base 125, width 6,
    // packed 25 0 50.
    EXPECT_EQ(encode(kind::decimal, {1.5, 1.25, 1.75}),
              from_hex("0000000000001240 000000000000F43F 000000000000FC3F 0000000000801B40"
                       "0300000000000000 0300000000000000"
                       "02 00 06 7D00000000000000 192003"));
    // 2 2 2 7 7 2: K = 2, one index bit per row (0 0 0 1 1 0) beats three runs.
    EXPECT_EQ(encode(kind::dict, {2.0, 2.0, 2.0, 7.0, 7.0, 2.0}),
              from_hex("0000000000003640 0000000000000040 0000000000001C40 000000000080 5C40"
                       "0600000000000000 0600000000000000"
                       "02 00 0000000000000040 0000000000001C40 18"));
    // 0 4 1 2 within 0.5: step 1 - 2^-20, codes 0 4 1 2 in 3 bits each.
    EXPECT_EQ(encode(kind::quant, {0.0, 4.0, 1.0, 2.0}, 0.5),
              from_hex("0000000000001C40 0000000000000000 0000000000001040 0000000000003540"
                       "0400000000000000 0300000000000000"
                       "0000000000000000 00000000FEFFEF3F"
                       "00 03 0000000000000000 6004"));
    // Forty 2s then forty 7s: two runs of (index | (length - 1) << 1) in 1 + 6
    // bits, 73 bytes against 76 for one bit a row.
    std::vector<double> v(80, 2.0);
    // Rows 40 to 79 become 7.0, giving exactly two runs of 40.
    std::fill(v.begin() + 40, v.end(), 7.0);
    // Traced through the run layout: run 0 is 0 | 39 << 1 = 0x4E and run 1 is 1 | 39 << 1 = 0x4F,
    // 7 bits each, LSB first. Byte 0 is 0x4E | (0x4F & 1) << 7 = 0xCE, and byte 1 is 0x4F >> 1 =
    // 0x27.
    const bytes runs = encode(kind::dict, v);
    // The size is 48 header bytes, then K and mode, two 8-byte entries, then 5 bytes (length width
    // and a u32 run count), then 14 bits rounded up to 2 bytes.
    ASSERT_EQ(runs.size(), 48u + 2 + 16 + 5 + 2);
    // From byte 66 the payload reads 06 (6 length bits, enough for 39), 02000000 (two runs as a
    // little-endian u32) and then the packed runs CE27.
    EXPECT_EQ(bytes(runs.begin() + 66, runs.end()), from_hex("06 02000000 CE27"));
}

// ---- malformed payloads ---------------------------------------------------------------

struct payload_case {
    const char *name;
    kind k;
    bytes p;
    uint32_t rows;
};

std::vector<payload_case> valid_payloads() {
    std::vector<payload_case> c;
    // Each payload is built by the real encoder. eps defaults to 0.01 and only affects the
    // quantisation cases.
    auto add = [&](const char *name, kind k, const std::vector<double> &v, double eps = 0.01) {
        // rows is the block's own length, so each valid payload decodes with exactly the row count
        // it was encoded with.
        c.push_back({name, k, encode(k, v, eps), uint32_t(v.size())});
    };
    // These rows are irregular enough for values mode (mode 0). CorruptFields edits bytes 48 to 50
    // of this payload.
    add("decimal values", kind::decimal, {1.5, 1.25, 1.75, 9.0, -3.0});
    add("decimal deltas", kind::decimal, walk(50, 2, 0.01, 100.0));
    add("decimal wide", kind::decimal, {-9.0e18, 9.0e18, 0.0});
    add("dict rows", kind::dict, {1.0, 2.0, 3.0, 1.0, 2.0, 3.0, 3.0});
    // Three levels in runs of 50 over 300 rows give six runs in the run layout.
    add("dict runs", kind::dict, levels(300, 3, 50));
    add("quant values", kind::quant, noise(40, 3, 0.0, 1.0));
    add("quant deltas", kind::quant, walk(60, 4, 0.001, 1e6));
    // Every listed block must encode, or the tests built on it would check nothing.
    for (const auto &x : c) EXPECT_FALSE(x.p.empty()) << x.name;
    return c;
}

TEST(PackedCodecs, TruncatedOrLongerPayloadsAreRefused) {
    for (const payload_case &c : valid_payloads()) {
        SCOPED_TRACE(c.name);
        std::vector<double> out;
        ASSERT_TRUE(decode(c.k, c.p, c.rows, &out));
        // Every strict prefix, from empty to one byte short, must be refused.
        for (size_t len = 0; len < c.p.size(); ++len)
            ASSERT_FALSE(decode(c.k, bytes(c.p.begin(), c.p.begin() + len), c.rows, &out))
                << "length " << len;
        bytes longer = c.p;
        // One trailing zero byte must also be refused: the payload must end exactly where the
        // decoder stops.
        longer.push_back(0);
        EXPECT_FALSE(decode(c.k, longer, c.rows, &out));
        // A row count of 0 is refused even for a well-formed payload.
        EXPECT_FALSE(decode(c.k, c.p, 0, &out));
        EXPECT_FALSE(decode(c.k, c.p, c.rows + 8, &out));  // the bits no longer match the rows
    }
}

TEST(PackedCodecs, CorruptFieldsAreRefused) {
    const auto cases = valid_payloads();
    // find throws if the name is absent, so a renamed case fails loudly instead of testing
    // nothing.
    auto find = [&](const std::string &name) -> const payload_case & {
        for (const auto &c : cases)
            if (name == c.name) return c;
        throw std::runtime_error(name);
    };
    std::vector<double> out;
    // Changes one byte in a copy. at() makes an out-of-range offset throw instead of writing past
    // the payload.
    auto refused = [&](const payload_case &c, size_t at, uint8_t byte) {
        bytes p = c.p;
        p.at(at) = byte;
        return !decode(c.k, p, c.rows, &out);
    };
    const payload_case &dec = find("decimal values");
    EXPECT_TRUE(refused(dec, 48, 8));   // scale above 7
    EXPECT_TRUE(refused(dec, 49, 2));   // unknown mode
    EXPECT_TRUE(refused(dec, 50, 65));  // width above 64
    const payload_case &wide = find("decimal wide");
    EXPECT_TRUE(refused(wide, 50, 65));
    const payload_case &quant = find("quant values");
    // For quantisation the mode byte sits at 64, after lo and step, and the width byte at 65.
    EXPECT_TRUE(refused(quant, 64, 2));
    EXPECT_TRUE(refused(quant, 65, 65));
    EXPECT_TRUE(refused(quant, 63, 0xFF));  // step NaN (its top byte)
    EXPECT_TRUE(refused(quant, 63, 0xBF));  // step negative

    // Dictionary, one index a row: K = 3, so an index of 3 fits the two bits
    // but names no entry.
    const payload_case &rows = find("dict rows");
    // The guard ASSERTs establish K = 3 and one index a row, which the offsets below rely on.
    ASSERT_EQ(rows.p[48], 3);
    ASSERT_EQ(rows.p[49], 0);
    // K = 0 and K = 65 fall outside 1 to 64 entries.
    EXPECT_TRUE(refused(rows, 48, 0));
    EXPECT_TRUE(refused(rows, 48, 65));
    EXPECT_TRUE(refused(rows, 49, 2));
    // The index bits start after the K and mode bytes and three 8-byte entries, at 50 + 24.
    // Setting the two low bits makes row 0's index 3.
    EXPECT_TRUE(refused(rows, 50 + 24, uint8_t(rows.p[74] | 0x03)));  // row 0's index = 3
    EXPECT_TRUE(refused(rows, 48, 2));  // fewer entries: the stream no longer fits the length

    // Dictionary runs: six runs of 50 rows, index bits 2, length bits 6.
    const payload_case &runs = find("dict runs");
    ASSERT_EQ(runs.p[49], 1);
    // The run header follows the K and mode bytes and K entries. At head is the length width, at
    // head + 1 the u32 run count, and from head + 5 the packed runs.
    const size_t head = 50 + 8 * size_t(runs.p[48]);
    EXPECT_TRUE(refused(runs, head, 33));  // run length width above 32
    bytes p = runs.p;
    // A run count of 0 cannot cover 300 rows.
    store_u32_le(p.data() + head + 1, 0);  // no run
    EXPECT_FALSE(decode(runs.k, p, runs.rows, &out));
    // Runs covering fewer or more rows than the block holds.
    EXPECT_FALSE(decode(runs.k, runs.p, runs.rows - 1, &out));
    EXPECT_FALSE(decode(runs.k, runs.p, runs.rows + 1, &out));
    p = runs.p;
    // With 2 index bits, run 0 packs as 0 | 49 << 2 = 0xC4. Bit 2 is the lowest length bit, so
    // flipping it gives 48, a length of 49.
    p[head + 5] ^= 0x04;  // first run's length 50 -> 49
    EXPECT_FALSE(decode(runs.k, p, runs.rows, &out));
    p = runs.p;
    // This sets run 0's two index bits to 3, past the last entry.
    p[head + 5] |= 0x03;  // first run's index 3, with K = 3
    EXPECT_FALSE(decode(runs.k, p, runs.rows, &out));
}

// A refused payload leaves the output as it was.
TEST(PackedCodecs, RefusalWritesNothing) {
    // Index 4 is "dict runs" by the order of the adds in valid_payloads.
    const payload_case c = valid_payloads()[4];  // dict runs
    bytes p = c.p;
    // The top bit of the last byte belongs to the last run's length. The first five runs still
    // decode cleanly, so any row written before the check would show.
    p[p.size() - 1] ^= 0x80;  // the last run's length, so the earlier runs are valid
    std::vector<double> out;
    ASSERT_FALSE(decode(c.k, p, c.rows, &out));
    // Every row must still hold the sentinel from decode.
    for (double x : out) ASSERT_EQ(x, -12345.0);
}

// ---- quantisation bound ----------------------------------------------------------------

TEST(PackedQuant, EveryRowWithinEpsilon) {
    std::mt19937_64 g(99);
    for (int trial = 0; trial < 60; ++trial) {
        std::uniform_real_distribution<double> mag(-300.0, 300.0);
        // Magnitudes from 1e-30 to 1e29. For example, a draw of -123.4 gives floor(-12.34) = -13,
        // so scale is 1e-13.
        const double scale = std::pow(10.0, std::floor(mag(g) / 10.0));
        const double center = std::uniform_real_distribution<double>(-1e3, 1e3)(g) * scale;
        std::vector<double> v =
            noise(1 + g() % 4096, uint32_t(g()), center - scale, center + scale);
        // range is the width of the interval the noise is drawn from, which is at least the actual
        // spread.
        const double range = 2.0 * scale;
        for (double rel : {0.01, 1e-6, 0.5, 3.0}) {
            // The bound runs from one millionth of the range up to three times the range.
            const double eps = rel * range;
            const bytes p = encode(kind::quant, v, eps);
            SCOPED_TRACE("trial " + std::to_string(trial) + " eps " + std::to_string(rel));
            ASSERT_FALSE(p.empty());  // ordinary ranges always fit the grid
            std::vector<double> got;
            ASSERT_TRUE(decode(kind::quant, p, uint32_t(v.size()), &got));
            for (size_t i = 0; i < v.size(); ++i) ASSERT_LE(std::fabs(got[i] - v[i]), eps);
        }
    }
}

TEST(PackedQuant, AdversarialRangesStayWithinOrAreRefused) {
    const double big = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    // Each pair is a block and its bound. The cases sit at the edges of double range and
    // precision.
    const std::vector<std::pair<std::vector<double>, double>> cases = {
        {{big, big * 0.5, big * 0.999}, big * 0.01},  // the top code near the largest double
        {{-big, -big * 0.5}, big * 0.01},
        {{0.0, big}, 1e300},
        {{1e15, 1e15 + 0.125, 1e15 + 0.25}, 1e-3},  // eps below the values' spacing
        {{1.0, 1.0 + 2.220446049250313e-16}, 1e-17},
        {{tiny, 2 * tiny, 7 * tiny}, tiny},
        {{0.1, 0.7, 0.3}, 1e308},  // eps far above the range
        {{-1.0, 1.0}, 1e-12},      // more than 2^40 grid points
        {{-1.0, 1.0}, 1e-300},     // more than 2^52: refused
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        const auto &[v, eps] = cases[c];
        SCOPED_TRACE("case " + std::to_string(c));
        const bytes p = encode(kind::quant, v, eps);
        // Refusal is allowed here. Only a payload the encoder does produce must decode within eps.
        if (p.empty()) continue;
        std::vector<double> got;
        ASSERT_TRUE(decode(kind::quant, p, uint32_t(v.size()), &got));
        for (size_t i = 0; i < v.size(); ++i) EXPECT_LE(std::fabs(got[i] - v[i]), eps) << i;
    }
    // 2 / 1e-300 grid points is far beyond 2^52, so this case must be refused.
    EXPECT_TRUE(encode(kind::quant, {-1.0, 1.0}, 1e-300).empty());
    // A bound far above the spread must still encode.
    EXPECT_FALSE(encode(kind::quant, {0.1, 0.7, 0.3}, 1e308).empty());
    // About 2e12 grid points exceeds 2^40 but must still encode.
    EXPECT_FALSE(encode(kind::quant, {-1.0, 1.0}, 1e-12).empty());
}

// ---- compact choice ---------------------------------------------------------------------

// Decodes a compact candidate of any codec; model blocks are evaluated from
// their records.
bool decode_any(const quorl_column_out_t &c, uint32_t n, bool exact, std::vector<double> *out) {
    // The rows are zero-filled, so a decoder that fails after a partial write leaves zeros rather
    // than stale data.
    out->assign(n, 0.0);
    const bytes_view p(c.payload, c.payload_len);
    switch (c.codec) {
        case QUORL_CODEC_RAW: return quorl_raw_decode(p, n, out->data());
        case QUORL_CODEC_DICT: return quorl_dict_decode(p, n, out->data());
        case QUORL_CODEC_DECIMAL: return quorl_decimal_decode(p, n, out->data(), exact);
        case QUORL_CODEC_QUANT8:
        case QUORL_CODEC_QUANT16: return quorl_quant_decode(p, n, c.codec, out->data());
        case QUORL_CODEC_PACKED_DECIMAL:
            return quorl_packed_decimal_decode(p, n, out->data(), exact);
        case QUORL_CODEC_PACKED_DICT: return quorl_packed_dict_decode(p, n, out->data());
        case QUORL_CODEC_PACKED_QUANT: return quorl_packed_quant_decode(p, n, out->data());
        case QUORL_CODEC_LINEAR:
        case QUORL_CODEC_CHEBYSHEV: {
            const size_t rec =
                c.codec == QUORL_CODEC_LINEAR ? QUORL_LINEAR_SEG_SIZE : QUORL_CHEB_SEG_SIZE;
            // A model payload must be a whole number of fixed-size segment records.
            if (c.payload_len != rec * c.segments) return false;
            uint32_t row = 0;
            for (uint32_t s = 0; s < c.segments; ++s) {
                const uint8_t *r = c.payload + rec * s;
                if (c.codec == QUORL_CODEC_LINEAR) {
                    const quorl_linear_seg_t seg = quorl_linear_seg_load(r);
                    // row < n drops any rows past the block. Too few rows fail the final row == n
                    // test.
                    for (uint32_t j = 0; j < seg.len && row < n; ++j)
                        (*out)[row++] = quorl_linear_eval(seg, j);
                } else {
                    const quorl_cheb_seg_t seg = quorl_cheb_seg_load(r);
                    for (uint32_t j = 0; j < seg.len && row < n; ++j)
                        (*out)[row++] = quorl_cheb_eval(seg, quorl_cheb_pos_scaled(j, seg.len));
                }
            }
            return row == n;
        }
        default: {
            // The segment count filled in by quorl_codec_rows is not checked here.
            uint32_t segments = 0;  // the entropy-coded codecs, through their entries
            return quorl_codec_rows(c.codec, p, n, exact, out->data(), &segments);
        }
    }
}

TEST(PackedCompact, NeverLargerAndWithinTheBound) {
    std::vector<std::pair<const char *, std::vector<double>>> blocks = {
        {"walk", walk(4096, 21, 0.01, 100.0)},       {"steps", levels(4096, 5, 300)},
        {"noise", noise(4096, 22, 0.0, 100.0)},      {"sine", {}},
        {"short walk", walk(7, 23, 0.01, 100.0)},    {"zeros", {0.0, -0.0, 1.0, 0.0, 2.0}},
        {"with NaN", {1.0, std::nan(""), 2.5, 2.5}}, {"single", {3.0}},
    };
    // The sine block is filled after the initializer because it needs a loop.
    blocks[3].second.resize(4096);
    for (size_t i = 0; i < 4096; ++i) blocks[3].second[i] = 50.0 * std::sin(double(i) / 40.0);

    std::vector<uint8_t> scratch(quorl_compact_scratch_size(4096));
    // The arena is sized for two encodes, because both calls below draw from it in one iteration.
    std::vector<uint8_t> arena_bytes(2 * quorl_column_reserve_max(4096));
    bool packed_won = false;
    for (const auto &[name, v] : blocks) {
        const uint32_t n = uint32_t(v.size());
        for (bool exact : {false, true}) {
            for (double eps : {0.5, 0.0}) {
                SCOPED_TRACE(std::string(name) + (exact ? " exact" : "") + " eps " +
                             std::to_string(eps));
                // The arena is rebuilt at offset 0 for each combination, so earlier payloads are
                // overwritten.
                quorl_arena_t arena{arena_bytes.data(), arena_bytes.size(), 0};
                quorl_column_out_t plain{}, packed{};
                ASSERT_EQ(quorl_column_encode_compact(v.data(), n, eps, exact, scratch.data(),
                                                      scratch.size(), &arena, &plain),
                          QUORL_OK);
                // The second call adds a trailing true. Its result, named packed, must never be
                // larger than the first.
                ASSERT_EQ(quorl_column_encode_compact(v.data(), n, eps, exact, scratch.data(),
                                                      scratch.size(), &arena, &packed, true),
                          QUORL_OK);
                EXPECT_LE(packed.payload_len, plain.payload_len);
                // The check relies on every packed codec number being at or above
                // QUORL_CODEC_PACKED_DECIMAL.
                packed_won |= packed.codec >= QUORL_CODEC_PACKED_DECIMAL;
                if (exact) {
                    // Exact mode must not pick packed quantisation.
                    EXPECT_NE(packed.codec, QUORL_CODEC_PACKED_QUANT);
                }

                std::vector<double> got;
                ASSERT_TRUE(decode_any(packed, n, exact, &got)) << int(packed.codec);
                double lo = v[0], hi = v[0], s = 0;
                quorl_min_max_sum(v.data(), n, &lo, &hi, &s);
                // The tolerance is eps when positive. Otherwise it is 0.1% of the spread, or 1e-6
                // when the spread is under 1e-12; a spread of 2.0, for example, gives 0.002.
                const double tol = eps > 0 ? eps : hi - lo >= 1e-12 ? (hi - lo) * 0.001 : 1e-6;
                for (uint32_t i = 0; i < n; ++i) {
                    // Exact rows and NaN rows must come back bit for bit.
                    if (exact || std::isnan(v[i])) {
                        ASSERT_EQ(f64_bits(got[i]), f64_bits(v[i])) << "row " << i;
                    } else {
                        // The 1e-9 factor allows rounding at the edge of the tolerance.
                        ASSERT_LE(std::fabs(got[i] - v[i]), tol * (1 + 1e-9)) << "row " << i;
                    }
                }
            }
        }
    }
    // At least one combination must have picked a packed codec.
    EXPECT_TRUE(packed_won);
}

// The compact forms win where they should: the coded decimal on a
// two-decimal walk and on a step signal, predicted codes on noise at a loose
// bound, coded float bits on an exact noisy wave; the packed decimal on a
// block too short for a coded stream's table to pay.
TEST(PackedCompact, CompactFormsWinTheirBlocks) {
    std::vector<uint8_t> scratch(quorl_compact_scratch_size(4096));
    // One reserve suffices here, because each call to winner makes one encode into a fresh arena.
    std::vector<uint8_t> arena_bytes(quorl_column_reserve_max(4096));
    // coded defaults to true. The second call of each case passes false.
    auto winner = [&](const std::vector<double> &v, double eps, bool exact, bool coded = true) {
        quorl_arena_t arena{arena_bytes.data(), arena_bytes.size(), 0};
        quorl_column_out_t out{};
        EXPECT_EQ(
            quorl_column_encode_compact(v.data(), uint32_t(v.size()), eps, exact, scratch.data(),
                                        scratch.size(), &arena, &out, true, coded),
            QUORL_OK);
        return out.codec;
    };
    std::vector<double> wave = noise(4096, 33, 0.0, 0.01);
    for (size_t i = 0; i < wave.size(); ++i) wave[i] += 50.0 * std::sin(double(i) / 40.0);
    // Each block, in the coded layout and in a compact file of the first
    // layout, which cannot hold codecs 13 to 15.
    const struct {
        std::vector<double> v;
        double eps;
        bool exact;
        uint8_t coded, first;
    } cases[] = {
        {walk(4096, 31, 0.01, 100.0), 0.0, true, QUORL_CODEC_CODED_DECIMAL,
         QUORL_CODEC_PACKED_DECIMAL},
        {levels(4096, 5, 50), 0.0, true, QUORL_CODEC_CODED_DECIMAL, QUORL_CODEC_PACKED_DICT},
        {noise(4096, 32, 0.0, 1.0), 0.01, false, QUORL_CODEC_PREDICTED_QUANT,
         QUORL_CODEC_PACKED_QUANT},
        {wave, 0.0, true, QUORL_CODEC_CODED_FLOAT, QUORL_CODEC_RAW},
    };
    for (const auto &c : cases) {
        // The first expected codec is for the coded layout, the second for the first layout (see
        // the comment above cases).
        EXPECT_EQ(winner(c.v, c.eps, c.exact), c.coded);
        EXPECT_EQ(winner(c.v, c.eps, c.exact, false), c.first);
    }
    // A 20-row walk must pick the packed decimal even with the coded layout allowed.
    EXPECT_EQ(winner(walk(20, 31, 0.01, 100.0), 0.0, true), QUORL_CODEC_PACKED_DECIMAL);
}

}  // namespace
