// Views: many segments and a tail of rows in memory, served as one loader.
//
// Segment blocks are numbered in segment order; block_seg and seg_first map
// a block to its segment and back, and are rebuilt only when the segments
// change, with each segment's totals (rows, time range, and per column the
// compensated sum of its blocks' statistics sums): a query whose range holds
// a whole segment adds those in one term instead of a term per block. A load
// opens the segment's file when it is not open (closing the least recently
// used one past OPEN_FILES), reads the block and compares its CRC. The tail
// is encoded by the ordinary writer with every column raw, into an in-memory
// file served by the ordinary file loader; it grows by a block per call as
// rows arrive.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "dataset/dataset.h"

namespace {

constexpr uint32_t OPEN_FILES = 8;
// Blocks the tail may grow to before it is encoded again as one.
constexpr uint32_t TAIL_BLOCKS = 16;

struct segment {
    quorl_file_index_t index;
    uint64_t seq;
    bool sealed;
    std::FILE *fp;
    // A segment read through a caller's source (a published dataset): its
    // channel and its name for messages, both owned; no file is opened.
    quorl_source_channel *source;
    char *label;
    uint64_t used;  // clock of the last load
    uint64_t bytes;
    // Totals over its blocks, set with the block map.
    uint64_t rows;
    int64_t ts_min, ts_max;  // smallest first and largest last timestamp
};

// A segment's total of one column: see quorl_block_run_t.
struct run_col {
    double sum;
    bool counted;
};

}  // namespace

struct quorl_ds_view {
    char dir[QUORL_DS_PATH];
    quorl_ds_meta_t meta;  // columns and bounds (no caller's text)
    segment *segs;
    uint32_t num_segs, cap_segs;
    uint32_t num_blocks;
    uint32_t *block_seg;
    uint32_t *seg_first;
    uint32_t map_cap;
    run_col *run_cols;  // num_segs x num_cols, segment after segment
    uint64_t run_cap;
    bool map_stale;
    bool ordered;
    double widest[QUORL_MAX_COLS];  // widest finite block range of each column's segments
    uint32_t open_files;
    uint64_t clock;
    quorl_block_loader_t seg_loader;
    // tail
    quorl_writer *tail_writer;
    uint8_t *tail_bytes;
    uint64_t tail_cap;
    quorl_membuf_t tail_mb;
    quorl_file_index_t tail;  // borrows the tail writer's index: never freed itself
    quorl_block_loader_t tail_loader;
    uint64_t tail_rows;
    bool has_tail;
    quorl_merged_loader_t merged;
};

namespace {

quorl_ds_view *view_of(void *ctx) { return static_cast<quorl_ds_view *>(ctx); }

void close_segment_file(quorl_ds_view *v, segment &g) {
    if (!g.fp) return;
    std::fclose(g.fp);
    g.fp = nullptr;
    g.index.ctx = nullptr;
    v->open_files -= 1;
}

quorl_status_t segment_file(quorl_ds_view *v, uint32_t s) {
    segment &g = v->segs[s];
    g.used = ++v->clock;
    if (g.fp || g.source) return QUORL_OK;
    if (v->open_files >= OPEN_FILES) {
        uint32_t oldest = UINT32_MAX;
        for (uint32_t i = 0; i < v->num_segs; ++i)
            if (v->segs[i].fp && (oldest == UINT32_MAX || v->segs[i].used < v->segs[oldest].used))
                oldest = i;
        if (oldest != UINT32_MAX) close_segment_file(v, v->segs[oldest]);
    }
    char path[QUORL_DS_PATH];
    quorl_ds_segment_path(path, v->dir, g.seq, g.sealed);
    g.fp = std::fopen(path, "rb");
    if (!g.fp && !g.sealed) {  // sealed since the view learnt of it
        quorl_ds_segment_path(path, v->dir, g.seq, true);
        g.fp = std::fopen(path, "rb");
    }
    if (!g.fp) {
        quorl_error_os("read segment", path, errno);
        return QUORL_ERR_IO;
    }
    g.index.ctx = g.fp;
    v->open_files += 1;
    // An open segment's index comes from the log, which does not say which
    // compact layout its writer took: its header does.
    if (!g.sealed && g.index.compact) {
        uint8_t head[8];
        if (std::fread(head, 1, sizeof head, g.fp) != sizeof head ||
            (head[6] != QUORL_VERSION_COMPACT && head[6] != QUORL_VERSION_COMPACT_CODED)) {
            quorl_error_set("read segment %s: its header is not a compact file's", path);
            close_segment_file(v, g);
            return QUORL_ERR_FORMAT;
        }
        g.index.coded = head[6] == QUORL_VERSION_COMPACT_CODED;
    }
    return QUORL_OK;
}

quorl_status_t seg_get_ref(void *ctx, uint32_t i, quorl_block_ref_t *out) {
    const quorl_ds_view *v = view_of(ctx);
    if (i >= v->num_blocks) return QUORL_ERR_NOTFOUND;
    const uint32_t s = v->block_seg[i];
    *out = v->segs[s].index.refs[i - v->seg_first[s]];
    return QUORL_OK;
}

quorl_status_t seg_get_stats(void *ctx, uint32_t i, uint32_t k, quorl_block_stats_t *out) {
    const quorl_ds_view *v = view_of(ctx);
    if (i >= v->num_blocks || k >= v->meta.num_cols) return QUORL_ERR_NOTFOUND;
    const uint32_t s = v->block_seg[i];
    *out = v->segs[s].index.stats[i - v->seg_first[s]][k];
    return QUORL_OK;
}

bool seg_get_moments(void *ctx, uint32_t i, uint32_t k, quorl_block_moments_t *out) {
    const quorl_ds_view *v = view_of(ctx);
    if (i >= v->num_blocks) return false;
    const uint32_t s = v->block_seg[i];
    return quorl_file_moments(&v->segs[s].index, i - v->seg_first[s], k, out);
}

void seg_put_moments(void *ctx, uint32_t i, uint32_t k, const quorl_block_moments_t &m) {
    quorl_ds_view *v = view_of(ctx);
    if (i >= v->num_blocks) return;
    const uint32_t s = v->block_seg[i];
    quorl_file_put_moments(&v->segs[s].index, i - v->seg_first[s], k, m);
}

quorl_status_t seg_load(void *ctx, uint32_t i, const uint8_t **bytes, uint32_t *size) {
    quorl_ds_view *v = view_of(ctx);
    if (i >= v->num_blocks) return QUORL_ERR_NOTFOUND;
    const uint32_t s = v->block_seg[i];
    if (auto st = segment_file(v, s)) return st;
    const uint32_t j = i - v->seg_first[s];
    // The open segment grows under a live view: its stream may hold an
    // end-of-file state from before the block was written.
    if (v->segs[s].fp) std::clearerr(v->segs[s].fp);
    const quorl_status_t st = quorl_file_load_block(&v->segs[s].index, j, bytes, size);
    if (st == QUORL_ERR_CORRUPT || st == QUORL_ERR_IO || st == QUORL_ERR_FORMAT) {
        char path[QUORL_DS_PATH];
        if (v->segs[s].label)
            std::snprintf(path, sizeof path, "%s", v->segs[s].label);
        else
            quorl_ds_segment_path(path, v->dir, v->segs[s].seq, v->segs[s].sealed);
        const quorl_block_ref_t &r = v->segs[s].index.refs[j];
        quorl_error_detail("block %u of segment %s (timestamps %lld to %lld): %s", j, path,
                           static_cast<long long>(r.ts_min), static_cast<long long>(r.ts_max),
                           quorl_status_str(st));
    }
    return st;
}

quorl_status_t seg_get_run(void *ctx, uint32_t i, uint32_t k, quorl_block_run_t *out) {
    const quorl_ds_view *v = view_of(ctx);
    if (i >= v->num_blocks) return QUORL_ERR_NOTFOUND;
    const uint32_t s = v->block_seg[i];
    if (v->seg_first[s] != i) return QUORL_ERR_NOTFOUND;
    const segment &g = v->segs[s];
    *out = quorl_block_run_t{};
    out->end = i + g.index.num_blocks;
    out->rows = g.rows;
    out->ts_min = g.ts_min;
    out->ts_max = g.ts_max;
    if (k < v->meta.num_cols) {
        const run_col &c = v->run_cols[size_t(s) * v->meta.num_cols + k];
        out->sum = c.sum;
        out->counted = c.counted;
    }
    return QUORL_OK;
}

void seg_release(void *, uint32_t, const uint8_t *bytes) {
    quorl_free(const_cast<uint8_t *>(bytes));
}

const quorl_block_ref_t &ref_at(const quorl_ds_view *v, uint32_t i) {
    const uint32_t s = v->block_seg[i];
    return v->segs[s].index.refs[i - v->seg_first[s]];
}

// Blocks in time order: binary search for the first block ending at or after
// t0 and the first starting after t1.
void seg_select(void *ctx, int64_t t0, int64_t t1, uint32_t *first, uint32_t *end) {
    const quorl_ds_view *v = view_of(ctx);
    if (!v->ordered) return;
    uint32_t lo = 0, hi = v->num_blocks;
    if (t0 != 0) {
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (ref_at(v, mid).ts_max < t0)
                lo = mid + 1;
            else
                hi = mid;
        }
    }
    const uint32_t a = lo;
    hi = v->num_blocks;
    if (t1 != 0) {
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (ref_at(v, mid).ts_min <= t1)
                lo = mid + 1;
            else
                hi = mid;
        }
    }
    *first = a;
    *end = t1 != 0 ? lo : v->num_blocks;
}

quorl_status_t rebuild_map(quorl_ds_view *v) {
    uint64_t blocks = 0;
    for (uint32_t s = 0; s < v->num_segs; ++s) blocks += v->segs[s].index.num_blocks;
    if (blocks > UINT32_MAX - QUORL_MAX_BLOCKS) {
        quorl_error_set("dataset %s: too many blocks", v->dir);
        return QUORL_ERR_FORMAT;
    }
    if (blocks + 1 > v->map_cap || v->num_segs + 1 > v->map_cap) {
        uint64_t cap = v->map_cap ? v->map_cap : 1024;
        while (cap < blocks + 1 || cap < uint64_t(v->num_segs) + 1) cap *= 2;
        auto *bs = static_cast<uint32_t *>(quorl_malloc(sizeof(uint32_t) * cap));
        auto *sf = static_cast<uint32_t *>(quorl_malloc(sizeof(uint32_t) * cap));
        if (!bs || !sf) {
            quorl_free(bs);
            quorl_free(sf);
            return QUORL_ERR_MEMORY;
        }
        quorl_free(v->block_seg);
        quorl_free(v->seg_first);
        v->block_seg = bs;
        v->seg_first = sf;
        v->map_cap = uint32_t(cap);
    }
    const uint32_t C = v->meta.num_cols;
    const uint64_t cells = uint64_t(v->num_segs) * C;
    if (cells > v->run_cap) {
        auto *rc = static_cast<run_col *>(quorl_malloc(sizeof(run_col) * cells));
        if (!rc) return QUORL_ERR_MEMORY;
        quorl_free(v->run_cols);
        v->run_cols = rc;
        v->run_cap = cells;
    }
    uint32_t b = 0;
    v->ordered = true;
    const quorl_block_ref_t *prev = nullptr;
    for (uint32_t k = 0; k < C; ++k) v->widest[k] = 0.0;
    for (uint32_t s = 0; s < v->num_segs; ++s) {
        v->seg_first[s] = b;
        segment &g = v->segs[s];
        const quorl_file_index_t &f = g.index;
        run_col *cols = v->run_cols + size_t(s) * C;
        quorl_kahan_t sums[QUORL_MAX_COLS];
        for (uint32_t k = 0; k < C; ++k) cols[k].counted = true;
        g.rows = 0;
        g.ts_min = f.num_blocks ? f.refs[0].ts_min : 0;
        g.ts_max = f.num_blocks ? f.refs[0].ts_max : 0;
        for (uint32_t j = 0; j < f.num_blocks; ++j, ++b) {
            v->block_seg[b] = s;
            const quorl_block_ref_t &r = f.refs[j];
            if (r.ts_min > r.ts_max || (prev && prev->ts_max > r.ts_min)) v->ordered = false;
            prev = &r;
            g.rows += r.rows;
            if (r.ts_min < g.ts_min) g.ts_min = r.ts_min;
            if (r.ts_max > g.ts_max) g.ts_max = r.ts_max;
            for (uint32_t k = 0; k < C; ++k) {
                const quorl_block_stats_t &st = f.stats[j][k];
                const double w = st.max - st.min;
                if (std::isfinite(w) && w > v->widest[k]) v->widest[k] = w;
                sums[k].add(st.sum);
                if (st.count != r.rows) cols[k].counted = false;
            }
        }
        for (uint32_t k = 0; k < C; ++k) cols[k].sum = sums[k].sum;
    }
    v->num_blocks = b;
    v->map_stale = false;
    return QUORL_OK;
}

segment *grow_segments(quorl_ds_view *v) {
    if (v->num_segs == v->cap_segs) {
        const uint32_t cap = v->cap_segs ? v->cap_segs * 2 : 16;
        auto *bigger = static_cast<segment *>(quorl_calloc(cap, sizeof(segment)));
        if (!bigger) return nullptr;
        if (v->num_segs) std::memcpy(bigger, v->segs, sizeof(segment) * v->num_segs);
        quorl_free(v->segs);
        v->segs = bigger;
        v->cap_segs = cap;
    }
    segment *g = &v->segs[v->num_segs];
    *g = segment{};
    return g;
}

// Fixes up the file record pointers of a segment's index after a move.
void own_index(segment *g) {
    if (g->fp) g->index.ctx = g->fp;
    if (g->source) g->index.ctx = g->source;
}

}  // namespace

quorl_ds_view *quorl_ds_view_create(const char *dir, const quorl_ds_meta_t *meta) {
    const size_t len = std::strlen(dir);
    if (len >= QUORL_DS_PATH) return nullptr;
    auto *v = static_cast<quorl_ds_view *>(quorl_calloc(1, sizeof(quorl_ds_view)));
    if (!v) return nullptr;
    std::memcpy(v->dir, dir, len + 1);
    v->meta = *meta;
    v->meta.user = nullptr;
    v->meta.user_len = 0;
    // Exact columns are marked as a file's header marks them, so that every
    // answer over them, and the decoding of their decimals, treats them so.
    for (uint32_t k = 0; k < v->meta.num_cols; ++k)
        v->meta.columns[k].codec = (v->meta.exact_mask >> k) & 1 ? QUORL_DESC_EXACT : 0;
    v->map_stale = true;
    return v;
}

void quorl_ds_view_free(quorl_ds_view *v) noexcept {
    if (!v) return;
    for (uint32_t i = 0; i < v->num_segs; ++i) {
        if (v->segs[i].fp) std::fclose(v->segs[i].fp);
        quorl_file_index_free(&v->segs[i].index);
        quorl_source_channel_free(v->segs[i].source);
        quorl_free(v->segs[i].label);
    }
    quorl_free(v->segs);
    quorl_free(v->block_seg);
    quorl_free(v->seg_first);
    quorl_free(v->run_cols);
    quorl_writer_free(v->tail_writer);
    quorl_free(v->tail_bytes);
    quorl_free(v);
}

quorl_status_t quorl_ds_view_add(quorl_ds_view *v, uint64_t seq, bool sealed,
                                 quorl_file_index_t *index, uint64_t bytes) {
    segment *g = grow_segments(v);
    if (!g) return QUORL_ERR_MEMORY;
    g->index = *index;
    g->index.ctx = nullptr;
    *index = quorl_file_index_t{};
    // A segment's blocks keep their numbers while the view lives; an open
    // segment's refreshed index is compared slot by slot.
    quorl_file_keep_moments(&g->index);
    g->seq = seq;
    g->sealed = sealed;
    g->bytes = bytes;
    v->num_segs += 1;
    v->map_stale = true;
    return QUORL_OK;
}

quorl_status_t quorl_ds_view_add_source(quorl_ds_view *v, uint64_t seq, quorl_file_index_t *index,
                                        uint64_t bytes, quorl_source_channel *source,
                                        const char *label) {
    const size_t len = std::strlen(label);
    auto *copy = static_cast<char *>(quorl_malloc(len + 1));
    if (!copy) return QUORL_ERR_MEMORY;
    std::memcpy(copy, label, len + 1);
    if (auto st = quorl_ds_view_add(v, seq, true, index, bytes)) {
        quorl_free(copy);
        return st;
    }
    segment &g = v->segs[v->num_segs - 1];
    g.source = source;
    g.label = copy;
    g.index.ctx = source;
    return QUORL_OK;
}

quorl_status_t quorl_ds_view_set_open(quorl_ds_view *v, uint64_t seq, const quorl_index_t *ix,
                                      uint64_t length) {
    const uint32_t C = v->meta.num_cols;
    if (v->num_segs == 0 || v->segs[v->num_segs - 1].seq != seq) {
        quorl_file_index_t empty{};
        if (auto st = quorl_ds_view_add(v, seq, false, &empty, 0)) return st;
        quorl_file_index_t &f = v->segs[v->num_segs - 1].index;
        f.read = quorl_file_read;
        f.seek = quorl_file_seek;
        f.version = QUORL_VERSION;
        f.compact = v->meta.compact == QUORL_COMPACT_FILE;
        f.coded = f.compact;  // as this build writes them; its header says (segment_file)
        f.num_cols = C;
        f.epsilon = v->meta.epsilon;
        std::memcpy(f.columns, v->meta.columns, sizeof f.columns);
    }
    segment &g = v->segs[v->num_segs - 1];
    quorl_file_index_t &f = g.index;
    const uint32_t n = ix ? ix->num_blocks : 0;
    if (n != f.num_blocks) {
        quorl_buf<quorl_block_ref_t> refs = quorl_alloc_array<quorl_block_ref_t>(n);
        quorl_buf<quorl_block_stats_t> stats =
            quorl_alloc_array<quorl_block_stats_t>(size_t(n) * C);
        if (!refs || !stats) return QUORL_ERR_MEMORY;
        if (n) {
            std::memcpy(refs.get(), ix->refs, sizeof(quorl_block_ref_t) * n);
            std::memcpy(stats.get(), ix->stats.data, sizeof(quorl_block_stats_t) * n * C);
        }
        quorl_free(f.refs);
        quorl_free(f.stats.data);
        f.refs = refs.release();
        f.stats = quorl_stats_rows_t{stats.release(), C};
        f.num_blocks = n;
        f.total_rows = 0;
        for (uint32_t j = 0; j < n; ++j) {
            f.refs[j].compact = f.compact;  // a checkpoint's index does not say
            f.total_rows += f.refs[j].rows;
        }
        v->map_stale = true;
    }
    f.file_length = length;
    g.bytes = length;
    own_index(&g);
    return QUORL_OK;
}

void quorl_ds_view_sealed(quorl_ds_view *v, uint64_t seq) {
    for (uint32_t i = 0; i < v->num_segs; ++i)
        if (v->segs[i].seq == seq) {
            v->segs[i].sealed = true;
            close_segment_file(v, v->segs[i]);
        }
}

void quorl_ds_view_drop_below(quorl_ds_view *v, uint64_t seq) {
    uint32_t keep = 0;
    for (uint32_t i = 0; i < v->num_segs; ++i) {
        if (v->segs[i].seq < seq) {
            close_segment_file(v, v->segs[i]);
            quorl_file_index_free(&v->segs[i].index);
            continue;
        }
        v->segs[keep++] = v->segs[i];
    }
    v->num_segs = keep;
    v->map_stale = true;
}

namespace {

// The tail is an in-memory file that grows a block at a time: the writer's
// own index describes its blocks, so nothing is parsed back. tail.refs and
// tail.stats borrow the writer's arrays (never freed through the record).
quorl_status_t tail_reset(quorl_ds_view *v, uint64_t rows) {
    v->has_tail = false;
    v->tail_rows = 0;
    // Room for a whole block's rows at least, which a tail may grow to.
    if (rows < QUORL_BLOCK_ROWS) rows = QUORL_BLOCK_ROWS;
    const uint32_t C = v->meta.num_cols;
    const uint64_t blocks = (rows + QUORL_BLOCK_ROWS - 1) / QUORL_BLOCK_ROWS + TAIL_BLOCKS;
    // The header with the longest names; per block its fixed part, a
    // timestamp section with every mark, each column's entry around a raw
    // payload's statistics header, and the CRC; per row its widest timestamp
    // and a raw value in each column. The tail writes no index.
    const uint64_t per_block = QUORL_BLOCK_FIXED + QUORL_TS_SECTION_FIXED +
                               QUORL_MARK_SIZE * QUORL_MAX_MARKS + QUORL_CRC_SIZE +
                               C * (QUORL_COLUMN_HEAD + QUORL_STATS_HEADER_SIZE + QUORL_AUX_HEAD);
    const uint64_t cap = QUORL_HEADER_FIXED + QUORL_DESC_MAX * C + blocks * per_block +
                         rows * (QUORL_TS_ROW_MAX + sizeof(double) * C);
    if (cap > v->tail_cap) {
        quorl_free(v->tail_bytes);
        v->tail_bytes = static_cast<uint8_t *>(quorl_malloc(cap));
        v->tail_cap = v->tail_bytes ? cap : 0;
        if (!v->tail_bytes) return QUORL_ERR_MEMORY;
    }
    if (!v->tail_writer) {
        v->tail_writer = quorl_writer_alloc(C);
        if (!v->tail_writer) return QUORL_ERR_MEMORY;
    }
    v->tail_mb = quorl_membuf_t{v->tail_bytes, v->tail_cap, 0, 0};
    quorl_opts_t opts = quorl_ds_meta_opts(&v->meta);
    opts.col_skip = ~uint64_t(0);
    return quorl_writer_init(v->tail_writer, v->meta.columns, C, &opts, quorl_mem_write,
                             &v->tail_mb);
}

// Appends rows as blocks of at most 4096 rows.
quorl_status_t tail_append(quorl_ds_view *v, const int64_t *ts, const double *values,
                           size_t row_stride, size_t col_stride, uint64_t n) {
    const uint32_t C = v->meta.num_cols;
    quorl_writer *w = v->tail_writer;
    for (uint64_t r0 = 0; r0 < n; r0 += QUORL_BLOCK_ROWS) {
        const uint32_t k = uint32_t(n - r0 < QUORL_BLOCK_ROWS ? n - r0 : QUORL_BLOCK_ROWS);
        std::memcpy(w->pending_ts, ts + r0, sizeof(int64_t) * k);
        for (uint32_t c = 0; c < C; ++c) {
            double *out = w->pending_values + size_t(c) * QUORL_BLOCK_ROWS;
            const double *in = values + r0 * row_stride + c * col_stride;
            if (row_stride == 1) {
                std::memcpy(out, in, sizeof(double) * k);
            } else {
                for (uint32_t r = 0; r < k; ++r) out[r] = in[r * row_stride];
            }
        }
        w->pending = k;
        if (auto st = quorl_writer_flush(w)) return st;
        v->tail_rows += k;
    }
    return QUORL_OK;
}

void tail_publish(quorl_ds_view *v) {
    const quorl_writer *w = v->tail_writer;
    quorl_file_index_t &f = v->tail;
    f = quorl_file_index_t{};
    f.read = quorl_mem_read;
    f.seek = quorl_mem_seek;
    f.ctx = &v->tail_mb;
    f.version = QUORL_VERSION;
    f.num_cols = v->meta.num_cols;
    f.epsilon = v->meta.epsilon;
    std::memcpy(f.columns, v->meta.columns, sizeof f.columns);
    f.num_blocks = w->index.num_blocks;
    f.refs = w->index.refs;
    f.stats = w->index.stats;
    for (uint32_t j = 0; j < f.num_blocks; ++j) f.total_rows += f.refs[j].rows;
    f.file_length = v->tail_mb.length;
    quorl_file_loader_setup(&v->tail_loader, &f);
    v->has_tail = f.num_blocks > 0;
}

}  // namespace

quorl_status_t quorl_ds_view_set_tail(quorl_ds_view *v, const int64_t *ts, const double *values,
                                      size_t row_stride, size_t col_stride, uint64_t n) {
    v->has_tail = false;
    if (n == 0) return QUORL_OK;
    if (n > uint64_t(QUORL_MAX_BLOCKS - TAIL_BLOCKS) * QUORL_BLOCK_ROWS) return QUORL_ERR_PARAM;
    if (auto st = tail_reset(v, n)) return st;
    if (auto st = tail_append(v, ts, values, row_stride, col_stride, n)) return st;
    tail_publish(v);
    return QUORL_OK;
}

quorl_status_t quorl_ds_view_grow_tail(quorl_ds_view *v, const int64_t *ts, const double *values,
                                       size_t row_stride, size_t col_stride, uint64_t n) {
    if (n == v->tail_rows && v->tail_writer) {
        if (n)
            tail_publish(v);
        else
            v->has_tail = false;
        return QUORL_OK;
    }
    // Rows since the last call become a block of their own, until there are
    // many: then the whole tail is encoded again as one, so that a query
    // after every row neither re-encodes every row nor walks a block per row.
    if (n < v->tail_rows || n > QUORL_BLOCK_ROWS || !v->tail_writer ||
        v->tail_writer->index.num_blocks >= TAIL_BLOCKS)
        return quorl_ds_view_set_tail(v, ts, values, row_stride, col_stride, n);
    const uint64_t from = v->tail_rows;
    if (auto st = tail_append(v, ts + from, values + from * row_stride, row_stride, col_stride,
                              n - from)) {
        v->tail_rows = 0;  // start again next time
        v->has_tail = false;
        return st;
    }
    tail_publish(v);
    return QUORL_OK;
}

quorl_status_t quorl_ds_view_add_sealed(quorl_ds_view *v, uint64_t seq, quorl_ds_seg_t *found) {
    quorl_file_index_t index{};
    quorl_ds_seg_t seg{};
    if (auto st = quorl_ds_segment_read(v->dir, seq, true, &index, &seg)) return st;
    if (index.num_cols != v->meta.num_cols) {
        char path[QUORL_DS_PATH];
        quorl_ds_segment_path(path, v->dir, seq, true);
        quorl_error_set("read segment %s: its columns differ from the dataset's", path);
        quorl_file_index_free(&index);
        return QUORL_ERR_FORMAT;
    }
    if (found) *found = seg;
    const quorl_status_t st = quorl_ds_view_add(v, seq, true, &index, seg.bytes);
    quorl_file_index_free(&index);
    return st;
}

quorl_block_loader_t *quorl_ds_view_loader(quorl_ds_view *v) {
    if (v->map_stale) {
        if (const quorl_status_t st = rebuild_map(v)) {
            quorl_error_status(st, "dataset", v->dir);
            return nullptr;
        }
    }
    quorl_block_loader_t &S = v->seg_loader;
    S = quorl_block_loader_t{};
    S.ctx = v;
    S.num_blocks = v->num_blocks;
    S.num_cols = v->meta.num_cols;
    S.epsilon = v->meta.epsilon;
    S.columns = v->meta.columns;
    for (uint32_t s = 0; s < v->num_segs; ++s) S.total_rows += v->segs[s].index.total_rows;
    S.get_ref = seg_get_ref;
    S.load = seg_load;
    S.release = seg_release;
    S.get_stats = seg_get_stats;
    S.get_moments = seg_get_moments;
    S.put_moments = seg_put_moments;
    S.select = seg_select;
    S.get_run = seg_get_run;
    // Without a tail the segments are the whole source: queries reach them
    // without the merged loader's indirection.
    quorl_block_loader_t *parts[2] = {&S, v->has_tail ? &v->tail_loader : nullptr};
    quorl_merged_setup(&v->merged, parts, 2, v->meta.columns, v->meta.num_cols, v->meta.epsilon);
    quorl_block_loader_t &L = v->has_tail ? v->merged.loader : S;
    // The segments' widest ranges are kept, so that the bounds need not walk
    // every block's statistics.
    double widest[QUORL_MAX_COLS] = {};
    for (uint32_t k = 0; k < v->meta.num_cols; ++k) {
        widest[k] = v->widest[k];
        if (v->has_tail)
            for (uint32_t j = 0; j < v->tail.num_blocks; ++j) {
                const double w = v->tail.stats[j][k].max - v->tail.stats[j][k].min;
                if (std::isfinite(w) && w > widest[k]) widest[k] = w;
            }
    }
    quorl_loader_set_bounds(&L, v->meta.epsilon, widest);
    return &L;
}

uint32_t quorl_ds_view_count(const quorl_ds_view *v) { return v->num_segs; }

quorl_io_counts_t quorl_ds_view_io(const quorl_ds_view *v, uint32_t i) {
    return i < v->num_segs && v->segs[i].source ? quorl_source_io(v->segs[i].source)
                                                : quorl_io_counts_t{};
}

const quorl_file_index_t *quorl_ds_view_segment(const quorl_ds_view *v, uint32_t i, uint64_t *seq,
                                                bool *sealed, uint64_t *bytes) {
    if (i >= v->num_segs) return nullptr;
    if (seq) *seq = v->segs[i].seq;
    if (sealed) *sealed = v->segs[i].sealed;
    if (bytes) *bytes = v->segs[i].bytes;
    return &v->segs[i].index;
}
