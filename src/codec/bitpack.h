// Bit packing for the packed codecs: n unsigned values of width w (0..64 bits)
// as one little-endian bit stream, value i at bits [i*w, (i+1)*w), each value
// least significant bit first. The stream takes ceil(n*w / 8) bytes; the
// unused high bits of its last byte are zero. Width 0 stores nothing and
// reads back zeros.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/io.h"

// Bytes of n values of width w (w <= 64).
inline uint64_t quorl_bitpack_bytes(uint64_t n, unsigned w) { return (n * w + 7) / 8; }

// Appends values to a bit stream. Bits above w of each value are ignored.
struct quorl_bit_writer {
    uint8_t *p;
    uint64_t acc = 0;
    unsigned used = 0;  // bits held in acc, below 64

    explicit quorl_bit_writer(uint8_t *out) : p(out) {}
    void put(uint64_t v, unsigned w) {
        if (w == 0) return;
        if (w < 64) v &= (uint64_t(1) << w) - 1;
        acc |= v << used;
        if (used + w < 64) {
            used += w;
            return;
        }
        store_u64_le(p, acc);
        p += 8;
        const unsigned written = 64 - used;  // bits of v now stored
        acc = written < 64 ? v >> written : 0;
        used = used + w - 64;
    }
    // Writes the last partial bytes; returns one past the last byte written.
    uint8_t *finish() {
        for (unsigned b = 0; b < used; b += 8) *p++ = uint8_t(acc >> b);
        acc = 0;
        used = 0;
        return p;
    }
};

// Packs n values of width w (w <= 64) into out, which must hold
// quorl_bitpack_bytes(n, w) bytes; returns the bytes written.
size_t quorl_bitpack(const uint64_t *v, size_t n, unsigned w, uint8_t *out);

// Reads values start .. start+count-1 of a stream of width w held in
// in[0..len) into out. False, with nothing written, when w > 64 or when the
// stream is shorter than the values asked for need.
bool quorl_bitunpack(const uint8_t *in, size_t len, uint64_t start, size_t count, unsigned w,
                     uint64_t *out);
