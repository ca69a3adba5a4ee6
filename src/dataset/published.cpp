// A dataset published to object storage, read in place: its segments, as the
// published manifest lists them, each read through a caller's byte source.
//
// Every segment is parsed from its tail and head (two requests, or one for a
// small object) and checked against the manifest's entry (rows, time range,
// length, index checksum), so that an object replaced under a listed name is
// refused, never answered from. The segments then serve one loader, as a
// local dataset's do: queries run unchanged.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "dataset/dataset.h"

namespace {

quorl_io_counts_t published_io(const void *p) {
    const auto *d = static_cast<const quorl_ds_reader *>(p);
    quorl_io_counts_t sum{};
    for (uint32_t s = 0; s < quorl_ds_view_count(d->view); ++s) {
        const quorl_io_counts_t io = quorl_ds_view_io(d->view, s);
        sum.requests += io.requests;
        sum.bytes += io.bytes;
    }
    return sum;
}

// The dataset's columns from its first segment's header.
void meta_from(const quorl_file_index_t &f, quorl_ds_meta_t *m) {
    m->num_cols = f.num_cols;
    std::memcpy(m->columns, f.columns, sizeof m->columns);
    m->epsilon = f.epsilon;
    m->exact_mask = quorl_exact_mask(&f);
    m->segment_rows = QUORL_SEGMENT_MAX_ROWS;
}

bool same_columns(const quorl_file_index_t &a, const quorl_file_index_t &b) {
    if (a.num_cols != b.num_cols || a.epsilon != b.epsilon) return false;
    for (uint32_t k = 0; k < a.num_cols; ++k)
        if (std::memcmp(a.columns[k].name, b.columns[k].name, sizeof a.columns[k].name) != 0 ||
            a.columns[k].type != b.columns[k].type || a.columns[k].codec != b.columns[k].codec ||
            a.columns[k].epsilon != b.columns[k].epsilon)
            return false;
    return true;
}

// Parses segment i, checks it against its entry and the segments before it,
// and adds it to the view.
quorl_status_t add_segment(quorl_ds_reader *d, const quorl_published_segment_t &e, uint32_t i,
                           const quorl_file_index_t *first, quorl_ds_seg_t *prev) {
    const char *name = e.name ? e.name : "(unnamed)";
    quorl_file_index_t index{};
    quorl_source_channel *c = nullptr;
    if (auto st = quorl_source_parse(&e.source, &index, &c)) {
        // The bytes under a listed name that do not even parse at the length
        // the manifest gives are not the segment it lists.
        const bool listed =
            st == QUORL_ERR_FORMAT || st == QUORL_ERR_VERSION || st == QUORL_ERR_CORRUPT;
        quorl_error_status(st, "parse", "");  // words the parse's detail
        char why[400];
        std::snprintf(why, sizeof why, "%s", quorl_last_error());
        quorl_error_set("segment %s %s: %s", name,
                        listed ? "is not the one the manifest lists (replaced or damaged)"
                               : "could not be read",
                        why);
        return listed ? QUORL_ERR_CORRUPT : st;
    }
    std::unique_ptr<quorl_source_channel, quorl_source_channel_deleter> own(c);
    struct index_guard {
        quorl_file_index_t *p;
        ~index_guard() { quorl_file_index_free(p); }
    } hold{&index};
    quorl_ds_seg_t found{};
    found.seq = i;
    found.rows = index.total_rows;
    if (index.num_blocks) {
        found.ts_min = index.refs[0].ts_min;
        found.ts_max = index.refs[index.num_blocks - 1].ts_max;
    }
    found.bytes = e.source.size;
    if (auto st = quorl_ds_index_crc(index.read, index.seek, c, e.source.size, &found.index_crc)) {
        quorl_error_set("segment %s could not be read: %s", name, quorl_status_str(st));
        return st;
    }
    quorl_ds_seg_t listed = found;
    listed.rows = e.rows;
    listed.ts_min = e.ts_min;
    listed.ts_max = e.ts_max;
    listed.index_crc = e.index_crc;
    if (auto st = quorl_ds_manifest_match(name, listed, found)) return st;
    if (first ? !same_columns(*first, index) : false) {
        quorl_error_set("read segment %s: its columns differ from the first segment's", name);
        return QUORL_ERR_FORMAT;
    }
    if (auto st = quorl_ds_time_order("(published)", *prev, found, name)) return st;
    if (found.rows) *prev = found;
    if (i == 0) meta_from(index, &d->meta);
    if (!d->view) {
        d->view = quorl_ds_view_create("(published)", &d->meta);
        if (!d->view) return QUORL_ERR_MEMORY;
    }
    if (auto st = quorl_ds_view_add_source(d->view, i, &index, e.source.size, c, name)) return st;
    own.release();
    return QUORL_OK;
}

}  // namespace

extern "C" {

quorl_reader_t quorl_dataset_reader_open_sources(const quorl_published_segment_t *segments,
                                                 uint32_t count) {
    QUORL_API_ENTRY;
    if (!segments || count == 0) {
        quorl_error_fail(QUORL_ERR_PARAM, "open published dataset: no segments");
        return nullptr;
    }
    std::unique_ptr<quorl_ds_reader, quorl_ds_reader_deleter> d(
        static_cast<quorl_ds_reader *>(quorl_calloc(1, sizeof(quorl_ds_reader))));
    if (!d) {
        quorl_error_fail(QUORL_ERR_MEMORY, "open published dataset: out of memory");
        return nullptr;
    }
    quorl_ds_seg_t prev{};
    for (uint32_t i = 0; i < count; ++i) {
        const quorl_file_index_t *first =
            i ? quorl_ds_view_segment(d->view, 0, nullptr, nullptr, nullptr) : nullptr;
        if (auto st = add_segment(d.get(), segments[i], i, first, &prev)) {
            quorl_error_detail_clear();
            quorl_error_record(st);  // the reason names the segment
            return nullptr;
        }
    }
    quorl_block_loader_t *L = quorl_ds_view_loader(d->view);
    if (!L) return nullptr;
    d->num_segs = count;
    quorl_reader *r = quorl_ds_reader_handle(d.release(), L);
    if (!r) {
        quorl_error_fail(QUORL_ERR_MEMORY, "open published dataset: out of memory");
        return nullptr;
    }
    r->io = published_io;
    return r;
}

quorl_status_t quorl_file_index_crc(const char *path, uint32_t *index_crc, uint64_t *index_bytes) {
    QUORL_API_ENTRY;
    if (!path || !index_crc) return quorl_error_status(QUORL_ERR_PARAM, "index checksum", path);
    quorl_file_ptr fp(std::fopen(path, "rb"));
    if (!fp) {
        quorl_error_os("index checksum", path, errno);
        return QUORL_ERR_IO;
    }
    const quorl_status_t st =
        quorl_ds_index_crc(quorl_file_read, quorl_file_seek, fp.get(), quorl_file_length(fp.get()),
                           index_crc, index_bytes);
    return st ? quorl_error_status(st, "index checksum", path) : QUORL_OK;
}

}  // extern "C"
