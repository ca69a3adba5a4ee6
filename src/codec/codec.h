// Value codecs: identifiers, the shared statistics header, raw storage, the
// piecewise model codec (linear and Chebyshev segments), the dictionary, decimal
// and quantisation codecs, and the codec choice with per-block encoding. What
// a block column stored with each codec answers is the codec registry's
// (codec/registry.h, with the figures of codec/figures.h).
//
// Encoders write into a caller-given area of stated capacity. Decoders take a
// bounded payload and the block's row count, check every length before reading
// and return false rather than read past what they were given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "io/io.h"

using bytes_view = std::span<const uint8_t>;

// Rows a block holds at most: what a codec encodes or decodes at once.
constexpr uint32_t QUORL_BLOCK_ROWS = 4096;

enum quorl_codec_t : uint8_t {
    QUORL_CODEC_LINEAR = 0,
    QUORL_CODEC_CHEBYSHEV = 1,
    QUORL_CODEC_RAW = 3,
    QUORL_CODEC_DICT = 6,
    QUORL_CODEC_DECIMAL = 7,
    QUORL_CODEC_QUANT8 = 8,
    QUORL_CODEC_QUANT16 = 9,
    QUORL_CODEC_PACKED_DECIMAL = 10,  // compact files only (below)
    QUORL_CODEC_PACKED_DICT = 11,
    QUORL_CODEC_PACKED_QUANT = 12,
    QUORL_CODEC_CODED_DECIMAL = 13,  // compact files only (codec/entropy.h)
    QUORL_CODEC_PREDICTED_QUANT = 14,
    QUORL_CODEC_CODED_FLOAT = 15,
};

// The codec byte of a column descriptor in the file header that marks the
// column as stored bit-exactly (docs/exact-columns.md). Descriptors of other
// columns hold 0; no block codec has this value.
constexpr uint8_t QUORL_DESC_EXACT = QUORL_EXACT_CODEC_BYTE;

// ---- statistics header (48 bytes at offset 0 of codecs 3, 7, 8, 9) -------------
// sum f64 | min f64 | max f64 | sum_sq f64 | count u64 | nonzero u64
struct quorl_value_stats_t {
    double sum;
    double min;
    double max;
    double sum_sq;
    uint64_t count;
    uint64_t nonzero;
};
constexpr size_t QUORL_STATS_HEADER_SIZE = 48;

// The tolerance the model codec takes for values spanning `range` when no
// bound is given: 0.001 x range, or 1e-6 below 1e-12 (and for NaN). Readers
// report it from a column's widest block range, which covers every block's.
inline double quorl_tolerance_of_range(double range) {
    return range >= 1e-12 ? range * 0.001 : 1e-6;
}

// min/max by "strictly less / strictly greater replaces" (a NaN never replaces
// a bound; of equal values the first stays), sum in row order from 0.0. The
// block statistics of the index use the same function.
void quorl_min_max_sum(const double *v, size_t n, double *min, double *max, double *sum);
quorl_value_stats_t quorl_value_stats(const double *v, size_t n);
void quorl_value_stats_store(uint8_t *out, const quorl_value_stats_t &s);
// False when the payload is shorter than 48 bytes.
bool quorl_value_stats_load(bytes_view payload, quorl_value_stats_t *out);

// Rounds half away from zero as std::round does, for a value the caller
// converts to int64 (|x| < 2^63, checked first); inline, where std::round is
// a library call. Only the sign of a zero result can differ, which the
// conversion drops.
inline double quorl_round_away(double x) {
    if (!(x > -4503599627370496.0 && x < 4503599627370496.0)) return x;  // 2^52: already whole
    const double t = static_cast<double>(static_cast<int64_t>(x));       // exact below 2^52
    const double f = x - t;                                              // exact
    return f >= 0.5 ? t + 1.0 : f <= -0.5 ? t - 1.0 : t;
}

// q = p * v rounded half away from zero; false when p * v is NaN or outside
// the int64 range (checked before rounding and converting).
inline bool quorl_scaled_round(double v, double p, int64_t *q) {
    const double x = p * v;
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return false;
    *q = static_cast<int64_t>(quorl_round_away(x));
    return true;
}

// ---- raw (codec 3): header, then the values bit for bit ------------------------
// out must hold 8n + 48 bytes; returns 8n + 48.
size_t quorl_raw_encode(const double *v, size_t n, uint8_t *out);
// Decodes `rows` values into out; false when the payload is shorter than 48 + 8 rows.
bool quorl_raw_decode(bytes_view payload, uint32_t rows, double *out);

// ---- piecewise model (codecs 0 and 1) ----------------------------------------
// Linear record, 18 bytes: slope f64 | anchor f64 | len u16.
struct quorl_linear_seg_t {
    double slope;
    double anchor;
    uint16_t len;
};
// Chebyshev record, 34 bytes: c0 c1 c2 c3 f64 | len u16.
struct quorl_cheb_seg_t {
    double c[4];
    uint16_t len;
};
constexpr size_t QUORL_LINEAR_SEG_SIZE = 18;
constexpr size_t QUORL_CHEB_SEG_SIZE = 34;

quorl_linear_seg_t quorl_linear_seg_load(const uint8_t *p);
quorl_cheb_seg_t quorl_cheb_seg_load(const uint8_t *p);
void quorl_linear_seg_store(uint8_t *p, const quorl_linear_seg_t &s);
void quorl_cheb_seg_store(uint8_t *p, const quorl_cheb_seg_t &s);
// A linear segment in Chebyshev form (as written into codec-1 payloads).
quorl_cheb_seg_t quorl_linear_to_cheb(const quorl_linear_seg_t &s);

struct quorl_model_out_t {
    uint32_t segments;    // number of records written
    bool cubic;           // any cubic segment: records are 34 bytes (codec 1), else 18 (codec 0)
    size_t records_len;   // segments * record size
    size_t residual_len;  // bytes of residual stream written
};
// Segments n values within epsilon (derived from the range when epsilon <= 0).
// cubic_limit 0 disables cubic segments. QUORL_ERR_PARAM for null pointers,
// QUORL_ERR_MEMORY when working memory or either capacity runs out.
quorl_status_t quorl_model_encode(const double *v, size_t n, double epsilon, uint32_t cubic_limit,
                                  uint8_t *records, size_t records_cap, uint8_t *residuals,
                                  size_t residuals_cap, quorl_model_out_t *out);
// The same segments without a residual stream (residual_len 0), giving up
// with QUORL_ERR_CODEC as soon as the records would take more than `budget`
// bytes: compact mode's trial of a model against a smaller encoding.
quorl_status_t quorl_model_encode_records(const double *v, size_t n, double epsilon,
                                          uint32_t cubic_limit, size_t budget, uint8_t *records,
                                          size_t records_cap, quorl_model_out_t *out);
// Least-squares cubic in Chebyshev form over L values (t = i * (2/(L-1)) - 1).
void quorl_cheb_fit(const double *v, size_t L, double c[4]);
// Fits with quorl_cheb_fit; true when every value is within epsilon of the fit
// (a NaN difference is not within).
bool quorl_cheb_check(const double *v, size_t L, double epsilon, double c[4]);
// The same two without the AVX2 kernels that the plain ones use where the
// processor has them; both forms give the same bits (tests compare them).
void quorl_cheb_fit_portable(const double *v, size_t L, double c[4]);
bool quorl_cheb_check_portable(const double *v, size_t L, double epsilon, double c[4]);
quorl_status_t quorl_residuals_encode(const int64_t *r, size_t n, uint8_t *out, size_t cap,
                                      size_t *len);
// Decodes n residuals; false when the stream is malformed or short (a zero run
// of length 0 or past n counts as malformed; bytes after the n-th are ignored).
bool quorl_residuals_decode(bytes_view stream, size_t n, int64_t *out);
// One residual: (v - m) * 1000000 rounded half away from zero, clamped to the
// int64 range (checked as a double before converting); NaN gives 0.
int64_t quorl_model_residual(double v, double m);

// Clenshaw evaluation at position t, in the written operation order.
double quorl_cheb_eval(const quorl_cheb_seg_t &s, double t);
// The two position forms: j * (2 / (L - 1)) - 1 (scan and the aggregates) and
// 2j / (L - 1) - 1 (value-at and downsample); both give 0 for L = 1.
double quorl_cheb_pos_scaled(uint32_t j, uint32_t L);
double quorl_cheb_pos_ratio(uint32_t j, uint32_t L);
// Model value at row j of a linear segment: j * slope + anchor.
inline double quorl_linear_eval(const quorl_linear_seg_t &s, uint32_t j) {
    return static_cast<double>(j) * s.slope + s.anchor;
}
// Sum of the model over rows b..e (inclusive, within the segment).
double quorl_cheb_range_sum(const quorl_cheb_seg_t &s, uint32_t b, uint32_t e);
double quorl_linear_range_sum(const quorl_linear_seg_t &s, uint32_t b, uint32_t e);
double quorl_linear_sum(const quorl_linear_seg_t &s);  // whole segment

// ---- dictionary (codec 6) -----------------------------------------------------
// QUORL_ERR_PARAM for missing buffers or n = 0; QUORL_ERR_CODEC for more than 64
// distinct values or too little room (the writer then stores the block raw).
quorl_status_t quorl_dict_encode(const double *v, size_t n, uint8_t *out, size_t cap, size_t *len);
// Fills exactly `rows` values; false when malformed or when the runs cover
// fewer rows than the block holds.
bool quorl_dict_decode(bytes_view payload, uint32_t rows, double *out);
struct quorl_dict_stats_t {
    double mean;
    double sum;
    double min;
    double max;
    double variance;  // population variance: sum_sq / count - mean^2 (0 below 2 rows)
    uint64_t count;
};
// Statistics from the runs without expanding them. QUORL_ERR_PARAM for an
// empty payload, QUORL_ERR_FORMAT when malformed; nothing written on failure.
quorl_status_t quorl_dict_stats(bytes_view payload, quorl_dict_stats_t *out);
// The count, mean and sum of squared deviations from the mean of rows
// first..end (inclusive) of a block of `rows` rows, from the runs without
// expanding them: each entry's rows in the window are counted, then the
// corrected two-pass sums run over the entries in dictionary order, so the
// answer is reproducible and does not depend on the runs' order. A NaN entry
// gives NaN moments, an infinity a NaN m2. False, nothing written, when the
// payload is malformed, the runs cover fewer than `rows` rows (the block does
// not decode), the window is empty or reaches past `rows`, or finite values'
// sums leave the double range.
bool quorl_dict_moments(bytes_view payload, uint32_t rows, uint32_t first, uint32_t end,
                        uint64_t *count, double *mean, double *m2);
// Entries a dictionary holds at most.
constexpr uint32_t QUORL_DICT_ENTRIES = 64;
// The rows of each entry among rows first..end (inclusive) of a block of
// `rows` rows: in[e] for e < *entries (in has QUORL_DICT_ENTRIES slots, all
// written). False, as for quorl_dict_moments, when the payload is malformed,
// the runs cover fewer than `rows` rows or the window is empty or reaches
// past `rows`.
bool quorl_dict_window_counts(bytes_view payload, uint32_t rows, uint32_t first, uint32_t end,
                              uint64_t *in, uint32_t *entries);
// The runs a payload declares (0 when its header is malformed): what a walk
// over them costs.
uint32_t quorl_dict_runs(bytes_view payload);
// Entry e (below the entries quorl_dict_window_counts reported) of a payload it accepted.
double quorl_dict_entry(bytes_view payload, uint32_t e);

// ---- decimal (codec 7) --------------------------------------------------------
// Smallest scale s (0..7) at which every value is a whole number of 10^-s, or -1.
// `ints` (n entries, may be null) receives the integers at that scale.
int quorl_decimal_scale(const double *v, size_t n, int64_t *ints = nullptr);
size_t quorl_decimal_encode(const double *v, size_t n, uint8_t *out, size_t cap);
// The exact test: smallest scale s at which every value v has the bits of
// q / 10^s (one correctly rounded division) for the integer q nearest to
// v x 10^s, or -1. -0.0, NaN and infinities fail every scale. `ints` as above.
int quorl_decimal_scale_exact(const double *v, size_t n, int64_t *ints = nullptr);
// As quorl_decimal_encode with the exact test; a block failing it is refused.
size_t quorl_decimal_encode_exact(const double *v, size_t n, uint8_t *out, size_t cap);
// `divide` reads each value as q / 10^s (exact columns, bit-exact) instead of
// q x (1 / 10^s).
bool quorl_decimal_decode(bytes_view payload, uint32_t rows, double *out, bool divide = false);
// 10^s for s in 0..7 (0 otherwise): a value reads back as q x (1 / 10^s), or
// q / 10^s with `divide`.
double quorl_decimal_power(int s);

// ---- quantisation (codecs 8 and 9) --------------------------------------------
// `stats` (may be null): quorl_value_stats(v, n), already computed by the caller.
size_t quorl_quant_encode(const double *v, size_t n, int bits, uint8_t *out, size_t cap,
                          const quorl_value_stats_t *stats = nullptr);
bool quorl_quant_decode(bytes_view payload, uint32_t rows, uint8_t codec, double *out);

// ---- packed codecs (compact files only) ----------------------------------------
// Codecs 10, 11 and 12 appear only in compact files. Each payload starts with
// the statistics header of the original values, then stores its integers bit
// packed (codec/bitpack.h) as a frame of reference, values or deltas,
// whichever is smaller (layouts in packed.cpp). Encoders return the payload
// length, or 0 when the block does not fit the codec or `cap`; decoders fill
// exactly `rows` values (rows >= 1) and return false, writing nothing, when
// any field or length is out of place, the payload's length included.

// Codec 10: stats | u8 scale | frame of the decimal codec's integers q_j. The
// scale test is the decimal codec's (exact: its exact test, and blocks
// holding -0.0, NaN or infinities are refused); decoding gives the values
// the decimal codec gives for the same block and `divide`.
// The encoders' `stats` (may be null): quorl_value_stats(v, n), already computed.
size_t quorl_packed_decimal_encode(const double *v, size_t n, bool exact, uint8_t *out, size_t cap,
                                   const quorl_value_stats_t *stats = nullptr);
bool quorl_packed_decimal_decode(bytes_view payload, uint32_t rows, double *out,
                                 bool divide = false);

// Codec 11: stats | u8 K (1..64) | u8 mode | K x f64 entries, then mode 0:
// one index per row in ceil(log2 K) bits; mode 1: u8 lw | u32 R | R runs of
// (index | (length - 1) << index bits) in index bits + lw bits. Entries as the
// dictionary codec makes them; `exact` refuses a block holding both zeros.
// `shape` (may be null) receives the entries and the runs of equal rows when
// the block fits (a NaN row extends a run of its own bits).
struct quorl_dict_shape_t {
    uint32_t entries;
    uint64_t runs;
};
size_t quorl_packed_dict_encode(const double *v, size_t n, bool exact, uint8_t *out, size_t cap,
                                const quorl_value_stats_t *stats = nullptr,
                                quorl_dict_shape_t *shape = nullptr);
bool quorl_packed_dict_decode(bytes_view payload, uint32_t rows, double *out);

// Codec 12: stats | f64 lo | f64 step | frame of codes q_j; row j reads back
// as double(q_j) * step + lo, within eps (> 0) of the original on every row
// (checked by the encoder). Refuses non-finite values and ranges.
// The least payloads of codecs 10 and 12 for n values spanning `span` whose
// row-to-row differences span `diff_span` (NaN: no bound known), whatever
// scale or step the encoder then takes: compact mode skips a codec whose least
// payload cannot beat what it has. Codec 12 with tolerance tol.
size_t quorl_packed_decimal_least(size_t n, double span, double diff_span);
size_t quorl_packed_quant_least(size_t n, double tol, double span, double diff_span);
// The least payload of codec 11 (one entry, no bits).
size_t quorl_packed_dict_least();
size_t quorl_packed_quant_encode(const double *v, size_t n, double eps, uint8_t *out, size_t cap,
                                 const quorl_value_stats_t *stats = nullptr);
bool quorl_packed_quant_decode(bytes_view payload, uint32_t rows, double *out);

// ---- entropy-coded codecs (compact files only) ------------------------------------
// Codecs 13, 14 and 15 store their integers as coded streams (bins of a
// quarter octave, rANS-coded, offsets raw; layouts in codec/entropy.h). Each
// payload starts with the statistics header of the original values.
// Encoders take 1 <= n <= QUORL_BLOCK_ROWS values and return the payload
// length, or 0 when the block does not fit the codec or `cap`; decoders fill
// exactly `rows` values and return false when any field or length is out of
// place, the payload's length included. Given `first` (1..rows), they fill
// only rows [0, first) and stop decoding there, checking what they read
// (quorl_delta_decode_values).

// Codec 13, coded decimal:
// stats | u8 scale (0..7, bit 7: zeros listed) | [u16 Z | Z x u16 row] |
// delta sequence of the decimal codec's integers. The scale test and the
// values read back are those of codec 10 for the same block and `exact` /
// `divide`, except that an exact column's -0.0 rows are tested as +0.0 and
// listed (1 <= Z <= rows, rows increasing, each holding the integer 0), and
// read back as -0.0.
size_t quorl_coded_decimal_encode(const double *v, size_t n, bool exact, uint8_t *out, size_t cap,
                                  const quorl_value_stats_t *stats = nullptr);
bool quorl_coded_decimal_decode(bytes_view payload, uint32_t rows, double *out, bool divide = false,
                                uint32_t first = 0);

// Codec 14, predicted quantisation:
// stats | f64 base | f64 step | delta sequence of the grid points k_j. Row j
// reads back as double(k_j) x step + base, as codec 12's rows do; the delta
// sequence predicts each k_j from the points before it (the rows read back),
// so a smooth or slowly wandering signal costs bits for its surprise, not its
// range. The encoder takes base = the block's minimum and a step just under
// 2 eps, rebuilds every row as the reader will and keeps each within eps
// (> 0), halving the step (at most 4 times) when one is not; it refuses
// non-finite values and ranges.
size_t quorl_predicted_quant_encode(const double *v, size_t n, double eps, uint8_t *out, size_t cap,
                                    const quorl_value_stats_t *stats = nullptr);
bool quorl_predicted_quant_decode(bytes_view payload, uint32_t rows, double *out,
                                  uint32_t first = 0);

// Codec 15, coded float bits:
// stats | delta sequence of each value's bits in order-preserving form (a
// negative value's bits inverted, a positive one's with the sign bit set).
// Every value reads back bit for bit: NaN payloads, -0.0 and infinities too.
size_t quorl_coded_float_encode(const double *v, size_t n, uint8_t *out, size_t cap,
                                const quorl_value_stats_t *stats = nullptr);
bool quorl_coded_float_decode(bytes_view payload, uint32_t rows, double *out, uint32_t first = 0);

// ---- scratch arena ------------------------------------------------------------
constexpr size_t quorl_round8(size_t n) { return (n + 7) & ~size_t(7); }

// A bump allocator over one buffer; reservations are rounded up to 8 bytes.
struct quorl_arena_t {
    uint8_t *data;
    size_t capacity;
    size_t used;
    // Null when `n` (rounded up to 8) does not fit in what is left.
    uint8_t *reserve(size_t n) {
        size_t r = (n + 7) & ~size_t(7);
        if (r < n || r > capacity - used) return nullptr;
        uint8_t *p = data + used;
        used += r;
        return p;
    }
};

// ---- codec choice and per-block encoding --------------------------------------
// Chooses a column's codec from the values of its first block.
quorl_status_t quorl_codec_choose(const double *v, size_t n, double epsilon, uint32_t *codec);
// The choice for a column stored bit-exactly: dictionary (at most 64 distinct
// values), else decimal when the first 256 values pass the exact decimal test,
// else raw. Never a model or quantising codec.
quorl_status_t quorl_codec_choose_exact(const double *v, size_t n, uint32_t *codec);

struct quorl_column_out_t {
    uint8_t codec;  // block codec written
    const uint8_t *payload;
    uint32_t payload_len;
    const uint8_t *aux;
    uint32_t aux_len;
    uint32_t segments;  // model segments for block codecs 0 and 1, else 0
};
// Encodes one column of a block (1 <= n <= 4096) with its chosen codec into the
// arena. QUORL_ERR_MEMORY when a reservation does not fit. `exact` keeps every
// value's bits: decimal only under the exact test, a dictionary only when the
// block does not hold both zeros (they share an entry), raw otherwise.
// Without `residuals` a model block gets an empty auxiliary payload.
quorl_status_t quorl_column_encode(const double *v, uint32_t n, uint32_t chosen, double epsilon,
                                   quorl_arena_t *arena, quorl_column_out_t *out,
                                   bool exact = false, bool residuals = true);
// Raw, the fallback of every encoder: the arena it takes for n rows, and the
// block written there.
constexpr size_t quorl_raw_bytes(uint32_t n) { return 8 * size_t(n) + 56; }
quorl_status_t quorl_raw_encode_block(const double *v, uint32_t n, quorl_arena_t *arena,
                                      quorl_column_out_t *out);
// Every value is finite; the block holds both +0.0 and -0.0 (a dictionary
// keeps one entry for the two).
bool quorl_all_finite(const double *v, size_t n);
bool quorl_both_zeros(const double *v, size_t n);
// Compact mode: the smallest of the encodings that keep the column's bound,
// chosen afresh for every block. An exact column tries its dictionary (unless
// the block holds both zeros), the exact decimal form and raw; another column
// the dictionary, decimal and raw, and when its values are finite also the
// model (without residual stream) and the narrowest quantisation whose half
// step is within the tolerance: eps, or with eps <= 0 the one the model codec
// derives from the block's range. `packed` (compact files only) adds the
// packed codecs: packed dictionary and packed decimal for every column (under
// the exact rules for an exact one), packed quantisation within the same
// tolerance for a finite block of another; `coded` (the compact files of the
// coded layout, with `packed`) adds codecs 13 to 15, which a compact file of
// the first layout cannot hold. Candidates are built in `scratch`
// (at least quorl_compact_scratch_size(n) bytes); the winner, never larger
// than raw, is copied into the arena.
quorl_status_t quorl_column_encode_compact(const double *v, uint32_t n, double eps, bool exact,
                                           uint8_t *scratch, size_t scratch_cap,
                                           quorl_arena_t *arena, quorl_column_out_t *out,
                                           bool packed = false, bool coded = false);
size_t quorl_compact_scratch_size(uint32_t n);
// The most arena one column of n rows can take, whatever its codec and fallbacks.
size_t quorl_column_reserve_max(uint32_t n);

// ---- decoding every row of a block column ----------------------------------------
// One road from a stored payload to its values, taken through the codec
// registry (codec/registry.h) by queries and recovery alike, so that a block
// reads back the same wherever it is read. A decoder fills out[0..rows) and
// is false when the payload does not decode to exactly `rows` values;
// `exact` marks a column stored bit-exactly, whose decimal payloads are read
// by division.
using quorl_decode_fn = bool (*)(bytes_view payload, uint32_t rows, double *out, bool exact);
