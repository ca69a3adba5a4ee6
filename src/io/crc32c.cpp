// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, init and final XOR
// 0xFFFFFFFF. The table is built at compile time, so it is ready before any
// first use and never written. Where the processor has the SSE4.2 CRC32
// instruction the same values are computed with it, over three interleaved
// streams: the instruction takes three cycles and issues one a cycle, so a
// single stream leaves two thirds of it idle. Each stream's register is then
// moved past the bytes that follow it (a multiplication by x^(8n) modulo the
// polynomial, through tables also built at compile time) and the three are
// combined; the CRC register is linear in its input, so the value is the one
// a single stream gives.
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

// ---- moving a register past n zero bytes ----------------------------------------

constexpr uint32_t kPoly = 0x82F63B78u;

// a x b modulo the polynomial, both in reflected bit order (x^0 is the top bit).
constexpr uint32_t mult_mod_p(uint32_t a, uint32_t b) {
    uint32_t m = 1u << 31, p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
    }
    return p;
}

// x^(8n) modulo the polynomial: what n zero bytes multiply a register by.
constexpr uint32_t x8n_mod_p(uint64_t n) {
    uint32_t xp = 1u << 31;    // x^0
    uint32_t base = 1u << 23;  // x^8
    for (; n; n >>= 1) {
        if (n & 1) xp = mult_mod_p(base, xp);
        base = mult_mod_p(base, base);
    }
    return xp;
}

// The register after n zero bytes, one table per register byte (the
// multiplication is linear in the register).
struct zeros_op {
    uint32_t t[4][256];
};

constexpr zeros_op make_zeros_op(uint64_t n) {
    zeros_op z{};
    const uint32_t op = x8n_mod_p(n);
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t b = 0; b < 256; ++b) z.t[k][b] = mult_mod_p(op, b << (8 * k));
    return z;
}

inline uint32_t past_zeros(const zeros_op &z, uint32_t reg) {
    return z.t[0][reg & 0xFF] ^ z.t[1][(reg >> 8) & 0xFF] ^ z.t[2][(reg >> 16) & 0xFF] ^
           z.t[3][reg >> 24];
}

#if defined(__x86_64__)
// Stream lengths: blocks run from a few hundred bytes to some tens of KiB.
constexpr size_t kLong = 4096;
constexpr size_t kShort = 256;
constexpr zeros_op kPastLong = make_zeros_op(kLong);
constexpr zeros_op kPastShort = make_zeros_op(kShort);

// Three streams of `len` bytes each from p; returns the register after all 3 len.
template <size_t len>
__attribute__((target("sse4.2"))) inline uint64_t crc_hw_3way(uint64_t reg, const uint8_t *p,
                                                              const zeros_op &past) {
    uint64_t a = reg, b = 0, c = 0;
    for (size_t i = 0; i < len; i += 8) {
        uint64_t wa, wb, wc;
        std::memcpy(&wa, p + i, 8);
        std::memcpy(&wb, p + len + i, 8);
        std::memcpy(&wc, p + 2 * len + i, 8);
        a = _mm_crc32_u64(a, wa);
        b = _mm_crc32_u64(b, wb);
        c = _mm_crc32_u64(c, wc);
    }
    const uint32_t ab = past_zeros(past, uint32_t(a)) ^ uint32_t(b);
    return past_zeros(past, ab) ^ uint32_t(c);
}

__attribute__((target("sse4.2"))) uint32_t crc_hw_raw(uint32_t reg, const uint8_t *p, size_t n) {
    uint64_t r = reg;
    for (; n >= 3 * kLong; p += 3 * kLong, n -= 3 * kLong) r = crc_hw_3way<kLong>(r, p, kPastLong);
    for (; n >= 3 * kShort; p += 3 * kShort, n -= 3 * kShort)
        r = crc_hw_3way<kShort>(r, p, kPastShort);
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
