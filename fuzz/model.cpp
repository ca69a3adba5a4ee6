// Fuzz target: the piecewise model codec. Mode 0 decodes an arbitrary
// residual stream into exactly n residuals. Mode 1 walks arbitrary segment
// records over a row window, evaluating and summing each overlap, as the
// queries do, and takes a Chebyshev window's extremes from its critical rows
// as well as from every row. Mode 2 encodes fuzzer-shaped finite values and checks what the
// queries rely on: the segments cover exactly the rows, every row's model
// value lies within epsilon of its value, and (for linear payloads) the
// residual stream decodes to the residuals of those model values.
//
// Input: u8 mode | mode 0: u16 n | stream; mode 1: u8 kind | u32 first |
// u32 end | records; mode 2: f64 epsilon | u8 cubic | then per row u8 shape
// and, by shape, an i8 step, an i32 jump or nothing.
#include <cfloat>

#include "common.h"

namespace {

void residuals_any(fuzz::cursor &in) {
    const size_t n = in.u16();
    const std::vector<uint8_t> rest = in.rest();
    const fuzz::exact_bytes p(rest.data(), rest.size());
    std::vector<int64_t> out(n);
    (void)quorl_residuals_decode(p.view(), n, out.data());
}

template <class Seg>
void walk(bytes_view payload, const quorl_rows_t &w);

template <>
void walk<quorl_linear_seg_t>(bytes_view payload, const quorl_rows_t &w) {
    double sink = 0.0;
    quorl_segments<quorl_linear_seg_t>(
        payload, [&](const quorl_linear_seg_t &s) { sink += quorl_linear_sum(s); });
    quorl_segments_in<quorl_linear_seg_t>(
        payload, w, [&](const quorl_linear_seg_t &s, uint32_t r0, uint32_t r1) {
            FUZZ_CHECK(r0 <= r1 && r1 < s.len);
            sink += quorl_linear_range_sum(s, r0, r1) + quorl_linear_eval(s, r0) +
                    quorl_linear_eval(s, r1);
            const quorl_cheb_seg_t c = quorl_linear_to_cheb(s);
            sink += quorl_cheb_eval(c, quorl_cheb_pos_scaled(r1, c.len));
        });
    (void)sink;
}

template <>
void walk<quorl_cheb_seg_t>(bytes_view payload, const quorl_rows_t &w) {
    double sink = 0.0;
    quorl_segments_in<quorl_cheb_seg_t>(
        payload, w, [&](const quorl_cheb_seg_t &s, uint32_t r0, uint32_t r1) {
            FUZZ_CHECK(r0 <= r1 && r1 < s.len);
            sink += quorl_cheb_range_sum(s, r0, r1);
            sink += quorl_cheb_eval(s, quorl_cheb_pos_scaled(r0, s.len));
            sink += quorl_cheb_eval(s, quorl_cheb_pos_ratio(r1, s.len));
        });
    (void)sink;
    if (w.empty) return;
    // The window's extremes from the critical rows against every row's value:
    // apart only by the rounding of evaluation, which the coefficients' sizes
    // scale.
    const quorl_codec_ops_t *ops = quorl_codec_ops(QUORL_CODEC_CHEBYSHEV);
    quorl_extreme_t lo{true}, hi{false}, want_lo{true}, want_hi{false};
    ops->extreme_closed(payload, w, &lo);
    ops->extreme_closed(payload, w, &hi);
    double size = 0.0;
    quorl_segments_in<quorl_cheb_seg_t>(
        payload, w, [&](const quorl_cheb_seg_t &s, uint32_t r0, uint32_t r1) {
            size = std::fmax(size, std::fabs(s.c[0]) + std::fabs(s.c[1]) + std::fabs(s.c[2]) +
                                       std::fabs(s.c[3]));
            for (uint32_t k = r0; k <= r1; ++k) {
                const double x = quorl_cheb_eval(s, quorl_cheb_pos_scaled(k, s.len));
                want_lo.offer(x);
                want_hi.offer(x);
            }
        });
    FUZZ_CHECK(lo.held == want_lo.held && hi.held == want_hi.held);
    const double slack = 1e-12 * size;
    if (std::isfinite(slack) && std::isfinite(want_lo.value) && std::isfinite(want_hi.value)) {
        FUZZ_CHECK(std::fabs(lo.value - want_lo.value) <= slack);
        FUZZ_CHECK(std::fabs(hi.value - want_hi.value) <= slack);
    }
}

void segments_any(fuzz::cursor &in) {
    const bool cheb = in.u8() & 1;
    const uint32_t first = in.u32(), end = in.u32();
    const quorl_rows_t w{first, end, first > end};
    const std::vector<uint8_t> rest = in.take(QUORL_CHEB_SEG_SIZE * 64);
    const fuzz::exact_bytes p(rest.data(), rest.size());
    if (cheb)
        walk<quorl_cheb_seg_t>(p.view(), w);
    else
        walk<quorl_linear_seg_t>(p.view(), w);
}

void encode_checked(fuzz::cursor &in) {
    double eps = in.f64();
    if (!std::isfinite(eps) || std::fabs(eps) > 1e6) eps = 0.0;
    const uint8_t cubic_kind = in.u8() % 3;
    const uint32_t cubic_limit = cubic_kind == 0 ? 0 : cubic_kind == 1 ? 32 : 65535;
    // Values in pieces: a ramp, a curve, a jump or noise, so that the encoder
    // meets long segments, cubic stretches and breaks.
    std::vector<double> v;
    double x = 0.0, slope = 0.0;
    while (in.left() && v.size() < QUORL_BLOCK_ROWS) {
        const uint8_t shape = in.u8();
        switch (shape % 4) {
            case 0: slope = double(int8_t(in.u8())) / 8.0; break;
            case 1: x += double(int32_t(in.u32())) / 1024.0; break;
            case 2: slope += 0.01; break;
            default: x += double(int8_t(shape)) / 4096.0; break;
        }
        x += slope;
        v.push_back(x);
    }
    if (v.empty()) return;
    const size_t n = v.size();
    const size_t rec_cap = 34 * n + 42, res_cap = 12 * n + 8;
    std::vector<uint8_t> rec(rec_cap), res(res_cap);
    quorl_model_out_t out{};
    const quorl_status_t st = quorl_model_encode(v.data(), n, eps, cubic_limit, rec.data(), rec_cap,
                                                 res.data(), res_cap, &out);
    FUZZ_CHECK(st == QUORL_OK);
    FUZZ_CHECK(out.records_len <= rec_cap && out.residual_len <= res_cap);
    if (!(eps > 0.0)) {  // the encoder's own bound when none is given
        double lo, hi, sum;
        quorl_min_max_sum(v.data(), n, &lo, &hi, &sum);
        eps = hi - lo >= 1e-12 ? (hi - lo) * 0.001 : 1e-6;
    }
    const size_t sz = out.cubic ? QUORL_CHEB_SEG_SIZE : QUORL_LINEAR_SEG_SIZE;
    FUZZ_CHECK(out.records_len == out.segments * sz);
    // The model value at each row, and the magnitude of the terms it was
    // evaluated from: the encoder's test of a row is exact only up to their
    // rounding, which a tiny epsilon does not cover.
    std::vector<double> model(n), terms(n);
    size_t row = 0;
    for (uint32_t k = 0; k < out.segments; ++k) {
        const uint8_t *p = rec.data() + k * sz;
        uint32_t len;
        if (out.cubic) {
            const quorl_cheb_seg_t s = quorl_cheb_seg_load(p);
            len = s.len;
            FUZZ_CHECK(len >= 1 && row + len <= n);
            for (uint32_t j = 0; j < len; ++j) {
                model[row + j] = quorl_cheb_eval(s, quorl_cheb_pos_scaled(j, len));
                terms[row + j] =
                    std::fabs(s.c[0]) + std::fabs(s.c[1]) + std::fabs(s.c[2]) + std::fabs(s.c[3]);
            }
        } else {
            const quorl_linear_seg_t s = quorl_linear_seg_load(p);
            len = s.len;
            FUZZ_CHECK(len >= 1 && row + len <= n);
            for (uint32_t j = 0; j < len; ++j) {
                model[row + j] = quorl_linear_eval(s, j);
                terms[row + j] = std::fabs(s.anchor) + std::fabs(double(j) * s.slope);
            }
        }
        row += len;
    }
    FUZZ_CHECK(row == n);
    for (size_t i = 0; i < n; ++i) {
        // Epsilon, and the rounding of the terms the model is made of.
        const double slack = 16 * DBL_EPSILON * (std::fabs(v[i]) + terms[i]) + 1e-300;
        if (!(std::fabs(v[i] - model[i]) <= eps + slack)) {
            std::fprintf(stderr, "row %zu of %zu: value %.17g, model %.17g, epsilon %.17g\n", i, n,
                         v[i], model[i], eps);
            std::abort();
        }
    }
    std::vector<int64_t> r(n);
    const fuzz::exact_bytes stream(res.data(), out.residual_len);
    FUZZ_CHECK(quorl_residuals_decode(stream.view(), n, r.data()));
    if (!out.cubic)
        for (size_t i = 0; i < n; ++i) FUZZ_CHECK(r[i] == quorl_model_residual(v[i], model[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::cursor in{data, size};
    switch (in.u8() % 3) {
        case 0: residuals_any(in); break;
        case 1: segments_any(in); break;
        default: encode_checked(in); break;
    }
    return 0;
}
