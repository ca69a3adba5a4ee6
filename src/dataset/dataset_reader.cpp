// The dataset reader: every segment's index in memory, their blocks served
// through one loader that opens segment files on demand (a few at a time),
// and the log's committed rows encoded into an in-memory file; a merged
// loader joins the two, so every query runs over a dataset unchanged.
//
// Opening changes no file. It lists the segments, reads the log, parses the
// sealed segments, takes the open segment's blocks from the log's checkpoint
// and the log's rows that no sealed segment holds. A writer may seal a
// segment meanwhile: a listing that disagrees with the log is taken again,
// and a segment file that went from its open name to its sealed one is found
// under either (its blocks do not move when it is sealed).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "dataset/dataset.h"

namespace {

constexpr uint32_t OPEN_FILES = 8;  // segment files held open at once
constexpr int LIST_TRIES = 8;

struct segment {
    quorl_file_index_t index;
    uint64_t seq;
    bool sealed;
    std::FILE *fp;
    uint64_t used;  // clock of the last load, for closing the least recent
    uint64_t bytes;
};

struct ds_view {
    quorl_ds_meta_t meta;
    segment *segs;
    uint32_t num_segs;
    uint32_t num_blocks;
    uint32_t *block_seg;  // segment of each block
    uint32_t *seg_first;  // first block of each segment
    bool ordered;         // blocks in time order: selection may search
    uint32_t open_files;
    uint64_t clock;
    char dir[QUORL_DS_PATH];
    quorl_block_loader_t seg_loader;
    // The log's rows: an in-memory file and its loader.
    uint8_t *tail_bytes;
    quorl_membuf_t tail_mb;
    quorl_file_index_t tail;
    quorl_block_loader_t tail_loader;
    bool has_tail;
    uint64_t log_rows;
    quorl_merged_loader_t merged;
};

void view_free(void *p) {
    auto *v = static_cast<ds_view *>(p);
    if (!v) return;
    for (uint32_t i = 0; i < v->num_segs; ++i) {
        if (v->segs[i].fp) std::fclose(v->segs[i].fp);
        quorl_file_index_free(&v->segs[i].index);
    }
    quorl_free(v->segs);
    quorl_free(v->block_seg);
    quorl_free(v->seg_first);
    quorl_free(v->tail_bytes);
    quorl_file_index_free(&v->tail);
    quorl_ds_meta_free(&v->meta);
    quorl_free(v);
}

ds_view *view_of(void *ctx) { return static_cast<ds_view *>(ctx); }

// The file of segment s, opened when needed; the least recently used one is
// closed when too many are open.
quorl_status_t segment_file(ds_view *v, uint32_t s) {
    segment &g = v->segs[s];
    g.used = ++v->clock;
    if (g.fp) return QUORL_OK;
    if (v->open_files >= OPEN_FILES) {
        uint32_t oldest = UINT32_MAX;
        for (uint32_t i = 0; i < v->num_segs; ++i)
            if (v->segs[i].fp && (oldest == UINT32_MAX || v->segs[i].used < v->segs[oldest].used))
                oldest = i;
        if (oldest != UINT32_MAX) {
            std::fclose(v->segs[oldest].fp);
            v->segs[oldest].fp = nullptr;
            v->open_files -= 1;
        }
    }
    char path[QUORL_DS_PATH];
    quorl_ds_segment_path(path, v->dir, g.seq, g.sealed);
    g.fp = std::fopen(path, "rb");
    if (!g.fp && !g.sealed) {  // sealed since the reader opened
        quorl_ds_segment_path(path, v->dir, g.seq, true);
        g.fp = std::fopen(path, "rb");
    }
    if (!g.fp) {
        quorl_error_os("read segment", path, errno);
        return QUORL_ERR_IO;
    }
    g.index.ctx = g.fp;
    v->open_files += 1;
    return QUORL_OK;
}

quorl_status_t seg_get_ref(void *ctx, uint32_t i, quorl_block_ref_t *out) {
    const ds_view *v = view_of(ctx);
    if (i >= v->num_blocks) return QUORL_ERR_NOTFOUND;
    const uint32_t s = v->block_seg[i];
    *out = v->segs[s].index.refs[i - v->seg_first[s]];
    return QUORL_OK;
}

quorl_status_t seg_get_stats(void *ctx, uint32_t i, uint32_t k, quorl_block_stats_t *out) {
    const ds_view *v = view_of(ctx);
    if (i >= v->num_blocks || k >= v->meta.num_cols) return QUORL_ERR_NOTFOUND;
    const uint32_t s = v->block_seg[i];
    *out = v->segs[s].index.stats[i - v->seg_first[s]][k];
    return QUORL_OK;
}

quorl_status_t seg_load(void *ctx, uint32_t i, const uint8_t **bytes, uint32_t *size) {
    ds_view *v = view_of(ctx);
    if (i >= v->num_blocks) return QUORL_ERR_NOTFOUND;
    const uint32_t s = v->block_seg[i];
    if (auto st = segment_file(v, s)) return st;
    const quorl_status_t st =
        quorl_file_load_block(&v->segs[s].index, i - v->seg_first[s], bytes, size);
    if (st == QUORL_ERR_CORRUPT || st == QUORL_ERR_IO) {
        char path[QUORL_DS_PATH];
        quorl_ds_segment_path(path, v->dir, v->segs[s].seq, v->segs[s].sealed);
        quorl_error_set("block %u of segment %s (timestamps %lld to %lld): %s", i - v->seg_first[s],
                        path,
                        static_cast<long long>(v->segs[s].index.refs[i - v->seg_first[s]].ts_min),
                        static_cast<long long>(v->segs[s].index.refs[i - v->seg_first[s]].ts_max),
                        quorl_status_str(st));
    }
    return st;
}

void seg_release(void *, uint32_t, const uint8_t *bytes) {
    quorl_free(const_cast<uint8_t *>(bytes));
}

// Blocks are in time order across the dataset: the first block that may end
// at or after t0 and the first that starts after t1, by binary search.
void seg_select(void *ctx, int64_t t0, int64_t t1, uint32_t *first, uint32_t *end) {
    const ds_view *v = view_of(ctx);
    if (!v->ordered) return;
    auto ref = [&](uint32_t i) -> const quorl_block_ref_t & {
        const uint32_t s = v->block_seg[i];
        return v->segs[s].index.refs[i - v->seg_first[s]];
    };
    uint32_t lo = 0, hi = v->num_blocks;
    if (t0 != 0) {
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (ref(mid).ts_max < t0)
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
            if (ref(mid).ts_min <= t1)
                lo = mid + 1;
            else
                hi = mid;
        }
    }
    *first = a;
    *end = t1 != 0 ? lo : v->num_blocks;
}

// A zeroed segment slot, parsed from its sealed file or built from the
// log's checkpoint for the open one.
quorl_status_t add_sealed(ds_view *v, segment *g, uint64_t seq) {
    char path[QUORL_DS_PATH];
    quorl_ds_segment_path(path, v->dir, seq, true);
    std::FILE *fp = std::fopen(path, "rb");
    if (!fp) {
        quorl_error_os("read segment", path, errno);
        return QUORL_ERR_IO;
    }
    const uint64_t length = quorl_file_length(fp);
    const quorl_status_t st =
        quorl_parse_file(&g->index, quorl_file_read, quorl_file_seek, fp, length);
    std::fclose(fp);
    g->index.ctx = nullptr;
    if (st != QUORL_OK) {
        quorl_error_set("read segment %s: %s", path, quorl_status_str(st));
        return st == QUORL_ERR_MEMORY ? st : QUORL_ERR_FORMAT;
    }
    if (g->index.num_cols != v->meta.num_cols) {
        quorl_error_set("read segment %s: its columns differ from the dataset's", path);
        return QUORL_ERR_FORMAT;
    }
    g->seq = seq;
    g->sealed = true;
    g->bytes = length;
    return QUORL_OK;
}

quorl_status_t add_open(ds_view *v, segment *g, const quorl_ds_log_t &log) {
    char path[QUORL_DS_PATH];
    quorl_ds_segment_path(path, v->dir, log.seq, false);
    struct stat sb;
    if (::stat(path, &sb) != 0) return QUORL_ERR_NOTFOUND;  // sealed meanwhile: list again
    const uint32_t n = log.index.num_blocks;
    const uint32_t C = v->meta.num_cols;
    quorl_buf<quorl_block_ref_t> refs = quorl_alloc_array<quorl_block_ref_t>(n);
    quorl_buf<quorl_block_stats_t> stats = quorl_alloc_array<quorl_block_stats_t>(size_t(n) * C);
    if (!refs || !stats) return QUORL_ERR_MEMORY;
    if (n) {
        std::memcpy(refs.get(), log.index.refs, sizeof(quorl_block_ref_t) * n);
        std::memcpy(stats.get(), log.index.stats.data, sizeof(quorl_block_stats_t) * n * C);
    }
    quorl_file_index_t &f = g->index;
    f.read = quorl_file_read;
    f.seek = quorl_file_seek;
    f.version = QUORL_VERSION;
    f.num_cols = C;
    f.epsilon = v->meta.epsilon;
    std::memcpy(f.columns, v->meta.columns, sizeof f.columns);
    f.file_length = log.seg_length;  // the checkpoint's blocks end there
    f.num_blocks = n;
    f.refs = refs.release();
    f.stats = quorl_stats_rows_t{stats.release(), C};
    for (uint32_t j = 0; j < n; ++j) f.total_rows += f.refs[j].rows;
    g->seq = log.seq;
    g->sealed = false;
    g->bytes = uint64_t(sb.st_size);
    return QUORL_OK;
}

// The log's rows from `first` on, encoded into an in-memory file by the
// ordinary writer (every column stored raw, so they read back exactly).
quorl_status_t build_tail(ds_view *v, const quorl_ds_log_t &log, uint64_t first) {
    const uint32_t C = v->meta.num_cols;
    const uint64_t rows = log.rows - first;
    v->log_rows = rows;
    if (rows == 0) return QUORL_OK;
    const uint64_t blocks = (rows + QUORL_BLOCK_ROWS - 1) / QUORL_BLOCK_ROWS;
    if (blocks > QUORL_MAX_BLOCKS) {
        quorl_error_set("open dataset %s: the log holds more rows than a file takes", v->dir);
        return QUORL_ERR_FORMAT;
    }
    // Header, per block its frame, timestamps (10 bytes a row at most, 32
    // marks) and raw columns, then the index and trailer.
    const uint64_t cap = 64 + 75 * uint64_t(C) +
                         blocks * (28 + 6 + 16 * 32 + 4 + uint64_t(C) * (9 + 48)) +
                         rows * (10 + 8 * uint64_t(C)) +
                         blocks * (QUORL_REF_SIZE + QUORL_STATS_SIZE * uint64_t(C)) + 8;
    v->tail_bytes = static_cast<uint8_t *>(quorl_malloc(cap));
    if (!v->tail_bytes) return QUORL_ERR_MEMORY;
    v->tail_mb = quorl_membuf_t{v->tail_bytes, cap, 0, 0};
    quorl_writer *w = quorl_writer_alloc(C);
    if (!w) return QUORL_ERR_MEMORY;
    struct writer_guard {
        quorl_writer *w;
        ~writer_guard() { quorl_writer_free(w); }
    } hold{w};
    quorl_opts_t opts = quorl_ds_meta_opts(&v->meta);
    opts.col_skip = ~uint64_t(0);
    if (auto st = quorl_writer_init(w, v->meta.columns, C, &opts, quorl_mem_write, &v->tail_mb))
        return st;
    size_t added = 0;
    if (auto st = quorl_writer_add_rows(w, log.ts.get() + first, log.values.get() + first * C,
                                        size_t(rows), C, &added))
        return st;
    if (auto st = quorl_writer_finish(w)) return st;
    if (auto st = quorl_parse_file(&v->tail, quorl_mem_read, quorl_mem_seek, &v->tail_mb,
                                   v->tail_mb.length))
        return st;
    quorl_file_loader_setup(&v->tail_loader, &v->tail);
    v->has_tail = true;
    return QUORL_OK;
}

// One attempt at a consistent view; QUORL_ERR_NOTFOUND asks for another.
quorl_status_t build(ds_view *v) {
    const uint32_t C = v->meta.num_cols;
    quorl_ds_log_t log{};
    struct log_guard {
        quorl_ds_log_t *l;
        ~log_guard() { quorl_ds_log_free(l); }
    } hold{&log};
    quorl_buf<quorl_ds_entry_t> list;
    uint32_t n = 0;
    if (auto st = quorl_ds_list(v->dir, &list, &n)) return st;
    if (auto st = quorl_ds_log_read(v->dir, C, &log)) return st;

    v->segs = static_cast<segment *>(quorl_calloc(size_t(n) + 1, sizeof(segment)));
    if (!v->segs) return QUORL_ERR_MEMORY;
    uint64_t covered = 0;
    bool log_segment_seen = !log.present;
    for (uint32_t i = 0; i < n; ++i) {
        const quorl_ds_entry_t &e = list[i];
        segment *g = &v->segs[v->num_segs];
        if (e.sealed) {
            if (auto st = add_sealed(v, g, e.seq)) return st;
            if (log.present && e.seq >= log.seq) {
                uint64_t before = 0;
                if (e.seq == log.seq)
                    for (uint32_t j = 0; j < log.index.num_blocks; ++j)
                        before += log.index.refs[j].rows;
                covered += g->index.total_rows > before ? g->index.total_rows - before : 0;
            }
        } else if (log.present && e.seq == log.seq) {
            if (auto st = add_open(v, g, log)) return st;
        } else {
            continue;  // open with no checkpoint: its committed rows are in the log
        }
        if (log.present && e.seq == log.seq) log_segment_seen = true;
        v->num_segs += 1;
    }
    if (!log_segment_seen) return QUORL_ERR_NOTFOUND;

    uint64_t blocks = 0;
    for (uint32_t s = 0; s < v->num_segs; ++s) blocks += v->segs[s].index.num_blocks;
    if (blocks > UINT32_MAX - QUORL_MAX_BLOCKS) {
        quorl_error_set("open dataset %s: too many blocks", v->dir);
        return QUORL_ERR_FORMAT;
    }
    v->num_blocks = uint32_t(blocks);
    v->block_seg = static_cast<uint32_t *>(quorl_malloc(sizeof(uint32_t) * (blocks + 1)));
    v->seg_first = static_cast<uint32_t *>(quorl_malloc(sizeof(uint32_t) * (v->num_segs + 1)));
    if (!v->block_seg || !v->seg_first) return QUORL_ERR_MEMORY;
    uint32_t b = 0;
    v->ordered = true;
    const quorl_block_ref_t *prev = nullptr;
    for (uint32_t s = 0; s < v->num_segs; ++s) {
        v->seg_first[s] = b;
        const quorl_file_index_t &f = v->segs[s].index;
        for (uint32_t j = 0; j < f.num_blocks; ++j, ++b) {
            v->block_seg[b] = s;
            const quorl_block_ref_t &r = f.refs[j];
            if (r.ts_min > r.ts_max || (prev && prev->ts_max > r.ts_min)) v->ordered = false;
            prev = &r;
        }
    }
    if (log.present && covered < log.rows)
        if (auto st = build_tail(v, log, covered)) return st;
    return QUORL_OK;
}

void clear(ds_view *v) {
    for (uint32_t i = 0; i < v->num_segs; ++i) quorl_file_index_free(&v->segs[i].index);
    quorl_free(v->segs);
    quorl_free(v->block_seg);
    quorl_free(v->seg_first);
    quorl_free(v->tail_bytes);
    quorl_file_index_free(&v->tail);
    v->segs = nullptr;
    v->block_seg = v->seg_first = nullptr;
    v->tail_bytes = nullptr;
    v->num_segs = v->num_blocks = 0;
    v->has_tail = false;
}

// The per-column bound: the column's epsilon, else the dataset's, else the
// derived bound over every block.
void fill_bounds(ds_view *v, quorl_block_loader_t *L) {
    for (uint32_t k = 0; k < v->meta.num_cols; ++k) {
        const double own = v->meta.columns[k].epsilon;
        L->col_error_bound[k] = own > 0               ? own
                                : v->meta.epsilon > 0 ? v->meta.epsilon
                                                      : quorl_derived_bound(L, k);
    }
}

ds_view *open_view(const char *dir) {
    const size_t len = std::strlen(dir);
    if (len == 0 || len >= QUORL_DS_PATH - 64) {
        quorl_error_set("open dataset: the path is empty or too long");
        return nullptr;
    }
    auto *v = static_cast<ds_view *>(quorl_calloc(1, sizeof(ds_view)));
    if (!v) {
        quorl_error_set("open dataset %s: out of memory", dir);
        return nullptr;
    }
    std::memcpy(v->dir, dir, len + 1);
    if (quorl_ds_meta_read(dir, &v->meta) != QUORL_OK) {
        view_free(v);
        return nullptr;
    }
    quorl_status_t st = QUORL_ERR_NOTFOUND;
    for (int attempt = 0; attempt < LIST_TRIES && st == QUORL_ERR_NOTFOUND; ++attempt) {
        clear(v);
        st = build(v);
    }
    if (st != QUORL_OK) {
        if (st == QUORL_ERR_NOTFOUND)
            quorl_error_set("open dataset %s: the log names a segment that is not there", dir);
        else if (st == QUORL_ERR_MEMORY)
            quorl_error_set("open dataset %s: out of memory", dir);
        view_free(v);
        return nullptr;
    }
    quorl_block_loader_t &S = v->seg_loader;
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
    S.select = seg_select;
    quorl_block_loader_t *parts[2] = {&S, v->has_tail ? &v->tail_loader : nullptr};
    quorl_merged_setup(&v->merged, parts, 2, v->meta.columns, v->meta.num_cols, v->meta.epsilon);
    fill_bounds(v, &v->merged.loader);
    return v;
}

}  // namespace

extern "C" {

quorl_reader_t quorl_dataset_reader_open(const char *dir) {
    if (!dir) {
        quorl_error_set("open dataset: missing path");
        return nullptr;
    }
    ds_view *v = open_view(dir);
    if (!v) return nullptr;
    auto *r = static_cast<quorl_reader *>(quorl_calloc(1, sizeof(quorl_reader)));
    if (!r) {
        view_free(v);
        quorl_error_set("open dataset %s: out of memory", dir);
        return nullptr;
    }
    r->extra = v;
    r->free_extra = view_free;
    r->loader_ptr = &v->merged.loader;
    // The reader's own file record describes the dataset as a whole.
    quorl_file_index_t &f = r->file;
    f.num_cols = v->meta.num_cols;
    f.epsilon = v->meta.epsilon;
    std::memcpy(f.columns, v->meta.columns, sizeof f.columns);
    f.total_rows = v->merged.loader.total_rows;
    return r;
}

quorl_status_t quorl_dataset_inspect(const char *dir, quorl_dataset_info_t *info) {
    if (!dir || !info) {
        quorl_error_set("inspect dataset: invalid parameter");
        return QUORL_ERR_PARAM;
    }
    ds_view *v = open_view(dir);
    if (!v) return QUORL_ERR_IO;
    std::unique_ptr<ds_view, void (*)(void *)> hold(v, view_free);
    quorl_dataset_info_t out{};
    const quorl_block_loader_t &L = v->merged.loader;
    out.num_segments = v->num_segs;
    out.num_blocks = L.num_blocks;
    out.total_rows = L.total_rows;
    out.log_rows = v->log_rows;
    bool any = false;
    for (uint32_t i = 0; i < L.num_blocks; ++i) {
        quorl_block_ref_t r;
        if (L.get_ref(L.ctx, i, &r) != QUORL_OK) continue;
        if (!any || r.ts_min < out.ts_min) out.ts_min = r.ts_min;
        if (!any || r.ts_max > out.ts_max) out.ts_max = r.ts_max;
        any = true;
    }
    out.num_cols = v->meta.num_cols;
    out.epsilon_b = v->meta.epsilon;
    for (uint32_t k = 0; k < v->meta.num_cols; ++k) {
        std::memcpy(out.col_names[k], v->meta.columns[k].name, 64);
        out.col_names[k][63] = '\0';
        out.col_types[k] = uint8_t(v->meta.columns[k].type);
        out.col_epsilon[k] = v->meta.columns[k].epsilon;
    }
    out.exact_mask = v->meta.exact_mask;
    out.segment_rows = v->meta.segment_rows;
    out.segment_span = v->meta.segment_span;
    out.segment_origin = v->meta.segment_origin;
    for (uint32_t s = 0; s < v->num_segs; ++s) out.bytes_on_disk += v->segs[s].bytes;
    char path[QUORL_DS_PATH];
    struct stat sb;
    if (quorl_ds_path(path, dir, "quorl.log") && ::stat(path, &sb) == 0)
        out.bytes_on_disk += uint64_t(sb.st_size);
    *info = out;
    return QUORL_OK;
}

quorl_status_t quorl_dataset_segments(const char *dir, quorl_segment_info_t *segments,
                                      uint32_t capacity, uint32_t *count) {
    if (!dir || !count || (capacity && !segments)) {
        quorl_error_set("dataset segments: invalid parameter");
        return QUORL_ERR_PARAM;
    }
    ds_view *v = open_view(dir);
    if (!v) return QUORL_ERR_IO;
    std::unique_ptr<ds_view, void (*)(void *)> hold(v, view_free);
    for (uint32_t s = 0; s < v->num_segs && s < capacity; ++s) {
        const segment &g = v->segs[s];
        quorl_segment_info_t out{};
        std::snprintf(out.name, sizeof out.name, "seg-%016llu.qrl%s",
                      static_cast<unsigned long long>(g.seq), g.sealed ? "" : ".open");
        out.sealed = g.sealed;
        out.num_blocks = g.index.num_blocks;
        out.rows = g.index.total_rows;
        if (g.index.num_blocks) {
            out.ts_min = g.index.refs[0].ts_min;
            out.ts_max = g.index.refs[g.index.num_blocks - 1].ts_max;
        }
        out.bytes = g.bytes;
        segments[s] = out;
    }
    *count = v->num_segs;
    return QUORL_OK;
}

quorl_status_t quorl_dataset_verify(const char *dir, uint32_t *blocks_verified,
                                    uint32_t *blocks_corrupt, uint32_t *segments_bad) {
    if (!dir) {
        quorl_error_set("verify dataset: invalid parameter");
        return QUORL_ERR_PARAM;
    }
    quorl_ds_meta_t meta{};
    if (auto st = quorl_ds_meta_read(dir, &meta)) return st;
    quorl_ds_meta_free(&meta);
    quorl_buf<quorl_ds_entry_t> list;
    uint32_t n = 0;
    if (auto st = quorl_ds_list(dir, &list, &n)) return st;
    uint32_t ok = 0, corrupt = 0, bad = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (!list[i].sealed) continue;  // the open segment is checked through a reader
        char path[QUORL_DS_PATH];
        quorl_ds_segment_path(path, dir, list[i].seq, true);
        uint32_t a = 0, b = 0;
        const quorl_status_t st = quorl_verify(path, &a, &b);
        if (st == QUORL_ERR_MEMORY) return st;
        if (st != QUORL_OK) {
            ++bad;
            continue;
        }
        ok += a;
        corrupt += b;
    }
    // The open segment's committed blocks, read through a reader.
    ds_view *v = open_view(dir);
    if (!v) {
        ++bad;
    } else {
        std::unique_ptr<ds_view, void (*)(void *)> hold(v, view_free);
        for (uint32_t s = 0; s < v->num_segs; ++s) {
            if (v->segs[s].sealed) continue;
            for (uint32_t j = 0; j < v->segs[s].index.num_blocks; ++j) {
                const uint8_t *bytes = nullptr;
                uint32_t size = 0;
                const quorl_status_t st = seg_load(v, v->seg_first[s] + j, &bytes, &size);
                if (st == QUORL_ERR_MEMORY) return st;
                if (st == QUORL_OK) {
                    ++ok;
                    seg_release(v, 0, bytes);
                } else if (st == QUORL_ERR_CORRUPT) {
                    ++ok;
                    ++corrupt;
                }
            }
        }
    }
    if (blocks_verified) *blocks_verified = ok;
    if (blocks_corrupt) *blocks_corrupt = corrupt;
    if (segments_bad) *segments_bad = bad;
    return QUORL_OK;
}

quorl_status_t quorl_dataset_user_meta(const char *dir, char *buf, size_t cap, size_t *len) {
    if (!dir || (cap && !buf)) {
        quorl_error_set("dataset metadata: invalid parameter");
        return QUORL_ERR_PARAM;
    }
    quorl_ds_meta_t meta{};
    if (auto st = quorl_ds_meta_read(dir, &meta)) return st;
    if (cap) {
        const size_t n = meta.user_len < cap - 1 ? meta.user_len : cap - 1;
        if (n) std::memcpy(buf, meta.user, n);
        buf[n] = '\0';
    }
    if (len) *len = meta.user_len;
    quorl_ds_meta_free(&meta);
    return QUORL_OK;
}

}  // extern "C"
