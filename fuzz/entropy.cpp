// Fuzz target: the entropy stage and its codecs (13 coded decimal, 14
// predicted quantisation, 15 coded float bits). Mode 0 decodes an arbitrary
// payload into exactly `rows` values with each decoder (whole, and stopped
// after a few rows: the same first rows when the whole decodes), and as a
// bare coded stream and delta sequence; mode 1 encodes fuzzer-chosen values with each
// encoder into a fuzzer-chosen capacity and checks what comes back: every
// bit for the float codec and the exact decimal form, the packed decimal's
// values for the decimal form (which lists -0.0 rows where codec 10 refuses
// the block), and eps for the predicted quantisation.
//
// Input: u8 mode | mode 0: u16 rows | payload; mode 1: u16 capacity |
// f64 eps | values (doubles).
#include "codec/entropy.h"
#include "common.h"

namespace {

bool same(double a, double b) { return f64_bits(a) == f64_bits(b); }

// Each decoder whole, and stopped after a few rows: a payload that decodes
// whole gives the same first rows when stopped early.
void decode_all(uint32_t rows, const fuzz::exact_bytes &p) {
    std::vector<double> out(rows ? rows : 1), part(rows ? rows : 1);
    std::vector<uint64_t> ints(rows ? rows : 1);
    using decoder = bool (*)(bytes_view, uint32_t, double *, uint32_t);
    const decoder decoders[] = {
        [](bytes_view b, uint32_t r, double *o, uint32_t m) {
            return quorl_coded_decimal_decode(b, r, o, false, m);
        },
        [](bytes_view b, uint32_t r, double *o, uint32_t m) {
            return quorl_coded_decimal_decode(b, r, o, true, m);
        },
        [](bytes_view b, uint32_t r, double *o, uint32_t m) {
            return quorl_predicted_quant_decode(b, r, o, m);
        },
        [](bytes_view b, uint32_t r, double *o, uint32_t m) {
            return quorl_coded_float_decode(b, r, o, m);
        },
    };
    for (decoder d : decoders) {
        const bool whole = d(p.view(), rows, out.data(), 0);
        for (uint32_t m : {1u, rows / 2, rows - 1}) {
            if (m == 0 || m >= rows) continue;
            const bool ok = d(p.view(), rows, part.data(), m);
            if (!whole) continue;
            FUZZ_CHECK(ok);
            for (uint32_t i = 0; i < m; ++i) FUZZ_CHECK(same(part[i], out[i]));
        }
    }
    (void)quorl_coded_decode(p.view(), rows, ints.data());
    (void)quorl_delta_decode(p.view(), rows, ints.data());
}

void round_trip(fuzz::cursor &in) {
    const size_t cap = in.u16();
    const double eps = in.f64();
    std::vector<double> v;
    while (in.left() >= 8 && v.size() < QUORL_BLOCK_ROWS) v.push_back(in.f64());
    if (v.empty()) return;
    const uint32_t n = uint32_t(v.size());
    std::vector<uint8_t> enc(cap ? cap : 1);
    std::vector<double> out(n);

    size_t len = quorl_coded_float_encode(v.data(), n, enc.data(), cap);
    if (len) {
        FUZZ_CHECK(len <= cap);
        const fuzz::exact_bytes p(enc.data(), len);
        FUZZ_CHECK(quorl_coded_float_decode(p.view(), n, out.data()));
        for (uint32_t i = 0; i < n; ++i) FUZZ_CHECK(same(out[i], v[i]));
    }
    for (bool exact : {false, true}) {
        len = quorl_coded_decimal_encode(v.data(), n, exact, enc.data(), cap);
        if (!len) continue;
        FUZZ_CHECK(len <= cap);
        const fuzz::exact_bytes p(enc.data(), len);
        FUZZ_CHECK(quorl_coded_decimal_decode(p.view(), n, out.data(), exact));
        std::vector<uint8_t> ref(16 * size_t(n) + 256);
        const size_t len10 =
            quorl_packed_decimal_encode(v.data(), n, exact, ref.data(), ref.size());
        if (len10) {
            std::vector<double> want(n);
            FUZZ_CHECK(
                quorl_packed_decimal_decode(bytes_view(ref.data(), len10), n, want.data(), exact));
            for (uint32_t i = 0; i < n; ++i) FUZZ_CHECK(same(out[i], want[i]));
        } else {
            // The same scale test takes the block, but for the -0.0 rows the
            // coded decimal lists in an exact column.
            FUZZ_CHECK(exact && std::any_of(v.begin(), v.end(),
                                            [](double x) { return x == 0.0 && std::signbit(x); }));
        }
        if (exact)
            for (uint32_t i = 0; i < n; ++i) FUZZ_CHECK(same(out[i], v[i]));
    }
    len = quorl_predicted_quant_encode(v.data(), n, eps, enc.data(), cap);
    if (len) {
        FUZZ_CHECK(len <= cap);
        const fuzz::exact_bytes p(enc.data(), len);
        FUZZ_CHECK(quorl_predicted_quant_decode(p.view(), n, out.data()));
        fuzz::check_within(out.data(), v, eps);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz::codec_input(data, size, decode_all, round_trip);
}
