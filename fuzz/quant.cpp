// Fuzz target: the quantisation codecs. Mode 0 decodes an arbitrary payload
// with a fuzzer-chosen codec byte; mode 1 encodes fuzzer-chosen finite values
// at 8 or 16 bits and must decode each within half a grid step of its value.
//
// Input: u8 mode | mode 0: u8 codec | u16 rows | payload; mode 1: u8 bits |
// u16 capacity | doubles.
#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::cursor in{data, size};
    if (!(in.u8() & 1)) {
        const uint8_t codec = in.u8();
        const uint32_t rows = in.u16();
        const std::vector<uint8_t> rest = in.rest();
        const fuzz::exact_bytes p(rest.data(), rest.size());
        std::vector<double> out(rows);
        (void)quorl_quant_decode(p.view(), rows, codec, out.data());
        return 0;
    }
    const int bits = in.u8() & 1 ? 16 : 8;
    const size_t cap = in.u16();
    std::vector<double> v;
    while (in.left() >= 8 && v.size() < QUORL_BLOCK_ROWS) {
        const double d = in.f64();
        if (std::isfinite(d)) v.push_back(d);  // the writer sends other blocks raw
    }
    if (v.empty()) return 0;
    std::vector<uint8_t> enc(cap ? cap : 1);
    const size_t len = quorl_quant_encode(v.data(), v.size(), bits, enc.data(), cap);
    if (!len) return 0;
    FUZZ_CHECK(len <= cap);
    const fuzz::exact_bytes p(enc.data(), len);
    std::vector<double> out(v.size());
    const uint8_t codec = bits == 8 ? QUORL_CODEC_QUANT8 : QUORL_CODEC_QUANT16;
    FUZZ_CHECK(quorl_quant_decode(p.view(), uint32_t(v.size()), codec, out.data()));
    double lo = v[0], hi = v[0];
    for (double x : v) lo = std::fmin(lo, x), hi = std::fmax(hi, x);
    const double step = (hi - lo) / (bits == 8 ? 255.0 : 65535.0);
    // Half a step, and the rounding of (v - lo) * g and code * step + lo. A
    // range of at most 1e-300 has no grid (every code is 0): the whole range.
    const double slack =
        hi - lo <= 1e-300 ? hi - lo : 1e-12 * std::fmax(std::fabs(lo), std::fabs(hi));
    for (size_t i = 0; i < v.size(); ++i) {
        if (!(std::fabs(out[i] - v[i]) <= step * 0.5 * (1 + 1e-9) + slack)) {
            std::fprintf(stderr, "row %zu: %.17g decoded as %.17g (step %.17g)\n", i, v[i], out[i],
                         step);
            std::abort();
        }
    }
    return 0;
}
