// quorl_reader_column_codecs: what one column really takes in a file, read
// from the block entries themselves rather than estimated from the header.
// Every block is loaded once (CRC compared) and walked to the column's entry.
#include <cstring>

#include "query/query.h"

extern "C" quorl_status_t quorl_reader_column_codecs(quorl_reader_t r, uint32_t column,
                                                     uint32_t *counts, uint64_t *bytes,
                                                     uint32_t *blocks_unread) {
    QUORL_API_ENTRY;
    if (!r || !counts || column >= quorl_handle_loader(r)->num_cols)
        return quorl_error_status(QUORL_ERR_PARAM, "column codecs", nullptr);
    std::memset(counts, 0, 256 * sizeof *counts);
    uint64_t total = 0;
    uint32_t unread = 0;
    const uint32_t blocks = quorl_handle_loader(r)->num_blocks;
    for (uint32_t j = 0; j < blocks; ++j) {
        quorl_block_view_t v{};
        quorl_block_guard hold(&v);
        const quorl_status_t st = quorl_block_access(quorl_reader_source(r), j, &v);
        if (st == QUORL_ERR_MEMORY) return quorl_error_status(st, "column codecs", nullptr);
        quorl_payload_t pl;
        if (st != QUORL_OK || quorl_payload_locate(v, column, &pl) != QUORL_OK) {
            ++unread;
            continue;
        }
        ++counts[pl.codec];
        // A coded-layout block is handed out expanded, larger than it is in
        // its file: its entry is counted as the file holds it.
        const quorl_block_loader_t *L = quorl_handle_loader(r);
        quorl_block_ref_t ref{};
        quorl_block_stats_t s{};
        if (L->get_ref(L->ctx, j, &ref) == QUORL_OK && ref.size != v.size && L->get_stats &&
            L->get_stats(L->ctx, j, column, &s) == QUORL_OK)
            total += quorl_coded_entry_bytes(pl.codec, pl.payload, pl.aux.size(), s);
        else
            total += QUORL_COLUMN_HEAD + QUORL_AUX_HEAD + pl.payload.size() + pl.aux.size();
    }
    if (bytes) *bytes = total;
    if (blocks_unread) *blocks_unread = unread;
    return QUORL_OK;
}
