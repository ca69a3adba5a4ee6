// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, init and final XOR
// 0xFFFFFFFF. The table is built at compile time, so it is ready before any
// first use and never written. Where the processor has the SSE4.2 CRC32
// instruction the same values are computed with it.
#include "io/io.h"

#include <array>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace {

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

uint32_t crc_table_raw(uint32_t reg, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) reg = kTable[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc_hw_raw(uint32_t reg, const uint8_t *p, size_t n) {
    uint64_t r = reg;
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        r = _mm_crc32_u64(r, w);
        p += 8;
        n -= 8;
    }
    uint32_t r32 = static_cast<uint32_t>(r);
    while (n--) r32 = _mm_crc32_u8(r32, *p++);
    return r32;
}

bool have_sse42() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_SSE4_2) != 0;
}

// Decided once, on first use; the answer is the same for every thread.
const bool kHaveHw = have_sse42();
#endif

}  // namespace

uint32_t quorl_crc32c_update_table(uint32_t crc, const void *data, size_t len) {
    return ~crc_table_raw(~crc, static_cast<const uint8_t *>(data), len);
}

uint32_t quorl_crc32c_update(uint32_t crc, const void *data, size_t len) {
#if defined(__x86_64__)
    if (kHaveHw) return ~crc_hw_raw(~crc, static_cast<const uint8_t *>(data), len);
#endif
    return quorl_crc32c_update_table(crc, data, len);
}
