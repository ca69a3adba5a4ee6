// Downsample: one column reduced to evenly spaced sampling instants.
//
// Instant i sits at t0' + trunc(i w) over the effective range [t0', t1'] (a
// bound given as 0 is taken from the block references). No timestamp is
// decoded: an instant inside a block's span takes the row at the same
// proportion of the block's rows, which assumes evenly spaced rows. Instants
// that fall in no block keep the NaN they start with; later blocks overwrite
// earlier ones. Timestamp differences are taken in wrapping unsigned
// arithmetic and read back as signed, so no timestamp can overflow them.
//
// Where one block ends and the next begins less than two of their row steps
// later, the two rows are neighbours in the series, not the edges of a hole:
// an instant between them takes the nearer one (the later on a tie), so that
// where the rows were cut into blocks (a dataset's segments, a store's
// flushes) does not change the answer. When the neighbour is outside the
// caller's range, the block inside it answers the whole gap. A gap of two
// row steps or more is a hole: its instants stay NaN.
//
// The value buffer and the segment table are had before any output is
// written, so a shortage of memory there leaves the outputs untouched.
#include <cmath>

#include "query/query.h"

namespace {

// Instants handed to the codec at once.
constexpr uint32_t CHUNK = 256;
constexpr uint64_t QUIET_NAN_BITS = 0x7FF8000000000000ull;
constexpr double TWO_POW_63 = 9223372036854775808.0;

// a - b on the two's-complement circle, read as signed.
int64_t ts_diff(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// x truncated toward zero, held inside the signed 64-bit range.
int64_t trunc_i64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= TWO_POW_63) return INT64_MAX;
    if (x < -TWO_POW_63) return INT64_MIN;
    return static_cast<int64_t>(x);
}

// Effective bounds: a bound given as 0 becomes the smallest ts_min or the
// largest ts_max of the references, a running 0 counting as unset.
void effective_bounds(const quorl_block_loader_t *L, int64_t *t0, int64_t *t1) {
    if (*t0 != 0 && *t1 != 0) return;
    const bool fill0 = *t0 == 0, fill1 = *t1 == 0;
    for (uint32_t i = 0; i < L->num_blocks; ++i) {
        quorl_block_ref_t r;
        if (L->get_ref(L->ctx, i, &r) != QUORL_OK) continue;
        if (fill0 && (*t0 == 0 || r.ts_min < *t0)) *t0 = r.ts_min;
        if (fill1 && (*t1 == 0 || r.ts_max > *t1)) *t1 = r.ts_max;
    }
}

// The block row standing for instant t: at the same proportion of the rows as
// t is of the block's span.
uint32_t row_at(const quorl_block_ref_t &ref, uint32_t rows, int64_t t) {
    double f = 0.0;
    if (ref.ts_max > ref.ts_min)
        f = static_cast<double>(ts_diff(t, ref.ts_min)) /
            static_cast<double>(ts_diff(ref.ts_max, ref.ts_min));
    const double x = static_cast<double>(rows - 1) * f + 0.5;
    if (!(x >= 0.0)) return 0;  // a wrapped span or NaN
    if (x >= static_cast<double>(rows)) return rows - 1;
    return static_cast<uint32_t>(x);
}

// Whether block b begins right after block a ends: later, and by less than
// two row steps of either (a span over rows - 1).
bool adjacent(const quorl_block_ref_t &a, const quorl_block_ref_t &b) {
    if (b.ts_min <= a.ts_max) return false;
    const auto gap =
        static_cast<unsigned __int128>(static_cast<uint64_t>(ts_diff(b.ts_min, a.ts_max)));
    auto within = [&](const quorl_block_ref_t &r) {
        if (r.rows < 2 || r.ts_max <= r.ts_min) return false;
        const auto span = static_cast<uint64_t>(ts_diff(r.ts_max, r.ts_min));
        return gap * (r.rows - 1) < static_cast<unsigned __int128>(span) * 2;
    };
    return within(a) || within(b);
}

// The instants a block answers: its own span, and its share of the gaps to
// adjacent neighbours.
struct claim {
    int64_t lo, hi;
};

struct sampler {
    quorl_query_t *q;
    uint32_t buckets;
    int64_t t0;
    double w;
    double *values;
    uint32_t *starts;  // the codec's segment lookup, QUORL_SAMPLE_SEGMENTS + 1 entries

    int64_t instant(uint32_t i) const {
        return static_cast<int64_t>(static_cast<uint64_t>(t0) +
                                    static_cast<uint64_t>(trunc_i64(static_cast<double>(i) * w)));
    }

    claim claimed(const quorl_block_part_t &p) const {
        const quorl_block_loader_t *L = q->L;
        claim c{p.ref.ts_min, p.ref.ts_max};
        quorl_block_ref_t n{};
        if (p.index > 0 && L->get_ref(L->ctx, p.index - 1, &n) == QUORL_OK && adjacent(n, p.ref)) {
            const uint64_t gap = static_cast<uint64_t>(ts_diff(p.ref.ts_min, n.ts_max));
            const uint64_t from = quorl_block_selected(n, q->t0, q->t1) ? gap / 2 + gap % 2 : 1;
            c.lo = static_cast<int64_t>(static_cast<uint64_t>(n.ts_max) + from);
        }
        if (p.index + 1 < L->num_blocks && L->get_ref(L->ctx, p.index + 1, &n) == QUORL_OK &&
            adjacent(p.ref, n)) {
            const uint64_t gap = static_cast<uint64_t>(ts_diff(n.ts_min, p.ref.ts_max));
            const uint64_t to =
                quorl_block_selected(n, q->t0, q->t1) ? gap / 2 + gap % 2 - 1 : gap - 1;
            c.hi = static_cast<int64_t>(static_cast<uint64_t>(p.ref.ts_max) + to);
        }
        return c;
    }

    // The rows standing for the instants the block answers, a chunk at a
    // time: f(idx, rows, n) with the instants' indices and their rows.
    template <class F>
    quorl_status_t each_instant(const quorl_block_part_t &p, F &&f) const {
        uint32_t idx[CHUNK], rows[CHUNK], n = 0;
        const claim c = claimed(p);
        for (uint32_t i = 0; i < buckets; ++i) {
            const int64_t t = instant(i);
            if (t < c.lo || t > c.hi) continue;
            idx[n] = i;
            rows[n] = t < p.ref.ts_min   ? 0
                      : t > p.ref.ts_max ? p.rows - 1
                                         : row_at(p.ref, p.rows, t);
            if (++n == CHUNK) {
                if (auto st = f(idx, rows, n)) return st;
                n = 0;
            }
        }
        return n ? f(idx, rows, n) : QUORL_OK;
    }

    // A model column: each instant's row from the segment holding it. A
    // payload of no segment writes nothing.
    quorl_status_t sampled(const quorl_block_part_t &p, const quorl_codec_ops_t *ops) {
        return each_instant(p, [&](const uint32_t *idx, const uint32_t *rows, uint32_t n) {
            double got[CHUNK];
            if (!ops->sample(p.payload, rows, n, got, starts)) return QUORL_WALK_STOP;
            for (uint32_t k = 0; k < n; ++k) values[idx[k]] = got[k];
            return QUORL_OK;
        });
    }

    // Another column: decoded once, and only for a block some instant falls
    // in; a payload that does not decode writes nothing.
    quorl_status_t decoded(const quorl_block_part_t &p) {
        const double *v = nullptr;
        return each_instant(p, [&](const uint32_t *idx, const uint32_t *rows, uint32_t n) {
            if (!v) {
                if (auto st = quorl_query_decode(q, p, &v))
                    return st == QUORL_ERR_MEMORY ? st : QUORL_WALK_STOP;
            }
            for (uint32_t k = 0; k < n; ++k) values[idx[k]] = v[rows[k]];
            return QUORL_OK;
        });
    }

    quorl_status_t block(const quorl_block_part_t &p) {
        const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
        if (p.rows == 0 || !ops) return QUORL_OK;
        quorl_status_t st = QUORL_OK;
        if (ops->sample)
            st = sampled(p, ops);
        else if (ops->decode)
            st = decoded(p);
        return st == QUORL_WALK_STOP ? QUORL_OK : st;  // this block done, the walk goes on
    }
};

}  // namespace

quorl_status_t quorl_core_downsample(quorl_block_loader_t *const *src, const char *column,
                                     int64_t t0, int64_t t1, uint32_t num_buckets, double *values,
                                     int64_t *timestamps) {
    if (!column || !values || num_buckets == 0) return QUORL_ERR_PARAM;
    quorl_query_t q;
    if (auto st = quorl_query_begin(&q, src, column, t0, t1)) return st;
    int64_t e0 = t0, e1 = t1;
    effective_bounds(q.L, &e0, &e1);
    if (e0 == 0 && e1 == 0) return QUORL_ERR_NOTFOUND;

    q.values = quorl_alloc_array<double>(QUORL_SCRATCH_ROWS);
    quorl_buf<uint32_t> starts = quorl_alloc_array<uint32_t>(QUORL_SAMPLE_SEGMENTS + 1);
    if (!q.values || !starts) return QUORL_ERR_MEMORY;

    sampler s{&q, num_buckets, e0, 0.0, values, starts.get()};
    if (num_buckets >= 2)
        s.w = static_cast<double>(ts_diff(e1, e0)) / static_cast<double>(num_buckets - 1);
    const double nan = f64_from_bits(QUIET_NAN_BITS);
    for (uint32_t i = 0; i < num_buckets; ++i) values[i] = nan;
    if (timestamps)
        for (uint32_t i = 0; i < num_buckets; ++i) timestamps[i] = s.instant(i);

    quorl_walk_t how;
    how.skip_unloadable = true;
    how.skip_missing_column = true;
    how.window = false;  // rows come from proportions, not timestamps
    return quorl_query_walk(
        &q, [&](const quorl_block_part_t &p) { return s.block(p); }, how);
}

extern "C" quorl_status_t quorl_query_downsample(quorl_reader_t reader, const char *column,
                                                 int64_t t0, int64_t t1, uint32_t num_buckets,
                                                 double *values, int64_t *timestamps) {
    QUORL_API_ENTRY;
    if (!reader || !column || !values || num_buckets == 0)
        return quorl_query_fail(QUORL_ERR_PARAM, "downsample", column);
    return quorl_query_fail(quorl_core_downsample(quorl_reader_source(reader), column, t0, t1,
                                                  num_buckets, values, timestamps),
                            "downsample", column);
}
