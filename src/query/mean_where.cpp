// Conditional mean: the mean of the values of one column, within a time
// range, that satisfy a comparison with a threshold.
//
// A linear segment is never visited row by row: the rows of a line that pass
// a threshold form one interval around the crossing row, counted and summed in
// closed form (the table's window_where). Chebyshev segments are evaluated at
// each row of the window; the other codecs are decoded once per block. The
// qualifying count and a plain sum run over blocks, segments and rows in
// order. A NaN never qualifies, and a comparison outside the five known ones
// qualifies nothing.
#include <type_traits>

#include "query/query.h"

namespace {

// The comparisons of single values, one instantiation per comparison so the
// row loops carry no switch.
template <int C>
bool passes(double v, double t) {
    if constexpr (C == QUORL_CMP_GT) return v > t;
    if constexpr (C == QUORL_CMP_GTE) return v >= t;
    if constexpr (C == QUORL_CMP_LT) return v < t;
    if constexpr (C == QUORL_CMP_LTE) return v <= t;
    if constexpr (C == QUORL_CMP_EQ) return v == t;
    return false;
}

struct where_acc {
    double sum = 0.0;
    uint64_t count = 0;
};

// Without branches: adding +0.0 for a row that fails leaves the sum's bits
// as they were (the sum starts at +0.0 and can never become -0.0).
template <int C>
void add_rows(const double *v, uint64_t n, double t, where_acc *acc) {
    double s = acc->sum;
    uint64_t c = acc->count;
    for (uint64_t i = 0; i < n; ++i) {
        const bool pass = passes<C>(v[i], t);
        s += pass ? v[i] : 0.0;
        c += pass;
    }
    acc->sum = s;
    acc->count = c;
}

// Runs f with the comparison as a compile-time constant; a comparison outside
// the five known ones runs nothing.
template <class F>
void with_cmp(int cmp, F &&f) {
    switch (cmp) {
        case QUORL_CMP_GT: f(std::integral_constant<int, QUORL_CMP_GT>{}); break;
        case QUORL_CMP_GTE: f(std::integral_constant<int, QUORL_CMP_GTE>{}); break;
        case QUORL_CMP_LT: f(std::integral_constant<int, QUORL_CMP_LT>{}); break;
        case QUORL_CMP_LTE: f(std::integral_constant<int, QUORL_CMP_LTE>{}); break;
        case QUORL_CMP_EQ: f(std::integral_constant<int, QUORL_CMP_EQ>{}); break;
        default: break;
    }
}

// The window's qualifying rows: in closed form where the codec has one, else
// each row's value tested (a payload that does not decode adds nothing).
quorl_status_t block_where(quorl_query_t *q, const quorl_block_part_t &p, double t, int cmp,
                           where_acc *acc) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
    if (!ops || p.window.empty) return QUORL_OK;
    if (ops->window_where) {
        ops->window_where(p.payload, p.window, t, static_cast<quorl_cmp_t>(cmp), &acc->sum,
                          &acc->count);
        return QUORL_OK;
    }
    auto st = quorl_query_rows(q, p, [&](const double *v, uint64_t n) {
        with_cmp(cmp, [&](auto c) { add_rows<decltype(c)::value>(v, n, t, acc); });
    });
    return st == QUORL_ERR_MEMORY ? st : QUORL_OK;
}

}  // namespace

quorl_status_t quorl_core_mean_where(quorl_block_loader_t *const *src, const char *column,
                                     int64_t t0, int64_t t1, double threshold, quorl_cmp_t cmp,
                                     quorl_result_t *out) {
    if (!column || !out) return QUORL_ERR_PARAM;
    quorl_query_t q;
    if (auto st = quorl_query_begin(&q, src, column, t0, t1)) return st;
    if (q.L->num_blocks == 0) return QUORL_ERR_NOTFOUND;

    where_acc acc;
    const int c = static_cast<int>(cmp);
    // Off the row order a whole block of a bounded range skips its row
    // window; the codec table keeps no whole-block answer to a threshold, so
    // its rows are still tested (in closed form for a linear model), and the
    // share algebraic is that of the range's rows tested in closed form.
    quorl_walk_t how;
    how.take_whole = !q.row_order;
    uint64_t loaded = 0, in_range = 0, algebraic = 0;
    auto st = quorl_query_walk(
        &q,
        [&](const quorl_block_part_t &p) {
            loaded += p.rows;
            in_range += p.window.count();
            const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
            if (ops && ops->window_where) algebraic += p.window.count();
            return block_where(&q, p, threshold, c, &acc);
        },
        how);
    if (st) return st;
    if (acc.count == 0) return QUORL_ERR_NOTFOUND;
    const bool plain = q.row_order || !q.bounded;
    *out = quorl_result_make(acc.sum / static_cast<double>(acc.count), quorl_query_bound(&q),
                             acc.count, quorl_pct(plain ? acc.count : loaded, q.L->total_rows),
                             plain ? 100.0 : quorl_pct(algebraic, in_range));
    return QUORL_OK;
}

extern "C" quorl_status_t quorl_query_mean_where(quorl_reader_t reader, const char *column,
                                                 int64_t t0, int64_t t1, double threshold,
                                                 quorl_cmp_t cmp, quorl_result_t *result) {
    QUORL_API_ENTRY;
    if (!reader || !column || !result)
        return quorl_query_fail(QUORL_ERR_PARAM, "mean where", column);
    return quorl_query_fail(
        quorl_core_mean_where(quorl_reader_source(reader), column, t0, t1, threshold, cmp, result),
        "mean where", column);
}
