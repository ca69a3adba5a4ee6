/*
 * quorl: storage and query library for numeric time series.
 *
 * The whole public surface: status codes, column types, comparisons, four
 * records, three opaque handles and the functions over them. Plain C, usable
 * from C and C++; the Python module's declarations are generated from this
 * file with its preprocessor lines removed, so keep declarations free of
 * macros.
 *
 * Thread safety: a handle must not be used by two calls at the same time;
 * different handles may be used from different threads at once.
 *
 * Time bounds t0 and t1 are inclusive; 0 means "no bound" on that side.
 */
#ifndef QUORL_H
#define QUORL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum
#ifdef __cplusplus
    : int /* every int is a valid value in C++ too, as it is in C */
#endif
{
    QUORL_OK = 0,
    QUORL_ERR_IO = -1,
    QUORL_ERR_FORMAT = -2,
    QUORL_ERR_MEMORY = -3,
    QUORL_ERR_PARAM = -4,
    QUORL_ERR_CODEC = -5,
    QUORL_ERR_QUERY = -6,
    QUORL_ERR_NOTFOUND = -7,
    QUORL_ERR_NOTIMPL = -8,
    QUORL_ERR_CORRUPT = -9,
    QUORL_ERR_VERSION = -10
} quorl_status_t;

typedef enum
#ifdef __cplusplus
    : int /* every int is a valid value in C++ too, as it is in C */
#endif
{
    QUORL_COL_FLOAT64 = 0,
    QUORL_COL_FLOAT32 = 1,
    QUORL_COL_INT64 = 2,
    QUORL_COL_INT32 = 3
} quorl_coltype_t;

typedef enum
#ifdef __cplusplus
    : int /* every int is a valid value in C++ too, as it is in C */
#endif
{
    QUORL_CMP_GT = 0,
    QUORL_CMP_GTE = 1,
    QUORL_CMP_LT = 2,
    QUORL_CMP_LTE = 3,
    QUORL_CMP_EQ = 4
} quorl_cmp_t;

/* Writer options; a null pointer means every field 0. */
typedef struct {
    double epsilon;         /* file-wide absolute error bound */
    double col_epsilon[64]; /* per-column bound; > 0 overrides epsilon */
    uint32_t block_size;    /* accepted, not consulted: blocks hold 4096 rows */
    uint64_t col_skip;      /* bit i set: column i is stored uncompressed */
} quorl_opts_t;

/* Store options; a null pointer means every field 0. */
typedef struct {
    double epsilon_b;            /* the store's absolute error bound */
    uint32_t warm_max_blocks;    /* warm tier capacity in blocks; 0 means 256 */
    uint32_t warm_max_memory_mb; /* warm tier budget in MiB; 0 means 16 */
    const char *cold_path;       /* cold file path; null: no cold file */
} quorl_store_opts_t;

/* The answer of an aggregate query. */
typedef struct {
    double value;
    double error_bound;
    uint64_t rows_scanned;
    double pct_data_read;
    double pct_algebraic;
} quorl_result_t;

/* What quorl_inspect reports about a file. */
typedef struct {
    uint32_t num_blocks;
    uint64_t total_rows;
    uint32_t num_cols;
    double epsilon_b;
    int64_t ts_min;
    int64_t ts_max;
    char col_names[64][64];
    uint8_t col_codec[64];
    uint64_t col_compressed_bytes[64];
} quorl_file_info_t;

typedef struct quorl_writer *quorl_writer_t;
typedef struct quorl_reader *quorl_reader_t;
typedef struct quorl_store *quorl_store_t;

/* Writer */
quorl_writer_t quorl_writer_open(const char *path, const char *const *col_names,
                                 const quorl_coltype_t *col_types, size_t num_cols,
                                 const quorl_opts_t *opts);
quorl_status_t quorl_writer_add_row(quorl_writer_t writer, int64_t ts, const double *values,
                                    size_t num_values);
quorl_status_t quorl_writer_close(quorl_writer_t writer);
/* Batch form of quorl_writer_add_row: `ts` holds num_rows timestamps and
 * `values` num_rows x num_values doubles, row after row. Behaves exactly as
 * add_row called for each row in order, stopping at the first failure and
 * returning its status; `rows_added` (may be null) receives the rows taken.
 * Missing pointers or a wrong num_values give QUORL_ERR_PARAM before any row. */
quorl_status_t quorl_writer_add_rows(quorl_writer_t writer, const int64_t *ts, const double *values,
                                     size_t num_rows, size_t num_values, size_t *rows_added);

/* Reader, inspect and verify */
quorl_reader_t quorl_reader_open(const char *path);
quorl_status_t quorl_reader_close(quorl_reader_t reader);
quorl_status_t quorl_inspect(const char *path, quorl_file_info_t *info);
quorl_status_t quorl_verify(const char *path, uint32_t *blocks_verified, uint32_t *blocks_corrupt);

/* Queries over a reader */
quorl_status_t quorl_query_count(quorl_reader_t reader, int64_t t0, int64_t t1, uint64_t *count);
quorl_status_t quorl_query_sum(quorl_reader_t reader, const char *column, int64_t t0, int64_t t1,
                               quorl_result_t *result);
quorl_status_t quorl_query_mean(quorl_reader_t reader, const char *column, int64_t t0, int64_t t1,
                                quorl_result_t *result);
quorl_status_t quorl_query_min(quorl_reader_t reader, const char *column, int64_t t0, int64_t t1,
                               quorl_result_t *result);
quorl_status_t quorl_query_max(quorl_reader_t reader, const char *column, int64_t t0, int64_t t1,
                               quorl_result_t *result);
quorl_status_t quorl_query_variance(quorl_reader_t reader, const char *column, int64_t t0,
                                    int64_t t1, quorl_result_t *result);
quorl_status_t quorl_query_mean_where(quorl_reader_t reader, const char *column, int64_t t0,
                                      int64_t t1, double threshold, quorl_cmp_t cmp,
                                      quorl_result_t *result);
quorl_status_t quorl_query_downsample(quorl_reader_t reader, const char *column, int64_t t0,
                                      int64_t t1, uint32_t num_buckets, double *values,
                                      int64_t *timestamps);
quorl_status_t quorl_query_scan(quorl_reader_t reader, const char *const *columns,
                                uint32_t num_columns, int64_t t0, int64_t t1, double *values,
                                int64_t *timestamps, uint32_t capacity, uint32_t *rows_out,
                                uint32_t *cols_out);
quorl_status_t quorl_query_value_at(quorl_reader_t reader, const char *const *columns,
                                    uint32_t num_columns, int64_t ts, double *values,
                                    double *error_bounds, uint32_t *cols_out);

/* Tiered store. Rows pushed go to a hot buffer, then to warm blocks in
 * memory, then (when the warm tier is full and a cold file was given) to the
 * cold file. Warm blocks evicted after a sync, and warm blocks still held at
 * close, are not written to the cold file: they are dropped.
 *
 * What reaches disk, and when:
 * - A hot buffer of 4096 rows becomes one warm block when the next row is
 *   pushed; every query and sync first turns the hot rows into a warm block,
 *   so frequent queries make many small blocks.
 * - The warm tier holds warm_max_blocks blocks (0: 256) within
 *   warm_max_memory_mb MiB (0: 16); a block larger than the budget is still
 *   held alone. A new block evicts the oldest ones until it fits.
 * - An evicted block is appended to the cold file only while the store writes
 *   it: after quorl_store_create with a cold_path, before the first sync, and
 *   for the first 512 blocks. Otherwise it is dropped, with its rows: a store
 *   without cold_path, a store after sync, a store from quorl_store_open, and
 *   blocks beyond 512 all lose what they evict.
 * - Queries see the warm blocks and, once sync has sealed the cold file (or
 *   for a store from quorl_store_open), the file's blocks; appended blocks
 *   stay invisible until sync.
 * - quorl_store_sync writes the cold file's index and trailer once; it does
 *   not move warm blocks to the file. It returns QUORL_ERR_IO when an append
 *   had failed (the file is then sealed over the blocks written whole, and
 *   nothing more was appended after the failure), or when flushing, writing
 *   the index or trailer, or reopening the file fails.
 * - quorl_store_close syncs a writing store and frees everything whatever
 *   happens; it returns the sync's status when that failed. A store from
 *   quorl_store_open never writes its file.
 * A row therefore reaches disk only if its block is evicted while the store
 * writes its cold file, and the store is then synced or closed. */
quorl_store_t quorl_store_create(const char *const *col_names, const quorl_coltype_t *col_types,
                                 uint32_t num_cols, const quorl_store_opts_t *opts);
quorl_store_t quorl_store_open(const char *path, const quorl_store_opts_t *opts);
quorl_status_t quorl_store_push(quorl_store_t store, int64_t ts, const double *values,
                                size_t num_values);
/* Batch form of quorl_store_push, with the contract of quorl_writer_add_rows. */
quorl_status_t quorl_store_push_rows(quorl_store_t store, const int64_t *ts, const double *values,
                                     size_t num_rows, size_t num_values, size_t *rows_added);
quorl_status_t quorl_store_query_count(quorl_store_t store, int64_t t0, int64_t t1,
                                       uint64_t *count);
quorl_status_t quorl_store_query_mean(quorl_store_t store, const char *column, int64_t t0,
                                      int64_t t1, quorl_result_t *result);
quorl_status_t quorl_store_query_min(quorl_store_t store, const char *column, int64_t t0,
                                     int64_t t1, quorl_result_t *result);
quorl_status_t quorl_store_query_max(quorl_store_t store, const char *column, int64_t t0,
                                     int64_t t1, quorl_result_t *result);
quorl_status_t quorl_store_sync(quorl_store_t store);
quorl_status_t quorl_store_close(quorl_store_t store);

/* Status text: a constant owned by the library. */
const char *quorl_status_str(quorl_status_t status);

/* ==== Additions beside the functions above ==== */

/* ---- Version ----
 * The library's version ("MAJOR.MINOR.PATCH"), a constant owned by the
 * library. The Python package compares it with its own at import, so that a
 * module and a core of different builds are noticed. */
const char *quorl_version(void);

/* ---- Last error ----
 * Why the most recent call of this interface on this thread failed: the
 * operation, the path and the operating system's error text, or the format
 * problem found. Every call (except these two, quorl_status_str,
 * quorl_version and quorl_codec_name) clears it on entry, so it belongs to
 * the most recent call alone: "" after a call that succeeded. Owned by the
 * library (per thread), valid until the next call on this thread. */
const char *quorl_last_error(void);
/* The status of the most recent call on this thread when it failed, QUORL_OK
 * when it succeeded; cleared on entry as quorl_last_error is. For the
 * functions that return a handle (null on failure) it is the status they
 * would have returned; the others return theirs. */
quorl_status_t quorl_last_status(void);

/* ---- Writer extension ---- */

/* How quorl_writer_open_ext treats an existing path. */
typedef enum
#ifdef __cplusplus
    : int /* every int is a valid value in C++ too, as it is in C */
#endif
{
    QUORL_MODE_CREATE = 0,    /* create, or replace an existing file */
    QUORL_MODE_EXCLUSIVE = 1, /* create; refuse an existing path */
    QUORL_MODE_APPEND = 2     /* continue an existing file of the same columns and options */
} quorl_mode_t;

/* Block encoding of a writer (quorl_writer_ext_t.compact). */
typedef enum
#ifdef __cplusplus
    : int
#endif
{
    /* One codec per column, chosen from its first block. */
    QUORL_COMPACT_OFF = 0,
    /* Every block of every column takes the smallest of the encodings that
     * keep the column's bound (dictionary, decimal, model without residual
     * stream, 8- or 16-bit quantisation, raw), chosen anew for each block;
     * exact columns stay exact, and a column without a bound gets the
     * tolerance the model codec derives from each block's range (within the
     * bound readers report for it). The file stays in the plain format: every
     * reader reads it. */
    QUORL_COMPACT_PORTABLE = 1,
    /* As QUORL_COMPACT_PORTABLE, with the compact file format's encodings
     * among the candidates: bit-packed decimal, dictionary and quantisation
     * codes, and timestamps of regular series in constant space per block
     * (docs/compact-files.md). Readers of the plain format refuse such a file
     * with QUORL_ERR_VERSION. */
    QUORL_COMPACT_FILE = 2
} quorl_compact_t;

/* Options beside quorl_opts_t. `size` is sizeof(quorl_writer_ext_t) as the
 * caller knows it; fields that lie past it read as 0, so the record can grow
 * without breaking callers. A null pointer means every field 0. */
typedef struct {
    uint32_t size;
    uint32_t mode;       /* a quorl_mode_t */
    uint64_t exact_mask; /* bit i set: column i is stored bit-exactly */
    /* bit i set: model blocks (codecs 0 and 1) of column i are written with an
     * empty residual stream (auxiliary length 0). Every query answers the
     * same; only the bytes no reader uses are left out. */
    uint64_t no_residual_mask;
    /* A quorl_compact_t: how blocks are encoded. */
    uint32_t compact;
    /* 1: a column with no bound (its effective epsilon not above 0) that is
     * not stored bit-exactly, and that the codec choice would store raw, is
     * quantised to 16 bits instead. Each block then reads back within half a
     * step of its own range (range / 131070), inside the tolerance readers
     * report for such a column (0.001 x its widest block range); a block
     * with a value that is not finite is still stored raw. 0 keeps the
     * choice, and the bytes, of quorl_writer_open. Compact modes search each
     * block within that tolerance already and ignore it. */
    uint32_t quantise_unbounded;
    /* What the timestamps are, kept in the header of a compact file (plain
     * files have no room for it): 0 not recorded, 1 plain integers, 2..5
     * instants since 1970 in seconds, milliseconds, microseconds,
     * nanoseconds. `time_zone` (may be null; printable ASCII, at most 63
     * bytes) names the zone instants are shown in, only with units 2..5.
     * QUORL_ERR_PARAM for anything else. Appending keeps the file's own. */
    uint32_t time_unit;
    uint32_t reserved3;
    const char *time_zone;
} quorl_writer_ext_t;

/* quorl_writer_open with the extension record; with ext null or all zero it
 * writes the same bytes as quorl_writer_open. */
quorl_writer_t quorl_writer_open_ext(const char *path, const char *const *col_names,
                                     const quorl_coltype_t *col_types, size_t num_cols,
                                     const quorl_opts_t *opts, const quorl_writer_ext_t *ext);

/* ---- Recovery ----
 * Rebuilds the index and trailer of a file whose writer died before close:
 * walks the block frames after the header, keeps each whole block whose
 * CRC-32C matches (statistics recomputed from its stored values), stops at the
 * first torn or failing block, cuts the file after the last block kept and
 * writes the index and trailer. A file that opens and whose blocks all check
 * is left as it is. Recovery drops only a tail the writer left unfinished:
 * it refuses with QUORL_ERR_CORRUPT, leaving the file as it is and saying
 * which blocks and rows are at stake, a file that opens but holds damaged
 * blocks, and one whose walk stops at a damaged block that whole blocks
 * follow. `blocks_kept` and `rows_kept` may be null. */
quorl_status_t quorl_recover(const char *path, uint32_t *blocks_kept, uint64_t *rows_kept);

/* ---- Verification report ----
 * What quorl_verify_ext found, block by block. `size` is sizeof the record as
 * the caller knows it; fields past it are not written. Every block whose
 * bytes could be read is verified; it is corrupt when any of the three checks
 * fails, counted under the first that does:
 *   crc        its stored CRC-32C differs (files of version 2 and later);
 *   malformed  its frame does not hold what it declares: the timestamps or a
 *              column do not decode to the block's rows;
 *   index      its index entry disagrees with it: the rows or first and last
 *              timestamps of its frame, or a column's statistics recomputed
 *              from its decoded rows (bit for bit where the codec stores the
 *              values or their statistics, within the column's bound for the
 *              models). */
typedef struct {
    uint32_t size;
    uint32_t blocks_verified;
    uint32_t blocks_corrupt; /* blocks_crc + blocks_malformed + blocks_index */
    uint32_t blocks_crc;
    uint32_t blocks_malformed;
    uint32_t blocks_index;
    uint32_t first_corrupt; /* the first corrupt block; UINT32_MAX when none */
    uint32_t reserved;
    uint64_t rows_corrupt; /* rows of the corrupt blocks, by the index */
} quorl_verify_report_t;

/* quorl_verify with the report above; quorl_verify gives its two counts.
 * Statuses as quorl_verify's; QUORL_ERR_PARAM for a missing path or report
 * or a size below 8. */
quorl_status_t quorl_verify_ext(const char *path, quorl_verify_report_t *report);
/* The same over an open file reader (one opened by path or on a source):
 * every block read once through it. QUORL_ERR_PARAM for a dataset's reader. */
quorl_status_t quorl_reader_verify(quorl_reader_t reader, quorl_verify_report_t *report);

/* ---- Datasets ----
 * A dataset is a directory holding one time series in many files (segments),
 * written, appended, recovered after a crash and read as one. Timestamps never
 * decrease across a dataset. Rows reach disk at quorl_dataset_commit: a crash
 * loses only rows added since the last commit. docs/datasets.md describes the
 * layout. */
typedef struct quorl_dataset *quorl_dataset_t;

/* Dataset options; `size` as in quorl_writer_ext_t; a null pointer means
 * every field 0. Kept in the dataset at create, read back on open. */
typedef struct {
    uint32_t size;
    uint32_t reserved;
    uint64_t segment_rows; /* most rows a segment holds; 0 (or more than 2,097,152): 2,097,152 */
    int64_t segment_span;  /* > 0: a segment also ends where origin + k * span begins */
    int64_t segment_origin;
    const char
        *user_meta; /* NUL-terminated text kept for callers (at most 65,536 bytes); may be null */
} quorl_dataset_opts_t;

/* What quorl_dataset_inspect reports. */
typedef struct {
    uint32_t num_segments; /* segment files, sealed and open */
    uint32_t num_blocks;   /* blocks of all segments, and of the log's rows */
    uint64_t total_rows;   /* rows a reader opened now would see */
    uint64_t log_rows;     /* of which committed rows not yet in a segment's blocks */
    int64_t ts_min;        /* 0 and 0 when the dataset holds no row */
    int64_t ts_max;
    uint32_t num_cols;
    double epsilon_b;
    char col_names[64][64];
    uint8_t col_types[64];
    double col_epsilon[64];
    uint64_t exact_mask;
    uint64_t segment_rows;
    int64_t segment_span;
    int64_t segment_origin;
    uint64_t bytes_on_disk; /* segment files and log */
} quorl_dataset_info_t;

/* One segment of a dataset, in time order. */
typedef struct {
    char name[64];  /* file name within the dataset directory */
    uint8_t sealed; /* 0: being written (its committed blocks are counted) */
    uint32_t num_blocks;
    uint64_t rows;
    int64_t ts_min;
    int64_t ts_max;
    uint64_t bytes;
} quorl_segment_info_t;

/* Creates the directory (or takes an empty existing one) and writes the
 * dataset's metadata: columns, options and extension as for a writer. Null on
 * failure (quorl_last_error says why). */
quorl_dataset_t quorl_dataset_create(const char *dir, const char *const *col_names,
                                     const quorl_coltype_t *col_types, size_t num_cols,
                                     const quorl_opts_t *opts, const quorl_writer_ext_t *ext,
                                     const quorl_dataset_opts_t *dopts);
/* Opens an existing dataset for appending, recovering what a writer that
 * died left: its open segment is sealed over its whole blocks and the log's
 * committed rows are taken back. One writer at a time: a second is refused. */
quorl_dataset_t quorl_dataset_open(const char *dir);
/* Adds rows as quorl_writer_add_rows does, cutting segments as needed. A
 * batch whose timestamps decrease (within it or against the last row added)
 * is refused whole with QUORL_ERR_PARAM before any row is taken. */
quorl_status_t quorl_dataset_add_rows(quorl_dataset_t ds, const int64_t *ts, const double *values,
                                      size_t num_rows, size_t num_values, size_t *rows_added);
/* Makes every row added so far durable. */
quorl_status_t quorl_dataset_commit(quorl_dataset_t ds);
/* Removes the sealed segments whose last timestamp is before `ts`. */
quorl_status_t quorl_dataset_drop_before(quorl_dataset_t ds, int64_t ts, uint32_t *dropped);
/* Commits, seals the open segment and frees the handle whatever happens. */
quorl_status_t quorl_dataset_close(quorl_dataset_t ds);

/* ---- Dataset recovery with a report ----
 * quorl_dataset_open recovers what a writer that died left, and refuses a
 * dataset whose committed rows it could not all keep (QUORL_ERR_CORRUPT,
 * changing no file): a damaged log record with committed records after it,
 * an open segment cut short inside the blocks the log's checkpoint names, a
 * damaged checkpoint, a segment the manifest lists that is missing.
 * quorl_dataset_recover opens and closes the dataset as quorl_dataset_open
 * and quorl_dataset_close do, with options, and says what it kept and what
 * it could not keep. With drop_damaged it keeps every row it can and drops
 * the damaged ones; without it, it fills the report with what would be
 * dropped and returns QUORL_ERR_CORRUPT, changing no file. Damage that
 * dropping cannot mend (a segment unlike its manifest entry, one the manifest
 * does not list, time going back) is QUORL_ERR_CORRUPT either way. */
typedef struct {
    uint32_t size; /* as in quorl_writer_ext_t; a null pointer means every field 0 */
    uint32_t drop_damaged;
} quorl_recover_opts_t;

typedef struct {
    uint32_t size;            /* set by the caller: fields past it are not written */
    uint32_t segments_sealed; /* segments left open that recovery sealed */
    uint64_t rows_kept;       /* rows the dataset holds afterwards */
    uint64_t rows_dropped;    /* committed rows damaged, dropped or that would be (at least) */
    int64_t dropped_ts_min;   /* the time range they lay in; 0 and 0 when none */
    int64_t dropped_ts_max;
    uint64_t log_bytes_dropped; /* bytes of the log from a damaged record (or checkpoint) on */
} quorl_recover_report_t;

quorl_status_t quorl_dataset_recover(const char *dir, const quorl_recover_opts_t *opts,
                                     quorl_recover_report_t *report);

/* A reader over every row committed to the dataset before it opened,
 * sealed segments, open segment and log alike; every query of a reader runs
 * over it. Changes no file. */
quorl_reader_t quorl_dataset_reader_open(const char *dir);
quorl_status_t quorl_dataset_inspect(const char *dir, quorl_dataset_info_t *info);
/* Fills at most `capacity` entries; *count receives the number of segments. */
quorl_status_t quorl_dataset_segments(const char *dir, quorl_segment_info_t *segments,
                                      uint32_t capacity, uint32_t *count);
/* Reads every block of every segment once and compares its CRC-32C, and
 * checks the dataset as a reader takes it (its manifest against the
 * segment files, the log's checkpoint and records, the open segment's length
 * against the checkpoint, time order across segments); `segments_bad` counts
 * segments that cannot be opened at all, or 1 when only the dataset as a
 * whole fails those checks. When anything is counted bad or corrupt,
 * quorl_last_error gives the first problem found. */
quorl_status_t quorl_dataset_verify(const char *dir, uint32_t *blocks_verified,
                                    uint32_t *blocks_corrupt, uint32_t *segments_bad);
/* The user_meta text given at create: copied into buf (cap bytes, always
 * NUL-terminated when cap > 0); *len receives its full length. */
quorl_status_t quorl_dataset_user_meta(const char *dir, char *buf, size_t cap, size_t *len);
/* The writer options the dataset was created with (exact columns, model
 * blocks without residuals, compact mode), into *ext as far as ext->size
 * reaches; mode is 0. */
quorl_status_t quorl_dataset_writer_ext(const char *dir, quorl_writer_ext_t *ext);

/* ---- Column types of a reader ----
 * The declared type (a quorl_coltype_t) of each column of a file or a dataset
 * a reader is open on, in column order: at most `capacity` entries are
 * written; *count receives the number of columns. QUORL_ERR_PARAM for a
 * missing pointer. */
/* What a file records of its timestamps (quorl_writer_ext_t.time_unit, 0
 * when nothing: a plain file, a dataset, a compact file written without it),
 * and the zone name, NUL-terminated, in zone[0..cap). QUORL_ERR_PARAM for a
 * missing argument or a zone that does not fit. */
quorl_status_t quorl_reader_time(quorl_reader_t reader, uint8_t *unit, char *zone, size_t cap);
quorl_status_t quorl_reader_column_types(quorl_reader_t reader, uint8_t *types, uint32_t capacity,
                                         uint32_t *count);

/* ---- Store over a dataset, and what a store dropped ----
 * A store created with ext->dataset writes a dataset instead of a cold file:
 * pushed rows go to the dataset's writer, which cuts blocks of 4096 rows and
 * segments as a dataset does; queries see every row pushed (written blocks
 * and rows not yet in a block) without cutting blocks; sync commits, so after
 * it every pushed row is durable; close loses nothing. Timestamps must not
 * decrease (QUORL_ERR_PARAM, nothing taken). The warm tier settings and
 * cold_path do not apply (cold_path must be null).
 * A store without a dataset behaves as described above and counts what it
 * drops, readable through quorl_store_info. */
typedef struct {
    uint32_t size; /* as in quorl_writer_ext_t */
    uint32_t reserved;
    const char *dataset; /* a dataset directory, created when it holds none */
    uint64_t exact_mask; /* as in quorl_writer_ext_t */
} quorl_store_ext_t;

typedef struct {
    uint64_t rows_pushed;
    uint64_t blocks_dropped; /* evicted or left at close without reaching a file */
    uint64_t rows_dropped;
    uint32_t warm_blocks;
    uint32_t hot_rows; /* rows not yet in a block */
} quorl_store_info_t;

quorl_store_t quorl_store_create_ext(const char *const *col_names, const quorl_coltype_t *col_types,
                                     uint32_t num_cols, const quorl_store_opts_t *opts,
                                     const quorl_store_ext_t *ext);
quorl_status_t quorl_store_info(quorl_store_t store, quorl_store_info_t *info);
/* The remaining queries over a store, with the reader's contracts. */
quorl_status_t quorl_store_query_sum(quorl_store_t store, const char *column, int64_t t0,
                                     int64_t t1, quorl_result_t *result);
quorl_status_t quorl_store_query_variance(quorl_store_t store, const char *column, int64_t t0,
                                          int64_t t1, quorl_result_t *result);
quorl_status_t quorl_store_query_mean_where(quorl_store_t store, const char *column, int64_t t0,
                                            int64_t t1, double threshold, quorl_cmp_t cmp,
                                            quorl_result_t *result);
quorl_status_t quorl_store_query_downsample(quorl_store_t store, const char *column, int64_t t0,
                                            int64_t t1, uint32_t num_buckets, double *values,
                                            int64_t *timestamps);
quorl_status_t quorl_store_query_scan(quorl_store_t store, const char *const *columns,
                                      uint32_t num_columns, int64_t t0, int64_t t1, double *values,
                                      int64_t *timestamps, uint32_t capacity, uint32_t *rows_out,
                                      uint32_t *cols_out);
quorl_status_t quorl_store_query_value_at(quorl_store_t store, const char *const *columns,
                                          uint32_t num_columns, int64_t ts, double *values,
                                          double *error_bounds, uint32_t *cols_out);

/* ---- Time buckets ----
 * Aggregates of one column per time interval, in one pass: bucket k holds the
 * rows whose timestamps lie in [origin + k * width, origin + (k + 1) * width)
 * and in [t0, t1] (inclusive; 0 = no bound on that side, as for the other
 * queries). Each bucket reports its row count and its sum, mean, minimum,
 * maximum and (with QUORL_BUCKETS_VARIANCE) population variance, each with
 * the error bound the single-range query gives it: the column's bound for
 * the mean, minimum and maximum, that bound times the count for the sum, and
 * 2 e sqrt(v) + 3 e^2 (squared units) for the variance. An empty bucket has
 * count 0 and NaN in every other field; so have the variance fields when the
 * variance is not asked.
 * A block lying wholly inside one bucket is answered from the block index
 * without being loaded (unless the variance is asked: the index keeps no
 * squares); any other block is loaded once and cut at the bucket edges.
 * With whole_blocks_from_statistics set (quorl_reader_configure), a
 * bucket's share of a dictionary block is taken from the rows each of its
 * entries holds there rather than row by row: the count and extremes are the
 * row-order ones, the sum, mean and variance may differ from them by the
 * rounding of the sums.
 * QUORL_ERR_PARAM for a missing argument, width <= 0, num_buckets 0 or above
 * QUORL_BUCKETS_MAX, or an unknown flag; QUORL_ERR_NOTFOUND for an unknown
 * column; QUORL_ERR_MEMORY when the num_buckets accumulators (about 80 bytes
 * each) cannot be allocated; a selected block that cannot be loaded ends the
 * query with its status. `out` (num_buckets records) is written only on
 * success. A range holding no row is not an error: every bucket is empty. */
enum {
    QUORL_BUCKETS_MAX = 10000000
};
enum {
    QUORL_BUCKETS_VARIANCE = 1
};

typedef struct {
    uint64_t count; /* rows in the bucket */
    double sum;
    double sum_bound;
    double mean;
    double mean_bound;
    double min;
    double min_bound;
    double max;
    double max_bound;
    double variance;
    double variance_bound;
} quorl_bucket_t;

quorl_status_t quorl_query_buckets(quorl_reader_t reader, const char *column, int64_t t0,
                                   int64_t t1, int64_t origin, int64_t width, uint32_t num_buckets,
                                   uint32_t flags, quorl_bucket_t *out);
/* The same over a store's rows (which it first moves into a block, as its
 * other queries do). */
quorl_status_t quorl_store_query_buckets(quorl_store_t store, const char *column, int64_t t0,
                                         int64_t t1, int64_t origin, int64_t width,
                                         uint32_t num_buckets, uint32_t flags, quorl_bucket_t *out);
/* Buckets between given edges: bucket k holds the rows whose timestamps lie
 * in [edges[k], edges[k + 1]) and in [t0, t1], for k < num_buckets; `edges`
 * holds num_buckets + 1 strictly increasing timestamps (calendar buckets:
 * months, weeks, days in a time zone). Answers and errors as
 * quorl_query_buckets; QUORL_ERR_PARAM for a null `edges` or edges that do
 * not increase. */
quorl_status_t quorl_query_buckets_edges(quorl_reader_t reader, const char *column, int64_t t0,
                                         int64_t t1, const int64_t *edges, uint32_t num_buckets,
                                         uint32_t flags, quorl_bucket_t *out);
quorl_status_t quorl_store_query_buckets_edges(quorl_store_t store, const char *column, int64_t t0,
                                               int64_t t1, const int64_t *edges,
                                               uint32_t num_buckets, uint32_t flags,
                                               quorl_bucket_t *out);

/* ---- Exact columns ----
 * A column whose bit is set in quorl_writer_ext_t.exact_mask reads back
 * bit-identical to the doubles written (NaN payloads included): it never
 * takes a model or quantising codec, takes the decimal codec for a block only
 * when every value is the double nearest to q / 10^s, and is marked in the
 * file header by the descriptor codec byte QUORL_EXACT_CODEC_BYTE (0 for other
 * columns). Readers of this library decode such columns' decimal payloads by
 * division and report an error bound of 0 for them. */
enum {
    QUORL_EXACT_CODEC_BYTE = 0x80
};

/* ---- Reader extension ---- */

/* What quorl_inspect reports, from an open reader (no second parse). */
quorl_status_t quorl_reader_info(quorl_reader_t reader, quorl_file_info_t *info);

/* The block index: for blocks 0 .. min(capacity, blocks) - 1 the first and last
 * timestamp and the row count (each array may be null); num_blocks (may be
 * null) receives the file's block count. */
quorl_status_t quorl_reader_blocks(quorl_reader_t reader, int64_t *ts_first, int64_t *ts_last,
                                   uint32_t *rows, uint32_t capacity, uint32_t *num_blocks);

/* ---- Reading through a caller's byte source ----
 * A file that is not on a local disk (an object in a bucket, a buffer) is read
 * through `read_at`: it fills buf with exactly `length` bytes from `offset` and
 * returns QUORL_OK, or returns a negative status (QUORL_ERR_IO for a failed or
 * short read) leaving buf undefined. `size` is the object's length in bytes;
 * `user` is handed back to every call. The reader calls read_at from the thread of the query
 * that needs the bytes, one call at a time, only while the reader is open.
 *
 * Opening reads the object's tail (trailer and block index) and its head
 * (header and columns), at most two requests when the index fits the tail
 * read: `tail` bytes when given, else 64 KiB, or the whole object up to
 * 128 KiB. A query reads only the blocks it loads; a load that continues
 * where the previous one ended (or starts less than 1 MiB past it) reads
 * ahead, twice as far each time up to 8 MiB, so a run of adjacent or nearby
 * blocks costs a few requests. Every byte is checked as from a local file,
 * and bytes that failed a check are never served again from the reader's
 * window. */
typedef quorl_status_t (*quorl_read_at_fn)(void *user, uint64_t offset, uint64_t length, void *buf);
typedef struct {
    quorl_read_at_fn read_at;
    uint64_t size;
    void *user;
    uint64_t tail; /* bytes from the block index to the end, when known (0: read 64 KiB) */
} quorl_source_t;

/* A reader over a source; NULL on failure (quorl_last_status() tells why). The
 * source record is copied; `user` must stay valid until the reader closes. */
quorl_reader_t quorl_reader_open_source(const quorl_source_t *source);

/* What a reader fetched so far: read_at calls and bytes they returned (0 and
 * 0 for a reader of a local file, which maps or reads it directly). */
typedef struct {
    uint64_t requests;
    uint64_t bytes;
} quorl_io_counts_t;
quorl_status_t quorl_reader_io(quorl_reader_t reader, quorl_io_counts_t *counts);

/* One segment of a dataset published to object storage, as its manifest
 * lists it: the source of its object, a name for messages, and what the
 * manifest says it holds (rows, first and last timestamps, and the CRC-32C of
 * the object from its block index to its end, as quorl_file_index_crc gives). */
typedef struct {
    quorl_source_t source;
    const char *name;
    uint64_t rows;
    int64_t ts_min;
    int64_t ts_max;
    uint32_t index_crc;
} quorl_published_segment_t;

/* A reader over a published dataset's segments, in time order (count >= 1):
 * each is opened through its source (its tail and head) and refused with
 * QUORL_ERR_CORRUPT when it is not what its entry says (an object replaced
 * under a listed name) or goes back in time, with QUORL_ERR_FORMAT when its
 * columns differ from the first segment's. Queries then run over all of them,
 * as over a local dataset; quorl_reader_io counts every segment's requests. */
quorl_reader_t quorl_dataset_reader_open_sources(const quorl_published_segment_t *segments,
                                                 uint32_t count);

/* CRC-32C of a file's bytes from its block index to its end, and their count
 * (may be null): what a published dataset's manifest lists of each segment. */
quorl_status_t quorl_file_index_crc(const char *path, uint32_t *index_crc, uint64_t *index_bytes);

/* Blocks the most recent query on this reader passed over because they could
 * not be loaded (scan, value_at and downsample pass over them), the
 * first of them and their rows (by the index); count 0 when none was. Each
 * output may be null. */
quorl_status_t quorl_reader_skipped(quorl_reader_t reader, uint32_t *count, uint32_t *first_block,
                                    uint64_t *rows);

/* The codecs one column really takes: counts[c] (256 entries) receives the
 * number of blocks whose entry for the column has block codec c; bytes (may be
 * null) the bytes of those entries; blocks_unread (may be null) the blocks
 * that could not be loaded or lack the column. Loads every block once. */
quorl_status_t quorl_reader_column_codecs(quorl_reader_t reader, uint32_t column, uint32_t *counts,
                                          uint64_t *bytes, uint32_t *blocks_unread);

/* ---- Whole blocks from statistics ----
 * Options of a reader handle (a file's or a dataset's) and of a store. `size`
 * as in quorl_writer_ext_t: fields past it read as 0; a null pointer means
 * every field 0, which every handle starts with. */
typedef struct {
    uint32_t size;
    /* 1: the aggregates (count, sum, mean, min, max, variance, mean_where) of
     * a bounded query take each block whose first and last timestamps lie in
     * the range whole, as a full range does: count from the index, sum and
     * mean from the block statistics, min and max from them where they know
     * the extremes, variance and mean_where from what the block's codec keeps
     * without a row window; only the blocks the range cuts are cut by rows.
     * Statistics hold the values written, so such a block's answer is exact;
     * a block answered from the index is not loaded, and damage in its bytes
     * is not seen by that query (quorl_verify proves a file whole). Results
     * then report the rows of the range, pct_data_read the rows of the
     * blocks loaded and pct_algebraic the rows answered without reading a
     * value. Dataset readers take their segments' blocks, and stores their
     * warm and cold tiers' blocks, the same way. 0 (the default): the
     * row-order answers. */
    uint32_t whole_blocks_from_statistics;
} quorl_reader_opts_t;

quorl_status_t quorl_reader_configure(quorl_reader_t reader, const quorl_reader_opts_t *opts);
quorl_status_t quorl_store_configure(quorl_store_t store, const quorl_reader_opts_t *opts);

/* Blocks the most recent query on this store passed over because they could
 * not be loaded (scan, value_at and downsample pass over them: a damaged
 * block of the cold file or of a dataset's segment), the first of them (its
 * number among the store's blocks) and their rows, as quorl_reader_skipped
 * says them of a reader; count 0 when none was or before any query. Each
 * output may be null. */
quorl_status_t quorl_store_skipped(quorl_store_t store, uint32_t *count, uint32_t *first_block,
                                   uint64_t *rows);

/* ---- Codec names ----
 * The name of a block codec (the codec numbers quorl_reader_column_codecs
 * counts, "linear", "raw", "dictionary", ...), a constant owned by the
 * library; null for a number no codec has. */
const char *quorl_codec_name(uint8_t codec);

#ifdef __cplusplus
}
#endif

#endif /* QUORL_H */
