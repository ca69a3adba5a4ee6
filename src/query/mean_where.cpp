// Conditional mean: the mean of the values of one column, within a time
// range, that satisfy a comparison with a threshold.
//
// A linear segment is never visited row by row: the rows of a line that pass
// a threshold form one interval around the crossing row, counted and summed in
// closed form (quorl_linear_count_where). Chebyshev segments are evaluated at
// each row of the window; the other codecs are decoded once per block. The
// qualifying count and a plain sum run over blocks, segments and rows in
// order. A NaN never qualifies, and a comparison outside the five known ones
// qualifies nothing.
#include <cmath>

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
void add_rows(const double *v, uint32_t n, double t, where_acc *acc) {
    double s = acc->sum;
    uint64_t c = acc->count;
    for (uint32_t i = 0; i < n; ++i) {
        const bool pass = passes<C>(v[i], t);
        s += pass ? v[i] : 0.0;
        c += pass;
    }
    acc->sum = s;
    acc->count = c;
}

template <int C>
void cheb_rows(const quorl_block_part_t &p, double t, where_acc *acc) {
    quorl_segments_in<quorl_cheb_seg_t>(
        p.payload, p.window, [&](const quorl_cheb_seg_t &s, uint32_t r0, uint32_t r1) {
            for (uint32_t k = r0; k <= r1; ++k) {
                const double v = quorl_cheb_eval(s, quorl_cheb_pos_scaled(k, s.len));
                if (passes<C>(v, t)) {
                    acc->sum += v;
                    ++acc->count;
                }
            }
        });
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

quorl_status_t block_where(quorl_query_t *q, const quorl_block_part_t &p, double t, int cmp,
                           where_acc *acc) {
    if (p.window.empty) return QUORL_OK;
    switch (p.codec) {
        case QUORL_CODEC_LINEAR:
            quorl_segments_in<quorl_linear_seg_t>(
                p.payload, p.window, [&](const quorl_linear_seg_t &s, uint32_t k0, uint32_t k1) {
                    double sum = 0.0;
                    uint64_t count = 0;
                    const double first = s.anchor + static_cast<double>(k0) * s.slope;
                    quorl_linear_count_where(s.slope, first, uint16_t(k1 - k0 + 1), t,
                                             static_cast<quorl_cmp_t>(cmp), &sum, &count);
                    acc->sum += sum;
                    acc->count += count;
                });
            return QUORL_OK;
        case QUORL_CODEC_CHEBYSHEV:
            with_cmp(cmp, [&](auto c) { cheb_rows<decltype(c)::value>(p, t, acc); });
            return QUORL_OK;
        case QUORL_CODEC_RAW:
        case QUORL_CODEC_DICT:
        case QUORL_CODEC_DECIMAL:
        case QUORL_CODEC_QUANT8:
        case QUORL_CODEC_QUANT16: {
            const double *v = nullptr;
            if (auto st = quorl_query_decode(q, p, &v))
                return st == QUORL_ERR_MEMORY ? st : QUORL_OK;
            const uint32_t n = uint32_t(p.window.count());
            with_cmp(cmp,
                     [&](auto c) { add_rows<decltype(c)::value>(v + p.window.first, n, t, acc); });
            return QUORL_OK;
        }
        default: return QUORL_OK;
    }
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
    auto st = quorl_query_walk(
        &q, [&](const quorl_block_part_t &p) { return block_where(&q, p, threshold, c, &acc); });
    if (st) return st;
    if (acc.count == 0) return QUORL_ERR_NOTFOUND;
    *out = quorl_result_make(acc.sum / static_cast<double>(acc.count), quorl_query_bound(&q),
                             acc.count, quorl_pct(acc.count, q.L->total_rows), 100.0);
    return QUORL_OK;
}

extern "C" quorl_status_t quorl_query_mean_where(quorl_reader_t reader, const char *column,
                                                 int64_t t0, int64_t t1, double threshold,
                                                 quorl_cmp_t cmp, quorl_result_t *result) {
    if (!reader || !column || !result)
        return quorl_query_fail(QUORL_ERR_PARAM, "mean where", column);
    return quorl_query_fail(
        quorl_core_mean_where(quorl_reader_source(reader), column, t0, t1, threshold, cmp, result),
        "mean where", column);
}
