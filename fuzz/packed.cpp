// Fuzz target: the packed codecs (10 packed decimal, 11 packed dictionary,
// 12 packed quantisation). Mode 0 decodes an arbitrary payload into exactly
// `rows` values with each decoder; mode 1 encodes fuzzer-chosen values with
// each encoder into a fuzzer-chosen capacity and checks what comes back:
// every bit for the dictionary and the exact decimal form, the decimal
// codec's own values for the decimal form, and eps for quantisation.
//
// Input: u8 mode | mode 0: u16 rows | payload; mode 1: u16 capacity |
// f64 eps | values (doubles).
#include "common.h"

namespace {

void decode_all(uint32_t rows, const fuzz::exact_bytes &p) {
    std::vector<double> out(rows ? rows : 1);
    (void)quorl_packed_decimal_decode(p.view(), rows, out.data());
    (void)quorl_packed_decimal_decode(p.view(), rows, out.data(), true);
    (void)quorl_packed_dict_decode(p.view(), rows, out.data());
    (void)quorl_packed_quant_decode(p.view(), rows, out.data());
}

bool same_bits(double a, double b) { return f64_bits(a) == f64_bits(b); }

void round_trip(fuzz::cursor &in) {
    const size_t cap = in.u16();
    const double eps = in.f64();
    std::vector<double> v;
    while (in.left() >= 8 && v.size() < QUORL_BLOCK_ROWS) v.push_back(in.f64());
    if (v.empty()) return;
    const uint32_t n = uint32_t(v.size());
    std::vector<uint8_t> enc(cap ? cap : 1);
    std::vector<double> out(n);

    for (bool exact : {false, true}) {
        size_t len = quorl_packed_decimal_encode(v.data(), n, exact, enc.data(), cap);
        if (len) {
            FUZZ_CHECK(len <= cap);
            const fuzz::exact_bytes p(enc.data(), len);
            FUZZ_CHECK(quorl_packed_decimal_decode(p.view(), n, out.data(), exact));
            // The decimal codec's values for the same block, where it takes it.
            std::vector<uint8_t> d7(4 * size_t(n) + 66);
            const size_t len7 = exact
                                    ? quorl_decimal_encode_exact(v.data(), n, d7.data(), d7.size())
                                    : quorl_decimal_encode(v.data(), n, d7.data(), d7.size());
            if (len7) {
                std::vector<double> ref(n);
                FUZZ_CHECK(quorl_decimal_decode(bytes_view(d7.data(), len7), n, ref.data(), exact));
                for (uint32_t i = 0; i < n; ++i) FUZZ_CHECK(same_bits(out[i], ref[i]));
            }
            if (exact)
                for (uint32_t i = 0; i < n; ++i) FUZZ_CHECK(same_bits(out[i], v[i]));
        }
        len = quorl_packed_dict_encode(v.data(), n, exact, enc.data(), cap);
        if (len) {
            FUZZ_CHECK(len <= cap);
            const fuzz::exact_bytes p(enc.data(), len);
            FUZZ_CHECK(quorl_packed_dict_decode(p.view(), n, out.data()));
            // Lossy columns let -0.0 and +0.0 share an entry; nothing else changes.
            for (uint32_t i = 0; i < n; ++i)
                FUZZ_CHECK(same_bits(out[i], v[i]) || (!exact && out[i] == 0.0 && v[i] == 0.0));
        }
    }
    const size_t len = quorl_packed_quant_encode(v.data(), n, eps, enc.data(), cap);
    if (len) {
        FUZZ_CHECK(len <= cap);
        const fuzz::exact_bytes p(enc.data(), len);
        FUZZ_CHECK(quorl_packed_quant_decode(p.view(), n, out.data()));
        fuzz::check_within(out.data(), v, eps);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz::codec_input(data, size, decode_all, round_trip);
}
