// Small real file images for the seed corpus and the sweep tests: written by
// the ordinary writer into a memory sink, spliced into files of several
// blocks (each block keeps the codecs its own writer chose), and rewritten in
// the version-1 and version-2 layouts (no column epsilon in the descriptors).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/format.h"
#include "io/io.h"

namespace images {

using bytes = std::vector<uint8_t>;

// A column: its name, its effective epsilon (0: none), skipped or not, and
// its value at row i.
struct column {
    std::string name;
    double epsilon;
    bool skip;
    double (*value)(uint32_t i);
};

// The image the writer produces for these columns over `rows` rows with
// timestamps t0, t0 + step, ... (each moved by 0..2 with `jitter`); empty
// when any step fails. `compact` is the writer's quorl_compact_t: each block
// its smallest encoding, model blocks without their residual stream, and with
// QUORL_COMPACT_FILE the compact file format.
inline bytes write(const std::vector<column> &cols, uint32_t rows, int64_t t0, int64_t step,
                   uint32_t compact = QUORL_COMPACT_OFF, bool jitter = false,
                   const quorl_time_kind_t *time = nullptr) {
    const uint32_t n = static_cast<uint32_t>(cols.size());
    quorl_writer *w = quorl_writer_alloc(n);
    if (!w) return {};
    if (time) w->time = *time;  // a compact header's time record
    quorl_column_desc_t desc[QUORL_MAX_COLS] = {};
    quorl_opts_t opts{};
    for (uint32_t c = 0; c < n; ++c) {
        std::snprintf(desc[c].name, sizeof desc[c].name, "%s", cols[c].name.c_str());
        opts.col_epsilon[c] = cols[c].epsilon;
        if (cols[c].skip) opts.col_skip |= uint64_t(1) << c;
    }
    bytes image(size_t(rows) * (16 * n + 16) + (1 << 16));
    quorl_membuf_t mb{image.data(), image.size(), 0, 0};
    bool ok = quorl_writer_init(w, desc, n, &opts, quorl_mem_write, &mb, 0,
                                compact == QUORL_COMPACT_FILE ? quorl_forms::coded
                                                              : quorl_forms::plain) == QUORL_OK;
    quorl_writer_ext_t ext{};
    ext.size = sizeof ext;
    ext.compact = compact;
    ok = ok && quorl_writer_set_coding(w, ext) == QUORL_OK;
    std::vector<double> row(n);
    for (uint32_t i = 0; i < rows && ok; ++i) {
        for (uint32_t c = 0; c < n; ++c) row[c] = cols[c].value(i);
        const int64_t t = t0 + int64_t(i) * step + (jitter ? int64_t(i * 7 % 3) : 0);
        ok = quorl_writer_add_row(w, t, row.data(), n) == QUORL_OK;
    }
    ok = ok && quorl_writer_finish(w) == QUORL_OK;
    quorl_writer_free(w);
    if (!ok) return {};
    image.resize(mb.length);
    return image;
}

// Where the parts of a version-3 image lie.
struct layout {
    uint32_t num_cols = 0;
    size_t header_end = 0;  // first byte after the descriptors
    uint64_t index_at = 0;  // the trailer's offset
    size_t entry = 0;       // bytes of one index entry
    size_t num_blocks = 0;
};

inline layout layout_of(const bytes &img, uint16_t version = QUORL_VERSION) {
    layout l;
    l.num_cols = load_u16_le(img.data() + 8);
    size_t at = QUORL_HEADER_FIXED;
    for (uint32_t c = 0; c < l.num_cols; ++c) at += 1 + img[at] + 2 + (version >= 3 ? 8 : 0);
    if ((img[6] == QUORL_VERSION_COMPACT || img[6] == QUORL_VERSION_COMPACT_CODED) &&
        (load_u32_le(img.data() + 10) & QUORL_FLAG_TIME))
        at += 2 + size_t(img[at + 1]);  // the time record
    l.header_end = at;
    l.index_at = load_u64_le(img.data() + img.size() - 8);
    l.entry = QUORL_REF_SIZE + QUORL_STATS_SIZE * size_t(l.num_cols);
    l.num_blocks = (img.size() - 8 - l.index_at) / l.entry;
    return l;
}

// Block j's index entry: offset and size.
inline uint64_t block_offset(const bytes &img, const layout &l, size_t j) {
    return load_u64_le(img.data() + l.index_at + j * l.entry);
}
inline uint32_t block_size(const bytes &img, const layout &l, size_t j) {
    return load_u32_le(img.data() + l.index_at + j * l.entry + 8);
}

// One file holding the blocks of several version-3 images of the same
// columns, in order, under the first image's header.
inline bytes splice(const std::vector<bytes> &parts) {
    const layout first = layout_of(parts[0]);
    bytes out(parts[0].begin(), parts[0].begin() + long(first.header_end));
    bytes index;
    for (const bytes &p : parts) {
        const layout l = layout_of(p);
        for (size_t j = 0; j < l.num_blocks; ++j) {
            const uint64_t off = block_offset(p, l, j);
            const uint32_t size = block_size(p, l, j);
            const size_t e = index.size();
            index.insert(index.end(), p.begin() + long(l.index_at + j * l.entry),
                         p.begin() + long(l.index_at + (j + 1) * l.entry));
            store_u64_le(index.data() + e, out.size());
            out.insert(out.end(), p.begin() + long(off), p.begin() + long(off + size));
        }
    }
    const uint64_t index_at = out.size();
    out.insert(out.end(), index.begin(), index.end());
    if ((out[6] == QUORL_VERSION_COMPACT || out[6] == QUORL_VERSION_COMPACT_CODED) &&
        (load_u32_le(out.data() + 10) & QUORL_FLAG_INDEX_CRC)) {
        uint8_t crc[4];
        store_u32_le(crc, quorl_crc32c_update(0, index.data(), index.size()));
        out.insert(out.end(), crc, crc + 4);
    }
    uint8_t trailer[8];
    store_u64_le(trailer, index_at);
    out.insert(out.end(), trailer, trailer + 8);
    return out;
}

// The same file in the layout of version 1 or 2: descriptors without their
// column epsilon, every offset moved back accordingly.
inline bytes downgrade(const bytes &img, uint8_t version) {
    const layout l = layout_of(img);
    bytes out(img.begin(), img.begin() + QUORL_HEADER_FIXED);
    out[6] = version;
    size_t at = QUORL_HEADER_FIXED;
    for (uint32_t c = 0; c < l.num_cols; ++c) {
        const size_t len = 1 + img[at] + 2;
        out.insert(out.end(), img.begin() + long(at), img.begin() + long(at + len));
        at += len + 8;
    }
    const uint64_t shift = 8 * uint64_t(l.num_cols);
    out.insert(out.end(), img.begin() + long(l.header_end), img.end());
    const uint64_t index_at = l.index_at - shift;
    for (size_t j = 0; j < l.num_blocks; ++j) {
        uint8_t *e = out.data() + index_at + j * l.entry;
        store_u64_le(e, load_u64_le(e) - shift);
    }
    store_u64_le(out.data() + out.size() - 8, index_at);
    return out;
}

// ---- the standard small images ----------------------------------------------

inline double ramp(uint32_t i) { return 0.5 * i + 3.0; }
inline double curve(uint32_t i) {
    const double t = i / 40.0 - 1.0;
    return 4.0 * t * t * t - 3.0 * t;
}
inline double few(uint32_t i) { return double((i / 7) % 3) - 1.0; }
inline double cents(uint32_t i) { return double((i * 7919) % 10007) / 100.0; }
inline double noise(uint32_t i) { return double((i * 2654435761u) % 100000) * 0.00000999; }
inline double mixed(uint32_t i) { return i % 13 == 0 ? NAN : noise(i); }

// Four columns whose codecs differ from block to block: each block is its own
// writer's first block, so each chooses anew from different shapes.
inline bytes mixed_blocks() {
    const std::vector<column> a = {{"u", 0, false, ramp},
                                   {"v", 0, false, few},
                                   {"w", 0.01, false, noise},
                                   {"x", 0, true, cents}};
    const std::vector<column> b = {{"u", 0, false, few},
                                   {"v", 0, false, cents},
                                   {"w", 0.0001, false, noise},
                                   {"x", 0, false, curve}};
    const std::vector<column> c = {{"u", 0, false, cents},
                                   {"v", 0.5, false, ramp},
                                   {"w", 0, false, mixed},
                                   {"x", 0, false, few}};
    return splice({write(a, 70, 1000, 10), write(b, 80, 1700, 10), write(c, 66, 2500, 5)});
}

// The columns of mixed_blocks in compact mode (a quorl_compact_t): model
// blocks without residual streams and quantised blocks among the exact ones.
// In the compact file format the second part's timestamps are jittered, so
// that its block holds packed deltas where the first holds a regular run.
inline bytes compact_blocks(uint32_t mode = QUORL_COMPACT_PORTABLE) {
    const std::vector<column> a = {{"u", 0.01, false, ramp},
                                   {"v", 0, false, few},
                                   {"w", 0.01, false, noise},
                                   {"x", 0.001, false, curve}};
    const std::vector<column> b = {{"u", 0.01, false, few},
                                   {"v", 0, false, cents},
                                   {"w", 0.0001, false, noise},
                                   {"x", 0.001, false, mixed}};
    return splice(
        {write(a, 70, 1000, 10, mode), write(b, 80, 1700, 10, mode, mode == QUORL_COMPACT_FILE)});
}

// A compact file whose header records its time: nanoseconds shown in a zone.
inline bytes timed_compact() {
    quorl_time_kind_t t;
    if (!quorl_time_kind_of(5, "Europe/Paris", &t)) return {};
    return write({{"u", 0.01, false, ramp}, {"v", 0, false, few}}, 90, 1000, 10, QUORL_COMPACT_FILE,
                 false, &t);
}

inline bytes one_block() {
    return write({{"temp", 0.01, false, ramp}, {"state", 0, false, few}}, 100, 1, 3);
}

inline bytes empty_file() { return write({{"a", 0, false, ramp}, {"b", 0, false, few}}, 0, 0, 1); }

}  // namespace images
