// Codec 13 (coded decimal: the decimal codec's integers as a delta sequence)
// and codec 14 (predicted quantisation), layouts in codec/codec.h.
#include <cmath>

#include "codec/entropy.h"
#include "codec/registry.h"

namespace {

constexpr size_t kDecimalHead = QUORL_STATS_HEADER_SIZE + 1;      // scale
constexpr size_t kPredictHead = QUORL_STATS_HEADER_SIZE + 8 + 8;  // base, step
constexpr uint8_t kNegativeZeros = 0x80;  // in the scale byte: a list of -0.0 rows follows

}  // namespace

// ---- codec 13 -------------------------------------------------------------------------

namespace {

// The decimal integers of v[0..n) into q (n <= QUORL_BLOCK_ROWS), under the
// exact or the tolerant test; the scale or -1. An exact column's -0.0 rows
// are tested as +0.0 (the same integer 0), so that rounding's negative
// zeros do not cost the block its decimal form; *zeros says whether there
// were any.
int decimal_ints(const double *v, size_t n, bool exact, int64_t *q, bool *zeros) {
    *zeros = false;
    if (exact)
        for (size_t j = 0; j < n && !*zeros; ++j) *zeros = v[j] == 0.0 && std::signbit(v[j]);
    if (!*zeros) return exact ? quorl_decimal_scale_exact(v, n, q) : quorl_decimal_scale(v, n, q);
    double plus[QUORL_BLOCK_ROWS];
    for (size_t j = 0; j < n; ++j) plus[j] = v[j] == 0.0 ? 0.0 : v[j];
    return quorl_decimal_scale_exact(plus, n, q);
}

// The payload of the block v[0..n) whose integers q at scale s are known.
size_t coded_decimal_write(const double *v, size_t n, int s, const int64_t *q, bool zeros,
                           uint8_t *out, size_t cap, const quorl_value_stats_t *stats) {
    uint16_t zero_row[QUORL_BLOCK_ROWS];
    size_t count = 0;
    if (zeros)
        for (size_t j = 0; j < n; ++j)
            if (v[j] == 0.0 && std::signbit(v[j])) zero_row[count++] = uint16_t(j);
    const size_t head = kDecimalHead + (count ? 2 + 2 * count : 0);
    if (cap < head) return 0;
    // The integers as the delta sequence takes them (int64_t and uint64_t
    // may share storage; the conversion keeps the bits).
    const uint64_t *u = reinterpret_cast<const uint64_t *>(q);
    const size_t len = quorl_delta_encode(u, n, out + head, cap - head);
    if (!len) return 0;
    quorl_value_stats_store(out, stats ? *stats : quorl_value_stats(v, n));
    out[QUORL_STATS_HEADER_SIZE] = uint8_t(s | (count ? kNegativeZeros : 0));
    if (count) {
        store_u16_le(out + kDecimalHead, uint16_t(count));
        for (size_t i = 0; i < count; ++i)
            store_u16_le(out + kDecimalHead + 2 + 2 * i, zero_row[i]);
    }
    return head + len;
}

}  // namespace

size_t quorl_coded_decimal_encode(const double *v, size_t n, bool exact, uint8_t *out, size_t cap,
                                  const quorl_value_stats_t *stats) {
    if (!v || !out || n == 0 || n > QUORL_BLOCK_ROWS || cap < kDecimalHead) return 0;
    int64_t q[QUORL_BLOCK_ROWS];
    bool zeros;
    const int s = decimal_ints(v, n, exact, q, &zeros);
    return s < 0 ? 0 : coded_decimal_write(v, n, s, q, zeros, out, cap, stats);
}

int quorl_compact_decimal(quorl_compact_block_t &b) {
    if (b.decimal_scale == -2) {
        b.decimal_scale = -1;
        if (b.ints && b.n <= QUORL_BLOCK_ROWS)
            b.decimal_scale = decimal_ints(b.v, b.n, b.exact_decimal, b.ints, &b.decimal_zeros);
    }
    return b.decimal_scale;
}

bool quorl_coded_decimal_decode(bytes_view p, uint32_t rows, double *out, bool divide,
                                uint32_t first) {
    if (!out || rows == 0 || rows > QUORL_BLOCK_ROWS || p.size() < kDecimalHead) return false;
    const uint32_t m = first ? first : rows;
    if (m > rows) return false;
    const uint8_t s = p[QUORL_STATS_HEADER_SIZE] & ~kNegativeZeros;
    if (s > 7) return false;
    size_t head = kDecimalHead, zeros = 0;
    if (p[QUORL_STATS_HEADER_SIZE] & kNegativeZeros) {
        if (p.size() < head + 2) return false;
        zeros = load_u16_le(p.data() + head);
        if (zeros == 0 || zeros > rows || p.size() < head + 2 + 2 * zeros) return false;
        head += 2 + 2 * zeros;
    }
    const uint8_t *zero_row = p.data() + kDecimalHead + 2;
    const double scale = quorl_decimal_power(s);
    const quorl_delta_map_t map = divide ? quorl_delta_map_t{quorl_delta_map_t::divided, scale}
                                         : quorl_delta_map_t{quorl_delta_map_t::times, 1.0 / scale};
    if (!quorl_delta_decode_values(p.subspan(head), rows, m, map, out)) return false;
    // Listed rows increase, lie in the block and hold the integer 0 (the
    // value +0.0, which no other integer gives); those decoded read -0.0.
    for (size_t i = 0; i < zeros; ++i) {
        const uint32_t r = load_u16_le(zero_row + 2 * i);
        if (r >= rows || (i > 0 && r <= load_u16_le(zero_row + 2 * (i - 1)))) return false;
        if (r >= m) continue;
        if (out[r] != 0.0) return false;
        out[r] = -0.0;
    }
    return true;
}

// ---- codec 14 -------------------------------------------------------------------------
// Each value's nearest point k_j on the grid base + k step, found for every
// row on its own; the prediction runs over the integers k_j (the rows read
// back, on the grid), so the writer has no chain from row to row and the
// reader only sums integers before one multiply and add a row.

size_t quorl_predicted_quant_encode(const double *v, size_t n, double eps, uint8_t *out, size_t cap,
                                    const quorl_value_stats_t *stats) {
    if (!v || !out || n == 0 || n > QUORL_BLOCK_ROWS || cap < kPredictHead) return 0;
    if (!(eps > 0) || !std::isfinite(eps)) return 0;
    for (size_t j = 0; j < n; ++j)
        if (!std::isfinite(v[j])) return 0;
    const quorl_value_stats_t st = stats ? *stats : quorl_value_stats(v, n);
    const double base = st.min, range = st.max - base;
    if (!std::isfinite(range)) return 0;  // no grid spans it
    uint64_t k[QUORL_BLOCK_ROWS];
    // A step just under 2 eps keeps every value within half a step of a grid
    // point; rounding in the reader's arithmetic can still push a row past
    // eps, so every row is checked and a failed check halves the step (at
    // most 4 times).
    double step = 2.0 * eps * (1.0 - 0x1p-20);
    for (int attempt = 0; attempt < 4; ++attempt, step *= 0.5) {
        const double inv = 1.0 / step;  // infinite for the smallest steps
        if (!(step > 0) || !std::isfinite(inv) || !(range / step <= 0x1p52)) return 0;
        bool within = true;
        for (size_t j = 0; j < n; ++j) {
            // (v - base) / step is in [0, 2^52] give or take the rounding of
            // inv: the code converts exactly, whatever arithmetic found it.
            const int64_t q = static_cast<int64_t>((v[j] - base) * inv + 0.5);
            const double r = double(q) * step + base;  // as the reader computes it
            within &= std::fabs(r - v[j]) <= eps;
            k[j] = static_cast<uint64_t>(q);
        }
        if (!within) continue;
        const size_t len = quorl_delta_encode(k, n, out + kPredictHead, cap - kPredictHead);
        if (!len) return 0;
        quorl_value_stats_store(out, st);
        store_f64_le(out + QUORL_STATS_HEADER_SIZE, base);
        store_f64_le(out + QUORL_STATS_HEADER_SIZE + 8, step);
        return kPredictHead + len;
    }
    return 0;
}

bool quorl_predicted_quant_decode(bytes_view p, uint32_t rows, double *out, uint32_t first) {
    if (!out || rows == 0 || rows > QUORL_BLOCK_ROWS || p.size() < kPredictHead) return false;
    const uint32_t m = first ? first : rows;
    if (m > rows) return false;
    const double base = load_f64_le(p.data() + QUORL_STATS_HEADER_SIZE);
    const double step = load_f64_le(p.data() + QUORL_STATS_HEADER_SIZE + 8);
    if (!std::isfinite(base) || !std::isfinite(step) || !(step > 0)) return false;
    return quorl_delta_decode_values(p.subspan(kPredictHead), rows, m,
                                     {quorl_delta_map_t::grid, step, base}, out);
}

// ---- the registry entries ------------------------------------------------------------------
// The coded decimal is lossless only in a column stored bit-exactly, as the
// decimal codecs are. Both are candidates in the compact file format only.

namespace {
bool coded_decimal_decode(bytes_view p, uint32_t rows, double *out, bool exact) {
    return quorl_coded_decimal_decode(p, rows, out, exact);
}
bool coded_decimal_prefix(bytes_view p, uint32_t rows, uint32_t m, double *out, bool exact) {
    return m && quorl_coded_decimal_decode(p, rows, out, exact, m);
}
bool predicted_quant_decode(bytes_view p, uint32_t rows, double *out, bool) {
    return quorl_predicted_quant_decode(p, rows, out);
}
bool predicted_quant_prefix(bytes_view p, uint32_t rows, uint32_t m, double *out, bool) {
    return m && quorl_predicted_quant_decode(p, rows, out, m);
}

// The least payloads: the heads and a stream of one bin without offsets.
constexpr size_t kStreamLeast = 9 + 1 + 2 + 4;

quorl_status_t coded_decimal_compact(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                                     quorl_candidate_t *c) {
    if (!b.coded || !b.could_beat(kDecimalHead + 1 + kStreamLeast)) return QUORL_OK;
    const int s = quorl_compact_decimal(b);
    if (s >= 0)
        c->len =
            coded_decimal_write(b.v, b.n, s, b.ints, b.decimal_zeros, area, b.room(cap), &b.stats);
    return QUORL_OK;
}

quorl_status_t predicted_quant_compact(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                                       quorl_candidate_t *c) {
    if (!b.coded || b.exact || !b.finite || !b.could_beat(kPredictHead + 1 + kStreamLeast))
        return QUORL_OK;
    c->len = quorl_predicted_quant_encode(b.v, b.n, b.tol, area, b.room(cap), &b.stats);
    return QUORL_OK;
}
}  // namespace

extern constinit const quorl_codec_ops_t quorl_codec_entry_coded_decimal =
    quorl_header_codec(QUORL_CODEC_CODED_DECIMAL, "coded decimal", true, coded_decimal_decode, true,
                       coded_decimal_compact, quorl_entropy_area, coded_decimal_prefix);
extern constinit const quorl_codec_ops_t quorl_codec_entry_predicted_quant = quorl_header_codec(
    QUORL_CODEC_PREDICTED_QUANT, "predicted quant", false, predicted_quant_decode, false,
    predicted_quant_compact, quorl_entropy_area, predicted_quant_prefix);
