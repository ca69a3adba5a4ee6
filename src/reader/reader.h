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
//   3. the index is plausible (quorl_index_check): the blocks lie in order,
//      apart, between the header's end and the index, the index ends where the
//      trailer begins, each block holds 1..4096 rows and no column's
//      statistics count more rows or segments than its block holds;
//   4. column names are NUL-terminated with the rest of the field zeroed.
// The loader still checks a ref against the file's length before allocating
// anything: a file may be cut short after it was parsed.
//
// Thread safety: a parsed file and its loader belong to one handle; a load
// moves the source's one position, so loads through one loader never overlap.
#pragma once

#include <cstdint>
#include <cstdio>

#include "codec/registry.h"
#include "format/format.h"
#include "io/io.h"

// ---- parsed file --------------------------------------------------------------

struct quorl_moments_cache;
void quorl_moments_cache_free(quorl_moments_cache *c) noexcept;

// Sized by what the file holds: the refs and the statistics are allocated by
// the parse for the blocks read. A zeroed record is empty; a parsed one is
// emptied by quorl_file_index_free.
struct quorl_file_index_t {
    quorl_read_fn read;
    quorl_seek_fn seek;
    void *ctx;
    uint8_t version;         // 1, 2 or 3; block CRCs are compared from 2 on
    bool compact;            // a compact file (version byte 0x83 or 0x84, read as 3)
    bool coded;              // ... of the coded layout (0x84): blocks are expanded when loaded
    bool index_crc;          // a compact file whose index is followed by its CRC-32C
    quorl_time_kind_t time;  // a compact file's time record (unit 0: none recorded)
    uint32_t num_cols;       // 1..64
    uint32_t num_blocks;     // 0..512
    uint64_t total_rows;     // sum of the refs' row counts
    double epsilon;          // the header's error bound
    int64_t ts_min;          // smallest ref ts_min, or the header slot when no blocks
    int64_t ts_max;          // largest ref ts_max, or the header slot when no blocks
    quorl_column_desc_t columns[QUORL_MAX_COLS];
    quorl_block_ref_t *refs;   // num_blocks entries, owned
    quorl_stats_rows_t stats;  // num_blocks x num_cols records, owned
    uint64_t file_length;      // the length handed to the parse
    uint64_t header_len;       // where the first block begins
    uint64_t index_offset;     // the trailer's offset: where the index begins
    // A read-only mapping of the file's first file_length bytes, owned, when
    // the reader could make one (quorl_file_map): loads then hand out
    // pointers into it instead of copies. map_fd is the mapped file's
    // descriptor (not owned), through which a load notices a file cut short.
    const uint8_t *map;
    int map_fd;
    // Called when a block read through the channel failed its check, so that
    // a channel holding bytes (a source's window) fetches them again; null
    // for channels that hold none.
    void (*forget)(void *ctx);
    // Whole-block moments kept by queries (quorl_file_keep_moments), owned;
    // null when the holder keeps none.
    quorl_moments_cache *moments;
};

// ---- kept moments -----------------------------------------------------------------

// One block column's moments as the variance of a whole block finds them:
// rows, mean, and the sum of squared deviations from the mean.
struct quorl_block_moments_t {
    uint64_t n;
    double mean;
    double m2;
};

// Lets queries keep the moments they compute of the file's whole blocks, so
// that a later query over the same blocks takes them without loading them.
// Only a holder whose blocks never change under a block number asks for it
// (a reader's file, a dataset's segments, the store's cold file); the holder
// of a borrowed index (a dataset's tail) does not. Without memory the file
// keeps nothing, which costs speed only.
void quorl_file_keep_moments(quorl_file_index_t *rec) noexcept;

// The moments kept of column k of block j, when kept from the block whose
// reference and statistics are those the index holds now: an entry taken
// from bytes that have since been replaced under the same number (a dataset's
// open segment rewritten after a crash) is never handed out.
bool quorl_file_moments(const quorl_file_index_t *rec, uint32_t j, uint32_t k,
                        quorl_block_moments_t *out);
// Keeps them; does nothing for a file that keeps none or past its 512 blocks.
void quorl_file_put_moments(quorl_file_index_t *rec, uint32_t j, uint32_t k,
                            const quorl_block_moments_t &m) noexcept;

// Maps the parsed file behind descriptor fd read-only for loads without
// copies; false (and the record unchanged, loads keep reading) where the
// platform or the file does not allow it. quorl_file_index_free unmaps.
bool quorl_file_map(quorl_file_index_t *rec, int fd);
// Drops the mapping, if any: later loads read copies again.
void quorl_file_unmap(quorl_file_index_t *rec) noexcept;

// Bit k set: the header marks column k as stored bit-exactly (QUORL_DESC_EXACT).
inline uint64_t quorl_exact_mask(const quorl_file_index_t *f) {
    uint64_t mask = 0;
    for (uint32_t k = 0; k < f->num_cols; ++k)
        if (f->columns[k].codec == QUORL_DESC_EXACT) mask |= uint64_t(1) << k;
    return mask;
}

// The forms a parsed file's blocks are in.
inline quorl_forms quorl_file_forms(const quorl_file_index_t *f) {
    return f->coded ? quorl_forms::coded : f->compact ? quorl_forms::compact : quorl_forms::plain;
}

// Frees what a parse allocated and leaves a zeroed record.
void quorl_file_index_free(quorl_file_index_t *rec) noexcept;
// For a record from quorl_calloc: its arrays, then the record.
struct quorl_file_index_deleter {
    void operator()(quorl_file_index_t *rec) const noexcept {
        quorl_file_index_free(rec);
        quorl_free(rec);
    }
};

// Reads the header, trailer and block index from the source into `rec`
// (which must be zeroed or parsed before: what it held is freed first; on
// failure it holds nothing). QUORL_ERR_PARAM for a missing record or callback;
// QUORL_ERR_FORMAT for a length below 72, a wrong magic, a column count of 0
// or above 64, a name longer than 63, an index offset outside [header end,
// length - 8], an index region that is not a whole number of entries (at most
// 512; plus the 4-byte CRC when the header sets QUORL_FLAG_INDEX_CRC), or an
// index quorl_index_check refuses; QUORL_ERR_CORRUPT for an index whose CRC
// differs; QUORL_ERR_VERSION for a version
// byte other than 1..3, 0x83 and 0x84; a failed channel call's status otherwise. An index offset
// of exactly length - 8 right after the header is a file of 0 blocks.
quorl_status_t quorl_parse_file(quorl_file_index_t *rec, quorl_read_fn read, quorl_seek_fn seek,
                                void *ctx, uint64_t file_length);

// Whether a parsed index can be the one a writer wrote for this file: the
// blocks lie in file order between header_len and index_offset without
// overlapping (a writer over a sink that cannot go back may leave torn bytes
// between them); every block is at least a frame's fixed part
// and CRC (32 bytes) and holds 1..4096 rows; each column's statistics count
// at most the block's rows and as many model segments. Timestamps are not
// compared: rows may arrive in any time order. QUORL_OK, or QUORL_ERR_FORMAT
// with the broken rule as the error detail. quorl_parse_file applies it to
// every file it parses; other holders of a quorl_file_index_t may call it.
quorl_status_t quorl_index_check(const quorl_file_index_t *rec);

// The header alone, with the checks of quorl_parse_file up to the column
// descriptors (no block index: num_blocks 0); *header_len (may be null)
// receives the header's length in bytes, where the first block begins.
quorl_status_t quorl_parse_header(quorl_file_index_t *rec, quorl_read_fn read, quorl_seek_fn seek,
                                  void *ctx, uint64_t file_length, uint64_t *header_len);

// Reads block j's bytes from the parsed file's source into a fresh buffer,
// without comparing the CRC. QUORL_ERR_NOTFOUND for j >= num_blocks;
// QUORL_ERR_IO, before allocating, when the ref reaches past the file's end;
// QUORL_ERR_MEMORY; or the channel's status.
quorl_status_t quorl_read_block(const quorl_file_index_t *file, uint32_t j,
                                quorl_buf<uint8_t> *out);

// True when the block needs no CRC comparison (version 1, or under 4 bytes)
// or its last 4 bytes (u32 LE) equal the CRC-32C of the bytes before them.
bool quorl_block_crc_ok(uint8_t version, const uint8_t *bytes, uint64_t size);

// ---- verification -----------------------------------------------------------------

// What verify finds of one block: read in full or not, its CRC, its frame and
// payloads, and its index entry against what they give (quorl_verify_report_t).
enum class quorl_block_verdict {
    ok,
    unreadable,
    crc,
    malformed,
    index
};

// Block j of a parsed file read once and checked: *out says what failed first.
// QUORL_ERR_MEMORY when its bytes or scratch cannot be had.
quorl_status_t quorl_block_verify(const quorl_file_index_t *f, uint32_t j,
                                  quorl_block_verdict *out);

// ---- recovery --------------------------------------------------------------------

// What a rebuilt block says of one column: its block codec, and whether its
// statistics come from the payload's statistics header (computed by the
// writer from the values written, under the block's CRC) or from its rows.
struct quorl_rebuilt_column_t {
    uint8_t codec;
    bool has_header;
    // A coded-layout entry whose header was shortened (its statistics were
    // the index's, and are now the rows'), and whether its codec reads back
    // the values written (lossless, in a column it is lossless in).
    bool shortened;
    bool as_written;
};

// A block's index entry from its bytes alone, as recovery writes it and
// verify compares it: offset and size as given, rows and first and last
// timestamps from the frame, each column's statistics taken from its
// payload's statistics header where the codec writes one, else recomputed
// from its rows as readers decode them (bit k of exact_mask: column k is
// stored bit-exactly). *ok is false, and the outputs meaningless, when the block is
// not whole: under 32 bytes, its CRC differs (version >= 2), its timestamps do
// not decode to its rows or its first and last, or a column does not decode
// to its rows. `cols` (may be null) receives num_cols records.
// QUORL_ERR_MEMORY when scratch cannot be had.
quorl_status_t quorl_block_rebuild(const uint8_t *b, uint32_t size, uint8_t version,
                                   uint32_t num_cols, uint64_t exact_mask, uint64_t offset,
                                   quorl_forms forms, quorl_block_ref_t *ref,
                                   quorl_block_stats_t *stats, quorl_rebuilt_column_t *cols,
                                   bool *ok);

// Walks the block frames of a source of `length` bytes from `offset`,
// appending to `index` every whole block (all lengths inside the source, its
// CRC-32C matching, its timestamps and columns decoding to its row count) with
// statistics recomputed from its stored values; stops at the first block that
// is not whole or when the index holds 512 blocks. *end receives the offset
// after the last block kept. A failed channel call or allocation gives its
// status. `forms`: the blocks are a compact file's, of which layout. Bit k of
// exact_mask: column k is stored bit-exactly (decoded as readers decode it).
quorl_status_t quorl_recover_walk(quorl_read_fn read, quorl_seek_fn seek, void *ctx,
                                  uint64_t length, uint64_t offset, uint32_t num_cols,
                                  quorl_forms forms, quorl_index_t *index, uint64_t *end,
                                  uint64_t exact_mask = 0);
// Writes the index (followed by its CRC with `crc`) and trailer at `end`,
// cuts the file there and syncs it.
quorl_status_t quorl_recover_seal(std::FILE *fp, const quorl_index_t *index, uint32_t num_cols,
                                  uint64_t end, bool crc = false);

// ---- block loader ---------------------------------------------------------------

// A query source. Contract of the operations, for block numbers i:
//   get_ref   i < num_blocks: fills out, QUORL_OK; else QUORL_ERR_NOTFOUND.
//   load      i < num_blocks: exactly the block's bytes, valid until released,
//             or a failing status with nothing held; else QUORL_ERR_NOTFOUND.
//   release   exactly once per successful load, with the same i and bytes.
//   get_stats i < num_blocks and k < num_cols: fills out; else
//             QUORL_ERR_NOTFOUND. May be null: queries test for it.
// A run of consecutive blocks of a source that keeps totals over them (a
// dataset's segment), as one record: what a query taking every block of the
// run whole would add up block by block.
struct quorl_block_run_t {
    uint32_t end;            // the block after the run's last
    int64_t ts_min, ts_max;  // the smallest first and the largest last timestamp of its blocks
    uint64_t rows;           // its blocks' rows
    // Of the column asked for: its blocks' statistics sums, added in block
    // order with compensation, and whether each of those statistics counts
    // exactly its block's rows (when not, sum is not to be used).
    double sum;
    bool counted;
};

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
    // May be null. Narrows the blocks a query over [t0, t1] (0: no bound)
    // need look at to [*first, *end), which the caller sets to every block
    // beforehand; any block outside the range must be one the query would
    // not select.
    void (*select)(void *ctx, int64_t t0, int64_t t1, uint32_t *first, uint32_t *end);
    // May be null. The run starting at block i that the source keeps totals
    // for, with column k's (k past the columns: rows and times alone);
    // QUORL_ERR_NOTFOUND where no run starts at i. Its figures are the ones
    // get_ref and get_stats give for its blocks, totalled.
    quorl_status_t (*get_run)(void *ctx, uint32_t i, uint32_t k, quorl_block_run_t *out) = nullptr;
    // Blocks the latest query through this loader passed over because they
    // could not be loaded (the row queries skip them), and the first of them.
    // Reset by every query; a loader serves one query at a time.
    uint32_t skipped;
    uint32_t first_skipped;
    uint64_t skipped_rows;  // their rows, by the index
    // Set by the handle that owns the loader (quorl_reader_configure,
    // quorl_store_configure): a bounded query takes a block whose first and
    // last timestamps lie inside its range whole, from the index statistics
    // and what the codec keeps, instead of cutting its rows. Off: row order.
    bool whole_from_statistics = false;
    // Columns whose col_error_bound entry already covers what decimal blocks
    // read back (quorl_column_error_bound widens an entry once, on its first
    // query); whoever fills the table clears it.
    uint64_t bound_widened = 0;
    // May be null: the whole-block moments the source keeps (quorl_file_moments
    // over the file holding block i), and the way to keep them.
    bool (*get_moments)(void *ctx, uint32_t i, uint32_t k, quorl_block_moments_t *out) = nullptr;
    void (*put_moments)(void *ctx, uint32_t i, uint32_t k,
                        const quorl_block_moments_t &m) = nullptr;
};

// True when the source's descriptor marks column k as stored bit-exactly
// (codec byte QUORL_DESC_EXACT): its decimal payloads are read by division and
// its answers carry an error bound of 0.
inline bool quorl_column_exact(const quorl_block_loader_t *L, uint32_t k) {
    return L->columns && k < L->num_cols && L->columns[k].codec == QUORL_DESC_EXACT;
}

// The error bound of every column of a source, by the one rule every source
// follows (a file, a dataset, the store and its warm tier), so that they agree
// over the same rows: 0 for a column stored bit-exactly (quorl_column_exact);
// else the column's epsilon when > 0; else source_epsilon when > 0; else the
// tolerance the model codec derives (quorl_tolerance_of_range) from the widest
// finite (max - min) of the column over the source's block statistics (0 when
// there are no blocks or no statistics). 0 past num_cols. `widest` (may be
// null) holds each column's widest range where the caller keeps it; else it is
// found through get_stats. Clears bound_widened. Needs L's columns, counts and
// get_stats set.
void quorl_loader_set_bounds(quorl_block_loader_t *L, double source_epsilon,
                             const double *widest = nullptr);

// ---- merged loader -------------------------------------------------------------

constexpr uint32_t QUORL_MERGED_MAX_PARTS = 4;

// Several loaders read as one: part p's block j is block starts[p] + j.
struct quorl_merged_loader_t {
    quorl_block_loader_t loader;  // ctx = this record
    quorl_block_loader_t *parts[QUORL_MERGED_MAX_PARTS];
    uint32_t starts[QUORL_MERGED_MAX_PARTS + 1];
    uint32_t num_parts;
};

// Lists the non-null parts (at most 4) in order, with their block counts and
// rows as they are now: call it again whenever a part changes. The columns
// (which must outlive the loader), their count and the epsilon describe the
// merged source; col_error_bound is left for the caller to fill.
void quorl_merged_setup(quorl_merged_loader_t *m, quorl_block_loader_t *const *parts,
                        uint32_t num_parts, const quorl_column_desc_t *columns, uint32_t num_cols,
                        double epsilon);

// Fills `loader` over a parsed file (which must outlive it): a load takes the
// block from the file's mapping, or reads a fresh copy with one seek and one
// read, and compares its CRC (version >= 2,
// frames of 28 bytes or more: shorter ones are left to block access to refuse
// as QUORL_ERR_FORMAT); release frees a copy. Its bounds are
// quorl_loader_set_bounds's with the file's epsilon. QUORL_ERR_PARAM when
// either pointer is missing.
quorl_status_t quorl_file_loader_setup(quorl_block_loader_t *loader, quorl_file_index_t *file);

// Block i of a parsed file, as the file loader loads it, whose CRC was
// compared: a pointer into the file's mapping when it has one, else a fresh
// copy (always, expanded with the block's index statistics, for a file of the
// coded layout: quorl_block_expand, whose QUORL_ERR_FORMAT it returns); hand
// it back with quorl_file_release_block. Statuses as
// quorl_read_block (a mapped file cut short since it was mapped gives
// QUORL_ERR_IO, as a read would), and QUORL_ERR_CORRUPT for a CRC mismatch.
quorl_status_t quorl_file_load_block(const quorl_file_index_t *f, uint32_t i, const uint8_t **bytes,
                                     uint32_t *size);
void quorl_file_release_block(const quorl_file_index_t *f, const uint8_t *bytes) noexcept;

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
    bool ts_compact;          // a compact stream (checked against the rows when parsed)
};

// The loader a handle presents: a reader handle and the store's handle word
// both start with a pointer to their loader.
inline quorl_block_loader_t *quorl_handle_loader(const void *handle) {
    return *static_cast<quorl_block_loader_t *const *>(handle);
}

// Loads block i through *src and parses its frame into `view`. A failed
// get_ref leaves the view as it was; any later failure leaves view->data null
// and nothing held. QUORL_ERR_FORMAT (bytes released) for a block under 28
// bytes or whose timestamp section, marks or stream reach past size - 4;
// QUORL_ERR_CORRUPT (bytes released) when the frame's row count or first or
// last timestamp differs from the index entry's. Blocks declaring more than
// 32 marks keep their first 32.
quorl_status_t quorl_block_access(quorl_block_loader_t *const *src, uint32_t i,
                                  quorl_block_view_t *view);

// Rows first..last of the view's timestamps, from either kind of stream
// (quorl_ts_decode's contract).
quorl_status_t quorl_view_ts_decode(const quorl_block_view_t &v, uint32_t first, uint32_t last,
                                    int64_t *out, uint32_t *written);

// Hands view->data back through its loader, if held, and clears it.
void quorl_block_release(quorl_block_view_t *view) noexcept;

// Releases the view's block when it goes out of scope, on every path:
//   quorl_block_view_t v{};
//   quorl_block_guard hold(&v);
//   if (auto st = quorl_block_access(src, i, &v)) return st;
using quorl_block_guard = quorl_guard<quorl_block_view_t, quorl_block_release>;

// ---- reader handle -------------------------------------------------------------------

// The caller's options, fields past its size read as 0 (a null pointer: all 0).
quorl_reader_opts_t quorl_reader_opts_read(const quorl_reader_opts_t *opts);

// A reader over one file, or over a dataset: then `extra` owns the dataset's
// state and loader_ptr points at its loader, and close hands `extra` to
// free_extra.
// ---- files behind a caller's byte source (source.cpp) ----------------------------

// The channel over a source: a few windows of the object, each one request.
struct quorl_source_channel;
void quorl_source_channel_free(quorl_source_channel *c) noexcept;
struct quorl_source_channel_deleter {
    void operator()(quorl_source_channel *c) const noexcept { quorl_source_channel_free(c); }
};
// Parses the file behind a source into *rec through a new channel, which
// *out receives (the caller frees it after the record; the record's reads go
// through it). Nothing is allocated on failure.
quorl_status_t quorl_source_parse(const quorl_source_t *source, quorl_file_index_t *rec,
                                  quorl_source_channel **out);
// Requests made and bytes fetched through the channel.
quorl_io_counts_t quorl_source_io(const quorl_source_channel *c);

struct quorl_reader {
    quorl_block_loader_t *loader_ptr;  // first member: see quorl_handle_loader
    quorl_file_index_t file;
    quorl_block_loader_t loader;
    std::FILE *fp;  // the source channel's context
    void *extra;
    void (*free_extra)(void *extra);
    // What the reader fetched through sources (quorl_reader_io); null for
    // readers of local files.
    quorl_io_counts_t (*io)(const void *extra);
};

// Frees a reader record and everything it owns (its index, a dataset's
// state); closes no file. For records set up by hand over other sources.
void quorl_reader_record_free(quorl_reader *r) noexcept;
struct quorl_reader_record_deleter {
    void operator()(quorl_reader *r) const noexcept { quorl_reader_record_free(r); }
};
