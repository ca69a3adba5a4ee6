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
// The value buffer and the segment table are had before any output is
// written, so a shortage of memory there leaves the outputs untouched.
#include <algorithm>
#include <cmath>

#include "query/query.h"

namespace {

// Segments considered in one model payload.
constexpr uint32_t MAX_SEGMENTS = 8192;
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

// A model payload's segments with the row each starts at: starts[s] for
// segment s, starts[n] the row after the last.
struct seg_table {
    bytes_view payload;
    size_t size;  // record size
    uint32_t n;
    uint32_t *starts;  // MAX_SEGMENTS + 1 entries

    bool build(bytes_view p, size_t record_size) {
        payload = p;
        size = record_size;
        const size_t have = p.size() / record_size;
        n = uint32_t(std::min<size_t>(have, MAX_SEGMENTS));
        uint32_t at = 0;
        for (uint32_t s = 0; s < n; ++s) {
            starts[s] = at;
            at += load_u16_le(p.data() + s * record_size + record_size - 2);  // 8192 x 65535 fits
        }
        starts[n] = at;
        return n > 0;
    }
    // The first segment, among all but the last, whose rows reach past r;
    // failing that the last one. k is r's row within it (0 before its start).
    uint32_t find(uint32_t r, uint32_t *k) const {
        const uint32_t *ends = starts + 1;
        const uint32_t s = uint32_t(std::upper_bound(ends, ends + (n - 1), r) - ends);
        *k = r > starts[s] ? r - starts[s] : 0;
        return s;
    }
    double value(uint8_t codec, uint32_t r) const {
        uint32_t k = 0;
        const uint8_t *rec = payload.data() + size_t(find(r, &k)) * size;
        if (codec == QUORL_CODEC_LINEAR) return quorl_linear_eval(quorl_linear_seg_load(rec), k);
        const quorl_cheb_seg_t s = quorl_cheb_seg_load(rec);
        return quorl_cheb_eval(s, quorl_cheb_pos_ratio(k, s.len));
    }
};

struct sampler {
    quorl_query_t *q;
    uint32_t buckets;
    int64_t t0;
    double w;
    double *values;
    seg_table segs;

    int64_t instant(uint32_t i) const {
        return static_cast<int64_t>(static_cast<uint64_t>(t0) +
                                    static_cast<uint64_t>(trunc_i64(static_cast<double>(i) * w)));
    }

    quorl_status_t block(const quorl_block_part_t &p) {
        const uint32_t R = p.rows;
        if (R == 0) return QUORL_OK;
        const bool model = p.codec == QUORL_CODEC_LINEAR || p.codec == QUORL_CODEC_CHEBYSHEV;
        if (model) {
            const size_t size =
                p.codec == QUORL_CODEC_LINEAR ? QUORL_LINEAR_SEG_SIZE : QUORL_CHEB_SEG_SIZE;
            if (!segs.build(p.payload, size)) return QUORL_OK;  // no segment to evaluate
        } else if (p.codec != QUORL_CODEC_RAW && p.codec != QUORL_CODEC_DICT &&
                   p.codec != QUORL_CODEC_DECIMAL && p.codec != QUORL_CODEC_QUANT8 &&
                   p.codec != QUORL_CODEC_QUANT16) {
            return QUORL_OK;
        }
        const double *decoded = nullptr;
        for (uint32_t i = 0; i < buckets; ++i) {
            const int64_t t = instant(i);
            if (t < p.ref.ts_min || t > p.ref.ts_max) continue;
            const uint32_t r = row_at(p.ref, R, t);
            if (model) {
                values[i] = segs.value(p.codec, r);
                continue;
            }
            if (!decoded) {  // decoded once, and only for a block some instant falls in
                if (auto st = quorl_query_decode(q, p, &decoded))
                    return st == QUORL_ERR_MEMORY ? st : QUORL_OK;
            }
            values[i] = decoded[r];
        }
        return QUORL_OK;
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
    quorl_buf<uint32_t> starts = quorl_alloc_array<uint32_t>(MAX_SEGMENTS + 1);
    if (!q.values || !starts) return QUORL_ERR_MEMORY;

    sampler s{&q, num_buckets, e0, 0.0, values, {}};
    s.segs.starts = starts.get();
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
    if (!reader || !column || !values || num_buckets == 0)
        return quorl_query_fail(QUORL_ERR_PARAM, "downsample", column);
    return quorl_query_fail(quorl_core_downsample(quorl_reader_source(reader), column, t0, t1,
                                                  num_buckets, values, timestamps),
                            "downsample", column);
}
