// The store's public functions: create, open, push, sync, close and the four
// queries; the flush from hot to warm, the spill from warm to cold, and the
// merged loader over the readable cold blocks and the warm blocks.
//
// A flush runs the ordinary writer over a memory sink into a complete
// in-memory file (header, one block, index, trailer), parses it back with the
// ordinary parse and compares the block's CRC before the block enters the
// warm tier, so a warm block is byte for byte what a writer would have put in
// a file. The writer, its sink buffer and the parse record are allocated at
// the first flush and kept: each flush re-initialises the writer, which leaves
// nothing of the previous flush behind.
//
// The cold file is written by appending evicted blocks' bytes unchanged and
// recording an index entry only once every byte was accepted; sync then writes
// the index and trailer and reopens the file for reading.
#include "store/store.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "query/query.h"

namespace {

// ---- cold file -------------------------------------------------------------------

// The warm tier's spill callback. A block is appended only while the store
// writes its cold file, has room in the index and no append has failed; its
// index entry is recorded only after every byte was accepted, so a failed or
// partial append is never named by the index.
void spill(void *ctx, const uint8_t *bytes, uint32_t size, const quorl_block_ref_t *ref,
           const quorl_block_stats_t *stats, uint32_t num_cols) {
    auto *s = static_cast<quorl_store *>(ctx);
    auto drop = [&] {
        s->blocks_dropped += 1;
        s->rows_dropped += ref->rows;
    };
    if (!s->cold_writing || !s->cold_fp || s->spill_failed) return drop();
    quorl_index_t &ix = s->cold_index;
    if (ix.num_blocks >= QUORL_MAX_BLOCKS) return drop();
    // The flush made room before the insert that evicts; should there be none,
    // the block could never be named and is dropped like one past the 512th.
    if (quorl_index_reserve(&ix, s->num_cols, ix.num_blocks + 1) != QUORL_OK) return drop();
    const uint64_t at = s->cold_sink.pos;
    if (quorl_put_bytes(&s->cold_sink, bytes, size) != QUORL_OK) {
        s->spill_failed = true;  // cold_sink.pos still ends the last whole block
        return drop();
    }
    const uint32_t j = ix.num_blocks;
    ix.refs[j] = quorl_block_ref_t{at, size, ref->rows, ref->ts_min, ref->ts_max, false};
    const uint32_t n = num_cols < QUORL_MAX_COLS ? num_cols : QUORL_MAX_COLS;
    for (uint32_t k = 0; k < n; ++k) ix.stats[j][k] = stats ? stats[k] : quorl_block_stats_t{};
    ix.num_blocks = j + 1;
}

// Writes the index and trailer of a writing store's cold file and, unless the
// store is closing, reopens it for reading. QUORL_ERR_IO when an append had failed (the file is
// still sealed over the blocks written whole), or when flushing, writing the index or trailer,
// closing or reopening fails. A file that could not be sealed is not reopened: its tail cannot be
// trusted.
quorl_status_t seal_cold(quorl_store *s) {
    quorl_status_t st = s->spill_failed ? QUORL_ERR_IO : QUORL_OK;
    std::FILE *fp = s->cold_fp;
    // Bytes still buffered may be lost; an index written after them could
    // name blocks that never reached the file.
    bool sealed = std::fflush(fp) == 0;
    // A failed append may have left part of its block after the last whole
    // one: the index goes where that block began, and the rest is cut off.
    if (sealed && s->spill_failed)
        sealed = s->cold_sink.pos <= uint64_t(INT64_MAX) &&
                 fseeko(fp, static_cast<off_t>(s->cold_sink.pos), SEEK_SET) == 0;
    if (sealed) sealed = quorl_write_index(&s->cold_sink, &s->cold_index, s->num_cols) == QUORL_OK;
    if (sealed) sealed = std::fflush(fp) == 0;
    if (sealed && s->spill_failed)
        sealed = ftruncate(fileno(fp), static_cast<off_t>(s->cold_sink.pos)) == 0;
    if (std::fclose(fp) != 0) sealed = false;
    s->cold_fp = nullptr;
    s->cold_writing = false;
    if (!sealed) return QUORL_ERR_IO;
    s->cold_sealed = true;
    return st;
}

// Opens a sealed cold file for reading. A failed parse leaves it unreadable
// until the next sync tries again; running out of memory says so.
quorl_status_t reopen_cold(quorl_store *s) {
    if (!s->cold_fp) s->cold_fp = std::fopen(s->cold_path, "rb");
    if (!s->cold_fp) return QUORL_ERR_IO;
    const uint64_t length = quorl_file_length(s->cold_fp);
    const quorl_status_t st =
        quorl_parse_file(&s->cold_file, quorl_file_read, quorl_file_seek, s->cold_fp, length);
    if (st != QUORL_OK) return st == QUORL_ERR_MEMORY ? st : QUORL_ERR_IO;
    quorl_file_keep_moments(&s->cold_file);
    quorl_file_loader_setup(&s->cold_loader, &s->cold_file);
    s->cold_readable = true;
    return QUORL_OK;
}

// The columns the store keeps exactly, from their descriptors.
uint64_t exact_mask_of(const quorl_store *s) {
    uint64_t mask = 0;
    for (uint32_t k = 0; k < s->num_cols; ++k)
        if (s->columns[k].codec == QUORL_DESC_EXACT) mask |= uint64_t(1) << k;
    return mask;
}

// ---- lifecycle helpers -------------------------------------------------------------

void destroy(quorl_store *s) noexcept {
    if (s->ds) quorl_dataset_close(s->ds);
    if (s->cold_fp) std::fclose(s->cold_fp);
    quorl_free(s->cold_path);
    quorl_warm_free(s->warm);
    quorl_writer_free(s->flush_writer);
    quorl_free(s->flush_buf);
    if (s->flush_parse) quorl_file_index_free(s->flush_parse);
    quorl_free(s->flush_parse);
    quorl_file_index_free(&s->cold_file);
    quorl_index_free(&s->cold_index);
    quorl_free(s);
}

// Fills a zeroed record's columns, path copy and warm tier. False on an
// allocation failure; the caller then destroys the record.
bool setup_store(quorl_store *s, const quorl_column_desc_t *cols, uint32_t num_cols,
                 double epsilon_b, const char *cold_path, const quorl_store_opts_t *opts) {
    std::memmove(s->columns, cols, sizeof(quorl_column_desc_t) * num_cols);
    s->num_cols = num_cols;
    s->epsilon_b = epsilon_b;
    if (cold_path) {
        const size_t len = std::strlen(cold_path);
        s->cold_path = static_cast<char *>(quorl_malloc(len + 1));
        if (!s->cold_path) return false;
        std::memcpy(s->cold_path, cold_path, len + 1);
    }
    s->warm =
        quorl_warm_create(opts ? opts->warm_max_blocks : 0, opts ? opts->warm_max_memory_mb : 0,
                          s->columns, num_cols, epsilon_b);
    if (!s->warm) return false;
    // Every eviction passes the spill: it writes the block or counts it dropped.
    s->warm->spill = spill;
    s->warm->spill_ctx = s;
    return true;
}

quorl_store *alloc_store() {
    return static_cast<quorl_store *>(quorl_calloc(1, sizeof(quorl_store)));
}

// The flush scratch, allocated once: a writer for the store's columns, a sink
// buffer large enough for a full hot buffer, and a parse record.
quorl_status_t ensure_scratch(quorl_store *s) {
    if (!s->flush_writer) {
        s->flush_writer = quorl_writer_alloc(s->num_cols);
        if (!s->flush_writer) return QUORL_ERR_MEMORY;
    }
    if (!s->flush_buf) {
        const uint64_t cap = (uint64_t(QUORL_BLOCK_ROWS) * s->num_cols + 1024) * 64;
        s->flush_buf = static_cast<uint8_t *>(quorl_malloc(cap));
        if (!s->flush_buf) return QUORL_ERR_MEMORY;
    }
    if (!s->flush_parse) {
        s->flush_parse =
            static_cast<quorl_file_index_t *>(quorl_calloc(1, sizeof(quorl_file_index_t)));
        if (!s->flush_parse) return QUORL_ERR_MEMORY;
    }
    return QUORL_OK;
}

// Flushes the hot rows, then seals the cold file if the store writes it.
// At close the file is sealed even when the flush fails: the blocks already
// appended are kept readable whatever happened to the last hot rows.
quorl_status_t sync_store(quorl_store *s, bool closing) {
    quorl_status_t st = quorl_store_flush(s);
    if (st != QUORL_OK && !closing) return st;
    if (s->cold_writing) {
        quorl_status_t sealed = seal_cold(s);
        if (st == QUORL_OK) st = sealed;
    }
    if (!closing && s->cold_sealed && !s->cold_readable) {
        quorl_status_t opened = reopen_cold(s);
        if (st == QUORL_OK) st = opened;
    }
    quorl_store_rebuild(s);
    return st;
}

// Flushes and rebuilds, then runs an aggregate core into a local record so
// that the caller's record is written only on success.
// Makes every pushed row visible to a query and points the handle word at
// the source: the hot rows flushed into a warm block, or, over a dataset, its
// live loader (blocks written and the rows not yet in a block).
quorl_status_t store_source(quorl_store *s) {
    if (s->ds) {
        quorl_block_loader_t *L = nullptr;
        if (auto st = quorl_ds_live_loader(s->ds, &L)) return st;
        s->handle_word = L;
        L->whole_from_statistics = s->whole_from_statistics;
        return QUORL_OK;
    }
    if (auto st = quorl_store_flush(s)) return st;
    quorl_store_rebuild(s);
    s->handle_word->whole_from_statistics = s->whole_from_statistics;
    return QUORL_OK;
}

// An aggregate over the store: every pushed row made visible, the core run
// into a local record (the caller's is written only on success), and a
// failure worded as "<op> over column '<column>': ..." in the last error.
template <class Core>
quorl_status_t store_aggregate(quorl_store *s, const char *op, const char *column,
                               quorl_result_t *result, Core &&core) {
    quorl_status_t st = !s || !result ? QUORL_ERR_PARAM : store_source(s);
    if (st == QUORL_OK && !column) st = QUORL_ERR_PARAM;
    quorl_result_t r{};
    if (st == QUORL_OK) st = core(&s->handle_word, column, &r);
    if (st == QUORL_OK) *result = r;
    return quorl_query_fail(st, op, column);
}

// A row query over the store (downsample, scan, value-at), likewise.
template <class Core>
quorl_status_t store_rows(quorl_store *s, const char *op, Core &&core) {
    quorl_status_t st = !s ? QUORL_ERR_PARAM : store_source(s);
    if (st == QUORL_OK) st = core(&s->handle_word);
    return quorl_query_fail(st, op, nullptr);
}

quorl_store *create_on_dataset(const char *const *col_names, const quorl_coltype_t *col_types,
                               uint32_t num_cols, const quorl_store_opts_t *opts,
                               const quorl_store_ext_t &ext) {
    quorl_column_desc_t cols[QUORL_MAX_COLS] = {};
    for (uint32_t c = 0; c < num_cols; ++c) {
        if (!col_names[c]) {
            quorl_error_fail(QUORL_ERR_PARAM,
                             "create store: invalid parameter (column %u has no name)", c);
            return nullptr;
        }
        std::memcpy(cols[c].name, col_names[c], strnlen(col_names[c], 63));
        cols[c].type = static_cast<uint32_t>(col_types[c]);
    }
    quorl_opts_t wopts{};
    wopts.epsilon = opts ? opts->epsilon_b : 0.0;
    quorl_writer_ext_t wext{};
    wext.size = sizeof wext;
    wext.mode = QUORL_MODE_CREATE;
    wext.exact_mask = ext.exact_mask;
    quorl_store *s = alloc_store();
    if (!s || !setup_store(s, cols, num_cols, wopts.epsilon, nullptr, opts)) {
        quorl_error_status(QUORL_ERR_MEMORY, "create store", nullptr);
        if (s) destroy(s);
        return nullptr;
    }
    s->ds = quorl_ds_open_or_create(ext.dataset, col_names, col_types, num_cols, &wopts, &wext);
    if (!s->ds) {
        destroy(s);
        return nullptr;
    }
    quorl_store_rebuild(s);
    return s;
}

}  // namespace

// ---- flush and rebuild ---------------------------------------------------------

quorl_status_t quorl_store_flush(quorl_store *s) {
    const uint32_t n = s->hot_count;
    if (n == 0) return QUORL_OK;
    if (auto st = ensure_scratch(s)) return st;

    // The sink's capacity is what the rows need, not what the buffer holds,
    // so a block that would outgrow it fails the same way whatever came before.
    quorl_membuf_t mb{s->flush_buf, (uint64_t(n) * s->num_cols + 1024) * 64, 0, 0};
    quorl_opts_t opts{};
    opts.epsilon = s->epsilon_b;
    quorl_writer *w = s->flush_writer;
    if (auto st = quorl_writer_init(w, s->columns, s->num_cols, &opts, quorl_mem_write, &mb,
                                    exact_mask_of(s)))
        return st;
    for (uint32_t r = 0; r < n; ++r)
        if (auto st = quorl_writer_add_row(w, s->hot_ts[r],
                                           s->hot_values + size_t(r) * QUORL_MAX_COLS, s->num_cols))
            return st;
    if (auto st = quorl_writer_finish(w)) return st;

    quorl_file_index_t *f = s->flush_parse;
    if (auto st = quorl_parse_file(f, quorl_mem_read, quorl_mem_seek, &mb, mb.length)) return st;
    // Whatever the insert evicts must find room in the cold index: the room
    // is made first, where a shortage can still be reported.
    if (s->cold_writing && !s->spill_failed) {
        const uint64_t want = uint64_t(s->cold_index.num_blocks) + s->warm->count + 1;
        const uint32_t room = want < QUORL_MAX_BLOCKS ? uint32_t(want) : QUORL_MAX_BLOCKS;
        if (auto st = quorl_index_reserve(&s->cold_index, s->num_cols, room)) return st;
    }
    // The hot buffer holds at most one block's rows, so this loop runs once.
    for (uint32_t j = 0; j < f->num_blocks; ++j) {
        quorl_buf<uint8_t> block;
        if (auto st = quorl_read_block(f, j, &block)) return st;
        const uint32_t size = f->refs[j].size;
        if (!quorl_block_crc_ok(f->version, block.get(), size)) return QUORL_ERR_CORRUPT;
        if (auto st = quorl_warm_insert_owned(s->warm, &block, size, &f->refs[j], f->stats[j]))
            return st;
    }
    s->hot_count = 0;
    return QUORL_OK;
}

void quorl_store_rebuild(quorl_store *s) {
    quorl_block_loader_t *parts[2] = {s->cold_readable ? &s->cold_loader : nullptr,
                                      &s->warm->loader};
    quorl_merged_setup(&s->merged, parts, 2, s->columns, s->num_cols, s->epsilon_b);
    quorl_block_loader_t &L = s->merged.loader;
    // The file loader's rule over the merged blocks, so that a store and a
    // file of the same rows report the same bound.
    quorl_loader_set_bounds(&L, s->epsilon_b);
    s->handle_word = &L;
}

// ---- public interface ------------------------------------------------------------

extern "C" {

quorl_store_t quorl_store_create(const char *const *col_names, const quorl_coltype_t *col_types,
                                 uint32_t num_cols, const quorl_store_opts_t *opts) {
    QUORL_API_ENTRY;
    return quorl_store_create_ext(col_names, col_types, num_cols, opts, nullptr);
}

quorl_store_t quorl_store_create_ext(const char *const *col_names, const quorl_coltype_t *col_types,
                                     uint32_t num_cols, const quorl_store_opts_t *opts,
                                     const quorl_store_ext_t *ext_in) {
    QUORL_API_ENTRY;
    quorl_store_ext_t ext{};
    if (ext_in) std::memcpy(&ext, ext_in, ext_in->size < sizeof ext ? ext_in->size : sizeof ext);
    if (!col_names || !col_types || num_cols < 1 || num_cols > QUORL_MAX_COLS ||
        (ext.dataset && opts && opts->cold_path)) {
        quorl_error_fail(QUORL_ERR_PARAM, "create store: invalid parameter");
        return nullptr;
    }
    if (ext.dataset) return create_on_dataset(col_names, col_types, num_cols, opts, ext);
    quorl_column_desc_t cols[QUORL_MAX_COLS] = {};
    for (uint32_t c = 0; c < num_cols; ++c) {
        if (!col_names[c]) {
            quorl_error_fail(QUORL_ERR_PARAM,
                             "create store: invalid parameter (column %u has no name)", c);
            return nullptr;
        }
        std::memcpy(cols[c].name, col_names[c], strnlen(col_names[c], 63));
        cols[c].type = static_cast<uint32_t>(col_types[c]);
        // Exact columns are marked as a file's header marks them: the flush
        // writer keeps them exact and every answer over them reports 0.
        cols[c].codec = (ext.exact_mask >> c) & 1 ? QUORL_DESC_EXACT : 0;
    }
    const double epsilon_b = opts ? opts->epsilon_b : 0.0;
    quorl_store *s = alloc_store();
    if (!s || !setup_store(s, cols, num_cols, epsilon_b, opts ? opts->cold_path : nullptr, opts)) {
        quorl_error_status(QUORL_ERR_MEMORY, "create store", nullptr);
        if (s) destroy(s);
        return nullptr;
    }
    if (s->cold_path) {
        s->cold_fp = std::fopen(s->cold_path, "wb");
        if (!s->cold_fp) {
            quorl_error_os("create cold file", s->cold_path, errno);
            destroy(s);
            return nullptr;
        }
        quorl_io_file_sink(&s->cold_sink, s->cold_fp);
        if (auto st = quorl_write_header(&s->cold_sink, s->columns, num_cols, epsilon_b,
                                         exact_mask_of(s))) {
            quorl_error_status(st, "write header of", s->cold_path);
            destroy(s);
            return nullptr;
        }
        s->cold_writing = true;
    }
    quorl_store_rebuild(s);
    return s;
}

quorl_store_t quorl_store_open(const char *path, const quorl_store_opts_t *opts) {
    QUORL_API_ENTRY;
    if (!path) {
        quorl_error_fail(QUORL_ERR_PARAM, "open store: invalid parameter (no path)");
        return nullptr;
    }
    std::FILE *fp = std::fopen(path, "rb");
    if (!fp) {
        quorl_error_os("open store", path, errno);
        return nullptr;
    }
    quorl_store *s = alloc_store();
    if (!s) {
        quorl_error_status(QUORL_ERR_MEMORY, "open store", path);
        std::fclose(fp);
        return nullptr;
    }
    // The file is parsed once, straight into the cold reader; its columns and
    // epsilon then describe the store (the options' epsilon and path are not
    // used). An opened store never writes its file.
    s->cold_fp = fp;
    const uint64_t length = quorl_file_length(fp);
    if (auto st = quorl_parse_file(&s->cold_file, quorl_file_read, quorl_file_seek, fp, length)) {
        quorl_error_status(st, "parse", path);
        destroy(s);
        return nullptr;
    }
    if (!setup_store(s, s->cold_file.columns, s->cold_file.num_cols, s->cold_file.epsilon, path,
                     opts)) {
        quorl_error_status(QUORL_ERR_MEMORY, "open store", path);
        destroy(s);
        return nullptr;
    }
    quorl_file_keep_moments(&s->cold_file);
    quorl_file_loader_setup(&s->cold_loader, &s->cold_file);
    s->cold_readable = true;
    quorl_store_rebuild(s);
    return s;
}

quorl_status_t quorl_store_push(quorl_store_t s, int64_t ts, const double *values,
                                size_t num_values) {
    QUORL_API_ENTRY;
    if (!s || !values || num_values != s->num_cols)
        return quorl_error_status(QUORL_ERR_PARAM, "push",
                                  "(missing store or values, or a value "
                                  "count other than the columns)");
    if (s->ds) {
        size_t taken = 0;
        const quorl_status_t st = quorl_dataset_add_rows(s->ds, &ts, values, 1, num_values, &taken);
        s->rows_pushed += taken;
        return st;
    }
    if (s->hot_count == QUORL_BLOCK_ROWS) {
        if (auto st = quorl_store_flush(s)) return quorl_error_status(st, "flush", "hot rows");
        quorl_store_rebuild(s);
    }
    const uint32_t r = s->hot_count;
    s->hot_ts[r] = ts;
    std::memcpy(s->hot_values + size_t(r) * QUORL_MAX_COLS, values, sizeof(double) * num_values);
    s->hot_count = r + 1;
    s->rows_pushed += 1;
    return QUORL_OK;
}

quorl_status_t quorl_store_push_rows(quorl_store_t s, const int64_t *ts, const double *values,
                                     size_t num_rows, size_t num_values, size_t *rows_added) {
    QUORL_API_ENTRY;
    if (!s || !ts || !values || num_values != s->num_cols)
        return quorl_error_status(QUORL_ERR_PARAM, "push rows",
                                  "(missing store, timestamps or "
                                  "values, or a value count other "
                                  "than the columns)");
    if (s->ds) {
        size_t taken = 0;
        const quorl_status_t st =
            quorl_dataset_add_rows(s->ds, ts, values, num_rows, num_values, &taken);
        s->rows_pushed += taken;
        if (rows_added) *rows_added = taken;
        return st;
    }
    size_t i = 0;
    quorl_status_t st = QUORL_OK;
    for (; i < num_rows; ++i) {
        st = quorl_store_push(s, ts[i], values + i * num_values, num_values);
        if (st != QUORL_OK) break;
    }
    if (rows_added) *rows_added = i;
    return st;
}

quorl_status_t quorl_store_sync(quorl_store_t s) {
    QUORL_API_ENTRY;
    if (!s) return quorl_error_status(QUORL_ERR_PARAM, "sync store", nullptr);
    if (s->ds) return quorl_dataset_commit(s->ds);
    return quorl_error_status(sync_store(s, false), "sync store", s->cold_path);
}

quorl_status_t quorl_store_close(quorl_store_t s) {
    QUORL_API_ENTRY;
    if (!s) return quorl_error_status(QUORL_ERR_PARAM, "close store", nullptr);
    if (s->ds) {
        quorl_dataset *ds = s->ds;
        s->ds = nullptr;
        const quorl_status_t st = quorl_dataset_close(ds);
        destroy(s);
        return st;
    }
    // Only a writing store has anywhere to send what a last flush would
    // evict; for the others the flush would build a block only to free it.
    const quorl_status_t st = s->cold_writing ? sync_store(s, true) : QUORL_OK;
    if (st) quorl_error_status(st, "close store", s->cold_path);
    destroy(s);
    return st;
}

quorl_status_t quorl_store_configure(quorl_store_t s, const quorl_reader_opts_t *opts) {
    QUORL_API_ENTRY;
    if (!s) return quorl_error_status(QUORL_ERR_PARAM, "configure store", "(no store)");
    s->whole_from_statistics = quorl_reader_opts_read(opts).whole_blocks_from_statistics != 0;
    return QUORL_OK;
}

quorl_status_t quorl_store_skipped(quorl_store_t s, uint32_t *count, uint32_t *first_block,
                                   uint64_t *rows) {
    QUORL_API_ENTRY;
    if (!s) return quorl_error_status(QUORL_ERR_PARAM, "skipped blocks", "(no store)");
    const quorl_block_loader_t *L = s->handle_word;
    if (count) *count = L ? L->skipped : 0;
    if (first_block) *first_block = L ? L->first_skipped : 0;
    if (rows) *rows = L ? L->skipped_rows : 0;
    return QUORL_OK;
}

quorl_status_t quorl_store_query_count(quorl_store_t s, int64_t t0, int64_t t1, uint64_t *count) {
    QUORL_API_ENTRY;
    if (!s || !count) return quorl_query_fail(QUORL_ERR_PARAM, "store count", nullptr);
    if (auto st = store_source(s)) return quorl_query_fail(st, "store count", nullptr);
    uint64_t n = 0;
    if (auto st = quorl_core_count(&s->handle_word, t0, t1, &n))
        return quorl_query_fail(st, "store count", nullptr);
    *count = n;
    return QUORL_OK;
}

quorl_status_t quorl_store_query_mean(quorl_store_t s, const char *column, int64_t t0, int64_t t1,
                                      quorl_result_t *result) {
    QUORL_API_ENTRY;
    return store_aggregate(s, "store mean", column, result,
                           [&](quorl_block_loader_t *const *src, const char *c, quorl_result_t *r) {
                               return quorl_core_mean(src, c, t0, t1, r);
                           });
}

quorl_status_t quorl_store_query_min(quorl_store_t s, const char *column, int64_t t0, int64_t t1,
                                     quorl_result_t *result) {
    QUORL_API_ENTRY;
    return store_aggregate(s, "store min", column, result,
                           [&](quorl_block_loader_t *const *src, const char *c, quorl_result_t *r) {
                               return quorl_core_extreme(src, c, t0, t1, true, r);
                           });
}

quorl_status_t quorl_store_query_max(quorl_store_t s, const char *column, int64_t t0, int64_t t1,
                                     quorl_result_t *result) {
    QUORL_API_ENTRY;
    return store_aggregate(s, "store max", column, result,
                           [&](quorl_block_loader_t *const *src, const char *c, quorl_result_t *r) {
                               return quorl_core_extreme(src, c, t0, t1, false, r);
                           });
}

quorl_status_t quorl_store_query_sum(quorl_store_t s, const char *column, int64_t t0, int64_t t1,
                                     quorl_result_t *result) {
    QUORL_API_ENTRY;
    return store_aggregate(s, "store sum", column, result,
                           [&](quorl_block_loader_t *const *src, const char *c, quorl_result_t *r) {
                               return quorl_core_sum(src, c, t0, t1, r);
                           });
}

quorl_status_t quorl_store_query_variance(quorl_store_t s, const char *column, int64_t t0,
                                          int64_t t1, quorl_result_t *result) {
    QUORL_API_ENTRY;
    return store_aggregate(s, "store variance", column, result,
                           [&](quorl_block_loader_t *const *src, const char *c, quorl_result_t *r) {
                               return quorl_core_variance(src, c, t0, t1, r);
                           });
}

quorl_status_t quorl_store_query_mean_where(quorl_store_t s, const char *column, int64_t t0,
                                            int64_t t1, double threshold, quorl_cmp_t cmp,
                                            quorl_result_t *result) {
    QUORL_API_ENTRY;
    return store_aggregate(s, "store mean_where", column, result,
                           [&](quorl_block_loader_t *const *src, const char *c, quorl_result_t *r) {
                               return quorl_core_mean_where(src, c, t0, t1, threshold, cmp, r);
                           });
}

quorl_status_t quorl_store_query_downsample(quorl_store_t s, const char *column, int64_t t0,
                                            int64_t t1, uint32_t num_buckets, double *values,
                                            int64_t *timestamps) {
    QUORL_API_ENTRY;
    return store_rows(s, "store downsample", [&](quorl_block_loader_t *const *src) {
        return quorl_core_downsample(src, column, t0, t1, num_buckets, values, timestamps);
    });
}

quorl_status_t quorl_store_query_scan(quorl_store_t s, const char *const *columns,
                                      uint32_t num_columns, int64_t t0, int64_t t1, double *values,
                                      int64_t *timestamps, uint32_t capacity, uint32_t *rows_out,
                                      uint32_t *cols_out) {
    QUORL_API_ENTRY;
    return store_rows(s, "store scan", [&](quorl_block_loader_t *const *src) {
        return quorl_core_scan(src, columns, num_columns, t0, t1, values, timestamps, capacity,
                               rows_out, cols_out);
    });
}

quorl_status_t quorl_store_query_value_at(quorl_store_t s, const char *const *columns,
                                          uint32_t num_columns, int64_t ts, double *values,
                                          double *error_bounds, uint32_t *cols_out) {
    QUORL_API_ENTRY;
    return store_rows(s, "store value at", [&](quorl_block_loader_t *const *src) {
        return quorl_core_value_at(src, columns, num_columns, ts, values, error_bounds, cols_out);
    });
}

quorl_status_t quorl_store_info(quorl_store_t s, quorl_store_info_t *info) {
    QUORL_API_ENTRY;
    if (!s || !info) return QUORL_ERR_PARAM;
    quorl_store_info_t out{};
    out.rows_pushed = s->rows_pushed;
    out.blocks_dropped = s->blocks_dropped;
    out.rows_dropped = s->rows_dropped;
    out.warm_blocks = s->warm ? s->warm->count : 0;
    out.hot_rows = s->ds ? quorl_ds_pending(s->ds) : s->hot_count;
    *info = out;
    return QUORL_OK;
}

quorl_status_t quorl_store_query_buckets(quorl_store_t s, const char *column, int64_t t0,
                                         int64_t t1, int64_t origin, int64_t width,
                                         uint32_t num_buckets, uint32_t flags,
                                         quorl_bucket_t *out) {
    QUORL_API_ENTRY;
    if (!column || !out) return quorl_query_fail(QUORL_ERR_PARAM, "store buckets", column);
    return store_rows(s, "store buckets", [&](quorl_block_loader_t *const *src) {
        return quorl_core_buckets(src, column, t0, t1, origin, width, num_buckets, flags, out);
    });
}

quorl_status_t quorl_store_query_buckets_edges(quorl_store_t s, const char *column, int64_t t0,
                                               int64_t t1, const int64_t *edges,
                                               uint32_t num_buckets, uint32_t flags,
                                               quorl_bucket_t *out) {
    QUORL_API_ENTRY;
    if (!column || !out) return quorl_query_fail(QUORL_ERR_PARAM, "store buckets", column);
    return store_rows(s, "store buckets", [&](quorl_block_loader_t *const *src) {
        return quorl_core_buckets_edges(src, column, t0, t1, edges, num_buckets, flags, out);
    });
}

}  // extern "C"
