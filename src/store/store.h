// The tiered store: a hot buffer of pushed rows, a warm tier of encoded blocks
// held in memory, and a cold file in the ordinary file layout.
//
// Rows move hot -> warm when the hot buffer is full and before every query and
// sync: a writer encodes them into a complete in-memory file, the parse reads
// it back, the block's CRC is compared, and the block enters the warm tier.
// Blocks move warm -> cold when the tier runs out of slots or of its byte
// budget; the spill callback appends them to the cold file while the store is
// writing it. Queries run the ordinary query cores over a merged loader that
// lists the readable cold blocks first and the warm blocks after them.
//
// Invariants of the warm tier:
//   1. count <= capacity; the i-th oldest block is in slot (head + i) % capacity,
//      and exactly those `count` slots hold bytes;
//   2. bytes_held is the sum of the held blocks' sizes and exceeds byte_budget
//      only when a single block larger than the budget is held alone;
//   3. loader.num_blocks == count and loader.total_rows is the sum of the held
//      blocks' row counts.
// Invariants of the cold writer (while writing):
//   4. cold_index names only blocks whose every byte was accepted by the file,
//      at the offsets where they were appended; cold_sink.pos is the end of the
//      last of them;
//   5. after a failed append no block is appended any more (spill_failed).
//
// Thread safety: none. Every store function, queries included, changes the
// store (queries flush the hot buffer first), so one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "dataset/dataset.h"
#include "format/format.h"
#include "io/io.h"
#include "reader/reader.h"

constexpr uint32_t QUORL_WARM_DEFAULT_BLOCKS = 256;
constexpr uint32_t QUORL_WARM_DEFAULT_MB = 16;

// ---- warm tier ----------------------------------------------------------------

// Called with each block the tier evicts, before its bytes are freed.
// `stats` is null for a block inserted without statistics.
using quorl_spill_fn = void (*)(void *ctx, const uint8_t *bytes, uint32_t size,
                                const quorl_block_ref_t *ref, const quorl_block_stats_t *stats,
                                uint32_t num_cols);

struct quorl_warm_slot_t {
    uint8_t *bytes;  // owned; the block frame exactly as in a file; null when empty
    uint32_t size;
    quorl_block_ref_t ref;  // its offset is that of the image it came from: never used
    quorl_block_stats_t stats[QUORL_MAX_COLS];
    bool has_stats;
};

struct quorl_warm_tier_t {
    quorl_warm_slot_t *slots;  // `capacity` entries, allocated once
    uint32_t capacity;
    uint32_t head;
    uint32_t count;
    uint64_t bytes_held;
    uint64_t byte_budget;
    quorl_column_desc_t columns[QUORL_MAX_COLS];
    uint32_t num_cols;
    double epsilon;
    quorl_spill_fn spill;  // null: evicted blocks are dropped
    void *spill_ctx;
    quorl_block_loader_t loader;  // ctx = the tier; serves blocks in place
};

// A tier of `max_blocks` slots (0: 256) and a budget of `max_mb` MiB (0: 16),
// with a copy of the columns. Null when memory runs out or num_cols is not
// 1..64.
quorl_warm_tier_t *quorl_warm_create(uint32_t max_blocks, uint32_t max_mb,
                                     const quorl_column_desc_t *cols, uint32_t num_cols,
                                     double epsilon);
// Frees every held block, the slots and the tier. Calls no spill.
void quorl_warm_free(quorl_warm_tier_t *tier) noexcept;

// Inserts a copy of the block, evicting the oldest blocks (through the spill
// callback) until a slot is free and the budget allows it; a block larger than
// the budget is taken into an empty tier. `stats` (num_cols records) may be
// null. QUORL_ERR_PARAM for a missing tier, bytes or ref; QUORL_ERR_MEMORY,
// with the tier unchanged, when the copy cannot be allocated.
quorl_status_t quorl_warm_insert(quorl_warm_tier_t *tier, const uint8_t *bytes, uint32_t size,
                                 const quorl_block_ref_t *ref, const quorl_block_stats_t *stats);
// As quorl_warm_insert, but takes ownership of `*bytes` (allocated with
// quorl_malloc) instead of copying it; on success *bytes is left empty, on
// failure it stays the caller's.
quorl_status_t quorl_warm_insert_owned(quorl_warm_tier_t *tier, quorl_buf<uint8_t> *bytes,
                                       uint32_t size, const quorl_block_ref_t *ref,
                                       const quorl_block_stats_t *stats);

// ---- store --------------------------------------------------------------------

// One zeroed allocation of about 4.6 MiB (hot buffer, cold index, cold parse);
// the per-flush scratch is allocated at the first flush and kept.
struct quorl_store {
    quorl_block_loader_t *handle_word;  // first member: points at merged.loader
    quorl_merged_loader_t merged;       // the readable cold blocks, then the warm ones
    quorl_column_desc_t columns[QUORL_MAX_COLS];
    uint32_t num_cols;
    double epsilon_b;

    uint32_t hot_count;
    int64_t hot_ts[QUORL_BLOCK_ROWS];
    double hot_values[QUORL_BLOCK_ROWS * QUORL_MAX_COLS];  // row r, column j at r * 64 + j

    quorl_warm_tier_t *warm;

    char *cold_path;           // owned copy, or null for a memory-only store
    std::FILE *cold_fp;        // writing while cold_writing, else reading (or null)
    quorl_io_t cold_sink;      // file sink over cold_fp while writing
    quorl_index_t cold_index;  // the blocks appended so far
    bool cold_writing;
    bool spill_failed;  // an append failed: nothing more is appended
    quorl_file_index_t cold_file;
    quorl_block_loader_t cold_loader;
    bool cold_readable;
    bool cold_sealed;  // a writing store's cold file got its index and trailer

    // Over a dataset (null otherwise): pushed rows go to its writer, and
    // queries run over its live loader; the tiers above stay empty.
    quorl_dataset *ds;
    quorl_block_loader_t *ds_loader;  // the live loader of the last query

    uint64_t rows_pushed;
    uint64_t blocks_dropped;  // evicted without reaching a file
    // quorl_store_configure's option, handed to each query's source.
    bool whole_from_statistics;
    uint64_t rows_dropped;

    // Flush scratch, reused: each flush re-initialises the writer, which
    // makes it the same as a freshly allocated one.
    quorl_writer *flush_writer;
    uint8_t *flush_buf;  // room for a full hot buffer
    quorl_file_index_t *flush_parse;
};

// Encodes the hot rows into one warm block (nothing when there are none).
// On failure the hot rows stay.
quorl_status_t quorl_store_flush(quorl_store *s);
// Recomputes the merged source from the cold and warm tiers.
void quorl_store_rebuild(quorl_store *s);
