// The coded stream and the delta sequence (layouts in codec/entropy.h): bins
// of a quarter octave coded with rANS, offsets within the bins stored raw.
#include "codec/entropy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "codec/bitpack.h"

namespace {

constexpr unsigned kSymbols = 252;  // bins 0..251
constexpr unsigned kScaleBits = 12;
constexpr uint32_t kScale = 1u << kScaleBits;  // frequencies sum to this
constexpr uint32_t kLow = 1u << 23;            // the state stays in [kLow, kLow << 8)
constexpr size_t kTableHead = 9;               // center, S - 1
constexpr unsigned kStates = 4;
constexpr size_t kSampleRows = 512;  // rows a sampled estimate counts, about                //
                                     // interleaved: row j takes state j % 4

// Raw offset bits of a bin.
constexpr unsigned offset_bits(unsigned sym) { return sym < 8 ? 0 : (sym - 8) / 4 + 1; }

// The bin of z; *bits and *off receive its offset.
inline unsigned bin_of(uint64_t z, unsigned *bits, uint64_t *off) {
    if (z < 8) {
        *bits = 0;
        *off = 0;
        return unsigned(z);
    }
    const unsigned k = unsigned(std::bit_width(z));  // 4..64
    *bits = k - 3;
    *off = z & ((uint64_t(1) << (k - 3)) - 1);
    return 8 + 4 * (k - 4) + unsigned((z >> (k - 3)) & 3);
}

// The integer of bin `sym` (>= 8) with offset `off`.
constexpr uint64_t unbin(unsigned sym, uint64_t off) {
    const unsigned k = (sym - 8) / 4 + 4, top = (sym - 8) % 4;
    return (uint64_t(4 + top) << (k - 3)) | off;
}

// Offset bits of each bin, as a table: read for every row without a branch.
constexpr std::array<uint8_t, kSymbols> kBinBits = [] {
    std::array<uint8_t, kSymbols> t{};
    for (unsigned s = 0; s < kSymbols; ++s) t[s] = uint8_t(offset_bits(s));
    return t;
}();

// The least integer of each bin: z = base | offset.
constexpr std::array<uint64_t, kSymbols> kBinBase = [] {
    std::array<uint64_t, kSymbols> t{};
    for (unsigned s = 0; s < kSymbols; ++s) t[s] = s < 8 ? s : unbin(s, 0);
    return t;
}();

inline uint64_t zig(uint64_t x, uint64_t c) { return zigzag_encode(static_cast<int64_t>(x - c)); }

size_t table_bytes(unsigned S) { return kTableHead + S + (12 * size_t(S) + 7) / 8 + 4; }

// The bins of x around c: sym[j] and the histogram.
void bin_all(const uint64_t *x, size_t n, uint64_t c, uint8_t *sym, uint32_t *count,
             uint64_t *offset_total) {
    std::fill(count, count + kSymbols, 0u);
    uint64_t total = 0;
    for (size_t j = 0; j < n; ++j) {
        unsigned b;
        uint64_t o;
        const unsigned s = bin_of(zig(x[j], c), &b, &o);
        sym[j] = uint8_t(s);
        ++count[s];
        total += b;
    }
    *offset_total = total;
}

// Frequencies summing to kScale, at least 1 for every bin that occurs:
// floors of the scaled counts (raised to 1), the shortfall (at most one a
// bin) given to the largest remainders, an excess (from bins raised to 1)
// taken from the largest frequencies, one a pass.
void normalise(const uint32_t *count, size_t n, uint32_t *freq) {
    uint32_t sum = 0;
    uint64_t rem[kSymbols];
    uint8_t used[kSymbols];
    unsigned S = 0;
    for (unsigned s = 0; s < kSymbols; ++s) {
        freq[s] = 0;
        if (!count[s]) continue;
        const uint64_t scaled = uint64_t(count[s]) * kScale;
        freq[s] = uint32_t(scaled / n);
        rem[s] = scaled % n;
        if (freq[s] == 0) {
            freq[s] = 1;
            rem[s] = 0;
        }
        sum += freq[s];
        used[S++] = uint8_t(s);
    }
    if (sum < kScale) {
        std::stable_sort(used, used + S, [&](uint8_t a, uint8_t b) { return rem[a] > rem[b]; });
        for (unsigned i = 0; sum < kScale; i = (i + 1) % S, ++sum) ++freq[used[i]];
    } else if (sum > kScale) {
        std::stable_sort(used, used + S, [&](uint8_t a, uint8_t b) { return freq[a] > freq[b]; });
        // The largest is above 1 while the sum exceeds 4096 (252 bins at most).
        for (unsigned i = 0; sum > kScale; i = (i + 1) % S) {
            if (freq[used[i]] <= 1) {
                i = S - 1;  // the rest are 1 as well: start the next pass
                continue;
            }
            --freq[used[i]];
            --sum;
        }
    }
}

// 2^23 x log2(k) for k = 0..4096, built once: estimates in whole numbers.
struct log_table {
    uint64_t v[QUORL_BLOCK_ROWS + 1];
    log_table() {
        v[0] = 0;
        for (uint32_t k = 1; k <= QUORL_BLOCK_ROWS; ++k)
            v[k] = uint64_t(std::log2(double(k)) * double(1u << 23) + 0.5);
    }
};
const log_table &logs() {
    static const log_table t;
    return t;
}

}  // namespace

size_t quorl_entropy_area(uint32_t n) {
    return QUORL_STATS_HEADER_SIZE + 17 + 24 + table_bytes(kSymbols) + (2 + 8) * size_t(n) +
           4 * kStates;
}

namespace {

// The rows a sampled estimate takes one of.
size_t sample_stride(size_t n) { return n > 2 * kSampleRows ? n / kSampleRows : 1; }

// The estimate from m values that stand for `stride` rows each: the sample's
// median as the center, its bins' entropy and offsets scaled to the rows.
// The sample is reordered.
size_t estimate(uint64_t *sample, size_t m, size_t stride, uint64_t *center) {
    // Ordered as signed integers (the same storage, the same bits).
    int64_t *sorted = reinterpret_cast<int64_t *>(sample);
    std::nth_element(sorted, sorted + m / 2, sorted + m);
    const uint64_t c = uint64_t(sorted[m / 2]);
    if (center) *center = c;
    uint32_t count[kSymbols] = {};
    uint64_t offsets = 0;
    for (size_t j = 0; j < m; ++j) {
        unsigned b;
        uint64_t o;
        ++count[bin_of(zig(sample[j], c), &b, &o)];
        offsets += b;
    }
    const log_table &lg = logs();
    uint64_t scaled = 0;  // 2^23 x the bins' entropy in bits
    unsigned S = 0;
    for (unsigned s = 0; s < kSymbols; ++s) {
        if (!count[s]) continue;
        ++S;
        scaled += uint64_t(count[s]) * (lg.v[m] - lg.v[count[s]]);
    }
    const uint64_t bits = ((scaled >> 23) + offsets) * stride + (S > 1 ? 32 * kStates : 0);
    return table_bytes(S) + size_t((bits + 7) / 8);
}

}  // namespace

size_t quorl_coded_estimate(const uint64_t *x, size_t n, uint64_t *center, bool sampled) {
    if (!x || n == 0 || n > QUORL_BLOCK_ROWS) return SIZE_MAX;
    const size_t stride = sampled ? sample_stride(n) : 1, m = (n + stride - 1) / stride;
    uint64_t sample[QUORL_BLOCK_ROWS];
    for (size_t j = 0; j < m; ++j) sample[j] = x[j * stride];
    return estimate(sample, m, stride, center);
}

size_t quorl_coded_encode(const uint64_t *x, size_t n, uint64_t center, uint8_t *out, size_t cap) {
    if (!x || !out || n == 0 || n > QUORL_BLOCK_ROWS) return 0;
    uint8_t sym[QUORL_BLOCK_ROWS];
    uint32_t count[kSymbols], freq[kSymbols], cum[kSymbols];
    uint64_t offsets;
    bin_all(x, n, center, sym, count, &offsets);
    normalise(count, n, freq);
    unsigned S = 0;
    for (unsigned s = 0, c = 0; s < kSymbols; ++s) {
        cum[s] = c;
        c += freq[s];
        S += freq[s] != 0;
    }

    // Before coding, a bound the rANS bytes cannot go below: the rows'
    // ideal length under these frequencies, sum log2(4096 / f), less 41 bits
    // (the states start at 2^23 and end below 2^31, and each step and each
    // byte shifted out loses under 2^-10 bits as x >= 2^11 f then) plus the
    // 128 bits of the states, less a few bits for the table's rounding. A
    // stream that cannot fit cap even so is refused without coding it.
    const size_t head = table_bytes(S), offset_bytes = size_t((offsets + 7) / 8);
    if (S > 1) {
        const log_table &lg = logs();
        uint64_t ideal = 0;  // 2^23 x bits
        for (unsigned s = 0; s < kSymbols; ++s)
            if (freq[s]) ideal += uint64_t(count[s]) * (lg.v[kScale] - lg.v[freq[s]]);
        const uint64_t bits = ideal >> 23;
        const size_t least = 4 * kStates + size_t(bits > 48 ? (bits - 48) / 8 : 0);
        if (head + least + offset_bytes > cap) return 0;
    } else if (head + offset_bytes > cap) {
        return 0;
    }

    // rANS, last row first, bytes written backwards; each row emits at most
    // two bytes (a state below 2^31 shifted down to below 2^19 f), then the
    // states, so that the decoder reads state 0 first. One bin needs none.
    uint8_t rans[2 * QUORL_BLOCK_ROWS + 4 * kStates];
    uint8_t *p = rans + sizeof rans;
    if (S > 1) {
        // x -> (x / f) 4096 + x mod f + C, as x + bias + (x / f)(4096 - f),
        // the quotient by a reciprocal: exact for x below 2^31 (a frequency
        // of 1 takes the bias form with the quotient x itself).
        struct enc_t {
            uint32_t xmax, rcp, shift, bias, cmpl;
        } enc[kSymbols];
        for (unsigned s = 0; s < kSymbols; ++s) {
            const uint32_t f = freq[s];
            if (!f) continue;
            enc[s].xmax = ((kLow >> kScaleBits) << 8) * f;
            enc[s].cmpl = kScale - f;
            if (f < 2) {
                enc[s].rcp = ~0u;
                enc[s].shift = 0;
                enc[s].bias = cum[s] + kScale - 1;
            } else {
                const uint32_t sh = uint32_t(std::bit_width(f - 1));  // f <= 2^sh
                enc[s].rcp = uint32_t(((uint64_t(1) << (sh + 31)) + f - 1) / f);
                enc[s].shift = sh - 1;
                enc[s].bias = cum[s];
            }
        }
        uint32_t st[kStates] = {kLow, kLow, kLow, kLow};
        for (size_t j = n; j-- > 0;) {
            uint32_t &x = st[j % kStates];
            const enc_t &e = enc[sym[j]];
            while (x >= e.xmax) {
                *--p = uint8_t(x);
                x >>= 8;
            }
            const uint32_t q = uint32_t((uint64_t(x) * e.rcp) >> 32) >> e.shift;
            x = x + e.bias + q * e.cmpl;
        }
        for (unsigned k = kStates; k-- > 0;) {
            p -= 4;
            store_u32_le(p, st[k]);
        }
    }
    const size_t L = size_t(rans + sizeof rans - p);

    const size_t size = head + L + offset_bytes;
    if (size > cap) return 0;
    store_u64_le(out, center);
    out[8] = uint8_t(S - 1);
    uint8_t *at = out + kTableHead;
    for (unsigned s = 0; s < kSymbols; ++s)
        if (freq[s]) *at++ = uint8_t(s);
    {
        quorl_bit_writer bw(at);
        for (unsigned s = 0; s < kSymbols; ++s)
            if (freq[s]) bw.put(freq[s] - 1, 12);
        at = bw.finish();
    }
    store_u32_le(at, uint32_t(L));
    at += 4;
    std::memcpy(at, p, L);
    at += L;
    quorl_bit_writer bw(at);
    for (size_t j = 0; j < n; ++j) {
        unsigned b;
        uint64_t o;
        bin_of(zig(x[j], center), &b, &o);
        bw.put(o, b);
    }
    bw.finish();
    return size;
}

namespace {

// Bits [pos, pos + w) of b[0..len) (w <= 64), bytes past len read as zero.
uint64_t bits_at(const uint8_t *b, size_t len, uint64_t pos, unsigned w) {
    uint64_t v = 0;
    for (unsigned got = 0; got < w;) {
        const uint64_t at = pos >> 3;
        const unsigned sh = unsigned(pos & 7), take = std::min(8 - sh, w - got);
        const uint64_t byte = at < len ? b[at] : 0;
        v |= ((byte >> sh) & ((1u << take) - 1)) << got;
        got += take;
        pos += take;
    }
    return v;
}

inline uint64_t load8(const uint8_t *p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native != std::endian::little) x = load_u64_le(p);
    return x;
}

// Bits [pos, pos + w) (w <= 61) when 16 bytes from byte pos / 8 on lie in
// the buffer: one load for up to 56 bits, two beyond.
inline uint64_t bits_fast(const uint8_t *b, uint64_t pos, unsigned w) {
    const uint64_t x = load8(b + (pos >> 3)) >> (pos & 7);
    if (w <= 56) return x & ((uint64_t(1) << w) - 1);
    const uint64_t p2 = pos + 32;
    const uint64_t hi = load8(b + (p2 >> 3)) >> (p2 & 7);
    return (x & 0xFFFFFFFFu) | (hi & ((uint64_t(1) << (w - 32)) - 1)) << 32;
}

// Reads the first m (1 <= m <= n) of the n integers of a coded stream that
// fills `in`, handing each to put(j, x_j) in row order: the rows' bins
// first (the four rANS chains side by side), then one pass taking each
// row's offset, its integer and whatever put makes of it. With m = n every
// field is checked; with m < n the fields the rows read are checked (the
// table, the states, every byte read lies in the stream) and the rest is
// not read.
template <class Put>
bool coded_run(bytes_view in, size_t n, size_t m, Put &put) {
    if (n == 0 || n > QUORL_BLOCK_ROWS || m == 0 || m > n || in.size() < kTableHead) return false;
    const bool whole = m == n;
    const uint8_t *d = in.data();
    const uint64_t center = load_u64_le(d);
    const unsigned S = unsigned(d[8]) + 1;
    const size_t head = table_bytes(S);
    if (in.size() < head) return false;

    // The table: symbols increasing, below 252, frequencies summing to 4096.
    const uint8_t *syms = d + kTableHead;
    const uint8_t *fbits = syms + S;
    const size_t fbytes = (12 * size_t(S) + 7) / 8;
    if ((12 * S) % 8 && (fbits[fbytes - 1] >> ((12 * S) % 8)) != 0) return false;
    // The bin of each slot, and each bin's frequency and first slot.
    uint8_t slot_bin[kScale];
    uint32_t fc[kSymbols];  // f | C << 16
    uint32_t sum = 0;
    for (unsigned i = 0; i < S; ++i) {
        const unsigned s = syms[i];
        if (s >= kSymbols || (i > 0 && s <= syms[i - 1])) return false;
        const uint32_t f = uint32_t(bits_at(fbits, fbytes, 12 * uint64_t(i), 12)) + 1;
        if (f > kScale - sum) return false;
        std::memset(slot_bin + sum, int(s), f);
        fc[s] = f | sum << 16;
        sum += f;
    }
    if (sum != kScale) return false;

    const uint8_t *lp = fbits + fbytes;
    const uint32_t L = load_u32_le(lp);
    const uint8_t *rans = lp + 4;
    const size_t left = in.size() - head;
    if (L > left) return false;
    const uint8_t *ob = rans + L;
    const size_t olen = left - L;
    // No row takes more than 61 offset bits.
    if (olen > (61 * uint64_t(n) + 7) / 8) return false;

    // Each row: its bin from the rANS state whose turn it is, then its
    // offset, its integer and whatever put makes of it. Offsets are read
    // with whole loads while 16 bytes from the row's first byte lie in the
    // stream (kStates rows take at most 31 bytes), byte by byte after (bytes
    // past the stream reading as zero).
    const uint64_t fast_end = olen >= 64 ? 8 * uint64_t(olen - 48) : 0;
    uint64_t pos = 0;
    const auto value = [&]<bool Fast>(unsigned s, size_t j) __attribute__((always_inline)) {
        const unsigned w = kBinBits[s];
        const uint64_t off = Fast ? bits_fast(ob, pos, w) : bits_at(ob, olen, pos, w);
        pos += w;
        put(j, center + static_cast<uint64_t>(zigzag_decode(kBinBase[s] | off)));
    };
    if (S == 1) {
        // One bin: no rANS bytes, every row in it.
        if (L != 0) return false;
        const unsigned s = syms[0];
        size_t j = 0;
        for (; j < m && pos < fast_end; ++j) value.template operator()<true>(s, j);
        for (; j < m; ++j) value.template operator()<false>(s, j);
    } else {
        // A valid stream reads at most two bytes a row after the states: the
        // bytes the rows may read are copied with zeros after them, so that
        // each row loads two without a branch; reading past L shows as
        // rpos > L.
        if (L < 4 * kStates || L > 4 * kStates + 2 * n) return false;
        uint8_t rb[4 * kStates + 2 * QUORL_BLOCK_ROWS + 2];
        const size_t reach = 4 * kStates + 2 * m + 2;  // the bytes m rows may load
        const size_t copied = std::min<size_t>(L, reach);
        std::memcpy(rb, rans, copied);
        std::memset(rb + copied, 0, reach - copied);
        uint32_t st[kStates];
        for (unsigned k = 0; k < kStates; ++k) {
            st[k] = load_u32_le(rb + 4 * k);
            if (st[k] < kLow || st[k] >= (kLow << 8)) return false;
        }
        size_t rpos = 4 * kStates;
        // The state's step and up to two bytes (a step leaves x >= 2^11, two
        // bytes bring it to 2^23). How many follows from x alone (one below
        // 2^23, two below 2^15, as x 2^8 + 255 stays below 2^23), so both
        // are loaded whatever their number and the position's chain holds no
        // load.
        const auto bin = [&](uint32_t & x) __attribute__((always_inline)) {
            const uint32_t slot = x & (kScale - 1), s = slot_bin[slot], e = fc[s];
            x = (e & 0xFFFF) * (x >> kScaleBits) + slot - (e >> 16);
            const unsigned take = 8 * (unsigned(x < kLow) + unsigned(x < (kLow >> 8)));
            uint16_t two;
            std::memcpy(&two, rb + rpos, 2);
            const uint32_t next = std::endian::native == std::endian::little
                                      ? uint32_t(__builtin_bswap16(two))
                                      : uint32_t(two);
            x = x << take | next >> (16 - take);
            rpos += take / 8;
            return s;
        };
        size_t j = 0;
        for (; j + kStates <= m; j += kStates) {
            const unsigned s0 = bin(st[0]), s1 = bin(st[1]), s2 = bin(st[2]), s3 = bin(st[3]);
            if (pos < fast_end) {
                value.template operator()<true>(s0, j);
                value.template operator()<true>(s1, j + 1);
                value.template operator()<true>(s2, j + 2);
                value.template operator()<true>(s3, j + 3);
            } else {
                value.template operator()<false>(s0, j);
                value.template operator()<false>(s1, j + 1);
                value.template operator()<false>(s2, j + 2);
                value.template operator()<false>(s3, j + 3);
            }
        }
        for (; j < m; ++j) value.template operator()<false>(bin(st[j % kStates]), j);
        if (rpos > L) return false;
        if (whole) {
            for (unsigned k = 0; k < kStates; ++k)
                if (st[k] != kLow) return false;
            if (rpos != L) return false;
        }
    }
    // A whole stream's offsets end it exactly, the unused high bits zero; a
    // prefix's lie in it.
    if (whole ? olen != (pos + 7) / 8 : pos > 8 * uint64_t(olen)) return false;
    if (whole && pos % 8 && (ob[olen - 1] >> (pos % 8)) != 0) return false;
    return true;
}

}  // namespace

bool quorl_coded_decode(bytes_view in, size_t n, uint64_t *out) {
    if (!out) return false;
    auto put = [out](size_t j, uint64_t x) { out[j] = x; };
    return coded_run(in, n, n, put);
}

// ---- delta sequence ----------------------------------------------------------------

namespace {

// The residual of row j >= order: q_j - its prediction, wrapping.
inline uint64_t residual(const uint64_t *q, size_t j, unsigned order) {
    return order == 0 ? q[j] : order == 1 ? q[j] - q[j - 1] : q[j] - 2 * q[j - 1] + q[j - 2];
}

// The residuals of `order` (n > order).
void residuals(const uint64_t *q, size_t n, unsigned order, uint64_t *r) {
    if (order == 0) std::copy(q, q + n, r);
    if (order == 1)
        for (size_t j = 1; j < n; ++j) r[j - 1] = q[j] - q[j - 1];
    if (order == 2)
        for (size_t j = 2; j < n; ++j) r[j - 2] = q[j] - 2 * q[j - 1] + q[j - 2];
}

}  // namespace

size_t quorl_delta_encode(const uint64_t *q, size_t n, uint8_t *out, size_t cap) {
    if (!q || !out || n == 0 || n > QUORL_BLOCK_ROWS) return 0;
    uint64_t r[QUORL_BLOCK_ROWS];
    unsigned best = 0;
    size_t best_size = SIZE_MAX;
    uint64_t best_center = 0;
    // Each order estimated from its residuals at the sampled rows only.
    for (unsigned order = 0; order <= 2 && order < n; ++order) {
        const size_t rows = n - order, stride = sample_stride(rows);
        const size_t m = (rows + stride - 1) / stride;
        for (size_t i = 0; i < m; ++i) r[i] = residual(q, order + i * stride, order);
        uint64_t c;
        const size_t size = 8 * order + estimate(r, m, stride, &c);
        if (size < best_size) best = order, best_size = size, best_center = c;
    }
    // best_size counts the order's first integers already; the order byte
    // is the rest of the head.
    const size_t head = 1 + 8 * size_t(best);
    if (cap < head || quorl_coded_beyond(1 + best_size, cap)) return 0;
    residuals(q, n, best, r);
    const size_t len = quorl_coded_encode(r, n - best, best_center, out + head, cap - head);
    if (!len) return 0;
    out[0] = uint8_t(best);
    for (unsigned k = 0; k < best; ++k) store_u64_le(out + 1 + 8 * k, q[k]);
    return head + len;
}

namespace {

// Rows [0, m) of a delta sequence of n rows, each integer q_j handed to
// put(j, q_j): the residuals summed as they are read.
template <class Put>
bool delta_run(bytes_view in, size_t n, size_t m, Put &put) {
    if (n == 0 || n > QUORL_BLOCK_ROWS || m == 0 || m > n || in.empty()) return false;
    const unsigned order = in[0];
    if (order > 2 || order >= n) return false;
    const size_t head = 1 + 8 * size_t(order);
    if (in.size() < head) return false;
    uint64_t q1 = 0, q2 = 0;  // the last two integers
    for (unsigned k = 0; k < order; ++k) {
        q2 = q1;
        q1 = load_u64_le(in.data() + 1 + 8 * k);
        if (k < m) put(k, q1);
    }
    const bytes_view coded = in.subspan(head);
    // Rows past `order` come from the stream, which the whole decode reads to
    // its end even when no row of it is wanted.
    const size_t rows = n - order, want = m == n ? rows : m > order ? m - order : 0;
    if (want == 0) return true;
    if (order == 0) {
        auto each = [&](size_t j, uint64_t r) { put(j, r); };
        return coded_run(coded, rows, want, each);
    }
    if (order == 1) {
        auto each = [&](size_t j, uint64_t r) { put(j + 1, q1 += r); };
        return coded_run(coded, rows, want, each);
    }
    auto each = [&](size_t j, uint64_t r) {
        const uint64_t q = r + 2 * q1 - q2;
        q2 = q1;
        q1 = q;
        put(j + 2, q);
    };
    return coded_run(coded, rows, want, each);
}

}  // namespace

bool quorl_delta_decode(bytes_view in, size_t n, uint64_t *out) {
    if (!out) return false;
    auto put = [out](size_t j, uint64_t q) { out[j] = q; };
    return delta_run(in, n, n, put);
}

bool quorl_delta_decode_values(bytes_view in, size_t n, size_t m, const quorl_delta_map_t &map,
                               double *out) {
    if (!out) return false;
    const double a = map.a, b = map.b;
    switch (map.kind) {
        case quorl_delta_map_t::times: {
            auto put = [out, a](size_t j, uint64_t q) {
                out[j] = double(static_cast<int64_t>(q)) * a;
            };
            return delta_run(in, n, m, put);
        }
        case quorl_delta_map_t::divided: {
            auto put = [out, a](size_t j, uint64_t q) {
                out[j] = double(static_cast<int64_t>(q)) / a;
            };
            return delta_run(in, n, m, put);
        }
        case quorl_delta_map_t::grid: {
            auto put = [out, a, b](size_t j, uint64_t q) {
                out[j] = double(static_cast<int64_t>(q)) * a + b;
            };
            return delta_run(in, n, m, put);
        }
        case quorl_delta_map_t::float_bits: {
            auto put = [out](size_t j, uint64_t q) {
                out[j] = f64_from_bits(quorl_float_unordered(q));
            };
            return delta_run(in, n, m, put);
        }
    }
    return false;
}
