// The records of the file layout, each encoded and decoded in one place: the
// fixed part of a block frame, a timestamp mark and a timestamp section's
// head, the block index entry and the trailer. The
// column entries of a block are walked by quorl_column_walk (format.h).
#include <cmath>
#include <utility>

#include "codec/registry.h"
#include "format/format.h"

// The first 4 bytes are written as zero. Rows go at 4, the first and last timestamps at 8 and 16,
// and the timestamp section length at 24.
void quorl_block_head_encode(uint8_t *out, const quorl_block_head_t &h) {
    store_u32_le(out, 0);
    store_u32_le(out + 4, h.rows);
    store_i64_le(out + 8, h.ts_first);
    store_i64_le(out + 16, h.ts_last);
    store_u32_le(out + 24, h.ts_section_len);
}

// Reads back the same offsets. Bytes 0 to 3 are not read.
quorl_block_head_t quorl_block_head_decode(const uint8_t *in) {
    return quorl_block_head_t{load_u32_le(in + 4), load_i64_le(in + 8), load_i64_le(in + 16),
                              load_u32_le(in + 24)};
}

// An index entry is the ref (offset, size, rows, ts_min, ts_max) and then, from QUORL_REF_SIZE on,
// one QUORL_STATS_SIZE record per column holding min, max, sum, count and segments. The ref's
// compact flag is not stored.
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

// stats must hold num_cols records. compact is set false because the entry does not carry it.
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

// A mark is the timestamp, its row, and the byte offset of that row within the delta stream.
void quorl_ts_mark_encode(uint8_t *out, const quorl_ts_mark_t &m) {
    store_i64_le(out, m.ts);
    store_u32_le(out + 8, m.row);
    store_u32_le(out + 12, m.offset);
}

quorl_ts_mark_t quorl_ts_mark_decode(const uint8_t *in) {
    return quorl_ts_mark_t{load_i64_le(in), load_u32_le(in + 8), load_u32_le(in + 12)};
}

// Reserves the whole section in one arena block: the fixed part, m marks and stream_len bytes. It
// writes the mark count as 16 bits, the marks and the stream length, publishes the section, and
// returns where the caller copies the stream bytes. It returns null when the arena is full.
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

size_t quorl_varint_encode(uint8_t *out, uint32_t v) {
    return varint_put(out, QUORL_VARINT_MAX, v);
}

// Returns the bytes consumed, or 0 when the varint is malformed, exceeds 32 bits, or is not in its
// shortest form.
size_t quorl_varint_decode(const uint8_t *in, size_t n, uint32_t *v) {
    size_t pos = 0;
    uint64_t x = 0;
    if (!varint_get(in, n, &pos, &x, int(QUORL_VARINT_MAX)) || x > UINT32_MAX) return 0;
    // The shortest form only: a last byte of 0 after others adds nothing.
    if (pos > 1 && in[pos - 1] == 0) return 0;
    *v = static_cast<uint32_t>(x);
    return pos;
}

// Turns a block frame with coded entries into one with plain entries. A first pass walks the
// entries, checks the short statistics and sums the new size. A second pass copies the fixed head
// and timestamp section, then writes each entry as a codec byte and 32-bit length, with a rebuilt
// full statistics header where it was cut, then the 32-bit aux length and aux bytes. It ends with
// a new CRC, or zero when crc is false. Bit k of short_mask marks each shortened column.
quorl_status_t quorl_block_expand(const uint8_t *b, uint64_t size, uint32_t num_cols,
                                  const quorl_block_stats_t *stats, quorl_buf<uint8_t> *out,
                                  uint64_t *out_size, uint64_t *short_mask, bool crc) {
    if (size < QUORL_BLOCK_FIXED + QUORL_CRC_SIZE || num_cols > QUORL_MAX_COLS)
        return QUORL_ERR_FORMAT;
    const quorl_block_head_t head = quorl_block_head_decode(b);
    const uint64_t limit = size - QUORL_CRC_SIZE;
    const uint64_t columns_at = QUORL_BLOCK_FIXED + uint64_t(head.ts_section_len);
    if (columns_at > limit) return QUORL_ERR_FORMAT;
    // First the entries' checks and the new size, then the bytes.
    quorl_column_entry_t entries[QUORL_MAX_COLS];
    uint64_t total = columns_at + QUORL_CRC_SIZE, end = columns_at, mask = 0;
    const quorl_status_t st = quorl_column_walk_held(
        b, columns_at, limit, num_cols,
        [&](uint32_t k, const quorl_column_entry_t &e) {
            if (e.short_stats) {
                const quorl_codec_ops_t *ops = quorl_codec_ops(e.codec);
                if (!ops || !ops->stats_header) return QUORL_ERR_FORMAT;
                // A nonzero count above the block's rows cannot be right, so the frame is
                // rejected.
                if (load_u16_le(b + e.payload_at + 8) > head.rows) return QUORL_ERR_FORMAT;
                // The rebuilt header's count is the index's: every row of the block.
                if (stats && stats[k].count != head.rows) return QUORL_ERR_FORMAT;
                mask |= uint64_t(1) << k;
            }
            // A shortened entry regrows by the full header minus the short bytes it kept.
            const uint64_t payload =
                e.payload_len + (e.short_stats ? QUORL_STATS_HEADER_SIZE - QUORL_SHORT_STATS : 0);
            total += QUORL_COLUMN_HEAD + payload + QUORL_AUX_HEAD + e.aux_len;
            entries[k] = e;
            end = e.end;
            return QUORL_OK;
        },
        true);
    if (st != QUORL_OK) return st;
    // The entries must end exactly at the CRC, and the new frame must fit the 32-bit size an index
    // ref holds.
    if (end != limit || total > UINT32_MAX) return QUORL_ERR_FORMAT;
    quorl_buf<uint8_t> buf = quorl_alloc_array<uint8_t>(total);
    if (!buf) return QUORL_ERR_MEMORY;
    uint8_t *p = buf.get();
    std::memcpy(p, b, columns_at);
    p += columns_at;
    for (uint32_t k = 0; k < num_cols; ++k) {
        const quorl_column_entry_t &e = entries[k];
        const uint8_t *payload = b + e.payload_at;
        uint64_t len = e.payload_len;
        *p = e.codec;
        if (e.short_stats) {
            quorl_value_stats_t h{};
            // With index statistics, the rebuilt header takes their sum, min, max and count.
            // Without them, only count is known (every row) and the other fields stay zero.
            if (stats) {
                h.sum = stats[k].sum, h.min = stats[k].min, h.max = stats[k].max;
                h.count = stats[k].count;
            } else {
                h.count = head.rows;
            }
            const bool from_rows = stats && stats[k].segments == QUORL_STATS_FROM_ROWS;
            // Statistics marked QUORL_STATS_FROM_ROWS get a NaN sum of squares instead of the
            // stored one.
            h.sum_sq = from_rows ? NAN : load_f64_le(payload);
            h.nonzero = load_u16_le(payload + 8);
            payload += QUORL_SHORT_STATS;
            len -= QUORL_SHORT_STATS;
            store_u32_le(p + 1, uint32_t(len + QUORL_STATS_HEADER_SIZE));
            quorl_value_stats_store(p + QUORL_COLUMN_HEAD, h);
            p += QUORL_COLUMN_HEAD + QUORL_STATS_HEADER_SIZE;
        } else {
            store_u32_le(p + 1, uint32_t(len));
            p += QUORL_COLUMN_HEAD;
        }
        if (len) std::memcpy(p, payload, len);
        p += len;
        store_u32_le(p, uint32_t(e.aux_len));
        p += QUORL_AUX_HEAD;
        if (e.aux_len) std::memcpy(p, b + e.aux_at, e.aux_len);
        p += e.aux_len;
    }
    // The CRC covers every byte of the new frame except its own last 4.
    store_u32_le(p, crc ? quorl_crc32c_update(0, buf.get(), total - QUORL_CRC_SIZE) : 0);
    *out = std::move(buf);
    *out_size = total;
    if (short_mask) *short_mask = mask;
    return QUORL_OK;
}
