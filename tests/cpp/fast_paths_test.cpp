// Fast paths against what they stand in for: the three-stream CRC-32C against
// the table, the timestamp decoder's zero runs and one-byte varints against
// the timestamps written, the dictionary encoder's entry lookup against a
// plain walk over the entries, the decimal decoder's per-width loops
// against the scaled integers, and the four-lane extremes against offering
// the values in order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "format/format.h"
#include "query/query.h"

namespace {

TEST(FastCrc32c, ThreeStreamsMatchTheTableAcrossTheirLengths) {
    std::mt19937_64 rng(11);
    std::vector<uint8_t> buf(3 * 4096 * 3 + 64);
    for (auto &b : buf) b = uint8_t(rng());
    // Lengths on both sides of every multiple of the two stream lengths (3 x
    // 256 and 3 x 4096), where the three-stream loops start or stop.
    std::vector<size_t> lengths;
    for (size_t base : {size_t(768), size_t(1536), size_t(12288), size_t(24576), size_t(36864)})
        for (size_t d = 0; d < 10; ++d) {
            lengths.push_back(base + d);
            lengths.push_back(base - 1 - d);
        }
    for (size_t n = 700; n < 14000; n += 251) lengths.push_back(n);
    for (size_t off : {0, 1, 3, 8}) {
        for (size_t n : lengths) {
            ASSERT_LE(n + off, buf.size());
            const uint32_t seed = uint32_t(rng());
            ASSERT_EQ(quorl_crc32c_update(seed, buf.data() + off, n),
                      quorl_crc32c_update_table(seed, buf.data() + off, n))
                << "length " << n << " offset " << off;
        }
    }
    // A flipped bit in any of the three streams changes the value.
    const uint32_t whole = quorl_crc32c_update(0, buf.data(), 12288);
    for (size_t at : {size_t(5), size_t(4100), size_t(8200), size_t(12287)}) {
        buf[at] ^= 0x10;
        EXPECT_NE(quorl_crc32c_update(0, buf.data(), 12288), whole) << at;
        buf[at] ^= 0x10;
    }
}

// A block's timestamp stream and marks, as the writer builds them.
struct Stream {
    std::vector<uint8_t> arena = std::vector<uint8_t>(1 << 20);
    std::vector<uint8_t> stream;
    std::vector<quorl_ts_mark_t> marks;

    explicit Stream(const std::vector<int64_t> &ts) {
        quorl_arena_t a{arena.data(), arena.size(), 0};
        const uint8_t *sec = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(quorl_ts_section_build(ts.data(), uint32_t(ts.size()), &a, &sec, &len), QUORL_OK);
        const uint32_t m = load_u16_le(sec);
        for (uint32_t k = 0; k < m; ++k) {
            const uint8_t *p = sec + 2 + 16 * k;
            marks.push_back({load_i64_le(p), load_u32_le(p + 8), load_u32_le(p + 12)});
        }
        const uint32_t s = load_u32_le(sec + 2 + 16 * m);
        stream.assign(sec + 6 + 16 * m, sec + 6 + 16 * m + s);
    }
};

// Runs of an unchanged delta of every length from 1 to 40 (each run of n rows
// is n zero varints), between steps that need one, two or ten varint bytes.
std::vector<int64_t> runs_and_steps(uint32_t n) {
    std::vector<int64_t> ts(n);
    std::mt19937_64 rng(5);
    int64_t t = 1'700'000'000'000'000'000, d = 1'000'000'000;
    uint32_t run = 1, left = 1;
    for (uint32_t i = 0; i < n; ++i) {
        ts[i] = t;
        if (--left == 0) {
            run = run % 40 + 1;
            left = run;
            const uint64_t kind = rng() % 3;
            d += kind == 0   ? 1
                 : kind == 1 ? int64_t(rng() % 20000) - 10000
                             : (i % 2 ? 1 : -1) * int64_t(rng() >> 3);
        }
        t = int64_t(uint64_t(t) + uint64_t(d));  // wraps like the stream does
    }
    return ts;
}

TEST(FastTimestamps, EveryWindowOverRunsAndStepsIsTheWrittenTimestamps) {
    const uint32_t n = 700;  // marks at rows 0, 256 and 512
    const auto ts = runs_and_steps(n);
    Stream s(ts);
    ASSERT_EQ(s.marks.size(), 3u);
    std::vector<uint32_t> edges = {0,   1,   2,   7,   8,   9,   15,  16,  17,
                                   100, 255, 256, 257, 263, 264, 265, 300, 511,
                                   512, 513, 520, 521, 690, 691, 692, 698, 699};
    std::vector<int64_t> out(n);
    for (uint32_t first : edges)
        for (uint32_t last : edges) {
            if (last < first) continue;
            uint32_t written = 0;
            ASSERT_EQ(quorl_ts_decode(s.stream.data(), uint32_t(s.stream.size()), n, s.marks.data(),
                                      uint32_t(s.marks.size()), first, last, out.data(), &written),
                      QUORL_OK);
            ASSERT_EQ(written, last - first + 1);
            for (uint32_t k = 0; k < written; ++k)
                ASSERT_EQ(out[k], ts[first + k]) << first << ".." << last << " row " << first + k;
        }
}

TEST(FastTimestamps, ARegularBlockDecodesWholeAndFromEveryMark) {
    std::vector<int64_t> ts(4096);
    for (uint32_t i = 0; i < 4096; ++i) ts[i] = -3'000'000'000 + int64_t(i) * 250;
    Stream s(ts);
    std::vector<int64_t> out(4096);
    for (uint32_t first = 0; first < 4096; first += 97) {
        uint32_t written = 0;
        ASSERT_EQ(quorl_ts_decode(s.stream.data(), uint32_t(s.stream.size()), 4096, s.marks.data(),
                                  uint32_t(s.marks.size()), first, 4095, out.data(), &written),
                  QUORL_OK);
        ASSERT_EQ(written, 4096 - first);
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + written, ts.begin() + first)) << first;
    }
}

// A stream cut anywhere: a cut inside a varint is a format error; any other
// cut decodes the rows before it, exactly, and nothing past it.
TEST(FastTimestamps, ACutStreamYieldsOnlyTheRowsBeforeTheCut) {
    const uint32_t n = 300;
    const auto ts = runs_and_steps(n);
    Stream s(ts);
    std::vector<int64_t> out(n + 8, 0x5A5A);
    uint32_t ok = 0;
    for (uint32_t len = 8; len <= s.stream.size(); ++len) {
        uint32_t written = 0;
        const auto st = quorl_ts_decode(s.stream.data(), len, n, s.marks.data(),
                                        uint32_t(s.marks.size()), 0, n - 1, out.data(), &written);
        if (st == QUORL_ERR_FORMAT) continue;
        ASSERT_EQ(st, QUORL_OK);
        ++ok;
        ASSERT_LE(written, n);
        if (len == s.stream.size()) {
            EXPECT_EQ(written, n);
        }
        for (uint32_t k = 0; k < written; ++k) ASSERT_EQ(out[k], ts[k]) << "cut " << len;
    }
    EXPECT_GT(ok, n / 2);
}

// The dictionary layout written by walking the entries for every lookup.
std::vector<uint8_t> walk_dict_encode(const std::vector<double> &v) {
    auto bits = [](double x) { return f64_bits(x); };
    std::vector<double> dict;
    for (double x : v) {
        bool found = false;
        for (double e : dict) found = found || e == x;
        if (!found) dict.push_back(x);
    }
    if (dict.size() > 64) return {};
    std::vector<uint8_t> out(1 + 8 * dict.size() + 4);
    out[0] = uint8_t(dict.size());
    for (size_t e = 0; e < dict.size(); ++e) store_f64_le(out.data() + 1 + 8 * e, dict[e]);
    uint32_t runs = 0;
    for (size_t i = 0; i < v.size();) {
        const double x = v[i];
        size_t index = 0;
        while (std::isnan(x) ? bits(dict[index]) != bits(x) : dict[index] != x) ++index;
        size_t m = 1;
        while (i + m < v.size() && v[i + m] == x) ++m;
        uint8_t tmp[20];
        size_t w = varint_put(tmp, 10, index);
        w += varint_put(tmp + w, 10, m);
        out.insert(out.end(), tmp, tmp + w);
        ++runs;
        i += m;
    }
    store_u32_le(out.data() + 1 + 8 * dict.size(), runs);
    return out;
}

TEST(FastDictionary, EntryLookupWritesWhatAWalkOverTheEntriesWrites) {
    std::mt19937_64 rng(17);
    double nan_a, nan_b;
    const uint64_t pa = 0x7FF8000000000001ull, pb = 0xFFF0000000000123ull;
    std::memcpy(&nan_a, &pa, 8);
    std::memcpy(&nan_b, &pb, 8);
    for (int it = 0; it < 3000; ++it) {
        // A pool of at most 70 values: zeros of both signs, NaNs of two payloads,
        // halves; runs of repeats; sometimes more than 64 distinct values.
        const size_t kinds = 1 + rng() % 70;
        std::vector<double> pool(kinds);
        for (auto &p : pool) {
            const uint64_t r = rng() % 12;
            p = r == 0   ? 0.0
                : r == 1 ? -0.0
                : r == 2 ? nan_a
                : r == 3 ? nan_b
                         : double(rng() % 60) * 0.5;
        }
        std::vector<double> v(1 + rng() % 400);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = i && rng() % 2 ? v[i - 1] : pool[rng() % kinds];
        const auto want = walk_dict_encode(v);
        std::vector<uint8_t> out(12 * v.size() + 525);
        size_t len = 0;
        const auto st = quorl_dict_encode(v.data(), v.size(), out.data(), out.size(), &len);
        if (want.empty()) {
            ASSERT_EQ(st, QUORL_ERR_CODEC) << it;
            continue;
        }
        ASSERT_EQ(st, QUORL_OK) << it;
        ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + len), want) << it;
    }
}

TEST(FastDecimal, EachDifferenceWidthDecodesToTheScaledIntegers) {
    // Steps that need 1, 2 and 4 bytes, at two decimals.
    for (int64_t step : {int64_t(3), int64_t(3000), int64_t(3'000'000)}) {
        std::vector<int64_t> q(1000);
        std::vector<double> v(q.size());
        std::mt19937_64 rng{uint64_t(step)};
        int64_t x = -123456;
        for (size_t i = 0; i < q.size(); ++i) {
            q[i] = x;
            v[i] = double(x) / 100.0;
            x += int64_t(rng() % uint64_t(2 * step + 1)) - step;
        }
        std::vector<uint8_t> out(4 * v.size() + 66);
        const size_t len = quorl_decimal_encode(v.data(), v.size(), out.data(), out.size());
        ASSERT_GT(len, 0u) << step;
        const size_t width = out[49];
        EXPECT_EQ(width, step == 3 ? 1u : step == 3000 ? 2u : 4u);
        std::vector<double> back(v.size());
        ASSERT_TRUE(
            quorl_decimal_decode(bytes_view(out.data(), len), uint32_t(v.size()), back.data()));
        for (size_t i = 0; i < v.size(); ++i)
            ASSERT_EQ(f64_bits(back[i]), f64_bits(double(q[i]) * (1.0 / 100.0)))
                << step << " " << i;
    }
}

// The lanes' extreme is the in-order one bit for bit, the sign of a best zero
// included, whichever lanes hold which zero and whatever the seed.
TEST(FastExtremes, FourLanesGiveTheExtremeOfferingInOrderGives) {
    std::mt19937_64 rng(23);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double pool[] = {0.0, -0.0, nan, 1.0, -1.0, 2.5};
    const double seeds[] = {nan, 0.0, -0.0, 3.0, -3.0};
    auto bits = [](double x) {
        uint64_t b;
        std::memcpy(&b, &x, 8);
        return b;
    };
    for (int it = 0; it < 20000; ++it) {
        std::vector<double> v(rng() % 41);
        // Mostly one sign's values, so that zeros are often the best.
        const size_t kinds = 3 + rng() % 4;
        for (auto &x : v) x = pool[rng() % kinds];
        const double seed = seeds[rng() % 5];
        for (const bool minimum : {true, false}) {
            double want = seed;
            for (double x : v)
                if (quorl_extreme_takes(minimum, want, x)) want = x;
            const double got = minimum ? quorl_window_extreme<true>(v.data(), v.size(), seed)
                                       : quorl_window_extreme<false>(v.data(), v.size(), seed);
            ASSERT_EQ(bits(got), bits(want)) << it << (minimum ? " min" : " max");
        }
    }
}

}  // namespace
