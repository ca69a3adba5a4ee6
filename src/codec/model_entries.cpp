// The registry entries of the two model codecs (linear and Chebyshev
// segments, model.cpp): their rows evaluated from the segments, and the sums,
// extremes, moments and thresholds of a block or a window in closed form
// where a segment gives one.
#include <algorithm>
#include <cmath>

#include "codec/registry.h"

namespace {

// ---- both models

// The model at rows first .. first + m - 1, one every `stride` entries of
// out, as far as the segments reach; returns the rows written.
template <class Seg, class Eval>
uint32_t model_rows(bytes_view payload, uint32_t first, uint32_t m, double *out, uint32_t stride,
                    Eval eval) {
    uint32_t done = 0;
    quorl_segments_in<Seg>(payload, quorl_rows_t{first, first + m - 1, false},
                           [&](const Seg &s, uint32_t r0, uint32_t r1) {
                               for (uint32_t k = r0; k <= r1; ++k)
                                   out[size_t(done++) * stride] = eval(s, k);
                           });
    return done;
}

// Whole-block sum of a model: the segment sums added plainly, then
// E x (S / E) as the one term.
template <class Seg, class SegSum>
bool model_sum(bytes_view payload, double *sum, uint64_t *rows, SegSum seg_sum) {
    double S = 0.0;
    uint64_t E = 0;
    quorl_segments<Seg>(payload, [&](const Seg &s) {
        S += seg_sum(s);
        E += s.len;
    });
    if (E == 0) return false;
    const double e = static_cast<double>(E);
    *sum = e * (S / e);
    *rows = E;
    return true;
}

// Every row of a block from its segments (recovery rebuilds a block's
// statistics from them); false unless the whole records cover exactly
// `rows` rows and no partial record trails them.
template <class Seg, class Eval>
bool model_values(bytes_view payload, uint32_t rows, double *out, uint32_t *segments, Eval eval) {
    constexpr size_t sz = quorl_seg_traits<Seg>::size;
    if (payload.size() % sz) return false;
    uint64_t at = 0;
    bool fits = true;
    quorl_segments<Seg>(payload, [&](const Seg &s) {
        if (!fits || at + s.len > rows) {
            fits = false;
            return;
        }
        for (uint32_t j = 0; j < s.len; ++j) out[at + j] = eval(s, j);
        at += s.len;
    });
    *segments = static_cast<uint32_t>(payload.size() / sz);
    return fits && at == rows;
}

// The model at rows[0..n) through a table of the segments' first rows: a row
// takes the first segment, among all but the last, whose rows reach past it,
// failing that the last one, at its row within it (0 before its start).
template <class Seg, class Eval>
bool model_sample(bytes_view payload, const uint32_t *rows, uint32_t n, double *out,
                  uint32_t *starts, Eval eval) {
    constexpr size_t size = quorl_seg_traits<Seg>::size;
    const size_t have = payload.size() / size;
    const uint32_t segs = uint32_t(have < QUORL_SAMPLE_SEGMENTS ? have : QUORL_SAMPLE_SEGMENTS);
    if (segs == 0) return false;
    uint32_t at = 0;
    for (uint32_t s = 0; s < segs; ++s) {
        starts[s] = at;
        at += load_u16_le(payload.data() + s * size + size - 2);  // 8192 x 65535 fits
    }
    starts[segs] = at;
    const uint32_t *ends = starts + 1;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t r = rows[i];
        const uint32_t s = uint32_t(std::upper_bound(ends, ends + (segs - 1), r) - ends);
        const uint32_t k = r > starts[s] ? r - starts[s] : 0;
        out[i] = eval(quorl_seg_traits<Seg>::load(payload.data() + size_t(s) * size), k);
    }
    return true;
}

// ---- linear (codec 0)

double linear_at(const quorl_linear_seg_t &s, uint32_t k) { return quorl_linear_eval(s, k); }

bool linear_values(bytes_view payload, uint32_t rows, double *out, uint32_t *segments) {
    return model_values<quorl_linear_seg_t>(payload, rows, out, segments, linear_at);
}

uint32_t linear_eval_rows(bytes_view payload, uint32_t first, uint32_t m, double *out,
                          uint32_t stride, quorl_row_pos) {
    return model_rows<quorl_linear_seg_t>(payload, first, m, out, stride, linear_at);
}

bool linear_sample(bytes_view payload, const uint32_t *rows, uint32_t n, double *out,
                   uint32_t *scratch) {
    return model_sample<quorl_linear_seg_t>(payload, rows, n, out, scratch, linear_at);
}

bool linear_whole_sum(bytes_view payload, double *sum, uint64_t *rows) {
    return model_sum<quorl_linear_seg_t>(payload, sum, rows, quorl_linear_sum);
}

// Each segment's extreme is at one of its ends.
bool linear_whole_extreme(bytes_view payload, bool minimum, double, double *out) {
    quorl_extreme_t e{minimum};
    quorl_segments<quorl_linear_seg_t>(payload, [&](const quorl_linear_seg_t &s) {
        const double far = static_cast<double>(s.len - 1) * s.slope + s.anchor;
        const bool rising = s.slope >= 0;  // a NaN slope counts as falling
        e.offer(rising == minimum ? s.anchor : far);
    });
    *out = e.value;
    return e.held;
}

bool linear_whole_moments(bytes_view payload, quorl_moments_t *m) {
    quorl_segments<quorl_linear_seg_t>(payload, [&](const quorl_linear_seg_t &s) {
        const double L = static_cast<double>(s.len);
        const double mean = s.anchor + (L - 1.0) * s.slope * 0.5;
        const double q = s.len >= 2 ? L * ((L * L - 1.0) * (s.slope * s.slope) / 12.0) : 0.0;
        quorl_moments_merge(m, s.len, mean, q);
    });
    return true;
}

void linear_window_sum(bytes_view payload, const quorl_rows_t &w, quorl_kahan_t *sum,
                       uint64_t *rows) {
    quorl_segments_in<quorl_linear_seg_t>(
        payload, w, [&](const quorl_linear_seg_t &s, uint32_t r0, uint32_t r1) {
            sum->add(quorl_linear_range_sum(s, r0, r1));
            *rows += uint64_t(r1) - r0 + 1;
        });
}

void linear_window_extreme(bytes_view payload, const quorl_rows_t &w, quorl_extreme_t *e) {
    quorl_segments_in<quorl_linear_seg_t>(
        payload, w, [&](const quorl_linear_seg_t &s, uint32_t r0, uint32_t r1) {
            // Offering both ends in order offers the better one, the first on a tie.
            e->offer(quorl_linear_eval(s, r0));
            e->offer(quorl_linear_eval(s, r1));
        });
}

void linear_window_moments(bytes_view payload, const quorl_rows_t &w, quorl_moments_t *m) {
    quorl_segments_in<quorl_linear_seg_t>(
        payload, w, [&](const quorl_linear_seg_t &s, uint32_t r0, uint32_t r1) {
            quorl_moments_linear_rows(m, s, r0, r1);
        });
}

// Never row by row: the rows of a line that pass a threshold form one
// interval around the crossing row (quorl_linear_count_where).
void linear_window_where(bytes_view payload, const quorl_rows_t &w, double t, quorl_cmp_t cmp,
                         double *sum, uint64_t *count) {
    quorl_segments_in<quorl_linear_seg_t>(
        payload, w, [&](const quorl_linear_seg_t &s, uint32_t k0, uint32_t k1) {
            double part = 0.0;
            uint64_t n = 0;
            const double first = s.anchor + static_cast<double>(k0) * s.slope;
            quorl_linear_count_where(s.slope, first, uint16_t(k1 - k0 + 1), t, cmp, &part, &n);
            *sum += part;
            *count += n;
        });
}

void linear_window_summary(bytes_view payload, const quorl_rows_t &w, bool variance,
                           quorl_summary_t *b) {
    quorl_segments_in<quorl_linear_seg_t>(
        payload, w, [&](const quorl_linear_seg_t &s, uint32_t r0, uint32_t r1) {
            b->sum.add(quorl_linear_range_sum(s, r0, r1));
            b->count += uint64_t(r1) - r0 + 1;
            b->offer(quorl_linear_eval(s, r0));
            b->offer(quorl_linear_eval(s, r1));
            if (variance) quorl_moments_linear_rows(&b->m, s, r0, r1);
        });
}

// ---- Chebyshev (codec 1)

double cheb_at_scaled(const quorl_cheb_seg_t &s, uint32_t k) {
    return quorl_cheb_eval(s, quorl_cheb_pos_scaled(k, s.len));
}

bool cheb_values(bytes_view payload, uint32_t rows, double *out, uint32_t *segments) {
    return model_values<quorl_cheb_seg_t>(payload, rows, out, segments, cheb_at_scaled);
}

double cheb_at_ratio(const quorl_cheb_seg_t &s, uint32_t k) {
    return quorl_cheb_eval(s, quorl_cheb_pos_ratio(k, s.len));
}

uint32_t cheb_eval_rows(bytes_view payload, uint32_t first, uint32_t m, double *out,
                        uint32_t stride, quorl_row_pos pos) {
    if (pos == quorl_row_pos::scaled)
        return model_rows<quorl_cheb_seg_t>(payload, first, m, out, stride, cheb_at_scaled);
    return model_rows<quorl_cheb_seg_t>(payload, first, m, out, stride, cheb_at_ratio);
}

bool cheb_sample(bytes_view payload, const uint32_t *rows, uint32_t n, double *out,
                 uint32_t *scratch) {
    return model_sample<quorl_cheb_seg_t>(payload, rows, n, out, scratch, cheb_at_ratio);
}

// The sum of a cubic over its rows. len x c0 would be the sum under the
// Chebyshev weighting, not over evenly spaced rows: for a fitted cubic it is
// off by about c2 x len / 3, far outside the column's bound. The rows' sum
// is what a bounded query over the same rows reports, so both agree.
double cheb_seg_sum(const quorl_cheb_seg_t &s) {
    return s.len ? quorl_cheb_range_sum(s, 0, s.len - 1u) : 0.0;
}

bool cheb_whole_sum(bytes_view payload, double *sum, uint64_t *rows) {
    return model_sum<quorl_cheb_seg_t>(payload, sum, rows, cheb_seg_sum);
}

// Chebyshev sample points, as decimals.
constexpr double CHEB_T[5] = {-1.0, -0.707107, 0.0, 0.707107, 1.0};

// Five samples per segment can miss the cubic's extreme between them: the
// sampled one is widened by the column's bound.
bool cheb_whole_extreme(bytes_view payload, bool minimum, double bound, double *out) {
    quorl_extreme_t e{minimum};
    quorl_segments<quorl_cheb_seg_t>(payload, [&](const quorl_cheb_seg_t &s) {
        for (double t : CHEB_T) e.offer(quorl_cheb_eval(s, t));
    });
    *out = minimum ? e.value - bound : e.value + bound;
    return e.held;
}

bool cheb_whole_moments(bytes_view payload, quorl_moments_t *m) {
    quorl_segments<quorl_cheb_seg_t>(payload, [&](const quorl_cheb_seg_t &s) {
        double mean, q;
        quorl_cheb_moments(s, &mean, &q);
        quorl_moments_merge(m, s.len, mean, q);
    });
    return true;
}

void cheb_window_sum(bytes_view payload, const quorl_rows_t &w, quorl_kahan_t *sum,
                     uint64_t *rows) {
    quorl_segments_in<quorl_cheb_seg_t>(payload, w,
                                        [&](const quorl_cheb_seg_t &s, uint32_t r0, uint32_t r1) {
                                            sum->add(quorl_cheb_range_sum(s, r0, r1));
                                            *rows += uint64_t(r1) - r0 + 1;
                                        });
}

// One evaluation per row serves the extremes and the sum, added in row order
// as quorl_cheb_range_sum adds them; a whole segment's moments in closed form.
void cheb_window_summary(bytes_view payload, const quorl_rows_t &w, bool variance,
                         quorl_summary_t *b) {
    quorl_segments_in<quorl_cheb_seg_t>(payload, w,
                                        [&](const quorl_cheb_seg_t &s, uint32_t r0, uint32_t r1) {
                                            b->count += uint64_t(r1) - r0 + 1;
                                            const bool whole = r0 == 0 && uint64_t(r1) + 1 == s.len;
                                            double sum = 0.0;
                                            for (uint32_t k = r0; k <= r1; ++k) {
                                                const double x = cheb_at_scaled(s, k);
                                                sum += x;
                                                b->offer(x);
                                                if (variance && !whole) quorl_moments_add(&b->m, x);
                                            }
                                            b->sum.add(sum);
                                            if (variance && whole) {
                                                double mean, q2;
                                                quorl_cheb_moments(s, &mean, &q2);
                                                quorl_moments_merge(&b->m, s.len, mean, q2);
                                            }
                                        });
}

// The rows of a cubic segment among r0..r1 that can hold its extremes there:
// the ends, and the rows around each root of the derivative
// p'(t) = 12 c3 t^2 + 4 c2 t + (c1 - 3 c3) that lies in the window. Between
// them the cubic is monotone, so its least and greatest row values are among
// them. The quadratic is solved after dividing by its largest coefficient
// (no square overflows) in the form that avoids cancellation, and the two
// rows on either side of a root are taken, which covers the root's rounding.
// Writes them ascending and distinct and returns how many (2 to 10); 0 when a
// coefficient or the derivative's is not finite (the rows are then visited).
uint32_t cheb_extreme_rows(const quorl_cheb_seg_t &s, uint32_t r0, uint32_t r1, uint32_t out[10]) {
    for (double c : s.c)
        if (!std::isfinite(c)) return 0;
    double a = 12.0 * s.c[3], b = 4.0 * s.c[2], c = s.c[1] - 3.0 * s.c[3];
    const double big = std::max({std::fabs(a), std::fabs(b), std::fabs(c)});
    if (!std::isfinite(big)) return 0;
    uint32_t n = 0;
    out[n++] = r0;
    out[n++] = r1;
    double roots[2];
    int nr = 0;
    if (big > 0.0 && s.len >= 3) {
        a /= big;
        b /= big;
        c /= big;
        if (a != 0.0) {
            const double disc = b * b - 4.0 * a * c;
            if (disc >= 0.0) {
                const double h = -0.5 * (b + (b >= 0.0 ? std::sqrt(disc) : -std::sqrt(disc)));
                if (h != 0.0) {
                    roots[nr++] = h / a;
                    roots[nr++] = c / h;
                } else {
                    roots[nr++] = 0.0;  // b = c = 0: a double root at the middle
                }
            }
        } else if (b != 0.0) {
            roots[nr++] = -c / b;
        }
    }
    const double half = static_cast<double>(s.len - 1u) / 2.0;  // rows per unit of t
    for (int i = 0; i < nr; ++i) {
        const double x = (roots[i] + 1.0) * half;  // the root's row, fractional
        if (!(x >= static_cast<double>(r0) - 2.0 && x <= static_cast<double>(r1) + 2.0)) continue;
        const double base = std::floor(x);
        for (double d = -1.0; d <= 2.0; d += 1.0) {
            const double y = base + d;
            if (y >= static_cast<double>(r0) && y <= static_cast<double>(r1))
                out[n++] = static_cast<uint32_t>(y);
        }
    }
    uint32_t m = 0;  // insertion into the distinct ascending prefix out[0..m)
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t r = out[i];
        uint32_t j = m;
        while (j > 0 && out[j - 1] > r) --j;
        if (j > 0 && out[j - 1] == r) continue;
        for (uint32_t k = m; k > j; --k) out[k] = out[k - 1];
        out[j] = r;
        ++m;
    }
    return m;
}

// The extremes of a window from the cubic's critical rows (cheb_extreme_rows),
// offered in row order; a segment whose coefficients or candidate values are
// not finite offers every row instead, as the row-order path does.
void cheb_extreme_closed(bytes_view payload, const quorl_rows_t &w, quorl_extreme_t *e) {
    quorl_segments_in<quorl_cheb_seg_t>(payload, w,
                                        [&](const quorl_cheb_seg_t &s, uint32_t r0, uint32_t r1) {
                                            uint32_t rows[10];
                                            double v[10];
                                            const uint32_t n = cheb_extreme_rows(s, r0, r1, rows);
                                            bool finite = n > 0;
                                            for (uint32_t i = 0; i < n && finite; ++i) {
                                                v[i] = cheb_at_scaled(s, rows[i]);
                                                finite = std::isfinite(v[i]);
                                            }
                                            if (finite) {
                                                for (uint32_t i = 0; i < n; ++i) e->offer(v[i]);
                                                return;
                                            }
                                            for (uint32_t k = r0; k <= r1; ++k)
                                                e->offer(cheb_at_scaled(s, k));
                                        });
}

// ---- writing

// True when the finite values v span a range the walk can work in: where
// max - min overflows, so do the walk's differences (and a tolerance derived
// from the range), and the lines it would keep read back nowhere near.
bool spannable(double lo, double hi) { return std::isfinite(hi - lo); }

// The model with at most `cubic_limit` cubic segments (32: lines first;
// 65535: cubics where they pay); declined in an exact column, for a block
// with a value that is not finite, which the walk would absorb into a line,
// and for one whose range overflows.
template <uint32_t cubic_limit>
quorl_status_t model_encode_block(const quorl_encode_in_t &in, quorl_arena_t *arena,
                                  quorl_column_out_t *out) {
    if (in.exact || !quorl_all_finite(in.v, in.n)) return QUORL_OK;
    double lo, hi, sum;
    quorl_min_max_sum(in.v, in.n, &lo, &hi, &sum);
    if (!spannable(lo, hi)) return QUORL_OK;
    const size_t rec_cap = 34 * size_t(in.n) + 42, res_cap = 12 * size_t(in.n) + 8;
    uint8_t *rec = arena->reserve(rec_cap);
    if (!rec) return QUORL_ERR_MEMORY;
    uint8_t *res = arena->reserve(res_cap);
    if (!res) return QUORL_ERR_MEMORY;
    quorl_model_out_t m{};
    quorl_status_t st =
        quorl_model_encode(in.v, in.n, in.eps, cubic_limit, rec, rec_cap, res, res_cap, &m);
    if (st != QUORL_OK) return st;
    *out = {m.cubic ? QUORL_CODEC_CHEBYSHEV : QUORL_CODEC_LINEAR,
            rec,
            static_cast<uint32_t>(m.records_len),
            in.residuals ? res : nullptr,
            in.residuals ? static_cast<uint32_t>(m.residual_len) : 0,
            m.segments};
    return QUORL_OK;
}

// Records and residual stream: the most any codec takes.
size_t model_bytes(uint32_t n) {
    return quorl_round8(34 * size_t(n) + 42) + quorl_round8(12 * size_t(n) + 8);
}

// Compact files keep no residual stream. The walk gives up as soon as its
// records would not beat the best so far.
template <uint32_t cubic_limit>
quorl_status_t model_compact(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                             quorl_candidate_t *c) {
    if (b.exact || !b.finite || !spannable(b.stats.min, b.stats.max)) return QUORL_OK;
    quorl_model_out_t m{};
    const size_t budget = b.best ? b.best - 1 : cap;
    const quorl_status_t st =
        quorl_model_encode_records(b.v, b.n, b.tol, cubic_limit, budget, area, cap, &m);
    if (st == QUORL_ERR_CODEC) return QUORL_OK;
    if (st != QUORL_OK) return st;
    *c = {m.cubic ? QUORL_CODEC_CHEBYSHEV : QUORL_CODEC_LINEAR, m.records_len, m.segments};
    return QUORL_OK;
}

}  // namespace

extern constinit const quorl_codec_ops_t quorl_codec_entry_linear = {
    .codec = QUORL_CODEC_LINEAR,
    .name = "linear",
    .segment_size = QUORL_LINEAR_SEG_SIZE,
    .encode = model_encode_block<32>,
    .arena_bytes = model_bytes,
    .compact = model_compact<32>,
    .compact_area = model_bytes,
    .model_decode = linear_values,
    .eval = linear_eval_rows,
    .sample = linear_sample,
    .whole_sum = linear_whole_sum,
    .whole_extreme = linear_whole_extreme,
    .whole_moments = linear_whole_moments,
    .window_sum = linear_window_sum,
    .window_extreme = linear_window_extreme,
    .window_moments = linear_window_moments,
    .window_where = linear_window_where,
    .window_summary = linear_window_summary,
};

// Extremes, moments and thresholds of a window come from its evaluated rows;
// out of row order, its extremes from the critical rows.
extern constinit const quorl_codec_ops_t quorl_codec_entry_chebyshev = {
    .codec = QUORL_CODEC_CHEBYSHEV,
    .name = "chebyshev",
    .segment_size = QUORL_CHEB_SEG_SIZE,
    .encode = model_encode_block<65535>,
    .arena_bytes = model_bytes,
    .compact = model_compact<65535>,
    .compact_area = model_bytes,
    .model_decode = cheb_values,
    .eval = cheb_eval_rows,
    .sample = cheb_sample,
    .whole_sum = cheb_whole_sum,
    .whole_extreme = cheb_whole_extreme,
    .whole_moments = cheb_whole_moments,
    .window_sum = cheb_window_sum,
    .window_summary = cheb_window_summary,
    .extreme_closed = cheb_extreme_closed,
};
