// Aggregates per time bucket in one pass over the blocks.
//
// Bucket k holds the rows whose timestamps lie in [origin + k width,
// origin + (k + 1) width), or between given edges [edges[k], edges[k + 1])
// (calendar buckets: months, days in a zone), and in [t0, t1] (0: no bound
// on that side). Each
// bucket gets the row count, sum, mean, minimum, maximum and, when asked,
// the population variance, each with the bound the single-range query
// reports for it.
//
// Blocks are visited once, in index order, through the query frame:
//   - a block that lies wholly inside one bucket (by its index entry) is
//     answered from the block statistics of the index without being loaded,
//     unless the variance is asked (the index keeps no squares);
//   - any other block is loaded once and cut at the bucket edges: evenly
//     spaced timestamps (quorl_ts_even) give each edge's row in closed form,
//     others are decoded once and searched (a galloping search per edge:
//     timestamps do not decrease within a block). Each piece contributes to
//     its bucket what the codec table answers: model segments by their closed
//     forms over the piece's rows (window_summary: range sums, segment ends,
//     arithmetic-run moments; Chebyshev rows are evaluated for the extremes),
//     a statistics header for a piece that is the whole block
//     (whole_summary), off the row order a dictionary window from its
//     entries' row counts (summary_closed), and decoded values otherwise
//     (decoded once per block, summed and searched for both extremes in one
//     pass).
//
// Memory: one accumulator per bucket (QUORL_BUCKETS_MAX at most), one block,
// one value buffer and one timestamp scratch. The caller's array is written
// only when the query succeeds.
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "query/query.h"

namespace {

using i128 = __int128;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One bucket's running state: an all-zero record is an empty bucket.
using bucket_acc = quorl_summary_t;

// The buckets and the rows they take: lo <= ts <= hi. Buckets of one width
// from origin, or between n + 1 increasing edges when `edges` is set.
struct grid {
    int64_t origin;
    uint64_t width;
    uint32_t n;
    int64_t lo, hi;
    const int64_t *edges;

    // The bucket of a timestamp, within 0 .. n - 1.
    uint32_t of(int64_t t) const {
        if (t <= origin) return 0;
        if (edges) {
            // The last edge at or below t among edges[0 .. n - 1].
            uint32_t a = 0, b = n;  // edges[a] <= t; the answer lies in [a, b)
            while (b - a > 1) {
                const uint32_t mid = a + (b - a) / 2;
                if (edges[mid] <= t)
                    a = mid;
                else
                    b = mid;
            }
            return a;
        }
        const uint64_t k = (static_cast<uint64_t>(t) - static_cast<uint64_t>(origin)) / width;
        return k < n ? static_cast<uint32_t>(k) : n - 1;
    }
    // First timestamp of bucket k (k <= n), exactly.
    i128 start(uint64_t k) const {
        if (edges) return i128(edges[k]);
        return i128(origin) + i128(k) * i128(width);
    }
};

// The first index in [a, b) whose timestamp reaches x, or b: a doubling
// search from a, then bisection. Over timestamps that do decrease it still
// returns an index in [a, b], reading nothing outside it.
uint32_t first_at_least(const int64_t *ts, uint32_t a, uint32_t b, int64_t x) {
    if (a >= b || ts[a] >= x) return a;
    uint32_t lo = a, hi = b;  // ts[lo] < x; the answer lies in (lo, hi]
    for (uint64_t step = 1;; step *= 2) {
        const uint64_t probe = uint64_t(lo) + step;
        if (probe >= b) break;
        if (ts[probe] >= x) {
            hi = static_cast<uint32_t>(probe);
            break;
        }
        lo = static_cast<uint32_t>(probe);
    }
    while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (ts[mid] >= x)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

// The timestamps of a block's rows 0 .. n - 1: decoded into ts, or
// t0 + i step when evenly spaced (quorl_ts_even: increasing or level, none
// past INT64_MAX).
struct stamps {
    const int64_t *ts;
    int64_t t0;
    uint64_t step;
    bool even;
    uint32_t n;

    int64_t operator[](uint32_t i) const {
        return even ? static_cast<int64_t>(static_cast<uint64_t>(t0) + uint64_t(i) * step) : ts[i];
    }
    // The first row in [a, b) whose timestamp reaches x, or b.
    uint32_t first_at_least(uint32_t a, uint32_t b, int64_t x) const {
        if (!even) return ::first_at_least(ts, a, b, x);
        if (a >= b || x <= (*this)[a]) return a;
        if (step == 0) return b;  // every row holds t0 < x
        // x > t0 here: the first row reaching it is ceil((x - t0) / step).
        const uint64_t d = static_cast<uint64_t>(x) - static_cast<uint64_t>(t0);
        const uint64_t r = d / step + (d % step != 0);
        return r < b ? static_cast<uint32_t>(r) : b;
    }
};

// Four interleaved Kahan lanes (a single lane is bound by the latency of its
// four dependent additions), lane j taking v[4i + j]; named members, so that
// the lanes stay in registers through the loop.
struct kahan4 {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    double c0 = 0, c1 = 0, c2 = 0, c3 = 0;

    static void lane(double x, double &s, double &c) {
        const double y = x - c;
        const double t = s + y;
        c = (t - s) - y;
        s = t;
    }
    void add4(const double *v) {
        lane(v[0], s0, c0);
        lane(v[1], s1, c1);
        lane(v[2], s2, c2);
        lane(v[3], s3, c3);
    }
    // The sum of v[0..n), the lanes having taken v[0..4 floor(n / 4)): the
    // tail and then each lane's sum and compensation added in one Kahan sum.
    // A NaN result is summed again in one lane (quorl_kahan_t), whose
    // compensation keeps an infinity where the lanes' may have turned it into
    // NaN.
    double total(const double *v, uint64_t n) const {
        quorl_kahan_t all;
        for (uint64_t i = n & ~uint64_t(3); i < n; ++i) all.add(v[i]);
        all.add(s0);
        all.add(-c0);
        all.add(s1);
        all.add(-c1);
        all.add(s2);
        all.add(-c2);
        all.add(s3);
        all.add(-c3);
        if (all.sum == all.sum) return all.sum;
        quorl_kahan_t one;
        for (uint64_t i = 0; i < n; ++i) one.add(v[i]);
        return one.sum;
    }
};

// Compensated sum of v[0..n) in four lanes (kahan4).
double lanes_sum(const double *v, uint64_t n) {
    kahan4 k;
    for (uint64_t i = 0; i + 4 <= n; i += 4) k.add4(v + i);
    return k.total(v, n);
}

// What a piece of decoded rows gives its bucket.
struct figures {
    double sum, min, max;
};

// lanes_sum(v, n), quorl_window_extreme<true>(v, n, lo) and
// quorl_window_extreme<false>(v, n, hi) in one pass over v: the extremes'
// lanes run beside the sum's, which bounds the loop by its latency alone, and
// take the same values in the same lanes, so the answers are the same bits.
// A NaN seed (the first rows of a bucket being NaN) takes the separate passes.
figures piece_figures(const double *v, uint64_t n, double lo, double hi) {
    if (lo != lo || hi != hi)
        return {lanes_sum(v, n), quorl_window_extreme<true>(v, n, lo),
                quorl_window_extreme<false>(v, n, hi)};
    kahan4 k;
    double a0 = lo, a1 = lo, a2 = lo, a3 = lo;
    double b0 = hi, b1 = hi, b2 = hi, b3 = hi;
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        k.add4(v + i);
        a0 = quorl_better<true>(v[i], a0);
        a1 = quorl_better<true>(v[i + 1], a1);
        a2 = quorl_better<true>(v[i + 2], a2);
        a3 = quorl_better<true>(v[i + 3], a3);
        b0 = quorl_better<false>(v[i], b0);
        b1 = quorl_better<false>(v[i + 1], b1);
        b2 = quorl_better<false>(v[i + 2], b2);
        b3 = quorl_better<false>(v[i + 3], b3);
    }
    for (; i < n; ++i) {
        a0 = quorl_better<true>(v[i], a0);
        b0 = quorl_better<false>(v[i], b0);
    }
    return {k.total(v, n), quorl_lanes_best<true>(a0, a1, a2, a3, v, n, lo),
            quorl_lanes_best<false>(b0, b1, b2, b3, v, n, hi)};
}

// Sum of (v[i] - mean)^2 over v[0..n), in four lanes.
double lanes_squares(const double *v, uint64_t n, double mean) {
    double s[4] = {0, 0, 0, 0};
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j) {
            const double d = v[i + j] - mean;
            s[j] += d * d;
        }
    for (; i < n; ++i) {
        const double d = v[i] - mean;
        s[0] += d * d;
    }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

struct buckets_query {
    quorl_query_t q;
    grid g;
    bool variance;
    bucket_acc *acc;

    // What the loaded block holds for the column, found once per block.
    const double *values;  // decoded column, or null
    bool failed;           // the payload does not decode: no row contributes

    bool from_stats(uint32_t i, const quorl_block_ref_t &ref);
    quorl_status_t block(const quorl_block_part_t &p);
    quorl_status_t piece(const quorl_block_part_t &p, const quorl_rows_t &w, bucket_acc &b);
    quorl_status_t decoded(const quorl_block_part_t &p, const quorl_rows_t &w, bucket_acc &b);
};

bool buckets_query::from_stats(uint32_t i, const quorl_block_ref_t &ref) {
    const quorl_block_loader_t *L = q.L;
    if (variance || !L->get_stats) return false;
    if (ref.ts_min > ref.ts_max || ref.ts_min < g.lo || ref.ts_max > g.hi) return false;
    const uint32_t k = g.of(ref.ts_min);
    if (g.of(ref.ts_max) != k) return false;
    quorl_block_stats_t s;
    if (L->get_stats(L->ctx, i, q.col, &s) != QUORL_OK) return false;  // load it instead
    if (s.count == 0) return true;
    if (!quorl_figures_extremes_known(s.min, s.max)) return false;
    bucket_acc &b = acc[k];
    b.sum.add(s.sum);
    b.count += s.count;
    b.offer(s.min, s.max);
    return true;
}

quorl_status_t buckets_query::decoded(const quorl_block_part_t &p, const quorl_rows_t &w,
                                      bucket_acc &b) {
    if (failed) return QUORL_OK;
    if (!values) {
        if (auto st = quorl_query_decode(&q, p, &values)) {
            if (st == QUORL_ERR_MEMORY) return st;
            failed = true;
            return QUORL_OK;
        }
    }
    const double *v = values + w.first;
    const uint64_t n = w.count();
    // A bucket's first row seeds its extremes: offering it again changes nothing.
    const figures f = piece_figures(v, n, b.held ? b.min : v[0], b.held ? b.max : v[0]);
    b.sum.add(f.sum);
    b.count += n;
    b.min = f.min;
    b.max = f.max;
    b.held = true;
    if (variance) {
        // Two passes over the piece: its mean, then its squared deviations
        // from it; the piece is then merged as a group.
        const double mean = f.sum / static_cast<double>(n);
        quorl_moments_merge(&b.m, n, mean, lanes_squares(v, n, mean));
    }
    return QUORL_OK;
}

// A piece of a block: the whole block from what its codec keeps, a window in
// closed form or from the model, else the decoded rows.
quorl_status_t buckets_query::piece(const quorl_block_part_t &p, const quorl_rows_t &w,
                                    bucket_acc &b) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
    if (!ops) return QUORL_OK;
    const bool whole = w.first == 0 && w.count() == p.rows;
    if (whole && ops->whole_summary && ops->whole_summary(p.payload, p.rows, variance, &b))
        return QUORL_OK;
    if (ops->window_summary) {
        ops->window_summary(p.payload, w, variance, &b);
        return QUORL_OK;
    }
    if (!q.row_order && ops->summary_closed &&
        ops->summary_closed(p.payload, p.rows, w, variance, &b))
        return QUORL_OK;
    return decoded(p, w, b);
}

quorl_status_t buckets_query::block(const quorl_block_part_t &p) {
    const quorl_block_view_t &v = *p.view;
    values = nullptr;
    failed = false;
    if (v.rows == 0 || v.rows > QUORL_SCRATCH_ROWS) return QUORL_OK;  // no block holds more
    stamps at{};
    if (quorl_ts_even(v.ts_stream, v.ts_stream_len, v.rows, v.ts_compact, &at.t0, &at.step)) {
        // Evenly spaced: every edge's row in closed form, nothing decoded.
        at.even = true;
        at.n = v.rows;
    } else {
        if (!q.ts) {
            q.ts = quorl_alloc_array<int64_t>(QUORL_SCRATCH_ROWS);
            if (!q.ts) return QUORL_ERR_MEMORY;
        }
        // Rows whose timestamps do not decode cannot be placed in a bucket: a
        // stream that ends early gives its decoded rows, one that fails none.
        if (quorl_view_ts_decode(v, 0, v.rows - 1, q.ts.get(), &at.n) != QUORL_OK) return QUORL_OK;
        if (at.n > v.rows) at.n = v.rows;
        at.ts = q.ts.get();
    }

    uint32_t pos = at.first_at_least(0, at.n, g.lo);
    const uint32_t end =
        g.hi == INT64_MAX ? at.n : at.first_at_least(pos, at.n, static_cast<int64_t>(g.hi + 1));
    while (pos < end) {
        const uint32_t k = g.of(at[pos]);
        const i128 next = g.start(uint64_t(k) + 1);
        const uint32_t cut = next > i128(INT64_MAX)
                                 ? end
                                 : at.first_at_least(pos + 1, end, static_cast<int64_t>(next));
        if (auto st = piece(p, quorl_rows_t{pos, cut - 1, false}, acc[k])) return st;
        pos = cut;
    }
    return QUORL_OK;
}

void finish(const bucket_acc &a, double e, bool variance, quorl_bucket_t *o) {
    o->count = a.count;
    if (a.count == 0) {
        o->sum = o->sum_bound = o->mean = o->mean_bound = NaN;
        o->min = o->min_bound = o->max = o->max_bound = NaN;
        o->variance = o->variance_bound = NaN;
        return;
    }
    const double n = static_cast<double>(a.count);
    o->sum = a.sum.sum;
    o->sum_bound = quorl_answer_bound(o->sum, e * n);
    o->mean = a.sum.sum / n;
    o->mean_bound = quorl_answer_bound(o->mean, e);
    o->min = a.min;
    o->min_bound = quorl_answer_bound(o->min, e);
    o->max = a.max;
    o->max_bound = quorl_answer_bound(o->max, e);
    if (variance && a.m.n > 0) {
        o->variance = a.m.m2 / static_cast<double>(a.m.n);
        o->variance_bound = quorl_answer_bound(o->variance, quorl_variance_bound(o->variance, e));
    } else {
        o->variance = o->variance_bound = NaN;
    }
}

}  // namespace

namespace {

// The walk shared by both grids: g holds the buckets and the caller's range.
quorl_status_t run_buckets(quorl_block_loader_t *const *src, const char *column, grid g,
                           uint32_t flags, quorl_bucket_t *out) {
    const uint32_t num_buckets = g.n;
    buckets_query b{};
    b.g = g;
    b.variance = (flags & QUORL_BUCKETS_VARIANCE) != 0;
    // The frame selects blocks by [lo, hi]; a bound that happens to be 0
    // reads as none there, which selects more blocks, never fewer.
    if (auto st = quorl_query_begin(&b.q, src, column, g.lo, g.hi)) return st;
    const double e = quorl_query_bound(&b.q);

    quorl_buf<bucket_acc> acc(
        static_cast<bucket_acc *>(quorl_malloc(size_t(num_buckets) * sizeof(bucket_acc))));
    if (!acc) return QUORL_ERR_MEMORY;
    for (uint32_t k = 0; k < num_buckets; ++k) new (acc.get() + k) bucket_acc{};
    b.acc = acc.get();

    if (g.lo <= g.hi) {
        quorl_walk_t how;
        how.window = false;  // the buckets cut the blocks themselves
        how.answered = [](void *ctx, uint32_t i, const quorl_block_ref_t &ref) {
            return static_cast<buckets_query *>(ctx)->from_stats(i, ref);
        };
        how.answered_ctx = &b;
        auto st = quorl_query_walk(
            &b.q, [&](const quorl_block_part_t &p) { return b.block(p); }, how);
        if (st) return st;
    }
    for (uint32_t k = 0; k < num_buckets; ++k) finish(acc[k], e, b.variance, out + k);
    return QUORL_OK;
}

// The caller's bounds [t0, t1] (0: none) narrow the grid's [lo, hi].
void bound(grid &g, int64_t t0, int64_t t1) {
    if (t0 != 0 && t0 > g.lo) g.lo = t0;
    if (t1 != 0 && t1 < g.hi) g.hi = t1;
}

bool args_ok(quorl_block_loader_t *const *src, const char *column, uint32_t num_buckets,
             uint32_t flags, const quorl_bucket_t *out) {
    return src && *src && column && out && num_buckets != 0 && num_buckets <= QUORL_BUCKETS_MAX &&
           (flags & ~uint32_t(QUORL_BUCKETS_VARIANCE)) == 0;
}

}  // namespace

quorl_status_t quorl_core_buckets(quorl_block_loader_t *const *src, const char *column, int64_t t0,
                                  int64_t t1, int64_t origin, int64_t width, uint32_t num_buckets,
                                  uint32_t flags, quorl_bucket_t *out) {
    if (!args_ok(src, column, num_buckets, flags, out) || width <= 0) return QUORL_ERR_PARAM;
    grid g{origin, static_cast<uint64_t>(width), num_buckets, origin, INT64_MAX, nullptr};
    const i128 past = g.start(num_buckets);
    if (past <= i128(INT64_MAX)) g.hi = static_cast<int64_t>(past - 1);
    bound(g, t0, t1);
    return run_buckets(src, column, g, flags, out);
}

quorl_status_t quorl_core_buckets_edges(quorl_block_loader_t *const *src, const char *column,
                                        int64_t t0, int64_t t1, const int64_t *edges,
                                        uint32_t num_buckets, uint32_t flags, quorl_bucket_t *out) {
    if (!args_ok(src, column, num_buckets, flags, out) || !edges) return QUORL_ERR_PARAM;
    for (uint32_t k = 0; k < num_buckets; ++k)
        if (edges[k] >= edges[k + 1]) return QUORL_ERR_PARAM;
    // Bucket n - 1 ends before edges[n], which is above edges[0]: no overflow.
    grid g{edges[0], 1, num_buckets, edges[0], edges[num_buckets] - 1, edges};
    bound(g, t0, t1);
    return run_buckets(src, column, g, flags, out);
}

extern "C" quorl_status_t quorl_query_buckets(quorl_reader_t reader, const char *column, int64_t t0,
                                              int64_t t1, int64_t origin, int64_t width,
                                              uint32_t num_buckets, uint32_t flags,
                                              quorl_bucket_t *out) {
    QUORL_API_ENTRY;
    if (!reader) return QUORL_ERR_PARAM;
    return quorl_core_buckets(quorl_reader_source(reader), column, t0, t1, origin, width,
                              num_buckets, flags, out);
}

extern "C" quorl_status_t quorl_query_buckets_edges(quorl_reader_t reader, const char *column,
                                                    int64_t t0, int64_t t1, const int64_t *edges,
                                                    uint32_t num_buckets, uint32_t flags,
                                                    quorl_bucket_t *out) {
    QUORL_API_ENTRY;
    if (!reader) return QUORL_ERR_PARAM;
    return quorl_core_buckets_edges(quorl_reader_source(reader), column, t0, t1, edges, num_buckets,
                                    flags, out);
}
