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

// ---- merged loader -------------------------------------------------------------

quorl_merged_source_t *merged_of(void *ctx) { return static_cast<quorl_merged_source_t *>(ctx); }

quorl_status_t merged_get_ref(void *ctx, uint32_t i, quorl_block_ref_t *out) {
    quorl_merged_source_t *m = merged_of(ctx);
    if (i < m->n_cold) return m->cold->get_ref(m->cold->ctx, i, out);
    quorl_block_loader_t &w = m->warm->loader;
    return w.get_ref(w.ctx, i - m->n_cold, out);
}

quorl_status_t merged_load(void *ctx, uint32_t i, const uint8_t **bytes, uint32_t *size) {
    quorl_merged_source_t *m = merged_of(ctx);
    if (i < m->n_cold) return m->cold->load(m->cold->ctx, i, bytes, size);
    quorl_block_loader_t &w = m->warm->loader;
    return w.load(w.ctx, i - m->n_cold, bytes, size);
}

void merged_release(void *ctx, uint32_t i, const uint8_t *bytes) {
    quorl_merged_source_t *m = merged_of(ctx);
    if (i < m->n_cold) m->cold->release(m->cold->ctx, i, bytes);
    // Warm blocks were served in place: nothing to hand back.
}

quorl_status_t merged_get_stats(void *ctx, uint32_t i, uint32_t k, quorl_block_stats_t *out) {
    quorl_merged_source_t *m = merged_of(ctx);
    if (i < m->n_cold) return m->cold->get_stats(m->cold->ctx, i, k, out);
    quorl_block_loader_t &w = m->warm->loader;
    return w.get_stats(w.ctx, i - m->n_cold, k, out);
}

// ---- cold file -------------------------------------------------------------------

// The warm tier's spill callback. A block is appended only while the store
// writes its cold file, has room in the index and no append has failed; its
// index entry is recorded only after every byte was accepted, so a failed or
// partial append is never named by the index.
void spill(void *ctx, const uint8_t *bytes, uint32_t size, const quorl_block_ref_t *ref,
           const quorl_block_stats_t *stats, uint32_t num_cols) {
    auto *s = static_cast<quorl_store *>(ctx);
    if (!s->cold_writing || !s->cold_fp || s->spill_failed) return;
    quorl_index_t &ix = s->cold_index;
    if (ix.num_blocks >= QUORL_MAX_BLOCKS) return;
    const uint64_t at = s->cold_sink.pos;
    if (quorl_put_bytes(&s->cold_sink, bytes, size) != QUORL_OK) {
        s->spill_failed = true;  // cold_sink.pos still ends the last whole block
        return;
    }
    const uint32_t j = ix.num_blocks;
    ix.refs[j] = quorl_block_ref_t{at, size, ref->rows, ref->ts_min, ref->ts_max};
    const uint32_t n = num_cols < QUORL_MAX_COLS ? num_cols : QUORL_MAX_COLS;
    for (uint32_t k = 0; k < n; ++k) ix.stats[j][k] = stats ? stats[k] : quorl_block_stats_t{};
    ix.num_blocks = j + 1;
}

// Writes the index and trailer of a writing store's cold file and reopens it
// for reading. QUORL_ERR_IO when an append had failed (the file is still
// sealed over the blocks written whole), or when flushing, writing the index
// or trailer, closing or reopening fails. A file that could not be sealed is
// not reopened: its tail cannot be trusted.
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

    s->cold_fp = std::fopen(s->cold_path, "rb");
    if (!s->cold_fp) return QUORL_ERR_IO;
    const uint64_t length = quorl_file_length(s->cold_fp);
    if (quorl_parse_file(&s->cold_file, quorl_file_read, quorl_file_seek, s->cold_fp, length) !=
        QUORL_OK)
        return QUORL_ERR_IO;
    quorl_file_loader_setup(&s->cold_loader, &s->cold_file);
    s->cold_readable = true;
    return st;
}

// ---- lifecycle helpers -------------------------------------------------------------

void destroy(quorl_store *s) noexcept {
    if (s->cold_fp) std::fclose(s->cold_fp);
    quorl_free(s->cold_path);
    quorl_warm_free(s->warm);
    quorl_writer_free(s->flush_writer);
    quorl_free(s->flush_buf);
    quorl_free(s->flush_parse);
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
    if (s->cold_path) {
        s->warm->spill = spill;
        s->warm->spill_ctx = s;
    }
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
            static_cast<quorl_file_index_t *>(quorl_malloc(sizeof(quorl_file_index_t)));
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
    quorl_store_rebuild(s);
    return st;
}

// Flushes and rebuilds, then runs an aggregate core into a local record so
// that the caller's record is written only on success.
template <class Core>
quorl_status_t store_aggregate(quorl_store *s, const char *column, quorl_result_t *result,
                               Core &&core) {
    if (!s || !result) return QUORL_ERR_PARAM;
    if (auto st = quorl_store_flush(s)) return st;
    quorl_store_rebuild(s);
    if (!column) return QUORL_ERR_PARAM;
    quorl_result_t r{};
    if (auto st = core(&s->handle_word, column, &r)) return st;
    *result = r;
    return QUORL_OK;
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
    if (auto st = quorl_writer_init(w, s->columns, s->num_cols, &opts, quorl_mem_write, &mb))
        return st;
    for (uint32_t r = 0; r < n; ++r)
        if (auto st = quorl_writer_add_row(w, s->hot_ts[r],
                                           s->hot_values + size_t(r) * QUORL_MAX_COLS, s->num_cols))
            return st;
    if (auto st = quorl_writer_finish(w)) return st;

    quorl_file_index_t *f = s->flush_parse;
    if (auto st = quorl_parse_file(f, quorl_mem_read, quorl_mem_seek, &mb, mb.length)) return st;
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
    quorl_merged_source_t &m = s->merged;
    m.cold = s->cold_readable ? &s->cold_loader : nullptr;
    m.warm = s->warm;
    m.n_cold = m.cold ? m.cold->num_blocks : 0;
    // Block numbers are 32-bit: a tier that could hold more than fit beside
    // the cold blocks shows only its oldest ones (no tier that large can be
    // allocated in practice).
    const uint32_t room = UINT32_MAX - m.n_cold;
    const uint32_t n_warm = s->warm->count < room ? s->warm->count : room;

    quorl_block_loader_t &L = m.loader;
    L.ctx = &m;
    L.num_blocks = m.n_cold + n_warm;
    L.num_cols = s->num_cols;
    L.epsilon = s->epsilon_b;
    L.total_rows = s->warm->loader.total_rows + (m.cold ? m.cold->total_rows : 0);
    L.columns = s->columns;
    L.get_ref = merged_get_ref;
    L.load = merged_load;
    L.release = merged_release;
    L.get_stats = merged_get_stats;
    // The file loader's rule over the merged blocks, so that a store and a
    // file of the same rows report the same bound. Pushed rows are never
    // coded exactly, so no column of a store reports 0 for being exact.
    for (uint32_t k = 0; k < QUORL_MAX_COLS; ++k)
        L.col_error_bound[k] = k >= s->num_cols ? 0.0 : quorl_column_bound(&L, k, s->epsilon_b);
    s->handle_word = &L;
}

// ---- public interface ------------------------------------------------------------

extern "C" {

quorl_store_t quorl_store_create(const char *const *col_names, const quorl_coltype_t *col_types,
                                 uint32_t num_cols, const quorl_store_opts_t *opts) {
    if (!col_names || !col_types || num_cols < 1 || num_cols > QUORL_MAX_COLS) {
        quorl_error_set("create store: invalid parameter");
        return nullptr;
    }
    quorl_column_desc_t cols[QUORL_MAX_COLS] = {};
    for (uint32_t c = 0; c < num_cols; ++c) {
        if (!col_names[c]) {
            quorl_error_set("create store: invalid parameter (column %u has no name)", c);
            return nullptr;
        }
        std::memcpy(cols[c].name, col_names[c], strnlen(col_names[c], 63));
        cols[c].type = static_cast<uint32_t>(col_types[c]);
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
        if (auto st = quorl_write_header(&s->cold_sink, s->columns, num_cols, epsilon_b)) {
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
    if (!path) {
        quorl_error_set("open store: invalid parameter (no path)");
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
    quorl_file_loader_setup(&s->cold_loader, &s->cold_file);
    s->cold_readable = true;
    quorl_store_rebuild(s);
    return s;
}

quorl_status_t quorl_store_push(quorl_store_t s, int64_t ts, const double *values,
                                size_t num_values) {
    if (!s || !values || num_values != s->num_cols)
        return quorl_error_status(QUORL_ERR_PARAM, "push", "(missing store or values, or a value "
                                                           "count other than the columns)");
    if (s->hot_count == QUORL_BLOCK_ROWS) {
        if (auto st = quorl_store_flush(s)) return quorl_error_status(st, "flush", "hot rows");
        quorl_store_rebuild(s);
    }
    const uint32_t r = s->hot_count;
    s->hot_ts[r] = ts;
    std::memcpy(s->hot_values + size_t(r) * QUORL_MAX_COLS, values, sizeof(double) * num_values);
    s->hot_count = r + 1;
    return QUORL_OK;
}

quorl_status_t quorl_store_push_rows(quorl_store_t s, const int64_t *ts, const double *values,
                                     size_t num_rows, size_t num_values, size_t *rows_added) {
    if (!s || !ts || !values || num_values != s->num_cols)
        return quorl_error_status(QUORL_ERR_PARAM, "push rows", "(missing store, timestamps or "
                                                                "values, or a value count other "
                                                                "than the columns)");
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
    if (!s) return quorl_error_status(QUORL_ERR_PARAM, "sync store", nullptr);
    return quorl_error_status(sync_store(s, false), "sync store", s->cold_path);
}

quorl_status_t quorl_store_close(quorl_store_t s) {
    if (!s) return quorl_error_status(QUORL_ERR_PARAM, "close store", nullptr);
    // Only a writing store has anywhere to send what a last flush would
    // evict; for the others the flush would build a block only to free it.
    const quorl_status_t st = s->cold_writing ? sync_store(s, true) : QUORL_OK;
    if (st) quorl_error_status(st, "close store", s->cold_path);
    destroy(s);
    return st;
}

quorl_status_t quorl_store_query_count(quorl_store_t s, int64_t t0, int64_t t1, uint64_t *count) {
    if (!s || !count) return quorl_query_fail(QUORL_ERR_PARAM, "store count", nullptr);
    if (auto st = quorl_store_flush(s)) return quorl_query_fail(st, "store count", nullptr);
    quorl_store_rebuild(s);
    uint64_t n = 0;
    if (auto st = quorl_core_count(&s->handle_word, t0, t1, &n))
        return quorl_query_fail(st, "store count", nullptr);
    *count = n;
    return QUORL_OK;
}

quorl_status_t quorl_store_query_mean(quorl_store_t s, const char *column, int64_t t0, int64_t t1,
                                      quorl_result_t *result) {
    return quorl_query_fail(
        store_aggregate(s, column, result,
                        [&](quorl_block_loader_t *const *src, const char *c, quorl_result_t *r) {
                            return quorl_core_mean(src, c, t0, t1, r);
                        }),
        "store mean", column);
}

quorl_status_t quorl_store_query_min(quorl_store_t s, const char *column, int64_t t0, int64_t t1,
                                     quorl_result_t *result) {
    return quorl_query_fail(
        store_aggregate(s, column, result,
                        [&](quorl_block_loader_t *const *src, const char *c, quorl_result_t *r) {
                            return quorl_core_extreme(src, c, t0, t1, true, r);
                        }),
        "store min", column);
}

quorl_status_t quorl_store_query_max(quorl_store_t s, const char *column, int64_t t0, int64_t t1,
                                     quorl_result_t *result) {
    return quorl_query_fail(
        store_aggregate(s, column, result,
                        [&](quorl_block_loader_t *const *src, const char *c, quorl_result_t *r) {
                            return quorl_core_extreme(src, c, t0, t1, false, r);
                        }),
        "store max", column);
}

}  // extern "C"
