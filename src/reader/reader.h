// The reader: a parsed file (header, column table and the whole block index,
// held in memory), the reader handle, block loaders and block access.
//
// A parse works over any source channel (read + seek callbacks and a context),
// so files and in-memory images are read by the same code. Queries never read
// a file themselves: they reach blocks through a block loader, a table of
// operations with a context pointer behind which a file, the store's warm tier
// or the store's merged view may stand. Block access turns a block number into
// a quorl_block_view_t: the block's bytes plus its parsed timestamp section.
//
// Invariants after a successful parse:
//   1. 1 <= num_cols <= 64 and num_blocks <= 512;
//   2. refs[j] and stats[j][k] are valid for j < num_blocks, k < num_cols;
//      nothing says a ref's offset and size lie inside the file (the loader
//      checks that against file_length before allocating anything);
//   3. column names are NUL-terminated with the rest of the field zeroed.
//
// Thread safety: a parsed file and its loader belong to one handle; a load
// moves the source's one position, so loads through one loader never overlap.
#pragma once

#include <cstdint>
#include <cstdio>

#include "format/format.h"
#include "io/io.h"

// ---- parsed file --------------------------------------------------------------

// Over 1 MiB (the statistics table dominates): never put one on the stack.
struct quorl_file_index_t {
    quorl_read_fn read;
    quorl_seek_fn seek;
    void *ctx;
    uint8_t version;      // 1, 2 or 3; block CRCs are compared from 2 on
    uint32_t num_cols;    // 1..64
    uint32_t num_blocks;  // 0..512
    uint64_t total_rows;  // sum of the refs' row counts
    double epsilon;       // the header's error bound
    int64_t ts_min;       // smallest ref ts_min, or the header slot when no blocks
    int64_t ts_max;       // largest ref ts_max, or the header slot when no blocks
    quorl_column_desc_t columns[QUORL_MAX_COLS];
    quorl_block_ref_t refs[QUORL_MAX_BLOCKS];
    quorl_block_stats_t stats[QUORL_MAX_BLOCKS][QUORL_MAX_COLS];
    uint64_t file_length;  // the length handed to the parse
};

// Reads the header, trailer and block index from the source into `rec`
// (cleared first). QUORL_ERR_PARAM for a missing record or callback;
// QUORL_ERR_FORMAT for a length below 72, a wrong magic, a column count of 0
// or above 64, a name longer than 63 or an index offset past length - 8;
// QUORL_ERR_VERSION for a version byte outside 1..3; a failed channel call's
// status otherwise. An index offset of exactly length - 8 is a file of 0
// blocks. At most 512 index entries are read.
quorl_status_t quorl_parse_file(quorl_file_index_t *rec, quorl_read_fn read, quorl_seek_fn seek,
                                void *ctx, uint64_t file_length);

// Reads block j's bytes from the parsed file's source into a fresh buffer,
// without comparing the CRC. QUORL_ERR_NOTFOUND for j >= num_blocks;
// QUORL_ERR_IO, before allocating, when the ref reaches past the file's end;
// QUORL_ERR_MEMORY; or the channel's status.
quorl_status_t quorl_read_block(const quorl_file_index_t *file, uint32_t j,
                                quorl_buf<uint8_t> *out);

// True when the block needs no CRC comparison (version 1, or under 4 bytes)
// or its last 4 bytes (u32 LE) equal the CRC-32C of the bytes before them.
bool quorl_block_crc_ok(uint8_t version, const uint8_t *bytes, uint64_t size);

// ---- block loader ---------------------------------------------------------------

// A query source. Contract of the operations, for block numbers i:
//   get_ref   i < num_blocks: fills out, QUORL_OK; else QUORL_ERR_NOTFOUND.
//   load      i < num_blocks: exactly the block's bytes, valid until released,
//             or a failing status with nothing held; else QUORL_ERR_NOTFOUND.
//   release   exactly once per successful load, with the same i and bytes.
//   get_stats i < num_blocks and k < num_cols: fills out; else
//             QUORL_ERR_NOTFOUND. May be null: queries test for it.
struct quorl_block_loader_t {
    void *ctx;
    uint32_t num_blocks;
    uint32_t num_cols;
    double epsilon;
    double col_error_bound[QUORL_MAX_COLS];
    uint64_t total_rows;
    const quorl_column_desc_t *columns;
    quorl_status_t (*get_ref)(void *ctx, uint32_t i, quorl_block_ref_t *out);
    quorl_status_t (*load)(void *ctx, uint32_t i, const uint8_t **bytes, uint32_t *size);
    void (*release)(void *ctx, uint32_t i, const uint8_t *bytes);
    quorl_status_t (*get_stats)(void *ctx, uint32_t i, uint32_t k, quorl_block_stats_t *out);
    // Blocks the latest query through this loader passed over because they
    // could not be loaded (the row queries skip them), and the first of them.
    // Reset by every query; a loader serves one query at a time.
    uint32_t skipped;
    uint32_t first_skipped;
    uint64_t skipped_rows;  // their rows, by the index
};

// True when the source's descriptor marks column k as stored bit-exactly
// (codec byte QUORL_DESC_EXACT): its decimal payloads are read by division and
// its answers carry an error bound of 0.
inline bool quorl_column_exact(const quorl_block_loader_t *L, uint32_t k) {
    return L->columns && k < L->num_cols && L->columns[k].codec == QUORL_DESC_EXACT;
}

// The tolerance of a column written without any bound: 0.001 x the widest
// finite (max - min) of column k over the source's block statistics, or 1e-6
// when that is below 1e-12, there are no blocks or no statistics. The one
// place this is computed: the file loader and the store's merged source both
// take it from here, so a file and a store over the same rows agree.
double quorl_derived_bound(const quorl_block_loader_t *L, uint32_t k);

// The bound a query reports for column k of a source whose own bound is
// `source_epsilon`: the column's epsilon when > 0, else source_epsilon when
// > 0, else quorl_derived_bound. Needs L's columns, counts and get_stats set.
double quorl_column_bound(const quorl_block_loader_t *L, uint32_t k, double source_epsilon);

// Fills `loader` over a parsed file (which must outlive it): a load reads a
// fresh copy with one seek and one read and compares its CRC (version >= 2,
// frames of 28 bytes or more: shorter ones are left to block access to refuse
// as QUORL_ERR_FORMAT); release frees it. col_error_bound[k] is 0 for an
// exact column (quorl_column_exact), else quorl_column_bound with the file's
// epsilon. QUORL_ERR_PARAM when either pointer is missing.
quorl_status_t quorl_file_loader_setup(quorl_block_loader_t *loader, quorl_file_index_t *file);

// ---- block view and block access ----------------------------------------------------

// A loaded block. Between a successful access and its release, `data` holds
// `size` bytes, and the timestamp section was checked to lie before the CRC:
// 28 + T <= size - 4, the M stored marks and S field fit, and the stream
// [ts_stream, ts_stream + ts_stream_len) ends at or before size - 4.
struct quorl_block_view_t {
    const uint8_t *data;  // null when nothing is held
    uint64_t size;
    uint32_t block;
    quorl_block_loader_t *loader;  // release goes back through it
    uint16_t mark_count;           // min(M, 32)
    quorl_ts_mark_t marks[QUORL_MAX_MARKS];
    const uint8_t *ts_stream;  // data + 34 + 16 M (after all M stored marks)
    uint32_t ts_stream_len;
    uint64_t columns_offset;  // 28 + T
    uint32_t rows;            // from the index entry
};

// The loader a handle presents: a reader handle and the store's handle word
// both start with a pointer to their loader.
inline quorl_block_loader_t *quorl_handle_loader(const void *handle) {
    return *static_cast<quorl_block_loader_t *const *>(handle);
}

// Loads block i through *src and parses its frame into `view`. A failed
// get_ref leaves the view as it was; any later failure leaves view->data null
// and nothing held. QUORL_ERR_FORMAT (bytes released) for a block under 28
// bytes or whose timestamp section, marks or stream reach past size - 4.
// Blocks declaring more than 32 marks keep their first 32.
quorl_status_t quorl_block_access(quorl_block_loader_t *const *src, uint32_t i,
                                  quorl_block_view_t *view);

// Hands view->data back through its loader, if held, and clears it.
void quorl_block_release(quorl_block_view_t *view) noexcept;

// Releases the view's block when it goes out of scope, on every path:
//   quorl_block_view_t v{};
//   quorl_block_guard hold(&v);
//   if (auto st = quorl_block_access(src, i, &v)) return st;
struct quorl_block_guard {
    quorl_block_view_t *view;
    explicit quorl_block_guard(quorl_block_view_t *v) noexcept : view(v) {}
    quorl_block_guard(const quorl_block_guard &) = delete;
    quorl_block_guard &operator=(const quorl_block_guard &) = delete;
    ~quorl_block_guard() { quorl_block_release(view); }
};

// ---- reader handle -------------------------------------------------------------------

struct quorl_reader {
    quorl_block_loader_t *loader_ptr;  // first member: see quorl_handle_loader
    quorl_file_index_t file;
    quorl_block_loader_t loader;
    std::FILE *fp;  // the source channel's context
};
