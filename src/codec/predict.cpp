// Codec 13 (coded decimal: the decimal codec's integers as a delta sequence)
// and codec 14 (predicted quantisation), layouts in codec/entropy.h.
#include <algorithm>
#include <cmath>

#include "codec/entropy.h"
#include "codec/registry.h"

namespace {

constexpr size_t kDecimalHead = QUORL_STATS_HEADER_SIZE + 1;          // scale
constexpr size_t kPredictHead = QUORL_STATS_HEADER_SIZE + 8 + 8 + 1;  // base, step, order

}  // namespace

// ---- codec 13 -------------------------------------------------------------------------

size_t quorl_coded_decimal_encode(const double *v, size_t n, bool exact, uint8_t *out, size_t cap,
                                  const quorl_value_stats_t *stats) {
    if (!v || !out || n == 0 || n > QUORL_BLOCK_ROWS || cap < kDecimalHead) return 0;
    int64_t q[QUORL_BLOCK_ROWS];
    const int s = exact ? quorl_decimal_scale_exact(v, n, q) : quorl_decimal_scale(v, n, q);
    if (s < 0) return 0;
    uint64_t u[QUORL_BLOCK_ROWS];
    for (size_t j = 0; j < n; ++j) u[j] = static_cast<uint64_t>(q[j]);
    const size_t len = quorl_delta_encode(u, n, out + kDecimalHead, cap - kDecimalHead);
    if (!len) return 0;
    quorl_value_stats_store(out, stats ? *stats : quorl_value_stats(v, n));
    out[QUORL_STATS_HEADER_SIZE] = uint8_t(s);
    return kDecimalHead + len;
}

bool quorl_coded_decimal_decode(bytes_view p, uint32_t rows, double *out, bool divide) {
    if (!out || rows == 0 || rows > QUORL_BLOCK_ROWS || p.size() < kDecimalHead) return false;
    const uint8_t s = p[QUORL_STATS_HEADER_SIZE];
    if (s > 7) return false;
    uint64_t q[QUORL_BLOCK_ROWS];
    if (!quorl_delta_decode(p.subspan(kDecimalHead), rows, q)) return false;
    const double scale = quorl_decimal_power(s), r = 1.0 / scale;
    if (divide)
        for (uint32_t j = 0; j < rows; ++j) out[j] = double(static_cast<int64_t>(q[j])) / scale;
    else
        for (uint32_t j = 0; j < rows; ++j) out[j] = double(static_cast<int64_t>(q[j])) * r;
    return true;
}

// ---- codec 14 -------------------------------------------------------------------------

namespace {

// A code near e (|e| < 2^62), without branches: any code will do that passes
// the check, so the half-way cases need not round one way.
inline int64_t near_code(double e) { return static_cast<int64_t>(e + std::copysign(0.5, e)); }

// The prediction of row j from the rows read back before it.
inline double predict(unsigned order, uint32_t j, double base, double a, double b) {
    if (order == 0 || j == 0) return base;
    if (order == 1 || j == 1) return a;
    return a + (a - b);
}

// The codes of v[0..n) for `order` and `step`, each row rebuilt as the
// decoder will and kept within eps; false when a row is not. `inv` is
// 1 / step: the code may come from any arithmetic, the check is the
// decoder's.
bool quantise(const double *v, size_t n, unsigned order, double base, double step, double inv,
              double eps, uint64_t *code) {
    double a = 0, b = 0;  // the last two rows read back
    for (size_t j = 0; j < n; ++j) {
        const double p = predict(order, uint32_t(j), base, a, b);
        const double e = (v[j] - p) * inv;
        if (!(e > -0x1p62 && e < 0x1p62)) return false;  // also NaN
        const int64_t q = near_code(e);
        const double r = p + double(q) * step;  // as the decoder computes it
        if (!(std::fabs(r - v[j]) <= eps)) return false;
        code[j] = static_cast<uint64_t>(q);
        b = a;
        a = r;
    }
    return true;
}

// The codes `order` would take, predicted from the values themselves rather
// than the rows read back (within eps of them): no chain from row to row, for
// choosing the order. False when a code leaves the range quantise accepts.
bool rough_codes(const double *v, size_t n, unsigned order, double base, double inv,
                 uint64_t *code) {
    for (size_t j = 0; j < n; ++j) {
        const double p =
            predict(order, uint32_t(j), base, j > 0 ? v[j - 1] : 0, j > 1 ? v[j - 2] : 0);
        const double e = (v[j] - p) * inv;
        if (!(e > -0x1p62 && e < 0x1p62)) return false;
        code[j] = static_cast<uint64_t>(near_code(e));
    }
    return true;
}

}  // namespace

size_t quorl_predicted_quant_encode(const double *v, size_t n, double eps, uint8_t *out, size_t cap,
                                    const quorl_value_stats_t *stats) {
    if (!v || !out || n == 0 || n > QUORL_BLOCK_ROWS || cap < kPredictHead) return 0;
    if (!(eps > 0) || !std::isfinite(eps)) return 0;
    for (size_t j = 0; j < n; ++j)
        if (!std::isfinite(v[j])) return 0;
    const quorl_value_stats_t st = stats ? *stats : quorl_value_stats(v, n);
    const double base = st.min;
    uint64_t code[QUORL_BLOCK_ROWS];
    // The orders by their estimated size, from rough codes.
    unsigned order[3] = {0, 1, 2};
    size_t size[3];
    double step = 2.0 * eps * (1.0 - 0x1p-20);
    for (unsigned k = 0; k < 3; ++k)
        size[k] = rough_codes(v, n, k, base, 1.0 / step, code)
                      ? quorl_coded_estimate(code, n, nullptr, true)
                      : SIZE_MAX;
    std::stable_sort(order, order + 3, [&](unsigned x, unsigned y) { return size[x] < size[y]; });
    if (size[order[0]] == SIZE_MAX || quorl_coded_beyond(kPredictHead + size[order[0]], cap))
        return 0;
    // A step just under 2 eps; a row pushed past eps by rounding fails its
    // order, and when every order fails the step is halved (at most 4 times).
    for (int attempt = 0; attempt < 4 && step > 0 && std::isfinite(step); ++attempt, step *= 0.5) {
        for (unsigned k : order) {
            if (!quantise(v, n, k, base, step, 1.0 / step, eps, code)) continue;
            uint64_t center;
            quorl_coded_estimate(code, n, &center, true);
            const size_t len =
                quorl_coded_encode(code, n, center, out + kPredictHead, cap - kPredictHead);
            if (!len) return 0;
            quorl_value_stats_store(out, st);
            store_f64_le(out + QUORL_STATS_HEADER_SIZE, base);
            store_f64_le(out + QUORL_STATS_HEADER_SIZE + 8, step);
            out[QUORL_STATS_HEADER_SIZE + 16] = uint8_t(k);
            return kPredictHead + len;
        }
    }
    return 0;
}

bool quorl_predicted_quant_decode(bytes_view p, uint32_t rows, double *out) {
    if (!out || rows == 0 || rows > QUORL_BLOCK_ROWS || p.size() < kPredictHead) return false;
    const double base = load_f64_le(p.data() + QUORL_STATS_HEADER_SIZE);
    const double step = load_f64_le(p.data() + QUORL_STATS_HEADER_SIZE + 8);
    const unsigned order = p[QUORL_STATS_HEADER_SIZE + 16];
    if (!std::isfinite(base) || !std::isfinite(step) || !(step > 0) || order > 2) return false;
    uint64_t code[QUORL_BLOCK_ROWS];
    if (!quorl_coded_decode(p.subspan(kPredictHead), rows, code)) return false;
    double a = 0, b = 0;
    for (uint32_t j = 0; j < rows; ++j) {
        const double r =
            predict(order, j, base, a, b) + double(static_cast<int64_t>(code[j])) * step;
        out[j] = r;
        b = a;
        a = r;
    }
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
    if (!b.packed || b.exact || !b.finite || !b.could_beat(kPredictHead + kStreamLeast))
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
