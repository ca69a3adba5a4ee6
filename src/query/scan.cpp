// Scan and value-at: the row queries over several columns.
//
// Both turn the requested names into a selection of column indices (repeats
// allowed, at most 64), then walk the blocks through the frame, passing over
// blocks that cannot be loaded. Scan copies the rows of the range, row-major,
// up to the caller's capacity, and stops loading blocks once it is full;
// value-at takes the first row whose timestamp equals the one asked for.
// Model columns are evaluated at the rows taken, other codecs decoded once
// per block and column. A column a block lacks, a payload that does not
// decode or a codec without handling gives NaN, never an error; a shortage of
// memory ends the query with QUORL_ERR_MEMORY and no count written.
//
// The two queries place a row within a Chebyshev segment differently:
// j * (2 / (L - 1)) - 1 in scan, 2j / (L - 1) - 1 in value-at.
#include <cstring>

#include "query/query.h"

namespace {

constexpr uint64_t QUIET_NAN_BITS = 0x7FF8000000000000ull;

double nan_value() { return f64_from_bits(QUIET_NAN_BITS); }

struct selection {
    uint32_t col[QUORL_MAX_COLS];
    uint32_t n = 0;
};

// The requested columns in order, or every column when `columns` is absent.
// More than 64 names are refused before anything is looked up; an empty
// selection writes cols_out = 0 and is refused.
quorl_status_t select_columns(const quorl_block_loader_t *L, const char *const *columns,
                              uint32_t num_columns, selection *sel, uint32_t *cols_out) {
    if (columns) {
        if (num_columns > QUORL_MAX_COLS) return QUORL_ERR_PARAM;
        for (uint32_t i = 0; i < num_columns; ++i)
            if (!quorl_column_find(L, columns[i], &sel->col[i])) return QUORL_ERR_NOTFOUND;
        sel->n = num_columns;
    } else {
        sel->n = L->num_cols < QUORL_MAX_COLS ? L->num_cols : QUORL_MAX_COLS;
        for (uint32_t i = 0; i < sel->n; ++i) sel->col[i] = i;
    }
    if (sel->n == 0) {
        if (cols_out) *cols_out = 0;
        return QUORL_ERR_PARAM;
    }
    return QUORL_OK;
}

void fill_nan(double *out, uint32_t m, uint32_t stride) {
    const double nan = nan_value();
    for (uint32_t j = 0; j < m; ++j) out[size_t(j) * stride] = nan;
}

// What a block holds for one column, for the bound value-at reports.
enum class column_kind {
    missing,  // the block lacks the column
    lossy,    // values within the column's bound
    lossless  // values as written
};

// Reads rows first .. first + m - 1 of one column of a loaded block into out
// (every `stride` entries): evaluated from a model (rows no segment reaches
// are NaN) or decoded. `decoded` remembers which column the query's value
// buffer holds for this block, so a repeated column decodes once.
struct column_reader {
    quorl_query_t *q;
    const quorl_block_part_t *part;
    quorl_row_pos pos;
    uint32_t decoded = QUORL_NO_COLUMN;

    quorl_status_t read(uint32_t col, uint32_t first, uint32_t m, double *out, uint32_t stride,
                        column_kind *kind) {
        quorl_payload_t pl;
        if (quorl_payload_locate(*part->view, col, &pl) != QUORL_OK) {
            *kind = column_kind::missing;
            fill_nan(out, m, stride);
            return QUORL_OK;
        }
        const quorl_codec_ops_t *ops = quorl_codec_ops(pl.codec);
        const bool as_written =
            ops && ops->lossless && (!ops->exact_only || quorl_column_exact(q->L, col));
        *kind = as_written ? column_kind::lossless : column_kind::lossy;
        if (ops && ops->eval) {
            const uint32_t done = ops->eval(pl.payload, first, m, out, stride, pos);
            fill_nan(out + size_t(done) * stride, m - done, stride);
            return QUORL_OK;
        }
        if (ops && ops->decode) return copy_decoded(col, pl, first, m, out, stride);
        fill_nan(out, m, stride);
        return QUORL_OK;
    }

    quorl_status_t copy_decoded(uint32_t col, const quorl_payload_t &pl, uint32_t first, uint32_t m,
                                double *out, uint32_t stride) {
        if (decoded != col) {
            quorl_block_part_t d = *part;
            d.codec = pl.codec;
            d.payload = pl.payload;
            d.aux = pl.aux;
            d.exact = quorl_column_exact(q->L, col);
            const double *ignored = nullptr;
            decoded = QUORL_NO_COLUMN;
            if (auto st = quorl_query_decode(q, d, &ignored)) {
                if (st == QUORL_ERR_MEMORY) return st;
                fill_nan(out, m, stride);
                return QUORL_OK;
            }
            decoded = col;
        }
        const double *v = q->values.get() + first;
        if (stride == 1) {
            std::memcpy(out, v, size_t(m) * sizeof(double));
        } else {
            for (uint32_t j = 0; j < m; ++j) out[size_t(j) * stride] = v[j];
        }
        return QUORL_OK;
    }
};

struct scanner {
    quorl_query_t *q;
    const selection *sel;
    double *values;
    int64_t *timestamps;
    uint32_t capacity;
    uint32_t written = 0;

    quorl_status_t block(const quorl_block_part_t &p) {
        if (!p.window.empty) {
            const uint32_t first = p.window.first;
            const uint64_t room = capacity - written;
            uint32_t m = uint32_t(p.window.count() < room ? p.window.count() : room);
            if (timestamps) {
                // Only rows whose timestamps decoded are emitted.
                const quorl_block_view_t &v = *p.view;
                uint32_t got = 0;
                if (quorl_view_ts_decode(v, first, first + m - 1, timestamps + written, &got) !=
                    QUORL_OK)
                    got = 0;
                m = got < m ? got : m;
            }
            column_reader cols{q, &p, quorl_row_pos::scaled};
            const uint32_t nsel = sel->n;
            for (uint32_t i = 0; i < nsel && m > 0; ++i) {
                column_kind kind;
                if (auto st = cols.read(sel->col[i], first, m, values + size_t(written) * nsel + i,
                                        nsel, &kind))
                    return st;
            }
            written += m;
        }
        return written == capacity ? QUORL_WALK_STOP : QUORL_OK;
    }
};

// -1 for a column the block lacks, 0 for values as written, else the
// column's bound.
double value_at_bound(column_kind kind, quorl_block_loader_t *L, uint32_t col) {
    if (kind == column_kind::missing) return -1.0;
    if (kind == column_kind::lossless) return 0.0;
    return quorl_column_error_bound(L, col);
}

}  // namespace

quorl_status_t quorl_core_scan(quorl_block_loader_t *const *src, const char *const *columns,
                               uint32_t num_columns, int64_t t0, int64_t t1, double *values,
                               int64_t *timestamps, uint32_t capacity, uint32_t *rows_out,
                               uint32_t *cols_out) {
    if (!values || capacity == 0) return QUORL_ERR_PARAM;
    quorl_query_t q;
    if (auto st = quorl_query_begin(&q, src, nullptr, t0, t1)) return st;
    selection sel;
    if (auto st = select_columns(q.L, columns, num_columns, &sel, cols_out)) return st;

    scanner s{&q, &sel, values, timestamps, capacity};
    quorl_walk_t how;
    how.skip_unloadable = true;
    if (auto st = quorl_query_walk(
            &q, [&](const quorl_block_part_t &p) { return s.block(p); }, how))
        return st;
    if (cols_out) *cols_out = sel.n;
    if (rows_out) *rows_out = s.written;
    return s.written > 0 ? QUORL_OK : QUORL_ERR_NOTFOUND;
}

quorl_status_t quorl_core_value_at(quorl_block_loader_t *const *src, const char *const *columns,
                                   uint32_t num_columns, int64_t ts, double *values,
                                   double *error_bounds, uint32_t *cols_out) {
    if (!values) return QUORL_ERR_PARAM;
    quorl_query_t q;
    // t0 = t1 = ts selects the blocks whose span holds ts and windows the rows
    // carrying it; ts = 0 is a full range, whose first window starts at row 0.
    if (auto st = quorl_query_begin(&q, src, nullptr, ts, ts)) return st;
    selection sel;
    if (auto st = select_columns(q.L, columns, num_columns, &sel, cols_out)) return st;

    double found[QUORL_MAX_COLS], bounds[QUORL_MAX_COLS];
    bool have = false;
    quorl_walk_t how;
    how.skip_unloadable = true;
    auto st = quorl_query_walk(
        &q,
        [&](const quorl_block_part_t &p) {
            if (p.window.empty) return QUORL_OK;
            column_reader cols{&q, &p, quorl_row_pos::ratio};
            for (uint32_t i = 0; i < sel.n; ++i) {
                column_kind kind;
                if (auto cst = cols.read(sel.col[i], p.window.first, 1, &found[i], 1, &kind))
                    return cst;
                bounds[i] = value_at_bound(kind, q.L, sel.col[i]);
            }
            have = true;
            return QUORL_WALK_STOP;
        },
        how);
    if (st) return st;
    if (cols_out) *cols_out = sel.n;
    if (!have) return QUORL_ERR_NOTFOUND;
    for (uint32_t i = 0; i < sel.n; ++i) {
        values[i] = found[i];
        if (error_bounds) error_bounds[i] = bounds[i];
    }
    return QUORL_OK;
}

extern "C" {

quorl_status_t quorl_query_scan(quorl_reader_t reader, const char *const *columns,
                                uint32_t num_columns, int64_t t0, int64_t t1, double *values,
                                int64_t *timestamps, uint32_t capacity, uint32_t *rows_out,
                                uint32_t *cols_out) {
    QUORL_API_ENTRY;
    if (!reader || !values || capacity == 0)
        return quorl_query_fail(QUORL_ERR_PARAM, "scan", nullptr);
    return quorl_query_fail(quorl_core_scan(quorl_reader_source(reader), columns, num_columns, t0,
                                            t1, values, timestamps, capacity, rows_out, cols_out),
                            "scan", nullptr);
}

quorl_status_t quorl_query_value_at(quorl_reader_t reader, const char *const *columns,
                                    uint32_t num_columns, int64_t ts, double *values,
                                    double *error_bounds, uint32_t *cols_out) {
    QUORL_API_ENTRY;
    if (!reader || !values) return quorl_query_fail(QUORL_ERR_PARAM, "value at", nullptr);
    return quorl_query_fail(quorl_core_value_at(quorl_reader_source(reader), columns, num_columns,
                                                ts, values, error_bounds, cols_out),
                            "value at", nullptr);
}

}  // extern "C"
