// The entropy stage of compact files, under codecs 13 coded decimal, 14
// predicted quantisation and 15 coded float bits (declared in codec/codec.h,
// compact files only, like codecs 10..12).
//
// A *coded stream* holds n integers x_j, taken modulo 2^64:
//
//   i64 c | u8 S - 1 | S x u8 symbol | S x (f - 1) in 12 bits | u32 L | L bytes of rANS | offsets
//
// Each integer becomes z = zigzag(x - c) (wrapping), and z its bin: below 8,
// the bin is z itself and nothing more is stored; from 8 on, with k the bit
// width of z (4..64), the bin is 8 + 4 (k - 4) + the two bits under z's top
// bit, and the k - 3 bits below those are stored raw as the offset. So a bin
// is a quarter of an octave, and 252 bins (0..251) cover every integer.
//
// The bins are coded with rANS over frequencies that sum to 4096: S symbols
// in increasing order, each with its frequency f in 1..4096. Four states of
// 32 bits take turns (row j the state j mod 4), so that a decoder works on
// four independent chains; they start the L bytes (4 x u32, little-endian,
// each in [2^23, 2^31)) and must each end at 2^23 with all L bytes read. A
// stream of one bin has L = 0: every row is in it. The offsets follow, value
// after value, least significant bit first, as in the bit packing of codecs
// 10..12 (the unused high bits of the last byte zero), and end the stream
// exactly.
//
// A *delta sequence* of n integers q_j is `u8 order | order x i64 q_0 .. |
// coded stream of the n - order residuals`, order 0..2 (order < n): order 1
// stores q_j - q_(j-1), order 2 q_j - 2 q_(j-1) + q_(j-2), wrapping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

// ---- coded stream -------------------------------------------------------------------
// The bytes a coded stream of x[0..n) would take (n <= QUORL_BLOCK_ROWS), from
// the bins' counts: what choosing between predictions compares. *center (may
// be null) receives the median, the c for the encoder. `sampled` counts only
// about 512 evenly spaced values and scales the estimate to n.
size_t quorl_coded_estimate(const uint64_t *x, size_t n, uint64_t *center, bool sampled = false);
// Writes the coded stream of x[0..n) (1 <= n <= QUORL_BLOCK_ROWS) around
// `center`; returns its length, 0 when it does not fit cap.
size_t quorl_coded_encode(const uint64_t *x, size_t n, uint64_t center, uint8_t *out, size_t cap);
// Reads exactly n integers (1 <= n <= QUORL_BLOCK_ROWS) from a stream that
// fills `in` exactly; false, with out partly written, when any field is out
// of place.
bool quorl_coded_decode(bytes_view in, size_t n, uint64_t *out);

// Whether an estimate of `estimate` bytes says the stream will not fit `cap`:
// it exceeds cap by more than a sixteenth and 16 bytes (estimates err by
// less). Encoders then refuse without writing, so that a capacity below the
// best candidate so far spares the compact search a losing encoding.
inline bool quorl_coded_beyond(size_t estimate, size_t cap) {
    return estimate > cap + cap / 16 + 16;
}

// ---- delta sequence -------------------------------------------------------------------
// Writes q[0..n) with the order (0..2, below n) whose coded stream is
// estimated smallest; 0 when it does not fit cap or the estimate is beyond
// it (quorl_coded_beyond).
size_t quorl_delta_encode(const uint64_t *q, size_t n, uint8_t *out, size_t cap);
bool quorl_delta_decode(bytes_view in, size_t n, uint64_t *out);

// What the integers q of a delta sequence stand for: q a, q / a, q a + b (q
// read as signed), or the bits of a double through quorl_float_ordered.
struct quorl_delta_map_t {
    enum kind_t : uint8_t {
        times,
        divided,
        grid,
        float_bits
    } kind;
    double a = 0, b = 0;
};
// The values of rows [0, m) (1 <= m <= n) of a delta sequence of n rows,
// decoded and mapped in one pass. With m = n the sequence is checked as
// quorl_delta_decode checks it; with m < n the decoding stops after row
// m - 1: the fields it read are checked and every byte read lies in `in`,
// but the rest of the stream is not read.
bool quorl_delta_decode_values(bytes_view in, size_t n, size_t m, const quorl_delta_map_t &map,
                               double *out);

// A double's bits as an integer that orders as the doubles do (-NaN below
// -inf, +NaN above +inf), so that near values give near integers; and back.
inline uint64_t quorl_float_ordered(uint64_t bits) {
    return bits >> 63 ? ~bits : bits | uint64_t(1) << 63;
}
inline uint64_t quorl_float_unordered(uint64_t u) { return u >> 63 ? u ^ uint64_t(1) << 63 : ~u; }

// The room the encoders of codecs 13..15 may take for n rows: the heads, the
// largest table, two rANS bytes a row and 61 offset bits a row.
size_t quorl_entropy_area(uint32_t n);
