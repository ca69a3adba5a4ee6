// Whole-block moments kept beside a parsed file.
//
// The index holds no sum of squares, so the variance of a whole block needs
// its bytes once; what it finds is kept here, per column, a slot per block
// number. Each slot also keeps the block's reference and the column's
// statistics as they were when it was filled, and is handed out only while
// the index still holds exactly those: a block number whose bytes were
// replaced reads as a slot never filled.
#include <cstring>

#include "reader/reader.h"

struct quorl_moments_slot {
    quorl_block_ref_t ref;
    quorl_block_stats_t stats;
    quorl_block_moments_t m;
    bool filled;
};

struct quorl_moments_cache {
    quorl_moments_slot *col[QUORL_MAX_COLS];  // QUORL_MAX_BLOCKS slots each, on first need
};

namespace {

bool same_block(const quorl_moments_slot &s, const quorl_block_ref_t &r,
                const quorl_block_stats_t &t) {
    return s.ref.offset == r.offset && s.ref.size == r.size && s.ref.rows == r.rows &&
           s.ref.ts_min == r.ts_min && s.ref.ts_max == r.ts_max && s.stats.count == t.count &&
           s.stats.segments == t.segments && same_bits(s.stats.min, t.min) &&
           same_bits(s.stats.max, t.max) && same_bits(s.stats.sum, t.sum);
}

}  // namespace

void quorl_moments_cache_free(quorl_moments_cache *c) noexcept {
    if (!c) return;
    for (auto *slots : c->col) quorl_free(slots);
    quorl_free(c);
}

void quorl_file_keep_moments(quorl_file_index_t *rec) noexcept {
    if (!rec || rec->moments) return;
    rec->moments = static_cast<quorl_moments_cache *>(quorl_calloc(1, sizeof(quorl_moments_cache)));
}

bool quorl_file_moments(const quorl_file_index_t *rec, uint32_t j, uint32_t k,
                        quorl_block_moments_t *out) {
    if (!rec->moments || j >= rec->num_blocks || j >= QUORL_MAX_BLOCKS || k >= rec->num_cols ||
        k >= QUORL_MAX_COLS)
        return false;
    const quorl_moments_slot *slots = rec->moments->col[k];
    if (!slots || !slots[j].filled || !same_block(slots[j], rec->refs[j], rec->stats[j][k]))
        return false;
    *out = slots[j].m;
    return true;
}

void quorl_file_put_moments(quorl_file_index_t *rec, uint32_t j, uint32_t k,
                            const quorl_block_moments_t &m) noexcept {
    if (!rec->moments || j >= rec->num_blocks || j >= QUORL_MAX_BLOCKS || k >= rec->num_cols ||
        k >= QUORL_MAX_COLS)
        return;
    quorl_moments_slot *&slots = rec->moments->col[k];
    if (!slots)
        slots = static_cast<quorl_moments_slot *>(
            quorl_calloc(QUORL_MAX_BLOCKS, sizeof(quorl_moments_slot)));
    if (!slots) return;
    slots[j] = quorl_moments_slot{rec->refs[j], rec->stats[j][k], m, true};
}
