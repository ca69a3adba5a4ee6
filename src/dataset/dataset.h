// Datasets: one time series in a directory of segment files, with a metadata
// file and a log of committed rows not yet in a segment's blocks.
//
// Directory (docs/datasets.md has the whole contract):
//   quorl.dataset              metadata: columns, options, the caller's text
//   seg-<16 digits>.qrl        a sealed segment: an ordinary file
//   seg-<16 digits>.qrl.open   the segment being written: header and whole blocks
//                              so far, no index; readers take its blocks from the
//                              log's checkpoint
//   quorl.log                  checkpoint (segment number, its blocks' index
//                              entries) then records of committed rows
//   quorl.manifest             every sealed segment: rows, time range, bytes
//                              and a checksum of its index
//   *.tmp                      being written; ignored
// Segment numbers grow with time: name order is time order.
//
// Invariants of a dataset on disk (whatever moment a writer died at):
//   1. every sealed segment is a whole file whose blocks follow the previous
//      segment's in time;
//   2. the log names segment S and the R rows of its first N blocks; its
//      records hold, in order, the rows committed after those R rows that were
//      not sealed into a segment when the log was last rewritten;
//   3. rows in sealed segments numbered S or later beyond those R rows come
//      first in the log's records: a reader skips that many of them;
//   4. the manifest lists every sealed segment but at most one, numbered
//      above all it lists (sealed, not yet listed), and lists none that is
//      not there; sealed files numbered below its drop mark are leftovers.
//
// Thread safety: a dataset handle belongs to one thread at a time; one
// writer per directory (an advisory lock on the metadata file).
#pragma once

#include <cstdint>
#include <cstdio>

#include "format/format.h"
#include "reader/reader.h"

constexpr uint64_t QUORL_SEGMENT_MAX_ROWS = uint64_t(QUORL_MAX_BLOCKS) * QUORL_BLOCK_ROWS;
constexpr size_t QUORL_DS_PATH = 4096;
constexpr size_t QUORL_DS_USER_MAX = 65536;

// ---- metadata -------------------------------------------------------------------

struct quorl_ds_meta_t {
    uint32_t num_cols;
    quorl_column_desc_t columns[QUORL_MAX_COLS];  // name, type, column epsilon
    double epsilon;
    uint64_t skip_mask;
    uint64_t exact_mask;
    uint64_t no_residual_mask;  // writer coding options (quorl_writer_ext_t)
    uint32_t compact;
    bool manifest;            // the dataset keeps a manifest: its absence is damage
    bool quantise_unbounded;  // writer coding option (quorl_writer_ext_t)
    uint64_t segment_rows;    // 1 .. QUORL_SEGMENT_MAX_ROWS
    int64_t segment_span;     // 0: no time boundaries
    int64_t segment_origin;
    uint32_t user_len;
    char *user;  // owned (quorl_malloc), NUL-terminated; null when user_len is 0
};

void quorl_ds_meta_free(quorl_ds_meta_t *m) noexcept;
// Writes the metadata file (through a temporary file, synced and renamed).
quorl_status_t quorl_ds_meta_write(const char *dir, const quorl_ds_meta_t *m);
// Reads and checks it; QUORL_ERR_FORMAT for a damaged or foreign file,
// QUORL_ERR_IO when it cannot be read (not a dataset).
quorl_status_t quorl_ds_meta_read(const char *dir, quorl_ds_meta_t *m);
// The writer options the metadata describes.
quorl_opts_t quorl_ds_meta_opts(const quorl_ds_meta_t *m);
// The extension record of its segments' writers.
quorl_writer_ext_t quorl_ds_meta_ext(const quorl_ds_meta_t *m);

// ---- names --------------------------------------------------------------------------

// "<dir>/<name>" into out; false when it does not fit.
bool quorl_ds_path(char *out, const char *dir, const char *name);
// "<dir>/seg-<16 digits>.qrl", with ".open" when not sealed.
bool quorl_ds_segment_path(char *out, const char *dir, uint64_t seq, bool sealed);

// Reads a segment file name: "seg-<16 digits>.qrl" (sealed) or with ".open".
// Nothing else is a segment, so no name read from a file reaches outside the
// directory.
bool quorl_ds_segment_name(const char *name, uint64_t *seq, bool *sealed);

struct quorl_ds_entry_t {
    uint64_t seq;
    bool sealed;  // a sealed file of this number exists (an open one is then ignored)
    bool open;    // an open file of this number exists
};
// The segments of a directory by number. QUORL_ERR_IO when it cannot be listed.
quorl_status_t quorl_ds_list(const char *dir, quorl_buf<quorl_ds_entry_t> *out, uint32_t *count);
// fsync of a directory.
bool quorl_ds_sync_dir(const char *dir);

// ---- log ------------------------------------------------------------------------------

struct quorl_ds_log_t {
    bool present;
    uint64_t seq;         // segment the checkpoint describes
    uint64_t seg_length;  // bytes of that segment its blocks cover
    quorl_index_t index;  // its first N blocks
    uint64_t rows;        // committed rows in the records
    uint64_t capacity;
    quorl_buf<int64_t> ts;
    quorl_buf<double> values;  // rows x num_cols, row after row
    // A damaged record with committed rows after it (read with `keep` only;
    // otherwise that is QUORL_ERR_CORRUPT): where it starts, the bytes from
    // there to the end, and what the whole records after it hold.
    uint64_t damaged_at;  // 0: none
    uint64_t damaged_bytes;
    uint64_t damaged_rows;    // rows of the records from the damaged one on, where known
    int64_t damaged_ts_last;  // the last timestamp among them (when damaged_rows > 0)
};
void quorl_ds_log_free(quorl_ds_log_t *log) noexcept;
// Reads the log of a dataset: the checkpoint, then every record up to a torn
// tail (what a crash leaves of the last record: nothing whole follows it).
// No log: present false, QUORL_OK. A damaged checkpoint, or a damaged record
// with more records after it, is QUORL_ERR_CORRUPT; with `keep` a damaged
// record ends the records instead and is described in damaged_*.
quorl_status_t quorl_ds_log_read(const char *dir, uint32_t num_cols, quorl_ds_log_t *log,
                                 bool keep = false);
// Adds to *covered the rows of segment `seq` (holding `rows`, sealed) that
// come after the checkpoint's (dataset.h, invariant 3). A sealed segment the
// checkpoint names holding fewer rows than the blocks it names is
// QUORL_ERR_CORRUPT.
quorl_status_t quorl_ds_log_covered(const char *dir, const quorl_ds_log_t &log, uint64_t seq,
                                    uint64_t rows, uint64_t *covered);
// Writes a new log (temporary file, synced, renamed over the old one, the
// directory synced): checkpoint of segment `seq`, then one record of `n` rows
// (ts[i], column c at cols[c * stride + i]). Leaves *fp open for appending to
// the new log (the old stream, if any, is closed).
quorl_status_t quorl_ds_log_rewrite(const char *dir, uint32_t num_cols, uint64_t seq,
                                    uint64_t seg_length, const quorl_index_t *index,
                                    const int64_t *ts, const double *cols, size_t stride,
                                    uint32_t n, std::FILE **fp);
// Appends one record of rows first..first+n-1 (same layout) and syncs the log.
quorl_status_t quorl_ds_log_append(std::FILE *fp, uint32_t num_cols, const int64_t *ts,
                                   const double *cols, size_t stride, uint32_t n);

// ---- manifest ------------------------------------------------------------------------
// What a sealed segment holds, as the manifest records it and as a segment
// file is found to be.
struct quorl_ds_seg_t {
    uint64_t seq;
    uint64_t rows;
    int64_t ts_min, ts_max;  // 0 and 0 without rows
    uint64_t bytes;          // the file's length
    uint32_t index_crc;      // CRC-32C of the file from its index's first byte to its end
};

struct quorl_ds_manifest_t {
    bool present;
    uint64_t dropped_below;  // segments numbered below it were dropped on purpose
    uint32_t count, capacity;
    quorl_buf<quorl_ds_seg_t> segs;  // by increasing number
    uint32_t crc;                    // of the whole file: a rewrite changes it
};
// No manifest: present false, QUORL_OK. A damaged one is QUORL_ERR_CORRUPT.
quorl_status_t quorl_ds_manifest_read(const char *dir, quorl_ds_manifest_t *m);
// Through a temporary file, synced, renamed, the directory synced.
quorl_status_t quorl_ds_manifest_write(const char *dir, quorl_ds_manifest_t *m);
// Appends a segment numbered above the others.
quorl_status_t quorl_ds_manifest_add(quorl_ds_manifest_t *m, const quorl_ds_seg_t &s);
// The entry of segment seq, or null.
const quorl_ds_seg_t *quorl_ds_manifest_find(const quorl_ds_manifest_t *m, uint64_t seq);
// The first entry from index `from` on whose segment the listing (sorted by
// number) does not hold under either name; m->count when there is none.
uint32_t quorl_ds_manifest_missing(const quorl_ds_manifest_t *m, const quorl_ds_entry_t *list,
                                   uint32_t n, uint32_t from);
// QUORL_ERR_CORRUPT, reason naming the segment, when segment `next` (at
// `path`) begins before segment `prev` ends: a dataset never goes back in time.
quorl_status_t quorl_ds_time_order(const char *dir, const quorl_ds_seg_t &prev,
                                   const quorl_ds_seg_t &next, const char *path);
// CRC-32C of a file's bytes from its index (where the trailer points) to its
// end, read through a channel: what a manifest lists of a segment; *bytes
// (may be null) receives their count.
quorl_status_t quorl_ds_index_crc(quorl_read_fn read, quorl_seek_fn seek, void *ctx,
                                  uint64_t length, uint32_t *out, uint64_t *bytes = nullptr);
// QUORL_ERR_CORRUPT (reason naming `path`) when `found` is not what `listed` says.
quorl_status_t quorl_ds_manifest_match(const char *path, const quorl_ds_seg_t &listed,
                                       const quorl_ds_seg_t &found);
// Parses segment `seq` under its sealed name (or its open one) into *index
// (may be null: parsed, then freed) and describes it in *out.
quorl_status_t quorl_ds_segment_read(const char *dir, uint64_t seq, bool sealed_name,
                                     quorl_file_index_t *index, quorl_ds_seg_t *out);

// Whether the open segment `seq`, whose `blocks` committed blocks the log
// names, has a whole header for the dataset's columns; QUORL_ERR_CORRUPT
// (reason naming it) otherwise.
quorl_status_t quorl_ds_open_header(const char *dir, uint64_t seq, uint32_t num_cols,
                                    uint32_t blocks);

// ---- views ----------------------------------------------------------------------------
// A view serves the blocks of many segments as one loader: every segment's
// index in memory, block files opened on demand (a few at a time, by either
// name of a segment, since sealing renames without moving blocks), plus an
// optional tail: rows held in memory, encoded raw into one in-memory file.
// Readers build one from disk; a store over a dataset keeps one in step
// with its writer.
struct quorl_ds_view;

// What a dataset reader's handle owns beside it: the columns, the view of
// the segments, and the figures inspection reports.
struct quorl_ds_reader {
    quorl_ds_meta_t meta;
    quorl_ds_view *view;
    uint32_t num_segs;
    uint64_t log_rows;
    uint64_t bytes;
};
void quorl_ds_reader_free(void *p) noexcept;
struct quorl_ds_reader_deleter {
    void operator()(quorl_ds_reader *d) const noexcept { quorl_ds_reader_free(d); }
};
// A reader handle over d's loader L, owning d from then on; null, d freed,
// without memory.
quorl_reader *quorl_ds_reader_handle(quorl_ds_reader *d, quorl_block_loader_t *L);

quorl_ds_view *quorl_ds_view_create(const char *dir, const quorl_ds_meta_t *meta);
void quorl_ds_view_free(quorl_ds_view *v) noexcept;
// Adds segment `seq` after the others, taking over the arrays of `index`
// (left empty). `sealed` says which name its file has now.
quorl_status_t quorl_ds_view_add(quorl_ds_view *v, uint64_t seq, bool sealed,
                                 quorl_file_index_t *index, uint64_t bytes);
// Adds a sealed segment read through a caller's source: the view takes the
// parsed index (as quorl_ds_view_add) and, on success only, the channel; the
// label names the segment in messages.
quorl_status_t quorl_ds_view_add_source(quorl_ds_view *v, uint64_t seq, quorl_file_index_t *index,
                                        uint64_t bytes, quorl_source_channel *source,
                                        const char *label);
// Sets the blocks of the last segment, `seq` (added as open when it is not
// the last one yet), to the first index.num_blocks of a writer's index;
// `length` is where its blocks end.
quorl_status_t quorl_ds_view_set_open(quorl_ds_view *v, uint64_t seq, const quorl_index_t *index,
                                      uint64_t length);
// Marks segment `seq` sealed (its file renamed).
void quorl_ds_view_sealed(quorl_ds_view *v, uint64_t seq);
// Removes the segments numbered below `seq`.
void quorl_ds_view_drop_below(quorl_ds_view *v, uint64_t seq);
// Encodes `n` rows as the tail (n 0 clears it): row r has timestamp ts[r]
// and, in column c, values[r * row_stride + c * col_stride].
quorl_status_t quorl_ds_view_set_tail(quorl_ds_view *v, const int64_t *ts, const double *values,
                                      size_t row_stride, size_t col_stride, uint64_t n);
// The same for rows that extend the previous tail: the rows past the ones
// already held become a block of their own (the whole tail is encoded again
// when it has many blocks, or when `n` is below what it held).
quorl_status_t quorl_ds_view_grow_tail(quorl_ds_view *v, const int64_t *ts, const double *values,
                                       size_t row_stride, size_t col_stride, uint64_t n);
// Parses sealed segment `seq` and adds it after the others; *found (may be
// null) receives what it holds.
quorl_status_t quorl_ds_view_add_sealed(quorl_ds_view *v, uint64_t seq, quorl_ds_seg_t *found);
// Segment i of the view (i < quorl_ds_view_count): its index, number, name
// and bytes.
uint32_t quorl_ds_view_count(const quorl_ds_view *v);
// What segment i fetched through its source (0 and 0 for a file).
quorl_io_counts_t quorl_ds_view_io(const quorl_ds_view *v, uint32_t i);
const quorl_file_index_t *quorl_ds_view_segment(const quorl_ds_view *v, uint32_t i, uint64_t *seq,
                                                bool *sealed, uint64_t *bytes);
// The merged loader over the segments and the tail, its bounds filled; valid
// until the view next changes.
quorl_block_loader_t *quorl_ds_view_loader(quorl_ds_view *v);

// ---- a writer's dataset, as a store sees it ----------------------------------------------
struct quorl_dataset;
// Opens the dataset at `dir` for appending, creating it with these columns
// and options when it does not exist; an existing one must have the same
// columns. Null on failure (last error set).
quorl_dataset *quorl_ds_open_or_create(const char *dir, const char *const *col_names,
                                       const quorl_coltype_t *col_types, uint32_t num_cols,
                                       const quorl_opts_t *opts, const quorl_writer_ext_t *ext);
// A view kept in step with the writer: every block written so far (sealed
// segments and the open one) and, as its tail, the rows not yet in a block.
// Rebuilt only where something changed since the last call.
quorl_status_t quorl_ds_live_loader(quorl_dataset *ds, quorl_block_loader_t **out);
// Rows added and not yet in a written block.
uint32_t quorl_ds_pending(const quorl_dataset *ds);
