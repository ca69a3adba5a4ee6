// Population variance of one column over a time range.
//
// Every block yields moments (rows, mean, squared deviations from the mean)
// and the blocks' moments are merged pairwise, so no sum of squares is ever
// accumulated across the file. A block the range covers whole gives its
// moments from what the codec keeps: closed forms per model segment, the sum,
// sum of squares and count of the payload's statistics header, or Welford's
// update over a dictionary block's expanded runs. A block the range cuts gives
// the moments of exactly the rows in its row window: closed forms over the
// overlap of each linear segment, and Welford's update over evaluated
// Chebyshev rows or decoded values otherwise.
//
// The bound reported is in squared units: with every value within e of the
// value written, the variance is within 2 e sqrt(v) + 3 e^2 of the true one.
#include <cmath>

#include "query/query.h"

namespace {

void linear_whole(bytes_view payload, quorl_moments_t *b) {
    quorl_segments<quorl_linear_seg_t>(payload, [&](const quorl_linear_seg_t &s) {
        const double L = static_cast<double>(s.len);
        const double mean = s.anchor + (L - 1.0) * s.slope * 0.5;
        const double q = s.len >= 2 ? L * ((L * L - 1.0) * (s.slope * s.slope) / 12.0) : 0.0;
        quorl_moments_merge(b, s.len, mean, q);
    });
}

void cheb_whole(bytes_view payload, quorl_moments_t *b) {
    quorl_segments<quorl_cheb_seg_t>(payload, [&](const quorl_cheb_seg_t &s) {
        double mean, q;
        quorl_cheb_moments(s, &mean, &q);
        quorl_moments_merge(b, s.len, mean, q);
    });
}

void linear_window(const quorl_block_part_t &p, quorl_moments_t *b) {
    quorl_segments_in<quorl_linear_seg_t>(
        p.payload, p.window, [&](const quorl_linear_seg_t &s, uint32_t r0, uint32_t r1) {
            quorl_moments_linear_rows(b, s, r0, r1);
        });
}

void cheb_window(const quorl_block_part_t &p, quorl_moments_t *b) {
    quorl_segments_in<quorl_cheb_seg_t>(
        p.payload, p.window, [&](const quorl_cheb_seg_t &s, uint32_t r0, uint32_t r1) {
            for (uint32_t k = r0; k <= r1; ++k)
                quorl_moments_add(b, quorl_cheb_eval(s, quorl_cheb_pos_scaled(k, s.len)));
        });
}

// The window's rows of a decoded column; a payload that does not decode
// contributes nothing, a shortage of memory ends the query.
quorl_status_t decoded_window(quorl_query_t *q, const quorl_block_part_t &p, quorl_moments_t *b) {
    if (p.window.empty) return QUORL_OK;
    const double *v = nullptr;
    if (auto st = quorl_query_decode(q, p, &v)) return st == QUORL_ERR_MEMORY ? st : QUORL_OK;
    quorl_moments_add_all(b, v + p.window.first, p.window.count());
    return QUORL_OK;
}

quorl_status_t block_moments(quorl_query_t *q, const quorl_block_part_t &p, quorl_moments_t *b) {
    const quorl_rows_t &w = p.window;
    if (w.empty) return QUORL_OK;
    const bool whole = w.first == 0 && uint64_t(w.end) + 1 == p.rows;
    switch (p.codec) {
        case QUORL_CODEC_LINEAR:
            whole ? linear_whole(p.payload, b) : linear_window(p, b);
            return QUORL_OK;
        case QUORL_CODEC_CHEBYSHEV:
            whole ? cheb_whole(p.payload, b) : cheb_window(p, b);
            return QUORL_OK;
        case QUORL_CODEC_RAW:
        case QUORL_CODEC_DECIMAL:
        case QUORL_CODEC_QUANT8:
        case QUORL_CODEC_QUANT16:
            if (whole) {
                quorl_moments_header(p.payload, b);
                return QUORL_OK;
            }
            return decoded_window(q, p, b);
        case QUORL_CODEC_DICT: return decoded_window(q, p, b);
        default: return QUORL_OK;
    }
}

}  // namespace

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

double quorl_variance_bound(double v, double e) {
    const double root = v > 0.0 ? std::sqrt(v) : 0.0;
    return 2.0 * e * root + 3.0 * e * e;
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

quorl_status_t quorl_core_variance(quorl_block_loader_t *const *src, const char *column, int64_t t0,
                                   int64_t t1, quorl_result_t *out) {
    if (!column || !out) return QUORL_ERR_PARAM;
    quorl_query_t q;
    if (auto st = quorl_query_begin(&q, src, column, t0, t1)) return st;
    if (q.L->num_blocks == 0) return QUORL_ERR_NOTFOUND;

    quorl_moments_t all;
    quorl_walk_t how;
    how.skip_missing_column = true;  // a block without the column adds nothing
    auto st = quorl_query_walk(
        &q,
        [&](const quorl_block_part_t &p) {
            quorl_moments_t blk;
            if (auto bst = block_moments(&q, p, &blk)) return bst;
            quorl_moments_merge(&all, blk.n, blk.mean, blk.m2);
            return QUORL_OK;
        },
        how);
    if (st) return st;
    if (all.n == 0) return QUORL_ERR_NOTFOUND;
    const double v = all.m2 / static_cast<double>(all.n);
    *out = quorl_result_make(v, quorl_variance_bound(v, quorl_query_bound(&q)), all.n,
                             quorl_pct(all.n, q.L->total_rows), 100.0);
    return QUORL_OK;
}

extern "C" quorl_status_t quorl_query_variance(quorl_reader_t reader, const char *column,
                                               int64_t t0, int64_t t1, quorl_result_t *result) {
    if (!reader || !column || !result) return quorl_query_fail(QUORL_ERR_PARAM, "variance", column);
    return quorl_query_fail(
        quorl_core_variance(quorl_reader_source(reader), column, t0, t1, result), "variance",
        column);
}
