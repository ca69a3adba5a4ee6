// Dictionary run codec (codec 6): K distinct values in order of first
// appearance, then R runs of (entry index, run length) as LEB128 varints.
//
// NaN: the first pass appends an entry for every NaN occurrence (no NaN compares
// equal to anything), and the second pass gives a NaN row the first entry whose
// bits equal its own, so every run names a valid index and a NaN row decodes to
// its own NaN bit for bit. A NaN never extends a run (it does not compare equal).
#include <cmath>
#include <cstring>

#include "codec/registry.h"

namespace {

constexpr uint32_t kMaxEntries = QUORL_DICT_ENTRIES;

// One varint of at most 5 bytes; the low 32 bits are kept. False when it runs
// past len or past 5 bytes.
bool dict_varint(const uint8_t *in, size_t len, size_t *pos, uint32_t *out) {
    uint64_t v;
    if (!varint_get(in, len, pos, &v, 5)) return false;
    *out = uint32_t(v);
    return true;
}

// Checks K and the lengths shared by decoding and statistics; on success sets
// K, R and the offset of the first run.
bool dict_header(bytes_view p, uint32_t *k, uint32_t *r, size_t *runs_at) {
    if (p.empty()) return false;
    uint32_t K = p[0];
    if (K == 0 || K > kMaxEntries) return false;
    if (p.size() < 8 * size_t(K) + 1) return false;
    if (p.size() < 8 * size_t(K) + 5) return false;
    *k = K;
    *r = load_u32_le(p.data() + 1 + 8 * size_t(K));
    *runs_at = 5 + 8 * size_t(K);
    return true;
}

// Reads run i's index and length; false when malformed (index not below K
// included).
bool dict_run(bytes_view p, uint32_t K, size_t *pos, uint32_t *index, uint32_t *length) {
    if (!dict_varint(p.data(), p.size(), pos, index)) return false;
    if (!dict_varint(p.data(), p.size(), pos, length)) return false;
    return *index < K;
}

// The entry of each non-NaN value, by bits (both zeros as +0, since they
// compare equal): an entry is added only when no earlier one compares equal,
// so a non-NaN value has exactly one entry that ==, and this finds it without
// a walk over the entries. NaN never compares equal and is left to the walks.
struct entry_table {
    static constexpr uint32_t kSlots = 2 * kMaxEntries;  // at most half full
    uint64_t key[kSlots];
    uint8_t index[kSlots];  // entry + 1; 0 is an empty slot

    entry_table() { std::memset(index, 0, sizeof index); }
    static uint64_t key_of(double x) { return x == 0.0 ? 0 : f64_bits(x); }
    static uint32_t slot_of(uint64_t k) { return uint32_t((k * 0x9E3779B97F4A7C15ull) >> 57); }
    // The entry of x (not NaN), or kMaxEntries when it has none.
    uint32_t find(double x) const {
        const uint64_t k = key_of(x);
        for (uint32_t s = slot_of(k);; s = (s + 1) % kSlots) {
            if (!index[s]) return kMaxEntries;
            if (key[s] == k) return index[s] - 1u;
        }
    }
    void add(double x, uint32_t e) {
        const uint64_t k = key_of(x);
        uint32_t s = slot_of(k);
        while (index[s]) s = (s + 1) % kSlots;
        key[s] = k;
        index[s] = uint8_t(e + 1);
    }
};

}  // namespace

quorl_status_t quorl_dict_encode(const double *v, size_t n, uint8_t *out, size_t cap, size_t *len) {
    if (!v || !out || !len || n == 0) return QUORL_ERR_PARAM;

    // First pass: the dictionary.
    double dict[kMaxEntries];
    entry_table table;
    uint32_t K = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = v[i];
        const bool nan = std::isnan(x);  // a NaN equals no entry: it always adds one
        if (!nan && ((i > 0 && x == v[i - 1]) || table.find(x) != kMaxEntries)) continue;
        if (K == kMaxEntries) return QUORL_ERR_CODEC;
        if (!nan) table.add(x, K);
        dict[K++] = x;
    }

    if (cap < 8 * size_t(K) + 17) return QUORL_ERR_CODEC;
    out[0] = uint8_t(K);
    for (uint32_t e = 0; e < K; ++e) store_f64_le(out + 1 + 8 * size_t(e), dict[e]);
    const size_t r_at = 1 + 8 * size_t(K);
    size_t w = r_at + 4;

    // Second pass: the runs.
    uint32_t R = 0;
    for (size_t i = 0; i < n;) {
        const double x = v[i];
        const bool nan = std::isnan(x);
        uint32_t index = nan ? K : table.find(x);
        if (index > K) index = K;
        for (uint32_t e = 0; nan && e < K; ++e) {
            if (same_bits(dict[e], x)) {
                index = e;
                break;
            }
        }
        if (index == K) return QUORL_ERR_CODEC;  // cannot happen: every value has an entry
        size_t m = 1;
        while (i + m < n && v[i + m] == x && m < UINT32_MAX) ++m;
        if (R == UINT32_MAX) return QUORL_ERR_CODEC;
        if (w > cap || cap - w < 10) return QUORL_ERR_CODEC;
        w += varint_put(out + w, cap - w, index);
        w += varint_put(out + w, cap - w, uint32_t(m));
        ++R;
        i += m;
    }
    store_u32_le(out + r_at, R);
    *len = w;
    return QUORL_OK;
}

bool quorl_dict_decode(bytes_view p, uint32_t rows, double *out) {
    uint32_t K, R;
    size_t at;
    if (!dict_header(p, &K, &R, &at)) return false;
    if (rows > 0 && !out) return false;

    // Validate every run and the rows they cover before writing anything.
    uint64_t covered = 0;
    size_t pos = at;
    for (uint32_t r = 0; r < R; ++r) {
        uint32_t index = 0, length = 0;
        if (!dict_run(p, K, &pos, &index, &length)) return false;
        covered += length;
    }
    if (covered < rows) return false;  // rows no run reaches have no value

    uint32_t filled = 0;
    pos = at;
    for (uint32_t r = 0; r < R && filled < rows; ++r) {
        uint32_t index = 0, length = 0;
        if (!dict_run(p, K, &pos, &index, &length)) return false;  // validated above
        const double d = load_f64_le(p.data() + 1 + 8 * size_t(index));
        uint32_t take = length < rows - filled ? length : rows - filled;
        for (uint32_t j = 0; j < take; ++j) out[filled + j] = d;
        filled += take;
    }
    return true;
}

quorl_status_t quorl_dict_stats(bytes_view p, quorl_dict_stats_t *out) {
    if (!out || !p.data() || p.empty()) return QUORL_ERR_PARAM;
    uint32_t K, R;
    size_t pos;
    if (!dict_header(p, &K, &R, &pos)) return QUORL_ERR_FORMAT;

    uint64_t count = 0;
    double sum = 0.0, sum_sq = 0.0, lo = 0.0, hi = 0.0;
    for (uint32_t r = 0; r < R; ++r) {
        uint32_t index = 0, length = 0;
        if (!dict_run(p, K, &pos, &index, &length)) return QUORL_ERR_FORMAT;
        const double d = load_f64_le(p.data() + 1 + 8 * size_t(index));
        const double m = double(length);
        count += length;
        sum += d * m;
        sum_sq += d * d * m;
        if (r == 0) {
            lo = hi = d;
        } else {
            if (d < lo) lo = d;
            if (d > hi) hi = d;
        }
    }
    quorl_dict_stats_t st{};
    st.count = count;
    st.sum = sum;
    st.min = lo;
    st.max = hi;
    st.mean = count ? sum / double(count) : 0.0;
    st.variance = count < 2 ? 0.0 : sum_sq / double(count) - st.mean * st.mean;
    *out = st;
    return QUORL_OK;
}

bool quorl_dict_window_counts(bytes_view p, uint32_t rows, uint32_t first, uint32_t end,
                              uint64_t *in, uint32_t *entries) {
    if (!in || !entries || first > end || end >= rows) return false;
    uint32_t K, R;
    size_t pos;
    if (!dict_header(p, &K, &R, &pos)) return false;
    std::memset(in, 0, kMaxEntries * sizeof *in);
    // Runs walked as decoding walks them.
    uint64_t at = 0;  // first row of the run
    for (uint32_t r = 0; r < R; ++r) {
        uint32_t index = 0, length = 0;
        if (!dict_run(p, K, &pos, &index, &length)) return false;
        const uint64_t lo = at > first ? at : first;
        const uint64_t stop = at + length;  // one past the run's last row
        const uint64_t hi = stop < uint64_t(end) + 1 ? stop : uint64_t(end) + 1;
        if (lo < hi) in[index] += hi - lo;
        at = stop;
    }
    if (at < rows) return false;  // rows no run reaches have no value
    *entries = K;
    return true;
}

uint32_t quorl_dict_runs(bytes_view p) {
    uint32_t K, R;
    size_t pos;
    return dict_header(p, &K, &R, &pos) ? R : 0;
}

double quorl_dict_entry(bytes_view p, uint32_t e) {
    return load_f64_le(p.data() + 1 + 8 * size_t(e));
}

// The mean is first taken as the entries' weighted mean sum (c_i / n) v_i, whose
// weights keep every partial sum within the values' range; the second pass
// sums c_i (v_i - m0) and c_i (v_i - m0)^2 and corrects both by the first of
// them (the rounding left in m0), which keeps m2 accurate for values far from
// zero beside their spread. Finite values whose sums overflow give false.
bool quorl_dict_moments(bytes_view p, uint32_t rows, uint32_t first, uint32_t end, uint64_t *count,
                        double *mean, double *m2) {
    if (!count || !mean || !m2) return false;
    // Rows of each entry inside the window.
    uint64_t in[kMaxEntries];
    uint32_t K;
    if (!quorl_dict_window_counts(p, rows, first, end, in, &K)) return false;

    const uint64_t n = uint64_t(end) - first + 1;
    const double nd = static_cast<double>(n);
    double m0 = 0.0;
    for (uint32_t e = 0; e < K; ++e)
        if (in[e])
            m0 += static_cast<double>(in[e]) / nd * load_f64_le(p.data() + 1 + 8 * size_t(e));
    double s1 = 0.0, s2 = 0.0;
    for (uint32_t e = 0; e < K; ++e) {
        if (!in[e]) continue;
        const double c = static_cast<double>(in[e]);
        const double d = load_f64_le(p.data() + 1 + 8 * size_t(e)) - m0;
        s1 += c * d;
        s2 += c * (d * d);
    }
    const double q = s2 - s1 * (s1 / nd);
    // Finite values whose sums leave the double range (spreads near 1e308)
    // are left to the rows, which meet no such sums.
    bool finite = true;
    for (uint32_t e = 0; e < K; ++e)
        if (in[e]) finite = finite && std::isfinite(load_f64_le(p.data() + 1 + 8 * size_t(e)));
    if (finite && !(std::isfinite(m0) && std::isfinite(s1) && std::isfinite(q))) return false;
    *count = n;
    *mean = m0 + s1 / nd;
    *m2 = q > 0.0 || q != q ? q : 0.0;
    return true;
}

// ---- the registry entry: the runs give the statistics, no header ------------------

namespace {

bool dict_decode(bytes_view p, uint32_t rows, double *out, bool) {
    return quorl_dict_decode(p, rows, out);
}

bool dict_sum(bytes_view payload, double *sum, uint64_t *rows) {
    quorl_dict_stats_t d;
    if (quorl_dict_stats(payload, &d) != QUORL_OK) return false;
    *sum = d.sum;
    *rows = d.count;
    return true;
}

bool dict_extreme(bytes_view payload, bool minimum, double, double *out) {
    quorl_dict_stats_t d;
    if (quorl_dict_stats(payload, &d) != QUORL_OK || !quorl_figures_extremes_known(d.min, d.max))
        return false;
    *out = minimum ? d.min : d.max;
    return true;
}

// The moments of a window from the entries' row counts (quorl_dict_moments),
// not by Welford's update over the rows in order. A block claiming more rows
// than a block holds is left to the rows, whose decoding refuses it.
bool dict_moments_closed(bytes_view payload, uint32_t rows, const quorl_rows_t &w,
                         quorl_moments_t *m) {
    uint64_t n;
    double mean, q;
    if (w.empty || rows > QUORL_BLOCK_ROWS ||
        !quorl_dict_moments(payload, rows, w.first, w.end, &n, &mean, &q))
        return false;
    quorl_moments_merge(m, n, mean, q);
    return true;
}

// A window's figures from the rows each entry holds in it: the sum as one
// Kahan sum of (rows x entry) over the entries in dictionary order, the
// extremes as the best entry that holds a row (a block holds one entry per
// value, both zeros sharing one, so the first row in order to reach the best
// holds it), the moments as dict_moments_closed gives them. Entries that
// are not finite are left to the rows, whose order then decides. Each
// window walks every run of the block: a window of fewer than 4 rows a run is
// read by its rows, which is cheaper (a block cut into many short windows is
// decoded once for all of them).
bool dict_summary_closed(bytes_view payload, uint32_t rows, const quorl_rows_t &w, bool variance,
                         quorl_summary_t *s) {
    uint64_t in[QUORL_DICT_ENTRIES];
    uint32_t K = 0;
    if (w.empty || rows > QUORL_BLOCK_ROWS || w.count() < 4 * uint64_t(quorl_dict_runs(payload)) ||
        !quorl_dict_window_counts(payload, rows, w.first, w.end, in, &K))
        return false;
    quorl_kahan_t sum;
    uint64_t n = 0;
    double lo = 0.0, hi = 0.0;
    bool any = false;
    for (uint32_t e = 0; e < K; ++e) {
        if (!in[e]) continue;
        const double x = quorl_dict_entry(payload, e);
        if (!std::isfinite(x)) return false;
        sum.add(static_cast<double>(in[e]) * x);
        n += in[e];
        if (!any || x < lo) lo = x;
        if (!any || x > hi) hi = x;
        any = true;
    }
    if (!any) return false;
    quorl_moments_t m = s->m;
    if (variance) {
        uint64_t c;
        double mean, q;
        if (!quorl_dict_moments(payload, rows, w.first, w.end, &c, &mean, &q)) return false;
        quorl_moments_merge(&m, c, mean, q);
    }
    s->m = m;
    s->sum.add(sum.sum);
    s->count += n;
    s->offer(lo, hi);
    return true;
}

}  // namespace

// Whole blocks from the runs' statistics; the moments and any window decoded,
// or out of row order the moments from the entries' row counts.
// ---- writing

namespace {

// A block holding both zeros is declined in an exact column: the dictionary
// keeps one entry for the two.
quorl_status_t dict_encode_block(const quorl_encode_in_t &in, quorl_arena_t *arena,
                                 quorl_column_out_t *out) {
    if (in.exact && quorl_both_zeros(in.v, in.n)) return QUORL_OK;
    const size_t cap = 12 * size_t(in.n) + 525;
    uint8_t *p = arena->reserve(cap);
    if (!p) return QUORL_ERR_MEMORY;
    size_t len = 0;
    if (quorl_dict_encode(in.v, in.n, p, cap, &len) == QUORL_OK)
        *out = {QUORL_CODEC_DICT, p, static_cast<uint32_t>(len), nullptr, 0, 0};
    return QUORL_OK;
}

size_t dict_arena_bytes(uint32_t n) {
    return quorl_round8(12 * size_t(n) + 525) + quorl_raw_bytes(n);
}

// Skipped after a packed dictionary whose shape shows the plain one's least
// size (the entries and two bytes a run) cannot win.
quorl_status_t dict_compact(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                            quorl_candidate_t *c) {
    if (!b.dictionary) return QUORL_OK;
    const quorl_dict_shape_t &shape = b.dict_shape;
    if (b.packed && shape.entries != 0 &&
        !b.could_beat(1 + 8 * size_t(shape.entries) + 2 * shape.runs))
        return QUORL_OK;
    size_t len = 0;
    if (quorl_dict_encode(b.v, b.n, area, cap, &len) == QUORL_OK) c->len = len;
    return QUORL_OK;
}

}  // namespace

extern constinit const quorl_codec_ops_t quorl_codec_entry_dictionary = {
    .codec = QUORL_CODEC_DICT,
    .name = "dictionary",
    .lossless = true,
    .row_bytes = 4,
    .encode = dict_encode_block,
    .arena_bytes = dict_arena_bytes,
    .compact = dict_compact,
    .decode = dict_decode,
    .whole_sum = dict_sum,
    .whole_extreme = dict_extreme,
    .moments_closed = dict_moments_closed,
    .summary_closed = dict_summary_closed,
};
