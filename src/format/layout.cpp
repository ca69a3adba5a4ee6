// Writing the file layout: header, block frames with their CRC-32C, and the
// block index with its trailer. Everything goes through one sink channel, front
// to back; every operation stops at the first failed channel call.
#include <cstring>

#include "codec/registry.h"
#include "format/format.h"

namespace {

// Evaluates expr once and returns its status from the enclosing function on anything but QUORL_OK.
// The do/while(0) makes it a single statement, so it stays correct after an unbraced if, as where
// the aux bytes and the index CRC are written.
#define TRY(expr)                        \
    do {                                 \
        quorl_status_t st_ = (expr);     \
        if (st_ != QUORL_OK) return st_; \
    } while (0)

// Caps a column name at 63 bytes, so its length fits the one byte written before the name, and a
// name with no terminator in its first 63 bytes is cut there.
size_t name_len(const char *name) { return strnlen(name, 63); }

}  // namespace

// Writes the fixed header, then for each column a length byte, the name, a type byte, a codec byte
// and the column epsilon, then the time kind when the header is timed. The version field follows
// forms: coded gives QUORL_VERSION_COMPACT_CODED, any other non-plain form gives
// QUORL_VERSION_COMPACT, and plain gives QUORL_VERSION.
quorl_status_t quorl_write_header(quorl_io_t *sink, const quorl_column_desc_t *cols,
                                  uint32_t num_cols, double epsilon, uint64_t exact_mask,
                                  quorl_forms forms, const quorl_time_kind_t *time) {
    // The initializer zeroes every byte after the magic and its 0, so a field not stored below,
    // such as the flags word of a plain header, stays zero.
    uint8_t fixed[QUORL_HEADER_FIXED] = {'Q', 'U', 'O', 'R', 'L', 0};
    const bool compact = forms != quorl_forms::plain;
    store_u16_le(fixed + 6, forms == quorl_forms::coded ? QUORL_VERSION_COMPACT_CODED
                            : compact                   ? QUORL_VERSION_COMPACT
                                                        : QUORL_VERSION);
    store_u16_le(fixed + 8, static_cast<uint16_t>(num_cols));
    // Only non-plain headers can be timed, and only for a time kind with a nonzero unit; a plain
    // header leaves time out even when one is set.
    const bool timed = compact && time && time->unit != 0;
    if (compact) store_u32_le(fixed + 10, QUORL_FLAG_INDEX_CRC | (timed ? QUORL_FLAG_TIME : 0));
    store_f64_le(fixed + 22, epsilon);
    TRY(quorl_put_bytes(sink, fixed, sizeof fixed));
    for (uint32_t i = 0; i < num_cols; ++i) {
        size_t len = name_len(cols[i].name);
        TRY(quorl_put_u8(sink, static_cast<uint8_t>(len)));
        TRY(quorl_put_bytes(sink, cols[i].name, len));
        TRY(quorl_put_u8(sink, static_cast<uint8_t>(cols[i].type)));
        // Codec byte: nothing is chosen when the header is written; an exact
        // column carries its mark here, where no query looks for a codec.
        TRY(quorl_put_u8(sink, (exact_mask >> i) & 1 ? QUORL_DESC_EXACT : 0));
        TRY(quorl_put_f64(sink, cols[i].epsilon));
    }
    if (timed) {
        TRY(quorl_put_u8(sink, time->unit));
        TRY(quorl_put_u8(sink, time->zone_len));
        TRY(quorl_put_bytes(sink, time->zone, time->zone_len));
    }
    return QUORL_OK;
}

// Accepts a unit up to QUORL_TIME_UNIT_MAX and a zone of at most QUORL_TIME_ZONE_MAX printable
// ASCII bytes (0x20 to 0x7e), and the zone only for units of 2 or more: unit 1 with a three-letter
// zone is rejected.
bool quorl_time_kind_valid(const quorl_time_kind_t &t) {
    if (t.unit > QUORL_TIME_UNIT_MAX || t.zone_len > QUORL_TIME_ZONE_MAX) return false;
    if (t.zone_len != 0 && t.unit < 2) return false;  // a zone is for instants
    for (uint8_t i = 0; i < t.zone_len; ++i)
        if (t.zone[i] < 0x20 || t.zone[i] > 0x7e) return false;
    return true;
}

// Builds a time kind from a unit and an optional zone string, where a null zone counts as empty.
// The kind is zeroed first, so a rejection at the unit and length check leaves unit 0, which the
// header treats as untimed.
bool quorl_time_kind_of(uint32_t unit, const char *zone, quorl_time_kind_t *out) {
    *out = quorl_time_kind_t{};
    const size_t len = zone ? strnlen(zone, QUORL_TIME_ZONE_MAX + 1) : 0;
    if (unit > QUORL_TIME_UNIT_MAX || len > QUORL_TIME_ZONE_MAX) return false;
    out->unit = static_cast<uint8_t>(unit);
    out->zone_len = static_cast<uint8_t>(len);
    if (len) std::memcpy(out->zone, zone, len);
    return quorl_time_kind_valid(*out);
}

namespace {

// Whether a column's statistics header can be left to the index: its codec
// writes one, and its sum, min, max and count are the index statistics' bit
// for bit (nonzero fits the short field). Otherwise the entry keeps it whole.
bool header_in_index(uint8_t codec, bytes_view payload, const quorl_block_stats_t &stats) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(codec);
    quorl_value_stats_t h;
    if (!ops || !ops->stats_header || codec > QUORL_TAG_CODEC ||
        !quorl_value_stats_load(payload, &h))
        return false;
    // A nonzero segment count, or a nonzero count above 65535, keeps the whole header, since the
    // short form stores that count in 16 bits.
    return same_bits(h.sum, stats.sum) && same_bits(h.min, stats.min) &&
           same_bits(h.max, stats.max) && h.count == stats.count && stats.segments == 0 &&
           h.nonzero <= UINT16_MAX;
}
bool header_in_index(const quorl_pending_column_t &col) {
    return header_in_index(col.codec, bytes_view(col.payload, col.payload_len), col.stats);
}

// Counts the bytes quorl_varint_encode takes for v by encoding into scratch. A value past 32 bits,
// which that encoder cannot take, is counted as QUORL_VARINT_MAX.
size_t varint_bytes(uint64_t v) {
    uint8_t b[QUORL_VARINT_MAX];
    return v <= UINT32_MAX ? quorl_varint_encode(b, uint32_t(v)) : QUORL_VARINT_MAX;
}

// One column entry in the coded layout's framing (format.h).
quorl_status_t put_coded_entry(quorl_io_t *sink, const quorl_pending_column_t &col) {
    // The codec shares the tag byte with QUORL_TAG_AUX and QUORL_TAG_SHORT, so a larger codec is
    // refused before any byte is written.
    if (col.codec > QUORL_TAG_CODEC) return QUORL_ERR_PARAM;
    const bool shortened = header_in_index(col);
    uint8_t head[1 + QUORL_VARINT_MAX + QUORL_SHORT_STATS];
    const uint8_t *rest = col.payload;
    uint32_t rest_len = col.payload_len;
    head[0] = col.codec | (col.aux_len ? QUORL_TAG_AUX : 0) | (shortened ? QUORL_TAG_SHORT : 0);
    size_t n = 1;
    // A shortened entry drops the full statistics header and keeps only the sum of squares (f64)
    // and the nonzero count (u16). Its length varint counts those short bytes plus the rest, so a
    // 100-byte payload gets 100 - QUORL_STATS_HEADER_SIZE + QUORL_SHORT_STATS.
    if (shortened) {
        rest += QUORL_STATS_HEADER_SIZE;
        rest_len -= QUORL_STATS_HEADER_SIZE;
        n += quorl_varint_encode(head + n, uint32_t(rest_len + QUORL_SHORT_STATS));
        quorl_value_stats_t h{};  // the header header_in_index found whole
        quorl_value_stats_load(bytes_view(col.payload, col.payload_len), &h);
        store_f64_le(head + n, h.sum_sq);
        // header_in_index shortens only when nonzero is at most UINT16_MAX, so this cast loses
        // nothing.
        store_u16_le(head + n + 8, static_cast<uint16_t>(h.nonzero));
        n += QUORL_SHORT_STATS;
    } else {
        n += quorl_varint_encode(head + n, rest_len);
    }
    TRY(quorl_put_bytes(sink, head, n));
    if (rest_len) TRY(quorl_put_bytes(sink, rest, rest_len));
    if (col.aux_len) {
        uint8_t a[QUORL_VARINT_MAX];
        TRY(quorl_put_bytes(sink, a, quorl_varint_encode(a, col.aux_len)));
        TRY(quorl_put_bytes(sink, col.aux, col.aux_len));
    }
    return QUORL_OK;
}

}  // namespace

// Predicts the size of a coded entry: the tag byte, the length varint, the payload less any cut
// header, and the aux varint and bytes when there is aux. With no aux and a kept header, a P-byte
// payload takes 1 + varint_bytes(P) + P.
uint64_t quorl_coded_entry_bytes(uint8_t codec, bytes_view payload, uint64_t aux_len,
                                 const quorl_block_stats_t &stats) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(codec);
    const bool shortened =
        payload.size() >= QUORL_STATS_HEADER_SIZE && ops && ops->stats_header &&
        (stats.segments == QUORL_STATS_FROM_ROWS || header_in_index(codec, payload, stats));
    const uint64_t p =
        payload.size() - (shortened ? QUORL_STATS_HEADER_SIZE - QUORL_SHORT_STATS : 0);
    return 1 + varint_bytes(p) + p + (aux_len ? varint_bytes(aux_len) + aux_len : 0);
}

// Appends one block frame, then records it in the index. The frame is the fixed head, the
// timestamp section and each column entry, all under the running CRC-32C, with the CRC itself
// after them. The index gains the block only once every byte is out. After a failed write,
// num_blocks is unchanged even though part of the frame may be in the sink.
quorl_status_t quorl_write_block(quorl_io_t *sink, quorl_index_t *index, uint32_t num_cols,
                                 const quorl_pending_block_t *b) {
    if (index->num_blocks >= QUORL_MAX_BLOCKS) return QUORL_ERR_MEMORY;
    // Room for the new ref and its statistics is made before the first byte is written, so a frame
    // that is fully written can always be recorded.
    TRY(quorl_index_reserve(index, num_cols, index->num_blocks + 1));
    const uint64_t start = sink->pos;
    quorl_crc_reset(sink);
    sink->crc_on = 1;
    // The fixed part in one write; the running CRC covers it like every later byte.
    uint8_t fixed[QUORL_BLOCK_FIXED];
    quorl_block_head_encode(fixed, {b->rows, b->ts_first, b->ts_last, b->ts_section_len});
    quorl_status_t st = quorl_put_bytes(sink, fixed, sizeof fixed);
    if (st == QUORL_OK) st = quorl_put_bytes(sink, b->ts_section, b->ts_section_len);
    for (uint32_t c = 0; c < num_cols && st == QUORL_OK; ++c) {
        const quorl_pending_column_t &col = b->cols[c];
        if (b->coded) {
            st = put_coded_entry(sink, col);
            continue;
        }
        uint8_t head[QUORL_COLUMN_HEAD];
        head[0] = col.codec;
        store_u32_le(head + 1, col.payload_len);
        st = quorl_put_bytes(sink, head, QUORL_COLUMN_HEAD);
        if (st == QUORL_OK && col.payload_len)
            st = quorl_put_bytes(sink, col.payload, col.payload_len);
        if (st == QUORL_OK) st = quorl_put_u32(sink, col.aux_len);
        if (st == QUORL_OK && col.aux_len) st = quorl_put_bytes(sink, col.aux, col.aux_len);
    }
    // The CRC stops before the status check, so a failed frame does not leave it running for later
    // writes. It also stops before the CRC word, which it must not cover.
    sink->crc_on = 0;
    if (st != QUORL_OK) return st;
    TRY(quorl_put_u32(sink, quorl_crc_finish(sink)));

    uint32_t j = index->num_blocks;
    quorl_block_ref_t &ref = index->refs[j];
    ref.offset = start;
    ref.size = static_cast<uint32_t>(sink->pos - start);
    ref.rows = b->rows;
    ref.ts_min = b->ts_first;
    ref.ts_max = b->ts_last;
    // compact lives in memory only. The index entry does not store it, and decoding an entry sets
    // it false.
    ref.compact = b->compact;
    for (uint32_t c = 0; c < num_cols; ++c) index->stats[j][c] = b->cols[c].stats;
    index->num_blocks = j + 1;
    return QUORL_OK;
}

// Writes one entry per held block, then the CRC-32C of the entry bytes when crc is set, then the
// trailer holding the offset where the entries begin. A reader finds the index through the
// trailer. With no blocks, only the CRC and the trailer are written.
quorl_status_t quorl_write_index(quorl_io_t *sink, const quorl_index_t *index, uint32_t num_cols,
                                 bool crc) {
    if (num_cols > QUORL_MAX_COLS) return QUORL_ERR_PARAM;
    const uint64_t at = sink->pos;
    sink->crc_on = 0;
    // One entry is built whole, then written.
    uint8_t entry[QUORL_INDEX_ENTRY_MAX];
    const size_t len = quorl_index_entry_size(num_cols);
    uint32_t sum = 0;
    for (uint32_t j = 0; j < index->num_blocks; ++j) {
        quorl_index_entry_encode(entry, index->refs[j], index->stats[j], num_cols);
        TRY(quorl_put_bytes(sink, entry, len));
        sum = quorl_crc32c_update(sum, entry, len);
    }
    if (crc) TRY(quorl_put_u32(sink, sum));
    uint8_t trailer[QUORL_TRAILER_SIZE];
    quorl_trailer_encode(trailer, at);
    return quorl_put_bytes(sink, trailer, sizeof trailer);
}

// Makes room for blocks refs and their per-column statistics, kept as one flat array of capacity ×
// num_cols. Capacity doubles from its current value, or from 8, until it holds blocks, capped at
// QUORL_MAX_BLOCKS: a capacity of 8 asked for 9 becomes 16. Held blocks are copied before the old
// arrays are freed, and on a failed allocation the old arrays stay in place.
quorl_status_t quorl_index_reserve(quorl_index_t *index, uint32_t num_cols, uint32_t blocks) {
    if (num_cols == 0 || num_cols > QUORL_MAX_COLS || blocks > QUORL_MAX_BLOCKS)
        return QUORL_ERR_PARAM;
    // Only an empty index may take a new column count. Its old arrays are dropped because their
    // row width no longer matches.
    if (index->num_blocks == 0 && index->stats.cols != num_cols) {
        quorl_index_free(index);
        index->stats.cols = num_cols;
    }
    if (index->stats.cols != num_cols) return QUORL_ERR_PARAM;  // columns of held blocks
    if (blocks <= index->capacity && index->refs) return QUORL_OK;
    uint32_t cap = index->capacity ? index->capacity : 8;
    while (cap < blocks) cap *= 2;
    if (cap > QUORL_MAX_BLOCKS) cap = QUORL_MAX_BLOCKS;
    quorl_buf<quorl_block_ref_t> refs = quorl_alloc_array<quorl_block_ref_t>(cap);
    quorl_buf<quorl_block_stats_t> stats =
        quorl_alloc_array<quorl_block_stats_t>(size_t(cap) * num_cols);
    if (!refs || !stats) return QUORL_ERR_MEMORY;
    if (index->num_blocks) {
        std::memcpy(refs.get(), index->refs, sizeof(quorl_block_ref_t) * index->num_blocks);
        std::memcpy(stats.get(), index->stats.data,
                    sizeof(quorl_block_stats_t) * index->num_blocks * num_cols);
    }
    quorl_free(index->refs);
    quorl_free(index->stats.data);
    index->refs = refs.release();
    index->stats.data = stats.release();
    index->capacity = cap;
    return QUORL_OK;
}

// Once both arrays are freed, the index is zero-initialized, so num_blocks, capacity and the
// column count are 0 and quorl_index_reserve can start it afresh.
void quorl_index_free(quorl_index_t *index) noexcept {
    quorl_free(index->refs);
    quorl_free(index->stats.data);
    *index = quorl_index_t{};
}
