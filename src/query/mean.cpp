// Count, mean and sum.
//
// Count reads block references alone over the full range and row windows in
// a bounded one. Mean answers a full range from the blocks' column statistics
// when the source keeps them; otherwise each block contributes from its model
// segments, its payload's statistics header or its dictionary runs, and only
// a bounded query over a codec without a model decodes values (the whole block
// once, then the window's rows). Sums are Kahan-compensated; sum is the mean
// scaled by its row count.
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

// Whole-block answer of the model codecs: the segment sums added plainly,
// then E x (S / E) added with compensation.
template <class Seg, class SegSum>
void model_block(bytes_view payload, mean_acc *acc, SegSum seg_sum) {
    double S = 0.0;
    uint64_t E = 0;
    quorl_segments<Seg>(payload, [&](const Seg &s) {
        S += seg_sum(s);
        E += s.len;
    });
    if (E > 0) {
        const double e = static_cast<double>(E);
        acc->add_model(e * (S / e), E);
    }
}

// The sum of a cubic over its rows. len x c0 would be the sum under the
// Chebyshev weighting, not over evenly spaced rows: for a fitted cubic it is
// off by about c2 x len / 3, far outside the column's bound. The rows' sum
// is what a bounded query over the same rows reports, so both agree.
double cheb_seg_sum(const quorl_cheb_seg_t &s) {
    return s.len ? quorl_cheb_range_sum(s, 0, s.len - 1u) : 0.0;
}

quorl_status_t full_range_block(const quorl_block_part_t &p, mean_acc *acc) {
    switch (p.codec) {
        case QUORL_CODEC_LINEAR:
            model_block<quorl_linear_seg_t>(p.payload, acc, quorl_linear_sum);
            break;
        case QUORL_CODEC_CHEBYSHEV:
            model_block<quorl_cheb_seg_t>(p.payload, acc, cheb_seg_sum);
            break;
        case QUORL_CODEC_RAW:
        case QUORL_CODEC_DECIMAL:
        case QUORL_CODEC_QUANT8:
        case QUORL_CODEC_QUANT16: {
            quorl_value_stats_t h;
            if (quorl_value_stats_load(p.payload, &h)) acc->add_model(h.sum, h.count);
            break;
        }
        case QUORL_CODEC_DICT: {
            quorl_dict_stats_t d;
            if (quorl_dict_stats(p.payload, &d) == QUORL_OK) acc->add_model(d.sum, d.count);
            break;
        }
        default: break;
    }
    return QUORL_OK;
}

// The rows of the window, decoded: added one by one.
quorl_status_t decoded_window(quorl_query_t *q, const quorl_block_part_t &p, mean_acc *acc) {
    const uint64_t n = p.window.count();
    if (n == 0) return QUORL_OK;
    const double *v = nullptr;
    if (auto st = quorl_query_decode(q, p, &v)) return st == QUORL_ERR_MEMORY ? st : QUORL_OK;
    acc->sum.add_all(v + p.window.first, n);
    acc->rows += n;
    return QUORL_OK;
}

quorl_status_t bounded_block(quorl_query_t *q, const quorl_block_part_t &p, mean_acc *acc) {
    switch (p.codec) {
        case QUORL_CODEC_LINEAR:
            quorl_segments_in<quorl_linear_seg_t>(
                p.payload, p.window, [&](const quorl_linear_seg_t &s, uint32_t r0, uint32_t r1) {
                    acc->add_model(quorl_linear_range_sum(s, r0, r1), uint64_t(r1) - r0 + 1);
                });
            return QUORL_OK;
        case QUORL_CODEC_CHEBYSHEV:
            quorl_segments_in<quorl_cheb_seg_t>(
                p.payload, p.window, [&](const quorl_cheb_seg_t &s, uint32_t r0, uint32_t r1) {
                    acc->add_model(quorl_cheb_range_sum(s, r0, r1), uint64_t(r1) - r0 + 1);
                });
            return QUORL_OK;
        case QUORL_CODEC_DICT: {
            quorl_dict_stats_t d;  // the runs must read as statistics first
            if (quorl_dict_stats(p.payload, &d) != QUORL_OK) return QUORL_OK;
            return decoded_window(q, p, acc);
        }
        case QUORL_CODEC_RAW:
        case QUORL_CODEC_DECIMAL:
        case QUORL_CODEC_QUANT8:
        case QUORL_CODEC_QUANT16: return decoded_window(q, p, acc);
        default: return QUORL_OK;
    }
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
        auto st = quorl_query_walk(&q, [&](const quorl_block_part_t &p) {
            total += p.window.count();
            return QUORL_OK;
        });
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
    auto st = quorl_query_walk(&q, [&](const quorl_block_part_t &p) {
        return q.bounded ? bounded_block(&q, p, &acc) : full_range_block(p, &acc);
    });
    if (st) return st;
    if (acc.rows == 0) return QUORL_ERR_NOTFOUND;
    *out = quorl_result_make(acc.sum.sum / static_cast<double>(acc.rows), bound, acc.rows,
                             quorl_pct(acc.rows, total), quorl_pct(acc.algebraic, acc.rows));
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
    if (!reader || !count) return quorl_query_fail(QUORL_ERR_PARAM, "count", nullptr);
    return quorl_query_fail(quorl_core_count(quorl_reader_source(reader), t0, t1, count), "count",
                            nullptr);
}

quorl_status_t quorl_query_mean(quorl_reader_t reader, const char *column, int64_t t0, int64_t t1,
                                quorl_result_t *result) {
    if (!reader || !column || !result) return quorl_query_fail(QUORL_ERR_PARAM, "mean", column);
    return quorl_query_fail(quorl_core_mean(quorl_reader_source(reader), column, t0, t1, result),
                            "mean", column);
}

quorl_status_t quorl_query_sum(quorl_reader_t reader, const char *column, int64_t t0, int64_t t1,
                               quorl_result_t *result) {
    if (!reader || !column || !result) return quorl_query_fail(QUORL_ERR_PARAM, "sum", column);
    return quorl_query_fail(quorl_core_sum(quorl_reader_source(reader), column, t0, t1, result),
                            "sum", column);
}

}  // extern "C"
