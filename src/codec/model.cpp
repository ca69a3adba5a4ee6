// The piecewise model codec (codecs 0 and 1): the segmenting encoder, the
// least-squares Chebyshev fit, the residual stream, the segment records and the
// model evaluations and sums that the queries use.
//
// Every floating-point expression here is evaluated in one fixed, documented order: the payload
// bytes and the query answers depend on it. The fast paths below (vector kernels, the per-call
// elimination plans) only rearrange independent operations; each value still comes from the same
// operations on the same operands, so they give the same bits as the plain transcription.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "codec/codec.h"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(QUORL_MODEL_PORTABLE_ONLY)
#include <immintrin.h>
#endif

namespace {

// A segment's length is stored as a u16.
constexpr size_t kMaxSegLen = 65535;

// ---- least-squares kernels -------------------------------------------------
//
// The normal equations of the cubic fit over L rows: a 4x4 matrix of sums of
// Ta*Tb that depends only on L, and a right-hand side of sums of Ta*v. Each sum
// is added in row order. T0 = 1, so a product with T0 is the other factor itself
// (exactly) and sum T0*T0 is L.

struct normal_eq {
    double a[4][4];
    double b[4];
};

void sums_full_portable(const double *v, size_t L, double scale, normal_eq *q) {
    double s1 = 0, s2 = 0, s3 = 0, s11 = 0, s12 = 0, s13 = 0, s22 = 0, s23 = 0, s33 = 0;
    double r0 = 0, r1 = 0, r2 = 0, r3 = 0;
    double di = 0.0;
    for (size_t i = 0; i < L; ++i, di += 1.0) {
        double t = di * scale - 1.0;
        double tt = t * t;
        double T2 = tt + tt - 1.0;
        double T3 = (4.0 * tt - 3.0) * t;
        double x = v[i];
        s1 += t;
        s2 += T2;
        s3 += T3;
        s11 += tt;
        s12 += t * T2;
        s13 += t * T3;
        s22 += T2 * T2;
        s23 += T2 * T3;
        s33 += T3 * T3;
        r0 += x;
        r1 += t * x;
        r2 += T2 * x;
        r3 += T3 * x;
    }
    double n = static_cast<double>(L);
    *q = {{{n, s1, s2, s3}, {s1, s11, s12, s13}, {s2, s12, s22, s23}, {s3, s13, s23, s33}},
          {r0, r1, r2, r3}};
}

// The Clenshaw rule of quorl_cheb_eval, inline for the loops below.
inline double clenshaw(double c0, double c1, double c2, double c3, double t) {
    double t2 = 2.0 * t;
    double b2 = t2 * c3 + c2;
    return ((t2 * b2 - c3 + c1) * t - b2) + c0;
}

// True when every row is within epsilon of the model; a NaN difference fails,
// so a run holding a NaN is never a cubic.
bool within_portable(const double *v, size_t L, double epsilon, const double c[4]) {
    if (L < 2) return L == 0 || std::fabs(v[0] - clenshaw(c[0], c[1], c[2], c[3], 0.0)) <= epsilon;
    double scale = 2.0 / static_cast<double>(L - 1);
    double di = 0.0;
    for (size_t i = 0; i < L; ++i, di += 1.0) {
        double t = di * scale - 1.0;
        if (!(std::fabs(v[i] - clenshaw(c[0], c[1], c[2], c[3], t)) <= epsilon)) return false;
    }
    return true;
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(QUORL_MODEL_PORTABLE_ONLY)
#define QUORL_MODEL_AVX2 1
// Four-wide forms of the kernels for processors with AVX2, chosen at run time.
// Not "fma": no operation is ever fused. The row sums are vectorised across the
// sums (each lane is one sum, still added in row order); the basis and the
// check are elementwise over rows.
typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v4i __attribute__((vector_size(32)));
constexpr size_t kChunk = 64;  // rows whose basis is computed ahead

__attribute__((target("avx2"))) void sums_avx2(const double *v, size_t L, double scale,
                                               normal_eq *q, bool with_matrix) {
    // Per row [t, T2, T3, v] (full) or [1, t, T2, T3] (right-hand side only),
    // computed four rows at a time and transposed.
    alignas(32) double rows[kChunk][4];
    const v4i lo_pairs = {0, 4, 2, 6}, hi_pairs = {1, 5, 3, 7};
    const v4i first_halves = {0, 1, 4, 5}, second_halves = {2, 3, 6, 7};
    const v4d ones = {1.0, 1.0, 1.0, 1.0};
    v4d acc0 = {0, 0, 0, 0}, acc1 = acc0, acc2 = acc0, acc3 = acc0;
    v4d di = {0.0, 1.0, 2.0, 3.0};
    for (size_t i0 = 0; i0 < L; i0 += kChunk) {
        size_t m = L - i0 < kChunk ? L - i0 : kChunk;
        const double *x = v + i0;
        for (size_t j = 0; j < m; j += 4) {
            v4d t = di * scale - 1.0;
            v4d tt = t * t;
            v4d T2 = tt + tt - 1.0;
            v4d T3 = (4.0 * tt - 3.0) * t;
            di += 4.0;
            v4d p, r;
            if (with_matrix) {
                v4d xs;
                if (m - j >= 4)
                    std::memcpy(&xs, x + j, sizeof xs);
                else
                    xs = v4d{x[j], m - j > 1 ? x[j + 1] : 0.0, m - j > 2 ? x[j + 2] : 0.0, 0.0};
                p = t;
                r = T2;
                T2 = T3;
                T3 = xs;
            } else {
                p = ones;
                r = t;
            }
            // Transpose the four columns (p, r, T2, T3) into four rows.
            v4d a0 = __builtin_shuffle(p, r, lo_pairs);
            v4d a1 = __builtin_shuffle(p, r, hi_pairs);
            v4d b0 = __builtin_shuffle(T2, T3, lo_pairs);
            v4d b1 = __builtin_shuffle(T2, T3, hi_pairs);
            v4d r0 = __builtin_shuffle(a0, b0, first_halves);
            v4d r1 = __builtin_shuffle(a1, b1, first_halves);
            v4d r2 = __builtin_shuffle(a0, b0, second_halves);
            v4d r3 = __builtin_shuffle(a1, b1, second_halves);
            std::memcpy(rows[j], &r0, sizeof r0);
            std::memcpy(rows[j + 1], &r1, sizeof r1);
            std::memcpy(rows[j + 2], &r2, sizeof r2);
            std::memcpy(rows[j + 3], &r3, sizeof r3);
        }
        if (with_matrix) {
            // acc0 = [T1, T2, T3, v], acc1..acc3 = T1, T2, T3 times those.
            for (size_t j = 0; j < m; ++j) {
                v4d p;
                std::memcpy(&p, rows[j], sizeof p);
                acc0 += p;
                acc1 += p * rows[j][0];
                acc2 += p * rows[j][1];
                acc3 += p * rows[j][2];
            }
        } else {
            // acc0 = [T0, T1, T2, T3] times v.
            for (size_t j = 0; j < m; ++j) {
                v4d p;
                std::memcpy(&p, rows[j], sizeof p);
                acc0 += p * x[j];
            }
        }
    }
    if (with_matrix) {
        double n = static_cast<double>(L);
        *q = {{{n, acc0[0], acc0[1], acc0[2]},
               {acc0[0], acc1[0], acc1[1], acc1[2]},
               {acc0[1], acc1[1], acc2[1], acc2[2]},
               {acc0[2], acc1[2], acc2[2], acc3[2]}},
              {acc0[3], acc1[3], acc2[3], acc3[3]}};
    } else {
        for (int k = 0; k < 4; ++k) q->b[k] = acc0[k];
    }
}

__attribute__((target("avx2"))) bool within_avx2(const double *v, size_t L, double epsilon,
                                                 const double c[4]) {
    if (L < 4) return within_portable(v, L, epsilon, c);
    const double scale = 2.0 / static_cast<double>(L - 1);
    const double c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
    const v4i sign = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
    const v4i all = {-1, -1, -1, -1};
    v4d di = {0.0, 1.0, 2.0, 3.0};
    size_t i = 0;
    for (; i + 4 <= L; i += 4) {
        v4d x;
        std::memcpy(&x, v + i, sizeof x);
        v4d t = di * scale - 1.0;
        v4d t2 = 2.0 * t;
        v4d b2 = t2 * c3 + c2;
        v4d m = ((t2 * b2 - c3 + c1) * t - b2) + c0;
        v4d d = (v4d)((v4i)(x - m) & ~sign);  // |v - m|
        v4i ok = d <= epsilon;                // false for NaN
        if (!_mm256_testc_si256((__m256i)ok, (__m256i)all)) return false;
        di += 4.0;
    }
    double dj = static_cast<double>(i);
    for (; i < L; ++i, dj += 1.0) {
        double t = dj * scale - 1.0;
        if (!(std::fabs(v[i] - clenshaw(c0, c1, c2, c3, t)) <= epsilon)) return false;
    }
    return true;
}

bool have_avx2() { return __builtin_cpu_supports("avx2"); }
#else
bool have_avx2() { return false; }
#endif

// ---- solving ---------------------------------------------------------------
//
// Gauss-Jordan elimination with partial pivoting on the augmented system. Its
// pivots, multipliers and final diagonal depend only on the matrix, so they are
// recorded as a plan and replayed on the right-hand side: the same operations
// on the same operands as eliminating the augmented matrix directly. Within one
// encoder call the plans of recent lengths are kept, so a length tried again
// (the short tries repeat their lengths segment after segment) needs only the
// right-hand sums.

struct gj_plan {
    uint32_t L;      // length the plan is for; 0 = empty slot
    bool singular;   // some pivot below 1e-15: the fit is the mean
    uint8_t piv[4];  // row swapped into row k at step k
    double f[4][4];  // f[k][r]: multiple of row k subtracted from row r at step k
    double diag[4];  // diagonal after the last step
};

constexpr size_t kPlanSlots = 64;
struct plan_cache {
    gj_plan slot[kPlanSlots];
};

void make_plan(double a[4][4], uint32_t L, gj_plan *p) {
    p->L = L;
    p->singular = false;
    for (int k = 0; k < 4; ++k) {
        int piv = k;
        double best = std::fabs(a[k][k]);
        for (int r = k + 1; r < 4; ++r) {
            double m = std::fabs(a[r][k]);
            if (m > best) {
                best = m;
                piv = r;
            }
        }
        if (best < 1e-15) {
            p->singular = true;
            return;
        }
        p->piv[k] = static_cast<uint8_t>(piv);
        if (piv != k)
            for (int c = 0; c < 4; ++c) {
                double tmp = a[k][c];
                a[k][c] = a[piv][c];
                a[piv][c] = tmp;
            }
        // Row k minus a multiple of it from every other row, the whole row.
        for (int r = 0; r < 4; ++r) {
            if (r == k) continue;
            double f = a[r][k] / a[k][k];
            p->f[k][r] = f;
            for (int c = 0; c < 4; ++c) a[r][c] -= f * a[k][c];
        }
    }
    for (int k = 0; k < 4; ++k) p->diag[k] = a[k][k];
}

// One step of the replay: swap rows k and piv, then subtract f[k][r] times row
// k from every other row r. Unrolled over named registers, because indexing the
// right-hand side by the run-time pivot would keep it in memory.
template <int K>
inline void replay_step(const gj_plan &p, double &b0, double &b1, double &b2, double &b3) {
    double *b[4] = {&b0, &b1, &b2, &b3};
    int piv = p.piv[K];
    if (piv != K) {
        // piv > K; written as selects so the values stay in registers
        double bk = *b[K];
        double bp = piv == 1 ? b1 : piv == 2 ? b2 : b3;
        *b[K] = bp;
        if (piv == 1) b1 = bk;
        if (piv == 2) b2 = bk;
        if (piv == 3) b3 = bk;
    }
    const double bk = *b[K];
    if (K != 0) b0 -= p.f[K][0] * bk;
    if (K != 1) b1 -= p.f[K][1] * bk;
    if (K != 2) b2 -= p.f[K][2] * bk;
    if (K != 3) b3 -= p.f[K][3] * bk;
}

void solve_plan(const gj_plan &p, const double *v, size_t L, const double b[4], double c[4]) {
    if (p.singular) {
        double sum = 0.0;
        for (size_t i = 0; i < L; ++i) sum += v[i];
        c[0] = sum / static_cast<double>(L);
        c[1] = c[2] = c[3] = 0.0;
        return;
    }
    double b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
    replay_step<0>(p, b0, b1, b2, b3);
    replay_step<1>(p, b0, b1, b2, b3);
    replay_step<2>(p, b0, b1, b2, b3);
    replay_step<3>(p, b0, b1, b2, b3);
    c[0] = b0 / p.diag[0];
    c[1] = b1 / p.diag[1];
    c[2] = b2 / p.diag[2];
    c[3] = b3 / p.diag[3];
}

// quorl_cheb_fit, with an optional plan cache and the kernel choice.
void fit(const double *v, size_t L, double c[4], plan_cache *cache, bool avx2) {
    c[0] = c[1] = c[2] = c[3] = 0.0;
    if (L == 0) return;
    if (L == 1) {
        c[0] = v[0];
        return;
    }
    const double scale = 2.0 / static_cast<double>(L - 1);
    gj_plan local;
    gj_plan *plan = &local;
    bool known = false;
    if (cache && L <= UINT32_MAX) {
        plan = &cache->slot[L % kPlanSlots];
        known = plan->L == L;
    }
    normal_eq q;
    (void)avx2;
#ifdef QUORL_MODEL_AVX2
    if (avx2)
        sums_avx2(v, L, scale, &q, !known);  // a known plan needs only the right-hand side
    else
#endif
        sums_full_portable(v, L, scale, &q);
    if (!known) make_plan(q.a, static_cast<uint32_t>(L), plan);
    solve_plan(*plan, v, L, q.b, c);
}

bool within(const double *v, size_t L, double epsilon, const double c[4], bool avx2) {
#ifdef QUORL_MODEL_AVX2
    if (avx2) return within_avx2(v, L, epsilon, c);
#endif
    (void)avx2;
    return within_portable(v, L, epsilon, c);
}

// ---- encoder helpers -------------------------------------------------------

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
inline int64_t residual_of(double v, double m) {
    double x = (v - m) * 1000000.0;
    if (!(x == x)) return 0;
    if (x >= 0x1p63) return INT64_MAX;
    if (x < -0x1p63) return INT64_MIN;
    int64_t t = static_cast<int64_t>(x);    // truncation, in range
    double f = x - static_cast<double>(t);  // exact
    // f is nonzero only when |x| < 2^52, so the step cannot overflow.
    return t + static_cast<int64_t>(f >= 0.5) - static_cast<int64_t>(f <= -0.5);
}

void fill_linear_residuals(const double *v, size_t len, double slope, double anchor, int64_t *r) {
    double j = 0.0;
    for (size_t i = 0; i < len; ++i, j += 1.0) r[i] = residual_of(v[i], j * slope + anchor);
}

void fill_cheb_residuals(const double *v, size_t len, const double c[4], int64_t *r) {
    double scale = len > 1 ? 2.0 / static_cast<double>(len - 1) : 0.0;
    double j = 0.0;
    for (size_t i = 0; i < len; ++i, j += 1.0) {
        double t = len > 1 ? j * scale - 1.0 : 0.0;
        r[i] = residual_of(v[i], clenshaw(c[0], c[1], c[2], c[3], t));
    }
}

// The cubic try from row 0 of v (rem rows left, len the linear
// candidate's length). Returns the cubic length, 0 for none, with its
// coefficients in c. The refit over the final k rows is the last passing check
// itself (the fit is a pure function of its rows), so its coefficients are kept
// instead of being computed again.
size_t cubic_try(const double *v, size_t rem, size_t len, double epsilon, double c[4],
                 plan_cache *cache, bool avx2) {
    if (rem < 4) return 0;
    size_t k = len < 4 ? 4 : len;
    double ck[4], tmp[4];
    fit(v, k, ck, cache, avx2);
    if (!within(v, k, epsilon, ck, avx2)) return 0;
    size_t f = 0;
    while (k < rem) {
        size_t k2 = 2 * k < rem ? 2 * k : rem;
        fit(v, k2, tmp, cache, avx2);
        if (!within(v, k2, epsilon, tmp, avx2)) {
            f = k2;
            break;
        }
        k = k2;
        std::memcpy(ck, tmp, sizeof ck);
    }
    if (f != 0) {
        while (k + 1 < f) {
            size_t mid = (k + f) / 2;
            fit(v, mid, tmp, cache, avx2);
            if (within(v, mid, epsilon, tmp, avx2)) {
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
    return clenshaw(s.c[0], s.c[1], s.c[2], s.c[3], t);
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

void quorl_cheb_fit(const double *v, size_t L, double c[4]) { fit(v, L, c, nullptr, have_avx2()); }

bool quorl_cheb_check(const double *v, size_t L, double epsilon, double c[4]) {
    bool avx2 = have_avx2();
    fit(v, L, c, nullptr, avx2);
    return within(v, L, epsilon, c, avx2);
}

void quorl_cheb_fit_portable(const double *v, size_t L, double c[4]) {
    fit(v, L, c, nullptr, false);
}

bool quorl_cheb_check_portable(const double *v, size_t L, double epsilon, double c[4]) {
    fit(v, L, c, nullptr, false);
    return within(v, L, epsilon, c, false);
}

// ---- residual stream -------------------------------------------------------

int64_t quorl_model_residual(double v, double m) { return residual_of(v, m); }

namespace {

// Unsigned LEB128 into at least 10 bytes of room; returns the bytes used.
inline size_t put_varint10(uint8_t *p, uint64_t u) {
    size_t n = 0;
    while (u >= 0x80) {
        p[n++] = static_cast<uint8_t>(u | 0x80);
        u >>= 7;
    }
    p[n++] = static_cast<uint8_t>(u);
    return n;
}

// The body of the residual stream in one mode, into w (wcap bytes); false
// when it would not fit.
template <uint8_t Mode>
bool residual_body(const int64_t *r, size_t n, uint8_t *w, size_t wcap, size_t *len) {
    constexpr size_t marker = Mode == 0x20 ? 2 : 1;
    size_t pos = 0, zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        int64_t x = r[i];
        if (x == 0) {
            ++zeros;
            continue;
        }
        if (wcap - pos < 32) return false;
        if (zeros) {  // the run ends here: marker, then its length
            w[pos] = 0;
            w[pos + 1] = 0;
            pos += marker;
            pos += put_varint10(w + pos, zeros);
            zeros = 0;
        }
        if (Mode == 0x10) {
            w[pos++] = static_cast<uint8_t>(static_cast<uint64_t>(x));
        } else if (Mode == 0x20) {
            store_u16_le(w + pos, static_cast<uint16_t>(static_cast<uint64_t>(x)));
            pos += 2;
        } else {
            pos += put_varint10(w + pos, zigzag_encode(x));
        }
    }
    if (zeros) {
        if (wcap - pos < 32) return false;
        w[pos] = 0;
        w[pos + 1] = 0;
        pos += marker;
        pos += put_varint10(w + pos, zeros);
    }
    *len = pos;
    return true;
}

}  // namespace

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
        top = m > top ? m : top;
    }
    const uint8_t mode = top <= 127 ? 0x10 : top <= 32767 ? 0x20 : 0x00;
    if (n > (SIZE_MAX - 48) / 10) return QUORL_ERR_MEMORY;
    // The documented work area is 10n + 16 bytes. Every residual takes at most
    // 10 bytes and a run of k zeros at most 10k, so the body always fits in 10n;
    // with 48 bytes of slack (instead of 16) the per-item room check in
    // residual_body, which guards this reasoning, can never fire.
    const size_t wcap = 10 * n + 48;
    quorl_buf<uint8_t> work = quorl_alloc_array<uint8_t>(wcap);
    if (!work) return QUORL_ERR_MEMORY;
    size_t body = 0;
    bool ok = mode == 0x10   ? residual_body<0x10>(r, n, work.get(), wcap, &body)
              : mode == 0x20 ? residual_body<0x20>(r, n, work.get(), wcap, &body)
                             : residual_body<0x00>(r, n, work.get(), wcap, &body);
    if (!ok) return QUORL_ERR_MEMORY;
    if (cap - 1 < body) return QUORL_ERR_MEMORY;
    out[0] = mode;
    std::memcpy(out + 1, work.get(), body);
    *len = body + 1;
    return QUORL_OK;
}

bool quorl_residuals_decode(bytes_view stream, size_t n, int64_t *out) {
    if (n == 0) return true;
    if (!out || stream.empty()) return false;
    const uint8_t *p = stream.data();
    const size_t len = stream.size();
    const uint8_t mode = p[0];
    if (mode != 0x10 && mode != 0x20 && mode != 0x00) return false;
    size_t pos = 1;
    size_t got = 0;
    while (got < n) {
        int64_t x;
        bool marker;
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
        if (k == 0 || k > n - got) return false;  // never written, or past the block
        std::memset(out + got, 0, k * sizeof(int64_t));
        got += k;
    }
    return true;
}

// ---- encoder ---------------------------------------------------------------

namespace {

// The model encoder. With `residuals` null no residual stream is computed;
// `budget` ends the walk with QUORL_ERR_CODEC as soon as the records would
// take more bytes than it allows (every record takes 18 bytes or more).
quorl_status_t model_encode(const double *v, size_t n, double epsilon, uint32_t cubic_limit,
                            size_t budget, uint8_t *records, size_t records_cap, uint8_t *residuals,
                            size_t residuals_cap, quorl_model_out_t *out) {
    if (n == 0) {
        *out = {0, false, 0, 0};
        return QUORL_OK;
    }
    if (!(epsilon > 0.0)) {
        double lo, hi, sum;
        quorl_min_max_sum(v, n, &lo, &hi, &sum);
        epsilon = quorl_tolerance_of_range(hi - lo);
    }
    if (n == SIZE_MAX) return QUORL_ERR_MEMORY;
    quorl_buf<work_seg> segs = quorl_alloc_array<work_seg>(n + 1);
    if (!segs) return QUORL_ERR_MEMORY;
    quorl_buf<int64_t> res;
    if (residuals) {
        res = quorl_alloc_array<int64_t>(n);
        if (!res) return QUORL_ERR_MEMORY;
    }

    const bool avx2 = have_avx2();
    plan_cache cache;  // slots are filled on first use
    if (cubic_limit != 0)
        for (gj_plan &p : cache.slot) p.L = 0;

    size_t count = 0;
    bool any_cubic = false;
    size_t s = 0;
    while (s < n) {
        // Linear walk: the feasible slope interval [lo, hi] of lines through
        // (s, a) that keep every row so far within epsilon. The comparisons are
        // written so that a NaN bound never replaces lo or hi.
        const double a = v[s];
        double lo = -1e300, hi = 1e300;
        const size_t lim = n - s > kMaxSegLen ? s + kMaxSegLen : n;
        size_t h = s + 1;
        double d = 1.0;
        for (; h < lim; ++h, d += 1.0) {
            const double x = v[h];
            double lo2 = ((x - epsilon) - a) / d;
            double hi2 = ((x + epsilon) - a) / d;
            if (!(lo2 > lo)) lo2 = lo;
            if (!(hi > hi2)) hi2 = hi;
            if (hi2 < lo2) break;
            lo = lo2;
            hi = hi2;
        }
        const size_t len = h - s;
        if (count + 1 > budget / QUORL_LINEAR_SEG_SIZE ||
            (any_cubic && count + 1 > budget / QUORL_CHEB_SEG_SIZE))
            return QUORL_ERR_CODEC;
        work_seg &g = segs[count++];
        if (cubic_limit != 0 && len < cubic_limit) {
            size_t rem = n - s > kMaxSegLen ? kMaxSegLen : n - s;
            size_t L = cubic_try(v + s, rem, len, epsilon, g.c, &cache, avx2);
            if (L != 0 && L >= len) {
                g.len = static_cast<uint32_t>(L);
                g.cubic = 1;
                any_cubic = true;
                if (residuals) fill_cheb_residuals(v + s, L, g.c, res.get() + s);
                s += L;
                continue;
            }
        }
        const double slope = lo > 1e299 ? 0.0 : (lo + hi) * 0.5;
        g.c[0] = slope;
        g.c[1] = a;
        g.c[2] = g.c[3] = 0.0;
        g.len = static_cast<uint32_t>(len);
        g.cubic = 0;
        if (residuals) fill_linear_residuals(v + s, len, slope, a, res.get() + s);
        s = h;
    }

    const size_t rec = any_cubic ? QUORL_CHEB_SEG_SIZE : QUORL_LINEAR_SEG_SIZE;
    if (count > records_cap / rec) return QUORL_ERR_MEMORY;  // count * rec > records_cap
    for (size_t i = 0; i < count; ++i) {
        const work_seg &g = segs[i];
        const uint16_t len = static_cast<uint16_t>(g.len);
        uint8_t *p = records + i * rec;
        if (!any_cubic)
            quorl_linear_seg_store(p, {g.c[0], g.c[1], len});
        else if (g.cubic)
            quorl_cheb_seg_store(p, {{g.c[0], g.c[1], g.c[2], g.c[3]}, len});
        else
            quorl_cheb_seg_store(p, quorl_linear_to_cheb({g.c[0], g.c[1], len}));
    }
    size_t rlen = 0;
    if (residuals) {
        quorl_status_t st = quorl_residuals_encode(res.get(), n, residuals, residuals_cap, &rlen);
        if (st != QUORL_OK) return st;
    }
    *out = {static_cast<uint32_t>(count), any_cubic, count * rec, rlen};
    return QUORL_OK;
}

}  // namespace

quorl_status_t quorl_model_encode(const double *v, size_t n, double epsilon, uint32_t cubic_limit,
                                  uint8_t *records, size_t records_cap, uint8_t *residuals,
                                  size_t residuals_cap, quorl_model_out_t *out) {
    if (!v || !records || !residuals || !out) return QUORL_ERR_PARAM;
    return model_encode(v, n, epsilon, cubic_limit, SIZE_MAX, records, records_cap, residuals,
                        residuals_cap, out);
}

quorl_status_t quorl_model_encode_records(const double *v, size_t n, double epsilon,
                                          uint32_t cubic_limit, size_t budget, uint8_t *records,
                                          size_t records_cap, quorl_model_out_t *out) {
    if (!v || !records || !out) return QUORL_ERR_PARAM;
    return model_encode(v, n, epsilon, cubic_limit, budget, records, records_cap, nullptr, 0, out);
}
