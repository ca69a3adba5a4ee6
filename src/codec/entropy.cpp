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

// Reads up to 56 bits at a time from a stream whose length was checked:
// eight bytes at once while eight remain, byte by byte at the end.
struct bit_reader {
    const uint8_t *p;
    const uint8_t *end;
    uint64_t acc = 0;
    unsigned have = 0;
    void refill() {
        if (end - p >= 8) {
            uint64_t x;
            std::memcpy(&x, p, 8);
            if constexpr (std::endian::native != std::endian::little) x = load_u64_le(p);
            acc |= x << have;
            p += (63 - have) >> 3;
            have |= 56;
        } else {
            for (; have <= 56 && p < end; have += 8) acc |= uint64_t(*p++) << have;
        }
    }
    // w (<= have) bits already held.
    uint64_t take(unsigned w) {
        const uint64_t v = acc & ((uint64_t(1) << w) - 1);
        acc >>= w;
        have -= w;
        return v;
    }
    uint64_t get(unsigned w) {
        if (have < w) refill();
        return take(w);
    }
    uint64_t get_wide(unsigned w) {
        if (w <= 56) return get(w);
        const uint64_t lo = get(32);
        return lo | get(w - 32) << 32;
    }
};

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
    int64_t *sorted = reinterpret_cast<int64_t *>(sample);
    for (size_t j = 0; j < m; ++j) sorted[j] = static_cast<int64_t>(sample[j]);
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

    const size_t head = table_bytes(S);
    const size_t size = head + L + size_t((offsets + 7) / 8);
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

bool quorl_coded_decode(bytes_view in, size_t n, uint64_t *out) {
    if (!out || n == 0 || n > QUORL_BLOCK_ROWS || in.size() < kTableHead) return false;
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
    // Each slot: f - 1 (12 bits) | slot - C_b (12 bits) | bin (8 bits).
    uint32_t slots[kScale];
    uint32_t sum = 0;
    bit_reader fr{fbits, fbits + fbytes};
    for (unsigned i = 0; i < S; ++i) {
        const unsigned s = syms[i];
        if (s >= kSymbols || (i > 0 && s <= syms[i - 1])) return false;
        const uint32_t f = uint32_t(fr.get(12)) + 1;
        if (f > kScale - sum) return false;
        for (uint32_t k = 0; k < f; ++k) slots[sum + k] = (f - 1) | k << 12 | uint32_t(s) << 24;
        sum += f;
    }
    if (sum != kScale) return false;

    const uint8_t *lp = fbits + fbytes;
    const uint32_t L = load_u32_le(lp);
    const uint8_t *rans = lp + 4;
    const size_t left = in.size() - head;
    if (L > left) return false;
    uint8_t sym[QUORL_BLOCK_ROWS];
    uint64_t offsets = 0;
    if (S == 1) {
        // One bin: no rANS bytes, every row in it.
        if (L != 0) return false;
        std::fill(sym, sym + n, syms[0]);
        offsets = uint64_t(offset_bits(syms[0])) * n;
    } else {
        // A valid stream reads at most two bytes a row after the states: the
        // bytes are copied with zeros after them, so that each row reads its
        // two without a branch; reading past L shows as pos != L at the end.
        if (L < 4 * kStates || L > 4 * kStates + 2 * n) return false;
        uint8_t rb[4 * kStates + 2 * QUORL_BLOCK_ROWS + 2];
        std::memcpy(rb, rans, L);
        std::memset(rb + L, 0, sizeof rb - L);
        uint32_t st[kStates];
        for (unsigned k = 0; k < kStates; ++k) {
            st[k] = load_u32_le(rb + 4 * k);
            if (st[k] < kLow || st[k] >= (kLow << 8)) return false;
        }
        size_t pos = 4 * kStates;
        // One row with state x: its bin, the state's step and up to two
        // bytes (a step leaves x >= 2^11, two bytes bring it to 2^23).
        const auto row = [&](uint32_t &x, size_t j) {
            const uint32_t e = slots[x & (kScale - 1)];
            sym[j] = uint8_t(e >> 24);
            x = ((e & 0xFFF) + 1) * (x >> kScaleBits) + ((e >> 12) & 0xFFF);
            const bool a = x < kLow;
            x = a ? x << 8 | rb[pos] : x;
            pos += a;
            const bool b = x < kLow;
            x = b ? x << 8 | rb[pos] : x;
            pos += b;
        };
        size_t j = 0;
        for (; j + kStates <= n; j += kStates) {
            row(st[0], j);
            row(st[1], j + 1);
            row(st[2], j + 2);
            row(st[3], j + 3);
        }
        for (; j < n; ++j) row(st[j % kStates], j);
        for (unsigned k = 0; k < kStates; ++k)
            if (st[k] != kLow) return false;
        if (pos != L) return false;
        for (size_t i = 0; i < n; ++i) offsets += kBinBits[sym[i]];
    }

    // The offsets end the stream exactly, unused high bits zero.
    const uint8_t *ob = rans + L;
    const size_t olen = left - L;
    if (olen != (offsets + 7) / 8) return false;
    if (offsets % 8 && (ob[olen - 1] >> (offsets % 8)) != 0) return false;
    bit_reader br{ob, ob + olen};
    for (size_t j = 0; j < n; ++j) {
        const unsigned s = sym[j], w = kBinBits[s];
        br.refill();
        const uint64_t off = w <= 56 ? br.take(w) : br.get_wide(w);
        out[j] = center + static_cast<uint64_t>(zigzag_decode(kBinBase[s] | off));
    }
    return true;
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
    const size_t head = 1 + 8 * size_t(best);
    if (cap < head || quorl_coded_beyond(head + best_size, cap)) return 0;
    residuals(q, n, best, r);
    const size_t len = quorl_coded_encode(r, n - best, best_center, out + head, cap - head);
    if (!len) return 0;
    out[0] = uint8_t(best);
    for (unsigned k = 0; k < best; ++k) store_u64_le(out + 1 + 8 * k, q[k]);
    return head + len;
}

bool quorl_delta_decode(bytes_view in, size_t n, uint64_t *out) {
    if (!out || n == 0 || n > QUORL_BLOCK_ROWS || in.empty()) return false;
    const unsigned order = in[0];
    if (order > 2 || order >= n) return false;
    const size_t head = 1 + 8 * size_t(order);
    if (in.size() < head) return false;
    for (unsigned k = 0; k < order; ++k) out[k] = load_u64_le(in.data() + 1 + 8 * k);
    if (!quorl_coded_decode(in.subspan(head), n - order, out + order)) return false;
    if (order == 1)
        for (size_t j = 1; j < n; ++j) out[j] += out[j - 1];
    if (order == 2)
        for (size_t j = 2; j < n; ++j) out[j] += 2 * out[j - 1] - out[j - 2];
    return true;
}
