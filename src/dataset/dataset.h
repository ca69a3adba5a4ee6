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
//      first in the log's records: a reader skips that many of them.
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
    uint64_t segment_rows;  // 1 .. QUORL_SEGMENT_MAX_ROWS
    int64_t segment_span;   // 0: no time boundaries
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

// ---- names --------------------------------------------------------------------------

// "<dir>/<name>" into out; false when it does not fit.
bool quorl_ds_path(char *out, const char *dir, const char *name);
// "<dir>/seg-<16 digits>.qrl", with ".open" when not sealed.
bool quorl_ds_segment_path(char *out, const char *dir, uint64_t seq, bool sealed);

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
};
void quorl_ds_log_free(quorl_ds_log_t *log) noexcept;
// Reads the log of a dataset: the checkpoint, then every record up to the
// first torn or failing one. No log: present false, QUORL_OK. A damaged
// checkpoint is QUORL_ERR_CORRUPT.
quorl_status_t quorl_ds_log_read(const char *dir, uint32_t num_cols, quorl_ds_log_t *log);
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
