// Packed codecs of compact files (10 packed decimal, 11 packed dictionary,
// 12 packed quantisation) and the bit packing under them.
//
// Each payload starts with the 48-byte statistics header of the original
// values, so whole-block aggregates need no decoding. Integers are stored as
// a frame of reference (the "frame" below), whichever of two modes is
// smaller, ties to the first:
//   mode 0, values: u8 0 | u8 w | i64 base | n x (q_j - base) in w bits
//   mode 1, deltas: u8 1 | u8 w | i64 q_0 | i64 base | (n - 1) x (q_j - q_(j-1) - base)
// All differences are taken and added back in uint64_t, wrapping, so the
// integers come back exactly whatever the bytes say. The frame's bit stream
// must end the payload exactly: a payload longer or shorter than its fields
// say is refused.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "codec/bitpack.h"
#include "codec/registry.h"

namespace {

// ---- bit unpacking --------------------------------------------------------------

using unpack_fn = void (*)(const uint8_t *, size_t, uint64_t, size_t, uint64_t *);

// Eight bytes at p as a little-endian integer.
inline uint64_t load8(const uint8_t *p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        return x;
    } else {
        return load_u64_le(p);
    }
}

// Value k of a group of eight values of width W, the group starting at b (a
// byte boundary: eight values take W bytes). Reads b[k W / 8 .. + 8], and one
// byte more for the widths that can straddle eight bytes.
template <unsigned W, unsigned K>
inline uint64_t group_value(const uint8_t *b) {
    constexpr unsigned bit = K * W, at = bit / 8, sh = bit % 8;
    constexpr uint64_t mask = W == 64 ? ~uint64_t(0) : (uint64_t(1) << W) - 1;
    uint64_t x = load8(b + at) >> sh;
    if constexpr (sh + W > 64) x |= uint64_t(b[at + 8]) << (64 - sh);
    return x & mask;
}

template <unsigned W, unsigned... K>
inline void unpack_group(const uint8_t *b, uint64_t *out, std::integer_sequence<unsigned, K...>) {
    ((out[K] = group_value<W, K>(b)), ...);
}

// Values start .. start+count-1 of width W; the caller has checked the length.
// From a start at a multiple of eight, whole groups of eight are read with
// constant offsets while the group's last load stays inside the stream; the
// rest are read one at a time: by one 8-byte load (and, for the widths that
// can straddle it, one more byte) while 9 bytes remain, else byte by byte.
template <unsigned W>
void unpack_w(const uint8_t *in, size_t len, uint64_t start, size_t count, uint64_t *out) {
    if constexpr (W == 0) {
        std::fill(out, out + count, uint64_t(0));
    } else {
        constexpr uint64_t mask = W == 64 ? ~uint64_t(0) : (uint64_t(1) << W) - 1;
        size_t i = 0;
        if (start % 8 == 0) {
            constexpr uint64_t reach = 7 * W / 8 + 9;  // bytes a group reads from its start
            for (; i + 8 <= count && (start + i) / 8 * W + reach <= len; i += 8)
                unpack_group<W>(in + (start + i) / 8 * W, out + i,
                                std::make_integer_sequence<unsigned, 8>());
        }
        // Values whose first bit is at most 8 (len - 9) + 7 can take one load.
        size_t fast = i;
        if (len >= 9) {
            const uint64_t last = (8 * uint64_t(len - 9) + 7) / W;  // last such value index
            if (last >= start + i) fast = size_t(std::min<uint64_t>(count, last - start + 1));
        }
        uint64_t bit = (start + i) * W;
        for (; i < fast; ++i, bit += W) {
            const uint8_t *b = in + (bit >> 3);
            const unsigned sh = unsigned(bit & 7);
            uint64_t x = load8(b) >> sh;
            if constexpr (W > 57) {
                if (sh + W > 64) x |= uint64_t(b[8]) << (64 - sh);
            }
            out[i] = x & mask;
        }
        for (; i < count; ++i, bit += W) {
            uint64_t x = 0;
            unsigned got = 0;
            for (uint64_t at = bit; got < W;) {
                const unsigned off = unsigned(at & 7);
                const unsigned take = std::min(8 - off, W - got);
                x |= uint64_t((in[at >> 3] >> off) & ((1u << take) - 1)) << got;
                got += take;
                at += take;
            }
            out[i] = x;
        }
    }
}

template <size_t... W>
constexpr std::array<unpack_fn, sizeof...(W)> unpack_table(std::index_sequence<W...>) {
    return {&unpack_w<unsigned(W)>...};
}
constexpr auto kUnpack = unpack_table(std::make_index_sequence<65>());

unsigned width_of(uint64_t span) { return unsigned(std::bit_width(span)); }

// ---- frame of reference -----------------------------------------------------------

constexpr size_t kFrameHead = 10;       // mode, width, first
constexpr size_t kFrameDeltaHead = 18;  // mode, width, q_0, base
constexpr size_t kChunk = 256;          // integers decoded per unpack call

constexpr size_t kLocalRows = 4096;  // a block's rows

// n integers: on the stack for a block's rows, from the heap beyond (data
// null when that allocation fails).
template <class T>
struct row_buffer {
    T local[kLocalRows];
    quorl_buf<T> heap;
    T *data;
    explicit row_buffer(size_t n) {
        if (n <= kLocalRows) {
            data = local;
        } else {
            heap = quorl_alloc_array<T>(n);
            data = heap.get();
        }
    }
};

// Writes the frame of the n integers q[0] .. q[n-1] (n >= 1); 0 when it does
// not fit `cap`.
size_t frame_encode(const int64_t *q, size_t n, uint8_t *out, size_t cap) {
    const int64_t q0 = q[0];
    int64_t lo = q0, hi = q0, dlo = 0, dhi = 0, prev = q0;
    for (size_t j = 1; j < n; ++j) {
        const int64_t x = q[j];
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        const int64_t d = static_cast<int64_t>(uint64_t(x) - uint64_t(prev));
        dlo = j == 1 ? d : std::min(dlo, d);
        dhi = j == 1 ? d : std::max(dhi, d);
        prev = x;
    }
    const unsigned wv = width_of(uint64_t(hi) - uint64_t(lo));
    const unsigned wd = width_of(uint64_t(dhi) - uint64_t(dlo));
    const uint64_t size_v = kFrameHead + quorl_bitpack_bytes(n, wv);
    const uint64_t size_d = kFrameDeltaHead + quorl_bitpack_bytes(n - 1, wd);
    const bool deltas = size_d < size_v;
    const uint64_t size = deltas ? size_d : size_v;
    if (size > cap) return 0;

    out[0] = deltas ? 1 : 0;
    out[1] = uint8_t(deltas ? wd : wv);
    if (!deltas) {
        store_i64_le(out + 2, lo);
        quorl_bit_writer bw(out + kFrameHead);
        for (size_t j = 0; j < n; ++j) bw.put(uint64_t(q[j]) - uint64_t(lo), wv);
        bw.finish();
    } else {
        store_i64_le(out + 2, q0);
        store_i64_le(out + 10, dlo);
        quorl_bit_writer bw(out + kFrameDeltaHead);
        prev = q0;
        for (size_t j = 1; j < n; ++j) {
            const int64_t x = q[j];
            bw.put(uint64_t(x) - uint64_t(prev) - uint64_t(dlo), wd);
            prev = x;
        }
        bw.finish();
    }
    return size_t(size);
}

struct frame_view {
    bool deltas;
    unsigned w;
    uint64_t first;  // base (values) or q_0 (deltas)
    uint64_t base;   // deltas: the smallest difference
    const uint8_t *bits;
    size_t bits_len;
};

// Checks the frame of `rows` integers (rows >= 1) that fills f exactly.
bool frame_parse(bytes_view f, uint32_t rows, frame_view *fv) {
    if (rows == 0 || f.size() < kFrameHead) return false;
    const uint8_t mode = f[0], w = f[1];
    if (mode > 1 || w > 64) return false;
    const size_t head = mode ? kFrameDeltaHead : kFrameHead;
    if (f.size() < head) return false;
    const uint64_t count = mode ? rows - 1u : rows;
    if (f.size() - head != quorl_bitpack_bytes(count, w)) return false;
    *fv = {mode == 1,
           w,
           load_u64_le(f.data() + 2),
           mode ? load_u64_le(f.data() + 10) : 0,
           f.data() + head,
           f.size() - head};
    return true;
}

// Writes out[j] = value(q_j) for rows 0 .. rows-1, unpacking a chunk at a time.
template <class Value>
void frame_decode(const frame_view &fv, uint32_t rows, double *out, const Value &value) {
    uint64_t buf[kChunk];
    const unpack_fn unpack = kUnpack[fv.w];
    if (!fv.deltas) {
        for (uint32_t j0 = 0; j0 < rows; j0 += uint32_t(kChunk)) {
            const size_t k = std::min<size_t>(kChunk, rows - j0);
            unpack(fv.bits, fv.bits_len, j0, k, buf);
            for (size_t i = 0; i < k; ++i) out[j0 + i] = value(buf[i] + fv.first);
        }
        return;
    }
    uint64_t q = fv.first;
    out[0] = value(q);
    for (uint32_t j0 = 0; j0 < rows - 1; j0 += uint32_t(kChunk)) {
        const size_t k = std::min<size_t>(kChunk, rows - 1 - j0);
        unpack(fv.bits, fv.bits_len, j0, k, buf);
        double *o = out + j0 + 1;
        for (size_t i = 0; i < k; ++i) {
            q += buf[i] + fv.base;
            o[i] = value(q);
        }
    }
}

// ---- shared helpers -------------------------------------------------------------

bool all_finite(const double *v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

bool both_zeros(const double *v, size_t n) {
    bool pos = false, neg = false;
    for (size_t i = 0; i < n; ++i)
        if (v[i] == 0.0) (std::signbit(v[i]) ? neg : pos) = true;
    return pos && neg;
}

constexpr size_t kDecimalHead = QUORL_STATS_HEADER_SIZE + 1;  // stats | scale
constexpr size_t kDictHead = QUORL_STATS_HEADER_SIZE + 2;     // stats | K | mode
constexpr size_t kQuantHead = QUORL_STATS_HEADER_SIZE + 16;   // stats | lo | step
constexpr uint32_t kDictMax = 64;

}  // namespace

// ---- bit packing ------------------------------------------------------------------

size_t quorl_bitpack(const uint64_t *v, size_t n, unsigned w, uint8_t *out) {
    quorl_bit_writer bw(out);
    for (size_t i = 0; i < n; ++i) bw.put(v[i], w);
    return size_t(bw.finish() - out);
}

bool quorl_bitunpack(const uint8_t *in, size_t len, uint64_t start, size_t count, unsigned w,
                     uint64_t *out) {
    if (w > 64) return false;
    if (count == 0) return true;
    if (!out || start > (uint64_t(1) << 40) || count > (size_t(1) << 40)) return false;
    if (quorl_bitpack_bytes(start + count, w) > len) return false;
    kUnpack[w](in, len, start, count, out);
    return true;
}

namespace {

// The least frame of n integers spanning at least `vs` whose differences span
// at least `ds`: the narrower of the two modes (a bound below 1, or NaN, gives
// width 0).
uint64_t frame_least(uint64_t n, double vs, double ds) {
    auto width = [](double x) -> unsigned {
        return x >= 1 ? (x >= 0x1p63 ? 64 : width_of(uint64_t(x))) : 0;
    };
    return std::min(kFrameHead + quorl_bitpack_bytes(n, width(vs)),
                    kFrameDeltaHead + quorl_bitpack_bytes(n - 1, width(ds)));
}

}  // namespace

size_t quorl_packed_decimal_least(size_t n, double span, double diff_span) {
    // Scaled integers spread at least as far as the values, less their rounding.
    return n ? kDecimalHead + size_t(frame_least(n, span - 1, diff_span - 2)) : 0;
}

size_t quorl_packed_quant_least(size_t n, double tol, double span, double diff_span) {
    // Codes on a grid of at most 2 tol, each within half a step of its value.
    const double g = 2 * tol;
    return n ? kQuantHead + size_t(frame_least(n, span / g - 1, diff_span / g - 2)) : 0;
}

size_t quorl_packed_dict_least() { return kDictHead + 8; }

// ---- packed decimal (codec 10) -------------------------------------------------------

size_t quorl_packed_decimal_encode(const double *v, size_t n, bool exact, uint8_t *out, size_t cap,
                                   const quorl_value_stats_t *stats) {
    if (!v || !out || n == 0 || n > UINT32_MAX || cap < kDecimalHead) return 0;
    row_buffer<int64_t> q(n);
    if (!q.data) return 0;
    // The scale test converts every value, range-checked, and keeps the integers.
    const int s =
        exact ? quorl_decimal_scale_exact(v, n, q.data) : quorl_decimal_scale(v, n, q.data);
    if (s < 0) return 0;
    const size_t len = frame_encode(q.data, n, out + kDecimalHead, cap - kDecimalHead);
    if (!len) return 0;
    quorl_value_stats_store(out, stats ? *stats : quorl_value_stats(v, n));
    out[QUORL_STATS_HEADER_SIZE] = uint8_t(s);
    return kDecimalHead + len;
}

bool quorl_packed_decimal_decode(bytes_view p, uint32_t rows, double *out, bool divide) {
    if (!out || p.size() < kDecimalHead) return false;
    const uint8_t s = p[QUORL_STATS_HEADER_SIZE];
    if (s > 7) return false;
    frame_view fv;
    if (!frame_parse(p.subspan(kDecimalHead), rows, &fv)) return false;
    const double scale = quorl_decimal_power(s), r = 1.0 / scale;
    if (divide)
        frame_decode(fv, rows, out,
                     [scale](uint64_t q) { return double(static_cast<int64_t>(q)) / scale; });
    else
        frame_decode(fv, rows, out,
                     [r](uint64_t q) { return double(static_cast<int64_t>(q)) * r; });
    return true;
}

// ---- packed dictionary (codec 11) ----------------------------------------------------

namespace {

unsigned index_bits(uint32_t k) { return k <= 1 ? 0 : unsigned(std::bit_width(k - 1)); }

// The entries in order of first appearance. A NaN equals no entry, so each
// NaN row adds one; any other value adds one when no entry compares equal
// (so +0.0 and -0.0 share the first one's entry).
struct dict_entries {
    double e[kDictMax];
    uint32_t k = 0;
    // Open addressing over the entries that are not NaN, keyed by their bits
    // with -0.0 taken as +0.0 (the two compare equal): slot -> entry, 0xFF empty.
    static constexpr uint32_t kSlots = 128;
    uint8_t slot[kSlots];

    dict_entries() { std::fill(slot, slot + kSlots, uint8_t(0xFF)); }
    static uint32_t home(double x) {
        const uint64_t b = x == 0 ? 0 : f64_bits(x);
        return uint32_t((b * 0x9E3779B97F4A7C15ull) >> 57);  // top 7 bits
    }
    // The entry of x: the first with the same bits for a NaN, the first that
    // compares equal otherwise; k when none.
    uint32_t find(double x) const {
        if (std::isnan(x)) {
            for (uint32_t i = 0; i < k; ++i)
                if (f64_bits(e[i]) == f64_bits(x)) return i;
            return k;
        }
        for (uint32_t h = home(x);; h = (h + 1) % kSlots) {
            if (slot[h] == 0xFF) return k;
            if (e[slot[h]] == x) return slot[h];
        }
    }
    void add(double x) {
        if (!std::isnan(x)) {
            uint32_t h = home(x);
            while (slot[h] != 0xFF) h = (h + 1) % kSlots;
            slot[h] = uint8_t(k);
        }
        e[k++] = x;
    }
    // The entries, and in idx[i] each row's index: the first entry with the
    // row's bits for a NaN (every NaN row still adds an entry), the first
    // that compares equal otherwise.
    bool build(const double *v, size_t n, uint8_t *idx) {
        for (size_t i = 0; i < n; ++i) {
            const double x = v[i];
            if (std::isnan(x)) {
                idx[i] = uint8_t(find(x));  // k: the entry this row adds
            } else if (i > 0 && x == v[i - 1]) {
                idx[i] = idx[i - 1];
                continue;
            } else if (const uint32_t f = find(x); f < k) {
                idx[i] = uint8_t(f);
                continue;
            } else {
                idx[i] = uint8_t(k);
            }
            if (k == kDictMax) return false;
            add(x);
        }
        return true;
    }
};

// Calls run(index, length) for each run of equal indexes.
template <class Run>
void for_runs(const uint8_t *idx, size_t n, const Run &run) {
    uint32_t cur = idx[0];
    size_t len = 1;
    for (size_t i = 1; i < n; ++i) {
        if (idx[i] == cur) {
            ++len;
            continue;
        }
        run(cur, len);
        cur = idx[i];
        len = 1;
    }
    run(cur, len);
}

}  // namespace

size_t quorl_packed_dict_encode(const double *v, size_t n, bool exact, uint8_t *out, size_t cap,
                                const quorl_value_stats_t *stats, quorl_dict_shape_t *shape) {
    if (!v || !out || n == 0 || n > UINT32_MAX) return 0;
    if (exact && both_zeros(v, n)) return 0;  // one entry could not keep both signs
    dict_entries d;
    row_buffer<uint8_t> rows(n);
    uint8_t *idx = rows.data;
    if (!idx || !d.build(v, n, idx)) return 0;

    uint64_t runs = 0;
    size_t longest = 0;
    for_runs(idx, n, [&](uint32_t, size_t len) {
        ++runs;
        longest = std::max(longest, len);
    });
    if (shape) *shape = {d.k, runs};
    const unsigned ib = index_bits(d.k), lw = width_of(longest - 1);
    const uint64_t entries_end = kDictHead + 8 * uint64_t(d.k);
    const uint64_t size_rows = entries_end + quorl_bitpack_bytes(n, ib);
    const uint64_t size_runs = entries_end + 5 + quorl_bitpack_bytes(runs, ib + lw);
    const bool by_runs = size_runs < size_rows;
    const uint64_t size = by_runs ? size_runs : size_rows;
    if (size > cap) return 0;

    quorl_value_stats_store(out, stats ? *stats : quorl_value_stats(v, n));
    out[QUORL_STATS_HEADER_SIZE] = uint8_t(d.k);
    out[QUORL_STATS_HEADER_SIZE + 1] = by_runs ? 1 : 0;
    for (uint32_t e = 0; e < d.k; ++e) store_f64_le(out + kDictHead + 8 * size_t(e), d.e[e]);
    uint8_t *at = out + entries_end;
    if (!by_runs) {
        quorl_bit_writer bw(at);
        for (size_t i = 0; i < n; ++i) bw.put(idx[i], ib);
        bw.finish();
    } else {
        at[0] = uint8_t(lw);
        store_u32_le(at + 1, uint32_t(runs));
        quorl_bit_writer bw(at + 5);
        for_runs(idx, n, [&](uint32_t index, size_t len) {
            bw.put(index | uint64_t(len - 1) << ib, ib + lw);
        });
        bw.finish();
    }
    return size_t(size);
}

bool quorl_packed_dict_decode(bytes_view p, uint32_t rows, double *out) {
    if (!out || rows == 0 || p.size() < kDictHead) return false;
    const uint32_t K = p[QUORL_STATS_HEADER_SIZE], mode = p[QUORL_STATS_HEADER_SIZE + 1];
    if (K == 0 || K > kDictMax || mode > 1) return false;
    const size_t entries_end = kDictHead + 8 * size_t(K);
    if (p.size() < entries_end) return false;
    double entry[kDictMax];
    for (uint32_t e = 0; e < K; ++e) entry[e] = load_f64_le(p.data() + kDictHead + 8 * size_t(e));
    const unsigned ib = index_bits(K);
    const uint64_t imask = (uint64_t(1) << ib) - 1;
    uint64_t buf[kChunk];

    if (mode == 0) {
        const uint8_t *bits = p.data() + entries_end;
        const size_t len = p.size() - entries_end;
        if (len != quorl_bitpack_bytes(rows, ib)) return false;
        const unpack_fn unpack = kUnpack[ib];
        // Every index below K before any row is written; a power-of-two K
        // leaves no index out of range.
        if (K & (K - 1)) {
            for (uint32_t j0 = 0; j0 < rows; j0 += uint32_t(kChunk)) {
                const size_t k = std::min<size_t>(kChunk, rows - j0);
                unpack(bits, len, j0, k, buf);
                for (size_t i = 0; i < k; ++i)
                    if (buf[i] >= K) return false;
            }
        }
        for (uint32_t j0 = 0; j0 < rows; j0 += uint32_t(kChunk)) {
            const size_t k = std::min<size_t>(kChunk, rows - j0);
            unpack(bits, len, j0, k, buf);
            for (size_t i = 0; i < k; ++i) out[j0 + i] = entry[buf[i]];
        }
        return true;
    }

    if (p.size() - entries_end < 5) return false;
    const uint8_t *head = p.data() + entries_end;
    const unsigned lw = head[0];
    const uint32_t R = load_u32_le(head + 1);
    if (lw > 32 || R == 0 || R > rows) return false;
    const uint8_t *bits = head + 5;
    const size_t len = p.size() - entries_end - 5;
    const unsigned w = ib + lw;
    if (len != quorl_bitpack_bytes(R, w)) return false;
    const unpack_fn unpack = kUnpack[w];
    // Runs must name entries below K and cover exactly `rows` rows.
    uint64_t covered = 0;
    for (uint32_t r0 = 0; r0 < R; r0 += uint32_t(kChunk)) {
        const size_t k = std::min<size_t>(kChunk, R - r0);
        unpack(bits, len, r0, k, buf);
        for (size_t i = 0; i < k; ++i) {
            if ((buf[i] & imask) >= K) return false;
            covered += (buf[i] >> ib) + 1;
            if (covered > rows) return false;
        }
    }
    if (covered != rows) return false;
    size_t filled = 0;
    for (uint32_t r0 = 0; r0 < R; r0 += uint32_t(kChunk)) {
        const size_t k = std::min<size_t>(kChunk, R - r0);
        unpack(bits, len, r0, k, buf);
        for (size_t i = 0; i < k; ++i) {
            const double x = entry[buf[i] & imask];
            const size_t m = size_t(buf[i] >> ib) + 1;
            std::fill(out + filled, out + filled + m, x);
            filled += m;
        }
    }
    return true;
}

// ---- packed quantisation (codec 12) ---------------------------------------------------

size_t quorl_packed_quant_encode(const double *v, size_t n, double eps, uint8_t *out, size_t cap,
                                 const quorl_value_stats_t *stats) {
    if (!v || !out || n == 0 || n > UINT32_MAX || cap < kQuantHead) return 0;
    if (!(eps > 0) || !std::isfinite(eps) || !all_finite(v, n)) return 0;
    const quorl_value_stats_t st = stats ? *stats : quorl_value_stats(v, n);
    const double lo = st.min, range = st.max - lo;
    if (!std::isfinite(range)) return 0;  // the grid could not span it

    // A step just under 2 eps keeps every value within half a step of a grid
    // point; rounding in the decoder's arithmetic can still push a value past
    // eps, so every row is checked and a failed check halves the step.
    double step = range > 0 ? std::fmin(2.0 * eps * (1.0 - 0x1p-20), range) : 0.0;
    row_buffer<int64_t> code(n);
    if (!code.data) return 0;
    for (int attempt = 0; attempt < 8; ++attempt, step *= 0.5) {
        if (range > 0 && !(step > 0 && range / step <= 0x1p52)) return 0;
        // v - lo is in [0, range] and (v - lo) / step in [0, 2^52]: the
        // rounded code converts exactly.
        bool within = true;
        for (size_t j = 0; j < n && within; ++j) {
            code.data[j] =
                step > 0 ? static_cast<int64_t>(quorl_round_away((v[j] - lo) / step)) : 0;
            const double x = double(code.data[j]) * step + lo;  // as the decoder computes it
            within = std::fabs(x - v[j]) <= eps;
        }
        if (!within) continue;
        const size_t len = frame_encode(code.data, n, out + kQuantHead, cap - kQuantHead);
        if (!len) return 0;
        quorl_value_stats_store(out, st);
        store_f64_le(out + QUORL_STATS_HEADER_SIZE, lo);
        store_f64_le(out + QUORL_STATS_HEADER_SIZE + 8, step);
        return kQuantHead + len;
    }
    return 0;
}

bool quorl_packed_quant_decode(bytes_view p, uint32_t rows, double *out) {
    if (!out || p.size() < kQuantHead) return false;
    const double lo = load_f64_le(p.data() + QUORL_STATS_HEADER_SIZE);
    const double step = load_f64_le(p.data() + QUORL_STATS_HEADER_SIZE + 8);
    if (!std::isfinite(lo) || !std::isfinite(step) || step < 0) return false;
    frame_view fv;
    if (!frame_parse(p.subspan(kQuantHead), rows, &fv)) return false;
    frame_decode(fv, rows, out,
                 [step, lo](uint64_t q) { return double(static_cast<int64_t>(q)) * step + lo; });
    return true;
}

// ---- the registry entrys ---------------------------------------------------------------
// The packed decimal is lossless only in a column stored bit-exactly, as the
// decimal codec is.

namespace {
bool packed_decimal_decode(bytes_view p, uint32_t rows, double *out, bool exact) {
    return quorl_packed_decimal_decode(p, rows, out, exact);
}
bool packed_dict_decode(bytes_view p, uint32_t rows, double *out, bool) {
    return quorl_packed_dict_decode(p, rows, out);
}
bool packed_quant_decode(bytes_view p, uint32_t rows, double *out, bool) {
    return quorl_packed_quant_decode(p, rows, out);
}

// The packed forms are candidates in the compact file format only, each
// skipped when even its smallest payload (header and frame without packed
// bits) could not win.

// Leaves its shape for the plain dictionary tried next.
quorl_status_t packed_dict_compact(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                                   quorl_candidate_t *c) {
    if (!b.packed || !b.dictionary || !b.could_beat(quorl_packed_dict_least())) return QUORL_OK;
    c->len = quorl_packed_dict_encode(b.v, b.n, b.exact, area, cap, &b.stats, &b.dict_shape);
    return QUORL_OK;
}

quorl_status_t packed_decimal_compact(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                                      quorl_candidate_t *c) {
    if (!b.packed || !b.could_beat(quorl_packed_decimal_least(b.n, b.span, b.dspan)))
        return QUORL_OK;
    if (!b.ints) {
        c->len = quorl_packed_decimal_encode(b.v, b.n, b.exact_decimal, area, cap, &b.stats);
        return QUORL_OK;
    }
    // The integers the coded decimal found; -0.0 rows taken as +0.0 fail
    // this codec's exact test. The frame refuses without writing when it
    // cannot win.
    const int s = quorl_compact_decimal(b);
    const size_t room = b.room(cap);
    if (s < 0 || b.decimal_zeros || room <= kDecimalHead) return QUORL_OK;
    const size_t len = frame_encode(b.ints, b.n, area + kDecimalHead, room - kDecimalHead);
    if (!len) return QUORL_OK;
    quorl_value_stats_store(area, b.stats);
    area[QUORL_STATS_HEADER_SIZE] = uint8_t(s);
    c->len = kDecimalHead + len;
    return QUORL_OK;
}

// Notes whether the codes could be written (or were skipped as unable to
// win), for the 16-bit quantisation tried after it.
quorl_status_t packed_quant_compact(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                                    quorl_candidate_t *c) {
    if (!b.packed || b.exact || !b.finite) return QUORL_OK;
    b.packed_codes = true;
    if (!b.could_beat(quorl_packed_quant_least(b.n, b.tol, b.span, b.dspan))) return QUORL_OK;
    c->len = quorl_packed_quant_encode(b.v, b.n, b.tol, area, cap, &b.stats);
    b.packed_codes = c->len != 0;
    return QUORL_OK;
}

}  // namespace

extern constinit const quorl_codec_ops_t quorl_codec_entry_packed_decimal =
    quorl_header_codec(QUORL_CODEC_PACKED_DECIMAL, "packed decimal", true, packed_decimal_decode,
                       true, packed_decimal_compact);
extern constinit const quorl_codec_ops_t quorl_codec_entry_packed_dictionary =
    quorl_header_codec(QUORL_CODEC_PACKED_DICT, "packed dictionary", true, packed_dict_decode,
                       false, packed_dict_compact);
extern constinit const quorl_codec_ops_t quorl_codec_entry_packed_quant =
    quorl_header_codec(QUORL_CODEC_PACKED_QUANT, "packed quant", false, packed_quant_decode, false,
                       packed_quant_compact);
