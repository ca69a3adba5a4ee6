// quorl_reader_open and quorl_reader_close: a reader is one zeroed allocation
// holding the parsed file, its file loader and the open file; and the column
// types a reader's loader carries (of a file or of a dataset).
#include "reader/reader.h"

void quorl_reader_record_free(quorl_reader *r) noexcept {
    if (!r) return;
    if (r->free_extra) r->free_extra(r->extra);
    quorl_file_index_free(&r->file);
    quorl_free(r);
}

extern "C" {

quorl_reader_t quorl_reader_open(const char *path) {
    if (!path) return nullptr;
    auto *r = static_cast<quorl_reader *>(quorl_calloc(1, sizeof(quorl_reader)));
    if (!r) return nullptr;
    r->fp = std::fopen(path, "rb");
    if (!r->fp) {
        quorl_free(r);
        return nullptr;
    }
    uint64_t length = quorl_file_length(r->fp);
    if (quorl_parse_file(&r->file, quorl_file_read, quorl_file_seek, r->fp, length) != QUORL_OK) {
        std::fclose(r->fp);
        quorl_reader_record_free(r);
        return nullptr;
    }
    quorl_file_loader_setup(&r->loader, &r->file);
    r->loader_ptr = &r->loader;
    return r;
}

quorl_status_t quorl_reader_close(quorl_reader_t reader) {
    if (!reader) return QUORL_ERR_PARAM;
    if (reader->fp) std::fclose(reader->fp);
    quorl_reader_record_free(reader);
    return QUORL_OK;
}

quorl_status_t quorl_reader_column_types(quorl_reader_t reader, uint8_t *types, uint32_t capacity,
                                         uint32_t *count) {
    if (!reader || !count || (capacity > 0 && !types)) return QUORL_ERR_PARAM;
    const quorl_block_loader_t *L = quorl_handle_loader(reader);
    if (!L || !L->columns) return QUORL_ERR_PARAM;
    const uint32_t n = L->num_cols < QUORL_MAX_COLS ? L->num_cols : QUORL_MAX_COLS;
    for (uint32_t k = 0; k < n && k < capacity; ++k) types[k] = uint8_t(L->columns[k].type);
    *count = n;
    return QUORL_OK;
}

}  // extern "C"
