// Count, mean and sum.
//
// Count reads block references alone over the full range and row windows in
// a bounded one. Mean answers a full range from the blocks' column statistics
// when the source keeps them; otherwise each block contributes what its codec
// keeps (model segments, a statistics header, dictionary runs: the table's
// whole_sum), and only a bounded query over a codec without a model decodes
// values (the whole block once, then the window's rows). Sums are
// Kahan-compensated; sum is the mean scaled by its row count.
#include "query/query.h"

namespace {

// The running state of one mean.
struct mean_acc {
    quorl_kahan_t sum;
    uint64_t rows = 0;
    uint64_t algebraic = 0;  // rows answered without decoding a value

    void add_model(double block_sum, uint64_t rows_in) {
        sum.add(block_sum);
        rows += rows_in;
        algebraic += rows_in;
    }
};

// A whole block: one term from what the codec keeps.
quorl_status_t full_range_block(const quorl_block_part_t &p, mean_acc *acc) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
    double sum = 0.0;
    uint64_t rows = 0;
    if (ops && ops->whole_sum && ops->whole_sum(p.payload, &sum, &rows)) acc->add_model(sum, rows);
    return QUORL_OK;
}

quorl_status_t bounded_block(quorl_query_t *q, const quorl_block_part_t &p, mean_acc *acc);

// A whole block off the row order whose statistics could not be had: one
// term from what the codec keeps, else its rows.
quorl_status_t whole_block(quorl_query_t *q, const quorl_block_part_t &p, mean_acc *acc) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
    double sum = 0.0;
    uint64_t rows = 0;
    if (ops && ops->whole_sum && ops->whole_sum(p.payload, &sum, &rows) && rows == p.rows) {
        acc->add_model(sum, rows);
        return QUORL_OK;
    }
    return bounded_block(q, p, acc);
}

// The rows of a window: a term per model segment, or the decoded rows added
// one by one (a payload that does not decode adds nothing).
quorl_status_t bounded_block(quorl_query_t *q, const quorl_block_part_t &p, mean_acc *acc) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
    if (!ops || p.window.empty) return QUORL_OK;
    if (ops->window_sum) {
        uint64_t rows = 0;
        ops->window_sum(p.payload, p.window, &acc->sum, &rows);
        acc->rows += rows;
        acc->algebraic += rows;
        return QUORL_OK;
    }
    auto st = quorl_query_rows(q, p, [&](const double *v, uint64_t n) {
        acc->sum.add_all(v, n);
        acc->rows += n;
    });
    return st == QUORL_ERR_MEMORY ? st : QUORL_OK;
}

// Off the row order, a bounded query's whole blocks (quorl_query_whole) are
// taken from the index without being loaded (the walk's `answered`): a
// count from the entry's rows, a mean from the statistics' sum and count;
// a whole run the source keeps totals for, from those.
struct whole_answer {
    const quorl_query_t *q;
    uint64_t *rows;
    mean_acc *acc;  // null for a count
    static bool take(void *ctx, uint32_t i, const quorl_block_ref_t &ref) {
        auto *a = static_cast<whole_answer *>(ctx);
        if (!quorl_query_whole(a->q, ref)) return false;
        if (!a->acc) {
            *a->rows += ref.rows;
            return true;
        }
        quorl_block_stats_t s;
        if (!quorl_query_block_stats(a->q, i, ref, &s)) return false;
        a->acc->add_model(s.sum, s.count);
        return true;
    }
    // A run of whole blocks (a dataset's segment) the same way, from its
    // totals: the sum of its blocks' statistics sums in one term.
    static bool take_run(void *ctx, const quorl_block_run_t &run) {
        auto *a = static_cast<whole_answer *>(ctx);
        if (!a->acc) {
            *a->rows += run.rows;
            return true;
        }
        if (!run.counted || !a->q->L->get_stats || a->q->col == QUORL_NO_COLUMN) return false;
        a->acc->add_model(run.sum, run.rows);
        return true;
    }
};

quorl_walk_t whole_walk(whole_answer *a) {
    quorl_walk_t how;
    if (a->q->row_order) return how;
    how.take_whole = true;
    how.answered = whole_answer::take;
    how.answered_run = whole_answer::take_run;
    how.answered_ctx = a;
    return how;
}

}  // namespace

quorl_status_t quorl_core_count(quorl_block_loader_t *const *src, int64_t t0, int64_t t1,
                                uint64_t *count) {
    if (!count) return QUORL_ERR_PARAM;
    quorl_query_t q;
    if (auto st = quorl_query_begin(&q, src, nullptr, t0, t1)) return st;
    uint64_t total = 0;
    if (!q.bounded) {
        for (uint32_t i = 0; i < q.L->num_blocks; ++i) {
            quorl_block_ref_t ref;
            if (q.L->get_ref(q.L->ctx, i, &ref) == QUORL_OK) total += ref.rows;
        }
    } else {
        whole_answer whole{&q, &total, nullptr};
        auto st = quorl_query_walk(
            &q,
            [&](const quorl_block_part_t &p) {
                total += p.window.count();
                return QUORL_OK;
            },
            whole_walk(&whole));
        if (st) return st;
    }
    *count = total;
    return QUORL_OK;
}

quorl_status_t quorl_core_mean(quorl_block_loader_t *const *src, const char *column, int64_t t0,
                               int64_t t1, quorl_result_t *out) {
    if (!column || !out) return QUORL_ERR_PARAM;
    quorl_query_t q;
    if (auto st = quorl_query_begin(&q, src, column, t0, t1)) return st;
    const double bound = quorl_query_bound(&q);
    const uint64_t total = q.L->total_rows;

    if (!q.bounded && q.L->num_blocks > 0) {
        mean_acc fast;
        quorl_query_stats_each(&q, [&](const quorl_block_stats_t &s) {
            fast.sum.add(s.sum);
            fast.rows += s.count;
        });
        if (fast.rows > 0) {
            *out = quorl_result_make(fast.sum.sum / static_cast<double>(fast.rows), bound,
                                     fast.rows, 0.0, 100.0);
            return QUORL_OK;
        }
    }
    if (q.L->num_blocks == 0) return QUORL_ERR_NOTFOUND;

    mean_acc acc;
    uint64_t loaded = 0;
    whole_answer whole{&q, nullptr, &acc};
    auto st = quorl_query_walk(
        &q,
        [&](const quorl_block_part_t &p) {
            loaded += p.rows;
            if (!q.bounded) return full_range_block(p, &acc);
            return quorl_query_whole(&q, p.ref) ? whole_block(&q, p, &acc)
                                                : bounded_block(&q, p, &acc);
        },
        whole_walk(&whole));
    if (st) return st;
    if (acc.rows == 0) return QUORL_ERR_NOTFOUND;
    // Off the row order the figure read is the rows of the blocks loaded.
    const double pct_read =
        q.row_order || !q.bounded ? quorl_pct(acc.rows, total) : quorl_pct(loaded, total);
    *out = quorl_result_make(acc.sum.sum / static_cast<double>(acc.rows), bound, acc.rows, pct_read,
                             quorl_pct(acc.algebraic, acc.rows));
    return QUORL_OK;
}

quorl_status_t quorl_core_sum(quorl_block_loader_t *const *src, const char *column, int64_t t0,
                              int64_t t1, quorl_result_t *out) {
    if (!out) return QUORL_ERR_PARAM;
    quorl_result_t mean{};
    if (auto st = quorl_core_mean(src, column, t0, t1, &mean)) return st;
    const double rows = static_cast<double>(mean.rows_scanned);
    *out = quorl_result_make(mean.value * rows, mean.error_bound * rows, mean.rows_scanned,
                             mean.pct_data_read, mean.pct_algebraic);
    return QUORL_OK;
}

extern "C" {

quorl_status_t quorl_query_count(quorl_reader_t reader, int64_t t0, int64_t t1, uint64_t *count) {
    QUORL_API_ENTRY;
    if (!reader || !count) return quorl_query_fail(QUORL_ERR_PARAM, "count", nullptr);
    return quorl_query_fail(quorl_core_count(quorl_reader_source(reader), t0, t1, count), "count",
                            nullptr);
}

quorl_status_t quorl_query_mean(quorl_reader_t reader, const char *column, int64_t t0, int64_t t1,
                                quorl_result_t *result) {
    QUORL_API_ENTRY;
    if (!reader || !column || !result) return quorl_query_fail(QUORL_ERR_PARAM, "mean", column);
    return quorl_query_fail(quorl_core_mean(quorl_reader_source(reader), column, t0, t1, result),
                            "mean", column);
}

quorl_status_t quorl_query_sum(quorl_reader_t reader, const char *column, int64_t t0, int64_t t1,
                               quorl_result_t *result) {
    QUORL_API_ENTRY;
    if (!reader || !column || !result) return quorl_query_fail(QUORL_ERR_PARAM, "sum", column);
    return quorl_query_fail(quorl_core_sum(quorl_reader_source(reader), column, t0, t1, result),
                            "sum", column);
}

}  // extern "C"
