// Recovery of a file whose writer died before writing its index: the block
// frames after the header are walked one by one, each whole block (every
// length inside the file, its CRC-32C matching, its timestamps and columns
// decoding to its row count) is kept with statistics recomputed from its
// decoded values, and the walk stops at the first block that is not whole.
// The file is then cut after the last block kept and given an index and a
// trailer.
//
// Each column's statistics are the writer's where its payload opens with the
// statistics header (raw, decimal, quantised and packed payloads): the index
// rebuilt is then the one written. The dictionary's and the models' are
// recomputed from their rows as readers decode them (through the codec
// registry): exact for the dictionary, within the column's bound for the
// models.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "reader/reader.h"

namespace {

// A loader serving one block held in memory, so that block access can check
// and parse its frame.
struct one_block {
    const uint8_t *bytes;
    uint32_t size;
    quorl_block_ref_t ref;
};
quorl_status_t one_get_ref(void *ctx, uint32_t i, quorl_block_ref_t *out) {
    if (i != 0) return QUORL_ERR_NOTFOUND;
    *out = static_cast<one_block *>(ctx)->ref;
    return QUORL_OK;
}
quorl_status_t one_load(void *ctx, uint32_t i, const uint8_t **bytes, uint32_t *size) {
    if (i != 0) return QUORL_ERR_NOTFOUND;
    *bytes = static_cast<one_block *>(ctx)->bytes;
    *size = static_cast<one_block *>(ctx)->size;
    return QUORL_OK;
}
void one_release(void *, uint32_t, const uint8_t *) {}

// The block at `at`: its size when its lengths all lie inside the source,
// else 0. Reads its fixed part and each column entry's lengths through src.
quorl_status_t frame_size(quorl_io_t *src, uint64_t at, uint64_t length, uint32_t num_cols,
                          bool coded, uint64_t *size) {
    *size = 0;
    if (at > length || length - at < QUORL_BLOCK_FIXED + QUORL_CRC_SIZE) return QUORL_OK;
    uint8_t fixed[QUORL_BLOCK_FIXED];
    if (auto st = src->seek(at, 0, src->ctx)) return st;
    if (auto st = quorl_get_bytes(src, fixed, sizeof fixed)) return st;
    const quorl_block_head_t head = quorl_block_head_decode(fixed);
    if (head.rows == 0 || head.rows > QUORL_BLOCK_ROWS) return QUORL_OK;
    const auto get = [src, at](uint64_t from, uint8_t *out, size_t n) {
        if (auto st = src->seek(at + from, 0, src->ctx)) return st;
        return quorl_get_bytes(src, out, n);
    };
    uint64_t end = QUORL_BLOCK_FIXED + uint64_t(head.ts_section_len);
    const quorl_status_t st = quorl_column_walk(
        get, end, length - at - QUORL_CRC_SIZE, num_cols,
        [&end](uint32_t, const quorl_column_entry_t &e) {
            end = e.end;
            return QUORL_OK;
        },
        coded);
    if (st == QUORL_ERR_FORMAT) return QUORL_OK;
    if (st != QUORL_OK) return st;
    const uint64_t p = end + QUORL_CRC_SIZE;
    if (p > length - at || p > UINT32_MAX) return QUORL_OK;
    *size = p;
    return QUORL_OK;
}

// Where the walk stopped at `end` short of the file's end: a block whose
// lengths all lie inside the file but which failed its checks, followed by
// whole blocks, is damage inside what was written, not a tail the writer left
// unfinished; dropping it would drop the blocks after it too. QUORL_ERR_CORRUPT
// (with the reason) then, else QUORL_OK.
quorl_status_t damage_before_blocks(std::FILE *fp, uint64_t length, const quorl_file_index_t *f,
                                    uint64_t exact_mask, uint64_t end, const char *path) {
    quorl_io_t src{};
    src.read = quorl_file_read;
    src.seek = quorl_file_seek;
    src.ctx = fp;
    uint64_t size = 0;
    if (auto st = frame_size(&src, end, length, f->num_cols, f->coded, &size)) return st;
    if (size == 0 || end + size >= length) return QUORL_OK;
    quorl_index_t after{};
    quorl_index_guard hold(&after);
    uint64_t after_end = end + size;
    if (auto st =
            quorl_recover_walk(quorl_file_read, quorl_file_seek, fp, length, end + size,
                               f->num_cols, quorl_file_forms(f), &after, &after_end, exact_mask))
        return st;
    if (after.num_blocks == 0) return QUORL_OK;
    const uint64_t rows = quorl_index_rows(after);
    quorl_error_set(
        "recover %s: the block at offset %llu is damaged and %u whole blocks (%llu rows) follow "
        "it; recovering would drop them, so the file is left as it is",
        path, (unsigned long long)end, after.num_blocks, (unsigned long long)rows);
    return QUORL_ERR_CORRUPT;
}

}  // namespace

quorl_status_t quorl_block_rebuild(const uint8_t *b, uint32_t size, uint8_t version,
                                   uint32_t num_cols, uint64_t exact_mask, uint64_t offset,
                                   quorl_forms forms, quorl_block_ref_t *ref,
                                   quorl_block_stats_t *stats, quorl_rebuilt_column_t *cols,
                                   bool *ok) {
    *ok = false;
    if (size < QUORL_BLOCK_FIXED + QUORL_CRC_SIZE || !quorl_block_crc_ok(version, b, size))
        return QUORL_OK;
    const bool compact = forms != quorl_forms::plain;
    // A coded-layout block is read as the loader hands it out, its shortened
    // headers rebuilt without statistics: those come from its rows.
    quorl_buf<uint8_t> expanded;
    uint64_t short_mask = 0;
    const uint64_t stored_size = size;
    if (forms == quorl_forms::coded) {
        uint64_t n = 0;
        const quorl_status_t st =
            quorl_block_expand(b, size, num_cols, nullptr, &expanded, &n, &short_mask);
        if (st == QUORL_ERR_MEMORY) return st;
        if (st != QUORL_OK) return QUORL_OK;
        b = expanded.get();
        size = static_cast<uint32_t>(n);
    }
    const quorl_block_head_t head = quorl_block_head_decode(b);
    one_block one{b, size,
                  quorl_block_ref_t{offset, static_cast<uint32_t>(stored_size), head.rows,
                                    head.ts_first, head.ts_last, compact}};
    quorl_block_loader_t L{};
    L.ctx = &one;
    L.num_blocks = 1;
    L.num_cols = num_cols;
    L.get_ref = one_get_ref;
    L.load = one_load;
    L.release = one_release;
    quorl_block_loader_t *src = &L;
    quorl_block_view_t v{};
    quorl_block_guard hold(&v);
    if (quorl_block_access(&src, 0, &v) != QUORL_OK) return QUORL_OK;
    // The frame's own count sizes the scratch: a block holds 1..4096 rows
    // whatever its bytes say (a version-1 block is under no CRC).
    const uint32_t rows = one.ref.rows;
    if (rows == 0 || rows > QUORL_BLOCK_ROWS) return QUORL_OK;

    quorl_buf<int64_t> ts = quorl_alloc_array<int64_t>(rows);
    quorl_buf<double> values = quorl_alloc_array<double>(rows);
    if (!ts || !values) return QUORL_ERR_MEMORY;
    uint32_t written = 0;
    if (quorl_view_ts_decode(v, 0, rows - 1, ts.get(), &written) != QUORL_OK || written != rows ||
        ts[0] != one.ref.ts_min || ts[rows - 1] != one.ref.ts_max)
        return QUORL_OK;

    // A column that does not decode ends the walk as a malformed entry does.
    const auto column = [&](uint32_t c, const quorl_column_entry_t &e) {
        const bytes_view payload(b + e.payload_at, size_t(e.payload_len));
        uint32_t segments = 0;
        if (!quorl_codec_rows(e.codec, payload, rows, (exact_mask >> c) & 1, values.get(),
                              &segments))
            return QUORL_ERR_FORMAT;
        // A payload opening with the statistics header carries the writer's
        // own statistics of the values written: they are the entry's, bit
        // for bit, whatever the codec rounds. Other codecs' from their rows,
        // and so a shortened header's, whose statistics were in the index.
        // Where the codec may read back other values than were written and
        // the rows' sum of squares or nonzero count is not the one the
        // header kept, the entry says so (QUORL_STATS_FROM_ROWS), and no
        // moment is taken from a header mixing the two.
        quorl_value_stats_t h{};
        const quorl_codec_ops_t *ops = quorl_codec_ops(e.codec);
        const bool shortened = (short_mask >> c) & 1;
        const bool exact = (exact_mask >> c) & 1;
        const bool loaded = ops && ops->stats_header && quorl_value_stats_load(payload, &h);
        const bool has_header = loaded && !shortened;
        if (has_header && h.count != rows) return QUORL_ERR_FORMAT;
        stats[c] = has_header ? quorl_block_stats_t{h.min, h.max, h.sum, h.count, 0}
                              : quorl_block_stats(values.get(), rows);
        stats[c].segments = segments;
        const bool as_written = ops && ops->lossless && (!ops->exact_only || exact);
        if (shortened && !as_written) {
            const quorl_value_stats_t read = quorl_value_stats(values.get(), rows);
            if (!loaded || !same_bits(read.sum_sq, h.sum_sq) || read.nonzero != h.nonzero)
                stats[c].segments = QUORL_STATS_FROM_ROWS;
        }
        if (cols) cols[c] = quorl_rebuilt_column_t{e.codec, has_header, shortened, as_written};
        return QUORL_OK;
    };
    if (quorl_column_walk_held(b, v.columns_offset, size - QUORL_CRC_SIZE, num_cols, column) !=
        QUORL_OK)
        return QUORL_OK;
    *ref = one.ref;
    *ok = true;
    return QUORL_OK;
}

quorl_status_t quorl_recover_walk(quorl_read_fn read, quorl_seek_fn seek, void *ctx,
                                  uint64_t length, uint64_t offset, uint32_t num_cols,
                                  quorl_forms forms, quorl_index_t *index, uint64_t *end,
                                  uint64_t exact_mask) {
    quorl_io_t src{};
    src.read = read;
    src.seek = seek;
    src.ctx = ctx;
    uint64_t at = offset;
    quorl_block_stats_t stats[QUORL_MAX_COLS];
    while (index->num_blocks < QUORL_MAX_BLOCKS) {
        uint64_t size = 0;
        if (auto st = frame_size(&src, at, length, num_cols, forms == quorl_forms::coded, &size))
            return st;
        if (size == 0) break;
        quorl_buf<uint8_t> buf = quorl_alloc_array<uint8_t>(size);
        if (!buf) return QUORL_ERR_MEMORY;
        if (auto st = seek(at, 0, ctx)) return st;
        if (auto st = read(buf.get(), size, ctx)) return st;
        quorl_block_ref_t ref;
        bool ok = false;
        if (auto st = quorl_block_rebuild(buf.get(), uint32_t(size), QUORL_VERSION, num_cols,
                                          exact_mask, at, forms, &ref, stats, nullptr, &ok))
            return st;
        if (!ok) break;
        if (auto st = quorl_index_reserve(index, num_cols, index->num_blocks + 1)) return st;
        index->refs[index->num_blocks] = ref;
        std::memcpy(index->stats[index->num_blocks], stats, sizeof(quorl_block_stats_t) * num_cols);
        index->num_blocks += 1;
        at += size;
    }
    *end = at;
    return QUORL_OK;
}

quorl_status_t quorl_recover_seal(std::FILE *fp, const quorl_index_t *index, uint32_t num_cols,
                                  uint64_t end, bool crc) {
    if (end > uint64_t(INT64_MAX) || fseeko(fp, static_cast<off_t>(end), SEEK_SET) != 0)
        return QUORL_ERR_IO;
    quorl_io_t sink;
    quorl_io_file_sink(&sink, fp);
    sink.pos = end;
    if (auto st = quorl_write_index(&sink, index, num_cols, crc)) return st;
    if (std::fflush(fp) != 0) return QUORL_ERR_IO;
    if (ftruncate(fileno(fp), static_cast<off_t>(sink.pos)) != 0) return QUORL_ERR_IO;
    if (fsync(fileno(fp)) != 0) return QUORL_ERR_IO;
    return QUORL_OK;
}

extern "C" quorl_status_t quorl_recover(const char *path, uint32_t *blocks_kept,
                                        uint64_t *rows_kept) {
    QUORL_API_ENTRY;
    if (!path) {
        quorl_error_set("recover: missing path");
        return QUORL_ERR_PARAM;
    }
    quorl_file_ptr fp(std::fopen(path, "r+b"));
    if (!fp) {
        quorl_error_os("recover: open", path, errno);
        return QUORL_ERR_IO;
    }
    const uint64_t length = quorl_file_length(fp.get());
    std::unique_ptr<quorl_file_index_t, quorl_file_index_deleter> f(
        static_cast<quorl_file_index_t *>(quorl_calloc(1, sizeof(quorl_file_index_t))));
    if (!f) return quorl_error_status(QUORL_ERR_MEMORY, "recover", path);

    // A file that opens and whose every block checks as verify checks it
    // needs nothing. Otherwise the blocks are walked from the header and the
    // index rebuilt from the whole ones. A file that opens was closed: its
    // blocks were all committed, so when some fail their checks the walk must
    // reach its index, which shows that only the index was wrong; stopping
    // short of it would drop a damaged block and every block after it, and the
    // file is left as it is.
    struct {
        bool closed = false;
        uint32_t bad = 0, first = 0, blocks = 0;
        uint64_t bad_rows = 0, rows = 0, index_at = 0;
    } old;
    if (quorl_parse_file(f.get(), quorl_file_read, quorl_file_seek, fp.get(), length) == QUORL_OK) {
        uint32_t reindex = 0;
        for (uint32_t j = 0; j < f->num_blocks; ++j) {
            quorl_block_verdict v;
            if (auto st = quorl_block_verify(f.get(), j, &v))
                return quorl_error_status(st, "recover", path);
            if (v == quorl_block_verdict::ok) continue;
            if (v == quorl_block_verdict::index) {
                ++reindex;
                continue;
            }
            if (old.bad++ == 0) old.first = j;
            old.bad_rows += f->refs[j].rows;
        }
        if (old.bad == 0 && reindex == 0) {
            if (blocks_kept) *blocks_kept = f->num_blocks;
            if (rows_kept) *rows_kept = f->total_rows;
            return QUORL_OK;
        }
        old.closed = true;
        old.blocks = f->num_blocks;
        old.rows = f->total_rows;
        old.index_at = f->index_offset;
    }
    uint64_t header_len = 0;
    if (auto st = quorl_parse_header(f.get(), quorl_file_read, quorl_file_seek, fp.get(), length,
                                     &header_len)) {
        quorl_error_set("recover %s: the header cannot be read (%s)", path, quorl_status_str(st));
        return st;
    }
    quorl_index_t index{};
    quorl_index_guard hold(&index);
    uint64_t end = header_len;
    const uint64_t exact_mask = quorl_exact_mask(f.get());
    if (auto st =
            quorl_recover_walk(quorl_file_read, quorl_file_seek, fp.get(), length, header_len,
                               f->num_cols, quorl_file_forms(f.get()), &index, &end, exact_mask))
        return quorl_error_status(st, "recover", path);
    if (old.closed && old.bad > 0 && end != old.index_at) {
        quorl_error_set(
            "recover %s: the file was closed, but %u of its %u blocks are damaged (%llu of %llu "
            "rows, from block %u on); recovering would drop them and every block after them, so "
            "the file is left as it is (its other blocks stay readable, skipping the damaged "
            "ones)",
            path, old.bad, old.blocks, (unsigned long long)old.bad_rows,
            (unsigned long long)old.rows, old.first);
        return QUORL_ERR_CORRUPT;
    }
    if (auto st = damage_before_blocks(fp.get(), length, f.get(), exact_mask, end, path)) return st;
    if (auto st = quorl_recover_seal(fp.get(), &index, f->num_cols, end, f->index_crc)) {
        quorl_error_os("recover: write the index of", path, errno);
        return st;
    }
    if (blocks_kept) *blocks_kept = index.num_blocks;
    if (rows_kept) *rows_kept = quorl_index_rows(index);
    return QUORL_OK;
}
