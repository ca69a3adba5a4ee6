// Codec choice at a column's first block, and per-block encoding of a column
// through the codec registry: with its chosen codec into the flush's scratch
// arena, falling back to raw where the codec's encoder declines the block; or,
// in compact mode, the smallest of every codec's candidate.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "codec/registry.h"

namespace {

// At most 64 distinct values, NaN never equal to anything (each is new).
bool few_distinct(const double *v, size_t n) {
    double seen[64];
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        bool found = false;
        for (size_t j = 0; j < k && !found; ++j) found = seen[j] == v[i];
        if (found) continue;
        if (k == 64) return false;
        seen[k++] = v[i];
    }
    return true;
}

// A model trial with the room the choice gives it; 0 segments means the trial
// failed.
uint32_t model_trial(const double *v, size_t m, double eps, uint32_t cubic_limit) {
    uint8_t records[9000];
    uint8_t residuals[2048];
    quorl_model_out_t out{};
    if (quorl_model_encode(v, m, eps, cubic_limit, records, sizeof records, residuals,
                           sizeof residuals, &out) != QUORL_OK)
        return 0;
    return out.segments;
}

}  // namespace

quorl_status_t quorl_codec_choose(const double *v, size_t n, double eps, uint32_t *codec) {
    if (!v || !codec) return QUORL_ERR_PARAM;
    if (n == 0 || few_distinct(v, n)) {
        *codec = QUORL_CODEC_DICT;
        return QUORL_OK;
    }
    const size_t m = n < 256 ? n : 256;
    const uint32_t sa = model_trial(v, m, eps, 0);
    const uint32_t sb = model_trial(v, m, eps, 65535);
    const bool ok_a = sa >= 1 && m / sa >= 32;
    const bool ok_b = sb >= 1 && m / sb >= 16;
    if (ok_a && ok_b) {
        *codec = QUORL_LINEAR_SEG_SIZE * sa > QUORL_CHEB_SEG_SIZE * sb ? QUORL_CODEC_CHEBYSHEV
                                                                       : QUORL_CODEC_LINEAR;
    } else if (ok_a) {
        *codec = QUORL_CODEC_LINEAR;
    } else if (ok_b) {
        *codec = QUORL_CODEC_CHEBYSHEV;
    } else if (quorl_decimal_scale(v, m) >= 0) {
        *codec = QUORL_CODEC_DECIMAL;
    } else if (eps > 0) {
        double lo, hi, sum;
        quorl_min_max_sum(v, m, &lo, &hi, &sum);
        const double r = hi - lo;
        if (eps >= r / 255)
            *codec = QUORL_CODEC_QUANT8;
        else if (eps >= r / 65535)
            *codec = QUORL_CODEC_QUANT16;
        else
            *codec = QUORL_CODEC_RAW;  // also a NaN range
    } else {
        *codec = QUORL_CODEC_RAW;
    }
    return QUORL_OK;
}

quorl_status_t quorl_codec_choose_exact(const double *v, size_t n, uint32_t *codec) {
    if (!v || !codec) return QUORL_ERR_PARAM;
    if (n == 0 || few_distinct(v, n))
        *codec = QUORL_CODEC_DICT;
    else if (quorl_decimal_scale_exact(v, n < 256 ? n : 256) >= 0)
        *codec = QUORL_CODEC_DECIMAL;
    else
        *codec = QUORL_CODEC_RAW;
    return QUORL_OK;
}

bool quorl_all_finite(const double *v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

bool quorl_both_zeros(const double *v, size_t n) {
    bool pos = false, neg = false;
    for (size_t i = 0; i < n; ++i)
        if (v[i] == 0.0) (std::signbit(v[i]) ? neg : pos) = true;
    return pos && neg;
}

quorl_status_t quorl_column_encode(const double *v, uint32_t n, uint32_t chosen, double eps,
                                   quorl_arena_t *arena, quorl_column_out_t *out, bool exact,
                                   bool residuals) {
    const quorl_codec_ops_t *o = chosen <= UINT8_MAX ? quorl_codec_ops(uint8_t(chosen)) : nullptr;
    if (o && o->encode) {
        out->payload = nullptr;
        if (quorl_status_t st = o->encode({v, n, eps, exact, residuals}, arena, out)) return st;
        if (out->payload) return QUORL_OK;
    }
    return quorl_raw_encode_block(v, n, arena, out);
}

size_t quorl_column_reserve_max(uint32_t n) {
    size_t worst = 0;
    for (const quorl_codec_ops_t *o : quorl_codec_all())
        if (o->arena_bytes) worst = std::max(worst, o->arena_bytes(n));
    return worst;
}

// ---- compact mode: the smallest encoding of each block ------------------------

size_t quorl_compact_scratch_size(uint32_t n) {
    // Two areas (the best candidate so far and the one being tried), each
    // as large as any candidate asks.
    size_t area = 0;
    for (const quorl_codec_ops_t *o : quorl_codec_all())
        if (o->compact_area) area = std::max(area, o->compact_area(n));
    return 2 * area;
}

namespace {

// Spans of the values and of their row-to-row differences, for the least
// sizes of the packed codecs (NaN when a value is not finite: no bound).
void spans(quorl_compact_block_t &b) {
    double dlo = 0, dhi = 0;
    bool finite = std::isfinite(b.v[0]);
    for (uint32_t j = 1; j < b.n; ++j) {
        const double d = b.v[j] - b.v[j - 1];
        dlo = j == 1 || d < dlo ? d : dlo, dhi = j == 1 || d > dhi ? d : dhi;
        finite = finite && std::isfinite(d);
    }
    b.span = b.dspan = NAN;
    if (finite) b.span = b.stats.max - b.stats.min, b.dspan = dhi - dlo;
}

}  // namespace

quorl_status_t quorl_column_encode_compact(const double *v, uint32_t n, double eps, bool exact,
                                           uint8_t *scratch, size_t scratch_cap,
                                           quorl_arena_t *arena, quorl_column_out_t *out,
                                           bool packed, bool coded) {
    if (!v || !scratch || n == 0 || scratch_cap < quorl_compact_scratch_size(n))
        return QUORL_ERR_PARAM;
    const size_t area = quorl_compact_scratch_size(n) / 2;
    uint8_t *best_area = scratch, *trial_area = scratch + area;
    quorl_compact_block_t b{};
    b.v = v, b.n = n, b.exact = exact, b.packed = packed, b.coded = packed && coded;
    int64_t ints[QUORL_BLOCK_ROWS];
    b.ints = n <= QUORL_BLOCK_ROWS ? ints : nullptr, b.decimal_scale = -2;
    b.stats = quorl_value_stats(v, n);
    b.dictionary = !exact || !quorl_both_zeros(v, n);
    b.finite = quorl_all_finite(v, n);
    // Without a bound given, the tolerance the model codec derives for the
    // block; readers report 0.001 x the widest block range of such a column,
    // which covers it.
    b.tol = eps > 0 ? eps : quorl_tolerance_of_range(b.stats.max - b.stats.min);
    // The tolerant decimal test keeps each value within max(|v|, 1) x 1e-9:
    // past the tolerance (values far from zero), only the exact test keeps
    // the column's bound.
    const double big = std::fmax(std::fmax(std::fabs(b.stats.min), std::fabs(b.stats.max)), 1.0);
    b.exact_decimal = exact || !(big * 1e-9 <= b.tol);
    b.span = b.dspan = NAN;
    if (packed) spans(b);
    quorl_candidate_t best{QUORL_CODEC_RAW, 0, 0};
    for (const quorl_codec_ops_t *o : quorl_codec_all()) {
        if (!o->compact) continue;
        quorl_candidate_t c{o->codec, 0, 0};
        if (quorl_status_t st = o->compact(b, trial_area, area, &c)) return st;
        if (c.len == 0 || (best.len != 0 && c.len >= best.len)) continue;
        best = c, b.best = c.len;
        std::swap(best_area, trial_area);
    }
    uint8_t *p = arena->reserve(best.len);
    if (!p) return QUORL_ERR_MEMORY;
    std::memcpy(p, best_area, best.len);
    *out = {best.codec, p, static_cast<uint32_t>(best.len), nullptr, 0, best.segments};
    return QUORL_OK;
}
