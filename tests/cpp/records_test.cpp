// The layout's records: the block frame's fixed part, a timestamp mark, the
// index entry and the trailer byte for byte, and the walk over a block's
// column entries, in memory and through a reading callback.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "format/format.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Records, BlockHeadGoldenBytes) {
    uint8_t out[QUORL_BLOCK_FIXED];
    // Filling with 0xAA first means a byte the encoder skipped would read 0xAA, so the four
    // leading zeros in want show they were written, not left over.
    std::memset(out, 0xAA, sizeof out);
    quorl_block_head_encode(out, {3, -2, INT64_MAX, 0x01020304});
    // The fixed part is 28 bytes here: four zero bytes, rows as a little-endian u32, ts_first and
    // ts_last as little-endian i64, then ts_section_len as a u32; for example -2 becomes FE
    // followed by seven FF.
    const Bytes want = {0,    0,    0,    0,    3,    0,    0,    0,    0xFE, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0x7F, 4,    3,    2,    1};
    EXPECT_EQ(Bytes(out, out + sizeof out), want);
    // Decoding from the golden bytes rather than from out keeps the decode check apart from the
    // encoder.
    const quorl_block_head_t h = quorl_block_head_decode(want.data());
    EXPECT_EQ(h.rows, 3u);
    EXPECT_EQ(h.ts_first, -2);
    EXPECT_EQ(h.ts_last, INT64_MAX);
    EXPECT_EQ(h.ts_section_len, 0x01020304u);
}

TEST(Records, IndexEntryGoldenBytesAndBack) {
    // Each entry is a 32-byte ref (offset u64, size u32, rows u32, ts_min and ts_max i64) followed
    // by 36 bytes per column (min, max and sum as f64, count u64, segments u32), all
    // little-endian.
    const quorl_block_ref_t ref{0x1122334455667788ull, 0xA0B0C0D0u, 4096, INT64_MIN, -1, true};
    // The values probe the edges: -0.0 keeps its sign bit only if copied bit for bit, plus and
    // minus 1e308 sit near the double limit, and a count of 0xFFFFFFFFFF needs more than 32 bits.
    const quorl_block_stats_t stats[2] = {{-0.0, 1.5, 0.25, 7, 2},
                                          {-1e308, 1e308, 2.0, 0xFFFFFFFFFFull, 0}};
    ASSERT_EQ(quorl_index_entry_size(2), 32u + 2 * 36u);
    // One spare byte of 0xAA past the entry catches a write that runs over its 104 bytes.
    Bytes out(quorl_index_entry_size(2) + 1, 0xAA);
    quorl_index_entry_encode(out.data(), ref, stats, 2);
    EXPECT_EQ(out.back(), 0xAA);  // nothing past the entry
    out.pop_back();
    Bytes want(out.size());
    store_u64_le(want.data(), 0x1122334455667788ull);
    store_u32_le(want.data() + 8, 0xA0B0C0D0u);
    store_u32_le(want.data() + 12, 4096);
    store_i64_le(want.data() + 16, INT64_MIN);
    store_i64_le(want.data() + 24, -1);
    for (int c = 0; c < 2; ++c) {
        uint8_t *p = want.data() + 32 + 36 * c;
        store_f64_le(p, stats[c].min);
        store_f64_le(p + 8, stats[c].max);
        store_f64_le(p + 16, stats[c].sum);
        store_u64_le(p + 24, stats[c].count);
        store_u32_le(p + 32, stats[c].segments);
    }
    EXPECT_EQ(out, want);

    quorl_block_ref_t r{};
    // Set before decoding so the check below shows that decode clears the flag rather than leaving
    // it as it was.
    r.compact = true;
    quorl_block_stats_t s[2] = {};
    quorl_index_entry_decode(want.data(), 2, &r, s);
    EXPECT_EQ(r.offset, ref.offset);
    EXPECT_EQ(r.size, ref.size);
    EXPECT_EQ(r.rows, ref.rows);
    EXPECT_EQ(r.ts_min, ref.ts_min);
    EXPECT_EQ(r.ts_max, ref.ts_max);
    EXPECT_FALSE(r.compact);  // not on disk
    for (int c = 0; c < 2; ++c) {
        // same_bits compares bit patterns, so a -0.0 decoded as +0.0 fails here, which EXPECT_EQ
        // on doubles would let through.
        EXPECT_TRUE(same_bits(s[c].min, stats[c].min)) << c;
        EXPECT_TRUE(same_bits(s[c].max, stats[c].max)) << c;
        EXPECT_TRUE(same_bits(s[c].sum, stats[c].sum)) << c;
        EXPECT_EQ(s[c].count, stats[c].count) << c;
        EXPECT_EQ(s[c].segments, stats[c].segments) << c;
    }
}

TEST(Records, TimestampMarkGoldenBytes) {
    uint8_t out[QUORL_MARK_SIZE];
    // A mark is 16 bytes: ts as i64, then row and offset as u32, little-endian.
    quorl_ts_mark_encode(out, {-3, 0x01020304u, 0xA1B2C3D4u});
    const Bytes want = {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        4,    3,    2,    1,    0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(Bytes(out, out + sizeof out), want);
    const quorl_ts_mark_t m = quorl_ts_mark_decode(want.data());
    EXPECT_EQ(m.ts, -3);
    EXPECT_EQ(m.row, 0x01020304u);
    EXPECT_EQ(m.offset, 0xA1B2C3D4u);
}

TEST(Records, TimestampSectionHeadGoldenBytes) {
    // The section head is a u16 mark count, the marks, then a u32 stream length; with 2 marks and
    // 3 stream bytes that is 2 + 32 + 4 + 3 = 41 bytes, taken from the arena in one piece.
    std::vector<uint8_t> room(64, 0xAA);
    quorl_arena_t arena{room.data(), room.size(), 0};
    const quorl_ts_mark_t marks[2] = {{1, 0, 0}, {-1, 256, 9}};
    const uint8_t *section = nullptr;
    uint32_t len = 0;
    uint8_t *stream = quorl_ts_section_head(&arena, marks, 2, 3, &section, &len);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(section, room.data());
    // len counts the stream bytes too, though only the head is written; the caller fills the 3
    // bytes at stream.
    EXPECT_EQ(len, 6u + 2 * 16 + 3);
    // The stream begins right after the u32 length, at offset 38.
    EXPECT_EQ(stream, room.data() + 2 + 2 * 16 + 4);
    Bytes want = {2, 0};
    for (const quorl_ts_mark_t &m : marks) {
        uint8_t b[QUORL_MARK_SIZE];
        quorl_ts_mark_encode(b, m);
        want.insert(want.end(), b, b + sizeof b);
    }
    want.insert(want.end(), {3, 0, 0, 0});
    EXPECT_EQ(Bytes(section, section + want.size()), want);
    EXPECT_EQ(arena.used, 48u);  // the whole section, rounded up to 8

    // No room for the whole section: nothing taken.
    quorl_arena_t small{room.data(), 40, 0};
    // 40 bytes is short of the 41 the section needs, so the call fails before writing a mark or
    // moving used.
    EXPECT_EQ(quorl_ts_section_head(&small, marks, 2, 3, &section, &len), nullptr);
    EXPECT_EQ(small.used, 0u);
}

TEST(Records, TrailerGoldenBytes) {
    uint8_t out[QUORL_TRAILER_SIZE];
    // The trailer holds one little-endian u64, so 0x0102030405060708 is stored lowest byte first.
    quorl_trailer_encode(out, 0x0102030405060708ull);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(quorl_trailer_decode(out), 0x0102030405060708ull);
}

// Column entries from byte 3 of a buffer (what comes before is not read):
// (codec, payload length, aux length) each, then 4 bytes standing for the CRC.
struct Entries {
    // Three 0xEE filler bytes put the first entry at offset 3, where the walks below start.
    Bytes b = Bytes(3, 0xEE);
    // Each entry is a codec byte, a u32 payload length, the payload as 0x11 bytes, a u32 aux
    // length and the aux as 0x22 bytes, so an entry with plen p and alen a takes 9 + p + a bytes.
    void add(uint8_t codec, uint32_t plen, uint32_t alen) {
        b.push_back(codec);
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(plen >> (8 * i)));
        b.insert(b.end(), plen, 0x11);
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(alen >> (8 * i)));
        b.insert(b.end(), alen, 0x22);
    }
    // The limit is the end of the last entry added.
    uint64_t limit() const { return b.size(); }
};

// Runs the in-memory walk from offset 3, collects each entry the callback gets, and hands back the
// walk's status through st.
std::vector<quorl_column_entry_t> walk(const Bytes &b, uint64_t limit, uint32_t count,
                                       quorl_status_t *st) {
    std::vector<quorl_column_entry_t> seen;
    *st = quorl_column_walk_held(b.data(), 3, limit, count,
                                 [&](uint32_t k, const quorl_column_entry_t &e) {
                                     // The index must equal the count seen so far, so entries must
                                     // arrive in order with none skipped.
                                     EXPECT_EQ(k, seen.size());
                                     seen.push_back(e);
                                     return QUORL_OK;
                                 });
    return seen;
}

TEST(Records, ColumnWalkFindsEveryPart) {
    Entries e;
    e.add(3, 2, 0);
    e.add(7, 0, 5);
    e.add(0, 1, 1);
    quorl_status_t st;
    const auto seen = walk(e.b, e.limit(), 3, &st);
    ASSERT_EQ(st, QUORL_OK);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].codec, 3);
    // Entry 0 from offset 3: codec at 3, payload length at 4..7, payload at 8..9, aux length at
    // 10..13, so aux and end both sit at 14.
    EXPECT_EQ(seen[0].payload_at, 8u);
    EXPECT_EQ(seen[0].payload_len, 2u);
    EXPECT_EQ(seen[0].aux_at, 14u);
    EXPECT_EQ(seen[0].aux_len, 0u);
    EXPECT_EQ(seen[0].end, 14u);
    EXPECT_EQ(seen[1].codec, 7);
    // Entry 1 starts at 14: its head runs to 18, its empty payload sits at 19, its aux length
    // takes 19..22 and its 5 aux bytes 23..27.
    EXPECT_EQ(seen[1].payload_at, 19u);
    EXPECT_EQ(seen[1].payload_len, 0u);
    EXPECT_EQ(seen[1].aux_at, 23u);
    EXPECT_EQ(seen[1].aux_len, 5u);
    // Entry 2 starts at 28 and ends at 28 + 9 + 1 + 1 = 39, the limit.
    EXPECT_EQ(seen[2].end, e.limit());

    quorl_column_entry_t one{};
    // Finding column 1 directly skips entry 0 and lands on the offsets the walk reported for it.
    ASSERT_EQ(quorl_column_entry_find(e.b.data(), 3, e.limit(), 1, &one), QUORL_OK);
    EXPECT_EQ(one.aux_at, seen[1].aux_at);
    EXPECT_EQ(one.end, seen[1].end);
    // No fourth entry, and a column number that would wrap the count is none.
    EXPECT_EQ(quorl_column_entry_find(e.b.data(), 3, e.limit(), 3, &one), QUORL_ERR_FORMAT);
    EXPECT_EQ(quorl_column_entry_find(e.b.data(), 3, e.limit(), UINT32_MAX, &one),
              QUORL_ERR_FORMAT);
}

// Each length reaching one byte past the limit is refused, at every place an
// entry can be cut: its head, its payload, its aux length, its aux bytes.
TEST(Records, ColumnWalkRefusesEntriesPastTheLimit) {
    // Worked cuts for one entry of 9 + plen + alen bytes: head leaves 4 of its 9 bytes, the codec
    // and three length bytes; payload bytes with plen 4 removes the aux length and one payload
    // byte; payload and aux puts the limit back at the start.
    struct Case {
        const char *what;
        uint32_t plen, alen;
        uint64_t cut;  // bytes taken off the whole entry's end for the limit
    } cases[] = {
        {"whole", 4, 2, 0},
        {"aux bytes", 4, 2, 1},
        {"aux length", 4, 0, 1},
        {"payload bytes", 4, 0, 5},
        {"head", 0, 0, 5},
        {"payload and aux", 0, 0, 9},
        {"huge payload", 0xFFFFFFFFu, 0, 0},
    };
    for (const Case &c : cases) {
        Entries e;
        // The entry is built with an empty payload so the buffer stays small, and only then is its
        // length field overwritten.
        e.add(3, c.plen == 0xFFFFFFFFu ? 0 : c.plen, c.alen);
        // Offset 4 is the payload length field, right after the codec byte at 3.
        if (c.plen == 0xFFFFFFFFu) store_u32_le(e.b.data() + 4, c.plen);  // forged length
        quorl_status_t st;
        // The limit is the entry's true end less cut, so a cut of 0 gives exactly the entry.
        const auto seen = walk(e.b, e.limit() - c.cut, 1, &st);
        // Only the uncut entry with an honest length passes; every other case must fail with no
        // entry handed to the callback.
        if (c.cut == 0 && c.plen != 0xFFFFFFFFu) {
            EXPECT_EQ(st, QUORL_OK) << c.what;
            EXPECT_EQ(seen.size(), 1u) << c.what;
        } else {
            EXPECT_EQ(st, QUORL_ERR_FORMAT) << c.what;
            EXPECT_TRUE(seen.empty()) << c.what;
        }
    }
    // A start past the limit is refused without a read.
    Entries e;
    e.add(3, 0, 0);
    int reads = 0;
    // Counts reads, so the test can show the bad start is refused before any of them.
    const auto get = [&](uint64_t, uint8_t *, size_t) {
        ++reads;
        return QUORL_OK;
    };
    const auto none = [](uint32_t, const quorl_column_entry_t &) { return QUORL_OK; };
    // Start 10 lies past limit 9.
    EXPECT_EQ(quorl_column_walk(get, 10, 9, 1, none), QUORL_ERR_FORMAT);
    EXPECT_EQ(reads, 0);
}

// Through a reading callback the walk reads only each entry's head and aux
// length, at their offsets, and stops at the first status other than OK.
TEST(Records, ColumnWalkThroughReadsStopsAtTheFirstFailure) {
    Entries e;
    // Entry 0: head 3..7, 100 payload bytes 8..107, aux length at 108, end 112. Entry 1: head
    // 112..116, aux length 117..120, 50 aux bytes, end 171.
    e.add(3, 100, 0);
    e.add(6, 0, 50);
    std::vector<std::pair<uint64_t, size_t>> asked;
    int fail_at = -1;
    // Serves reads from the built buffer and fails the fail_at-th request, counted from 1; -1
    // never matches.
    const auto get = [&](uint64_t at, uint8_t *out, size_t n) {
        asked.emplace_back(at, n);
        if (int(asked.size()) == fail_at) return QUORL_ERR_IO;
        std::memcpy(out, e.b.data() + at, n);
        return QUORL_OK;
    };
    uint64_t end = 0;
    const auto last = [&](uint32_t, const quorl_column_entry_t &x) {
        end = x.end;
        return QUORL_OK;
    };
    ASSERT_EQ(quorl_column_walk(get, 3, e.limit(), 2, last), QUORL_OK);
    EXPECT_EQ(end, e.limit());
    // Only heads (5 bytes) and aux lengths (4 bytes) are read; the 100 payload and 50 aux bytes
    // are stepped over by their lengths.
    const std::vector<std::pair<uint64_t, size_t>> want = {{3, 5}, {108, 4}, {112, 5}, {117, 4}};
    EXPECT_EQ(asked, want);

    // Failing each of the four reads in turn: the walk returns IO and asks for nothing after the
    // failed read.
    for (fail_at = 1; fail_at <= 4; ++fail_at) {
        asked.clear();
        EXPECT_EQ(quorl_column_walk(get, 3, e.limit(), 2, last), QUORL_ERR_IO) << fail_at;
        EXPECT_EQ(asked.size(), size_t(fail_at));
    }
    fail_at = -1;
    int visits = 0;
    // The callback's own status also ends the walk, so the second entry is never visited.
    const auto stop = [&](uint32_t, const quorl_column_entry_t &) {
        ++visits;
        return QUORL_ERR_CODEC;
    };
    EXPECT_EQ(quorl_column_walk(get, 3, e.limit(), 2, stop), QUORL_ERR_CODEC);
    EXPECT_EQ(visits, 1);
}

}  // namespace
