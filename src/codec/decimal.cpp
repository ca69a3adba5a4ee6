// Decimal delta codec (codec 7): statistics header, scale s, width w, the first
// scaled integer q_0, then zigzag(q_j - q_(j-1)) in w bytes each.
//
// Every float-to-integer conversion is range-checked first: a scaled value
// outside the int64 range (or NaN) fails the scale. Differences are taken with
// unsigned wrapping arithmetic and the decoder adds them the same way, so the
// integers come back exactly (modulo 2^64, which is exact for int64 values).
// A block whose largest zigzag difference does not fit 4 bytes is refused.
#include <cmath>

#include "codec/registry.h"

namespace {

constexpr double kScale[8] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0, 10000000.0};
constexpr size_t kHeader = QUORL_STATS_HEADER_SIZE + 10;  // 58

inline bool scaled(double v, double p, int64_t *q) { return quorl_scaled_round(v, p, q); }

// Rows 1..rows-1 from their W-byte zigzag differences, one width per loop so
// that each difference is one load. Divide: value = q / p, else q x r.
template <size_t W, bool Divide>
void undelta(const uint8_t *d, uint32_t rows, uint64_t q, double r, double p, double *out) {
    for (uint32_t j = 1; j < rows; ++j, d += W) {
        const uint64_t u = W == 1 ? d[0] : W == 2 ? load_u16_le(d) : load_u32_le(d);
        q += (u >> 1) ^ (0 - (u & 1));  // unsigned wrapping add of the zigzag-decoded difference
        const double x = double(static_cast<int64_t>(q));
        out[j] = Divide ? x / p : x * r;
    }
}

template <bool Divide>
void undelta_w(const uint8_t *d, size_t w, uint32_t rows, uint64_t q, double r, double p,
               double *out) {
    switch (w) {
        case 1: undelta<1, Divide>(d, rows, q, r, p, out); break;
        case 2: undelta<2, Divide>(d, rows, q, r, p, out); break;
        default: undelta<4, Divide>(d, rows, q, r, p, out); break;
    }
}

// v read back by division has its own bits: q / p is one correctly rounded
// operation, so this holds exactly when v is the double nearest to q / 10^s.
bool exact_at(double v, double p, int64_t *q) {
    return scaled(v, p, q) && f64_bits(double(*q) / p) == f64_bits(v);
}

size_t encode_at(const double *v, size_t n, int s, uint8_t *out, size_t cap);

}  // namespace

double quorl_decimal_power(int s) { return s >= 0 && s < 8 ? kScale[s] : 0.0; }

int quorl_decimal_scale(const double *v, size_t n, int64_t *ints) {
    if (!v || n == 0) return -1;
    int64_t one;
    for (int s = 0; s < 8; ++s) {
        const double p = kScale[s];
        bool ok = true;
        for (size_t i = 0; i < n && ok; ++i) {
            int64_t &q = ints ? ints[i] : one;
            if (!scaled(v[i], p, &q)) {
                ok = false;
                break;
            }
            // max(|v|, 1): a NaN |v| gives 1, as fmax would, without its call.
            const double a = std::fabs(v[i]);
            const double tol = (a > 1.0 ? a : 1.0) * 1e-9;
            // Written so that a NaN difference also fails.
            if (!(std::fabs(double(q) / p - v[i]) <= tol)) ok = false;
        }
        if (ok) return s;
    }
    return -1;
}

int quorl_decimal_scale_exact(const double *v, size_t n, int64_t *ints) {
    if (!v || n == 0) return -1;
    int64_t one;
    for (int s = 0; s < 8; ++s) {
        size_t i = 0;
        while (i < n && exact_at(v[i], kScale[s], ints ? &ints[i] : &one)) ++i;
        if (i == n) return s;
    }
    return -1;
}

size_t quorl_decimal_encode(const double *v, size_t n, uint8_t *out, size_t cap) {
    if (!v || !out || n == 0) return 0;
    return encode_at(v, n, quorl_decimal_scale(v, n), out, cap);
}

size_t quorl_decimal_encode_exact(const double *v, size_t n, uint8_t *out, size_t cap) {
    if (!v || !out || n == 0) return 0;
    return encode_at(v, n, quorl_decimal_scale_exact(v, n), out, cap);
}

namespace {
// The payload of n values at scale s (-1: refused).
size_t encode_at(const double *v, size_t n, int s, uint8_t *out, size_t cap) {
    if (s < 0) return 0;
    const double p = kScale[s];

    // Widest zigzag difference. The test above passed, so every q_j is in
    // range; the checks only keep the conversions guarded.
    int64_t q0 = 0, prev = 0, q = 0;
    if (!scaled(v[0], p, &q0)) return 0;
    prev = q0;
    uint64_t widest = 0;
    for (size_t j = 1; j < n; ++j) {
        if (!scaled(v[j], p, &q)) return 0;
        const uint64_t z = zigzag_encode(static_cast<int64_t>(uint64_t(q) - uint64_t(prev)));
        if (z > widest) widest = z;
        prev = q;
    }
    if (widest > 0xFFFFFFFFull) return 0;
    const size_t w = widest <= 0xFF ? 1 : widest <= 0xFFFF ? 2 : 4;

    if (cap < kHeader || (n - 1) > (cap - kHeader) / w) return 0;
    const size_t len = kHeader + (n - 1) * w;

    quorl_value_stats_store(out, quorl_value_stats(v, n));
    out[48] = uint8_t(s);
    out[49] = uint8_t(w);
    store_i64_le(out + 50, q0);
    uint8_t *d = out + kHeader;
    prev = q0;
    for (size_t j = 1; j < n; ++j, d += w) {
        scaled(v[j], p, &q);  // in range: checked in the first loop
        const uint64_t z = zigzag_encode(static_cast<int64_t>(uint64_t(q) - uint64_t(prev)));
        for (size_t b = 0; b < w; ++b) d[b] = uint8_t(z >> (8 * b));
        prev = q;
    }
    return len;
}
}  // namespace

bool quorl_decimal_decode(bytes_view p, uint32_t rows, double *out, bool divide) {
    if (p.size() < kHeader) return false;
    const uint8_t *b = p.data();
    const uint8_t s = b[48], w = b[49];
    if (s >= 8) return false;
    if (w != 1 && w != 2 && w != 4) return false;
    if (rows >= 2 && p.size() < uint64_t(w) * (rows - 1) + kHeader) return false;
    if (rows == 0) return true;
    if (!out) return false;

    const double scale = kScale[s];
    const double r = 1.0 / scale;
    uint64_t q = load_u64_le(b + 50);
    const double x0 = double(static_cast<int64_t>(q));
    out[0] = divide ? x0 / scale : x0 * r;
    const uint8_t *d = b + kHeader;
    if (divide)
        undelta_w<true>(d, w, rows, q, r, scale, out);
    else
        undelta_w<false>(d, w, rows, q, r, scale, out);
    return true;
}

// ---- the registry entry ----------------------------------------------------------------
// Lossless only in a column stored bit-exactly (read by division there):
// elsewhere a block passed the tolerant test and is within the column's bound.

namespace {
bool decimal_decode(bytes_view p, uint32_t rows, double *out, bool exact) {
    return quorl_decimal_decode(p, rows, out, exact);
}

// Under the exact test in an exact column; declined when the block fails it.
quorl_status_t decimal_encode_block(const quorl_encode_in_t &in, quorl_arena_t *arena,
                                    quorl_column_out_t *out) {
    const size_t cap = 4 * size_t(in.n) + 66;
    uint8_t *p = arena->reserve(cap);
    if (!p) return QUORL_ERR_MEMORY;
    const size_t len = in.exact ? quorl_decimal_encode_exact(in.v, in.n, p, cap)
                                : quorl_decimal_encode(in.v, in.n, p, cap);
    if (len) *out = {QUORL_CODEC_DECIMAL, p, static_cast<uint32_t>(len), nullptr, 0, 0};
    return QUORL_OK;
}

// Where the packed forms may be written, packed decimal takes its place: the
// same integers in fewer bits whenever the block is longer than a few rows.
quorl_status_t decimal_compact(quorl_compact_block_t &b, uint8_t *area, size_t cap,
                               quorl_candidate_t *c) {
    if (b.packed || !b.could_beat(58 + (b.n - 1))) return QUORL_OK;
    c->len = b.exact_decimal ? quorl_decimal_encode_exact(b.v, b.n, area, cap)
                             : quorl_decimal_encode(b.v, b.n, area, cap);
    return QUORL_OK;
}

constexpr quorl_codec_ops_t decimal_entry() {
    quorl_codec_ops_t o =
        quorl_header_codec(QUORL_CODEC_DECIMAL, "decimal", true, decimal_decode, true);
    o.encode = decimal_encode_block;
    o.arena_bytes = [](uint32_t n) {
        return quorl_round8(4 * size_t(n) + 66) + quorl_raw_bytes(n);
    };
    o.compact = decimal_compact;
    return o;
}
}  // namespace

extern constinit const quorl_codec_ops_t quorl_codec_entry_decimal = decimal_entry();
