// Minimum and maximum: one core, the direction chosen by a flag.
//
// Candidates are offered to a running extreme (quorl_extreme_t) that passes
// over NaN as numpy's nanmin and nanmax do: ties keep what was found first
// (visible with signed zeros), a NaN never replaces a value, and the answer
// is NaN only when every row of the range is. A full range is answered from
// block statistics when the source keeps them, else from what each block's
// codec keeps (the table's whole_extreme: segment ends, five Chebyshev
// samples widened by the column's bound, payload headers or dictionary runs);
// a block whose figures do not know its extremes (its first row is NaN) is
// read instead. A bounded query offers a linear segment's ends over the
// window and the window's row values otherwise (evaluated Chebyshev rows,
// decoded values).
#include "query/query.h"

namespace {

// The rows of a window, offered in order: in closed form where the codec has
// one, else their values (a payload that does not decode offers nothing).
quorl_status_t window_block(quorl_query_t *q, const quorl_block_part_t &p, quorl_extreme_t *run) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
    if (!ops || p.window.empty) return QUORL_OK;
    // Out of row order, a codec's closed form (a cubic's critical rows) first.
    if (!q->row_order && ops->extreme_closed) {
        ops->extreme_closed(p.payload, p.window, run);
        return QUORL_OK;
    }
    if (ops->window_extreme) {
        ops->window_extreme(p.payload, p.window, run);
        return QUORL_OK;
    }
    auto st = quorl_query_rows(q, p, [&](const double *v, uint64_t n) {
        uint64_t k = 0;
        if (!run->held) run->offer(v[k++]);
        if (k < n)
            run->value = run->minimum ? quorl_window_extreme<true>(v + k, n - k, run->value)
                                      : quorl_window_extreme<false>(v + k, n - k, run->value);
    });
    return st == QUORL_ERR_MEMORY ? st : QUORL_OK;
}

// Whether the codec answers a window without reading its rows' values.
bool window_algebraic(const quorl_block_part_t &p) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
    return ops && ops->window_extreme;
}

// A whole block: the codec's own extreme (model ends or samples widened by
// the column's bound, a header's or dictionary's figures), or its rows when
// the codec keeps none it knows.
quorl_status_t full_range_block(quorl_query_t *q, const quorl_block_part_t &p, double bound,
                                quorl_extreme_t *run, bool *figures) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
    double x;
    if (ops && ops->whole_extreme && ops->whole_extreme(p.payload, run->minimum, bound, &x)) {
        *figures = true;
        run->offer(x);
        return QUORL_OK;
    }
    return window_block(q, p, run);
}

// Answers a block of a full range, or off the row order a whole block of a
// bounded one (quorl_query_whole), from its statistics when they know its
// extreme (the walk's `answered`).
struct stats_answer {
    const quorl_query_t *q;
    quorl_extreme_t *run;
    uint64_t rows = 0;  // rows answered so
    static bool offer(void *ctx, uint32_t i, const quorl_block_ref_t &ref) {
        auto *a = static_cast<stats_answer *>(ctx);
        if (a->q->bounded && !quorl_query_whole(a->q, ref)) return false;
        const quorl_block_loader_t *L = a->q->L;
        quorl_block_stats_t s;
        if (L->get_stats(L->ctx, i, a->q->col, &s) != QUORL_OK) return false;
        if (!quorl_figures_extremes_known(s.min, s.max)) return false;
        a->run->offer(a->run->minimum ? s.min : s.max);
        a->rows += ref.rows;
        return true;
    }
};

}  // namespace

quorl_status_t quorl_core_extreme(quorl_block_loader_t *const *src, const char *column, int64_t t0,
                                  int64_t t1, bool minimum, quorl_result_t *out) {
    if (!column || !out) return QUORL_ERR_PARAM;
    quorl_query_t q;
    if (auto st = quorl_query_begin(&q, src, column, t0, t1)) return st;
    const double bound = quorl_query_bound(&q);
    const uint64_t total = q.L->total_rows;

    if (!q.bounded) {
        quorl_extreme_t fast{minimum};
        bool known = true;
        quorl_query_stats_each(&q, [&](const quorl_block_stats_t &s) {
            known = known && quorl_figures_extremes_known(s.min, s.max);
            fast.offer(minimum ? s.min : s.max);
        });
        if (fast.held && known) {
            *out = quorl_result_make(fast.value, bound, total, 0.0, 100.0);
            return QUORL_OK;
        }
    }
    if (q.L->num_blocks == 0) return QUORL_ERR_NOTFOUND;

    // Over a full range, a block whose statistics know its extreme is still
    // answered from them; only the others are loaded.
    quorl_extreme_t run{minimum};
    stats_answer known{&q, &run};
    quorl_walk_t how;
    if ((!q.bounded || !q.row_order) && q.L->get_stats) {
        how.answered = stats_answer::offer;
        how.answered_ctx = &known;
    }
    how.take_whole = !q.row_order;
    uint64_t read = 0, in_range = 0, algebraic = 0;
    auto st = quorl_query_walk(
        &q,
        [&](const quorl_block_part_t &p) {
            read += p.rows;
            in_range += p.window.count();
            const bool whole = !q.bounded || quorl_query_whole(&q, p.ref);
            bool figures = false;
            auto bst =
                whole ? full_range_block(&q, p, bound, &run, &figures) : window_block(&q, p, &run);
            if (figures || window_algebraic(p)) algebraic += p.window.count();
            return bst;
        },
        how);
    if (st) return st;
    if (!run.held) return QUORL_ERR_NOTFOUND;
    if (q.row_order || !q.bounded) {
        const double pct_read = q.bounded ? 100.0 : quorl_pct(read, total);
        *out = quorl_result_make(run.value, bound, total, pct_read, 100.0);
        return QUORL_OK;
    }
    // Off the row order: the rows of the range, the share of the source's
    // rows loaded, and the share of the range answered without a value read.
    in_range += known.rows;
    algebraic += known.rows;
    *out = quorl_result_make(run.value, bound, in_range, quorl_pct(read, total),
                             quorl_pct(algebraic, in_range));
    return QUORL_OK;
}

extern "C" {

quorl_status_t quorl_query_min(quorl_reader_t reader, const char *column, int64_t t0, int64_t t1,
                               quorl_result_t *result) {
    QUORL_API_ENTRY;
    if (!reader || !result) return quorl_query_fail(QUORL_ERR_PARAM, "min", column);
    return quorl_query_fail(
        quorl_core_extreme(quorl_reader_source(reader), column, t0, t1, true, result), "min",
        column);
}

quorl_status_t quorl_query_max(quorl_reader_t reader, const char *column, int64_t t0, int64_t t1,
                               quorl_result_t *result) {
    QUORL_API_ENTRY;
    if (!reader || !result) return quorl_query_fail(QUORL_ERR_PARAM, "max", column);
    return quorl_query_fail(
        quorl_core_extreme(quorl_reader_source(reader), column, t0, t1, false, result), "max",
        column);
}

}  // extern "C"
