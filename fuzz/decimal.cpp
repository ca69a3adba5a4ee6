// Fuzz target: the decimal codec. Mode 0 decodes an arbitrary payload into
// exactly `rows` values; mode 1 encodes fuzzer-chosen values (whole numbers
// of 10^-s, or any doubles) into a fuzzer-chosen capacity and must decode
// them within the codec's tolerance of 1e-9 relative and the reciprocal
// product's rounding; whole numbers of 10^-s also pass the exact test and,
// read by division as exact columns are, decode with their own bits.
//
// Input: u8 mode | mode 0: u16 rows | payload; mode 1: u8 scale | u8 kind |
// u16 capacity | values (i32 multiples of 10^-scale, or doubles).
#include "common.h"

namespace {

constexpr double kPow10[8] = {1.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6, 1e7};

void round_trip(fuzz::cursor &in) {
    const uint32_t s = in.u8() % 8;
    const bool any = in.u8() & 1;
    const size_t cap = in.u16();
    std::vector<double> v;
    while (in.left() >= (any ? 8u : 4u) && v.size() < QUORL_BLOCK_ROWS)
        v.push_back(any ? in.f64() : double(int32_t(in.u32())) / kPow10[s]);
    if (v.empty()) return;
    std::vector<uint8_t> enc(cap ? cap : 1);
    const size_t len = quorl_decimal_encode(v.data(), v.size(), enc.data(), cap);
    if (!len) return;  // refused: the writer stores the block raw
    FUZZ_CHECK(len <= cap);
    const fuzz::exact_bytes p(enc.data(), len);
    std::vector<double> out(v.size());
    FUZZ_CHECK(quorl_decimal_decode(p.view(), uint32_t(v.size()), out.data()));
    for (size_t i = 0; i < v.size(); ++i) {
        const double tol = 2e-9 * std::fmax(std::fabs(v[i]), 1.0);
        if (!(std::fabs(out[i] - v[i]) <= tol)) {
            std::fprintf(stderr, "row %zu: %.17g decoded as %.17g\n", i, v[i], out[i]);
            std::abort();
        }
    }
    if (any) return;
    // Doubles of decimals pass the exact test, and division (an exact
    // column's reading) gives them back bit for bit.
    std::vector<uint8_t> ex(4 * v.size() + 66);
    const size_t elen = quorl_decimal_encode_exact(v.data(), v.size(), ex.data(), ex.size());
    if (!elen) return;  // differences too wide for 4 bytes at the exact scale
    FUZZ_CHECK(
        quorl_decimal_decode(bytes_view(ex.data(), elen), uint32_t(v.size()), out.data(), true));
    for (size_t i = 0; i < v.size(); ++i) FUZZ_CHECK(f64_bits(out[i]) == f64_bits(v[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::cursor in{data, size};
    if (in.u8() & 1) {
        round_trip(in);
        return 0;
    }
    const uint32_t rows = in.u16();
    const std::vector<uint8_t> rest = in.rest();
    const fuzz::exact_bytes p(rest.data(), rest.size());
    std::vector<double> out(rows);
    (void)quorl_decimal_decode(p.view(), rows, out.data());
    return 0;
}
