// The codec registry: one entry per block codec, saying what the codec is
// (its number, its name, whether it keeps values bit for bit) and answering
// what queries, recovery, inspect and the command ask of a block column
// stored with it. The entries are defined beside their codecs and listed
// once (registry.cpp); nothing outside the codec layer switches on codec
// numbers.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec.h"
#include "codec/figures.h"

// What anyone may ask of one block column, answered by the column's codec:
// one entry per block codec, defined in the codec's own file and listed once
// in registry.cpp, found with quorl_codec_ops. Queries call the
// table once per block (or per window), never per value, and know nothing of
// a codec beyond what an entry offers.
//
// An operation left null is not answered that way, and the query falls back:
//   - a whole-block operation left null: the block is read like a window;
//   - a window operation left null: the window's row values are read, by
//     `eval` for a model codec, else by `decode` (quorl_query_rows);
//   - a codec with neither `eval` nor `decode` gives no value (NaN in the row
//     queries), like a codec the table does not know.
// A false return means the block contributes nothing (a malformed payload).
//
// A codec whose payload opens with the statistics header and is otherwise
// read by decoding is one entry made by quorl_header_codec from its decode
// function: the header answers the whole-block questions, decoding the rest.
//
// Adding a codec: its file defines `const quorl_codec_ops_t
// quorl_codec_entry_<name>` (the entry's functions beside its encoder and
// decoder), and registry.cpp's list gains one line naming it, at the place
// where the compact search is to try it.

// Where a row sits within a Chebyshev segment: j * (2 / (L - 1)) - 1 (scan
// and the aggregates) or 2j / (L - 1) - 1 (value-at and downsample).
enum class quorl_row_pos {
    scaled,
    ratio
};

// Segments a model payload's row lookup considers (downsample); the lookup
// takes QUORL_SAMPLE_SEGMENTS + 1 entries of scratch.
constexpr uint32_t QUORL_SAMPLE_SEGMENTS = 8192;

// ---- writing a block column
// What a codec's plain encoder is given: the block's values and what the
// column asks of them.
struct quorl_encode_in_t {
    const double *v;
    uint32_t n;      // 1 .. QUORL_BLOCK_ROWS
    double eps;      // the column's bound (<= 0: none given)
    bool exact;      // every value's bits are kept
    bool residuals;  // a model block keeps its residual stream
};

// One block in the compact search, as each candidate sees it. The search
// fills the facts; candidates read them, and may leave a note for the ones
// tried after them.
struct quorl_compact_block_t {
    const double *v;
    uint32_t n;
    bool exact;          // a bit-exact column
    bool packed;         // the compact file format: the packed forms may be written
    bool coded;          // its coded layout: codecs 13 to 15 may be written too
    bool dictionary;     // a dictionary may hold the block (not both zeros in an exact column)
    bool finite;         // every value is finite
    bool exact_decimal;  // decimal forms under the exact test
    double tol;          // the bound a lossy candidate keeps
    quorl_value_stats_t stats;
    // Spans of the values and of their row-to-row differences (NaN: a value
    // is not finite), known in the compact file format only.
    double span, dspan;
    size_t best;  // payload bytes of the smallest candidate so far (0: none yet)
    // Notes: the packed dictionary's shape, and whether packed quantisation
    // codes could be written (whether or not they won).
    quorl_dict_shape_t dict_shape;
    bool packed_codes;
    // The block's decimal integers under the test `exact_decimal` names,
    // found once by the first decimal candidate for the others
    // (quorl_compact_decimal): decimal_scale is -2 until then, -1 when the
    // block is not decimal, else its scale, with the n integers in `ints`
    // (room the search gives). `decimal_zeros`: an exact column's -0.0 rows
    // were taken as +0.0 (integer 0), which only codec 13 can list.
    int64_t *ints;
    int decimal_scale;
    bool decimal_zeros;
    // Whether a candidate of at least `least` bytes could still win.
    bool could_beat(size_t least) const { return best == 0 || least < best; }
    // The room worth giving a candidate in an area of `cap` bytes: less than
    // the best so far (an encoder may refuse early when it will not fit).
    size_t room(size_t cap) const { return best != 0 && best - 1 < cap ? best - 1 : cap; }
};

// The block's decimal note (above), found on first use; the scale or -1.
int quorl_compact_decimal(quorl_compact_block_t &b);

// A candidate encoding written to a scratch area.
struct quorl_candidate_t {
    uint8_t codec;
    size_t len;  // payload bytes; 0 when the codec did not try or refused
    uint32_t segments;
};

struct quorl_codec_ops_t {
    uint8_t codec = 0;
    const char *name = nullptr;  // what quorl_codec_name says of it
    bool lossless = false;       // values read back as written: value-at reports no error
    // ... only in a column stored bit-exactly: elsewhere the block passed the
    // tolerant decimal test, and its values are within the column's bound.
    bool exact_only = false;
    // The payload opens with the statistics header of the values written.
    bool stats_header = false;
    // Bytes of one model segment record (0: the codec stores rows), and the
    // bytes a stored row takes as inspect estimates a column's size.
    uint32_t segment_size = 0;
    uint32_t row_bytes = 0;

    // ---- writing
    // Plain files: the block encoded with this codec, the column's chosen
    // one, into the arena; out->payload stays null when the codec cannot keep
    // this block, which is then stored raw. Absent: every block is stored raw.
    quorl_status_t (*encode)(const quorl_encode_in_t &in, quorl_arena_t *arena,
                             quorl_column_out_t *out) = nullptr;
    // The most arena `encode` takes for n rows, the raw fallback included.
    size_t (*arena_bytes)(uint32_t n) = nullptr;
    // Compact files: this codec's candidate for the block, written to `area`
    // (cap bytes); c->len stays 0 when the codec does not try the block or
    // refuses it. Candidates are tried in the list's order; the smallest
    // wins, the earlier on equal sizes. Absent: never a candidate.
    quorl_status_t (*compact)(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                              quorl_candidate_t *c) = nullptr;
    // The scratch area a candidate may need for n rows: each area is the
    // largest any entry names.
    size_t (*compact_area)(uint32_t n) = nullptr;

    // ---- row values
    // Every row of the block into out (rows <= QUORL_BLOCK_ROWS); false when
    // the payload does not decode.
    quorl_decode_fn decode = nullptr;
    // Rows [0, m) of the block (1 <= m <= rows) into out, the decoding
    // stopped after row m - 1, for a codec whose rows decode in order from
    // the first; false when what it read does not decode. Absent: `decode`
    // reads every row.
    bool (*decode_prefix)(bytes_view payload, uint32_t rows, uint32_t m, double *out,
                          bool exact) = nullptr;
    // A model's every row (scaled positions) and its number of segments;
    // false unless its whole records cover exactly `rows` rows and nothing
    // is left over.
    bool (*model_decode)(bytes_view payload, uint32_t rows, double *out,
                         uint32_t *segments) = nullptr;
    // The model at rows first .. first + m - 1 (m >= 1), one every `stride`
    // entries of out; returns the rows reached (segments that end early leave
    // the rest unwritten).
    uint32_t (*eval)(bytes_view payload, uint32_t first, uint32_t m, double *out, uint32_t stride,
                     quorl_row_pos pos) = nullptr;
    // The model at rows[0..n), each from the segment holding it (the last
    // segment past the end), ratio positions; false, nothing written, when
    // the payload holds no segment.
    bool (*sample)(bytes_view payload, const uint32_t *rows, uint32_t n, double *out,
                   uint32_t *scratch) = nullptr;

    // ---- the whole block, from what the codec keeps
    // Sum and rows to add as one term.
    bool (*whole_sum)(bytes_view payload, double *sum, uint64_t *rows) = nullptr;
    // The block's minimum or maximum; a sampled one is widened by `bound`.
    bool (*whole_extreme)(bytes_view payload, bool minimum, double bound, double *out) = nullptr;
    bool (*whole_moments)(bytes_view payload, quorl_moments_t *m) = nullptr;
    // Everything at once, when the codec's figures cover exactly `rows` rows.
    bool (*whole_summary)(bytes_view payload, uint32_t rows, bool variance,
                          quorl_summary_t *s) = nullptr;

    // ---- the rows of a window (not empty), in closed form or from the model
    // Adds one term per model segment to *sum, and their rows to *rows.
    void (*window_sum)(bytes_view payload, const quorl_rows_t &w, quorl_kahan_t *sum,
                       uint64_t *rows) = nullptr;
    void (*window_extreme)(bytes_view payload, const quorl_rows_t &w, quorl_extreme_t *e) = nullptr;
    void (*window_moments)(bytes_view payload, const quorl_rows_t &w, quorl_moments_t *m) = nullptr;
    // The rows satisfying `cmp` against t: their plain sum and count added.
    void (*window_where)(bytes_view payload, const quorl_rows_t &w, double t, quorl_cmp_t cmp,
                         double *sum, uint64_t *count) = nullptr;
    void (*window_summary)(bytes_view payload, const quorl_rows_t &w, bool variance,
                           quorl_summary_t *s) = nullptr;

    // ---- closed forms that are not the row-order answer: used only by a query
    // not in row order (row_order false), in place of the rows or the entries
    // above. Each holds the written values' bound the row-order answer holds.
    // The moments of rows w of a block of `rows` rows, merged into *m; false,
    // nothing merged, when the rows are to be read instead.
    bool (*moments_closed)(bytes_view payload, uint32_t rows, const quorl_rows_t &w,
                           quorl_moments_t *m) = nullptr;
    // The window's extreme offered to *e without visiting every row.
    void (*extreme_closed)(bytes_view payload, const quorl_rows_t &w, quorl_extreme_t *e) = nullptr;
    // The count, sum and extremes of rows w of a block of `rows` rows, and
    // their moments when `variance` is set, added to *s without visiting
    // every row; false, nothing added, when the rows are to be read instead.
    bool (*summary_closed)(bytes_view payload, uint32_t rows, const quorl_rows_t &w, bool variance,
                           quorl_summary_t *s) = nullptr;
};

// The entry of a block codec; null for a codec the registry does not list.
const quorl_codec_ops_t *quorl_codec_ops(uint8_t codec);

// Every entry, in the list's order (the order compact candidates are tried).
std::span<const quorl_codec_ops_t *const> quorl_codec_all();

// The decoder of a codec whose rows are stored; null for the two models
// (evaluated from their segments) and for unknown codecs.
inline quorl_decode_fn quorl_codec_decoder(uint8_t codec) {
    const quorl_codec_ops_t *o = quorl_codec_ops(codec);
    return o ? o->decode : nullptr;
}

// Every row of a block column whatever its codec: stored rows decoded (an
// exact column's decimals by division), a model's evaluated from segments
// that cover exactly `rows` rows; *segments receives the model's segments
// (0 for stored rows). False for an unknown codec or a payload that does not
// give exactly `rows` values.
bool quorl_codec_rows(uint8_t codec, bytes_view payload, uint32_t rows, bool exact, double *out,
                      uint32_t *segments);

// Estimated bytes of one block column from its index statistics: 48 (a
// statistics header or its like) plus the segment records of a model, or
// the stored rows of another codec (4 bytes a row for an unknown one).
uint64_t quorl_codec_estimate(uint32_t codec, uint64_t segments, uint64_t rows);

// ---- the entries of the codecs opening with the statistics header ----------------
// The header's answers for a whole block (figures.cpp).
bool quorl_header_sum(bytes_view payload, double *sum, uint64_t *rows);
bool quorl_header_extreme(bytes_view payload, bool minimum, double bound, double *out);
bool quorl_header_moments(bytes_view payload, quorl_moments_t *m);
bool quorl_header_summary(bytes_view payload, uint32_t rows, bool variance, quorl_summary_t *s);

// The entry of a codec whose payload opens with the statistics header and is
// otherwise read by decoding; `compact`, `compact_area` and `decode_prefix`
// as in the entry.
constexpr quorl_codec_ops_t quorl_header_codec(
    uint8_t codec, const char *name, bool lossless, quorl_decode_fn decode, bool exact_only = false,
    decltype(quorl_codec_ops_t::compact) compact = nullptr,
    decltype(quorl_codec_ops_t::compact_area) compact_area = nullptr,
    decltype(quorl_codec_ops_t::decode_prefix) decode_prefix = nullptr) {
    quorl_codec_ops_t o{};
    o.decode_prefix = decode_prefix;
    o.compact = compact;
    o.compact_area = compact_area;
    o.codec = codec;
    o.name = name;
    o.lossless = lossless;
    o.exact_only = exact_only;
    o.stats_header = true;
    o.row_bytes = 4;
    o.decode = decode;
    o.whole_sum = quorl_header_sum;
    o.whole_extreme = quorl_header_extreme;
    o.whole_moments = quorl_header_moments;
    o.whole_summary = quorl_header_summary;
    return o;
}
