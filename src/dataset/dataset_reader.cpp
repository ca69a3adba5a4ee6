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

constexpr int LIST_TRIES = 8;

// The segments of a view follow one another in time (each one's first row
// at or after the previous one's last): a segment copied in under another
// name, or the log's rows, going back in time is damage.
quorl_status_t check_order(const char *dir, quorl_ds_view *v, const quorl_ds_log_t &log,
                           uint64_t log_from) {
    quorl_ds_seg_t prev{};
    for (uint32_t s = 0; s < quorl_ds_view_count(v); ++s) {
        quorl_ds_seg_t next{};
        bool sealed = false;
        const quorl_file_index_t *f = quorl_ds_view_segment(v, s, &next.seq, &sealed, nullptr);
        if (f->num_blocks == 0) continue;
        next.rows = f->total_rows;
        next.ts_min = f->refs[0].ts_min;
        next.ts_max = f->refs[f->num_blocks - 1].ts_max;
        char path[QUORL_DS_PATH];
        quorl_ds_segment_path(path, dir, next.seq, sealed);
        if (auto st = quorl_ds_time_order(dir, prev, next, path)) return st;
        prev = next;
    }
    const bool any = prev.rows != 0;
    const int64_t last = prev.ts_max;
    if (any && log_from < log.rows && log.ts[log_from] < last) {
        quorl_error_set(
            "open dataset %s: the log's rows begin at %lld, before the segments end "
            "at %lld: time goes back",
            dir, static_cast<long long>(log.ts[log_from]), static_cast<long long>(last));
        return QUORL_ERR_CORRUPT;
    }
    return QUORL_OK;
}

// The sealed segment of entry e against the manifest: QUORL_OK to read it,
// QUORL_ERR_NOTFOUND to pass over it (a leftover of drop_before), an error
// naming the file otherwise. `pending` counts sealed segments the manifest
// does not list yet: one, numbered above every entry, is a seal whose
// manifest was not yet written (a writer sealing now, or one that died).
quorl_status_t check_listed(const char *dir, const quorl_ds_manifest_t &m,
                            const quorl_ds_entry_t &e, const quorl_ds_log_t &log,
                            uint32_t *pending) {
    if (!m.present) return QUORL_OK;
    char path[QUORL_DS_PATH];
    quorl_ds_segment_path(path, dir, e.seq, e.sealed);
    const quorl_ds_seg_t *listed = quorl_ds_manifest_find(&m, e.seq);
    if (!e.sealed) {
        if (!listed) return QUORL_OK;
        quorl_error_set(
            "open dataset %s: the manifest lists segment %llu as sealed, yet only "
            "its unsealed name %s is there",
            dir, static_cast<unsigned long long>(e.seq), path);
        return QUORL_ERR_CORRUPT;
    }
    if (listed) return QUORL_OK;
    if (e.seq < m.dropped_below) return QUORL_ERR_NOTFOUND;
    const bool above = m.count == 0 || e.seq > m.segs[m.count - 1].seq;
    if (above && *pending == 0 && (!log.present || e.seq >= log.seq)) {
        *pending += 1;
        return QUORL_OK;
    }
    quorl_error_set("open dataset %s: segment %s is not in the manifest", dir, path);
    return QUORL_ERR_CORRUPT;
}

// Whether the manifest changed since `man` was read: a writer sealed or
// dropped segments meanwhile, and what disagreed with it must be looked at
// again before it is called damage.
bool changed(const char *dir, const quorl_ds_manifest_t &man) {
    quorl_ds_manifest_t now{};
    if (quorl_ds_manifest_read(dir, &now) != QUORL_OK) return false;
    return now.present != man.present || now.crc != man.crc;
}

// One attempt at a consistent view of what is on disk; QUORL_ERR_NOTFOUND
// when a writer changed the directory meanwhile and the listing must be
// taken again.
quorl_status_t build(quorl_ds_reader *d, const char *dir) {
    const uint32_t C = d->meta.num_cols;
    quorl_ds_log_t log{};
    struct log_guard {
        quorl_ds_log_t *l;
        ~log_guard() { quorl_ds_log_free(l); }
    } hold{&log};
    quorl_ds_manifest_t man{};
    if (auto st = quorl_ds_manifest_read(dir, &man)) return st;
    if (d->meta.manifest && !man.present) {
        quorl_error_set("open dataset %s: its manifest quorl.manifest is missing", dir);
        return QUORL_ERR_CORRUPT;
    }
    quorl_buf<quorl_ds_entry_t> list;
    uint32_t n = 0;
    if (auto st = quorl_ds_list(dir, &list, &n)) return st;
    if (auto st = quorl_ds_log_read(dir, C, &log)) return st;
    quorl_ds_view_free(d->view);
    d->view = quorl_ds_view_create(dir, &d->meta);
    if (!d->view) return QUORL_ERR_MEMORY;
    d->num_segs = 0;
    d->bytes = 0;
    uint64_t covered = 0;  // rows past the checkpoint that sealed segments hold
    bool log_segment_seen = !log.present;
    uint32_t pending = 0, listed_seen = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const quorl_ds_entry_t &e = list[i];
        const quorl_status_t ck = check_listed(dir, man, e, log, &pending);
        if (ck == QUORL_ERR_NOTFOUND) continue;
        if (ck != QUORL_OK) return changed(dir, man) ? QUORL_ERR_NOTFOUND : ck;
        if (e.sealed) {
            quorl_ds_seg_t found{};
            if (auto st = quorl_ds_view_add_sealed(d->view, e.seq, &found)) return st;
            if (const quorl_ds_seg_t *listed = quorl_ds_manifest_find(&man, e.seq)) {
                char path[QUORL_DS_PATH];
                quorl_ds_segment_path(path, dir, e.seq, true);
                if (auto st = quorl_ds_manifest_match(path, *listed, found))
                    return changed(dir, man) ? QUORL_ERR_NOTFOUND : st;
                listed_seen += 1;
            }
            d->bytes += found.bytes;
            if (auto st = quorl_ds_log_covered(dir, log, e.seq, found.rows, &covered)) return st;
        } else if (log.present && e.seq == log.seq) {
            char path[QUORL_DS_PATH];
            quorl_ds_segment_path(path, dir, e.seq, false);
            struct stat sb;
            if (::stat(path, &sb) != 0) return QUORL_ERR_NOTFOUND;  // sealed meanwhile
            // Its committed blocks were synced before the log named them: a
            // shorter file lost committed rows.
            if (uint64_t(sb.st_size) < log.seg_length) {
                const uint64_t rows = quorl_index_rows(log.index);
                quorl_error_set(
                    "open dataset %s: segment %s is %llu bytes, shorter than the %llu "
                    "bytes of committed blocks (%llu rows) the log names",
                    dir, path, static_cast<unsigned long long>(sb.st_size),
                    static_cast<unsigned long long>(log.seg_length),
                    static_cast<unsigned long long>(rows));
                return QUORL_ERR_CORRUPT;
            }
            if (log.index.num_blocks)
                if (auto st = quorl_ds_open_header(dir, e.seq, C, log.index.num_blocks)) return st;
            if (auto st = quorl_ds_view_set_open(d->view, e.seq, &log.index, log.seg_length))
                return st;
            d->bytes += uint64_t(sb.st_size);
        } else {
            continue;  // open with no checkpoint: its committed rows are in the log
        }
        if (log.present && e.seq == log.seq) log_segment_seen = true;
        d->num_segs += 1;
    }
    if (!log_segment_seen) return QUORL_ERR_NOTFOUND;
    if (listed_seen != man.count) {
        // A listed segment under neither name (one under its unsealed name
        // only was refused above).
        const uint32_t i = quorl_ds_manifest_missing(&man, list.get(), n, 0);
        if (i < man.count) {
            char path[QUORL_DS_PATH];
            quorl_ds_segment_path(path, dir, man.segs[i].seq, true);
            quorl_error_set(
                "open dataset %s: segment %s is missing (the manifest lists it with "
                "%llu rows from %lld to %lld)",
                dir, path, static_cast<unsigned long long>(man.segs[i].rows),
                static_cast<long long>(man.segs[i].ts_min),
                static_cast<long long>(man.segs[i].ts_max));
            return QUORL_ERR_CORRUPT;
        }
    }
    if (auto st = check_order(dir, d->view, log, covered)) return st;
    d->log_rows = 0;
    if (log.present && covered < log.rows) {
        d->log_rows = log.rows - covered;
        if (auto st = quorl_ds_view_set_tail(d->view, log.ts.get() + covered,
                                             log.values.get() + covered * C, C, 1, d->log_rows)) {
            if (st == QUORL_ERR_PARAM)
                quorl_error_set("open dataset %s: the log holds more rows than a file takes", dir);
            return st;
        }
    }
    char path[QUORL_DS_PATH];
    struct stat sb;
    if (quorl_ds_path(path, dir, "quorl.log") && ::stat(path, &sb) == 0)
        d->bytes += uint64_t(sb.st_size);
    return QUORL_OK;
}

// Null on failure, *status (may be null) saying why.
quorl_ds_reader *open_dataset(const char *dir, quorl_block_loader_t **loader,
                              quorl_status_t *status = nullptr) {
    quorl_status_t ignored;
    quorl_status_t &st = status ? *status : ignored;
    const size_t len = std::strlen(dir);
    if (len == 0 || len >= QUORL_DS_PATH - 64) {
        quorl_error_fail(QUORL_ERR_PARAM, "open dataset: the path is empty or too long");
        return st = QUORL_ERR_PARAM, nullptr;
    }
    auto *d = static_cast<quorl_ds_reader *>(quorl_calloc(1, sizeof(quorl_ds_reader)));
    if (!d) {
        quorl_error_fail(QUORL_ERR_MEMORY, "open dataset %s: out of memory", dir);
        return st = QUORL_ERR_MEMORY, nullptr;
    }
    std::unique_ptr<quorl_ds_reader, quorl_ds_reader_deleter> hold(d);
    st = quorl_error_record(quorl_ds_meta_read(dir, &d->meta));
    if (st != QUORL_OK) return nullptr;
    st = QUORL_ERR_NOTFOUND;
    for (int attempt = 0; attempt < LIST_TRIES && st == QUORL_ERR_NOTFOUND; ++attempt)
        st = build(d, dir);
    if (st == QUORL_ERR_NOTFOUND) {
        st = quorl_error_fail(QUORL_ERR_IO,
                              "open dataset %s: the log names a segment that is not there, or a "
                              "writer kept changing the directory while it was read",
                              dir);
    } else if (st == QUORL_ERR_MEMORY) {
        quorl_error_fail(st, "open dataset %s: out of memory", dir);
    } else {
        quorl_error_record(st);
    }
    if (st != QUORL_OK) return nullptr;
    *loader = quorl_ds_view_loader(d->view);
    if (!*loader) return st = quorl_error_record(QUORL_ERR_MEMORY), nullptr;
    return hold.release();
}

}  // namespace

void quorl_ds_reader_free(void *p) noexcept {
    auto *d = static_cast<quorl_ds_reader *>(p);
    if (!d) return;
    quorl_ds_view_free(d->view);
    quorl_ds_meta_free(&d->meta);
    quorl_free(d);
}

quorl_reader *quorl_ds_reader_handle(quorl_ds_reader *d, quorl_block_loader_t *L) {
    auto *r = static_cast<quorl_reader *>(quorl_calloc(1, sizeof(quorl_reader)));
    if (!r) {
        quorl_ds_reader_free(d);
        return nullptr;
    }
    r->extra = d;
    r->free_extra = quorl_ds_reader_free;
    r->loader_ptr = L;
    // The reader's own file record describes the dataset as a whole.
    quorl_file_index_t &f = r->file;
    f.num_cols = d->meta.num_cols;
    f.epsilon = d->meta.epsilon;
    std::memcpy(f.columns, d->meta.columns, sizeof f.columns);
    f.total_rows = L->total_rows;
    return r;
}

extern "C" {

quorl_reader_t quorl_dataset_reader_open(const char *dir) {
    QUORL_API_ENTRY;
    if (!dir) {
        quorl_error_fail(QUORL_ERR_PARAM, "open dataset: missing path");
        return nullptr;
    }
    quorl_block_loader_t *L = nullptr;
    quorl_ds_reader *d = open_dataset(dir, &L);
    if (!d) return nullptr;
    quorl_reader *r = quorl_ds_reader_handle(d, L);
    if (!r) quorl_error_fail(QUORL_ERR_MEMORY, "open dataset %s: out of memory", dir);
    return r;
}

quorl_status_t quorl_dataset_inspect(const char *dir, quorl_dataset_info_t *info) {
    QUORL_API_ENTRY;
    if (!dir || !info) {
        quorl_error_set("inspect dataset: invalid parameter");
        return QUORL_ERR_PARAM;
    }
    quorl_block_loader_t *L = nullptr;
    quorl_status_t st = QUORL_OK;
    std::unique_ptr<quorl_ds_reader, quorl_ds_reader_deleter> d(open_dataset(dir, &L, &st));
    if (!d) return st;
    quorl_dataset_info_t out{};
    out.num_segments = d->num_segs;
    out.num_blocks = L->num_blocks;
    out.total_rows = L->total_rows;
    out.log_rows = d->log_rows;
    bool any = false;
    for (uint32_t i = 0; i < L->num_blocks; ++i) {
        quorl_block_ref_t r;
        if (L->get_ref(L->ctx, i, &r) != QUORL_OK) continue;
        if (!any || r.ts_min < out.ts_min) out.ts_min = r.ts_min;
        if (!any || r.ts_max > out.ts_max) out.ts_max = r.ts_max;
        any = true;
    }
    const quorl_ds_meta_t &m = d->meta;
    out.num_cols = m.num_cols;
    out.epsilon_b = m.epsilon;
    for (uint32_t k = 0; k < m.num_cols; ++k) {
        std::memcpy(out.col_names[k], m.columns[k].name, 64);
        out.col_names[k][63] = '\0';
        out.col_types[k] = uint8_t(m.columns[k].type);
        out.col_epsilon[k] = m.columns[k].epsilon;
    }
    out.exact_mask = m.exact_mask;
    out.segment_rows = m.segment_rows;
    out.segment_span = m.segment_span;
    out.segment_origin = m.segment_origin;
    out.bytes_on_disk = d->bytes;
    *info = out;
    return QUORL_OK;
}

quorl_status_t quorl_dataset_segments(const char *dir, quorl_segment_info_t *segments,
                                      uint32_t capacity, uint32_t *count) {
    QUORL_API_ENTRY;
    if (!dir || !count || (capacity && !segments)) {
        quorl_error_set("dataset segments: invalid parameter");
        return QUORL_ERR_PARAM;
    }
    quorl_block_loader_t *L = nullptr;
    quorl_status_t st = QUORL_OK;
    std::unique_ptr<quorl_ds_reader, quorl_ds_reader_deleter> d(open_dataset(dir, &L, &st));
    if (!d) return st;
    const uint32_t n = quorl_ds_view_count(d->view);
    for (uint32_t s = 0; s < n && s < capacity; ++s) {
        uint64_t seq = 0, bytes = 0;
        bool sealed = false;
        const quorl_file_index_t *f = quorl_ds_view_segment(d->view, s, &seq, &sealed, &bytes);
        quorl_segment_info_t out{};
        std::snprintf(out.name, sizeof out.name, "seg-%016llu.qrl%s",
                      static_cast<unsigned long long>(seq), sealed ? "" : ".open");
        out.sealed = sealed;
        out.num_blocks = f->num_blocks;
        out.rows = f->total_rows;
        if (f->num_blocks) {
            out.ts_min = f->refs[0].ts_min;
            out.ts_max = f->refs[f->num_blocks - 1].ts_max;
        }
        out.bytes = bytes;
        segments[s] = out;
    }
    *count = n;
    return QUORL_OK;
}

quorl_status_t quorl_dataset_verify(const char *dir, uint32_t *blocks_verified,
                                    uint32_t *blocks_corrupt, uint32_t *segments_bad) {
    QUORL_API_ENTRY;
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
    // The first problem found is the reason left for the caller.
    char first[QUORL_DS_PATH + 256] = "";
    auto keep_reason = [&] {
        if (!first[0]) std::snprintf(first, sizeof first, "%s", quorl_last_error());
    };
    for (uint32_t i = 0; i < n; ++i) {
        if (!list[i].sealed) continue;  // the open segment is read through a view below
        char path[QUORL_DS_PATH];
        quorl_ds_segment_path(path, dir, list[i].seq, true);
        uint32_t a = 0, b = 0;
        const quorl_status_t st = quorl_verify(path, &a, &b);
        if (st == QUORL_ERR_MEMORY) return st;
        if (st != QUORL_OK) {
            keep_reason();
            ++bad;
            continue;
        }
        ok += a;
        corrupt += b;
        if (b && !first[0])
            std::snprintf(first, sizeof first, "segment %s: %u of its blocks fail their checksum",
                          path, b);
    }
    // The dataset as a reader takes it (manifest, log, time order), and the
    // open segment's committed blocks.
    quorl_block_loader_t *L = nullptr;
    std::unique_ptr<quorl_ds_reader, quorl_ds_reader_deleter> d(open_dataset(dir, &L));
    if (!d) keep_reason();
    if (d) {
        uint32_t base = 0;
        for (uint32_t s = 0; s < quorl_ds_view_count(d->view); ++s) {
            bool sealed = true;
            uint64_t seq = 0;
            const quorl_file_index_t *f = quorl_ds_view_segment(d->view, s, &seq, &sealed, nullptr);
            for (uint32_t j = 0; !sealed && j < f->num_blocks; ++j) {
                const uint8_t *bytes = nullptr;
                uint32_t size = 0;
                const quorl_status_t st = L->load(L->ctx, base + j, &bytes, &size);
                if (st == QUORL_ERR_MEMORY) return st;
                if (st == QUORL_OK) {
                    L->release(L->ctx, base + j, bytes);
                    ++ok;
                    continue;
                }
                // Read in full or not, a committed block that does not check.
                if (st == QUORL_ERR_CORRUPT) ++ok;
                ++corrupt;
                if (!first[0]) {
                    char path[QUORL_DS_PATH];
                    quorl_ds_segment_path(path, dir, seq, false);
                    std::snprintf(first, sizeof first, "block %u of segment %s: %s", j, path,
                                  quorl_status_str(st));
                }
            }
            base += f->num_blocks;
        }
    } else if (bad == 0) {
        ++bad;  // sealed segments check, yet the whole does not open
    }
    if (blocks_verified) *blocks_verified = ok;
    if (blocks_corrupt) *blocks_corrupt = corrupt;
    if (segments_bad) *segments_bad = bad;
    if (bad || corrupt) quorl_error_set("%s", first[0] ? first : "a block cannot be read");
    return QUORL_OK;
}

quorl_status_t quorl_dataset_user_meta(const char *dir, char *buf, size_t cap, size_t *len) {
    QUORL_API_ENTRY;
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

quorl_status_t quorl_dataset_writer_ext(const char *dir, quorl_writer_ext_t *ext) {
    QUORL_API_ENTRY;
    if (!dir || !ext || ext->size < sizeof(uint32_t)) {
        quorl_error_set("dataset options: invalid parameter");
        return QUORL_ERR_PARAM;
    }
    quorl_ds_meta_t meta{};
    if (auto st = quorl_ds_meta_read(dir, &meta)) return st;
    const quorl_writer_ext_t full = quorl_ds_meta_ext(&meta);
    quorl_ds_meta_free(&meta);
    const uint32_t size = ext->size;
    std::memcpy(ext, &full, size < sizeof full ? size : sizeof full);
    ext->size = size;
    return QUORL_OK;
}

}  // extern "C"
