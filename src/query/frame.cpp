// The query frame: column lookup, the column walk inside a block, the coarse
// and exact row windows, the block walk every query runs, and decoding one
// block column into the query's value buffer.
//
// Everything read from a block is bounded by the block's bytes: the column
// walk stops at the CRC, the row window reads only the timestamps the decoder
// wrote, and a block claiming more rows than a block holds is not decoded.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "query/query.h"

namespace {

constexpr uint32_t NAME_CHARS = 63;

// Scans the decoded timestamps of rows row0 .. row0 + n - 1: the first one
// reaching t0 (once found it stays) and the last one staying at or below t1.
void scan_window(const int64_t *ts, uint32_t n, uint64_t row0, int64_t t0, int64_t t1,
                 bool *have_first, uint64_t *first, bool *have_end, uint64_t *end) {
    if (!*have_first) {
        for (uint32_t i = 0; i < n; ++i) {
            if (ts[i] >= t0) {
                *have_first = true;
                *first = row0 + i;
                break;
            }
        }
    }
    for (uint32_t i = n; i-- > 0;) {
        if (ts[i] <= t1) {
            *have_end = true;
            *end = row0 + i;
            break;
        }
    }
}

}  // namespace

// ---- column and payload ---------------------------------------------------------------

bool quorl_column_find(const quorl_block_loader_t *L, const char *name, uint32_t *col) {
    if (!L || !L->columns || !name) return false;
    const uint32_t n = L->num_cols < QUORL_MAX_COLS ? L->num_cols : QUORL_MAX_COLS;
    for (uint32_t k = 0; k < n; ++k) {
        if (std::strncmp(L->columns[k].name, name, NAME_CHARS) == 0) {
            *col = k;
            return true;
        }
    }
    return false;
}

quorl_status_t quorl_payload_locate(const quorl_block_view_t &v, uint32_t col,
                                    quorl_payload_t *out) {
    // Block access guarantees size >= 32 and columns_offset <= size - 4; the
    // column section ends where the CRC begins.
    quorl_column_entry_t e;
    if (auto st =
            quorl_column_entry_find(v.data, v.columns_offset, v.size - QUORL_CRC_SIZE, col, &e))
        return st;
    out->codec = e.codec;
    out->payload = bytes_view(v.data + e.payload_at, size_t(e.payload_len));
    out->aux = bytes_view(v.data + e.aux_at, size_t(e.aux_len));
    return QUORL_OK;
}

// ---- row windows ---------------------------------------------------------------------

quorl_rows_t quorl_coarse_window(const quorl_block_view_t &v, int64_t t0, int64_t t1) {
    if (v.rows == 0) return quorl_rows_all(0);
    const uint32_t last = v.rows - 1;
    const uint32_t marks = v.mark_count < QUORL_MAX_MARKS ? v.mark_count : QUORL_MAX_MARKS;
    uint32_t a = 0, b = last;
    if (t0 != 0) {
        // Start at the last mark before t0: rows carrying t0 itself may come
        // before a mark that carries it (a run of one timestamp).
        for (uint32_t k = 0; k < marks && v.marks[k].ts < t0; ++k) a = v.marks[k].row;
    }
    if (t1 != 0) {
        for (uint32_t k = 0; k < marks; ++k) {
            if (v.marks[k].ts > t1) continue;
            const uint64_t to = uint64_t(v.marks[k].row) + (QUORL_MARK_EVERY - 1);
            b = to < last ? uint32_t(to) : last;
        }
    }
    if (a > b) return quorl_rows_t{a, b, true};
    return quorl_rows_t{a, b, false};
}

quorl_rows_t quorl_row_window(const quorl_block_view_t &v, int64_t t0, int64_t t1,
                              int64_t *scratch) {
    const quorl_rows_t coarse = quorl_coarse_window(v, t0, t1);
    if (coarse.empty || (t0 == 0 && t1 == 0)) return coarse;
    // Evenly spaced increasing timestamps: the rows in closed form.
    if (v.ts_compact) {
        uint32_t a = 0, b = 0;
        bool none = true;
        if (quorl_ts_compact_range(v.ts_stream, v.ts_stream_len, v.rows, t0 == 0 ? INT64_MIN : t0,
                                   t1 == 0 ? INT64_MAX : t1, &a, &b, &none))
            return none ? quorl_rows_t{0, 0, true} : quorl_rows_t{a, b, false};
    }

    // With t0 open the window starts at the coarse edge; with t1 open it ends
    // at the last decoded row.
    bool have_first = t0 == 0, have_end = false;
    uint64_t first = coarse.first, end = 0;
    const int64_t lo = t0 == 0 ? INT64_MIN : t0;
    const int64_t hi = t1 == 0 ? INT64_MAX : t1;
    for (uint64_t pos = coarse.first; pos <= coarse.end;) {
        const uint64_t want_last =
            pos + QUORL_SCRATCH_ROWS - 1 < coarse.end ? pos + QUORL_SCRATCH_ROWS - 1 : coarse.end;
        const uint32_t want = uint32_t(want_last - pos + 1);
        uint32_t got = 0;
        if (quorl_view_ts_decode(v, uint32_t(pos), uint32_t(want_last), scratch, &got) != QUORL_OK)
            return coarse;
        if (got > want) got = want;  // never trust a count past what was asked
        scan_window(scratch, got, pos, lo, hi, &have_first, &first, &have_end, &end);
        // A stream that ends early leaves the rows past it without a
        // timestamp: the window ends at the last decoded row (`end` is only
        // ever a decoded row, so a stream that yields nothing gives none).
        if (got < want) break;
        pos = want_last + 1;
    }
    if (!have_first || !have_end || first > end) return quorl_rows_t{0, 0, true};
    return quorl_rows_t{uint32_t(first), uint32_t(end), false};
}

// ---- query state ---------------------------------------------------------------------

double quorl_column_error_bound(quorl_block_loader_t *L, uint32_t col) {
    double &b = L->col_error_bound[col];
    const uint64_t bit = uint64_t(1) << col;
    if ((L->bound_widened & bit) || quorl_column_exact(L, col) || !L->get_stats) return b;
    L->bound_widened |= bit;
    double big = 1.0;
    for (uint32_t i = 0; i < L->num_blocks; ++i) {
        quorl_block_stats_t s;
        if (L->get_stats(L->ctx, i, col, &s) != QUORL_OK) continue;
        const double lo = std::fabs(s.min), hi = std::fabs(s.max);
        if (lo > big && lo - lo == 0.0) big = lo;  // finite only
        if (hi > big && hi - hi == 0.0) big = hi;
    }
    const double tol = big * 1e-9;
    if (tol > b) b = tol;
    return b;
}

quorl_status_t quorl_query_begin(quorl_query_t *q, quorl_block_loader_t *const *src,
                                 const char *column, int64_t t0, int64_t t1) {
    if (!q || !src || !*src) return QUORL_ERR_PARAM;
    q->src = src;
    q->L = *src;
    q->col = QUORL_NO_COLUMN;
    q->t0 = t0;
    q->t1 = t1;
    q->bounded = t0 != 0 || t1 != 0;
    q->row_order = !q->L->whole_from_statistics;
    q->ts.reset();
    q->values.reset();
    q->L->skipped = 0;
    q->L->first_skipped = 0;
    q->L->skipped_rows = 0;
    quorl_error_detail_clear();
    if (column && !quorl_column_find(q->L, column, &q->col)) return QUORL_ERR_NOTFOUND;
    return QUORL_OK;
}

quorl_status_t quorl_query_window(quorl_query_t *q, const quorl_block_view_t &v,
                                  quorl_rows_t *out) {
    if (!q->bounded) {
        *out = quorl_rows_all(v.rows);
        return QUORL_OK;
    }
    if (!q->ts) {
        q->ts = quorl_alloc_array<int64_t>(QUORL_SCRATCH_ROWS);
        if (!q->ts) return QUORL_ERR_MEMORY;
    }
    *out = quorl_row_window(v, q->t0, q->t1, q->ts.get());
    return QUORL_OK;
}

namespace {

// Whether the walk's answered_run took the run of blocks starting at block i
// (inside the selected blocks, before `end`); *last is then its last block.
bool run_taken(const quorl_query_t *q, const quorl_walk_t &how, uint32_t i, uint32_t end,
               uint32_t *last) {
    const quorl_block_loader_t *L = q->L;
    quorl_block_run_t run;
    if (!how.answered_run || !L->get_run || L->get_run(L->ctx, i, q->col, &run) != QUORL_OK ||
        run.end <= i || run.end > end)
        return false;
    quorl_block_ref_t span{};
    span.ts_min = run.ts_min;
    span.ts_max = run.ts_max;
    if (!quorl_query_whole(q, span) || !how.answered_run(how.answered_ctx, run)) return false;
    *last = run.end - 1;
    return true;
}

}  // namespace

quorl_status_t quorl_query_walk_fn(quorl_query_t *q, const quorl_walk_t &how, quorl_visit_fn visit,
                                   void *ctx) {
    quorl_block_loader_t *L = q->L;
    uint32_t first = 0, end = L->num_blocks;
    if (L->select && q->bounded) L->select(L->ctx, q->t0, q->t1, &first, &end);
    if (end > L->num_blocks) end = L->num_blocks;
    for (uint32_t i = first; i < end; ++i) {
        if (run_taken(q, how, i, end, &i)) continue;
        quorl_block_part_t part{};
        if (L->get_ref(L->ctx, i, &part.ref) != QUORL_OK) continue;
        if (!quorl_block_selected(part.ref, q->t0, q->t1)) continue;
        if (how.answered && how.answered(how.answered_ctx, i, part.ref)) continue;

        quorl_block_view_t view{};
        quorl_block_guard hold(&view);
        if (auto st = quorl_block_access(q->src, i, &view)) {
            // A shortage of memory is never a damaged block to pass over.
            if (how.skip_unloadable && st != QUORL_ERR_MEMORY) {
                if (L->skipped++ == 0) L->first_skipped = i;
                L->skipped_rows += part.ref.rows;
                continue;
            }
            // A source that knows more (the segment file of a dataset) said so,
            // as a detail or as the reason of its failing step ("Too many open
            // files").
            if (!quorl_error_has_detail()) {
                const char *why = *quorl_last_error() ? quorl_last_error() : quorl_status_str(st);
                quorl_error_detail("block %u [%lld, %lld]: %s", i,
                                   static_cast<long long>(part.ref.ts_min),
                                   static_cast<long long>(part.ref.ts_max), why);
            }
            return st;
        }
        part.view = &view;
        part.rows = view.rows;
        part.index = i;
        if (q->col != QUORL_NO_COLUMN) {
            quorl_payload_t pl;
            if (auto st = quorl_payload_locate(view, q->col, &pl)) {
                if (how.skip_missing_column) continue;
                return st;
            }
            part.codec = pl.codec;
            part.payload = pl.payload;
            part.aux = pl.aux;
            part.exact = quorl_column_exact(L, q->col);
        }
        if (how.window && !(how.take_whole && quorl_query_whole(q, part.ref))) {
            if (auto st = quorl_query_window(q, view, &part.window)) return st;
        } else {
            part.window = quorl_rows_all(view.rows);
        }
        const quorl_status_t st = visit(ctx, part);
        if (st == QUORL_WALK_STOP) return QUORL_OK;
        if (st != QUORL_OK) return st;
    }
    return QUORL_OK;
}

quorl_status_t quorl_query_fail(quorl_status_t st, const char *op, const char *column) {
    if (st == QUORL_OK) return st;
    char what[96];
    if (column)
        std::snprintf(what, sizeof what, "over column '%.63s'", column);
    else
        std::snprintf(what, sizeof what, "over the file");
    return quorl_error_status(st, op, what);
}

namespace {

// The query's value buffer, allocated on first use.
quorl_status_t value_buffer(quorl_query_t *q) {
    if (!q->values) {
        q->values = quorl_alloc_array<double>(QUORL_SCRATCH_ROWS);
        if (!q->values) return QUORL_ERR_MEMORY;
    }
    return QUORL_OK;
}

}  // namespace

quorl_status_t quorl_query_decode(quorl_query_t *q, const quorl_block_part_t &p, const double **out,
                                  uint32_t upto) {
    const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
    if (!ops || !ops->decode) return QUORL_ERR_CODEC;
    if (auto st = value_buffer(q)) return st;
    // No block holds more than the buffer; one that says so is malformed.
    if (p.rows > QUORL_SCRATCH_ROWS) return QUORL_ERR_CODEC;
    double *v = q->values.get();
    const bool prefix = ops->decode_prefix && upto != 0 && upto < p.rows;
    if (!(prefix ? ops->decode_prefix(p.payload, p.rows, upto, v, p.exact)
                 : ops->decode(p.payload, p.rows, v, p.exact)))
        return QUORL_ERR_CODEC;
    *out = v;
    return QUORL_OK;
}

quorl_status_t quorl_query_rows_fn(quorl_query_t *q, const quorl_block_part_t &p,
                                   void (*f)(void *ctx, const double *v, uint64_t n), void *ctx) {
    const quorl_rows_t &w = p.window;
    if (w.empty) return QUORL_OK;
    const quorl_codec_ops_t *ops = quorl_codec_ops(p.codec);
    if (!ops || !ops->eval) {
        const double *v = nullptr;
        if (auto st = quorl_query_decode(q, p, &v, w.end + 1)) return st;
        f(ctx, v + w.first, w.count());
        return QUORL_OK;
    }
    // A block claiming more rows than the buffer holds is evaluated a
    // buffer-full at a time.
    if (auto st = value_buffer(q)) return st;
    double *v = q->values.get();
    for (uint64_t at = w.first; at <= w.end;) {
        const uint64_t left = uint64_t(w.end) - at + 1;
        const uint32_t want = uint32_t(left < QUORL_SCRATCH_ROWS ? left : QUORL_SCRATCH_ROWS);
        const uint32_t got = ops->eval(p.payload, uint32_t(at), want, v, 1, quorl_row_pos::scaled);
        if (got) f(ctx, v, got);
        if (got < want) break;
        at += want;
    }
    return QUORL_OK;
}
