// The records of the file layout, each encoded and decoded in one place: the
// fixed part of a block frame, a timestamp mark and a timestamp section's
// head, the block index entry and the trailer. The
// column entries of a block are walked by quorl_column_walk (format.h).
#include "format/format.h"

void quorl_block_head_encode(uint8_t *out, const quorl_block_head_t &h) {
    store_u32_le(out, 0);
    store_u32_le(out + 4, h.rows);
    store_i64_le(out + 8, h.ts_first);
    store_i64_le(out + 16, h.ts_last);
    store_u32_le(out + 24, h.ts_section_len);
}

quorl_block_head_t quorl_block_head_decode(const uint8_t *in) {
    return quorl_block_head_t{load_u32_le(in + 4), load_i64_le(in + 8), load_i64_le(in + 16),
                              load_u32_le(in + 24)};
}

void quorl_index_entry_encode(uint8_t *out, const quorl_block_ref_t &ref,
                              const quorl_block_stats_t *stats, uint32_t num_cols) {
    store_u64_le(out, ref.offset);
    store_u32_le(out + 8, ref.size);
    store_u32_le(out + 12, ref.rows);
    store_i64_le(out + 16, ref.ts_min);
    store_i64_le(out + 24, ref.ts_max);
    uint8_t *p = out + QUORL_REF_SIZE;
    for (uint32_t c = 0; c < num_cols; ++c, p += QUORL_STATS_SIZE) {
        store_f64_le(p, stats[c].min);
        store_f64_le(p + 8, stats[c].max);
        store_f64_le(p + 16, stats[c].sum);
        store_u64_le(p + 24, stats[c].count);
        store_u32_le(p + 32, stats[c].segments);
    }
}

void quorl_index_entry_decode(const uint8_t *in, uint32_t num_cols, quorl_block_ref_t *ref,
                              quorl_block_stats_t *stats) {
    ref->offset = load_u64_le(in);
    ref->size = load_u32_le(in + 8);
    ref->rows = load_u32_le(in + 12);
    ref->ts_min = load_i64_le(in + 16);
    ref->ts_max = load_i64_le(in + 24);
    ref->compact = false;
    const uint8_t *p = in + QUORL_REF_SIZE;
    for (uint32_t c = 0; c < num_cols; ++c, p += QUORL_STATS_SIZE) {
        stats[c].min = load_f64_le(p);
        stats[c].max = load_f64_le(p + 8);
        stats[c].sum = load_f64_le(p + 16);
        stats[c].count = load_u64_le(p + 24);
        stats[c].segments = load_u32_le(p + 32);
    }
}

void quorl_ts_mark_encode(uint8_t *out, const quorl_ts_mark_t &m) {
    store_i64_le(out, m.ts);
    store_u32_le(out + 8, m.row);
    store_u32_le(out + 12, m.offset);
}

quorl_ts_mark_t quorl_ts_mark_decode(const uint8_t *in) {
    return quorl_ts_mark_t{load_i64_le(in), load_u32_le(in + 8), load_u32_le(in + 12)};
}

uint8_t *quorl_ts_section_head(quorl_arena_t *arena, const quorl_ts_mark_t *marks, uint32_t m,
                               uint32_t stream_len, const uint8_t **section,
                               uint32_t *section_len) {
    const size_t total = QUORL_TS_SECTION_FIXED + QUORL_MARK_SIZE * size_t(m) + stream_len;
    uint8_t *out = arena->reserve(total);
    if (!out) return nullptr;
    store_u16_le(out, static_cast<uint16_t>(m));
    uint8_t *p = out + 2;
    for (uint32_t k = 0; k < m; ++k, p += QUORL_MARK_SIZE) quorl_ts_mark_encode(p, marks[k]);
    store_u32_le(p, stream_len);
    *section = out;
    *section_len = static_cast<uint32_t>(total);
    return p + 4;
}

void quorl_trailer_encode(uint8_t *out, uint64_t index_offset) { store_u64_le(out, index_offset); }

uint64_t quorl_trailer_decode(const uint8_t *in) { return load_u64_le(in); }
