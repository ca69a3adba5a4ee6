// The file block loader and block access.
//
// The file loader serves a parsed file: a load is one bounds check against the
// file length, then either a pointer into the file's read-only mapping (after
// checking that the file still reaches the block's end) or one allocation, one
// seek and one read; then the CRC-32C comparison for version 2 and later
// (frames of at least 28 bytes). Block access checks every
// length the block declares against its bytes before the CRC (size - 4), the
// frame's row count and first and last timestamps against the index entry, and
// keeps only pointers into the loaded bytes plus a copy of at most 32 marks.
#include <sys/mman.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

#include "reader/reader.h"

namespace {

quorl_file_index_t *file_of(void *ctx) { return static_cast<quorl_file_index_t *>(ctx); }

quorl_status_t file_get_ref(void *ctx, uint32_t i, quorl_block_ref_t *out) {
    const quorl_file_index_t *f = file_of(ctx);
    if (i >= f->num_blocks) return QUORL_ERR_NOTFOUND;
    *out = f->refs[i];
    return QUORL_OK;
}

quorl_status_t file_load(void *ctx, uint32_t i, const uint8_t **bytes, uint32_t *size) {
    return quorl_file_load_block(file_of(ctx), i, bytes, size);
}

void file_release(void *ctx, uint32_t, const uint8_t *bytes) {
    quorl_file_release_block(file_of(ctx), bytes);
}

// The mapped bytes of block i, still inside the file.
quorl_status_t mapped_block(const quorl_file_index_t *f, uint32_t i, const uint8_t **bytes) {
    if (i >= f->num_blocks) return QUORL_ERR_NOTFOUND;
    const quorl_block_ref_t &r = f->refs[i];
    if (r.offset > f->file_length || r.size > f->file_length - r.offset) return QUORL_ERR_IO;
    // Pages past the end of a file cut short since it was mapped would fault
    // where a read reports a short file.
    struct stat st {};
    if (fstat(f->map_fd, &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) < r.offset + r.size)
        return QUORL_ERR_IO;
    *bytes = f->map + r.offset;
    return QUORL_OK;
}

quorl_status_t file_get_stats(void *ctx, uint32_t i, uint32_t k, quorl_block_stats_t *out) {
    const quorl_file_index_t *f = file_of(ctx);
    if (i >= f->num_blocks || k >= f->num_cols) return QUORL_ERR_NOTFOUND;
    *out = f->stats[i][k];
    return QUORL_OK;
}

bool file_get_moments(void *ctx, uint32_t i, uint32_t k, quorl_block_moments_t *out) {
    return quorl_file_moments(file_of(ctx), i, k, out);
}

void file_put_moments(void *ctx, uint32_t i, uint32_t k, const quorl_block_moments_t &m) {
    quorl_file_put_moments(file_of(ctx), i, k, m);
}

}  // namespace

bool quorl_file_map(quorl_file_index_t *rec, int fd) {
    struct stat st {};
    if (!rec || rec->map || fd < 0 || rec->file_length == 0 || rec->file_length > SIZE_MAX ||
        fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        uint64_t(st.st_size) < rec->file_length)
        return false;
    void *m = mmap(nullptr, size_t(rec->file_length), PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) return false;
    rec->map = static_cast<const uint8_t *>(m);
    rec->map_fd = fd;
    return true;
}

void quorl_file_release_block(const quorl_file_index_t *f, const uint8_t *bytes) noexcept {
    const std::less<const uint8_t *> before;
    if (f->map && !before(bytes, f->map) && before(bytes, f->map + f->file_length)) return;
    quorl_free(const_cast<uint8_t *>(bytes));
}

namespace {

// A coded-layout block whose CRC matched, handed out expanded (quorl_block_expand)
// with its index statistics: a fresh copy, whose frame block access checks. Its
// CRC field is left 0: nothing past the load checks one, and the stored
// block's was checked.
quorl_status_t expand(const quorl_file_index_t *f, uint32_t i, const uint8_t *raw,
                      const uint8_t **bytes, uint32_t *size) {
    quorl_buf<uint8_t> out;
    uint64_t n = 0;
    if (auto st = quorl_block_expand(raw, f->refs[i].size, f->num_cols, f->stats[i], &out, &n,
                                     nullptr, false)) {
        if (st == QUORL_ERR_FORMAT) quorl_error_detail("block %u: a column entry is malformed", i);
        return st;
    }
    *bytes = out.release();
    *size = static_cast<uint32_t>(n);
    return QUORL_OK;
}

}  // namespace

quorl_status_t quorl_file_load_block(const quorl_file_index_t *f, uint32_t i, const uint8_t **bytes,
                                     uint32_t *size) {
    if (f->map) {
        const uint8_t *p = nullptr;
        if (auto st = mapped_block(f, i, &p)) return st;
        const uint32_t n = f->refs[i].size;
        if (n >= QUORL_BLOCK_FIXED && !quorl_block_crc_ok(f->version, p, n))
            return QUORL_ERR_CORRUPT;
        if (f->coded) return expand(f, i, p, bytes, size);
        // A block of no bytes at the very end of the file would point one past
        // the mapping, where release could not tell it from a copy: it gets the
        // mapping's first byte instead (no byte of it is read).
        *bytes = n ? p : f->map;
        *size = n;
        return QUORL_OK;
    }
    quorl_buf<uint8_t> buf;
    if (auto st = quorl_read_block(f, i, &buf)) return st;
    uint32_t n = f->refs[i].size;
    // Under 28 bytes there is no frame to check: block access refuses it as
    // malformed, which says more than a CRC mismatch would.
    if (n >= QUORL_BLOCK_FIXED && !quorl_block_crc_ok(f->version, buf.get(), n)) {
        if (f->forget) f->forget(f->ctx);
        return QUORL_ERR_CORRUPT;
    }
    if (f->coded) return expand(f, i, buf.get(), bytes, size);
    *bytes = buf.release();
    *size = n;
    return QUORL_OK;
}

namespace {

// Fills the view's timestamp fields from the frame; false when the section,
// the M stored marks, the stream length or the stream reach past the CRC.
// All sums are 64-bit, so no u32 field can wrap them.
bool parse_frame(const uint8_t *b, uint64_t size, quorl_block_view_t *v) {
    if (size < QUORL_BLOCK_FIXED + QUORL_CRC_SIZE) return false;
    const uint64_t limit = size - QUORL_CRC_SIZE;
    const uint64_t columns_at =
        QUORL_BLOCK_FIXED + uint64_t(quorl_block_head_decode(b).ts_section_len);
    const uint64_t marks_at = QUORL_BLOCK_FIXED + 2;
    if (columns_at > limit || marks_at > limit) return false;
    const uint64_t m = load_u16_le(b + QUORL_BLOCK_FIXED);
    const uint64_t s_at = marks_at + QUORL_MARK_SIZE * m;  // after all M stored marks
    if (s_at + 4 > limit) return false;
    const uint64_t s = load_u32_le(b + s_at);
    if (s_at + 4 + s > limit) return false;

    v->columns_offset = columns_at;
    v->mark_count = static_cast<uint16_t>(m < QUORL_MAX_MARKS ? m : QUORL_MAX_MARKS);
    for (uint32_t k = 0; k < v->mark_count; ++k) {
        v->marks[k] = quorl_ts_mark_decode(b + marks_at + QUORL_MARK_SIZE * k);
    }
    v->ts_stream = b + s_at + 4;
    v->ts_stream_len = static_cast<uint32_t>(s);
    if (!v->ts_compact) return true;
    uint32_t held = v->mark_count;
    if (m > QUORL_MAX_MARKS || v->rows == 0 ||
        !quorl_ts_compact_check(v->ts_stream, v->ts_stream_len, v->rows, v->marks, &held))
        return false;
    v->mark_count = static_cast<uint16_t>(held);
    return true;
}

}  // namespace

bool quorl_block_crc_ok(uint8_t version, const uint8_t *bytes, uint64_t size) {
    if (version < 2 || size < QUORL_CRC_SIZE) return true;
    uint32_t stored = load_u32_le(bytes + size - QUORL_CRC_SIZE);
    return quorl_crc32c_update(0, bytes, size - QUORL_CRC_SIZE) == stored;
}

quorl_status_t quorl_read_block(const quorl_file_index_t *f, uint32_t j, quorl_buf<uint8_t> *out) {
    if (j >= f->num_blocks) return QUORL_ERR_NOTFOUND;
    const quorl_block_ref_t &r = f->refs[j];
    // A forged offset or size must never turn into a huge allocation: a block
    // that cannot lie inside the file would fail its read anyway.
    if (r.offset > f->file_length || r.size > f->file_length - r.offset) return QUORL_ERR_IO;
    quorl_buf<uint8_t> buf = quorl_alloc_array<uint8_t>(r.size);
    if (!buf) return QUORL_ERR_MEMORY;
    if (auto st = f->seek(r.offset, 0, f->ctx)) return st;
    if (auto st = f->read(buf.get(), r.size, f->ctx)) return st;
    *out = std::move(buf);
    return QUORL_OK;
}

quorl_status_t quorl_file_loader_setup(quorl_block_loader_t *loader, quorl_file_index_t *file) {
    if (!loader || !file) return QUORL_ERR_PARAM;
    *loader = quorl_block_loader_t{};
    loader->ctx = file;
    loader->num_blocks = file->num_blocks;
    loader->num_cols = file->num_cols;
    loader->epsilon = file->epsilon;
    loader->total_rows = file->total_rows;
    loader->columns = file->columns;
    loader->get_ref = file_get_ref;
    loader->load = file_load;
    loader->release = file_release;
    loader->get_stats = file_get_stats;
    if (file->moments) {
        loader->get_moments = file_get_moments;
        loader->put_moments = file_put_moments;
    }
    quorl_loader_set_bounds(loader, file->epsilon);
    return QUORL_OK;
}

void quorl_loader_set_bounds(quorl_block_loader_t *L, double source_epsilon, const double *widest) {
    for (uint32_t k = 0; k < QUORL_MAX_COLS; ++k) {
        double &b = L->col_error_bound[k];
        const double own = L->columns && k < L->num_cols ? L->columns[k].epsilon : 0.0;
        if (k >= L->num_cols || quorl_column_exact(L, k)) {
            b = 0.0;
        } else if (own > 0) {  // NaN compares false
            b = own;
        } else if (source_epsilon > 0) {
            b = source_epsilon;
        } else if (widest) {
            b = quorl_tolerance_of_range(widest[k]);
        } else {
            // With no bound on the column or the source, 0 would claim exact
            // answers that a lossy codec need not give; the bound scales with
            // the column's values instead.
            double w = 0.0;
            for (uint32_t j = 0; L->get_stats && j < L->num_blocks; ++j) {
                quorl_block_stats_t s;
                if (L->get_stats(L->ctx, j, k, &s) != QUORL_OK) continue;
                const double r = s.max - s.min;
                if (std::isfinite(r) && r > w) w = r;
            }
            b = quorl_tolerance_of_range(w);
        }
    }
    L->bound_widened = 0;
}

quorl_status_t quorl_block_access(quorl_block_loader_t *const *src, uint32_t i,
                                  quorl_block_view_t *view) {
    quorl_block_loader_t *L = *src;
    quorl_block_ref_t ref;
    if (auto st = L->get_ref(L->ctx, i, &ref)) return st;
    const uint8_t *bytes = nullptr;
    uint32_t size = 0;
    if (auto st = L->load(L->ctx, i, &bytes, &size)) {
        view->data = nullptr;
        return st;
    }
    view->data = bytes;
    view->size = size;
    view->block = i;
    view->loader = L;
    view->rows = ref.rows;
    view->ts_compact = ref.compact;
    if (!parse_frame(bytes, size, view)) {
        quorl_block_release(view);
        return QUORL_ERR_FORMAT;
    }
    // Queries take the rows and time range from the index entry; the frame's
    // copies (under its CRC) must agree, or the entry is not this block's.
    const quorl_block_head_t head = quorl_block_head_decode(bytes);
    if (head.rows != ref.rows || head.ts_first != ref.ts_min || head.ts_last != ref.ts_max) {
        quorl_error_detail("block %u disagrees with its index entry (rows or time range)", i);
        quorl_block_release(view);
        return QUORL_ERR_CORRUPT;
    }
    return QUORL_OK;
}

quorl_status_t quorl_view_ts_decode(const quorl_block_view_t &v, uint32_t first, uint32_t last,
                                    int64_t *out, uint32_t *written) {
    return v.ts_compact ? quorl_ts_decode_compact(v.ts_stream, v.ts_stream_len, v.rows, v.marks,
                                                  v.mark_count, first, last, out, written)
                        : quorl_ts_decode(v.ts_stream, v.ts_stream_len, v.rows, v.marks,
                                          v.mark_count, first, last, out, written);
}

void quorl_block_release(quorl_block_view_t *view) noexcept {
    if (!view || !view->data) return;
    view->loader->release(view->loader->ctx, view->block, view->data);
    view->data = nullptr;
}
