// Population variance of one column over a time range.
//
// Every block yields moments (rows, mean, squared deviations from the mean)
// and the blocks' moments are merged pairwise, so no sum of squares is ever
// accumulated across the file. A block the range covers whole gives its
// moments from what the codec keeps (the table's whole_moments): closed forms
// per model segment, or the sum, sum of squares and count of the payload's
// statistics header where their rounding is small beside the moments they
// give (quorl_moments_header), otherwise from its rows in two passes; a
// dictionary block by Welford's update over its rows. A block the range cuts gives the moments of
// exactly the rows in its row window: closed forms over the overlap of each linear segment
// (window_moments), and Welford's update over evaluated Chebyshev rows or decoded values otherwise.
//
// The bound reported is in squared units: with every value within e of the
// value written, the variance is within 2 e sqrt(v) + 3 e^2 of the true one.
#include <cmath>

#include "query/query.h"

namespace {

// Merges the moments of v[0..n) found in two passes: their mean, then the
// squared deviations from it, less the square of the deviations' sum over n
// (the rounding of the mean, which the second pass measures).
void two_pass_moments(quorl_moments_t *b, const double *v, uint64_t n) {
    if (n == 0) return;
    double sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) sum += v[i];
    const double count = static_cast<double>(n);
    const double mean = sum / count;
    double sq = 0.0, dev = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const double d = v[i] - mean;
        sq += d * d;
        dev += d;
    }
    quorl_moments_merge(b, n, mean, sq - dev * dev / count);
}

// The moments of a block's window: a block the window covers whole from what
// the codec keeps, else in closed form where the codec has one, else by
// Welford's update over the rows' values (a payload that does not decode
// contributes nothing, a shortage of memory ends the query).
// *figures says whether the moments came without reading a value.
quorl_status_t block_moments(quorl_query_t *q, const quorl_block_part_t &p, quorl_moments_t *b,
                             bool *figures) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
    const quorl_rows_t &w = p.window;
    if (!ops || w.empty) return QUORL_OK;
    const bool whole = quorl_part_whole(p);
    *figures = true;
    // Out of row order, a codec's closed form (a dictionary's entry counts) first.
    if (!q->row_order && ops->moments_closed && ops->moments_closed(p.payload, p.rows, w, b))
        return QUORL_OK;
    if (whole && ops->whole_moments) {
        if (ops->whole_moments(p.payload, b)) return QUORL_OK;
        // The figures the codec keeps would cancel: the block's rows, in two
        // passes (a pass per row, not a division per row as Welford's).
        *figures = false;
        auto st =
            quorl_query_rows(q, p, [&](const double *v, uint64_t n) { two_pass_moments(b, v, n); });
        return st == QUORL_ERR_MEMORY ? st : QUORL_OK;
    }
    if (ops->window_moments) {
        ops->window_moments(p.payload, w, b);
        return QUORL_OK;
    }
    *figures = false;
    auto st = quorl_query_rows(
        q, p, [&](const double *v, uint64_t n) { quorl_moments_add_all(b, v, n); });
    return st == QUORL_ERR_MEMORY ? st : QUORL_OK;
}

// Answers a selected block from the moments its source kept, when the query
// takes it whole.
struct kept_moments {
    quorl_query_t *q;
    quorl_moments_t *all;
    uint64_t *algebraic;
    static bool answer(void *ctx, uint32_t i, const quorl_block_ref_t &ref) {
        auto *k = static_cast<kept_moments *>(ctx);
        const quorl_query_t *q = k->q;
        if (q->bounded && !quorl_query_whole(q, ref)) return false;
        quorl_block_moments_t m;
        if (!q->L->get_moments(q->L->ctx, i, q->col, &m) || m.n != ref.rows) return false;
        quorl_moments_merge(k->all, m.n, m.mean, m.m2);
        *k->algebraic += m.n;
        return true;
    }
};

}  // namespace

double quorl_variance_bound(double v, double e) {
    const double root = v > 0.0 ? std::sqrt(v) : 0.0;
    return 2.0 * e * root + 3.0 * e * e;
}

quorl_status_t quorl_core_variance(quorl_block_loader_t *const *src, const char *column, int64_t t0,
                                   int64_t t1, quorl_result_t *out) {
    if (!column || !out) return QUORL_ERR_PARAM;
    quorl_query_t q;
    if (auto st = quorl_query_begin(&q, src, column, t0, t1)) return st;
    if (q.L->num_blocks == 0) return QUORL_ERR_NOTFOUND;

    quorl_moments_t all;
    quorl_walk_t how;
    how.skip_missing_column = true;  // a block without the column adds nothing
    // Off the row order a whole block of a bounded range is read as a full
    // range reads it: the index holds no sum of squares, so the block is
    // loaded, but its moments come from what its codec keeps.
    how.take_whole = !q.row_order;
    uint64_t loaded = 0, algebraic = 0;
    // Off the row order, the moments of a whole block are kept by the source
    // once found, and a later query takes them in the block's turn without
    // loading it: the same figures, merged in the same order.
    kept_moments kept{&q, &all, &algebraic};
    if (!q.row_order && q.L->get_moments) {
        how.answered = kept_moments::answer;
        how.answered_ctx = &kept;
    }
    auto st = quorl_query_walk(
        &q,
        [&](const quorl_block_part_t &p) {
            quorl_moments_t blk;
            bool figures = false;
            if (auto bst = block_moments(&q, p, &blk, &figures)) return bst;
            loaded += p.rows;
            if (figures) algebraic += blk.n;
            if (!q.row_order && q.L->put_moments && quorl_part_whole(p))
                q.L->put_moments(q.L->ctx, p.index, q.col,
                                 quorl_block_moments_t{blk.n, blk.mean, blk.m2});
            quorl_moments_merge(&all, blk.n, blk.mean, blk.m2);
            return QUORL_OK;
        },
        how);
    if (st) return st;
    if (all.n == 0) return QUORL_ERR_NOTFOUND;
    const double v = all.m2 / static_cast<double>(all.n);
    const bool plain = q.row_order || !q.bounded;
    *out = quorl_result_make(v, quorl_variance_bound(v, quorl_query_bound(&q)), all.n,
                             quorl_pct(plain ? all.n : loaded, q.L->total_rows),
                             plain ? 100.0 : quorl_pct(algebraic, all.n));
    return QUORL_OK;
}

extern "C" quorl_status_t quorl_query_variance(quorl_reader_t reader, const char *column,
                                               int64_t t0, int64_t t1, quorl_result_t *result) {
    QUORL_API_ENTRY;
    if (!reader || !column || !result) return quorl_query_fail(QUORL_ERR_PARAM, "variance", column);
    return quorl_query_fail(
        quorl_core_variance(quorl_reader_source(reader), column, t0, t1, result), "variance",
        column);
}
