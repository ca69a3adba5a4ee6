// Fuzz target: one block frame served by a loader that hands its bytes over
// as they are (no CRC stands in the way, as for the store's warm blocks),
// with a fuzzer-chosen index entry (row count, time range) and query range;
// every public query runs over it. This reaches block access, the column
// walk, the row window, every payload decoder and every query's use of the
// model segments.
//
// Input: u8 columns-1 (mod 8) | u8 blocks-1 (mod 3, in bits 0..5; bit 7: the
// frame is a compact file's; bit 6 with it: of the coded layout, expanded as
// the file loader expands it, without statistics) | u32 rows | i64 ts_min |
// i64 ts_max | i64 t0 | i64 t1 | f64 threshold | u8 buckets | block frame.
#include "common.h"

namespace {

struct one_block {
    const uint8_t *bytes;
    uint32_t size;
    quorl_block_ref_t ref;
};

quorl_status_t get_ref(void *ctx, uint32_t, quorl_block_ref_t *out) {
    *out = static_cast<one_block *>(ctx)->ref;
    return QUORL_OK;
}
quorl_status_t load(void *ctx, uint32_t, const uint8_t **bytes, uint32_t *size) {
    const one_block *b = static_cast<one_block *>(ctx);
    *bytes = b->bytes;
    *size = b->size;
    return QUORL_OK;
}
void release(void *, uint32_t, const uint8_t *) {}

const char *const kNames[8] = {"a", "b", "c", "d", "e", "f", "g", "h"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::cursor in{data, size};
    const uint32_t ncols = 1 + in.u8() % 8;
    const uint8_t blocks_byte = in.u8();
    const uint32_t nblocks = 1 + (blocks_byte & 0x3F) % 3;
    one_block blk{};
    blk.ref.compact = blocks_byte & 0x80;
    blk.ref.rows = in.u32();
    blk.ref.ts_min = in.i64();
    blk.ref.ts_max = in.i64();
    const int64_t t0 = in.i64(), t1 = in.i64();
    const double threshold = in.f64();
    const uint32_t buckets = in.u8();
    const std::vector<uint8_t> rest = in.rest();
    const fuzz::exact_bytes frame(rest.data(), rest.size());
    blk.bytes = frame.data.get();
    blk.size = static_cast<uint32_t>(frame.size);
    quorl_buf<uint8_t> expanded;
    if ((blocks_byte & 0xC0) == 0xC0) {
        uint64_t n = 0;
        if (quorl_block_expand(blk.bytes, blk.size, ncols, nullptr, &expanded, &n) != QUORL_OK)
            return 0;
        blk.bytes = expanded.get();
        blk.size = static_cast<uint32_t>(n);
    }
    blk.ref.size = blk.size;

    static quorl_column_desc_t cols[QUORL_MAX_COLS];
    for (uint32_t k = 0; k < ncols; ++k) std::snprintf(cols[k].name, 64, "%s", kNames[k]);
    quorl_block_loader_t L{};
    L.ctx = &blk;
    L.num_blocks = nblocks;
    L.num_cols = ncols;
    L.epsilon = 0.5;
    for (uint32_t k = 0; k < ncols; ++k) L.col_error_bound[k] = 0.5;
    L.total_rows = uint64_t(blk.ref.rows) * nblocks;
    L.columns = cols;
    L.get_ref = get_ref;
    L.load = load;
    L.release = release;  // no statistics: every query reads the block

    // The queries reach their source through the handle's first word only.
    static quorl_reader reader;
    reader.loader_ptr = &L;

    quorl_test_fail_alloc_after(-1, false);
    const int64_t ranges[][2] = {{0, 0}, {t0, t1}, {t0, 0}, {0, t1}};
    for (const auto &rg : ranges)
        fuzz::run_queries(&reader, kNames[rg[0] & 1 ? 0 : (ncols - 1)], rg[0], rg[1], threshold,
                          buckets, 16);
    fuzz::check_allocations(fuzz::kQueryScratch + size_t(buckets) * 16);
    return 0;
}
