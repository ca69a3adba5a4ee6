// Linear quantisation codecs (8 and 9): statistics header, lo, hi, then one
// 8- or 16-bit code per row on an even grid of G steps between lo and hi.
//
// x = (v - lo) * g + 0.5 is clamped to [0, G] before truncation; a NaN x gets
// code 0 and never reaches the integer conversion. Blocks with non-finite
// values are written raw by the caller; here they still encode. Finite values
// whose range hi - lo overflows to infinity are refused: the format could only
// read them back as NaN (step = inf, 0 * inf); so are those whose top code
// would decode past the largest double (G x step rounding up to infinity).
#include <cmath>

#include "codec/registry.h"

namespace {

constexpr size_t kHeader = QUORL_STATS_HEADER_SIZE + 16;  // 64

}  // namespace

size_t quorl_quant_encode(const double *v, size_t n, int bits, uint8_t *out, size_t cap,
                          const quorl_value_stats_t *stats) {
    if (!v || !out || n == 0 || (bits != 8 && bits != 16)) return 0;
    const size_t b = size_t(bits / 8);
    const double G = bits == 8 ? 255.0 : 65535.0;
    if (cap < kHeader || n > (cap - kHeader) / b) return 0;

    const quorl_value_stats_t st = stats ? *stats : quorl_value_stats(v, n);
    const double lo = st.min, hi = st.max;
    if (std::isfinite(lo) && std::isfinite(hi) && !std::isfinite(hi - lo)) return 0;
    // Nor may the decoder's top value, G steps above lo, overflow where the
    // range comes within rounding of the largest double.
    if (std::isfinite(lo) && std::isfinite(hi) && !std::isfinite(G * ((hi - lo) / G) + lo))
        return 0;
    const double g = (hi - lo > 1e-300) ? G / (hi - lo) : 0.0;

    quorl_value_stats_store(out, st);
    store_f64_le(out + 48, lo);
    store_f64_le(out + 56, hi);
    uint8_t *c = out + kHeader;
    for (size_t i = 0; i < n; ++i) {
        double x = (v[i] - lo) * g + 0.5;
        if (std::isnan(x)) x = 0.0;
        if (x < 0.0) x = 0.0;
        if (x > G) x = G;
        const uint32_t code = static_cast<uint32_t>(x);  // x in [0, G]: truncation toward zero
        if (b == 1)
            c[i] = uint8_t(code);
        else
            store_u16_le(c + 2 * i, uint16_t(code));
    }
    return kHeader + n * b;
}

bool quorl_quant_decode(bytes_view p, uint32_t rows, uint8_t codec, double *out) {
    size_t b;
    double G;
    if (codec == QUORL_CODEC_QUANT8) {
        b = 1;
        G = 255.0;
    } else if (codec == QUORL_CODEC_QUANT16) {
        b = 2;
        G = 65535.0;
    } else {
        return false;
    }
    if (p.size() < kHeader || (p.size() - kHeader) / b < rows) return false;
    if (rows == 0) return true;
    if (!out) return false;

    const uint8_t *d = p.data();
    const double lo = load_f64_le(d + 48), hi = load_f64_le(d + 56);
    const double step = (hi - lo) / G;
    const uint8_t *c = d + kHeader;
    for (uint32_t i = 0; i < rows; ++i) {
        const uint32_t code = b == 1 ? c[i] : load_u16_le(c + 2 * size_t(i));
        out[i] = double(code) * step + lo;
    }
    return true;
}

// ---- the registry entries --------------------------------------------------------------

namespace {
bool quant8_decode(bytes_view p, uint32_t rows, double *out, bool) {
    return quorl_quant_decode(p, rows, QUORL_CODEC_QUANT8, out);
}
bool quant16_decode(bytes_view p, uint32_t rows, double *out, bool) {
    return quorl_quant_decode(p, rows, QUORL_CODEC_QUANT16, out);
}

// Quantises with the narrowest of the chosen width and 16 bits whose half
// step stays within the bound; declined when neither does, in an exact
// column, and for a block with a value that is not finite. Without a bound
// given (eps <= 0: a column the writer quantises instead of storing it raw),
// the bound is the tolerance derived from the block's range, as for models.
template <uint8_t chosen>
quorl_status_t quant_encode_block(const quorl_encode_in_t &in, quorl_arena_t *arena,
                                  quorl_column_out_t *out) {
    if (in.exact || !quorl_all_finite(in.v, in.n)) return QUORL_OK;
    double lo, hi, sum;
    quorl_min_max_sum(in.v, in.n, &lo, &hi, &sum);
    const double range = hi - lo;
    const double eps = in.eps > 0 ? in.eps : quorl_tolerance_of_range(range);
    int bits = 0;
    if (chosen == QUORL_CODEC_QUANT8 && range / (2.0 * 255.0) <= eps)
        bits = 8;
    else if (range / (2.0 * 65535.0) <= eps)
        bits = 16;
    if (!bits) return QUORL_OK;
    const size_t cap = (bits == 8 ? 1 : 2) * size_t(in.n) + 72;
    uint8_t *p = arena->reserve(cap);
    if (!p) return QUORL_ERR_MEMORY;
    const size_t len = quorl_quant_encode(in.v, in.n, bits, p, cap);
    if (len)
        *out = {static_cast<uint8_t>(bits == 8 ? QUORL_CODEC_QUANT8 : QUORL_CODEC_QUANT16),
                p,
                static_cast<uint32_t>(len),
                nullptr,
                0,
                0};
    return QUORL_OK;
}

// In the compact search, the narrowest width whose half step keeps the
// bound; 16 bits only where packed quantisation codes could not be written
// (on a grid of about two bounds they need no more bits).
template <int bits>
quorl_status_t quant_compact(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                             quorl_candidate_t *c) {
    if (b.exact || !b.finite) return QUORL_OK;
    const double range = b.stats.max - b.stats.min;
    const bool fits8 = range / (2.0 * 255.0) <= b.tol;
    if (bits == 8 ? !fits8 : fits8 || !(range / (2.0 * 65535.0) <= b.tol) || b.packed_codes)
        return QUORL_OK;
    if (b.could_beat(64 + size_t(b.n) * (bits / 8)))
        c->len = quorl_quant_encode(b.v, b.n, bits, area, cap, &b.stats);
    return QUORL_OK;
}

template <uint8_t codec, int bits>
constexpr quorl_codec_ops_t quant_entry(const char *name, quorl_decode_fn decode) {
    quorl_codec_ops_t o = quorl_header_codec(codec, name, false, decode);
    o.encode = quant_encode_block<codec>;
    o.arena_bytes = [](uint32_t n) {
        return quorl_round8(2 * size_t(n) + 72) + quorl_raw_bytes(n);
    };
    o.compact = quant_compact<bits>;
    return o;
}
}  // namespace

extern constinit const quorl_codec_ops_t quorl_codec_entry_quant8 =
    quant_entry<QUORL_CODEC_QUANT8, 8>("quant8", quant8_decode);
extern constinit const quorl_codec_ops_t quorl_codec_entry_quant16 =
    quant_entry<QUORL_CODEC_QUANT16, 16>("quant16", quant16_decode);
