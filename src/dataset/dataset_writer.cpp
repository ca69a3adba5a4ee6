// The dataset writer: rows into the open segment through the ordinary writer,
// segments sealed at their row cap or a time boundary, commits through the
// log, and the recovery that opening a dataset for appending runs.
//
// A commit never cuts a block short: rows not yet in a written block go to
// the log. When blocks were written since the log's checkpoint, the commit
// syncs the segment and rewrites the log (new checkpoint naming those blocks,
// then the pending rows); otherwise it appends the rows added since the last
// commit as one record and syncs the log. Sealing a segment writes its index
// and trailer, syncs it and renames it; the log may then still name it, which
// readers and recovery account for (dataset.h, invariant 3).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "dataset/dataset.h"

struct quorl_dataset {
    char dir[QUORL_DS_PATH];
    int lock_fd;  // the metadata file, locked for as long as the handle lives
    quorl_ds_meta_t meta;
    quorl_opts_t opts;
    quorl_writer *w;  // writes segment `seq` while seg_open
    bool seg_open;
    bool seg_new;  // created since the last commit: the directory needs a sync
    uint64_t seq;  // the open segment, or the next one to open
    uint64_t seg_rows;
    int64_t period;  // time period of the open segment (segment_span > 0)
    bool has_last;
    int64_t last_ts;
    std::FILE *log;           // open at the log's end; null when the log needs rewriting
    uint64_t log_seq;         // segment the log's checkpoint names
    uint32_t log_blocks;      // blocks it names
    uint32_t logged;          // pending rows already in the log
    quorl_ds_manifest_t man;  // as on disk
    // A store's view of everything added, kept in step (null otherwise).
    quorl_ds_view *live;
    bool tail_known;  // the view's tail holds the pending rows as they are now
    uint64_t tail_seq;
    uint32_t tail_blocks, tail_rows;
};

namespace {

// floor((ts - origin) / span), in 128 bits so that no difference overflows.
int64_t period_of(const quorl_ds_meta_t &m, int64_t ts) {
    if (m.segment_span <= 0) return 0;
    const __int128 d = static_cast<__int128>(ts) - m.segment_origin;
    __int128 q = d / m.segment_span;
    if (d % m.segment_span != 0 && d < 0) q -= 1;
    return static_cast<int64_t>(q);
}

// Takes the dataset for this writer alone. A writer (and recovery) writes
// segments, the log and the manifest into the directory: one that cannot be
// written is refused here, at open, rather than at the first write.
bool lock_dir(quorl_dataset *ds) {
    char path[QUORL_DS_PATH];
    if (!quorl_ds_path(path, ds->dir, "quorl.dataset")) return false;
    if (faccessat(AT_FDCWD, ds->dir, W_OK | X_OK, AT_EACCESS) != 0) {
        quorl_error_os("open dataset for writing", ds->dir, errno);
        return false;
    }
    ds->lock_fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (ds->lock_fd < 0) {
        quorl_error_os("open dataset: lock", path, errno);
        return false;
    }
    if (flock(ds->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        quorl_error_fail(QUORL_ERR_IO, "open dataset %s: another writer has it open", ds->dir);
        return false;
    }
    return true;
}

void destroy(quorl_dataset *ds) noexcept {
    if (ds->w) {
        if (ds->w->file) std::fclose(ds->w->file);
        quorl_writer_free(ds->w);
    }
    if (ds->log) std::fclose(ds->log);
    quorl_ds_view_free(ds->live);
    ds->man.segs.reset();
    if (ds->lock_fd >= 0) ::close(ds->lock_fd);
    quorl_ds_meta_free(&ds->meta);
    quorl_free(ds);
}

quorl_dataset *alloc_dataset(const char *dir) {
    const size_t len = std::strlen(dir);
    if (len == 0 || len >= QUORL_DS_PATH - 64) {
        quorl_error_fail(QUORL_ERR_PARAM, "dataset: the path is empty or too long");
        return nullptr;
    }
    auto *ds = static_cast<quorl_dataset *>(quorl_calloc(1, sizeof(quorl_dataset)));
    if (!ds) {
        quorl_error_fail(QUORL_ERR_MEMORY, "dataset %s: out of memory", dir);
        return nullptr;
    }
    std::memcpy(ds->dir, dir, len + 1);
    ds->lock_fd = -1;
    return ds;
}

quorl_status_t start_segment(quorl_dataset *ds, int64_t ts) {
    char path[QUORL_DS_PATH];
    if (!quorl_ds_segment_path(path, ds->dir, ds->seq, false)) return QUORL_ERR_PARAM;
    std::FILE *f = std::fopen(path, "wbx");
    if (!f) {
        quorl_error_os("create segment", path, errno);
        return QUORL_ERR_IO;
    }
    ds->w->file = f;
    if (auto st = quorl_writer_init(
            ds->w, ds->meta.columns, ds->meta.num_cols, &ds->opts, quorl_file_write, f,
            ds->meta.exact_mask,
            ds->meta.compact == QUORL_COMPACT_FILE ? quorl_forms::coded : quorl_forms::plain)) {
        quorl_error_os("write the header of", path, errno);
        std::fclose(f);
        ds->w->file = nullptr;
        std::remove(path);
        return st;
    }
    if (auto st = quorl_writer_set_coding(ds->w, quorl_ds_meta_ext(&ds->meta))) {
        quorl_error_set("create segment %s: out of memory", path);
        std::fclose(f);
        ds->w->file = nullptr;
        std::remove(path);
        return st;
    }
    ds->seg_open = true;
    ds->seg_new = true;
    ds->seg_rows = 0;
    ds->period = period_of(ds->meta, ts);
    return QUORL_OK;
}

// Adds sealed segment `seq` to the manifest, as its file is now. Until the
// manifest is written, the file is the one sealed segment it does not list.
quorl_status_t record_sealed(quorl_dataset *ds, uint64_t seq) {
    quorl_ds_seg_t seg{};
    if (auto st = quorl_ds_segment_read(ds->dir, seq, true, nullptr, &seg)) return st;
    if (auto st = quorl_ds_manifest_add(&ds->man, seg)) return st;
    return quorl_ds_manifest_write(ds->dir, &ds->man);
}

// Writes the pending rows as the segment's last block, then its index and
// trailer; syncs, closes and renames it.
quorl_status_t seal_segment(quorl_dataset *ds) {
    char open_path[QUORL_DS_PATH], sealed_path[QUORL_DS_PATH];
    quorl_ds_segment_path(open_path, ds->dir, ds->seq, false);
    quorl_ds_segment_path(sealed_path, ds->dir, ds->seq, true);
    quorl_writer *w = ds->w;
    if (auto st = quorl_writer_finish(w)) {
        quorl_error_os("seal segment", open_path, errno);
        return st;
    }
    if (ds->live) {
        if (auto st = quorl_ds_view_set_open(ds->live, ds->seq, &w->index, w->sink.pos)) return st;
        ds->tail_known = false;
    }
    bool ok = std::fflush(w->file) == 0 && fsync(fileno(w->file)) == 0;
    ok = std::fclose(w->file) == 0 && ok;
    w->file = nullptr;
    ds->seg_open = false;  // the stream is gone whatever follows
    if (!ok || std::rename(open_path, sealed_path) != 0 || !quorl_ds_sync_dir(ds->dir)) {
        quorl_error_os("seal segment", open_path, errno);
        return QUORL_ERR_IO;
    }
    if (ds->live) quorl_ds_view_sealed(ds->live, ds->seq);
    if (auto st = record_sealed(ds, ds->seq)) return st;
    ds->seq += 1;
    ds->seg_rows = 0;
    return QUORL_OK;
}

// Rows of the batch that fit in the open segment from row i: up to its row
// cap and before the next time boundary.
size_t rows_that_fit(const quorl_dataset *ds, const int64_t *ts, size_t i, size_t n) {
    size_t k = n - i;
    const uint64_t room = ds->meta.segment_rows - ds->seg_rows;
    if (k > room) k = size_t(room);
    if (ds->meta.segment_span > 0) {
        size_t j = 0;
        while (j < k && period_of(ds->meta, ts[i + j]) == ds->period) ++j;
        k = j;
    }
    return k;
}

quorl_status_t add_rows(quorl_dataset *ds, const int64_t *ts, const double *values, size_t n,
                        size_t *taken) {
    const uint32_t C = ds->meta.num_cols;
    size_t i = 0;
    quorl_status_t st = QUORL_OK;
    while (i < n) {
        if (ds->seg_open && rows_that_fit(ds, ts, i, n) == 0) st = seal_segment(ds);
        if (st == QUORL_OK && !ds->seg_open) st = start_segment(ds, ts[i]);
        if (st != QUORL_OK) break;
        const size_t k = rows_that_fit(ds, ts, i, n);
        size_t added = 0;
        st = quorl_writer_add_rows(ds->w, ts + i, values + i * C, k, C, &added);
        ds->seg_rows += added;
        i += added;
        if (added) {
            ds->has_last = true;
            ds->last_ts = ts[i - 1];
        }
        if (st != QUORL_OK) {
            quorl_error_os("add rows to", ds->dir, errno);
            break;
        }
    }
    *taken = i;
    return st;
}

quorl_status_t commit(quorl_dataset *ds) {
    if (!ds->seg_open) {
        // Every row is in a sealed segment: the log has nothing to keep.
        char path[QUORL_DS_PATH];
        quorl_ds_path(path, ds->dir, "quorl.log");
        if (ds->log) std::fclose(ds->log);
        ds->log = nullptr;
        if (std::remove(path) != 0 && errno != ENOENT) {
            quorl_error_os("commit: remove", path, errno);
            return QUORL_ERR_IO;
        }
        return quorl_ds_sync_dir(ds->dir) ? QUORL_OK : QUORL_ERR_IO;
    }
    quorl_writer *w = ds->w;
    const uint32_t C = ds->meta.num_cols;
    if (ds->log && ds->log_seq == ds->seq && ds->log_blocks == w->index.num_blocks) {
        if (w->pending == ds->logged) return QUORL_OK;
        const quorl_status_t st = quorl_ds_log_append(ds->log, C, w->pending_ts + ds->logged,
                                                      w->pending_values + ds->logged,
                                                      QUORL_BLOCK_ROWS, w->pending - ds->logged);
        if (st == QUORL_OK) {
            ds->logged = w->pending;
            return QUORL_OK;
        }
        // The log may now end in a torn record: the next commit rewrites it.
        std::fclose(ds->log);
        ds->log = nullptr;
        return st;
    }
    // Blocks before the checkpoint that names them.
    if (std::fflush(w->file) != 0 || fsync(fileno(w->file)) != 0 ||
        (ds->seg_new && !quorl_ds_sync_dir(ds->dir))) {
        quorl_error_os("commit: sync segment of", ds->dir, errno);
        return QUORL_ERR_IO;
    }
    ds->seg_new = false;
    if (auto st = quorl_ds_log_rewrite(ds->dir, C, ds->seq, w->sink.pos, &w->index, w->pending_ts,
                                       w->pending_values, QUORL_BLOCK_ROWS, w->pending, &ds->log))
        return st;
    ds->log_seq = ds->seq;
    ds->log_blocks = w->index.num_blocks;
    ds->logged = w->pending;
    return QUORL_OK;
}

// ---- recovery ----------------------------------------------------------------------

// Seals segment `seq`, left open by a writer that died: the blocks a
// checkpoint names (when `ckpt` is given) keep their recorded statistics, the
// whole blocks after them are found by walking the frames, and the file gets
// its index and trailer and its sealed name. *rows receives its row count.
quorl_status_t recover_segment(const quorl_dataset *ds, uint64_t seq, const quorl_ds_log_t *ckpt,
                               uint64_t *rows, int64_t *last_ts, bool *has_last) {
    char open_path[QUORL_DS_PATH], sealed_path[QUORL_DS_PATH];
    quorl_ds_segment_path(open_path, ds->dir, seq, false);
    quorl_ds_segment_path(sealed_path, ds->dir, seq, true);
    quorl_file_ptr fp(std::fopen(open_path, "r+b"));
    if (!fp) {
        quorl_error_os("recover segment", open_path, errno);
        return QUORL_ERR_IO;
    }
    const uint64_t length = quorl_file_length(fp.get());
    std::unique_ptr<quorl_file_index_t, quorl_file_index_deleter> head(
        static_cast<quorl_file_index_t *>(quorl_calloc(1, sizeof(quorl_file_index_t))));
    if (!head) return QUORL_ERR_MEMORY;
    uint64_t header_len = 0;
    quorl_index_t index{};
    quorl_index_guard hold(&index);
    const quorl_status_t hs = quorl_parse_header(head.get(), quorl_file_read, quorl_file_seek,
                                                 fp.get(), length, &header_len);
    if (hs != QUORL_OK) {
        // Its header never reached the disk whole: no block can be behind it.
        fp.reset();
        if (std::remove(open_path) != 0) return QUORL_ERR_IO;
        *rows = 0;
        return QUORL_OK;
    }
    if (head->num_cols != ds->meta.num_cols) {
        quorl_error_set("recover segment %s: its columns differ from the dataset's", open_path);
        return QUORL_ERR_FORMAT;
    }
    uint64_t from = header_len;
    if (ckpt && ckpt->seg_length >= header_len && ckpt->seg_length <= length) {
        if (auto st = quorl_index_reserve(&index, ds->meta.num_cols, ckpt->index.num_blocks + 1))
            return st;
        const uint32_t n = ckpt->index.num_blocks;
        if (n) {
            std::memcpy(index.refs, ckpt->index.refs, sizeof(quorl_block_ref_t) * n);
            std::memcpy(index.stats.data, ckpt->index.stats.data,
                        sizeof(quorl_block_stats_t) * n * ds->meta.num_cols);
        }
        index.num_blocks = n;
        from = ckpt->seg_length;
    }
    uint64_t end = from;
    if (auto st = quorl_recover_walk(quorl_file_read, quorl_file_seek, fp.get(), length, from,
                                     ds->meta.num_cols, quorl_file_forms(head.get()), &index, &end,
                                     ds->meta.exact_mask))
        return st;
    if (auto st = quorl_recover_seal(fp.get(), &index, ds->meta.num_cols, end, head->index_crc)) {
        quorl_error_os("recover segment", open_path, errno);
        return st;
    }
    fp.reset();
    if (std::rename(open_path, sealed_path) != 0 || !quorl_ds_sync_dir(ds->dir)) {
        quorl_error_os("recover segment", open_path, errno);
        return QUORL_ERR_IO;
    }
    if (index.num_blocks) {
        *last_ts = index.refs[index.num_blocks - 1].ts_max;
        *has_last = true;
    }
    *rows = quorl_index_rows(index);
    return QUORL_OK;
}

// Rows and last timestamp of a sealed segment.
quorl_status_t sealed_rows(const char *dir, uint64_t seq, uint64_t *rows, int64_t *last_ts,
                           bool *has_last) {
    char path[QUORL_DS_PATH];
    quorl_ds_segment_path(path, dir, seq, true);
    quorl_reader_t r = quorl_reader_open(path);
    if (!r) {
        quorl_error_set("open dataset: segment %s cannot be read", path);
        return QUORL_ERR_FORMAT;
    }
    *rows = r->file.total_rows;
    if (r->file.num_blocks) {
        *last_ts = r->file.refs[r->file.num_blocks - 1].ts_max;
        *has_last = true;
    }
    quorl_reader_close(r);
    return QUORL_OK;
}

// What recovery found it could not keep, and whether it may drop it.
struct recovery {
    bool drop;  // drop damaged rows rather than refuse
    bool damaged;
    bool any_lost;  // rep's time range holds something
    quorl_recover_report_t rep;
    char why[512];          // the first damage found
    quorl_status_t status;  // why the dataset did not open
    void lost(uint64_t rows, int64_t t0, int64_t t1) {
        damaged = true;
        if (!any_lost || t0 < rep.dropped_ts_min) rep.dropped_ts_min = t0;
        if (!any_lost || t1 > rep.dropped_ts_max) rep.dropped_ts_max = t1;
        any_lost = true;
        rep.rows_dropped += rows;
    }
    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        damaged = true;
        if (why[0]) return;
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(why, sizeof why, fmt, ap);
        va_end(ap);
    }
};

// Checkpoint blocks lost: those reaching past `length` bytes (cut off), or,
// with `kept` given, those inside it past the first `kept` rows (found torn
// or failing when walked).
void lost_blocks(recovery *rc, const quorl_index_t &ix, uint64_t length, const uint64_t *kept) {
    uint64_t seen = 0;
    for (uint32_t j = 0; j < ix.num_blocks; ++j) {
        const quorl_block_ref_t &r = ix.refs[j];
        const bool inside = r.offset <= length && r.size <= length - r.offset;
        if (kept ? inside && seen >= *kept : !inside) rc->lost(r.rows, r.ts_min, r.ts_max);
        seen += r.rows;
    }
}

// What recovery will do with one segment of the listing.
enum class seg_plan {
    read_sealed,
    seal_open,
    seal_open_from_header,
    unseal_back,
    remove_leftover
};

// Looks at everything before changing anything: the directory against the
// manifest, the open segment against the log's checkpoint, sealed segments
// in time order. Damage recovery may not mend is an error; damage it may
// mend only by dropping committed rows is noted in rc.
quorl_status_t assess(quorl_dataset *ds, const quorl_ds_log_t &log, const quorl_ds_entry_t *list,
                      uint32_t n, seg_plan *plan, recovery *rc) {
    const quorl_ds_manifest_t &m = ds->man;
    const char *dir = ds->dir;
    bool pending = false;
    quorl_ds_seg_t prev{};
    for (uint32_t i = 0; i < n; ++i) {
        const quorl_ds_entry_t &e = list[i];
        char path[QUORL_DS_PATH];
        quorl_ds_segment_path(path, dir, e.seq, e.sealed);
        const quorl_ds_seg_t *listed = m.present ? quorl_ds_manifest_find(&m, e.seq) : nullptr;
        quorl_ds_seg_t found{};
        if (e.sealed) {
            if (m.present && !listed && e.seq < m.dropped_below) {
                plan[i] = seg_plan::remove_leftover;
                continue;
            }
            if (m.present && !listed) {
                const bool above = m.count == 0 || e.seq > m.segs[m.count - 1].seq;
                if (!above || pending) {
                    quorl_error_set("open dataset %s: segment %s is not in the manifest", dir,
                                    path);
                    return QUORL_ERR_CORRUPT;
                }
                pending = true;  // sealed by a writer that died before listing it
            }
            if (auto st = quorl_ds_segment_read(dir, e.seq, true, nullptr, &found)) return st;
            if (listed)
                if (auto st = quorl_ds_manifest_match(path, *listed, found)) return st;
            uint64_t covered = 0;
            if (auto st = quorl_ds_log_covered(dir, log, e.seq, found.rows, &covered)) return st;
            plan[i] = seg_plan::read_sealed;
        } else if (listed) {
            // Sealed and listed, then renamed back: mended only when it is
            // exactly the file the manifest lists.
            if (quorl_ds_segment_read(dir, e.seq, false, nullptr, &found) != QUORL_OK ||
                quorl_ds_manifest_match(path, *listed, found) != QUORL_OK) {
                quorl_error_set(
                    "open dataset %s: the manifest lists segment %llu as sealed, "
                    "yet only its unsealed name %s is there, and it is not that "
                    "segment",
                    dir, static_cast<unsigned long long>(e.seq), path);
                return QUORL_ERR_CORRUPT;
            }
            plan[i] = seg_plan::unseal_back;
        } else if (m.present &&
                   ((m.count && e.seq < m.segs[m.count - 1].seq) || e.seq < m.dropped_below)) {
            // A writer only ever opens a segment after every sealed one.
            quorl_error_set("open dataset %s: %s is older than the sealed segments", dir, path);
            return QUORL_ERR_CORRUPT;
        } else {
            plan[i] = seg_plan::seal_open;
            if (log.present && log.seq == e.seq) {
                struct stat sb;
                if (::stat(path, &sb) != 0) {
                    quorl_error_os("recover segment", path, errno);
                    return QUORL_ERR_IO;
                }
                const quorl_status_t hs =
                    log.index.num_blocks
                        ? quorl_ds_open_header(dir, e.seq, ds->meta.num_cols, log.index.num_blocks)
                        : QUORL_OK;
                if (hs == QUORL_ERR_MEMORY || hs == QUORL_ERR_IO) return hs;
                if (hs != QUORL_OK) {
                    // Its header is gone: recovery could only drop the file
                    // with the committed blocks behind it.
                    plan[i] = seg_plan::seal_open_from_header;
                    lost_blocks(rc, log.index, 0, nullptr);
                    rc->note("%s", quorl_last_error());
                } else if (uint64_t(sb.st_size) < log.seg_length) {
                    // Committed blocks are gone: the whole blocks left are
                    // found from the header on, the others reported.
                    plan[i] = seg_plan::seal_open_from_header;
                    lost_blocks(rc, log.index, uint64_t(sb.st_size), nullptr);
                    rc->note(
                        "segment %s is %llu bytes, shorter than the %llu bytes of committed "
                        "blocks the log names",
                        path, static_cast<unsigned long long>(sb.st_size),
                        static_cast<unsigned long long>(log.seg_length));
                }
            }
            continue;
        }
        if (auto st = quorl_ds_time_order(dir, prev, found, path)) return st;
        if (found.rows) prev = found;
    }
    for (uint32_t i = quorl_ds_manifest_missing(&m, list, n, 0); i < m.count;
         i = quorl_ds_manifest_missing(&m, list, n, i + 1)) {
        const quorl_ds_seg_t &g = m.segs[i];
        rc->lost(g.rows, g.ts_min, g.ts_max);
        char path[QUORL_DS_PATH];
        quorl_ds_segment_path(path, dir, g.seq, true);
        rc->note("segment %s is missing", path);
    }
    return QUORL_OK;
}

// The manifest without the entries whose segment is gone.
void forget_missing(quorl_ds_manifest_t *m, const quorl_ds_entry_t *list, uint32_t n) {
    uint32_t keep = 0, gone = quorl_ds_manifest_missing(m, list, n, 0);
    for (uint32_t i = 0; i < m->count; ++i) {
        if (i == gone) {
            gone = quorl_ds_manifest_missing(m, list, n, i + 1);
            continue;
        }
        m->segs[keep++] = m->segs[i];
    }
    m->count = keep;
}

// Seals what a writer that died left open and takes back the log's rows that
// no sealed segment holds: they become the pending rows of a new segment, and
// a commit makes that state the log's. Nothing is changed before everything
// was looked at: damage that would drop committed rows is refused unless
// rc->drop says to drop it.
quorl_status_t recover(quorl_dataset *ds, recovery *rc) {
    const uint32_t C = ds->meta.num_cols;
    quorl_ds_log_t log{};
    struct log_guard {
        quorl_ds_log_t *l;
        ~log_guard() { quorl_ds_log_free(l); }
    } hold{&log};
    const quorl_status_t ls = quorl_ds_log_read(ds->dir, C, &log, true);
    if (ls == QUORL_ERR_CORRUPT) {
        // The checkpoint itself is damaged: dropping it seals its segment
        // over the whole blocks found from its header; the log's rows are lost.
        char path[QUORL_DS_PATH];
        struct stat sb;
        quorl_ds_log_free(&log);
        if (quorl_ds_path(path, ds->dir, "quorl.log") && ::stat(path, &sb) == 0)
            rc->rep.log_bytes_dropped = uint64_t(sb.st_size);
        rc->note("the log's checkpoint is damaged");
    } else if (ls != QUORL_OK) {
        return ls;
    }
    if (log.damaged_at) {
        rc->rep.log_bytes_dropped = log.damaged_bytes;
        const int64_t from = log.rows ? log.ts[log.rows - 1]
                             : log.index.num_blocks
                                 ? log.index.refs[log.index.num_blocks - 1].ts_max
                                 : 0;
        rc->lost(log.damaged_rows, from, log.damaged_rows ? log.damaged_ts_last : from);
        rc->note("the log's record at byte %llu is damaged and committed records follow it",
                 static_cast<unsigned long long>(log.damaged_at));
    }
    if (auto st = quorl_ds_manifest_read(ds->dir, &ds->man)) return st;
    if (ds->meta.manifest && !ds->man.present) {
        quorl_error_set("open dataset %s: its manifest quorl.manifest is missing", ds->dir);
        return QUORL_ERR_CORRUPT;
    }
    quorl_buf<quorl_ds_entry_t> list;
    uint32_t n = 0;
    if (auto st = quorl_ds_list(ds->dir, &list, &n)) return st;
    quorl_buf<seg_plan> plan = quorl_alloc_array<seg_plan>(n ? n : 1);
    if (!plan) return QUORL_ERR_MEMORY;
    if (auto st = assess(ds, log, list.get(), n, plan.get(), rc)) return st;
    if (rc->damaged && !rc->drop) {
        quorl_error_set(
            "open dataset %s: %s; at least %llu committed rows (timestamps %lld to "
            "%lld) cannot be kept: recovery drops them only when asked to",
            ds->dir, rc->why, static_cast<unsigned long long>(rc->rep.rows_dropped),
            static_cast<long long>(rc->rep.dropped_ts_min),
            static_cast<long long>(rc->rep.dropped_ts_max));
        return QUORL_ERR_CORRUPT;
    }

    // Act. A dataset from before manifests gets one listing what it holds.
    const uint32_t listed = ds->man.count;
    forget_missing(&ds->man, list.get(), n);
    const bool legacy = !ds->man.present;
    const bool rewrite = legacy || ds->man.count != listed;
    ds->man.present = true;
    uint64_t covered = 0;  // rows after the checkpoint's R that segments hold
    for (uint32_t i = 0; i < n; ++i) {
        const quorl_ds_entry_t &e = list[i];
        char open_path[QUORL_DS_PATH], sealed_path[QUORL_DS_PATH];
        quorl_ds_segment_path(open_path, ds->dir, e.seq, false);
        quorl_ds_segment_path(sealed_path, ds->dir, e.seq, true);
        uint64_t rows = 0;
        switch (plan[i]) {
            case seg_plan::remove_leftover:  // of a drop_before that stopped
                std::remove(sealed_path);
                if (e.open) std::remove(open_path);
                continue;
            case seg_plan::unseal_back:
                if (std::rename(open_path, sealed_path) != 0 || !quorl_ds_sync_dir(ds->dir)) {
                    quorl_error_os("recover segment", open_path, errno);
                    return QUORL_ERR_IO;
                }
                [[fallthrough]];
            case seg_plan::read_sealed:
                if (e.open && plan[i] == seg_plan::read_sealed) {
                    // Renamed while sealing: the sealed file is whole, the
                    // open name a leftover.
                    std::remove(open_path);
                }
                if (auto st = sealed_rows(ds->dir, e.seq, &rows, &ds->last_ts, &ds->has_last))
                    return st;
                if (!quorl_ds_manifest_find(&ds->man, e.seq)) {
                    quorl_ds_seg_t seg{};
                    if (auto st = quorl_ds_segment_read(ds->dir, e.seq, true, nullptr, &seg))
                        return st;
                    if (auto st = quorl_ds_manifest_add(&ds->man, seg)) return st;
                    // One sealed segment unlisted is the most a reader takes.
                    if (!legacy)
                        if (auto st = quorl_ds_manifest_write(ds->dir, &ds->man)) return st;
                }
                break;
            case seg_plan::seal_open:
            case seg_plan::seal_open_from_header: {
                const bool whole = plan[i] == seg_plan::seal_open;
                const quorl_ds_log_t *ckpt =
                    whole && log.present && log.seq == e.seq ? &log : nullptr;
                if (auto st = recover_segment(ds, e.seq, ckpt, &rows, &ds->last_ts, &ds->has_last))
                    return st;
                if (!whole) {
                    struct stat cut;
                    const uint64_t length =
                        ::stat(sealed_path, &cut) == 0 ? uint64_t(cut.st_size) : 0;
                    lost_blocks(rc, log.index, length, &rows);
                }
                struct stat sb;
                if (::stat(sealed_path, &sb) == 0) {  // else it had no header to keep
                    rc->rep.segments_sealed += 1;
                    if (auto st = record_sealed(ds, e.seq)) return st;
                }
                break;
            }
        }
        if (auto st = quorl_ds_log_covered(ds->dir, log, e.seq, rows, &covered)) {
            // An open segment sealed over fewer blocks than the checkpoint's
            // was reported in the assessment and dropped as asked.
            if (plan[i] == seg_plan::read_sealed || plan[i] == seg_plan::unseal_back) return st;
        }
        ds->seq = e.seq + 1;
    }
    if (rewrite)
        if (auto st = quorl_ds_manifest_write(ds->dir, &ds->man)) return st;
    if (log.present && log.seq >= ds->seq) ds->seq = log.seq + 1;
    if (!log.present || covered >= log.rows) return commit(ds);
    const uint64_t left = log.rows - covered;
    const int64_t *ts = log.ts.get() + covered;
    if (ds->has_last && ts[0] < ds->last_ts) {
        quorl_error_set("open dataset %s: the log's rows come before the segments' last row",
                        ds->dir);
        return QUORL_ERR_CORRUPT;
    }
    size_t taken = 0;
    if (auto st = add_rows(ds, ts, log.values.get() + covered * C, size_t(left), &taken)) return st;
    return commit(ds);
}

quorl_status_t check_order(const quorl_dataset *ds, const int64_t *ts, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const bool back = i ? ts[i] < ts[i - 1] : ds->has_last && ts[0] < ds->last_ts;
        if (back) {
            quorl_error_set(
                "add rows to %s: row %zu of the batch has timestamp %lld, before the %s %lld; "
                "no row of the batch was taken",
                ds->dir, i, static_cast<long long>(ts[i]),
                i ? "row before it at" : "last row added at",
                static_cast<long long>(i ? ts[i - 1] : ds->last_ts));
            return QUORL_ERR_PARAM;
        }
    }
    return QUORL_OK;
}

// Builds the live view from the sealed segments on disk; the open segment
// and the pending rows join at the first call of quorl_ds_live_loader.
quorl_status_t start_live(quorl_dataset *ds) {
    ds->live = quorl_ds_view_create(ds->dir, &ds->meta);
    if (!ds->live) return QUORL_ERR_MEMORY;
    quorl_buf<quorl_ds_entry_t> list;
    uint32_t n = 0;
    if (auto st = quorl_ds_list(ds->dir, &list, &n)) return st;
    for (uint32_t i = 0; i < n; ++i)
        if (list[i].sealed)
            if (auto st = quorl_ds_view_add_sealed(ds->live, list[i].seq, nullptr)) return st;
    return QUORL_OK;
}

quorl_dataset *open_dataset(const char *dir, recovery *rc) {
    if (!dir) {
        rc->status = quorl_error_fail(QUORL_ERR_PARAM, "open dataset: missing path");
        return nullptr;
    }
    rc->status = QUORL_ERR_MEMORY;
    quorl_dataset *ds = alloc_dataset(dir);
    if (!ds) return nullptr;
    rc->status = quorl_ds_meta_read(dir, &ds->meta);
    if (rc->status == QUORL_OK && !lock_dir(ds)) rc->status = QUORL_ERR_IO;
    if (rc->status != QUORL_OK) {
        destroy(ds);
        return nullptr;
    }
    ds->opts = quorl_ds_meta_opts(&ds->meta);
    ds->w = quorl_writer_alloc(ds->meta.num_cols);
    if (!ds->w) {
        quorl_error_set("open dataset %s: out of memory", dir);
        rc->status = QUORL_ERR_MEMORY;
        destroy(ds);
        return nullptr;
    }
    rc->status = recover(ds, rc);
    if (rc->status != QUORL_OK) {
        destroy(ds);
        return nullptr;
    }
    return ds;
}

}  // namespace

quorl_dataset *quorl_ds_open_or_create(const char *dir, const char *const *col_names,
                                       const quorl_coltype_t *col_types, uint32_t num_cols,
                                       const quorl_opts_t *opts, const quorl_writer_ext_t *ext) {
    char meta[QUORL_DS_PATH];
    struct stat sb;
    const bool exists = quorl_ds_path(meta, dir, "quorl.dataset") && ::stat(meta, &sb) == 0;
    quorl_dataset *ds =
        exists ? quorl_dataset_open(dir)
               : quorl_dataset_create(dir, col_names, col_types, num_cols, opts, ext, nullptr);
    if (!ds) return nullptr;
    bool same = ds->meta.num_cols == num_cols;
    for (uint32_t c = 0; same && c < num_cols; ++c)
        same = col_names[c] && std::strncmp(ds->meta.columns[c].name, col_names[c], 63) == 0;
    if (!same) {
        quorl_error_fail(QUORL_ERR_PARAM, "open dataset %s: its columns differ from the store's",
                         dir);
        quorl_dataset_close(ds);
        return nullptr;
    }
    if (const quorl_status_t st = start_live(ds)) {
        quorl_error_fail(st, "open dataset %s: its segments cannot be read", dir);
        quorl_dataset_close(ds);
        return nullptr;
    }
    return ds;
}

quorl_status_t quorl_ds_live_loader(quorl_dataset *ds, quorl_block_loader_t **out) {
    if (!ds->live) return QUORL_ERR_PARAM;
    quorl_writer *w = ds->w;
    if (ds->seg_open) {
        if (auto st = quorl_ds_view_set_open(ds->live, ds->seq, &w->index, w->sink.pos)) return st;
    }
    const uint32_t pending = ds->seg_open ? w->pending : 0;
    const uint32_t blocks = ds->seg_open ? w->index.num_blocks : 0;
    if (!ds->tail_known || ds->tail_seq != ds->seq || ds->tail_blocks != blocks ||
        ds->tail_rows != pending) {
        // The same pending rows, grown: only the new ones are encoded.
        const bool grown = ds->tail_known && ds->tail_seq == ds->seq && ds->tail_blocks == blocks &&
                           pending > ds->tail_rows;
        const quorl_status_t st =
            grown ? quorl_ds_view_grow_tail(ds->live, w->pending_ts, w->pending_values, 1,
                                            QUORL_BLOCK_ROWS, pending)
                  : quorl_ds_view_set_tail(ds->live, w->pending_ts, w->pending_values, 1,
                                           QUORL_BLOCK_ROWS, pending);
        if (st != QUORL_OK) {
            ds->tail_known = false;
            return st;
        }
        ds->tail_known = true;
        ds->tail_seq = ds->seq;
        ds->tail_blocks = blocks;
        ds->tail_rows = pending;
    }
    quorl_block_loader_t *L = quorl_ds_view_loader(ds->live);
    if (!L) return QUORL_ERR_MEMORY;
    *out = L;
    return QUORL_OK;
}

uint32_t quorl_ds_pending(const quorl_dataset *ds) { return ds->seg_open ? ds->w->pending : 0; }

extern "C" {

quorl_dataset_t quorl_dataset_create(const char *dir, const char *const *col_names,
                                     const quorl_coltype_t *col_types, size_t num_cols,
                                     const quorl_opts_t *opts, const quorl_writer_ext_t *ext_in,
                                     const quorl_dataset_opts_t *dopts_in) {
    QUORL_API_ENTRY;
    if (!dir || !col_names || !col_types || num_cols < 1 || num_cols > QUORL_MAX_COLS) {
        quorl_error_fail(QUORL_ERR_PARAM, "create dataset: invalid parameter");
        return nullptr;
    }
    for (size_t c = 0; c < num_cols; ++c)
        if (!col_names[c]) {
            quorl_error_fail(QUORL_ERR_PARAM, "create dataset: column %zu has no name", c);
            return nullptr;
        }
    quorl_dataset_opts_t dopts{};
    if (dopts_in)
        std::memcpy(&dopts, dopts_in,
                    dopts_in->size < sizeof dopts ? dopts_in->size : sizeof dopts);
    const quorl_writer_ext_t ext = quorl_writer_ext_read(ext_in);
    const size_t ulen = dopts.user_meta ? strnlen(dopts.user_meta, QUORL_DS_USER_MAX + 1) : 0;
    if (ulen > QUORL_DS_USER_MAX || dopts.segment_span < 0 || ext.compact > QUORL_COMPACT_FILE ||
        ext.quantise_unbounded > 1) {
        quorl_error_fail(QUORL_ERR_PARAM, "create dataset %s: invalid options", dir);
        return nullptr;
    }
    if (::mkdir(dir, 0777) != 0 && errno != EEXIST) {
        quorl_error_os("create dataset", dir, errno);
        return nullptr;
    }
    char meta_path[QUORL_DS_PATH];
    struct stat sb;
    if (!quorl_ds_path(meta_path, dir, "quorl.dataset") || ::stat(meta_path, &sb) == 0) {
        quorl_error_fail(QUORL_ERR_IO, "create dataset %s: a dataset is there already", dir);
        return nullptr;
    }
    quorl_dataset *ds = alloc_dataset(dir);
    if (!ds) return nullptr;
    quorl_ds_meta_t &m = ds->meta;
    m.num_cols = uint32_t(num_cols);
    for (size_t c = 0; c < num_cols; ++c) {
        std::memcpy(m.columns[c].name, col_names[c], strnlen(col_names[c], 63));
        m.columns[c].type = uint32_t(col_types[c]);
        m.columns[c].epsilon = opts ? opts->col_epsilon[c] : 0.0;
    }
    m.epsilon = opts ? opts->epsilon : 0.0;
    m.skip_mask = opts ? opts->col_skip : 0;
    m.exact_mask = ext.exact_mask;
    m.no_residual_mask = ext.no_residual_mask;
    m.compact = ext.compact;
    m.quantise_unbounded = ext.quantise_unbounded != 0;
    m.segment_rows = dopts.segment_rows && dopts.segment_rows < QUORL_SEGMENT_MAX_ROWS
                         ? dopts.segment_rows
                         : QUORL_SEGMENT_MAX_ROWS;
    m.segment_span = dopts.segment_span;
    m.segment_origin = dopts.segment_origin;
    if (ulen) {
        m.user = static_cast<char *>(quorl_malloc(ulen + 1));
        if (!m.user) {
            quorl_error_fail(QUORL_ERR_MEMORY, "create dataset %s: out of memory", dir);
            destroy(ds);
            return nullptr;
        }
        std::memcpy(m.user, dopts.user_meta, ulen + 1);
        m.user_len = uint32_t(ulen);
    }
    m.manifest = true;
    ds->opts = quorl_ds_meta_opts(&m);
    ds->w = quorl_writer_alloc(m.num_cols);
    // The manifest first: the metadata makes the directory a dataset.
    if (!ds->w || quorl_error_record(quorl_ds_manifest_write(dir, &ds->man)) != QUORL_OK ||
        quorl_error_record(quorl_ds_meta_write(dir, &m)) != QUORL_OK || !lock_dir(ds)) {
        if (!ds->w) quorl_error_fail(QUORL_ERR_MEMORY, "create dataset %s: out of memory", dir);
        destroy(ds);
        return nullptr;
    }
    return ds;
}

quorl_dataset_t quorl_dataset_open(const char *dir) {
    QUORL_API_ENTRY;
    recovery rc{};
    quorl_dataset *ds = open_dataset(dir, &rc);
    if (!ds) quorl_error_record(rc.status);
    return ds;
}

quorl_status_t quorl_dataset_recover(const char *dir, const quorl_recover_opts_t *opts_in,
                                     quorl_recover_report_t *report) {
    QUORL_API_ENTRY;
    quorl_recover_opts_t opts{};
    if (opts_in)
        std::memcpy(&opts, opts_in, opts_in->size < sizeof opts ? opts_in->size : sizeof opts);
    if (!dir || (report && report->size < sizeof(uint32_t)))
        return quorl_error_fail(QUORL_ERR_PARAM, "recover dataset: invalid parameter");
    recovery rc{};
    rc.drop = opts.drop_damaged != 0;
    quorl_dataset *ds = open_dataset(dir, &rc);
    quorl_status_t st = ds ? quorl_dataset_close(ds) : quorl_error_record(rc.status);
    if (st == QUORL_OK) {
        quorl_dataset_info_t info{};
        st = quorl_dataset_inspect(dir, &info);
        rc.rep.rows_kept = info.total_rows;
    }
    if (report) {
        const uint32_t size = report->size;
        std::memcpy(report, &rc.rep, size < sizeof rc.rep ? size : sizeof rc.rep);
        report->size = size;
    }
    return st;
}

quorl_status_t quorl_dataset_add_rows(quorl_dataset_t ds, const int64_t *ts, const double *values,
                                      size_t num_rows, size_t num_values, size_t *rows_added) {
    QUORL_API_ENTRY;
    if (!ds || (num_rows && (!ts || !values)) || num_values != ds->meta.num_cols) {
        quorl_error_set("add rows: invalid parameter");
        return QUORL_ERR_PARAM;
    }
    if (rows_added) *rows_added = 0;
    if (auto st = check_order(ds, ts, num_rows)) return st;
    size_t taken = 0;
    const quorl_status_t st = add_rows(ds, ts, values, num_rows, &taken);
    if (rows_added) *rows_added = taken;
    return st;
}

quorl_status_t quorl_dataset_commit(quorl_dataset_t ds) {
    QUORL_API_ENTRY;
    if (!ds) {
        quorl_error_set("commit: invalid parameter");
        return QUORL_ERR_PARAM;
    }
    return commit(ds);
}

quorl_status_t quorl_dataset_drop_before(quorl_dataset_t ds, int64_t ts, uint32_t *dropped) {
    QUORL_API_ENTRY;
    if (!ds) {
        quorl_error_set("drop segments: invalid parameter");
        return QUORL_ERR_PARAM;
    }
    // The log must not name a segment that goes.
    if (auto st = commit(ds)) return st;
    // The manifest lists the sealed segments in time order (the open one is
    // never among them).
    quorl_ds_manifest_t &m = ds->man;
    uint32_t gone = 0;
    while (gone < m.count) {
        const quorl_ds_seg_t &g = m.segs[gone];
        if ((ds->log && g.seq >= ds->log_seq) || (g.rows && g.ts_max >= ts)) break;
        ++gone;
    }
    if (gone == 0) {
        if (dropped) *dropped = 0;
        return QUORL_OK;
    }
    quorl_buf<uint64_t> seqs = quorl_alloc_array<uint64_t>(gone);
    if (!seqs) return QUORL_ERR_MEMORY;
    for (uint32_t i = 0; i < gone; ++i) seqs[i] = m.segs[i].seq;
    // The manifest forgets them first: a crash before they are all removed
    // leaves files below its mark, which readers pass over and recovery
    // removes.
    const uint64_t below = seqs[gone - 1] + 1;
    std::memmove(m.segs.get(), m.segs.get() + gone, sizeof(quorl_ds_seg_t) * (m.count - gone));
    m.count -= gone;
    m.dropped_below = below;
    if (auto st = quorl_ds_manifest_write(ds->dir, &m)) return st;
    for (uint32_t i = 0; i < gone; ++i) {
        char path[QUORL_DS_PATH];
        quorl_ds_segment_path(path, ds->dir, seqs[i], true);
        if (std::remove(path) != 0) {
            quorl_error_os("drop segment", path, errno);
            return QUORL_ERR_IO;
        }
    }
    if (!quorl_ds_sync_dir(ds->dir)) return QUORL_ERR_IO;
    if (ds->live) quorl_ds_view_drop_below(ds->live, below);
    if (dropped) *dropped = gone;
    return QUORL_OK;
}

quorl_status_t quorl_dataset_close(quorl_dataset_t ds) {
    QUORL_API_ENTRY;
    if (!ds) {
        quorl_error_set("close dataset: invalid parameter");
        return QUORL_ERR_PARAM;
    }
    quorl_status_t st = QUORL_OK;
    if (ds->seg_open) st = seal_segment(ds);
    // With every row sealed, the log goes (commit with no open segment).
    if (st == QUORL_OK) st = commit(ds);
    destroy(ds);
    return st;
}

}  // extern "C"
