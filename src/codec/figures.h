// What a block column's codec can say of its rows without handing them over
// one by one: row windows, the walk over a model payload's segments, running
// sums, extremes, moments and summaries, and the closed forms the models and
// the statistics header give them. The codec registry's entries answer in
// these terms, and the queries combine what the entries answer.
#pragma once

#include <cmath>
#include <cstdint>

#include "codec/codec.h"

// ---- rows -------------------------------------------------------------------

// Rows first..end of one block (inclusive), or none.
struct quorl_rows_t {
    uint32_t first;
    uint32_t end;
    bool empty;
    uint64_t count() const { return empty ? 0 : uint64_t(end) - first + 1; }
};

// Every row of a block of `rows` rows; none when it holds no row.
inline quorl_rows_t quorl_rows_all(uint32_t rows) {
    return rows ? quorl_rows_t{0, rows - 1, false} : quorl_rows_t{0, 0, true};
}

// ---- model segments ------------------------------------------------------------

template <class Seg>
struct quorl_seg_traits;
template <>
struct quorl_seg_traits<quorl_linear_seg_t> {
    static constexpr size_t size = QUORL_LINEAR_SEG_SIZE;
    static quorl_linear_seg_t load(const uint8_t *p) { return quorl_linear_seg_load(p); }
};
template <>
struct quorl_seg_traits<quorl_cheb_seg_t> {
    static constexpr size_t size = QUORL_CHEB_SEG_SIZE;
    static quorl_cheb_seg_t load(const uint8_t *p) { return quorl_cheb_seg_load(p); }
};

// f(seg) for every whole record of a model payload, in order (a trailing
// partial record is not read).
template <class Seg, class F>
void quorl_segments(bytes_view payload, F &&f) {
    constexpr size_t sz = quorl_seg_traits<Seg>::size;
    const size_t n = payload.size() / sz;
    for (size_t k = 0; k < n; ++k) f(quorl_seg_traits<Seg>::load(payload.data() + k * sz));
}

// f(seg, r0, r1) for every segment overlapping rows w.first..w.end, where
// r0 <= r1 are the overlapping rows counted within the segment. Segments
// start where the previous one ends; the walk stops at the first segment
// starting past the window. Segments of no row overlap nothing.
template <class Seg, class F>
void quorl_segments_in(bytes_view payload, const quorl_rows_t &w, F &&f) {
    if (w.empty) return;
    constexpr size_t sz = quorl_seg_traits<Seg>::size;
    const size_t n = payload.size() / sz;
    uint64_t J = 0;  // first row of segment k; 64-bit, so no record can wrap it
    for (size_t k = 0; k < n; ++k) {
        if (J > w.end) return;
        const Seg s = quorl_seg_traits<Seg>::load(payload.data() + k * sz);
        const uint64_t len = s.len;
        if (len && J + len > w.first) {
            const uint32_t r0 = w.first > J ? uint32_t(w.first - J) : 0;
            const uint64_t last = w.end - J;  // J <= end
            const uint32_t r1 = uint32_t(last < len - 1 ? last : len - 1);
            f(s, r0, r1);
        }
        J += len;
    }
}

// ---- moments (figures.cpp) ------------------------------------------------------

// Rows merged so far, their mean and their sum of squared deviations from it.
struct quorl_moments_t {
    uint64_t n = 0;
    double mean = 0.0;
    double m2 = 0.0;
};
// Pairwise merge of a group of nb rows (mean mb, squared deviations qb):
// N = n + nb, d = mb - mean, m2 += qb + d^2 n nb / N with the old mean, then
// mean = (mean n + nb mb) / N. A group of no rows changes nothing.
void quorl_moments_merge(quorl_moments_t *m, uint64_t nb, double mb, double qb);
// Welford's update with one value, and with v[0..n) in order.
void quorl_moments_add(quorl_moments_t *m, double x);
void quorl_moments_add_all(quorl_moments_t *m, const double *v, uint64_t n);
// Merges the model values of rows r0..r1
// (r0 <= r1) of a linear segment, an arithmetic run, in closed form.
void quorl_moments_linear_rows(quorl_moments_t *m, const quorl_linear_seg_t &s, uint32_t r0,
                               uint32_t r1);
// The mean and squared-deviation sum of a cubic's values over all of its
// segment's rows, in closed form.
void quorl_cheb_moments(const quorl_cheb_seg_t &s, double *mean, double *q);
// Merges the moments of a statistics header (codecs 3, 7, 8, 9); false, and
// nothing merged, when the payload holds no header, a count of 0, a sum that
// is not finite, or sums whose rounding could reach 1e-9 of the moments they
// give (the rows are then to be read).
bool quorl_moments_header(bytes_view payload, quorl_moments_t *m);

// ---- thresholded linear runs (figures.cpp) ----------------------------------------

// Of the n values first + k * slope (k = 0 .. n - 1), the number satisfying
// `cmp` against `threshold` and their sum, in closed form: a flat run
// (|slope| < 1e-30) qualifies whole or not at all (EQ within 1e-9); a sloped
// run qualifies one interval of k around the crossing row, and never for EQ.
// Both outputs are zeroed first; QUORL_ERR_PARAM when either is missing.
quorl_status_t quorl_linear_count_where(double slope, double first, uint16_t n, double threshold,
                                        quorl_cmp_t cmp, double *sum, uint64_t *count);

// ---- running extremes and summaries ---------------------------------------------

// A running minimum or maximum as numpy's nanmin and nanmax give it: the first
// value offered is taken, then a strictly better one, or any value while the
// one held is NaN. So a NaN never replaces a value, the answer is NaN only
// when every value offered was, and of equal values (-0.0 and 0.0) the first
// stays.
inline bool quorl_extreme_takes(bool minimum, double held, double x) {
    return held != held || (minimum ? held > x : x > held);
}

struct quorl_extreme_t {
    bool minimum;
    bool held = false;
    double value = 0.0;

    void offer(double x) {
        if (!held || quorl_extreme_takes(minimum, value, x)) value = x;
        held = true;
    }
};

// Count, sum, both extremes and (when asked) the moments of some rows: one
// time bucket's running state. Trivial, so that an array of them is one
// allocation; an all-zero record holds no row.
struct quorl_summary_t {
    quorl_kahan_t sum;
    quorl_moments_t m;  // kept only when the variance is asked
    uint64_t count;
    double min, max;
    bool held;  // min and max hold a value

    // The extremes' rule of quorl_extreme_t, for both at once.
    void offer(double x) { offer(x, x); }
    void offer(double lo, double hi) {
        if (!held || quorl_extreme_takes(true, min, lo)) min = lo;
        if (!held || quorl_extreme_takes(false, max, hi)) max = hi;
        held = true;
    }
};

// ---- figures kept with a block ------------------------------------------------

// The minimum and maximum a block's figures give (index statistics, a
// statistics header, dictionary runs) are seeded with the block's first row
// and passed over every later NaN: a NaN there says only that the first row
// is NaN, not what the block's other rows hold. Such a block's extremes are
// read from its rows.
inline bool quorl_figures_extremes_known(double min, double max) {
    return min == min && max == max;
}
