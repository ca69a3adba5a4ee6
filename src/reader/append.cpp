// quorl_writer_open and quorl_writer_open_ext: a new file through the writer,
// or an existing one continued. Continuing takes the parse, so both opens
// live here, above the writer. Appending parses the file, checks that its
// columns and options are the caller's, and sets a writer up after its last
// block: new blocks go where the old index was, and close writes the index of
// old and new blocks and cuts the file after the trailer. Codecs are chosen
// again at the first appended block, from its rows.
#include <cerrno>
#include <cstring>
#include <memory>

#include "reader/reader.h"

namespace {

// Discards the header that quorl_writer_init writes: the file has one.
quorl_status_t discard(const void *, uint64_t, void *) { return QUORL_OK; }

// A column type's name, for messages.
const char *type_name(uint32_t type) {
    static const char *const names[] = {"float64", "float32", "int64", "int32"};
    return type < sizeof names / sizeof *names ? names[type] : "unknown";
}

// Whether the file's columns and options are the ones given; when not, the
// error names the first that differs, with the file's value and the given one.
bool options_match(const quorl_file_index_t &f, const char *path, const char *const *col_names,
                   const quorl_coltype_t *col_types, size_t num_cols, const quorl_opts_t *opts,
                   uint64_t exact_mask) {
    if (f.num_cols != num_cols) {
        quorl_error_fail(
            QUORL_ERR_PARAM,
            "open %s for appending: invalid parameter (column count differs: the file has "
            "%u, %zu given)",
            path, unsigned(f.num_cols), num_cols);
        return false;
    }
    const double epsilon = opts ? opts->epsilon : 0.0;
    if (!same_bits(f.epsilon, epsilon)) {
        quorl_error_fail(QUORL_ERR_PARAM,
                         "open %s for appending: invalid parameter (epsilon differs: the file has "
                         "%.17g, %.17g given)",
                         path, f.epsilon, epsilon);
        return false;
    }
    for (uint32_t c = 0; c < f.num_cols; ++c) {
        const char *name = f.columns[c].name;
        if (std::strncmp(name, col_names[c], 63) != 0 || strnlen(col_names[c], 64) > 63) {
            quorl_error_fail(QUORL_ERR_PARAM,
                             "open %s for appending: invalid parameter (name of column %u "
                             "differs: the file has '%.63s', '%.63s' given)",
                             path, unsigned(c + 1), name, col_names[c]);
            return false;
        }
        if (f.columns[c].type != uint32_t(col_types[c])) {
            quorl_error_fail(QUORL_ERR_PARAM,
                             "open %s for appending: invalid parameter (type of column '%.63s' "
                             "differs: the file has %s, %s given)",
                             path, name, type_name(f.columns[c].type),
                             type_name(uint32_t(col_types[c])));
            return false;
        }
        const double col_epsilon = opts ? opts->col_epsilon[c] : 0.0;
        if (!same_bits(f.columns[c].epsilon, col_epsilon)) {
            quorl_error_fail(QUORL_ERR_PARAM,
                             "open %s for appending: invalid parameter (epsilon of column "
                             "'%.63s' differs: the file has %.17g, %.17g given)",
                             path, name, f.columns[c].epsilon, col_epsilon);
            return false;
        }
        const bool exact = f.columns[c].codec == QUORL_DESC_EXACT;
        if (exact != bool((exact_mask >> c) & 1)) {
            quorl_error_fail(QUORL_ERR_PARAM,
                             "open %s for appending: invalid parameter (column '%.63s' differs: "
                             "%s in the file, %s given)",
                             path, name, exact ? "exact" : "lossy", exact ? "lossy" : "exact");
            return false;
        }
    }
    return true;
}

quorl_writer *open_append(const char *path, const char *const *col_names,
                          const quorl_coltype_t *col_types, size_t num_cols,
                          const quorl_opts_t *opts, const quorl_writer_ext_t &ext) {
    const uint64_t exact_mask = ext.exact_mask;
    quorl_file_ptr fp(std::fopen(path, "r+b"));
    if (!fp) {
        quorl_error_os("open for appending", path, errno);
        return nullptr;
    }
    std::unique_ptr<quorl_file_index_t, quorl_file_index_deleter> f(
        static_cast<quorl_file_index_t *>(quorl_calloc(1, sizeof(quorl_file_index_t))));
    if (!f) {
        quorl_error_fail(QUORL_ERR_MEMORY, "open %s for appending: out of memory", path);
        return nullptr;
    }
    const uint64_t length = quorl_file_length(fp.get());
    if (auto st = quorl_parse_file(f.get(), quorl_file_read, quorl_file_seek, fp.get(), length)) {
        quorl_error_fail(st,
                         "open %s for appending: %s (a file whose writer died is mended by "
                         "quorl_recover)",
                         path, quorl_status_str(st));
        return nullptr;
    }
    if (f->version != QUORL_VERSION) {
        quorl_error_fail(QUORL_ERR_VERSION,
                         "open %s for appending: version %u files are read, not appended to", path,
                         unsigned(f->version));
        return nullptr;
    }
    if (!options_match(*f, path, col_names, col_types, num_cols, opts, exact_mask)) return nullptr;
    // A compact file's blocks cannot go into a plain file, nor the other way.
    if (f->compact != (ext.compact == QUORL_COMPACT_FILE)) {
        quorl_error_fail(QUORL_ERR_PARAM, "open %s for appending: invalid parameter (%s)", path,
                         f->compact ? "it is in the compact file format; append in that format"
                                    : "it is not in the compact file format; append without it");
        return nullptr;
    }
    if (f->num_blocks >= QUORL_MAX_BLOCKS) {
        quorl_error_fail(QUORL_ERR_PARAM,
                         "open %s for appending: it holds 512 blocks, the most a file takes; "
                         "write a dataset to go on",
                         path);
        return nullptr;
    }
    quorl_writer *w = quorl_writer_alloc(f->num_cols);
    if (!w) {
        quorl_error_fail(QUORL_ERR_MEMORY, "open %s for appending: out of memory", path);
        return nullptr;
    }
    struct writer_guard {
        quorl_writer *w;
        ~writer_guard() { quorl_writer_free(w); }
    } hold{w};
    // The file's own forms: a compact file of the first layout stays one.
    if (quorl_writer_init(w, f->columns, f->num_cols, opts, discard, nullptr, exact_mask,
                          quorl_file_forms(f.get())) != QUORL_OK ||
        quorl_index_reserve(&w->index, f->num_cols, f->num_blocks + 1) != QUORL_OK) {
        quorl_error_fail(QUORL_ERR_MEMORY, "open %s for appending: out of memory", path);
        return nullptr;
    }
    if (f->num_blocks) {
        std::memcpy(w->index.refs, f->refs, sizeof(quorl_block_ref_t) * f->num_blocks);
        std::memcpy(w->index.stats.data, f->stats.data,
                    sizeof(quorl_block_stats_t) * f->num_blocks * f->num_cols);
    }
    w->index.num_blocks = f->num_blocks;
    w->index_crc = f->index_crc;  // a compact file written before the flag keeps its layout
    w->time = f->time;            // its header, should it be written again
    if (quorl_writer_set_coding(w, ext) != QUORL_OK) {
        quorl_error_fail(QUORL_ERR_MEMORY, "open %s for appending: out of memory", path);
        return nullptr;
    }
    // New blocks start where the index was, which the parse took from the
    // trailer and checked to lie inside the file.
    const uint64_t at = f->index_offset;
    if (quorl_file_seek(at, 0, fp.get()) != QUORL_OK) {
        quorl_error_os("open for appending", path, errno);
        return nullptr;
    }
    quorl_io_file_sink(&w->sink, fp.get());
    w->sink.pos = at;
    w->file = fp.release();
    w->file_rewound = true;  // close cuts the file after its new trailer
    w->appending = true;
    w->blocks_at_open = w->index.num_blocks;
    hold.w = nullptr;
    return w;
}

}  // namespace

extern "C" quorl_writer_t quorl_writer_open_ext(const char *path, const char *const *col_names,
                                                const quorl_coltype_t *col_types, size_t num_cols,
                                                const quorl_opts_t *opts,
                                                const quorl_writer_ext_t *ext_in) {
    QUORL_API_ENTRY;
    const quorl_writer_ext_t ext = quorl_writer_ext_read(ext_in);
    quorl_time_kind_t time;
    bool ok = path && col_names && col_types && num_cols >= 1 && num_cols <= QUORL_MAX_COLS &&
              ext.mode <= QUORL_MODE_APPEND && ext.compact <= QUORL_COMPACT_FILE &&
              ext.quantise_unbounded <= 1 &&
              quorl_time_kind_of(ext.time_unit, ext.time_zone, &time);
    for (size_t c = 0; ok && c < num_cols; ++c) ok = col_names[c] != nullptr;
    if (!ok) {
        quorl_error_fail(QUORL_ERR_PARAM, "open writer: invalid parameter");
        return nullptr;
    }
    if (ext.mode == QUORL_MODE_APPEND)
        return open_append(path, col_names, col_types, num_cols, opts, ext);
    return quorl_writer_create(path, col_names, col_types, num_cols, opts, ext);
}

extern "C" quorl_writer_t quorl_writer_open(const char *path, const char *const *col_names,
                                            const quorl_coltype_t *col_types, size_t num_cols,
                                            const quorl_opts_t *opts) {
    QUORL_API_ENTRY;
    return quorl_writer_open_ext(path, col_names, col_types, num_cols, opts, nullptr);
}
