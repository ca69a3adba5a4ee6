// The figures of rows the codec entries answer with: moments merged pairwise
// and by Welford's update, the closed forms of a linear run's and a cubic's
// moments, the statistics header's moments and whole-block answers, and the
// thresholded linear run.
#include "codec/figures.h"
#include "codec/registry.h"

#include <cmath>

// ---- moments ---------------------------------------------------------------------

// Welford's update over v[0..n), with the state in registers.
void quorl_moments_add_all(quorl_moments_t *m, const double *v, uint64_t n) {
    uint64_t k = m->n;
    double mean = m->mean, m2 = m->m2;
    for (uint64_t i = 0; i < n; ++i) {
        const double x = v[i];
        ++k;
        const double d = x - mean;
        mean += d / static_cast<double>(k);
        m2 += (x - mean) * d;
    }
    m->n = k;
    m->mean = mean;
    m->m2 = m2;
}

void quorl_moments_merge(quorl_moments_t *m, uint64_t nb, double mb, double qb) {
    if (nb == 0) return;
    const double n = static_cast<double>(m->n);
    const double b = static_cast<double>(nb);
    const double N = n + b;
    const double d = mb - m->mean;
    m->m2 = m->m2 + qb + d * d * n * b / N;
    m->mean = (m->mean * n + b * mb) / N;
    m->n += nb;
}

void quorl_moments_add(quorl_moments_t *m, double x) { quorl_moments_add_all(m, &x, 1); }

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

// ---- the statistics header's answers for a whole block -------------------------------

bool quorl_header_sum(bytes_view payload, double *sum, uint64_t *rows) {
    quorl_value_stats_t h;
    if (!quorl_value_stats_load(payload, &h)) return false;
    *sum = h.sum;
    *rows = h.count;
    return true;
}

bool quorl_header_extreme(bytes_view payload, bool minimum, double, double *out) {
    quorl_value_stats_t h;
    if (!quorl_value_stats_load(payload, &h) || !quorl_figures_extremes_known(h.min, h.max))
        return false;
    *out = minimum ? h.min : h.max;
    return true;
}

// False, so that the rows are read, when the header's moments are not to be
// trusted (quorl_moments_header); a header that does not read or counts no
// row adds nothing, as before.
bool quorl_header_moments(bytes_view payload, quorl_moments_t *m) {
    quorl_value_stats_t h;
    if (!quorl_value_stats_load(payload, &h) || h.count == 0) return true;
    return quorl_moments_header(payload, m);
}

// Everything from the header, or nothing (the rows are then read) when it
// does not know the block's extremes or, with the variance, its moments.
bool quorl_header_summary(bytes_view payload, uint32_t rows, bool variance, quorl_summary_t *b) {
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
