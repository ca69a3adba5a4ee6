// quorl_inspect (what the header and index say, no block read) and
// quorl_verify (every block read once and its CRC-32C compared).
#include <cerrno>
#include <cstring>

#include "reader/reader.h"

namespace {

// Estimated bytes of column k over all blocks: 48 per block (a statistics
// header or its like) plus what the header's codec byte suggests per segment
// or per row.
uint64_t estimate_bytes(const quorl_block_loader_t *L, uint32_t k) {
    const uint32_t codec = L->columns[k].codec;
    uint64_t total = 0;
    for (uint32_t j = 0; j < L->num_blocks; ++j) {
        quorl_block_stats_t s{};
        if (L->get_stats) L->get_stats(L->ctx, j, k, &s);
        uint64_t e = codec == QUORL_CODEC_LINEAR      ? 18ull * s.segments
                     : codec == QUORL_CODEC_CHEBYSHEV ? 34ull * s.segments
                     : codec == QUORL_CODEC_RAW       ? 8 * s.count
                                                      : 4 * s.count;
        total += 48 + e;
    }
    return total;
}

struct file_closer {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};

}  // namespace

extern "C" {

quorl_status_t quorl_inspect(const char *path, quorl_file_info_t *info) {
    QUORL_API_ENTRY;
    if (!path || !info) return quorl_error_status(QUORL_ERR_PARAM, "inspect", path);
    quorl_reader_t r = quorl_reader_open(path);  // its failure words the last error
    if (!r) return QUORL_ERR_IO;                 // whatever the reason
    quorl_reader_info(r, info);
    quorl_reader_close(r);
    return QUORL_OK;
}

quorl_status_t quorl_reader_info(quorl_reader_t r, quorl_file_info_t *info) {
    QUORL_API_ENTRY;
    if (!r || !info) return quorl_error_status(QUORL_ERR_PARAM, "reader info", nullptr);
    // Through the reader's source, so that a dataset reader answers for all
    // its segments as a file reader does for its blocks.
    const quorl_block_loader_t *L = quorl_handle_loader(r);
    info->num_blocks = L->num_blocks;
    info->total_rows = L->total_rows;
    info->num_cols = L->num_cols;
    info->epsilon_b = L->epsilon;
    info->ts_min = r->file.ts_min;  // a file of no blocks: its header's slots
    info->ts_max = r->file.ts_max;
    for (uint32_t j = 0; j < L->num_blocks; ++j) {
        quorl_block_ref_t ref;
        if (L->get_ref(L->ctx, j, &ref) != QUORL_OK) continue;
        if (j == 0 || ref.ts_min < info->ts_min) info->ts_min = ref.ts_min;
        if (j == 0 || ref.ts_max > info->ts_max) info->ts_max = ref.ts_max;
    }
    for (uint32_t k = 0; k < L->num_cols && k < QUORL_MAX_COLS; ++k) {
        std::memcpy(info->col_names[k], L->columns[k].name, sizeof info->col_names[k]);
        info->col_names[k][sizeof info->col_names[k] - 1] = '\0';
        info->col_codec[k] = static_cast<uint8_t>(L->columns[k].codec);
        info->col_compressed_bytes[k] = estimate_bytes(L, k);
    }
    return QUORL_OK;
}

quorl_status_t quorl_verify(const char *path, uint32_t *blocks_verified, uint32_t *blocks_corrupt) {
    QUORL_API_ENTRY;
    if (!path) return quorl_error_status(QUORL_ERR_PARAM, "verify", nullptr);
    std::unique_ptr<std::FILE, file_closer> fp(std::fopen(path, "rb"));
    if (!fp) {
        quorl_error_os("verify", path, errno);
        return QUORL_ERR_IO;
    }
    uint64_t length = quorl_file_length(fp.get());
    std::unique_ptr<quorl_file_index_t, quorl_file_index_deleter> f(
        static_cast<quorl_file_index_t *>(quorl_calloc(1, sizeof(quorl_file_index_t))));
    if (!f) return quorl_error_status(QUORL_ERR_MEMORY, "verify", path);
    if (auto st = quorl_parse_file(f.get(), quorl_file_read, quorl_file_seek, fp.get(), length))
        return quorl_error_status(st, "parse", path);

    uint32_t verified = 0, corrupt = 0;
    for (uint32_t j = 0; j < f->num_blocks; ++j) {
        quorl_buf<uint8_t> block;
        quorl_status_t st = quorl_read_block(f.get(), j, &block);
        if (st == QUORL_ERR_MEMORY) return quorl_error_status(st, "verify", path);
        if (st != QUORL_OK) continue;  // unreadable: in neither count
        ++verified;
        if (!quorl_block_crc_ok(f->version, block.get(), f->refs[j].size)) ++corrupt;
    }
    if (blocks_verified) *blocks_verified = verified;
    if (blocks_corrupt) *blocks_corrupt = corrupt;
    return QUORL_OK;
}

}  // extern "C"
