// Minimum and maximum: one core, the direction chosen by a flag.
//
// Candidates are offered to a running extreme that takes the first one and
// afterwards only a strictly better one, so ties keep what was found first
// (visible with signed zeros) and a NaN never replaces a value but stays when
// it comes first. A full range is answered from block statistics when the
// source keeps them, else from segment ends, five Chebyshev samples widened by
// the column's bound, payload headers or dictionary runs; a bounded query
// evaluates models row by row over the window and decodes other codecs.
#include "query/query.h"

namespace {

struct extreme {
    bool minimum;
    bool held = false;
    double value = 0.0;

    void offer(double x) {
        if (!held) {
            value = x;
            held = true;
        } else if (minimum ? value > x : x > value) {
            value = x;
        }
    }
    void offer(const extreme &e) {
        if (e.held) offer(e.value);
    }
};

// Chebyshev sample points and their doubles, as decimals.
constexpr double CHEB_T[5] = {-1.0, -0.707107, 0.0, 0.707107, 1.0};

double cheb_at(const quorl_cheb_seg_t &s, double t) { return quorl_cheb_eval(s, t); }

void full_range_block(const quorl_block_part_t &p, double bound, extreme *run) {
    const bool lo = run->minimum;
    switch (p.codec) {
        case QUORL_CODEC_LINEAR: {
            extreme blk{lo};
            quorl_segments<quorl_linear_seg_t>(p.payload, [&](const quorl_linear_seg_t &s) {
                const double far = static_cast<double>(s.len - 1) * s.slope + s.anchor;
                const bool rising = s.slope >= 0;  // a NaN slope counts as falling
                blk.offer(rising == lo ? s.anchor : far);
            });
            run->offer(blk);
            break;
        }
        case QUORL_CODEC_CHEBYSHEV: {
            extreme smallest{true}, largest{false};
            quorl_segments<quorl_cheb_seg_t>(p.payload, [&](const quorl_cheb_seg_t &s) {
                for (double t : CHEB_T) {
                    const double v = cheb_at(s, t);
                    smallest.offer(v);
                    largest.offer(v);
                }
            });
            // Five samples can miss the cubic's extreme between them.
            if (smallest.held) run->offer(lo ? smallest.value - bound : largest.value + bound);
            break;
        }
        case QUORL_CODEC_RAW:
        case QUORL_CODEC_DECIMAL:
        case QUORL_CODEC_QUANT8:
        case QUORL_CODEC_QUANT16: {
            quorl_value_stats_t h;
            if (quorl_value_stats_load(p.payload, &h)) run->offer(lo ? h.min : h.max);
            break;
        }
        case QUORL_CODEC_DICT: {
            quorl_dict_stats_t d;
            if (quorl_dict_stats(p.payload, &d) == QUORL_OK) run->offer(lo ? d.min : d.max);
            break;
        }
        default: break;
    }
}

quorl_status_t bounded_block(quorl_query_t *q, const quorl_block_part_t &p, extreme *run) {
    const quorl_rows_t &w = p.window;
    switch (p.codec) {
        case QUORL_CODEC_LINEAR:
            quorl_segments_in<quorl_linear_seg_t>(
                p.payload, w, [&](const quorl_linear_seg_t &s, uint32_t r0, uint32_t r1) {
                    // Offering both ends in order offers the better one, the
                    // first on a tie.
                    run->offer(quorl_linear_eval(s, r0));
                    run->offer(quorl_linear_eval(s, r1));
                });
            return QUORL_OK;
        case QUORL_CODEC_CHEBYSHEV:
            quorl_segments_in<quorl_cheb_seg_t>(
                p.payload, w, [&](const quorl_cheb_seg_t &s, uint32_t r0, uint32_t r1) {
                    for (uint32_t k = r0; k <= r1; ++k)
                        run->offer(cheb_at(s, quorl_cheb_pos_scaled(k, s.len)));
                });
            return QUORL_OK;
        case QUORL_CODEC_RAW:
        case QUORL_CODEC_DICT:
        case QUORL_CODEC_DECIMAL:
        case QUORL_CODEC_QUANT8:
        case QUORL_CODEC_QUANT16: {
            if (w.empty) return QUORL_OK;
            const double *v = nullptr;
            if (auto st = quorl_query_decode(q, p, &v))
                return st == QUORL_ERR_MEMORY ? st : QUORL_OK;
            uint32_t k = w.first;
            if (!run->held) run->offer(v[k++]);
            if (k <= w.end)
                run->value = run->minimum
                                 ? quorl_window_extreme<true>(v + k, w.end - k + 1, run->value)
                                 : quorl_window_extreme<false>(v + k, w.end - k + 1, run->value);
            return QUORL_OK;
        }
        default: return QUORL_OK;
    }
}

}  // namespace

quorl_status_t quorl_core_extreme(quorl_block_loader_t *const *src, const char *column, int64_t t0,
                                  int64_t t1, bool minimum, quorl_result_t *out) {
    if (!column || !out) return QUORL_ERR_PARAM;
    quorl_query_t q;
    if (auto st = quorl_query_begin(&q, src, column, t0, t1)) return st;
    const double bound = quorl_query_bound(&q);
    const uint64_t total = q.L->total_rows;

    if (!q.bounded) {
        extreme fast{minimum};
        quorl_query_stats_each(
            &q, [&](const quorl_block_stats_t &s) { fast.offer(minimum ? s.min : s.max); });
        if (fast.held) {
            *out = quorl_result_make(fast.value, bound, total, 0.0, 100.0);
            return QUORL_OK;
        }
    }
    if (q.L->num_blocks == 0) return QUORL_ERR_NOTFOUND;

    extreme run{minimum};
    auto st = quorl_query_walk(&q, [&](const quorl_block_part_t &p) {
        if (q.bounded) return bounded_block(&q, p, &run);
        full_range_block(p, bound, &run);
        return QUORL_OK;
    });
    if (st) return st;
    if (!run.held) return QUORL_ERR_NOTFOUND;
    *out = quorl_result_make(run.value, bound, total, 100.0, 100.0);
    return QUORL_OK;
}

extern "C" {

quorl_status_t quorl_query_min(quorl_reader_t reader, const char *column, int64_t t0, int64_t t1,
                               quorl_result_t *result) {
    if (!reader || !result) return quorl_query_fail(QUORL_ERR_PARAM, "min", column);
    return quorl_query_fail(
        quorl_core_extreme(quorl_reader_source(reader), column, t0, t1, true, result), "min",
        column);
}

quorl_status_t quorl_query_max(quorl_reader_t reader, const char *column, int64_t t0, int64_t t1,
                               quorl_result_t *result) {
    if (!reader || !result) return quorl_query_fail(QUORL_ERR_PARAM, "max", column);
    return quorl_query_fail(
        quorl_core_extreme(quorl_reader_source(reader), column, t0, t1, false, result), "max",
        column);
}

}  // extern "C"
