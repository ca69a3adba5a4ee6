// Channels, put/get and CRC-32C.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "io/io.h"

namespace {

// Both CRC routines must give 0xE3069283, the standard CRC-32C check value of the nine ASCII
// digits. A zero-length update returns its start value of 0 unchanged. Passing the result over the
// first four bytes in as the start for the last five gives the same value as one call, so updates
// can be chained across chunks.
TEST(Crc32c, CheckValueEmptyAndContinuation) {
    const char *d = "123456789";
    EXPECT_EQ(quorl_crc32c_update(0, d, 9), 0xE3069283u);
    EXPECT_EQ(quorl_crc32c_update_table(0, d, 9), 0xE3069283u);
    EXPECT_EQ(quorl_crc32c_update(0, d, 0), 0u);
    EXPECT_EQ(quorl_crc32c_update(quorl_crc32c_update(0, d, 4), d + 4, 5), 0xE3069283u);
}

// Seed 7 makes the 300 random bytes repeatable. Starting from a fixed non-zero value, offsets 0 to
// 8 and lengths stepping by 7 give many combinations of unaligned head and tail for the
// accelerated routine.
TEST(Crc32c, AcceleratedMatchesTableAtEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(300);
    for (auto &b : buf) b = uint8_t(rng());
    // The bound n + off <= size keeps every tested range inside the buffer, up to and including a
    // range that ends on its last byte.
    for (size_t off = 0; off < 9; ++off)
        for (size_t n = 0; n + off <= buf.size(); n += 7)
            ASSERT_EQ(quorl_crc32c_update(0x12345678u, buf.data() + off, n),
                      quorl_crc32c_update_table(0x12345678u, buf.data() + off, n));
}

// The ten bytes written before the reset, while crc_on is still off, stay out of the CRC but still
// move pos. So pos is 10 + 9 = 19, while the finished CRC equals the check value of the nine
// digits alone.
TEST(Channel, RunningCrcOfSinkCountsOnlyWhileOn) {
    uint8_t data[64];
    quorl_membuf_t mb{data, sizeof data, 0, 0};
    quorl_io_t io;
    quorl_io_mem_sink(&io, &mb);
    uint8_t ten[10] = {};
    ASSERT_EQ(quorl_put_bytes(&io, ten, 10), QUORL_OK);
    quorl_crc_reset(&io);
    io.crc_on = 1;
    ASSERT_EQ(quorl_put_bytes(&io, "123456789", 9), QUORL_OK);
    EXPECT_EQ(quorl_crc_finish(&io), 0xE3069283u);
    EXPECT_EQ(io.pos, 19u);
}

// The first put fills the 16-byte buffer exactly. The next single byte must fail with
// QUORL_ERR_MEMORY and leave the buffer length, pos and running CRC as they were.
TEST(Channel, FailedWriteLeavesPosAndCrc) {
    uint8_t data[16];
    quorl_membuf_t mb{data, sizeof data, 0, 0};
    quorl_io_t io;
    quorl_io_mem_sink(&io, &mb);
    quorl_crc_reset(&io);
    io.crc_on = 1;
    uint8_t sixteen[16] = {1, 2, 3};
    ASSERT_EQ(quorl_put_bytes(&io, sixteen, 16), QUORL_OK);
    // The CRC is taken after the successful write, so the last check shows the failed byte was not
    // folded in.
    uint32_t crc = io.crc;
    EXPECT_EQ(quorl_put_u8(&io, 1), QUORL_ERR_MEMORY);
    EXPECT_EQ(mb.length, 16u);
    EXPECT_EQ(io.pos, 16u);
    EXPECT_EQ(io.crc, crc);
}

// The eight bytes come back as a u64 with the first byte lowest, which is little-endian. The
// source is then at its end, so a one-byte read fails with QUORL_ERR_IO.
TEST(Channel, MemorySourceReadsAndSeeksWithinLength) {
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    quorl_membuf_t mb{data, 8, 8, 0};
    quorl_io_t io;
    quorl_io_mem_source(&io, &mb);
    uint64_t v;
    ASSERT_EQ(quorl_get_u64(&io, &v), QUORL_OK);
    EXPECT_EQ(v, 0x0807060504030201ull);
    uint8_t b;
    EXPECT_EQ(quorl_get_u8(&io, &b), QUORL_ERR_IO);
    EXPECT_EQ(io.seek(8, 0, io.ctx), QUORL_OK);
    // One past the length is refused, and position stays at 8, where the previous seek put it.
    EXPECT_EQ(io.seek(9, 0, io.ctx), QUORL_ERR_IO);
    EXPECT_EQ(mb.position, 8u);
    // Whence 2 with offset 0 lands on the length, 8, so it counts from the end.
    EXPECT_EQ(io.seek(0, 2, io.ctx), QUORL_OK);
    EXPECT_EQ(mb.position, 8u);
    EXPECT_EQ(io.seek(3, 0, io.ctx), QUORL_OK);
    // From position 3, adding UINT64_MAX in unsigned arithmetic would wrap to 2, so the seek must
    // reject the sum rather than land there.
    EXPECT_EQ(io.seek(UINT64_MAX, 1, io.ctx), QUORL_ERR_IO);  // no wrap-around
}

TEST(Channel, FileRoundTripAndShortReadFails) {
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    quorl_io_t sink;
    quorl_io_file_sink(&sink, f);
    ASSERT_EQ(quorl_put_u16(&sink, 0xBEEF), QUORL_OK);
    ASSERT_EQ(quorl_put_u32(&sink, 0xDEADBEEF), QUORL_OK);
    ASSERT_EQ(quorl_put_f64(&sink, -2.5), QUORL_OK);
    std::fflush(f);
    // The three puts wrote 2 + 4 + 8 = 14 bytes.
    EXPECT_EQ(quorl_file_length(f), 14u);
    quorl_io_t src;
    quorl_io_file_source(&src, f);
    ASSERT_EQ(src.seek(0, 0, src.ctx), QUORL_OK);
    uint16_t a;
    uint32_t b;
    double c;
    ASSERT_EQ(quorl_get_u16(&src, &a), QUORL_OK);
    ASSERT_EQ(quorl_get_u32(&src, &b), QUORL_OK);
    ASSERT_EQ(quorl_get_f64(&src, &c), QUORL_OK);
    EXPECT_EQ(a, 0xBEEF);
    EXPECT_EQ(b, 0xDEADBEEFu);
    EXPECT_EQ(c, -2.5);
    // Offset 10 leaves bytes 10 to 13, four of the eight a double needs. The read must fail rather
    // than return part of a value.
    ASSERT_EQ(src.seek(10, 0, src.ctx), QUORL_OK);
    EXPECT_EQ(quorl_get_f64(&src, &c), QUORL_ERR_IO);  // only 4 bytes left
    std::fclose(f);
}

// Zigzag interleaves signs: 0, -1, 1, -2 become 0, 1, 2, 3, and INT64_MIN becomes UINT64_MAX. An
// all-ones 64-bit varint needs ten bytes, so nine bytes of room make varint_put return 0. A
// varint_get limited to nine of those bytes fails.
TEST(Varint, ZigzagAndLimits) {
    EXPECT_EQ(zigzag_encode(0), 0u);
    EXPECT_EQ(zigzag_encode(-1), 1u);
    EXPECT_EQ(zigzag_encode(1), 2u);
    EXPECT_EQ(zigzag_encode(-2), 3u);
    EXPECT_EQ(zigzag_encode(INT64_MIN), UINT64_MAX);
    EXPECT_EQ(zigzag_decode(UINT64_MAX), INT64_MIN);
    uint8_t buf[10];
    EXPECT_EQ(varint_put(buf, 10, UINT64_MAX), 10u);
    EXPECT_EQ(varint_put(buf, 9, UINT64_MAX), 0u);
    size_t pos = 0;
    uint64_t v;
    ASSERT_TRUE(varint_get(buf, 10, &pos, &v));
    EXPECT_EQ(v, UINT64_MAX);
    pos = 0;
    EXPECT_FALSE(varint_get(buf, 9, &pos, &v));  // cut by the end
    uint8_t eleven[11];
    std::memset(eleven, 0x80, 11);
    pos = 0;
    EXPECT_FALSE(varint_get(eleven, 11, &pos, &v));  // longer than 10 bytes
}

}  // namespace

namespace {

// Status values come from callers as plain ints (the Python module passes
// whatever it is given): every int must be a valid argument.
TEST(StatusText, ExactTextsAndAnyOtherInt) {
    // Codes 0 to -10 each have their own text. Every other int tested, including -11, 1 and both
    // int32 extremes, must give "unknown error".
    struct Case {
        int status;
        const char *text;
    } cases[] = {
        {0, "OK"},
        {-1, "I/O error"},
        {-2, "format error"},
        {-3, "out of memory"},
        {-4, "invalid parameter"},
        {-5, "codec error"},
        {-6, "query error"},
        {-7, "not found"},
        {-8, "not implemented"},
        {-9, "data corruption (CRC mismatch)"},
        {-10, "unsupported format version"},
        {-11, "unknown error"},
        {1, "unknown error"},
        {-100, "unknown error"},
        {INT32_MIN, "unknown error"},
        {INT32_MAX, "unknown error"},
    };
    // The streamed status names the failing case in the assertion message.
    for (const auto &c : cases)
        EXPECT_STREQ(quorl_status_str(static_cast<quorl_status_t>(c.status)), c.text) << c.status;
}

}  // namespace
