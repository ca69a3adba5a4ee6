// The statistics header shared by codecs 3, 7, 8 and 9, and the raw codec.
#include "codec/registry.h"

// One pass gives all three; with n == 0 they are all 0.0. A NaN never replaces lo or hi, since
// comparisons with it are false, but a NaN in v[0] stays in both, and any NaN makes the sum NaN.
void quorl_min_max_sum(const double *v, size_t n, double *min, double *max, double *sum) {
    double lo = n ? v[0] : 0.0, hi = lo, s = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double x = v[i];
        if (x < lo) lo = x;
        if (x > hi) hi = x;
        s += x;
    }
    *min = lo;
    *max = hi;
    *sum = s;
}

quorl_value_stats_t quorl_value_stats(const double *v, size_t n) {
    quorl_value_stats_t st{};
    if (n == 0) return st;
    quorl_min_max_sum(v, n, &st.min, &st.max, &st.sum);
    double sq = 0.0;
    uint64_t nz = 0;
    for (size_t i = 0; i < n; ++i) {
        sq += v[i] * v[i];
        nz += !(v[i] == 0.0);
    }
    st.sum_sq = sq;
    st.count = n;
    st.nonzero = nz;
    return st;
}

// Six 8-byte little-endian fields fill bytes 0 to 47, in the order that quorl_value_stats_load
// reads them back.
void quorl_value_stats_store(uint8_t *out, const quorl_value_stats_t &s) {
    store_f64_le(out, s.sum);
    store_f64_le(out + 8, s.min);
    store_f64_le(out + 16, s.max);
    store_f64_le(out + 24, s.sum_sq);
    store_u64_le(out + 32, s.count);
    store_u64_le(out + 40, s.nonzero);
}

// Only the length is checked, so any 48 bytes load, whatever values they hold.
bool quorl_value_stats_load(bytes_view p, quorl_value_stats_t *out) {
    if (p.size() < QUORL_STATS_HEADER_SIZE) return false;
    const uint8_t *b = p.data();
    out->sum = load_f64_le(b);
    out->min = load_f64_le(b + 8);
    out->max = load_f64_le(b + 16);
    out->sum_sq = load_f64_le(b + 24);
    out->count = load_u64_le(b + 32);
    out->nonzero = load_u64_le(b + 40);
    return true;
}

// out must hold the header plus 8 bytes a row; each value is stored by its bits.
size_t quorl_raw_encode(const double *v, size_t n, uint8_t *out) {
    quorl_value_stats_store(out, quorl_value_stats(v, n));
    for (size_t i = 0; i < n; ++i) store_f64_le(out + QUORL_STATS_HEADER_SIZE + 8 * i, v[i]);
    return QUORL_STATS_HEADER_SIZE + 8 * n;
}

bool quorl_raw_decode(bytes_view p, uint32_t rows, double *out) {
    // Dividing the spare bytes by 8 avoids multiplying rows. For example, 48 + 20 bytes allow 2
    // rows, and leftover bytes are ignored.
    if (p.size() < QUORL_STATS_HEADER_SIZE || (p.size() - QUORL_STATS_HEADER_SIZE) / 8 < rows)
        return false;
    const uint8_t *b = p.data() + QUORL_STATS_HEADER_SIZE;
    for (uint32_t i = 0; i < rows; ++i) out[i] = load_f64_le(b + 8 * size_t(i));
    return true;
}

quorl_status_t quorl_raw_encode_block(const double *v, uint32_t n, quorl_arena_t *arena,
                                      quorl_column_out_t *out) {
    uint8_t *p = arena->reserve(quorl_raw_bytes(n));
    if (!p) return QUORL_ERR_MEMORY;
    *out = {QUORL_CODEC_RAW, p, static_cast<uint32_t>(quorl_raw_encode(v, n, p)), nullptr, 0, 0};
    return QUORL_OK;
}

// ---- the registry entry ----------------------------------------------------------------

namespace {

quorl_status_t raw_encode_block(const quorl_encode_in_t &in, quorl_arena_t *arena,
                                quorl_column_out_t *out) {
    return quorl_raw_encode_block(in.v, in.n, arena, out);
}

// Last in the compact search: taken unless something smaller was found.
quorl_status_t raw_compact(quorl_compact_block_t &b, uint8_t *area, size_t, quorl_candidate_t *c) {
    // The raw size is known before writing, so the candidate is written only when it is strictly
    // smaller than the best so far.
    if (b.could_beat(QUORL_STATS_HEADER_SIZE + 8 * size_t(b.n)))
        c->len = quorl_raw_encode(b.v, b.n, area);
    return QUORL_OK;
}

bool raw_decode(bytes_view p, uint32_t rows, double *out, bool) {
    return quorl_raw_decode(p, rows, out);
}

constexpr quorl_codec_ops_t raw_entry() {
    quorl_codec_ops_t o = quorl_header_codec(QUORL_CODEC_RAW, "raw", true, raw_decode);
    // The size estimate counts 8 bytes a row here, replacing the 4 that quorl_header_codec sets.
    o.row_bytes = 8;
    o.encode = raw_encode_block;
    o.arena_bytes = [](uint32_t n) { return quorl_raw_bytes(n); };
    o.compact = raw_compact;
    return o;
}

}  // namespace

extern constinit const quorl_codec_ops_t quorl_codec_entry_raw = raw_entry();
