// The query frame and the query cores.
//
// Every query runs over a query source, a block loader reached through a
// handle word (quorl_block_loader_t *const *: a reader handle, or the store's
// handle word, whose first member is the loader pointer). The frame does the
// walking once for all queries:
//   - column lookup: first name agreeing in its first 63 characters;
//   - block selection: (t0 = 0 or ts_max >= t0) and (t1 = 0 or ts_min <= t1);
//   - block access with a guard, so a block is released on every path;
//   - the column walk to one column's payload, refusing any entry that would
//     reach past the block's column section (the bytes before the CRC);
//   - the row window of a bounded query: a coarse window from the marks, then
//     the exact one from the decoded timestamps;
//   - decoding one block column into the query's value buffer, or evaluating
//     a model column's rows into it;
//   - the result record (sums are io's Kahan-compensated quorl_kahan_t).
// What each codec contributes comes from its entry in the codec registry
// (codec/registry.h), so a query file says only how it combines what the
// codecs answer.
//
// Resources: one block, one value buffer (4096 doubles) and one timestamp
// scratch (4096 int64) are alive at a time; both arrays are allocated at most
// once per query, on first need, and freed when the query state goes. A
// failed allocation ends the query with QUORL_ERR_MEMORY; the fallbacks
// (coarse window, a block contributing nothing) are for malformed data only.
//
// Thread safety: a query state belongs to one call; the source must not be
// used by two queries at once (a file loader moves one file position).
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "codec/codec.h"
#include "codec/registry.h"
#include "format/format.h"
#include "reader/reader.h"

// Rows held by the value buffer and the timestamp scratch: a whole block.
constexpr uint32_t QUORL_SCRATCH_ROWS = QUORL_BLOCK_ROWS;
constexpr uint32_t QUORL_NO_COLUMN = UINT32_MAX;

// A visitor returning this ends the walk early with QUORL_OK.
constexpr quorl_status_t QUORL_WALK_STOP = static_cast<quorl_status_t>(1);

// The coarse window from the block's held marks alone: a = the row of the
// last mark at or before t0 (marks visited in order up to the first one past
// t0), b = min(row + 255, last) of the last mark at or before t1. Empty for a
// block of no rows and when a lies past b (marks that disagree with the rows).
quorl_rows_t quorl_coarse_window(const quorl_block_view_t &v, int64_t t0, int64_t t1);

// The rows of a loaded block whose timestamps lie in [t0, t1] (0 = no bound on
// that side): first = the first row of the coarse window reaching t0, end =
// the last one staying at or below t1. The coarse window's timestamps are
// decoded into `scratch` (QUORL_SCRATCH_ROWS entries) a scratch-full at a
// time. When the stream ends early the window ends at the last decoded row;
// when it fails to decode the coarse window stands in.
quorl_rows_t quorl_row_window(const quorl_block_view_t &v, int64_t t0, int64_t t1,
                              int64_t *scratch);

// ---- column and block selection ----------------------------------------------

// Index of the first column of the source whose name agrees with `name` in
// its first 63 characters; false when none does.
bool quorl_column_find(const quorl_block_loader_t *L, const char *name, uint32_t *col);

inline bool quorl_block_selected(const quorl_block_ref_t &ref, int64_t t0, int64_t t1) {
    return (t0 == 0 || ref.ts_max >= t0) && (t1 == 0 || ref.ts_min <= t1);
}

// One column entry of a loaded block.
struct quorl_payload_t {
    uint8_t codec;
    bytes_view payload;
    bytes_view aux;
};

// Walks the column entries of a loaded block to column `col`. QUORL_ERR_FORMAT
// when an entry header, payload or auxiliary part of the walk would reach past
// the column section (which ends where the block's CRC begins).
quorl_status_t quorl_payload_locate(const quorl_block_view_t &v, uint32_t col,
                                    quorl_payload_t *out);

// ---- query state and block walk ---------------------------------------------------

struct quorl_query_t {
    quorl_block_loader_t *const *src;
    quorl_block_loader_t *L;  // *src
    uint32_t col;             // QUORL_NO_COLUMN when the query names none
    int64_t t0, t1;
    bool bounded;              // any bound set: every selected block is cut
    bool row_order = true;     // else whole blocks inside a bounded range are not cut, and
                               // the table's out-of-order closed forms may answer
    quorl_buf<int64_t> ts;     // timestamp scratch, QUORL_SCRATCH_ROWS entries
    quorl_buf<double> values;  // value buffer, QUORL_SCRATCH_ROWS entries
};

// Sets the state up. QUORL_ERR_PARAM for a missing source; with a column
// name, QUORL_ERR_NOTFOUND when the source has no such column. A null
// `column` makes a query of no column (count, or one that locates its own).
quorl_status_t quorl_query_begin(quorl_query_t *q, quorl_block_loader_t *const *src,
                                 const char *column, int64_t t0, int64_t t1);

// The error bound of column `col` of a source: its col_error_bound, and for a
// column not stored bit-exactly at least max(|v|, 1) x 1e-9 over the values
// its blocks' statistics know. The decimal codecs take a lossy column's block
// when every value lies within that of a decimal (the tolerant test), which
// far from zero can be more than the column's epsilon: 1.7e9 + 0.5 passes as
// an integer. Blocks holding NaN or infinities are never decimal, so their
// statistics are passed over.
// Widened on a column's first query and kept in the table (bound_widened).
double quorl_column_error_bound(quorl_block_loader_t *L, uint32_t col);

// The column error bound the query reports.
inline double quorl_query_bound(const quorl_query_t *q) {
    return quorl_column_error_bound(q->L, q->col);
}

// True when a bounded query off the row order takes the block whole: its
// first and last timestamps lie in [t0, t1] (0 = no bound on that side), so
// the row window (first row reaching t0 .. last row at or below t1) is every
// row. Such a block is answered from the index and its codec, as a full
// range answers every block; the blocks the range cuts are cut by rows.
inline bool quorl_query_whole(const quorl_query_t *q, const quorl_block_ref_t &ref) {
    return q->bounded && !q->row_order && (q->t0 == 0 || ref.ts_min >= q->t0) &&
           (q->t1 == 0 || ref.ts_max <= q->t1);
}

// The index statistics of block i for the query's column, when the source
// keeps them and they count exactly the block's rows.
inline bool quorl_query_block_stats(const quorl_query_t *q, uint32_t i,
                                    const quorl_block_ref_t &ref, quorl_block_stats_t *s) {
    const quorl_block_loader_t *L = q->L;
    return L->get_stats && q->col != QUORL_NO_COLUMN &&
           L->get_stats(L->ctx, i, q->col, s) == QUORL_OK && s->count == ref.rows;
}

// What a walk hands its visitor for each selected, loaded block.
struct quorl_block_part_t {
    const quorl_block_view_t *view;
    quorl_block_ref_t ref;
    uint32_t rows;   // the block's row count (index entry)
    uint32_t index;  // the block's place in the source
    uint8_t codec;   // the column entry, when the query has a column
    bool exact;      // the column is stored bit-exactly (decimal read by division)
    bytes_view payload;
    bytes_view aux;
    quorl_rows_t window;  // bounded: the row window; full range: every row
};

// True when the part's row window is every row of its block.
inline bool quorl_part_whole(const quorl_block_part_t &p) {
    return !p.window.empty && p.window.first == 0 && uint64_t(p.window.end) + 1 == p.rows;
}

// How a walk treats what the common queries end on.
struct quorl_walk_t {
    bool skip_unloadable = false;      // else a failed load ends the query with its status
                                       // (QUORL_ERR_MEMORY ends it either way)
    bool skip_missing_column = false;  // else a column walk past the end is QUORL_ERR_FORMAT
    bool window = true;                // compute the row window of a bounded query
    // An aggregate off the row order: a block quorl_query_whole takes gets
    // every row as its window, without decoding its timestamps.
    bool take_whole = false;
    // May be null: asked for each selected block before it is loaded; true
    // means the caller answered the block from its reference and the index
    // (its statistics), and the walk passes over it without loading it.
    bool (*answered)(void *ctx, uint32_t i, const quorl_block_ref_t &ref) = nullptr;
    // May be null: asked, with answered_ctx, where the source keeps totals
    // for a run of blocks starting at the block the walk reached and the
    // query takes every block of the run whole (a whole segment of a
    // dataset); true means the caller answered the run from its totals, and
    // the walk goes on after it.
    bool (*answered_run)(void *ctx, const quorl_block_run_t &run) = nullptr;
    void *answered_ctx = nullptr;
};

using quorl_visit_fn = quorl_status_t (*)(void *ctx, const quorl_block_part_t &part);

// Visits the blocks in index order (of a bounded query, only those the
// source's select leaves): a block whose reference cannot be had is
// skipped; selected blocks are loaded one at a time, their column located and
// their row window computed, then handed to `visit`, and released before the
// next load on every path. A visitor's failing status ends the walk with it;
// QUORL_WALK_STOP ends it with QUORL_OK. QUORL_ERR_MEMORY when the timestamp
// scratch cannot be allocated.
quorl_status_t quorl_query_walk_fn(quorl_query_t *q, const quorl_walk_t &how, quorl_visit_fn visit,
                                   void *ctx);

template <class F>
quorl_status_t quorl_query_walk(quorl_query_t *q, F &&visit, const quorl_walk_t &how = {}) {
    using Fn = std::remove_reference_t<F>;
    return quorl_query_walk_fn(
        q, how,
        [](void *c, const quorl_block_part_t &p) -> quorl_status_t {
            return (*static_cast<Fn *>(c))(p);
        },
        static_cast<void *>(&visit));
}

// The row window of a loaded block for the query's range, using the query's
// timestamp scratch (allocated on first use: QUORL_ERR_MEMORY when it cannot be).
quorl_status_t quorl_query_window(quorl_query_t *q, const quorl_block_view_t &v, quorl_rows_t *out);

// Decodes the column entry of a block whose codec decodes (the table's
// `decode`), every row of the block, into the query's value buffer (allocated
// on first use) and points *out at it. QUORL_ERR_CODEC when the codec has no
// decoding (checked before anything is allocated), the payload does not
// decode or the block claims more rows than a block holds: the block then
// contributes nothing, which is the caller's to decide. QUORL_ERR_MEMORY when
// the buffer cannot be had. With `upto` (1 .. rows), only rows [0, upto) are
// wanted: a codec that decodes in row order stops after them.
quorl_status_t quorl_query_decode(quorl_query_t *q, const quorl_block_part_t &p, const double **out,
                                  uint32_t upto = 0);

// For a failing st, sets the last error "<op> over column '<column>': <reason>"
// (or "over the file" without a column), the reason being what the walk
// noted (the block that failed to load) or the status text; returns st.
quorl_status_t quorl_query_fail(quorl_status_t st, const char *op, const char *column);

// Calls f(stats) for every block whose statistics for the query's column can
// be had, in index order. False when the source offers no statistics.
template <class F>
bool quorl_query_stats_each(const quorl_query_t *q, F &&f) {
    const quorl_block_loader_t *L = q->L;
    if (!L->get_stats || q->col == QUORL_NO_COLUMN) return false;
    for (uint32_t i = 0; i < L->num_blocks; ++i) {
        quorl_block_stats_t s;
        if (L->get_stats(L->ctx, i, q->col, &s) == QUORL_OK) f(s);
    }
    return true;
}

// ---- sums and results ---------------------------------------------------------

// part x 100 / whole, as a percentage; 100 when the source claims no rows.
inline double quorl_pct(uint64_t part, uint64_t whole) {
    if (whole == 0) return 100.0;
    return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// The bound an answer reports: a value of +-inf or NaN comes from a
// non-finite value, which every codec keeps bit for bit (the lossy ones
// refuse blocks holding one), so it is what IEEE arithmetic gives over the
// values written and carries a bound of 0.
inline double quorl_answer_bound(double value, double bound) {
    return value - value == 0.0 ? bound : 0.0;
}

inline quorl_result_t quorl_result_make(double value, double bound, uint64_t rows, double pct_read,
                                        double pct_algebraic) {
    return quorl_result_t{value, quorl_answer_bound(value, bound), rows, pct_read, pct_algebraic};
}

// ---- extremes of decoded rows ----------------------------------------------------

template <bool Min>
inline double quorl_better(double x, double e) {
    return Min ? (x < e ? x : e) : (x > e ? x : e);
}

// The best of four lanes that each offered a share of v[0..n) (every fourth
// value, the tail to the first lane) under the plain rule, all seeded with e
// (not NaN): the value offering v in order to e gives. Each lane holds the
// first of its values (seed first) to reach the lane's best, so the first
// value in order to reach the overall best is one of the lanes' values; equal
// values other than zeros have equal bits, and when every lane holding a zero
// holds the same zero, that zero is the answer. Only lanes holding both zeros
// send the values through again in order.
template <bool Min>
double quorl_lanes_best(double l0, double l1, double l2, double l3, const double *v, uint64_t n,
                        double e) {
    const double m = quorl_better<Min>(l3, quorl_better<Min>(l2, quorl_better<Min>(l1, l0)));
    if (m != 0.0) return m;
    const bool neg = std::signbit(m);
    const bool agree =
        (l0 != 0.0 || std::signbit(l0) == neg) && (l1 != 0.0 || std::signbit(l1) == neg) &&
        (l2 != 0.0 || std::signbit(l2) == neg) && (l3 != 0.0 || std::signbit(l3) == neg);
    if (agree) return m;
    for (uint64_t k = 0; k < n; ++k) e = quorl_better<Min>(v[k], e);
    return e;
}

// Offers v[0..n) in order to the extreme e (quorl_extreme_t's rule) and
// returns it. A NaN held or met first gives way to the first value that is
// not NaN; after that the lanes run the plain rule, under which a NaN never
// replaces a value. Four lanes run it side by side (quorl_lanes_best).
template <bool Min>
double quorl_window_extreme(const double *v, uint64_t n, double e) {
    for (; e != e && n > 0; --n) e = *v++;
    double l0 = e, l1 = e, l2 = e, l3 = e;
    uint64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        l0 = quorl_better<Min>(v[k], l0);
        l1 = quorl_better<Min>(v[k + 1], l1);
        l2 = quorl_better<Min>(v[k + 2], l2);
        l3 = quorl_better<Min>(v[k + 3], l3);
    }
    for (; k < n; ++k) l0 = quorl_better<Min>(v[k], l0);
    return quorl_lanes_best<Min>(l0, l1, l2, l3, v, n, e);
}

// ---- query cores (the reader's and the store's public queries call these) ----

quorl_status_t quorl_core_count(quorl_block_loader_t *const *src, int64_t t0, int64_t t1,
                                uint64_t *count);
quorl_status_t quorl_core_mean(quorl_block_loader_t *const *src, const char *column, int64_t t0,
                               int64_t t1, quorl_result_t *out);
quorl_status_t quorl_core_sum(quorl_block_loader_t *const *src, const char *column, int64_t t0,
                              int64_t t1, quorl_result_t *out);
// Minimum when `minimum` is set, maximum otherwise.
quorl_status_t quorl_core_extreme(quorl_block_loader_t *const *src, const char *column, int64_t t0,
                                  int64_t t1, bool minimum, quorl_result_t *out);
quorl_status_t quorl_core_variance(quorl_block_loader_t *const *src, const char *column, int64_t t0,
                                   int64_t t1, quorl_result_t *out);
quorl_status_t quorl_core_mean_where(quorl_block_loader_t *const *src, const char *column,
                                     int64_t t0, int64_t t1, double threshold, quorl_cmp_t cmp,
                                     quorl_result_t *out);
quorl_status_t quorl_core_downsample(quorl_block_loader_t *const *src, const char *column,
                                     int64_t t0, int64_t t1, uint32_t num_buckets, double *values,
                                     int64_t *timestamps);
quorl_status_t quorl_core_scan(quorl_block_loader_t *const *src, const char *const *columns,
                               uint32_t num_columns, int64_t t0, int64_t t1, double *values,
                               int64_t *timestamps, uint32_t capacity, uint32_t *rows_out,
                               uint32_t *cols_out);
// Aggregates per time bucket, one pass over the blocks (buckets.cpp).
quorl_status_t quorl_core_buckets(quorl_block_loader_t *const *src, const char *column, int64_t t0,
                                  int64_t t1, int64_t origin, int64_t width, uint32_t num_buckets,
                                  uint32_t flags, quorl_bucket_t *out);
// The same between given edges: bucket k is [edges[k], edges[k + 1]).
quorl_status_t quorl_core_buckets_edges(quorl_block_loader_t *const *src, const char *column,
                                        int64_t t0, int64_t t1, const int64_t *edges,
                                        uint32_t num_buckets, uint32_t flags, quorl_bucket_t *out);
quorl_status_t quorl_core_value_at(quorl_block_loader_t *const *src, const char *const *columns,
                                   uint32_t num_columns, int64_t ts, double *values,
                                   double *error_bounds, uint32_t *cols_out);

// The bound of a variance v over values each within e of the written ones:
// 2 e sqrt(v) + 3 e^2, in squared units.
double quorl_variance_bound(double v, double e);

// The values of the window's rows (p.window), in row order, a value buffer
// at a time: f(v, n) for each piece. A model codec's rows are evaluated
// (scaled positions) as far as its segments reach; another codec's block is
// decoded once (quorl_query_decode) and handed over in one piece.
// QUORL_ERR_CODEC when the column has no values to give or does not decode,
// QUORL_ERR_MEMORY when the buffer cannot be had; an empty window gives
// nothing and QUORL_OK.
quorl_status_t quorl_query_rows_fn(quorl_query_t *q, const quorl_block_part_t &p,
                                   void (*f)(void *ctx, const double *v, uint64_t n), void *ctx);

template <class F>
quorl_status_t quorl_query_rows(quorl_query_t *q, const quorl_block_part_t &p, F &&f) {
    using Fn = std::remove_reference_t<F>;
    return quorl_query_rows_fn(
        q, p, [](void *c, const double *v, uint64_t n) { (*static_cast<Fn *>(c))(v, n); },
        static_cast<void *>(&f));
}

// The loader word of a reader handle.
inline quorl_block_loader_t *const *quorl_reader_source(quorl_reader_t r) { return &r->loader_ptr; }
