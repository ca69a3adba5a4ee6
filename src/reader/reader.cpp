// quorl_reader_open and quorl_reader_close: a reader is one zeroed allocation
// holding the parsed file, its file loader and the open file; and the column
// types a reader's loader carries (of a file or of a dataset).
#include <cerrno>
#include <cstring>

#include "reader/reader.h"

// Calls the extra state's own free hook first, then frees the parsed file and the record; a null
// record does nothing. It never closes fp, so the failure path of open and quorl_reader_close both
// close the file before calling it.
void quorl_reader_record_free(quorl_reader *r) noexcept {
    if (!r) return;
    if (r->free_extra) r->free_extra(r->extra);
    quorl_file_index_free(&r->file);
    quorl_free(r);
}

quorl_reader_opts_t quorl_reader_opts_read(const quorl_reader_opts_t *opts) {
    quorl_reader_opts_t out{};
    if (opts) {
        // Copies only as many bytes as the caller's size field claims, capped at this build's
        // struct, so fields past a shorter caller struct stay zero; size is then reset to this
        // build's.
        const size_t n = opts->size < sizeof out ? opts->size : sizeof out;
        std::memcpy(&out, opts, n);
    }
    out.size = sizeof out;
    return out;
}

extern "C" {

quorl_reader_t quorl_reader_open(const char *path) {
    QUORL_API_ENTRY;
    if (!path) {
        quorl_error_fail(QUORL_ERR_PARAM, "open reader: invalid parameter (no path)");
        return nullptr;
    }
    // Zeroed, so extra, free_extra, map and moments read as none if the record is freed early.
    auto *r = static_cast<quorl_reader *>(quorl_calloc(1, sizeof(quorl_reader)));
    if (!r) {
        quorl_error_status(QUORL_ERR_MEMORY, "open reader", path);
        return nullptr;
    }
    r->fp = std::fopen(path, "rb");
    if (!r->fp) {
        quorl_error_os("open reader", path, errno);
        quorl_free(r);
        return nullptr;
    }
    uint64_t length = quorl_file_length(r->fp);
    // A failed parse leaves the file's index for quorl_reader_record_free to release, after the
    // file is closed here.
    if (auto st = quorl_parse_file(&r->file, quorl_file_read, quorl_file_seek, r->fp, length)) {
        quorl_error_status(st, "parse", path);
        std::fclose(r->fp);
        quorl_reader_record_free(r);
        return nullptr;
    }
    // Blocks come from a read-only mapping where one can be made; reads
    // otherwise.
    quorl_file_map(&r->file, fileno(r->fp));
    // If this allocation fails, the reader still opens; moments are then never found and never
    // stored.
    quorl_file_keep_moments(&r->file);
    quorl_file_loader_setup(&r->loader, &r->file);
    r->loader_ptr = &r->loader;
    return r;
}

quorl_status_t quorl_reader_close(quorl_reader_t reader) {
    QUORL_API_ENTRY;
    if (!reader) return quorl_error_status(QUORL_ERR_PARAM, "close reader", nullptr);
    if (reader->fp) std::fclose(reader->fp);
    quorl_reader_record_free(reader);
    return QUORL_OK;
}

quorl_status_t quorl_reader_configure(quorl_reader_t reader, const quorl_reader_opts_t *opts) {
    QUORL_API_ENTRY;
    if (!reader) return quorl_error_status(QUORL_ERR_PARAM, "configure reader", "(no reader)");
    const quorl_reader_opts_t o = quorl_reader_opts_read(opts);
    // Only the whole_blocks_from_statistics option is read; other fields of the options have no
    // effect here.
    quorl_handle_loader(reader)->whole_from_statistics = o.whole_blocks_from_statistics != 0;
    return QUORL_OK;
}

quorl_status_t quorl_reader_blocks(quorl_reader_t reader, int64_t *ts_first, int64_t *ts_last,
                                   uint32_t *rows, uint32_t capacity, uint32_t *num_blocks) {
    QUORL_API_ENTRY;
    if (!reader) return quorl_error_status(QUORL_ERR_PARAM, "block index", "(no reader)");
    const quorl_block_loader_t *L = quorl_handle_loader(reader);
    // At most capacity entries are written, but num_blocks always gets the full count, so a call
    // with capacity 0 learns the size. Each ref starts zeroed and get_ref's status is not checked,
    // so a failed lookup reports zeros.
    const uint32_t n = L->num_blocks < capacity ? L->num_blocks : capacity;
    for (uint32_t j = 0; j < n; ++j) {
        quorl_block_ref_t ref{};
        L->get_ref(L->ctx, j, &ref);
        if (ts_first) ts_first[j] = ref.ts_min;
        if (ts_last) ts_last[j] = ref.ts_max;
        if (rows) rows[j] = ref.rows;
    }
    if (num_blocks) *num_blocks = L->num_blocks;
    return QUORL_OK;
}

quorl_status_t quorl_reader_skipped(quorl_reader_t reader, uint32_t *count, uint32_t *first_block,
                                    uint64_t *rows) {
    QUORL_API_ENTRY;
    if (!reader) return quorl_error_status(QUORL_ERR_PARAM, "skipped blocks", "(no reader)");
    const quorl_block_loader_t *L = quorl_handle_loader(reader);
    if (count) *count = L->skipped;
    if (first_block) *first_block = L->first_skipped;
    if (rows) *rows = L->skipped_rows;
    return QUORL_OK;
}

quorl_status_t quorl_reader_time(quorl_reader_t reader, uint8_t *unit, char *zone, size_t cap) {
    QUORL_API_ENTRY;
    if (!reader || !unit || (cap > 0 && !zone)) return QUORL_ERR_PARAM;
    const quorl_time_kind_t &t = reader->file.time;
    // The zone needs room for its terminator: a 3-byte zone needs cap of at least 4. With cap 0,
    // only the unit is returned.
    if (cap > 0 && size_t(t.zone_len) >= cap) return QUORL_ERR_PARAM;
    *unit = t.unit;
    if (cap > 0) {
        std::memcpy(zone, t.zone, t.zone_len);
        zone[t.zone_len] = '\0';
    }
    return QUORL_OK;
}

quorl_status_t quorl_reader_column_types(quorl_reader_t reader, uint8_t *types, uint32_t capacity,
                                         uint32_t *count) {
    QUORL_API_ENTRY;
    if (!reader || !count || (capacity > 0 && !types)) return QUORL_ERR_PARAM;
    const quorl_block_loader_t *L = quorl_handle_loader(reader);
    if (!L || !L->columns) return QUORL_ERR_PARAM;
    // count gets the column count (at most 64) even when capacity is smaller; only the first
    // min(n, capacity) types are written.
    const uint32_t n = L->num_cols < QUORL_MAX_COLS ? L->num_cols : QUORL_MAX_COLS;
    for (uint32_t k = 0; k < n && k < capacity; ++k) types[k] = uint8_t(L->columns[k].type);
    *count = n;
    return QUORL_OK;
}

}  // extern "C"
