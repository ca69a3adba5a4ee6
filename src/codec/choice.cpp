// Codec choice at a column's first block, and per-block encoding of a column
// with its chosen codec into the flush's scratch arena, falling back to raw
// where an encoder refuses or where the codec could not keep the value bits
// (non-finite values) or the column's bound (quantisation of a wider block).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "codec/codec.h"

namespace {

size_t round8(size_t n) { return (n + 7) & ~size_t(7); }

bool all_finite(const double *v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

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

quorl_status_t encode_raw(const double *v, uint32_t n, quorl_arena_t *arena,
                          quorl_column_out_t *out) {
    uint8_t *p = arena->reserve(8 * size_t(n) + 56);
    if (!p) return QUORL_ERR_MEMORY;
    *out = {QUORL_CODEC_RAW, p, static_cast<uint32_t>(quorl_raw_encode(v, n, p)), nullptr, 0, 0};
    return QUORL_OK;
}

quorl_status_t encode_model(const double *v, uint32_t n, uint32_t chosen, double eps,
                            bool residuals, quorl_arena_t *arena, quorl_column_out_t *out) {
    const size_t rec_cap = 34 * size_t(n) + 42, res_cap = 12 * size_t(n) + 8;
    uint8_t *rec = arena->reserve(rec_cap);
    if (!rec) return QUORL_ERR_MEMORY;
    uint8_t *res = arena->reserve(res_cap);
    if (!res) return QUORL_ERR_MEMORY;
    quorl_model_out_t m{};
    quorl_status_t st = quorl_model_encode(v, n, eps, chosen == QUORL_CODEC_CHEBYSHEV ? 65535 : 32,
                                           rec, rec_cap, res, res_cap, &m);
    if (st != QUORL_OK) return st;
    *out = {m.cubic ? QUORL_CODEC_CHEBYSHEV : QUORL_CODEC_LINEAR,
            rec,
            static_cast<uint32_t>(m.records_len),
            residuals ? res : nullptr,
            residuals ? static_cast<uint32_t>(m.residual_len) : 0,
            m.segments};
    return QUORL_OK;
}

// Quantises with the narrowest of the chosen width and 16 bits whose half
// step stays within eps; raw when neither does.
quorl_status_t encode_quant(const double *v, uint32_t n, uint32_t chosen, double eps,
                            quorl_arena_t *arena, quorl_column_out_t *out) {
    double lo, hi, sum;
    quorl_min_max_sum(v, n, &lo, &hi, &sum);
    const double range = hi - lo;
    int bits = 0;
    if (chosen == QUORL_CODEC_QUANT8 && range / (2.0 * 255.0) <= eps)
        bits = 8;
    else if (range / (2.0 * 65535.0) <= eps)
        bits = 16;
    if (!bits) return encode_raw(v, n, arena, out);
    const size_t cap = (bits == 8 ? 1 : 2) * size_t(n) + 72;
    uint8_t *p = arena->reserve(cap);
    if (!p) return QUORL_ERR_MEMORY;
    size_t len = quorl_quant_encode(v, n, bits, p, cap);
    if (!len) return encode_raw(v, n, arena, out);
    *out = {static_cast<uint8_t>(bits == 8 ? QUORL_CODEC_QUANT8 : QUORL_CODEC_QUANT16),
            p,
            static_cast<uint32_t>(len),
            nullptr,
            0,
            0};
    return QUORL_OK;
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

namespace {

// Both +0.0 and -0.0 in one block: the dictionary keeps one entry for the two.
bool both_zeros(const double *v, size_t n) {
    bool pos = false, neg = false;
    for (size_t i = 0; i < n; ++i)
        if (v[i] == 0.0) (std::signbit(v[i]) ? neg : pos) = true;
    return pos && neg;
}

// Decimal (under the exact test for an exact column), raw when the block
// fails it.
quorl_status_t encode_decimal(const double *v, uint32_t n, bool exact, quorl_arena_t *arena,
                              quorl_column_out_t *out) {
    const size_t cap = 4 * size_t(n) + 66;
    uint8_t *p = arena->reserve(cap);
    if (!p) return QUORL_ERR_MEMORY;
    const size_t len =
        exact ? quorl_decimal_encode_exact(v, n, p, cap) : quorl_decimal_encode(v, n, p, cap);
    if (!len) return encode_raw(v, n, arena, out);
    *out = {QUORL_CODEC_DECIMAL, p, static_cast<uint32_t>(len), nullptr, 0, 0};
    return QUORL_OK;
}

quorl_status_t encode_exact(const double *v, uint32_t n, uint32_t chosen, quorl_arena_t *arena,
                            quorl_column_out_t *out) {
    if (chosen == QUORL_CODEC_DICT && !both_zeros(v, n))
        return quorl_column_encode(v, n, chosen, 0.0, arena, out, false);
    if (chosen != QUORL_CODEC_DECIMAL) return encode_raw(v, n, arena, out);
    return encode_decimal(v, n, true, arena, out);
}

}  // namespace

quorl_status_t quorl_column_encode(const double *v, uint32_t n, uint32_t chosen, double eps,
                                   quorl_arena_t *arena, quorl_column_out_t *out, bool exact,
                                   bool residuals) {
    if (exact) return encode_exact(v, n, chosen, arena, out);
    switch (chosen) {
        case QUORL_CODEC_DICT: {
            const size_t cap = 12 * size_t(n) + 525;
            uint8_t *p = arena->reserve(cap);
            if (!p) return QUORL_ERR_MEMORY;
            size_t len = 0;
            if (quorl_dict_encode(v, n, p, cap, &len) != QUORL_OK)
                return encode_raw(v, n, arena, out);
            *out = {QUORL_CODEC_DICT, p, static_cast<uint32_t>(len), nullptr, 0, 0};
            return QUORL_OK;
        }
        case QUORL_CODEC_LINEAR:
        case QUORL_CODEC_CHEBYSHEV:
            // The model walk would absorb a NaN or an infinity into a line:
            // such blocks keep their bits raw.
            if (!all_finite(v, n)) return encode_raw(v, n, arena, out);
            return encode_model(v, n, chosen, eps, residuals, arena, out);
        case QUORL_CODEC_DECIMAL: return encode_decimal(v, n, false, arena, out);
        case QUORL_CODEC_QUANT8:
        case QUORL_CODEC_QUANT16:
            if (!all_finite(v, n)) return encode_raw(v, n, arena, out);
            return encode_quant(v, n, chosen, eps, arena, out);
        default: return encode_raw(v, n, arena, out);
    }
}

size_t quorl_column_reserve_max(uint32_t n) {
    const size_t N = n, raw = 8 * N + 56;
    size_t worst = round8(34 * N + 42) + round8(12 * N + 8);  // model
    worst = std::max(worst, round8(12 * N + 525) + raw);      // dictionary, then raw
    worst = std::max(worst, round8(4 * N + 66) + raw);        // decimal, then raw
    worst = std::max(worst, round8(2 * N + 72) + raw);        // quantisation, then raw
    return worst;
}

// ---- compact mode: the smallest encoding of each block ------------------------

size_t quorl_compact_scratch_size(uint32_t n) {
    // Two areas (the best candidate so far and the one being tried), each
    // large enough for any candidate (model records take up to 34n + 42).
    return 2 * (round8(34 * size_t(n) + 42) + round8(12 * size_t(n) + 8));
}

namespace {

// One candidate encoding in a scratch area.
struct candidate {
    uint8_t codec;
    size_t len;  // payload bytes; 0 when the encoder refused
    uint32_t segments;
};

// Tries the encodings the column's bound allows, each into `trial`, and keeps
// the smallest in `best` (swapping the two areas). On equal sizes the one
// tried first stays: exact encodings come before lossy ones.
struct compact_search {
    const double *v;
    uint32_t n;
    uint8_t *best_area;
    uint8_t *trial_area;
    size_t area_cap;
    candidate best{QUORL_CODEC_RAW, 0, 0};
    quorl_value_stats_t stats{};  // of the block, for the candidates' headers

    void offer(const candidate &c) {
        if (c.len == 0 || (best.len != 0 && c.len >= best.len)) return;
        best = c;
        std::swap(best_area, trial_area);
    }
    void dict() {
        size_t len = 0;
        if (quorl_dict_encode(v, n, trial_area, area_cap, &len) == QUORL_OK)
            offer({QUORL_CODEC_DICT, len, 0});
    }
    // Whether an encoding of at least `least` bytes could still win.
    bool could_beat(size_t least) const { return best.len == 0 || least < best.len; }
    void decimal(bool exact) {
        if (!could_beat(58 + (n - 1))) return;
        const size_t len = exact ? quorl_decimal_encode_exact(v, n, trial_area, area_cap)
                                 : quorl_decimal_encode(v, n, trial_area, area_cap);
        offer({QUORL_CODEC_DECIMAL, len, 0});
    }
    // Gives up as soon as its records would not beat the best so far.
    quorl_status_t model(double eps, uint32_t cubic_limit) {
        quorl_model_out_t m{};
        const size_t budget = best.len ? best.len - 1 : area_cap;
        const quorl_status_t st =
            quorl_model_encode_records(v, n, eps, cubic_limit, budget, trial_area, area_cap, &m);
        if (st == QUORL_ERR_CODEC) return QUORL_OK;
        if (st != QUORL_OK) return st;
        offer({m.cubic ? QUORL_CODEC_CHEBYSHEV : QUORL_CODEC_LINEAR, m.records_len, m.segments});
        return QUORL_OK;
    }
    void quant(int bits) {
        if (!could_beat(64 + size_t(n) * (bits / 8))) return;
        offer({bits == 8 ? QUORL_CODEC_QUANT8 : QUORL_CODEC_QUANT16,
               quorl_quant_encode(v, n, bits, trial_area, area_cap, &stats), 0});
    }
    // The packed codecs, each skipped when even its smallest payload (header
    // and frame without packed bits) could not win.
    // The packed dictionary, then the plain one unless its least size (the
    // entries and two bytes a run; a NaN row never extends its runs) cannot win.
    void dicts(bool exact) {
        quorl_dict_shape_t shape{0, 0};
        if (could_beat(quorl_packed_dict_least()))
            offer({QUORL_CODEC_PACKED_DICT,
                   quorl_packed_dict_encode(v, n, exact, trial_area, area_cap, &stats, &shape), 0});
        if (shape.entries == 0 || could_beat(1 + 8 * size_t(shape.entries) + 2 * shape.runs))
            dict();
    }
    // Spans of the values and of their row-to-row differences, for the least
    // sizes of the packed codecs (NaN when a value is not finite: no bound).
    double span = NAN, dspan = NAN;
    void spans() {
        double dlo = 0, dhi = 0;
        bool finite = std::isfinite(v[0]);
        for (uint32_t j = 1; j < n; ++j) {
            const double d = v[j] - v[j - 1];
            dlo = j == 1 || d < dlo ? d : dlo, dhi = j == 1 || d > dhi ? d : dhi;
            finite = finite && std::isfinite(d);
        }
        if (finite) span = stats.max - stats.min, dspan = dhi - dlo;
    }
    void packed_decimal(bool exact) {
        if (!could_beat(quorl_packed_decimal_least(n, span, dspan))) return;
        offer({QUORL_CODEC_PACKED_DECIMAL,
               quorl_packed_decimal_encode(v, n, exact, trial_area, area_cap, &stats), 0});
    }
    // True when the codes could be written (whether or not they won).
    bool packed_quant(double tol) {
        if (!could_beat(quorl_packed_quant_least(n, tol, span, dspan))) return true;
        const size_t len = quorl_packed_quant_encode(v, n, tol, trial_area, area_cap, &stats);
        offer({QUORL_CODEC_PACKED_QUANT, len, 0});
        return len != 0;
    }
    void raw() {
        if (could_beat(48 + 8 * size_t(n)))
            offer({QUORL_CODEC_RAW, quorl_raw_encode(v, n, trial_area), 0});
    }
};

}  // namespace

quorl_status_t quorl_column_encode_compact(const double *v, uint32_t n, double eps, bool exact,
                                           uint8_t *scratch, size_t scratch_cap,
                                           quorl_arena_t *arena, quorl_column_out_t *out,
                                           bool packed) {
    if (!v || !scratch || n == 0 || scratch_cap < quorl_compact_scratch_size(n))
        return QUORL_ERR_PARAM;
    const size_t area = quorl_compact_scratch_size(n) / 2;
    compact_search s{v, n, scratch, scratch + area, area};
    s.stats = quorl_value_stats(v, n);
    const bool dictionary = !exact || !both_zeros(v, n);
    const double range = s.stats.max - s.stats.min;
    // Without a bound given, the tolerance the model codec derives for the
    // block; readers report 0.001 x the widest block range of such a column,
    // which covers it.
    const double tol = eps > 0 ? eps : quorl_tolerance_of_range(range);
    // The tolerant decimal test keeps each value within max(|v|, 1) x 1e-9:
    // past the tolerance (values far from zero), only the exact test keeps
    // the column's bound.
    const double big = std::fmax(std::fmax(std::fabs(s.stats.min), std::fabs(s.stats.max)), 1.0);
    const bool exact_decimal = exact || !(big * 1e-9 <= tol);
    // Where the packed forms may be written, packed decimal takes the place
    // of decimal: the same integers in fewer bits whenever the block is longer
    // than a few rows.
    if (packed) {
        s.spans();
        if (dictionary) s.dicts(exact);
        s.packed_decimal(exact_decimal);
    } else {
        if (dictionary) s.dict();
        s.decimal(exact_decimal);
    }
    if (!exact && all_finite(v, n)) {
        // Quantisation first: its size bounds what the model walks may take.
        // Packed codes on a grid of about 2 tol need no more bits than the
        // 16-bit codes, which are tried where they are not written.
        const bool packed_codes = packed && s.packed_quant(tol);
        if (range / (2.0 * 255.0) <= tol)
            s.quant(8);
        else if (range / (2.0 * 65535.0) <= tol && !packed_codes)
            s.quant(16);
        if (auto st = s.model(tol, 32)) return st;
        if (auto st = s.model(tol, 65535)) return st;
    }
    s.raw();
    uint8_t *p = arena->reserve(s.best.len);
    if (!p) return QUORL_ERR_MEMORY;
    std::memcpy(p, s.best_area, s.best.len);
    *out = {s.best.codec, p, static_cast<uint32_t>(s.best.len), nullptr, 0, s.best.segments};
    return QUORL_OK;
}
