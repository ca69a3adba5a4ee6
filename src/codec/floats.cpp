// Codec 15 (coded float bits), layout in codec/entropy.h: each double's bits
// mapped to an order-preserving integer, so that near values give near
// integers, then stored as a delta sequence. Every value reads back bit for
// bit.
#include "codec/entropy.h"
#include "codec/registry.h"

namespace {}  // namespace

size_t quorl_coded_float_encode(const double *v, size_t n, uint8_t *out, size_t cap,
                                const quorl_value_stats_t *stats) {
    if (!v || !out || n == 0 || n > QUORL_BLOCK_ROWS || cap < QUORL_STATS_HEADER_SIZE) return 0;
    uint64_t u[QUORL_BLOCK_ROWS];
    for (size_t j = 0; j < n; ++j) u[j] = quorl_float_ordered(f64_bits(v[j]));
    const size_t len =
        quorl_delta_encode(u, n, out + QUORL_STATS_HEADER_SIZE, cap - QUORL_STATS_HEADER_SIZE);
    if (!len) return 0;
    quorl_value_stats_store(out, stats ? *stats : quorl_value_stats(v, n));
    return QUORL_STATS_HEADER_SIZE + len;
}

bool quorl_coded_float_decode(bytes_view p, uint32_t rows, double *out, uint32_t first) {
    if (!out || rows == 0 || rows > QUORL_BLOCK_ROWS || p.size() < QUORL_STATS_HEADER_SIZE)
        return false;
    const uint32_t m = first ? first : rows;
    return m <= rows && quorl_delta_decode_values(p.subspan(QUORL_STATS_HEADER_SIZE), rows, m,
                                                  {quorl_delta_map_t::float_bits}, out);
}

// A candidate in the compact file format for a column stored bit-exactly, and
// for blocks holding values the bounded codecs refuse (NaN, infinities).
namespace {
bool coded_float_decode(bytes_view p, uint32_t rows, double *out, bool) {
    return quorl_coded_float_decode(p, rows, out);
}
bool coded_float_prefix(bytes_view p, uint32_t rows, uint32_t m, double *out, bool) {
    return m && quorl_coded_float_decode(p, rows, out, m);
}

quorl_status_t coded_float_compact(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                                   quorl_candidate_t *c) {
    if (!b.coded || (!b.exact && b.finite) || !b.could_beat(QUORL_STATS_HEADER_SIZE + 17))
        return QUORL_OK;
    c->len = quorl_coded_float_encode(b.v, b.n, area, b.room(cap), &b.stats);
    return QUORL_OK;
}
}  // namespace

extern constinit const quorl_codec_ops_t quorl_codec_entry_coded_float =
    quorl_header_codec(QUORL_CODEC_CODED_FLOAT, "coded float", true, coded_float_decode, false,
                       coded_float_compact, quorl_entropy_area, coded_float_prefix);
