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
// What each codec contributes comes from the codec table (codecs.cpp), so a
// query file says only how it combines what the codecs answer.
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
#include "format/format.h"
#include "reader/reader.h"

// Rows held by the value buffer and the timestamp scratch: a whole block.
constexpr uint32_t QUORL_SCRATCH_ROWS = QUORL_BLOCK_ROWS;
constexpr uint32_t QUORL_NO_COLUMN = UINT32_MAX;

// A visitor returning this ends the walk early with QUORL_OK.
constexpr quorl_status_t QUORL_WALK_STOP = static_cast<quorl_status_t>(1);

// ---- rows -------------------------------------------------------------------

// Rows first..end of one block (inclusive), or none.
struct quorl_rows_t {
    uint32_t first;
    uint32_t end;
    bool empty;
    uint64_t count() const { return empty ? 0 : uint64_t(end) - first + 1; }
};

// Every row of a block of `rows` rows; none when it holds no row.
inline quorl_rows_t quorl_rows_all(uint32_t rows) {
    return rows ? quorl_rows_t{0, rows - 1, false} : quorl_rows_t{0, 0, true};
}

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
// the buffer cannot be had.
quorl_status_t quorl_query_decode(quorl_query_t *q, const quorl_block_part_t &p,
                                  const double **out);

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

// ---- model segments ------------------------------------------------------------

template <class Seg>
struct quorl_seg_traits;
template <>
struct quorl_seg_traits<quorl_linear_seg_t> {
    static constexpr size_t size = QUORL_LINEAR_SEG_SIZE;
    static quorl_linear_seg_t load(const uint8_t *p) { return quorl_linear_seg_load(p); }
};
template <>
struct quorl_seg_traits<quorl_cheb_seg_t> {
    static constexpr size_t size = QUORL_CHEB_SEG_SIZE;
    static quorl_cheb_seg_t load(const uint8_t *p) { return quorl_cheb_seg_load(p); }
};

// f(seg) for every whole record of a model payload, in order (a trailing
// partial record is not read).
template <class Seg, class F>
void quorl_segments(bytes_view payload, F &&f) {
    constexpr size_t sz = quorl_seg_traits<Seg>::size;
    const size_t n = payload.size() / sz;
    for (size_t k = 0; k < n; ++k) f(quorl_seg_traits<Seg>::load(payload.data() + k * sz));
}

// f(seg, r0, r1) for every segment overlapping rows w.first..w.end, where
// r0 <= r1 are the overlapping rows counted within the segment. Segments
// start where the previous one ends; the walk stops at the first segment
// starting past the window. Segments of no row overlap nothing.
template <class Seg, class F>
void quorl_segments_in(bytes_view payload, const quorl_rows_t &w, F &&f) {
    if (w.empty) return;
    constexpr size_t sz = quorl_seg_traits<Seg>::size;
    const size_t n = payload.size() / sz;
    uint64_t J = 0;  // first row of segment k; 64-bit, so no record can wrap it
    for (size_t k = 0; k < n; ++k) {
        if (J > w.end) return;
        const Seg s = quorl_seg_traits<Seg>::load(payload.data() + k * sz);
        const uint64_t len = s.len;
        if (len && J + len > w.first) {
            const uint32_t r0 = w.first > J ? uint32_t(w.first - J) : 0;
            const uint64_t last = w.end - J;  // J <= end
            const uint32_t r1 = uint32_t(last < len - 1 ? last : len - 1);
            f(s, r0, r1);
        }
        J += len;
    }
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

// The minimum and maximum a block's figures give (index statistics, a
// statistics header, dictionary runs) are seeded with the block's first row
// and passed over every later NaN: a NaN there says only that the first row
// is NaN, not what the block's other rows hold. Such a block's extremes are
// read from its rows.
inline bool quorl_figures_extremes_known(double min, double max) {
    return min == min && max == max;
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
quorl_status_t quorl_core_value_at(quorl_block_loader_t *const *src, const char *const *columns,
                                   uint32_t num_columns, int64_t ts, double *values,
                                   double *error_bounds, uint32_t *cols_out);

// ---- variance moments (variance.cpp) ---------------------------------------------

// Rows merged so far, their mean and their sum of squared deviations from it.
struct quorl_moments_t {
    uint64_t n = 0;
    double mean = 0.0;
    double m2 = 0.0;
};
// Pairwise merge of a group of nb rows (mean mb, squared deviations qb):
// N = n + nb, d = mb - mean, m2 += qb + d^2 n nb / N with the old mean, then
// mean = (mean n + nb mb) / N. A group of no rows changes nothing.
void quorl_moments_merge(quorl_moments_t *m, uint64_t nb, double mb, double qb);
// Welford's update with one value, and with v[0..n) in order.
void quorl_moments_add(quorl_moments_t *m, double x);
void quorl_moments_add_all(quorl_moments_t *m, const double *v, uint64_t n);
// The codecs' moments (codecs.cpp). Merges the model values of rows r0..r1
// (r0 <= r1) of a linear segment, an arithmetic run, in closed form.
void quorl_moments_linear_rows(quorl_moments_t *m, const quorl_linear_seg_t &s, uint32_t r0,
                               uint32_t r1);
// The mean and squared-deviation sum of a cubic's values over all of its
// segment's rows, in closed form.
void quorl_cheb_moments(const quorl_cheb_seg_t &s, double *mean, double *q);
// Merges the moments of a statistics header (codecs 3, 7, 8, 9); false, and
// nothing merged, when the payload holds no header, a count of 0, a sum that
// is not finite, or sums whose rounding could reach 1e-9 of the moments they
// give (the rows are then to be read).
bool quorl_moments_header(bytes_view payload, quorl_moments_t *m);
// The bound of a variance v over values each within e of the written ones:
// 2 e sqrt(v) + 3 e^2, in squared units.
double quorl_variance_bound(double v, double e);

// ---- thresholded linear runs (codecs.cpp) -----------------------------------------

// Of the n values first + k * slope (k = 0 .. n - 1), the number satisfying
// `cmp` against `threshold` and their sum, in closed form: a flat run
// (|slope| < 1e-30) qualifies whole or not at all (EQ within 1e-9); a sloped
// run qualifies one interval of k around the crossing row, and never for EQ.
// Both outputs are zeroed first; QUORL_ERR_PARAM when either is missing.
quorl_status_t quorl_linear_count_where(double slope, double first, uint16_t n, double threshold,
                                        quorl_cmp_t cmp, double *sum, uint64_t *count);

// ---- running extremes and summaries ---------------------------------------------

// A running minimum or maximum as numpy's nanmin and nanmax give it: the first
// value offered is taken, then a strictly better one, or any value while the
// one held is NaN. So a NaN never replaces a value, the answer is NaN only
// when every value offered was, and of equal values (-0.0 and 0.0) the first
// stays.
inline bool quorl_extreme_takes(bool minimum, double held, double x) {
    return held != held || (minimum ? held > x : x > held);
}

struct quorl_extreme_t {
    bool minimum;
    bool held = false;
    double value = 0.0;

    void offer(double x) {
        if (!held || quorl_extreme_takes(minimum, value, x)) value = x;
        held = true;
    }
};

// Count, sum, both extremes and (when asked) the moments of some rows: one
// time bucket's running state. Trivial, so that an array of them is one
// allocation; an all-zero record holds no row.
struct quorl_summary_t {
    quorl_kahan_t sum;
    quorl_moments_t m;  // kept only when the variance is asked
    uint64_t count;
    double min, max;
    bool held;  // min and max hold a value

    // The extremes' rule of quorl_extreme_t, for both at once.
    void offer(double x) { offer(x, x); }
    void offer(double lo, double hi) {
        if (!held || quorl_extreme_takes(true, min, lo)) min = lo;
        if (!held || quorl_extreme_takes(false, max, hi)) max = hi;
        held = true;
    }
};

// ---- the codec table (codecs.cpp) -------------------------------------------------
//
// What a query may ask of one block column, answered by the column's codec:
// one entry per block codec, found with quorl_codec_ops. Queries call the
// table once per block (or per window), never per value, and know nothing of
// a codec beyond what an entry offers.
//
// An operation left null is not answered that way, and the query falls back:
//   - a whole-block operation left null: the block is read like a window;
//   - a window operation left null: the window's row values are read, by
//     `eval` for a model codec, else by `decode` (quorl_query_rows);
//   - a codec with neither `eval` nor `decode` gives no value (NaN in the row
//     queries), like a codec the table does not know.
// A false return means the block contributes nothing (a malformed payload).
//
// A codec whose payload opens with the statistics header and is otherwise
// read by decoding is one entry made by quorl_header_codec from its decode
// function: the header answers the whole-block questions, decoding the rest.

// Where a row sits within a Chebyshev segment: j * (2 / (L - 1)) - 1 (scan
// and the aggregates) or 2j / (L - 1) - 1 (value-at and downsample).
enum class quorl_row_pos {
    scaled,
    ratio
};

// Segments a model payload's row lookup considers (downsample); the lookup
// takes QUORL_SAMPLE_SEGMENTS + 1 entries of scratch.
constexpr uint32_t QUORL_SAMPLE_SEGMENTS = 8192;

struct quorl_codec_ops_t {
    uint8_t codec;
    bool lossless;  // values read back as written: value-at reports no error
    // ... only in a column stored bit-exactly: elsewhere the block passed the
    // tolerant decimal test, and its values are within the column's bound.
    bool exact_only;

    // ---- row values
    // Every row of the block into out (rows <= QUORL_SCRATCH_ROWS); false when
    // the payload does not decode.
    quorl_decode_fn decode;
    // The model at rows first .. first + m - 1 (m >= 1), one every `stride`
    // entries of out; returns the rows reached (segments that end early leave
    // the rest unwritten).
    uint32_t (*eval)(bytes_view payload, uint32_t first, uint32_t m, double *out, uint32_t stride,
                     quorl_row_pos pos);
    // The model at rows[0..n), each from the segment holding it (the last
    // segment past the end), ratio positions; false, nothing written, when
    // the payload holds no segment.
    bool (*sample)(bytes_view payload, const uint32_t *rows, uint32_t n, double *out,
                   uint32_t *scratch);

    // ---- the whole block, from what the codec keeps
    // Sum and rows to add as one term.
    bool (*whole_sum)(bytes_view payload, double *sum, uint64_t *rows);
    // The block's minimum or maximum; a sampled one is widened by `bound`.
    bool (*whole_extreme)(bytes_view payload, bool minimum, double bound, double *out);
    bool (*whole_moments)(bytes_view payload, quorl_moments_t *m);
    // Everything at once, when the codec's figures cover exactly `rows` rows.
    bool (*whole_summary)(bytes_view payload, uint32_t rows, bool variance, quorl_summary_t *s);

    // ---- the rows of a window (not empty), in closed form or from the model
    // Adds one term per model segment to *sum, and their rows to *rows.
    void (*window_sum)(bytes_view payload, const quorl_rows_t &w, quorl_kahan_t *sum,
                       uint64_t *rows);
    void (*window_extreme)(bytes_view payload, const quorl_rows_t &w, quorl_extreme_t *e);
    void (*window_moments)(bytes_view payload, const quorl_rows_t &w, quorl_moments_t *m);
    // The rows satisfying `cmp` against t: their plain sum and count added.
    void (*window_where)(bytes_view payload, const quorl_rows_t &w, double t, quorl_cmp_t cmp,
                         double *sum, uint64_t *count);
    void (*window_summary)(bytes_view payload, const quorl_rows_t &w, bool variance,
                           quorl_summary_t *s);

    // ---- closed forms that are not the row-order answer: used only by a query
    // not in row order (row_order false), in place of the rows or the entries
    // above. Each holds the written values' bound the row-order answer holds.
    // The moments of rows w of a block of `rows` rows, merged into *m; false,
    // nothing merged, when the rows are to be read instead.
    bool (*moments_closed)(bytes_view payload, uint32_t rows, const quorl_rows_t &w,
                           quorl_moments_t *m);
    // The window's extreme offered to *e without visiting every row.
    void (*extreme_closed)(bytes_view payload, const quorl_rows_t &w, quorl_extreme_t *e);
    // The count, sum and extremes of rows w of a block of `rows` rows, and
    // their moments when `variance` is set, added to *s without visiting
    // every row; false, nothing added, when the rows are to be read instead.
    bool (*summary_closed)(bytes_view payload, uint32_t rows, const quorl_rows_t &w, bool variance,
                           quorl_summary_t *s);
};

// The entry of a block codec; null for a codec the table does not know.
const quorl_codec_ops_t *quorl_codec_ops(uint8_t codec);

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
