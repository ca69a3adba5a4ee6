// The codecs as the queries see them: the codec table, the codecs' closed
// forms it uses, and quorl_reader_column_codecs.
//
// quorl_reader_column_codecs: what one column really takes in a file, read
// from the block entries themselves rather than estimated from the header.
// Every block is loaded once (CRC compared) and walked to the column's entry.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "query/query.h"

extern "C" quorl_status_t quorl_reader_column_codecs(quorl_reader_t r, uint32_t column,
                                                     uint32_t *counts, uint64_t *bytes,
                                                     uint32_t *blocks_unread) {
    QUORL_API_ENTRY;
    if (!r || !counts || column >= quorl_handle_loader(r)->num_cols)
        return quorl_error_status(QUORL_ERR_PARAM, "column codecs", nullptr);
    std::memset(counts, 0, 256 * sizeof *counts);
    uint64_t total = 0;
    uint32_t unread = 0;
    const uint32_t blocks = quorl_handle_loader(r)->num_blocks;
    for (uint32_t j = 0; j < blocks; ++j) {
        quorl_block_view_t v{};
        quorl_block_guard hold(&v);
        const quorl_status_t st = quorl_block_access(quorl_reader_source(r), j, &v);
        if (st == QUORL_ERR_MEMORY) return quorl_error_status(st, "column codecs", nullptr);
        quorl_payload_t pl;
        if (st != QUORL_OK || quorl_payload_locate(v, column, &pl) != QUORL_OK) {
            ++unread;
            continue;
        }
        ++counts[pl.codec];
        total += 9 + pl.payload.size() + pl.aux.size();  // codec byte, two lengths, both parts
    }
    if (bytes) *bytes = total;
    if (blocks_unread) *blocks_unread = unread;
    return QUORL_OK;
}

// ---- the codecs' closed forms ---------------------------------------------------------

namespace {

constexpr double FLAT_SLOPE = 1e-30;
constexpr double FLAT_EQ = 1e-9;
constexpr double NUDGE = 1e-12;
constexpr double FAR = 1e30;

}  // namespace

// The overlap rows r0..r1 of a linear segment are an arithmetic run of k
// values: their mean is the model at the middle row, their squared deviations
// k (k^2 - 1) / 12 slope^2.
void quorl_moments_linear_rows(quorl_moments_t *m, const quorl_linear_seg_t &s, uint32_t r0,
                               uint32_t r1) {
    const uint64_t k = uint64_t(r1) - r0 + 1;
    const double kd = static_cast<double>(k);
    const double mid = static_cast<double>(uint64_t(r0) + r1);
    const double mean = s.anchor + s.slope * mid / 2.0;
    const double q = kd * (kd * kd - 1.0) / 12.0 * (s.slope * s.slope);
    quorl_moments_merge(m, k, mean, q);
}

// The moments of a cubic's L values at the evenly spaced positions
// t_j = -1 + 2j / (L - 1), in closed form. With n = L - 1 the positions'
// even moments are E[t^2] = (n + 2) / 3n, E[t^4] = (n + 2)(3n^2 + 6n - 4) /
// 15n^3 and E[t^6] = (n + 2)(3n^4 + 12n^3 - 24n + 16) / 21n^5, the odd ones 0.
// The odd part (c1 - 3c3) t + 4c3 t^3 and the even part 2c2 (t^2 - E[t^2])
// of the deviation from the mean are uncorrelated, so their variances add.
// (c0 and (c1^2 + c2^2 + c3^2) / 2 are the moments under the Chebyshev
// weight, not of evenly spaced rows: they miss a straight line's spread by a
// third.)
void quorl_cheb_moments(const quorl_cheb_seg_t &s, double *mean, double *q) {
    const double c0 = s.c[0], c1 = s.c[1], c2 = s.c[2], c3 = s.c[3];
    if (s.len < 2) {  // t = 0: T2 = -1, the others 0
        *mean = c0 - c2;
        *q = 0.0;
        return;
    }
    const double n = static_cast<double>(s.len - 1);
    const double n2 = n * n;
    const double m2 = (n + 2.0) / (3.0 * n);
    const double m4 = (n + 2.0) * (3.0 * n2 + 6.0 * n - 4.0) / (15.0 * n2 * n);
    const double m6 =
        (n + 2.0) * (3.0 * n2 * n2 + 12.0 * n2 * n - 24.0 * n + 16.0) / (21.0 * n2 * n2 * n);
    const double a = c1 - 3.0 * c3;
    const double odd = a * a * m2 + 8.0 * a * c3 * m4 + 16.0 * c3 * c3 * m6;
    const double even = 4.0 * c2 * c2 * (m4 - m2 * m2);
    *mean = c0 + c2 * (2.0 * m2 - 1.0);
    *q = static_cast<double>(s.len) * (odd + even);
}

// sum_sq - sum^2 / count loses to cancellation what the plain sums lost to
// rounding: each of sum_sq and sum^2 / count is within about count x u x
// sum_sq of its exact value (u = 2^-53), so m2 from them is trusted only when
// that rounding is below 1e-9 of it. Values far from zero beside their
// spread (a mean 1000 with a variance 0.03) fail that, and so do non-finite
// sums (an infinity or a NaN among the values, or squares past the double
// range): their moments are then taken from the decoded rows.
bool quorl_moments_header(bytes_view payload, quorl_moments_t *m) {
    quorl_value_stats_t h;
    if (!quorl_value_stats_load(payload, &h) || h.count == 0) return false;
    if (!std::isfinite(h.sum) || !std::isfinite(h.sum_sq)) return false;
    const double n = static_cast<double>(h.count);
    const double m2 = h.sum_sq - h.sum * h.sum / n;
    const double rounding = 3.0 * n * 0x1p-53 * h.sum_sq;
    if (!(rounding <= 1e-9 * m2) && rounding != 0.0) return false;
    quorl_moments_merge(m, h.count, h.sum / n, m2 > 0.0 ? m2 : 0.0);
    return true;
}

quorl_status_t quorl_linear_count_where(double slope, double first, uint16_t n, double threshold,
                                        quorl_cmp_t cmp, double *sum, uint64_t *count) {
    if (!sum || !count) return QUORL_ERR_PARAM;
    *sum = 0.0;
    *count = 0;
    if (n == 0) return QUORL_OK;
    const int c = static_cast<int>(cmp);

    if (std::fabs(slope) < FLAT_SLOPE) {
        bool q = false;
        switch (c) {
            case QUORL_CMP_GT: q = first > threshold; break;
            case QUORL_CMP_GTE: q = first >= threshold; break;
            case QUORL_CMP_LT: q = first < threshold; break;
            case QUORL_CMP_LTE: q = first <= threshold; break;
            case QUORL_CMP_EQ: q = std::fabs(first - threshold) < FLAT_EQ; break;
            default: break;
        }
        if (q) {
            *count = n;
            *sum = static_cast<double>(n) * first;
        }
        return QUORL_OK;
    }

    // The fractional row at which the line meets the threshold, and the
    // interval of rows on the qualifying side of it.
    const double ks = (threshold - first) / slope;
    const bool rising = slope > 0;
    double lo, hi;
    switch (c) {
        case QUORL_CMP_GT:
            lo = rising ? ks + NUDGE : -FAR + NUDGE;
            hi = rising ? FAR - NUDGE : ks - NUDGE;
            break;
        case QUORL_CMP_GTE:
            lo = rising ? ks : -FAR;
            hi = rising ? FAR : ks;
            break;
        case QUORL_CMP_LT:
            lo = rising ? -FAR + NUDGE : ks + NUDGE;
            hi = rising ? ks - NUDGE : FAR - NUDGE;
            break;
        case QUORL_CMP_LTE:
            lo = rising ? -FAR : ks;
            hi = rising ? ks : FAR;
            break;
        default: return QUORL_OK;  // EQ and unknown comparisons: nothing on a slope
    }
    // A NaN bound (NaN value, slope or threshold) qualifies nothing; with the
    // tests below both bounds lie where the conversions to integers are exact
    // and in range.
    if (std::isnan(lo) || std::isnan(hi)) return QUORL_OK;
    const double last = static_cast<double>(n - 1);
    if (lo > last + 0.5 || hi < -0.5) return QUORL_OK;
    int64_t a = lo <= 0 ? 0 : static_cast<int64_t>(std::ceil(lo - NUDGE));
    int64_t b = hi >= last + 0.5 ? int64_t(n - 1) : static_cast<int64_t>(std::floor(hi + NUDGE));
    if (a > b) return QUORL_OK;
    if (a < 0) a = 0;
    if (b > int64_t(n - 1)) b = int64_t(n - 1);
    *count = uint64_t(b - a + 1);
    *sum = quorl_linear_range_sum(quorl_linear_seg_t{slope, first, n}, uint32_t(a), uint32_t(b));
    return QUORL_OK;
}

// ---- the codec table --------------------------------------------------------------
//
// Each codec's answers to what a query asks of a block column, grouped by
// codec: the linear and Chebyshev models, the codecs opening with the
// statistics header, and the dictionary. The codec files supply the
// primitives (decoding, segment records and their sums, the header, the
// dictionary's statistics); what is here needs the query frame's types (row
// windows, running sums, extremes and moments), which the codec layer does
// not know, so the table lives beside the queries.

namespace {

// ---- models (codecs 0 and 1) -------------------------------------------------------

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

// ---- codecs opening with the statistics header (3, 7, 8, 9) -------------------------

bool header_sum(bytes_view payload, double *sum, uint64_t *rows) {
    quorl_value_stats_t h;
    if (!quorl_value_stats_load(payload, &h)) return false;
    *sum = h.sum;
    *rows = h.count;
    return true;
}

bool header_extreme(bytes_view payload, bool minimum, double, double *out) {
    quorl_value_stats_t h;
    if (!quorl_value_stats_load(payload, &h) || !quorl_figures_extremes_known(h.min, h.max))
        return false;
    *out = minimum ? h.min : h.max;
    return true;
}

// False, so that the rows are read, when the header's moments are not to be
// trusted (quorl_moments_header); a header that does not read or counts no
// row adds nothing, as before.
bool header_moments(bytes_view payload, quorl_moments_t *m) {
    quorl_value_stats_t h;
    if (!quorl_value_stats_load(payload, &h) || h.count == 0) return true;
    return quorl_moments_header(payload, m);
}

// Everything from the header, or nothing (the rows are then read) when it
// does not know the block's extremes or, with the variance, its moments.
bool header_summary(bytes_view payload, uint32_t rows, bool variance, quorl_summary_t *b) {
    quorl_value_stats_t h;
    if (!quorl_value_stats_load(payload, &h) || h.count != rows ||
        !quorl_figures_extremes_known(h.min, h.max))
        return false;
    quorl_moments_t m;
    if (variance && !quorl_moments_header(payload, &m)) return false;
    b->sum.add(h.sum);
    b->count += h.count;
    b->offer(h.min, h.max);
    if (variance) quorl_moments_merge(&b->m, m.n, m.mean, m.m2);
    return true;
}

// The entry of a codec whose payload opens with the statistics header and is
// otherwise read by decoding (through the codec layer's decoder).
constexpr quorl_codec_ops_t header_codec(uint8_t codec, bool lossless, bool exact_only = false) {
    quorl_codec_ops_t o{};
    o.codec = codec;
    o.lossless = lossless;
    o.exact_only = exact_only;
    o.decode = quorl_codec_decoder(codec);
    o.whole_sum = header_sum;
    o.whole_extreme = header_extreme;
    o.whole_moments = header_moments;
    o.whole_summary = header_summary;
    return o;
}

// ---- dictionary (codec 6): its runs give the statistics, no header --------------------

bool dict_sum(bytes_view payload, double *sum, uint64_t *rows) {
    quorl_dict_stats_t d;
    if (quorl_dict_stats(payload, &d) != QUORL_OK) return false;
    *sum = d.sum;
    *rows = d.count;
    return true;
}

bool dict_extreme(bytes_view payload, bool minimum, double, double *out) {
    quorl_dict_stats_t d;
    if (quorl_dict_stats(payload, &d) != QUORL_OK || !quorl_figures_extremes_known(d.min, d.max))
        return false;
    *out = minimum ? d.min : d.max;
    return true;
}

// The moments of a window from the entries' row counts (quorl_dict_moments),
// not by Welford's update over the rows in order. A block claiming more rows
// than a block holds is left to the rows, whose decoding refuses it.
bool dict_moments_closed(bytes_view payload, uint32_t rows, const quorl_rows_t &w,
                         quorl_moments_t *m) {
    uint64_t n;
    double mean, q;
    if (w.empty || rows > QUORL_SCRATCH_ROWS ||
        !quorl_dict_moments(payload, rows, w.first, w.end, &n, &mean, &q))
        return false;
    quorl_moments_merge(m, n, mean, q);
    return true;
}

// A window's figures from the rows each entry holds in it: the sum as one
// Kahan sum of (rows x entry) over the entries in dictionary order, the
// extremes as the best entry that holds a row (a block holds one entry per
// value, both zeros sharing one, so the first row in order to reach the best
// holds it), the moments as dict_moments_closed gives them. Entries that
// are not finite are left to the rows, whose order then decides. Each
// window walks every run of the block: a window of fewer than 4 rows a run is
// read by its rows, which is cheaper (a block cut into many short windows is
// decoded once for all of them).
bool dict_summary_closed(bytes_view payload, uint32_t rows, const quorl_rows_t &w, bool variance,
                         quorl_summary_t *s) {
    uint64_t in[QUORL_DICT_ENTRIES];
    uint32_t K = 0;
    if (w.empty || rows > QUORL_SCRATCH_ROWS ||
        w.count() < 4 * uint64_t(quorl_dict_runs(payload)) ||
        !quorl_dict_window_counts(payload, rows, w.first, w.end, in, &K))
        return false;
    quorl_kahan_t sum;
    uint64_t n = 0;
    double lo = 0.0, hi = 0.0;
    bool any = false;
    for (uint32_t e = 0; e < K; ++e) {
        if (!in[e]) continue;
        const double x = quorl_dict_entry(payload, e);
        if (!std::isfinite(x)) return false;
        sum.add(static_cast<double>(in[e]) * x);
        n += in[e];
        if (!any || x < lo) lo = x;
        if (!any || x > hi) hi = x;
        any = true;
    }
    if (!any) return false;
    quorl_moments_t m = s->m;
    if (variance) {
        uint64_t c;
        double mean, q;
        if (!quorl_dict_moments(payload, rows, w.first, w.end, &c, &mean, &q)) return false;
        quorl_moments_merge(&m, c, mean, q);
    }
    s->m = m;
    s->sum.add(sum.sum);
    s->count += n;
    s->offer(lo, hi);
    return true;
}

// ---- the table ------------------------------------------------------------------------

constexpr quorl_codec_ops_t linear_codec() {
    quorl_codec_ops_t o{};
    o.codec = QUORL_CODEC_LINEAR;
    o.eval = linear_eval_rows;
    o.sample = linear_sample;
    o.whole_sum = linear_whole_sum;
    o.whole_extreme = linear_whole_extreme;
    o.whole_moments = linear_whole_moments;
    o.window_sum = linear_window_sum;
    o.window_extreme = linear_window_extreme;
    o.window_moments = linear_window_moments;
    o.window_where = linear_window_where;
    o.window_summary = linear_window_summary;
    return o;
}

// Extremes, moments and thresholds of a window come from its evaluated rows;
// out of row order, its extremes from the critical rows.
constexpr quorl_codec_ops_t cheb_codec() {
    quorl_codec_ops_t o{};
    o.codec = QUORL_CODEC_CHEBYSHEV;
    o.eval = cheb_eval_rows;
    o.sample = cheb_sample;
    o.whole_sum = cheb_whole_sum;
    o.whole_extreme = cheb_whole_extreme;
    o.whole_moments = cheb_whole_moments;
    o.window_sum = cheb_window_sum;
    o.window_summary = cheb_window_summary;
    o.extreme_closed = cheb_extreme_closed;
    return o;
}

// Whole blocks from the runs' statistics; the moments and any window decoded,
// or out of row order the moments from the entries' row counts.
constexpr quorl_codec_ops_t dict_codec() {
    quorl_codec_ops_t o{};
    o.codec = QUORL_CODEC_DICT;
    o.lossless = true;
    o.decode = quorl_codec_decoder(QUORL_CODEC_DICT);
    o.whole_sum = dict_sum;
    o.whole_extreme = dict_extreme;
    o.moments_closed = dict_moments_closed;
    o.summary_closed = dict_summary_closed;
    return o;
}

constexpr quorl_codec_ops_t CODECS[] = {
    linear_codec(),
    cheb_codec(),
    header_codec(QUORL_CODEC_RAW, true),
    dict_codec(),
    header_codec(QUORL_CODEC_DECIMAL, true, true),
    header_codec(QUORL_CODEC_QUANT8, false),
    header_codec(QUORL_CODEC_QUANT16, false),
    // The packed codecs of compact files.
    header_codec(QUORL_CODEC_PACKED_DECIMAL, true, true),
    header_codec(QUORL_CODEC_PACKED_DICT, true),
    header_codec(QUORL_CODEC_PACKED_QUANT, false),
};

}  // namespace

const quorl_codec_ops_t *quorl_codec_ops(uint8_t codec) {
    for (const quorl_codec_ops_t &o : CODECS)
        if (o.codec == codec) return &o;
    return nullptr;
}
