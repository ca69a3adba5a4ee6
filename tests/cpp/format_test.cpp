// File layout writing, the timestamp section and block statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "format/format.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects writes in a 64 KiB buffer; `buf` is declared before `mb` so that it exists when `mb`
// takes its data pointer, and `bytes()` returns only the first `mb.length` bytes written so far.
struct MemSink {
    Bytes buf = Bytes(1 << 16);
    quorl_membuf_t mb{buf.data(), buf.size(), 0, 0};
    quorl_io_t io;
    MemSink() { quorl_io_mem_sink(&io, &mb); }
    Bytes bytes() const { return Bytes(buf.begin(), buf.begin() + mb.length); }
};

struct Arena {
    // A 1 MiB buffer for the section builder; reordering the two members would hand `a` a pointer
    // to a vector not yet built.
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
    quorl_arena_t a{buf.data(), buf.size(), 0};
};

// Builds a section and copies it out. `s` points into the local arena's buffer, which is destroyed
// on return, so the copy must be made before then.
Bytes section(const std::vector<int64_t> &ts) {
    Arena ar;
    const uint8_t *s;
    uint32_t len;
    EXPECT_EQ(quorl_ts_section_build(ts.data(), uint32_t(ts.size()), &ar.a, &s, &len), QUORL_OK);
    return Bytes(s, s + len);
}

// Parses a built section back into marks and stream.
struct Section {
    // Filled from fixed 16-byte records: an i64 at offset 0 and u32s at offsets 8 and 12, in that
    // order.
    std::vector<quorl_ts_mark_t> marks;
    Bytes stream;
    // Layout read here: a u16 mark count m, m 16-byte marks, a u32 stream length s, then s stream
    // bytes, so the whole section is 6 + 16m + s bytes.
    explicit Section(const Bytes &b) {
        uint16_t m = load_u16_le(b.data());
        for (uint16_t k = 0; k < m; ++k) {
            const uint8_t *p = b.data() + 2 + 16 * k;
            marks.push_back({load_i64_le(p), load_u32_le(p + 8), load_u32_le(p + 12)});
        }
        uint32_t s = load_u32_le(b.data() + 2 + 16 * m);
        stream.assign(b.begin() + 6 + 16 * m, b.begin() + 6 + 16 * m + s);
        // Fails if the builder leaves trailing bytes or the declared stream length runs past the
        // section.
        EXPECT_EQ(b.size(), 6 + 16 * m + s);
    }
    std::vector<int64_t> decode(uint32_t rows, uint32_t first, uint32_t last) const {
        // Pre-filled with 0x5A5A so entries the decoder never wrote stand out; `written` must also
        // equal the requested count `last - first + 1`.
        std::vector<int64_t> out(last - first + 1, 0x5A5A);
        uint32_t written = 0;
        EXPECT_EQ(quorl_ts_decode(stream.data(), uint32_t(stream.size()), rows, marks.data(),
                                  uint32_t(marks.size()), first, last, out.data(), &written),
                  QUORL_OK);
        EXPECT_EQ(written, out.size());
        return out;
    }
};

TEST(Timestamps, SmallStreamsByteForByte) {
    struct Case {
        std::vector<int64_t> ts;
        // The tail bytes are zigzag varints of each delta minus the previous delta, starting from
        // a previous delta of 0. For example, 1000, 1010, 1020 gives deltas 10 then 10, which
        // encode as zigzag(10) = 0x14 and then zigzag(0) = 0x00.
        Bytes stream_tail;  // after the 8 bytes of t0
    } cases[] = {
        {{1000}, {}},
        {{1000, 1010, 1020}, {0x14, 0x00}},
        {{0, 0, 300}, {0x00, 0xD8, 0x04}},  // delta 300 after delta 0
        {{5, 4}, {0x01}},                   // decreasing: negative delta zigzags to odd
    };
    for (const auto &c : cases) {
        Section s(section(c.ts));
        ASSERT_EQ(s.marks.size(), 1u);
        EXPECT_EQ(s.marks[0].row, 0u);
        Bytes want(8);
        store_i64_le(want.data(), c.ts[0]);
        want.insert(want.end(), c.stream_tail.begin(), c.stream_tail.end());
        EXPECT_EQ(s.stream, want);
    }
    // 2 (count) + 16 (one mark) + 4 (length) + 8 (t0) = 30 bytes.
    EXPECT_EQ(section({1000}).size(), 30u);  // T = 30 for one row
}

TEST(Timestamps, MarksEvery256Rows) {
    for (uint32_t n : {256u, 257u, 4096u}) {
        std::vector<int64_t> ts(n);
        // The extra 3 on every seventh row makes the deltas uneven, so the stream is not all zero
        // bytes.
        for (uint32_t i = 0; i < n; ++i) ts[i] = int64_t(i) * 10 + (i % 7 == 0 ? 3 : 0);
        Section s(section(ts));
        // One mark per started run of 256 rows: 256 rows gives 1 mark, 257 gives 2, and 4096 gives
        // 16.
        ASSERT_EQ(s.marks.size(), n == 256 ? 1u : n == 257 ? 2u : 16u);
        for (size_t k = 0; k < s.marks.size(); ++k) {
            EXPECT_EQ(s.marks[k].row, 256 * k);
            EXPECT_EQ(s.marks[k].ts, ts[256 * k]);
            // The offset is where that row's varint starts: decoding one row from
            // there with the recovered delta gives the next timestamp.
            if (k) {
                // Only mark 0 can point inside the 8-byte t0; each later mark lies past it.
                EXPECT_GT(s.marks[k].offset, 8u);
            }
        }
    }
}

TEST(Timestamps, DecodeFromAnyMarkEqualsDecodeFromStart) {
    // A fixed seed keeps the data the same on every run. Each delta falls in [-100, 899], so the
    // stream has both negative and multi-byte varints.
    std::mt19937_64 rng(42);
    std::vector<int64_t> ts(4096);
    int64_t t = -5000;
    for (auto &x : ts) x = t += int64_t(rng() % 1000) - 100;  // irregular, sometimes decreasing
    Section s(section(ts));
    auto all = s.decode(4096, 0, 4095);
    EXPECT_EQ(all, ts);
    auto part = s.decode(4096, 300, 310);
    EXPECT_EQ(part, std::vector<int64_t>(ts.begin() + 300, ts.begin() + 311));
    EXPECT_EQ(s.decode(4096, 256, 256), std::vector<int64_t>{ts[256]});
    // This range crosses the mark at row 256, so decoding must continue past a mark boundary
    // without restarting the delta state.
    EXPECT_EQ(s.decode(4096, 255, 257), std::vector<int64_t>(ts.begin() + 255, ts.begin() + 258));
    EXPECT_EQ(s.decode(4096, 4095, 4095), std::vector<int64_t>{ts[4095]});
}

TEST(Timestamps, ExtremesRoundTrip) {
    const int64_t lo = std::numeric_limits<int64_t>::min(),
                  hi = std::numeric_limits<int64_t>::max();
    // Jumps between INT64_MIN and INT64_MAX make the deltas, and the delta-of-deltas, wrap around
    // in 64 bits; round-trip only holds if encoder and decoder wrap the same way.
    std::vector<int64_t> ts = {hi, lo, hi, 0, lo, lo, -1, hi, 1};
    std::vector<int64_t> big(600);
    for (size_t i = 0; i < big.size(); ++i) big[i] = ts[i % ts.size()];
    for (const auto &v : {ts, big}) {
        Section s(section(v));
        EXPECT_EQ(s.decode(uint32_t(v.size()), 0, uint32_t(v.size() - 1)), v);
        if (v.size() > 512) {
            // With 600 rows there are marks at 0, 256 and 512, so this range is reached from the
            // third mark.
            EXPECT_EQ(s.decode(600, 513, 520),
                      std::vector<int64_t>(v.begin() + 513, v.begin() + 521));
        }
    }
}

// Evenly spaced streams give their rows in closed form, the same values the
// decoder gives; any stream whose rows are not t0 + i step within int64 (an
// irregular delta, a decreasing or wrapping run, a stream cut short) is
// left to the decoder.
TEST(Timestamps, EvenStreamsAreTheirDecodedRowsAndNoOthers) {
    const int64_t top = std::numeric_limits<int64_t>::max();
    const int64_t low = std::numeric_limits<int64_t>::min();
    // Computes in uint64 so that cases running past INT64_MAX wrap instead of overflowing a signed
    // value.
    auto run = [](int64_t t0, int64_t step, uint32_t n) {
        std::vector<int64_t> v(n);
        for (uint32_t i = 0; i < n; ++i)
            v[i] = static_cast<int64_t>(uint64_t(t0) + uint64_t(i) * uint64_t(step));
        return v;
    };
    std::vector<int64_t> late = run(1000, 7, 4096);
    // Only the final delta differs, so detection must check every delta and not just the first
    // few.
    late.back() += 1;
    std::vector<int64_t> early = run(-5000, 1000, 300);
    early[1] -= 1;
    const struct {
        const char *name;
        std::vector<int64_t> ts;
        bool even;
    } cases[] = {
        {"1 s apart, negative start", run(-5000, 1'000'000'000, 4096), true},
        {"one row", {42}, true},
        {"two rows", {low, -1}, true},
        {"level", run(9, 0, 300), true},
        {"up to INT64_MAX", run(top - 4095 * 3, 3, 4096), true},
        {"wide step", run(low, top, 3), true},
        {"past INT64_MAX", run(top - 1, 1, 3), false},
        {"decreasing", run(10, -5, 3), false},
        {"step past INT64_MAX", {low, 0}, false},
        {"last delta off", late, false},
        {"second delta off", early, false},
    };
    for (const auto &c : cases) {
        for (const bool compact : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (compact ? " (compact)" : ""));
            Arena ar;
            const uint8_t *b;
            uint32_t len;
            const uint32_t n = uint32_t(c.ts.size());
            ASSERT_EQ(quorl_ts_section_build(c.ts.data(), n, &ar.a, &b, &len, compact), QUORL_OK);
            Section s(Bytes(b, b + len));
            int64_t t0 = 0;
            uint64_t step = 0;
            const uint32_t slen = uint32_t(s.stream.size());
            // On success `t0` and `step` are filled in; `step` is unsigned, so a wide step like
            // INT64_MAX in "wide step" still fits.
            EXPECT_EQ(quorl_ts_even(s.stream.data(), slen, n, compact, &t0, &step), c.even);
            if (!c.even) continue;
            for (uint32_t i = 0; i < n; ++i)
                ASSERT_EQ(static_cast<int64_t>(uint64_t(t0) + uint64_t(i) * step), c.ts[i]) << i;
            // Dropping the last byte, or asking for one more row than the stream holds, leaves a
            // row with no timestamp, so the stream must no longer count as even.
            if (!compact && n > 2) {  // cut short: the rows past the end have no timestamp
                EXPECT_FALSE(quorl_ts_even(s.stream.data(), slen - 1, n, false, &t0, &step));
                EXPECT_FALSE(quorl_ts_even(s.stream.data(), slen, n + 1, false, &t0, &step));
            }
        }
    }
}

TEST(Timestamps, DecoderRefusesBadArgumentsAndBytes) {
    // The stream is t0 = 1 in 8 bytes followed by one varint byte for each of the 3 further rows,
    // 11 bytes in all.
    Section s(section({1, 2, 3, 4}));
    int64_t out[8];
    const uint8_t *st = s.stream.data();
    const auto *mk = s.marks.data();
    EXPECT_EQ(quorl_ts_decode(st, 10, 4, mk, 1, 0, 4, out, nullptr),
              QUORL_ERR_PARAM);  // last == rows
    EXPECT_EQ(quorl_ts_decode(st, 10, 4, mk, 1, 2, 1, out, nullptr), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_ts_decode(st, 10, 0, mk, 1, 0, 0, out, nullptr), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_ts_decode(nullptr, 10, 4, mk, 1, 0, 0, out, nullptr), QUORL_ERR_PARAM);
    // Seven bytes cannot even hold t0.
    EXPECT_EQ(quorl_ts_decode(st, 7, 4, mk, 1, 0, 0, out, nullptr), QUORL_ERR_FORMAT);
    // A varint cut by the end of the stream.
    Bytes cut = {1, 0, 0, 0, 0, 0, 0, 0, 0x80};
    // 0x80 sets the continuation bit, but no byte follows it.
    EXPECT_EQ(quorl_ts_decode(cut.data(), 9, 2, nullptr, 0, 0, 1, out, nullptr), QUORL_ERR_FORMAT);
    // A stream that ends early writes fewer entries and succeeds.
    uint32_t written = 99;
    // A 9-byte stream holds t0 and the first delta only. It yields rows 0 and 1 and stops without
    // error, reporting 2 in `written`.
    EXPECT_EQ(quorl_ts_decode(st, 9, 4, mk, 1, 0, 3, out, &written), QUORL_OK);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
}

TEST(BlockStats, NanAndSignedZeroRules) {
    const double nan = std::nan("");
    struct Case {
        std::vector<double> v;
        double min, max;
        bool sum_nan;
    } cases[] = {
        {{nan, 1, 2}, nan, nan, true},
        {{1, nan, 2}, 1, 2, true},
        {{-0.0, 0.0}, -0.0, -0.0, false},
        {{3, -1, 2}, -1, 3, false},
    };
    for (const auto &c : cases) {
        auto s = quorl_block_stats(c.v.data(), uint32_t(c.v.size()));
        // Compared as bits, because NaN never equals itself and -0.0 equals 0.0.
        EXPECT_EQ(f64_bits(s.min), f64_bits(c.min));
        EXPECT_EQ(f64_bits(s.max), f64_bits(c.max));
        EXPECT_EQ(std::isnan(s.sum), c.sum_nan);
        EXPECT_EQ(s.count, c.v.size());
        auto h = quorl_value_stats(c.v.data(), c.v.size());
        EXPECT_EQ(f64_bits(h.min), f64_bits(s.min));
        EXPECT_EQ(f64_bits(h.max), f64_bits(s.max));
    }
    std::vector<double> z = {0.0, -0.0, nan, 2};
    // Both zeros count as zero, while the NaN and the 2 count as nonzero.
    EXPECT_EQ(quorl_value_stats(z.data(), 4).nonzero, 2u);
    auto empty = quorl_value_stats(nullptr, 0);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.sum, 0.0);
}

TEST(Raw, RoundTripKeepsNanPayloads) {
    std::vector<double> v = {1.5, f64_from_bits(0x7FF8000000000123ull), -0.0,
                             std::numeric_limits<double>::infinity(),
                             f64_from_bits(0xFFF0000000000001ull)};
    Bytes out(8 * v.size() + 48);
    // The encoding is 8 bytes per value plus 48 more bytes.
    ASSERT_EQ(quorl_raw_encode(v.data(), v.size(), out.data()), out.size());
    std::vector<double> back(v.size());
    ASSERT_TRUE(quorl_raw_decode(out, uint32_t(v.size()), back.data()));
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(f64_bits(back[i]), f64_bits(v[i]));
    // One byte short of the full length is refused.
    EXPECT_FALSE(
        quorl_raw_decode(std::span(out).first(out.size() - 1), uint32_t(v.size()), back.data()));
    // Even zero values need all 48 extra bytes, so 47 bytes is refused.
    EXPECT_FALSE(quorl_raw_decode(std::span(out).first(47), 0, back.data()));
}

TEST(Layout, HeaderGoldenBytes) {
    MemSink s;
    quorl_column_desc_t cols[2] = {};
    std::strcpy(cols[0].name, "ab");
    cols[0].type = QUORL_COL_INT32;
    cols[0].epsilon = 0.5;
    std::strcpy(cols[1].name, "c");
    ASSERT_EQ(quorl_write_header(&s.io, cols, 2, 0.25), QUORL_OK);
    // Bytes 8–11 hold the column count 2 passed to the writer as a little-endian u32, and the file
    // epsilon goes at byte 22.
    Bytes want = {'Q', 'U', 'O', 'R', 'L', 0, 3, 0, 2, 0, 0, 0, 0, 0};
    want.resize(22, 0);
    Bytes eps = {0, 0, 0, 0, 0, 0, 0xD0, 0x3F};  // 0.25
    want.insert(want.end(), eps.begin(), eps.end());
    want.resize(64, 0);
    // Each column is a u8 name length, the name bytes, a u16 type and an f64 epsilon. "ab" takes 1
    // + 2 + 2 + 8 = 13 bytes; "c", with a zeroed type and epsilon, takes 12.
    Bytes c0 = {2, 'a', 'b', 3, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F};  // 0.5
    Bytes c1 = {1, 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    want.insert(want.end(), c0.begin(), c0.end());
    want.insert(want.end(), c1.begin(), c1.end());
    EXPECT_EQ(s.bytes(), want);
    // Writing the header leaves checksumming switched off.
    EXPECT_EQ(s.io.crc_on, 0u);
}

TEST(Layout, OneRowBlockAndIndexGoldenBytes) {
    MemSink s;
    quorl_index_t *index = new quorl_index_t{};
    Bytes ts = section({1000});
    ASSERT_EQ(ts.size(), 30u);
    const uint8_t payload[3] = {7, 8, 9};
    quorl_pending_block_t b{};
    b.ts_first = b.ts_last = 1000;
    b.rows = 1;
    b.ts_section = ts.data();
    b.ts_section_len = 30;
    b.num_cols = 1;
    b.cols[0] = {QUORL_CODEC_RAW, payload, 3, nullptr, 0, {1.0, 2.0, 3.0, 1, 0}};
    // Moving `pos` ahead shows that the index records the offset passed in, not the buffer
    // position.
    s.io.pos = 100;  // the block starts at file offset 100
    ASSERT_EQ(quorl_write_block(&s.io, index, 1, &b), QUORL_OK);
    Bytes frame = s.bytes();
    // A 28-byte frame head: four zero bytes, u32 rows = 1, i64 ts_first and i64 ts_last (0xE8 0x03
    // = 1000), then u32 section length = 30.
    Bytes want = {0, 0, 0,    0, 1, 0, 0, 0, 0xE8, 3, 0,  0, 0, 0,
                  0, 0, 0xE8, 3, 0, 0, 0, 0, 0,    0, 30, 0, 0, 0};
    want.insert(want.end(), ts.begin(), ts.end());
    // The codec byte, u32 payload length 3, the payload, then a zero u32 length for the column's
    // null second buffer.
    Bytes col = {3, 3, 0, 0, 0, 7, 8, 9, 0, 0, 0, 0};
    want.insert(want.end(), col.begin(), col.end());
    // The CRC32C covers every byte of the frame before it and is appended little-endian. The index
    // size therefore includes these 4 bytes.
    uint32_t crc = quorl_crc32c_update(0, want.data(), want.size());
    want.resize(want.size() + 4);
    store_u32_le(want.data() + want.size() - 4, crc);
    EXPECT_EQ(frame, want);
    ASSERT_EQ(index->num_blocks, 1u);
    EXPECT_EQ(index->refs[0].offset, 100u);
    EXPECT_EQ(index->refs[0].size, want.size());

    MemSink t;
    t.io.pos = 100 + want.size();
    ASSERT_EQ(quorl_write_index(&t.io, index, 1), QUORL_OK);
    // 32 bytes per block ref (offset, size, rows, first and last timestamp), 36 bytes for the
    // column's three stats doubles plus a u64 and a u32, then an 8-byte trailer.
    Bytes idx(32 + 36 + 8);
    store_u64_le(idx.data(), 100);
    store_u32_le(idx.data() + 8, uint32_t(want.size()));
    store_u32_le(idx.data() + 12, 1);
    store_i64_le(idx.data() + 16, 1000);
    store_i64_le(idx.data() + 24, 1000);
    store_f64_le(idx.data() + 32, 1.0);
    store_f64_le(idx.data() + 40, 2.0);
    store_f64_le(idx.data() + 48, 3.0);
    store_u64_le(idx.data() + 56, 1);
    store_u32_le(idx.data() + 64, 0);
    // The trailer holds the file offset where the index itself starts, taken from `t.io.pos`.
    store_u64_le(idx.data() + 68, 100 + want.size());
    EXPECT_EQ(t.bytes(), idx);
    quorl_index_free(index);
    delete index;
}

TEST(Layout, FullIndexRefusesBeforeWriting) {
    MemSink s;
    auto *index = new quorl_index_t{};
    // Makes the index already full before the write is tried.
    index->num_blocks = QUORL_MAX_BLOCKS;
    quorl_pending_block_t b{};
    EXPECT_EQ(quorl_write_block(&s.io, index, 1, &b), QUORL_ERR_MEMORY);
    // Nothing reached the sink, so the full-index check runs before any frame bytes are written.
    EXPECT_EQ(s.mb.length, 0u);
    quorl_index_free(index);
    delete index;
}

}  // namespace
