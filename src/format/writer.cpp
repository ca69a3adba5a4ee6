// The writer: rows into pending arrays, a block flush whenever a row arrives
// while 4096 are pending, and the index with its trailer at close.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "format/format.h"

namespace {

// A column's own epsilon applies only when positive; zero, a negative value or NaN falls back to
// the writer-wide one.
double effective_epsilon(const quorl_writer *w, uint32_t c) {
    double e = w->col_epsilon[c];
    return e > 0 ? e : w->epsilon;
}

// The arena is reset for each block, so it must hold one block's worth of reservations at once:
// the timestamp stream, the section with every mark, and each column's largest encoding. It never
// goes below QUORL_ARENA_MIN.
size_t arena_size(uint32_t num_cols) {
    const size_t n = QUORL_BLOCK_ROWS;
    // The timestamp stream's reservation (10 bytes a row and 16 spare, as the
    // section's build takes it), then the section with every mark, each
    // rounded up to 8 as the arena hands them out.
    const auto up8 = [](size_t k) { return (k + 7) & ~size_t(7); };
    size_t need =
        up8(QUORL_TS_ROW_MAX * n + 16) +
        up8(QUORL_TS_SECTION_FIXED + QUORL_MARK_SIZE * QUORL_MAX_MARKS + QUORL_TS_ROW_MAX * n);
    need += size_t(num_cols) * quorl_column_reserve_max(QUORL_BLOCK_ROWS);
    return need < QUORL_ARENA_MIN ? QUORL_ARENA_MIN : need;
}

// The platform's buffered stream may drop bytes it still held when a later
// write fails, and a write that fails may have put part of its bytes in the
// file past the sink's position (which counts whole writes only). So a file
// writer pushes each block out of the stream before the index may name it,
// and after a failure forgets the block, puts the stream back where the block
// began and notes that close must cut the file at its end. Until the first
// block is out, the header may still have been in the stream's buffer: the
// stream then goes back to 0 and the header is written again first.
quorl_status_t file_commit(quorl_writer *w, quorl_status_t st, uint64_t start,
                           uint32_t blocks_before) {
    if (st == QUORL_OK && std::fflush(w->file) == 0) return QUORL_OK;
    // Before any block is out, the retry must begin at offset 0 so that the header is written
    // again.
    if (blocks_before == 0) start = 0;
    // The block is forgotten, so the index never names bytes that may not be in the file.
    w->index.num_blocks = blocks_before;
    w->sink.pos = start;
    w->sink.crc_on = 0;
    // file_rewound tells close to cut the file at the sink position, past which a failed write may
    // have left bytes.
    w->file_rewound = true;
    std::clearerr(w->file);
    // A start that off_t cannot hold, or a failed seek, marks the file lost, after which flush and
    // finish return QUORL_ERR_IO.
    if (start > uint64_t(INT64_MAX) || fseeko(w->file, static_cast<off_t>(start), SEEK_SET) != 0)
        w->file_lost = true;
    // A write that succeeded but whose flush failed reports QUORL_ERR_IO. Otherwise the write's
    // own status is kept.
    return st == QUORL_OK ? QUORL_ERR_IO : st;
}

// The header again, when a failure took the stream back to 0.
quorl_status_t file_header_again(quorl_writer *w) {
    // Only a file writer whose position went back to 0 rewrites the header. Every other case
    // passes straight through.
    if (!w->file || w->sink.pos != 0) return QUORL_OK;
    const quorl_status_t st = quorl_write_header(&w->sink, w->cols, w->num_cols, w->epsilon,
                                                 w->exact_mask, w->forms, &w->time);
    return file_commit(w, st, 0, w->index.num_blocks);
}

// Runs once, on the first flush, and keeps its choice for every later block. Skipped columns stay
// raw. Exact columns use the exact chooser. The others are chosen from at most 10000 of the
// pending rows at their effective epsilon.
quorl_status_t choose_codecs(quorl_writer *w) {
    const uint32_t n = w->pending;
    for (uint32_t c = 0; c < w->num_cols; ++c) {
        uint32_t codec = QUORL_CODEC_RAW;
        if ((w->skip_mask >> c) & 1) {
            // stored raw: exact already
        } else if ((w->exact_mask >> c) & 1) {
            const double *v = w->pending_values + size_t(c) * QUORL_BLOCK_ROWS;
            if (auto st = quorl_codec_choose_exact(v, n, &codec)) return st;
        } else {
            const double *v = w->pending_values + size_t(c) * QUORL_BLOCK_ROWS;
            const double eps = effective_epsilon(w, c);
            quorl_status_t st = quorl_codec_choose(v, n < 10000 ? n : 10000, eps, &codec);
            if (st != QUORL_OK) return st;
            // With quantise_unbounded set, a column with no positive epsilon that would stay raw
            // is quantised to 16 bits instead.
            if (w->quantise_unbounded && !(eps > 0) && codec == QUORL_CODEC_RAW)
                codec = QUORL_CODEC_QUANT16;
        }
        w->cols[c].codec = codec;
    }
    w->codecs_chosen = true;
    return QUORL_OK;
}

}  // namespace

// calloc zeroes every field, so the file, index, masks and time kind start empty. Pending values
// are column-major: column c begins at c × QUORL_BLOCK_ROWS. A failed allocation frees whatever
// was already allocated.
quorl_writer *quorl_writer_alloc(uint32_t num_cols) {
    if (num_cols == 0 || num_cols > QUORL_MAX_COLS) return nullptr;
    auto *w = static_cast<quorl_writer *>(quorl_calloc(1, sizeof(quorl_writer)));
    if (!w) return nullptr;
    const size_t arena = arena_size(num_cols);
    w->pending_ts = static_cast<int64_t *>(quorl_malloc(QUORL_BLOCK_ROWS * sizeof(int64_t)));
    w->pending_values =
        static_cast<double *>(quorl_malloc(size_t(num_cols) * QUORL_BLOCK_ROWS * sizeof(double)));
    w->arena.data = static_cast<uint8_t *>(quorl_malloc(arena));
    w->arena.capacity = arena;
    if (!w->pending_ts || !w->pending_values || !w->arena.data) {
        quorl_writer_free(w);
        return nullptr;
    }
    w->num_cols = num_cols;
    return w;
}

void quorl_writer_free(quorl_writer *w) {
    if (!w) return;
    quorl_free(w->pending_ts);
    quorl_free(w->pending_values);
    quorl_free(w->arena.data);
    quorl_free(w->compact_scratch);
    quorl_index_free(&w->index);
    quorl_free(w);
}

// num_cols may not exceed the count given at allocation. Names are copied zero-padded and capped
// at 63 bytes, epsilons come from opts or default to 0, and every per-file state is reset. The
// header is written last, through the new sink, with each codec byte carrying only the exact mark.
quorl_status_t quorl_writer_init(quorl_writer *w, const quorl_column_desc_t *cols,
                                 uint32_t num_cols, const quorl_opts_t *opts, quorl_write_fn write,
                                 void *ctx, uint64_t exact_mask, quorl_forms forms) {
    if (!w || !cols || !write || num_cols == 0 || num_cols > w->num_cols) return QUORL_ERR_PARAM;
    w->num_cols = num_cols;
    for (uint32_t c = 0; c < num_cols; ++c) {
        quorl_column_desc_t &d = w->cols[c];
        std::memset(d.name, 0, sizeof d.name);
        std::memcpy(d.name, cols[c].name, strnlen(cols[c].name, 63));
        d.type = cols[c].type;
        d.codec = 0;
        d.epsilon = opts ? opts->col_epsilon[c] : 0.0;
        w->col_epsilon[c] = d.epsilon;
    }
    w->epsilon = opts ? opts->epsilon : 0.0;
    w->skip_mask = opts ? opts->col_skip : 0;
    // A shift by 64 is undefined, so with 64 columns the mask is kept whole.
    w->exact_mask = num_cols < 64 ? exact_mask & ((uint64_t(1) << num_cols) - 1) : exact_mask;
    w->codecs_chosen = false;
    w->pending = 0;
    w->arena.used = 0;
    w->index.num_blocks = 0;
    w->sink = quorl_io_t{};
    w->sink.write = write;
    w->sink.ctx = ctx;
    w->file_rewound = false;
    w->file_lost = false;
    w->compact_file = forms != quorl_forms::plain;
    w->forms = forms;
    w->index_crc = w->compact_file;
    return quorl_write_header(&w->sink, w->cols, num_cols, w->epsilon, w->exact_mask, forms,
                              &w->time);
}

// The column masks are trimmed to the writer's columns. The compact scratch is allocated once
// while compact coding is on and freed when it is off; flush picks the compact encoder only when
// that scratch exists.
quorl_status_t quorl_writer_set_coding(quorl_writer *w, const quorl_writer_ext_t &ext) {
    const uint64_t cols = w->num_cols < 64 ? (uint64_t(1) << w->num_cols) - 1 : ~uint64_t(0);
    w->no_residual_mask = ext.no_residual_mask & cols;
    w->quantise_unbounded = ext.quantise_unbounded != 0;
    if (ext.compact && !w->compact_scratch) {
        w->compact_scratch =
            static_cast<uint8_t *>(quorl_malloc(quorl_compact_scratch_size(QUORL_BLOCK_ROWS)));
        if (!w->compact_scratch) return QUORL_ERR_MEMORY;
    } else if (!ext.compact) {
        quorl_free(w->compact_scratch);
        w->compact_scratch = nullptr;
    }
    return QUORL_OK;
}

// Nothing pending means nothing to do. The steps run in order: choose codecs, build the timestamp
// section, encode each column into the arena, rewrite the header if needed, write the block, then
// commit it to the file. pending is cleared only on success, so after a failure the rows stay and
// a later flush retries them.
quorl_status_t quorl_writer_flush(quorl_writer *w) {
    const uint32_t n = w->pending;
    if (n == 0) return QUORL_OK;
    if (w->file_lost) return QUORL_ERR_IO;
    if (w->index.num_blocks >= QUORL_MAX_BLOCKS) return QUORL_ERR_MEMORY;
    // Each reservation of the previous block is given back, because every block's section and
    // payloads are rebuilt here.
    w->arena.used = 0;
    if (!w->codecs_chosen) {
        quorl_status_t st = choose_codecs(w);
        if (st != QUORL_OK) return st;
    }
    quorl_pending_block_t b;
    b.ts_first = w->pending_ts[0];
    b.ts_last = w->pending_ts[n - 1];
    b.rows = n;
    b.num_cols = w->num_cols;
    b.compact = w->compact_file;
    b.coded = w->forms == quorl_forms::coded;
    quorl_status_t st = quorl_ts_section_build(w->pending_ts, n, &w->arena, &b.ts_section,
                                               &b.ts_section_len, w->compact_file);
    if (st != QUORL_OK) return st;
    for (uint32_t c = 0; c < w->num_cols; ++c) {
        const double *v = w->pending_values + size_t(c) * QUORL_BLOCK_ROWS;
        quorl_column_out_t out{};
        const bool exact = (w->exact_mask >> c) & 1;
        // The compact encoder handles every column it has scratch for except skipped ones. Its
        // codec comes from its own output rather than from the codec chosen earlier.
        if (w->compact_scratch && !((w->skip_mask >> c) & 1))
            st = quorl_column_encode_compact(
                v, n, effective_epsilon(w, c), exact, w->compact_scratch,
                quorl_compact_scratch_size(QUORL_BLOCK_ROWS), &w->arena, &out, w->compact_file,
                w->forms == quorl_forms::coded);
        else
            st = quorl_column_encode(v, n, w->cols[c].codec, effective_epsilon(w, c), &w->arena,
                                     &out, exact, !((w->no_residual_mask >> c) & 1));
        if (st != QUORL_OK) return st;
        quorl_pending_column_t &pc = b.cols[c];
        pc.codec = out.codec;
        pc.payload = out.payload;
        pc.payload_len = out.payload_len;
        pc.aux = out.aux;
        pc.aux_len = out.aux_len;
        pc.stats = quorl_block_stats(v, n);
        pc.stats.segments = out.segments;
    }
    // After a failure that rewound to 0, the header goes out again before the block, at the
    // position the block's start is then taken from.
    if (auto hs = file_header_again(w)) return hs;
    const uint64_t start = w->sink.pos;
    const uint32_t blocks_before = w->index.num_blocks;
    st = quorl_write_block(&w->sink, &w->index, w->num_cols, &b);
    if (w->file) st = file_commit(w, st, start, blocks_before);
    if (st != QUORL_OK) return st;
    w->pending = 0;
    return QUORL_OK;
}

// Flushes the last rows, then writes the index and trailer even when that flush failed, so the
// file still ends with an index of the blocks already written. The flush error, if any, is what
// gets returned.
quorl_status_t quorl_writer_finish(quorl_writer *w) {
    quorl_status_t flush = quorl_writer_flush(w);
    if (w->file_lost) return QUORL_ERR_IO;
    quorl_status_t st = file_header_again(w);
    if (st == QUORL_OK) st = quorl_write_index(&w->sink, &w->index, w->num_cols, w->index_crc);
    return flush != QUORL_OK ? flush : st;
}

// ---- public interface -----------------------------------------------------------

quorl_writer *quorl_writer_create(const char *path, const char *const *col_names,
                                  const quorl_coltype_t *col_types, size_t num_cols,
                                  const quorl_opts_t *opts, const quorl_writer_ext_t &ext) {
    quorl_writer *w = quorl_writer_alloc(static_cast<uint32_t>(num_cols));
    if (w && quorl_writer_set_coding(w, ext) != QUORL_OK) {
        quorl_writer_free(w);
        w = nullptr;
    }
    if (!w) {
        quorl_error_status(QUORL_ERR_MEMORY, "open writer", path);
        return nullptr;
    }
    quorl_column_desc_t cols[QUORL_MAX_COLS] = {};
    for (size_t c = 0; c < num_cols; ++c) {
        std::memcpy(cols[c].name, col_names[c], strnlen(col_names[c], 63));
        cols[c].type = static_cast<uint32_t>(col_types[c]);
    }
    // Plain files keep the layout's bytes: only the compact header has room for time.
    if (ext.compact == QUORL_COMPACT_FILE)
        quorl_time_kind_of(ext.time_unit, ext.time_zone, &w->time);
    // With "x", fopen fails when the file already exists, so exclusive mode does not overwrite an
    // existing file.
    w->file = std::fopen(path, ext.mode == QUORL_MODE_EXCLUSIVE ? "wbx" : "wb");
    if (!w->file) {
        quorl_error_os("create", path, errno);
        quorl_writer_free(w);
        return nullptr;
    }
    // A compact file is always written in the coded form. Every other file is written plain.
    if (auto st = quorl_writer_init(
            w, cols, static_cast<uint32_t>(num_cols), opts, quorl_file_write, w->file,
            ext.exact_mask,
            ext.compact == QUORL_COMPACT_FILE ? quorl_forms::coded : quorl_forms::plain)) {
        quorl_error_status(st, "write header of", path);
        std::fclose(w->file);
        quorl_writer_free(w);
        return nullptr;
    }
    return w;
}

namespace {
// A full block is flushed only when one more row arrives, so the last block stays pending until
// close. If that flush fails, the row is not added.
quorl_status_t add_row(quorl_writer *w, int64_t ts, const double *values) {
    if (w->pending == QUORL_BLOCK_ROWS) {
        quorl_status_t st = quorl_writer_flush(w);
        if (st != QUORL_OK) return st;
    }
    const uint32_t i = w->pending;
    w->pending_ts[i] = ts;
    double *col = w->pending_values + i;
    for (uint32_t c = 0; c < w->num_cols; ++c) col[size_t(c) * QUORL_BLOCK_ROWS] = values[c];
    w->pending = i + 1;
    return QUORL_OK;
}
}  // namespace

extern "C" quorl_status_t quorl_writer_add_row(quorl_writer_t w, int64_t ts, const double *values,
                                               size_t num_values) {
    QUORL_API_ENTRY;
    if (!w || !values || num_values != w->num_cols)
        return quorl_error_status(QUORL_ERR_PARAM, "add row",
                                  "(missing writer or values, or a "
                                  "value count other than the columns)");
    return quorl_error_status(add_row(w, ts, values), "write block", nullptr);
}

// values is row-major, with row i at i × num_values. rows_added counts the rows stored before the
// first failure, and the failing row is not among them.
extern "C" quorl_status_t quorl_writer_add_rows(quorl_writer_t w, const int64_t *ts,
                                                const double *values, size_t num_rows,
                                                size_t num_values, size_t *rows_added) {
    QUORL_API_ENTRY;
    if (!w || !ts || !values || num_values != w->num_cols)
        return quorl_error_status(QUORL_ERR_PARAM, "add rows",
                                  "(missing writer, timestamps or "
                                  "values, or a value count other "
                                  "than the columns)");
    size_t i = 0;
    quorl_status_t st = QUORL_OK;
    for (; i < num_rows; ++i) {
        st = add_row(w, ts[i], values + i * num_values);
        if (st != QUORL_OK) break;
    }
    if (rows_added) *rows_added = i;
    return quorl_error_status(st, "write block", nullptr);
}

extern "C" quorl_status_t quorl_writer_close(quorl_writer_t w) {
    QUORL_API_ENTRY;
    if (!w) return quorl_error_status(QUORL_ERR_PARAM, "close writer", nullptr);
    // A file opened for appending that got no row stays as it was.
    if (w->appending && w->pending == 0 && w->index.num_blocks == w->blocks_at_open) {
        const bool closed = std::fclose(w->file) == 0;
        quorl_writer_free(w);
        return closed ? QUORL_OK : QUORL_ERR_IO;
    }
    quorl_status_t st = quorl_writer_finish(w);
    // After a failed write the file may go on past the trailer with what that
    // write left there: the trailer must be its last bytes.
    if (w->file && w->file_rewound && !w->file_lost) {
        // The file counts as cut when its length already equals the sink position, or when
        // ftruncate brings it there after the flush.
        const bool cut = std::fflush(w->file) == 0 &&
                         (quorl_file_length(w->file) == w->sink.pos ||
                          (fileno(w->file) >= 0 &&
                           ftruncate(fileno(w->file), static_cast<off_t>(w->sink.pos)) == 0));
        if (!cut && st == QUORL_OK) st = QUORL_ERR_IO;
    }
    // A failed fclose loses buffered bytes: the file is not what was written.
    if (w->file && std::fclose(w->file) != 0 && st == QUORL_OK) st = QUORL_ERR_IO;
    quorl_writer_free(w);
    return quorl_error_status(st, "close writer", nullptr);
}

// Copies at most the smaller of the caller's size and this struct's size, so fields a shorter
// caller struct lacks stay zero. size is then set to this struct's size, and a null ext gives all
// zeros.
quorl_writer_ext_t quorl_writer_ext_read(const quorl_writer_ext_t *ext) {
    quorl_writer_ext_t out{};
    if (ext) {
        size_t n = ext->size < sizeof out ? ext->size : sizeof out;
        std::memcpy(&out, ext, n);
    }
    out.size = sizeof out;
    return out;
}
