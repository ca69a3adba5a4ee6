// The piecewise model codec (codecs 0 and 1): the segmenting encoder, the
// least-squares Chebyshev fit, the residual stream, the segment records and the
// model evaluations and sums that the queries use.
//
// Every floating-point expression here is evaluated in the order Part 3.2
// writes it: the payload bytes and the query answers depend on it.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "codec/codec.h"

namespace {

// A segment's length is stored as a u16.
constexpr size_t kMaxSegLen = 65535;

// One segment of the working list: a linear one keeps slope in c[0] and anchor
// in c[1]; a cubic one its four Chebyshev coefficients.
struct work_seg {
    double c[4];
    uint32_t len;
    uint32_t cubic;
};

// (v - m) * 1000000 rounded half away from zero. Out-of-range values clamp to
// the int64 range before any conversion and NaN becomes 0, so no conversion is
// ever undefined. Identical to std::llround on the in-range values.
int64_t residual_of(double v, double m) {
    double x = (v - m) * 1000000.0;
    if (!(x == x)) return 0;
    if (x >= 0x1p63) return INT64_MAX;
    if (x < -0x1p63) return INT64_MIN;
    int64_t t = static_cast<int64_t>(x);  // truncation, in range
    double f = x - static_cast<double>(t);  // exact
    // f is nonzero only when |x| < 2^52, so the step cannot overflow.
    return t + static_cast<int64_t>(f >= 0.5) - static_cast<int64_t>(f <= -0.5);
}

void fill_linear_residuals(const double *v, size_t len, double slope, double anchor, int64_t *r) {
    double j = 0.0;
    for (size_t i = 0; i < len; ++i, j += 1.0) r[i] = residual_of(v[i], j * slope + anchor);
}

void fill_cheb_residuals(const double *v, size_t len, const double c[4], int64_t *r) {
    quorl_cheb_seg_t s{{c[0], c[1], c[2], c[3]}, static_cast<uint16_t>(len)};
    double scale = len > 1 ? 2.0 / static_cast<double>(len - 1) : 0.0;
    double j = 0.0;
    for (size_t i = 0; i < len; ++i, j += 1.0) {
        double t = len > 1 ? j * scale - 1.0 : 0.0;
        r[i] = residual_of(v[i], quorl_cheb_eval(s, t));
    }
}

// The cubic try of Part 3.2 from row 0 of v (rem rows left, len the linear
// candidate's length). Returns the cubic length, 0 for none, with its
// coefficients in c. The coefficients of the last passing check are those of
// the refit over exactly k rows, the fit being a pure function of its rows.
size_t cubic_try(const double *v, size_t rem, size_t len, double epsilon, double c[4]) {
    if (rem < 4) return 0;
    size_t k = len < 4 ? 4 : len;
    double ck[4], tmp[4];
    if (!quorl_cheb_check(v, k, epsilon, ck)) return 0;
    size_t f = 0;
    while (k < rem) {
        size_t k2 = 2 * k < rem ? 2 * k : rem;
        if (!quorl_cheb_check(v, k2, epsilon, tmp)) {
            f = k2;
            break;
        }
        k = k2;
        std::memcpy(ck, tmp, sizeof ck);
    }
    if (f != 0) {
        while (k + 1 < f) {
            size_t mid = (k + f) / 2;
            if (quorl_cheb_check(v, mid, epsilon, tmp)) {
                k = mid;
                std::memcpy(ck, tmp, sizeof ck);
            } else {
                f = mid;
            }
        }
    }
    std::memcpy(c, ck, sizeof ck);
    return k;
}

}  // namespace

// ---- records ---------------------------------------------------------------

quorl_linear_seg_t quorl_linear_seg_load(const uint8_t *p) {
    return {load_f64_le(p), load_f64_le(p + 8), load_u16_le(p + 16)};
}

quorl_cheb_seg_t quorl_cheb_seg_load(const uint8_t *p) {
    return {{load_f64_le(p), load_f64_le(p + 8), load_f64_le(p + 16), load_f64_le(p + 24)},
            load_u16_le(p + 32)};
}

void quorl_linear_seg_store(uint8_t *p, const quorl_linear_seg_t &s) {
    store_f64_le(p, s.slope);
    store_f64_le(p + 8, s.anchor);
    store_u16_le(p + 16, s.len);
}

void quorl_cheb_seg_store(uint8_t *p, const quorl_cheb_seg_t &s) {
    for (int i = 0; i < 4; ++i) store_f64_le(p + 8 * i, s.c[i]);
    store_u16_le(p + 32, s.len);
}

quorl_cheb_seg_t quorl_linear_to_cheb(const quorl_linear_seg_t &s) {
    quorl_cheb_seg_t c{{s.anchor, 0.0, 0.0, 0.0}, s.len};
    if (s.len >= 2) {
        double h = static_cast<double>(s.len - 1) * s.slope * 0.5;
        c.c[0] = h + s.anchor;
        c.c[1] = h;
    }
    return c;
}

// ---- evaluation and sums ---------------------------------------------------

double quorl_cheb_eval(const quorl_cheb_seg_t &s, double t) {
    double t2 = 2.0 * t;
    double b2 = t2 * s.c[3] + s.c[2];
    return ((t2 * b2 - s.c[3] + s.c[1]) * t - b2) + s.c[0];
}

double quorl_cheb_pos_scaled(uint32_t j, uint32_t L) {
    if (L < 2) return 0.0;
    return static_cast<double>(j) * (2.0 / static_cast<double>(L - 1)) - 1.0;
}

double quorl_cheb_pos_ratio(uint32_t j, uint32_t L) {
    if (L < 2) return 0.0;
    return 2.0 * static_cast<double>(j) / static_cast<double>(L - 1) - 1.0;
}

double quorl_cheb_range_sum(const quorl_cheb_seg_t &s, uint32_t b, uint32_t e) {
    uint32_t L = s.len;
    if (L == 0 || e < b) return 0.0;
    if (e > L - 1) e = L - 1;
    if (L == 1) return s.c[0] - s.c[2];
    if (b > e) return 0.0;
    double scale = 2.0 / static_cast<double>(L - 1);
    double sum = 0.0;
    for (uint32_t j = b; j <= e; ++j)
        sum += quorl_cheb_eval(s, static_cast<double>(j) * scale - 1.0);
    return sum;
}

double quorl_linear_range_sum(const quorl_linear_seg_t &s, uint32_t b, uint32_t e) {
    if (e < b) return 0.0;
    double V = static_cast<double>(uint64_t(e) - b + 1);
    double B = static_cast<double>(b);
    return ((V - 1.0) * V * 0.5 + B * V) * s.slope + s.anchor * V;
}

double quorl_linear_sum(const quorl_linear_seg_t &s) {
    double L = static_cast<double>(s.len);
    return s.slope * L * (L - 1.0) * 0.5 + s.anchor * L;
}

// ---- least-squares cubic ---------------------------------------------------
//
// The fit and the check are the inner loop of the cubic try, which runs one fit
// and one check per doubling or bisection step, so both use 4-wide vectors.
// Vectorising never changes an operation: the basis and the check are
// elementwise over rows, and the normal-equation sums are vectorised across
// the sums (lane k of an accumulator is one sum, still added in row order).

namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v4i __attribute__((vector_size(32)));

constexpr size_t kChunk = 64;  // rows whose basis is computed ahead

}  // namespace

void quorl_cheb_fit(const double *v, size_t L, double c[4]) {
    c[0] = c[1] = c[2] = c[3] = 0.0;
    if (L == 0) return;
    if (L == 1) {
        c[0] = v[0];
        return;
    }
    // Normal matrix and right-hand side. T0 = 1, so every product with T0 is
    // the other factor itself (exactly) and sum T0*T0 counts the rows. Lanes:
    // acc0 = [T1, T2, T3, v], acc1 = T1 * acc0's terms, acc2 = T2 * ..., acc3 = T3 * ...
    const double scale = 2.0 / static_cast<double>(L - 1);
    v4d acc0 = {0, 0, 0, 0}, acc1 = acc0, acc2 = acc0, acc3 = acc0;
    // Per row [t, T2, T3, v], computed four rows at a time and transposed.
    alignas(32) double rows[kChunk][4];
    v4d di = {0.0, 1.0, 2.0, 3.0};
    const v4i lo_pairs = {0, 4, 2, 6}, hi_pairs = {1, 5, 3, 7};
    const v4i first_halves = {0, 1, 4, 5}, second_halves = {2, 3, 6, 7};
    for (size_t i0 = 0; i0 < L; i0 += kChunk) {
        size_t m = L - i0 < kChunk ? L - i0 : kChunk;
        for (size_t j = 0; j < m; j += 4) {
            v4d t = di * scale - 1.0;
            v4d tt = t * t;
            v4d T2 = tt + tt - 1.0;
            v4d T3 = (4.0 * tt - 3.0) * t;
            v4d x = {0, 0, 0, 0};
            std::memcpy(&x, v + i0 + j, sizeof(double) * (m - j < 4 ? m - j : 4));
            v4d a0 = __builtin_shuffle(t, T2, lo_pairs);   // t0 T2_0 t2 T2_2
            v4d a1 = __builtin_shuffle(t, T2, hi_pairs);   // t1 T2_1 t3 T2_3
            v4d b0 = __builtin_shuffle(T3, x, lo_pairs);   // T3_0 x0 T3_2 x2
            v4d b1 = __builtin_shuffle(T3, x, hi_pairs);
            v4d r0 = __builtin_shuffle(a0, b0, first_halves);
            v4d r1 = __builtin_shuffle(a1, b1, first_halves);
            v4d r2 = __builtin_shuffle(a0, b0, second_halves);
            v4d r3 = __builtin_shuffle(a1, b1, second_halves);
            std::memcpy(rows[j], &r0, sizeof r0);
            std::memcpy(rows[j + 1], &r1, sizeof r1);
            std::memcpy(rows[j + 2], &r2, sizeof r2);
            std::memcpy(rows[j + 3], &r3, sizeof r3);
            di += 4.0;
        }
        for (size_t j = 0; j < m; ++j) {
            v4d p;
            std::memcpy(&p, rows[j], sizeof p);
            acc0 += p;
            acc1 += p * rows[j][0];
            acc2 += p * rows[j][1];
            acc3 += p * rows[j][2];
        }
    }
    double a[4][5] = {{static_cast<double>(L), acc0[0], acc0[1], acc0[2], acc0[3]},
                      {acc0[0], acc1[0], acc1[1], acc1[2], acc1[3]},
                      {acc0[1], acc1[1], acc2[1], acc2[2], acc2[3]},
                      {acc0[2], acc1[2], acc2[2], acc3[2], acc3[3]}};
    // Gauss-Jordan with partial pivoting. Columns left of k are never read
    // again, so only columns k+1.. and the right-hand side are updated.
    for (int k = 0; k < 4; ++k) {
        int p = k;
        double best = std::fabs(a[k][k]);
        for (int r = k + 1; r < 4; ++r) {
            double m = std::fabs(a[r][k]);
            if (m > best) {
                best = m;
                p = r;
            }
        }
        if (best < 1e-15) {
            double sum = 0.0;
            for (size_t i = 0; i < L; ++i) sum += v[i];
            c[0] = sum / static_cast<double>(L);
            return;
        }
        if (p != k)
            for (int col = 0; col < 5; ++col) {
                double tmp = a[k][col];
                a[k][col] = a[p][col];
                a[p][col] = tmp;
            }
        for (int r = 0; r < 4; ++r) {
            if (r == k) continue;
            double f = a[r][k] / a[k][k];
            for (int col = k + 1; col < 5; ++col) a[r][col] -= f * a[k][col];
        }
    }
    for (int k = 0; k < 4; ++k) c[k] = a[k][4] / a[k][k];
}

bool quorl_cheb_check(const double *v, size_t L, double epsilon, double c[4]) {
    quorl_cheb_fit(v, L, c);
    if (L < 2) {
        // t = 0; a NaN difference fails, so a run holding a NaN is never a cubic.
        quorl_cheb_seg_t s{{c[0], c[1], c[2], c[3]}, 1};
        return L == 0 || std::fabs(v[0] - quorl_cheb_eval(s, 0.0)) <= epsilon;
    }
    const double scale = 2.0 / static_cast<double>(L - 1);
    const double c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
    const v4i sign = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
    v4d di = {0.0, 1.0, 2.0, 3.0};
    size_t i = 0;
    for (; i + 16 <= L; i += 16) {
        v4i ok = {-1, -1, -1, -1};
        for (int k = 0; k < 4; ++k) {
            v4d x;
            std::memcpy(&x, v + i + 4 * k, sizeof x);
            v4d t = di * scale - 1.0;
            v4d t2 = 2.0 * t;
            v4d b2 = t2 * c3 + c2;
            v4d m = ((t2 * b2 - c3 + c1) * t - b2) + c0;
            v4d d = x - m;
            v4d ad = (v4d)((v4i)d & ~sign);
            ok &= (ad <= epsilon);
            di += 4.0;
        }
        if ((ok[0] & ok[1] & ok[2] & ok[3]) == 0) return false;
    }
    quorl_cheb_seg_t s{{c0, c1, c2, c3}, 0};
    for (; i < L; ++i) {
        double t = static_cast<double>(i) * scale - 1.0;
        if (!(std::fabs(v[i] - quorl_cheb_eval(s, t)) <= epsilon)) return false;
    }
    return true;
}

// ---- residual stream -------------------------------------------------------

int64_t quorl_model_residual(double v, double m) { return residual_of(v, m); }

quorl_status_t quorl_residuals_encode(const int64_t *r, size_t n, uint8_t *out, size_t cap,
                                      size_t *len) {
    if (!len) return QUORL_ERR_PARAM;
    if (n == 0) {
        *len = 0;
        return QUORL_OK;
    }
    if (!r) return QUORL_ERR_PARAM;
    if (!out || cap <= 1) return QUORL_ERR_MEMORY;
    uint64_t top = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t m = r[i] < 0 ? 0 - static_cast<uint64_t>(r[i]) : static_cast<uint64_t>(r[i]);
        if (m > top) top = m;
    }
    uint8_t mode = top <= 127 ? 0x10 : top <= 32767 ? 0x20 : 0x00;
    if (n > (SIZE_MAX - 16) / 10) return QUORL_ERR_MEMORY;
    size_t wcap = 10 * n + 16;
    quorl_buf<uint8_t> work = quorl_alloc_array<uint8_t>(wcap);
    if (!work) return QUORL_ERR_MEMORY;
    uint8_t *w = work.get();
    size_t pos = 0;
    size_t zeros = 0;
    // Writes the pending zero run (marker, then its length); false when full.
    auto flush_zeros = [&]() -> bool {
        size_t marker = mode == 0x20 ? 2 : 1;
        if (wcap - pos < marker) return false;
        for (size_t i = 0; i < marker; ++i) w[pos++] = 0;
        size_t k = varint_put(w + pos, wcap - pos, zeros);
        if (k == 0) return false;
        pos += k;
        zeros = 0;
        return true;
    };
    for (size_t i = 0; i < n; ++i) {
        int64_t x = r[i];
        if (x == 0) {
            ++zeros;
            continue;
        }
        if (zeros && !flush_zeros()) return QUORL_ERR_MEMORY;
        if (mode == 0x10) {
            if (wcap - pos < 1) return QUORL_ERR_MEMORY;
            w[pos++] = static_cast<uint8_t>(static_cast<uint64_t>(x));
        } else if (mode == 0x20) {
            if (wcap - pos < 2) return QUORL_ERR_MEMORY;
            store_u16_le(w + pos, static_cast<uint16_t>(static_cast<uint64_t>(x)));
            pos += 2;
        } else {
            size_t k = varint_put(w + pos, wcap - pos, zigzag_encode(x));
            if (k == 0) return QUORL_ERR_MEMORY;
            pos += k;
        }
    }
    if (zeros && !flush_zeros()) return QUORL_ERR_MEMORY;
    if (cap - 1 < pos) return QUORL_ERR_MEMORY;
    out[0] = mode;
    std::memcpy(out + 1, w, pos);
    *len = pos + 1;
    return QUORL_OK;
}

bool quorl_residuals_decode(bytes_view stream, size_t n, int64_t *out) {
    if (n == 0) return true;
    if (!out || stream.empty()) return false;
    const uint8_t *p = stream.data();
    size_t len = stream.size();
    uint8_t mode = p[0];
    if (mode != 0x10 && mode != 0x20 && mode != 0x00) return false;
    size_t pos = 1;
    size_t got = 0;
    while (got < n) {
        bool marker;
        int64_t x = 0;
        if (mode == 0x10) {
            if (pos >= len) return false;
            x = static_cast<int8_t>(p[pos++]);
            marker = x == 0;
        } else if (mode == 0x20) {
            if (len - pos < 2) return false;
            x = static_cast<int16_t>(load_u16_le(p + pos));
            pos += 2;
            marker = x == 0;
        } else {
            uint64_t u;
            if (!varint_get(p, len, &pos, &u)) return false;
            x = zigzag_decode(u);
            marker = u == 0;
        }
        if (!marker) {
            out[got++] = x;
            continue;
        }
        uint64_t k;
        if (!varint_get(p, len, &pos, &k)) return false;
        if (k == 0 || k > n - got) return false;  // never written; or past the block
        for (uint64_t i = 0; i < k; ++i) out[got++] = 0;
    }
    return true;
}

// ---- encoder ---------------------------------------------------------------

quorl_status_t quorl_model_encode(const double *v, size_t n, double epsilon, uint32_t cubic_limit,
                                  uint8_t *records, size_t records_cap, uint8_t *residuals,
                                  size_t residuals_cap, quorl_model_out_t *out) {
    if (!v || !records || !residuals || !out) return QUORL_ERR_PARAM;
    if (n == 0) {
        *out = {0, false, 0, 0};
        return QUORL_OK;
    }
    if (!(epsilon > 0.0)) {
        double lo, hi, sum;
        quorl_min_max_sum(v, n, &lo, &hi, &sum);
        double r = hi - lo;
        epsilon = r >= 1e-12 ? r * 0.001 : 1e-6;
    }
    if (n == SIZE_MAX) return QUORL_ERR_MEMORY;
    quorl_buf<work_seg> segs = quorl_alloc_array<work_seg>(n + 1);
    if (!segs) return QUORL_ERR_MEMORY;
    quorl_buf<int64_t> res = quorl_alloc_array<int64_t>(n);
    if (!res) return QUORL_ERR_MEMORY;

    size_t count = 0;
    bool any_cubic = false;
    size_t s = 0;
    while (s < n) {
        // Linear walk: the feasible slope interval [lo, hi] of lines through
        // (s, a) that keep every row so far within epsilon.
        const double a = v[s];
        double lo = -1e300, hi = 1e300;
        size_t lim = n - s > kMaxSegLen ? s + kMaxSegLen : n;
        size_t h = s + 1;
        double d = 1.0;
        for (; h < lim; ++h, d += 1.0) {
            double x = v[h];
            double lo2 = ((x - epsilon) - a) / d;
            double hi2 = ((x + epsilon) - a) / d;
            if (!(lo2 > lo)) lo2 = lo;
            if (!(hi > hi2)) hi2 = hi;
            if (hi2 < lo2) break;
            lo = lo2;
            hi = hi2;
        }
        size_t len = h - s;
        work_seg &g = segs[count++];
        if (cubic_limit != 0 && len < cubic_limit) {
            size_t rem = n - s > kMaxSegLen ? kMaxSegLen : n - s;
            size_t L = cubic_try(v + s, rem, len, epsilon, g.c);
            if (L != 0 && L >= len) {
                g.len = static_cast<uint32_t>(L);
                g.cubic = 1;
                any_cubic = true;
                fill_cheb_residuals(v + s, L, g.c, res.get() + s);
                s += L;
                continue;
            }
        }
        double slope = lo > 1e299 ? 0.0 : (lo + hi) * 0.5;
        g.c[0] = slope;
        g.c[1] = a;
        g.c[2] = g.c[3] = 0.0;
        g.len = static_cast<uint32_t>(len);
        g.cubic = 0;
        fill_linear_residuals(v + s, len, slope, a, res.get() + s);
        s = h;
    }

    size_t rec = any_cubic ? QUORL_CHEB_SEG_SIZE : QUORL_LINEAR_SEG_SIZE;
    if (count > records_cap / rec) return QUORL_ERR_MEMORY;
    for (size_t i = 0; i < count; ++i) {
        const work_seg &g = segs[i];
        uint16_t len = static_cast<uint16_t>(g.len);
        if (!any_cubic) {
            quorl_linear_seg_store(records + i * rec, {g.c[0], g.c[1], len});
        } else if (g.cubic) {
            quorl_cheb_seg_store(records + i * rec, {{g.c[0], g.c[1], g.c[2], g.c[3]}, len});
        } else {
            quorl_cheb_seg_store(records + i * rec, quorl_linear_to_cheb({g.c[0], g.c[1], len}));
        }
    }
    size_t rlen = 0;
    quorl_status_t st = quorl_residuals_encode(res.get(), n, residuals, residuals_cap, &rlen);
    if (st != QUORL_OK) return st;
    *out = {static_cast<uint32_t>(count), any_cubic, count * rec, rlen};
    return QUORL_OK;
}
