// The warm tier: a ring of encoded blocks held in memory with a slot count
// and a byte budget, insertion with eviction of the oldest blocks through the
// spill callback, and the block loader that serves held blocks in place. A
// held block's CRC was compared before it entered the tier, and its bytes
// never change while held, so loads neither copy nor check them.
#include <cstring>
#include <utility>

#include "store/store.h"

namespace {

quorl_warm_tier_t *tier_of(void *ctx) { return static_cast<quorl_warm_tier_t *>(ctx); }

quorl_warm_slot_t &slot_at(quorl_warm_tier_t *t, uint32_t i) {
    // head < capacity and i < count <= capacity: the sum fits in 64 bits.
    return t->slots[(uint64_t(t->head) + i) % t->capacity];
}

quorl_status_t warm_get_ref(void *ctx, uint32_t i, quorl_block_ref_t *out) {
    quorl_warm_tier_t *t = tier_of(ctx);
    if (i >= t->count) return QUORL_ERR_NOTFOUND;
    *out = slot_at(t, i).ref;
    return QUORL_OK;
}

quorl_status_t warm_load(void *ctx, uint32_t i, const uint8_t **bytes, uint32_t *size) {
    quorl_warm_tier_t *t = tier_of(ctx);
    if (i >= t->count) return QUORL_ERR_NOTFOUND;
    const quorl_warm_slot_t &s = slot_at(t, i);
    *bytes = s.bytes;
    *size = s.size;
    return QUORL_OK;
}

void warm_release(void *, uint32_t, const uint8_t *) {}

quorl_status_t warm_get_stats(void *ctx, uint32_t i, uint32_t k, quorl_block_stats_t *out) {
    quorl_warm_tier_t *t = tier_of(ctx);
    if (i >= t->count || k >= t->num_cols) return QUORL_ERR_NOTFOUND;
    const quorl_warm_slot_t &s = slot_at(t, i);
    if (!s.has_stats) return QUORL_ERR_NOTFOUND;
    *out = s.stats[k];
    return QUORL_OK;
}

void evict_oldest(quorl_warm_tier_t *t) {
    quorl_warm_slot_t &s = t->slots[t->head];
    if (t->spill)
        t->spill(t->spill_ctx, s.bytes, s.size, &s.ref, s.has_stats ? s.stats : nullptr,
                 t->num_cols);
    t->bytes_held -= s.size;
    t->loader.total_rows -= s.ref.rows;
    quorl_free(s.bytes);
    s.bytes = nullptr;
    s.size = 0;
    s.has_stats = false;
    t->head = (t->head + 1) % t->capacity;
    t->count -= 1;
    t->loader.num_blocks = t->count;
}

}  // namespace

quorl_warm_tier_t *quorl_warm_create(uint32_t max_blocks, uint32_t max_mb,
                                     const quorl_column_desc_t *cols, uint32_t num_cols,
                                     double epsilon) {
    if (!cols || num_cols == 0 || num_cols > QUORL_MAX_COLS) return nullptr;
    auto *t = static_cast<quorl_warm_tier_t *>(quorl_calloc(1, sizeof(quorl_warm_tier_t)));
    if (!t) return nullptr;
    t->capacity = max_blocks ? max_blocks : QUORL_WARM_DEFAULT_BLOCKS;
    t->slots =
        static_cast<quorl_warm_slot_t *>(quorl_calloc(t->capacity, sizeof(quorl_warm_slot_t)));
    if (!t->slots) {
        quorl_free(t);
        return nullptr;
    }
    t->byte_budget = uint64_t(max_mb ? max_mb : QUORL_WARM_DEFAULT_MB) << 20;
    std::memcpy(t->columns, cols, sizeof(quorl_column_desc_t) * num_cols);
    t->num_cols = num_cols;
    t->epsilon = epsilon;

    quorl_block_loader_t &L = t->loader;
    L.ctx = t;
    L.num_cols = num_cols;
    L.epsilon = epsilon;
    L.columns = t->columns;
    L.get_ref = warm_get_ref;
    L.load = warm_load;
    L.release = warm_release;
    L.get_stats = warm_get_stats;
    // Queries read the merged source's bounds; these keep the loader whole
    // for anyone who queries the tier alone, by the rule of every source, and
    // follow the blocks it holds (quorl_warm_insert_owned).
    quorl_loader_set_bounds(&L, epsilon);
    return t;
}

void quorl_warm_free(quorl_warm_tier_t *t) noexcept {
    if (!t) return;
    for (uint32_t i = 0; i < t->count; ++i) quorl_free(slot_at(t, i).bytes);
    quorl_free(t->slots);
    quorl_free(t);
}

quorl_status_t quorl_warm_insert_owned(quorl_warm_tier_t *t, quorl_buf<uint8_t> *bytes,
                                       uint32_t size, const quorl_block_ref_t *ref,
                                       const quorl_block_stats_t *stats) {
    if (!t || !bytes || !*bytes || !ref) return QUORL_ERR_PARAM;
    // bytes_held stays below budget + 2^32 and the budget below 2^52: no wrap.
    while (!(t->count < t->capacity && (t->bytes_held + size <= t->byte_budget || t->count == 0)))
        evict_oldest(t);
    quorl_warm_slot_t &s = slot_at(t, t->count);
    s.bytes = bytes->release();
    s.size = size;
    s.ref = *ref;
    s.has_stats = stats != nullptr;
    if (stats) std::memcpy(s.stats, stats, sizeof(quorl_block_stats_t) * t->num_cols);
    t->bytes_held += size;
    t->count += 1;
    t->loader.total_rows += ref->rows;
    t->loader.num_blocks = t->count;
    quorl_loader_set_bounds(&t->loader, t->epsilon);
    return QUORL_OK;
}

quorl_status_t quorl_warm_insert(quorl_warm_tier_t *t, const uint8_t *bytes, uint32_t size,
                                 const quorl_block_ref_t *ref, const quorl_block_stats_t *stats) {
    if (!t || !bytes || !ref) return QUORL_ERR_PARAM;
    // The copy is made before anything is evicted, so a failed allocation
    // leaves the tier exactly as it was.
    quorl_buf<uint8_t> copy = quorl_alloc_array<uint8_t>(size);
    if (!copy) return QUORL_ERR_MEMORY;
    if (size) std::memcpy(copy.get(), bytes, size);
    return quorl_warm_insert_owned(t, &copy, size, ref, stats);
}
