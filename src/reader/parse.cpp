// The parse of a file's header, trailer and block index over a source channel.
//
// The rules are applied in file order and the first broken one ends the parse:
// length >= 72; the 64-byte fixed header readable; magic "QUORL" (byte 5 not
// examined); version byte 1..3 (byte 7 ignored); 1..64 columns; every name at
// most 63 bytes; trailer readable; index offset X between the header's end and
// length - 8 (X equal to length - 8 is an empty index); length - 8 - X a whole
// number of entries, at most 512, each read whole; then the entries must
// describe the blocks as the writer lays them out (quorl_index_check).
//
// An index that breaks these rules is most often no index at all: a writer
// that died before its close leaves its blocks and no index, and the file's
// last 8 bytes then point anywhere. Its answers would be drawn from whatever
// bytes lie there, so the file is refused and the reason points to recovery.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "reader/reader.h"

namespace {

constexpr uint64_t MIN_FILE = QUORL_HEADER_FIXED + QUORL_TRAILER_SIZE;

// Notes which rule the parse found broken, for the message of the public call.
quorl_status_t broken(quorl_status_t st, const char *why) {
    if (st != QUORL_OK) quorl_error_detail("%s (%s)", why, quorl_status_str(st));
    return st;
}

// A broken index rule: said with what may have caused it and the way out.
quorl_status_t no_index(const char *why, uint64_t block = UINT64_MAX) {
    constexpr const char *hint =
        "the file was not closed by its writer or is damaged; quorl recover may "
        "restore its blocks";
    if (block == UINT64_MAX)
        quorl_error_detail("%s: %s (%s)", why, hint, quorl_status_str(QUORL_ERR_FORMAT));
    else
        quorl_error_detail("block %llu %s: %s (%s)", (unsigned long long)block, why, hint,
                           quorl_status_str(QUORL_ERR_FORMAT));
    return QUORL_ERR_FORMAT;
}

quorl_status_t read_descriptor(quorl_io_t *src, uint8_t version, quorl_column_desc_t *col,
                               uint64_t *bytes) {
    uint8_t len, type, codec;
    if (auto st = quorl_get_u8(src, &len)) return st;
    if (len > 63) return QUORL_ERR_FORMAT;
    if (auto st = quorl_get_bytes(src, col->name, len)) return st;
    col->name[len] = '\0';
    if (auto st = quorl_get_u8(src, &type)) return st;
    if (auto st = quorl_get_u8(src, &codec)) return st;
    *bytes = 3 + uint64_t(len) + (version >= 3 ? 8 : 0);
    col->type = type;
    col->codec = codec;
    col->epsilon = 0.0;
    if (version >= 3) return quorl_get_f64(src, &col->epsilon);
    return QUORL_OK;
}

// One index entry (num_cols <= 64) is read in one call, then decoded.
quorl_status_t read_entry(quorl_io_t *src, uint32_t num_cols, quorl_block_ref_t *ref,
                          quorl_block_stats_t *stats, uint32_t *crc) {
    uint8_t buf[QUORL_INDEX_ENTRY_MAX];
    const size_t len = quorl_index_entry_size(num_cols);
    if (auto st = quorl_get_bytes(src, buf, len)) return st;
    *crc = quorl_crc32c_update(*crc, buf, len);
    quorl_index_entry_decode(buf, num_cols, ref, stats);
    return QUORL_OK;
}

}  // namespace

quorl_status_t quorl_parse_header(quorl_file_index_t *rec, quorl_read_fn read, quorl_seek_fn seek,
                                  void *ctx, uint64_t file_length, uint64_t *header_len) {
    if (!rec || !read || !seek) return QUORL_ERR_PARAM;
    quorl_file_index_free(rec);
    quorl_error_detail_clear();
    if (file_length < MIN_FILE)
        return broken(QUORL_ERR_FORMAT, "shorter than a header and a trailer");
    rec->read = read;
    rec->seek = seek;
    rec->ctx = ctx;
    rec->file_length = file_length;
    quorl_io_t src{};
    src.read = read;
    src.seek = seek;
    src.ctx = ctx;

    uint8_t h[QUORL_HEADER_FIXED];
    if (auto st = seek(0, 0, ctx)) return broken(st, "cannot read the header");
    if (auto st = quorl_get_bytes(&src, h, sizeof h)) return broken(st, "cannot read the header");
    if (std::memcmp(h, "QUORL", 5) != 0) return broken(QUORL_ERR_FORMAT, "not a quorl file");
    rec->version = h[6];
    rec->coded = rec->version == QUORL_VERSION_COMPACT_CODED;
    rec->compact = rec->version == QUORL_VERSION_COMPACT || rec->coded;
    rec->index_crc = rec->compact && (load_u32_le(h + 10) & QUORL_FLAG_INDEX_CRC);
    if (rec->compact) rec->version = QUORL_VERSION;
    if (rec->version < 1 || rec->version > 3)
        return broken(QUORL_ERR_VERSION, "format version outside 1..3");
    rec->num_cols = load_u16_le(h + 8);
    // Only 64 columns of descriptors and statistics can be held, and a file
    // without columns has no rows to describe.
    if (rec->num_cols == 0 || rec->num_cols > QUORL_MAX_COLS)
        return broken(QUORL_ERR_FORMAT, "column count outside 1..64");
    rec->epsilon = load_f64_le(h + 22);
    rec->ts_min = load_i64_le(h + 30);
    rec->ts_max = load_i64_le(h + 38);
    uint64_t at = QUORL_HEADER_FIXED;
    for (uint32_t i = 0; i < rec->num_cols; ++i) {
        uint64_t bytes = 0;
        if (auto st = read_descriptor(&src, rec->version, &rec->columns[i], &bytes))
            return broken(st, "a column descriptor is malformed or cut short");
        at += bytes;
    }
    rec->time = quorl_time_kind_t{};
    if (rec->compact && (load_u32_le(h + 10) & QUORL_FLAG_TIME)) {
        uint8_t head[2];
        if (auto st = quorl_get_bytes(&src, head, sizeof head))
            return broken(st, "the time record is cut short");
        rec->time.unit = head[0];
        rec->time.zone_len = head[1];
        if (head[1] > QUORL_TIME_ZONE_MAX)
            return broken(QUORL_ERR_FORMAT, "the time record's zone is too long");
        if (auto st = quorl_get_bytes(&src, reinterpret_cast<uint8_t *>(rec->time.zone), head[1]))
            return broken(st, "the time record is cut short");
        if (rec->time.unit == 0 || !quorl_time_kind_valid(rec->time))
            return broken(QUORL_ERR_FORMAT, "the time record is malformed");
        at += 2 + uint64_t(head[1]);
    }
    if (header_len) *header_len = at;
    return QUORL_OK;
}

quorl_status_t quorl_parse_file(quorl_file_index_t *rec, quorl_read_fn read, quorl_seek_fn seek,
                                void *ctx, uint64_t file_length) {
    uint64_t header_len = 0;
    if (auto st = quorl_parse_header(rec, read, seek, ctx, file_length, &header_len)) return st;
    quorl_io_t src{};
    src.read = read;
    src.seek = seek;
    src.ctx = ctx;

    // The trailer and the index end the file: file_length >= MIN_FILE.
    const uint64_t trailer_at = file_length - QUORL_TRAILER_SIZE;
    uint8_t trailer[QUORL_TRAILER_SIZE];
    if (auto st = seek(trailer_at, 0, ctx)) return broken(st, "cannot read the trailer");
    if (auto st = quorl_get_bytes(&src, trailer, sizeof trailer))
        return broken(st, "cannot read the trailer");
    const uint64_t index_at = quorl_trailer_decode(trailer);
    if (index_at > trailer_at) return no_index("index offset past the end");
    if (index_at < header_len) return no_index("index offset inside the header");

    const uint64_t entry = quorl_index_entry_size(rec->num_cols);
    const uint64_t crc_len = rec->index_crc ? QUORL_CRC_SIZE : 0;
    if (trailer_at - index_at < crc_len)
        return no_index("the block index does not end where the trailer begins");
    const uint64_t room = trailer_at - index_at - crc_len;
    if (room % entry != 0 || room / entry > QUORL_MAX_BLOCKS)
        return no_index("the block index does not end where the trailer begins");
    if (auto st = seek(index_at, 0, ctx)) return broken(st, "cannot read the block index");
    const uint64_t n = room / entry;
    quorl_buf<quorl_block_ref_t> refs = quorl_alloc_array<quorl_block_ref_t>(n);
    quorl_buf<quorl_block_stats_t> stats =
        quorl_alloc_array<quorl_block_stats_t>(n * rec->num_cols);
    if (!refs || !stats) return QUORL_ERR_MEMORY;
    const quorl_stats_rows_t rows{stats.get(), rec->num_cols};
    uint32_t crc = 0;
    for (uint32_t j = 0; j < n; ++j)
        if (auto st = read_entry(&src, rec->num_cols, &refs[j], rows[j], &crc))
            return broken(st, "cannot read the block index");
    if (rec->index_crc) {
        uint32_t stored = 0;
        if (auto st = quorl_get_u32(&src, &stored))
            return broken(st, "cannot read the block index");
        if (stored != crc)
            return broken(QUORL_ERR_CORRUPT,
                          "the block index does not match its checksum (quorl recover rebuilds "
                          "it from the blocks)");
    }
    rec->num_blocks = static_cast<uint32_t>(n);
    rec->refs = refs.release();
    rec->stats = quorl_stats_rows_t{stats.release(), rec->num_cols};
    rec->header_len = header_len;
    rec->index_offset = index_at;
    if (auto st = quorl_index_check(rec)) {
        quorl_file_index_free(rec);
        return st;
    }

    rec->total_rows = 0;                        // the header's rows slot is never trusted
    if (rec->num_blocks == 0) return QUORL_OK;  // the header's timestamp slots stand
    rec->ts_min = rec->refs[0].ts_min;
    rec->ts_max = rec->refs[0].ts_max;
    for (uint32_t j = 0; j < rec->num_blocks; ++j) {
        quorl_block_ref_t &r = rec->refs[j];
        r.compact = rec->compact;
        rec->total_rows += r.rows;
        rec->ts_min = std::min(rec->ts_min, r.ts_min);
        rec->ts_max = std::max(rec->ts_max, r.ts_max);
    }
    return QUORL_OK;
}

quorl_status_t quorl_index_check(const quorl_file_index_t *rec) {
    uint64_t at = rec->header_len;
    for (uint32_t j = 0; j < rec->num_blocks; ++j) {
        const quorl_block_ref_t &r = rec->refs[j];
        // A writer whose sink failed in the middle of a block and cannot go
        // back writes the block again after the torn bytes: blocks may have
        // gaps between them, never overlap.
        if (r.offset < at)
            return no_index(j ? "starts before the block before it ends" : "starts in the header",
                            j);
        if (r.size < QUORL_BLOCK_FIXED + QUORL_CRC_SIZE)
            return no_index("is shorter than a block frame", j);
        if (r.offset > rec->index_offset || r.size > rec->index_offset - r.offset)
            return no_index("reaches into the block index", j);
        if (r.rows == 0 || r.rows > QUORL_BLOCK_ROWS)
            return no_index("holds no rows or more than 4096", j);
        for (uint32_t k = 0; k < rec->num_cols; ++k)
            if (rec->stats[j][k].count > r.rows || rec->stats[j][k].segments > r.rows)
                return no_index("has statistics over more rows than it holds", j);
        at = r.offset + r.size;
    }
    return QUORL_OK;
}

void quorl_file_unmap(quorl_file_index_t *rec) noexcept {
    if (rec->map) munmap(const_cast<uint8_t *>(rec->map), size_t(rec->file_length));
    rec->map = nullptr;
}

void quorl_file_index_free(quorl_file_index_t *rec) noexcept {
    quorl_file_unmap(rec);
    quorl_free(rec->refs);
    quorl_free(rec->stats.data);
    quorl_moments_cache_free(rec->moments);
    std::memset(static_cast<void *>(rec), 0, sizeof *rec);
}
