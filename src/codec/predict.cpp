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

size_t quorl_coded_decimal_encode(const double *v, size_t n, bool exact, uint8_t *out, size_t cap,
                                  const quorl_value_stats_t *stats) {
    if (!v || !out || n == 0 || n > QUORL_BLOCK_ROWS || cap < kDecimalHead) return 0;
    // An exact column's -0.0 rows are listed and tested as +0.0 (the same
    // integer 0), so that rounding's negative zeros do not cost the block
    // its decimal form.
    uint16_t zero_row[QUORL_BLOCK_ROWS];
    size_t zeros = 0;
    double plus[QUORL_BLOCK_ROWS];
    const double *w = v;
    if (exact) {
        for (size_t j = 0; j < n; ++j)
            if (v[j] == 0.0 && std::signbit(v[j])) zero_row[zeros++] = uint16_t(j);
        if (zeros) {
            for (size_t j = 0; j < n; ++j) plus[j] = v[j] == 0.0 ? 0.0 : v[j];
            w = plus;
        }
    }
    const size_t head = kDecimalHead + (zeros ? 2 + 2 * zeros : 0);
    if (cap < head) return 0;
    int64_t q[QUORL_BLOCK_ROWS];
    const int s = exact ? quorl_decimal_scale_exact(w, n, q) : quorl_decimal_scale(w, n, q);
    if (s < 0) return 0;
    // The integers as the delta sequence takes them, in place (int64_t and
    // uint64_t may share storage; the conversion keeps the bits).
    uint64_t *u = reinterpret_cast<uint64_t *>(q);
    for (size_t j = 0; j < n; ++j) u[j] = static_cast<uint64_t>(q[j]);
    const size_t len = quorl_delta_encode(u, n, out + head, cap - head);
    if (!len) return 0;
    quorl_value_stats_store(out, stats ? *stats : quorl_value_stats(v, n));
    out[QUORL_STATS_HEADER_SIZE] = uint8_t(s | (zeros ? kNegativeZeros : 0));
    if (zeros) {
        store_u16_le(out + kDecimalHead, uint16_t(zeros));
        for (size_t i = 0; i < zeros; ++i)
            store_u16_le(out + kDecimalHead + 2 + 2 * i, zero_row[i]);
    }
    return head + len;
}

bool quorl_coded_decimal_decode(bytes_view p, uint32_t rows, double *out, bool divide) {
    if (!out || rows == 0 || rows > QUORL_BLOCK_ROWS || p.size() < kDecimalHead) return false;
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
    uint64_t q[QUORL_BLOCK_ROWS];
    if (!quorl_delta_decode(p.subspan(head), rows, q)) return false;
    // Listed rows increase, lie in the block and hold the integer 0.
    for (size_t i = 0; i < zeros; ++i) {
        const uint32_t r = load_u16_le(zero_row + 2 * i);
        if (r >= rows || (i > 0 && r <= load_u16_le(zero_row + 2 * (i - 1))) || q[r] != 0)
            return false;
    }
    const double scale = quorl_decimal_power(s), inv = 1.0 / scale;
    if (divide)
        for (uint32_t j = 0; j < rows; ++j) out[j] = double(static_cast<int64_t>(q[j])) / scale;
    else
        for (uint32_t j = 0; j < rows; ++j) out[j] = double(static_cast<int64_t>(q[j])) * inv;
    for (size_t i = 0; i < zeros; ++i) out[load_u16_le(zero_row + 2 * i)] = -0.0;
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

bool quorl_predicted_quant_decode(bytes_view p, uint32_t rows, double *out) {
    if (!out || rows == 0 || rows > QUORL_BLOCK_ROWS || p.size() < kPredictHead) return false;
    const double base = load_f64_le(p.data() + QUORL_STATS_HEADER_SIZE);
    const double step = load_f64_le(p.data() + QUORL_STATS_HEADER_SIZE + 8);
    if (!std::isfinite(base) || !std::isfinite(step) || !(step > 0)) return false;
    uint64_t k[QUORL_BLOCK_ROWS];
    if (!quorl_delta_decode(p.subspan(kPredictHead), rows, k)) return false;
    for (uint32_t j = 0; j < rows; ++j) out[j] = double(static_cast<int64_t>(k[j])) * step + base;
    return true;
}

// ---- the registry entries ------------------------------------------------------------------
// The coded decimal is lossless only in a column stored bit-exactly, as the
// decimal codecs are. Both are candidates in the compact file format only.

namespace {
bool coded_decimal_decode(bytes_view p, uint32_t rows, double *out, bool exact) {
    return quorl_coded_decimal_decode(p, rows, out, exact);
}
bool predicted_quant_decode(bytes_view p, uint32_t rows, double *out, bool) {
    return quorl_predicted_quant_decode(p, rows, out);
}

// The least payloads: the heads and a stream of one bin without offsets.
constexpr size_t kStreamLeast = 9 + 1 + 2 + 4;

quorl_status_t coded_decimal_compact(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                                     quorl_candidate_t *c) {
    if (!b.packed || !b.could_beat(kDecimalHead + 1 + kStreamLeast)) return QUORL_OK;
    c->len = quorl_coded_decimal_encode(b.v, b.n, b.exact_decimal, area, b.room(cap), &b.stats);
    return QUORL_OK;
}

quorl_status_t predicted_quant_compact(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                                       quorl_candidate_t *c) {
    if (!b.packed || b.exact || !b.finite || !b.could_beat(kPredictHead + 1 + kStreamLeast))
        return QUORL_OK;
    c->len = quorl_predicted_quant_encode(b.v, b.n, b.tol, area, b.room(cap), &b.stats);
    return QUORL_OK;
}
}  // namespace

extern constinit const quorl_codec_ops_t quorl_codec_entry_coded_decimal =
    quorl_header_codec(QUORL_CODEC_CODED_DECIMAL, "coded decimal", true, coded_decimal_decode, true,
                       coded_decimal_compact, quorl_entropy_area);
extern constinit const quorl_codec_ops_t quorl_codec_entry_predicted_quant =
    quorl_header_codec(QUORL_CODEC_PREDICTED_QUANT, "predicted quant", false,
                       predicted_quant_decode, false, predicted_quant_compact, quorl_entropy_area);
