// Fuzz target: the dictionary codec, quorl_dict_stats and quorl_dict_moments.
// Mode 0 decodes an arbitrary payload and takes its statistics and moments; mode 1 encodes rows
// drawn from a fuzzer-chosen palette into a fuzzer-chosen capacity and must decode them exactly
// (NaN payloads bit for bit), with statistics that agree.
//
// Input: u8 mode | mode 0: u16 rows | payload; mode 1: u8 palette size |
// u16 capacity | palette doubles | one u8 palette index per row.
#include "common.h"

namespace {

void decode_any(fuzz::cursor &in) {
    const uint32_t rows = in.u16();
    const std::vector<uint8_t> rest = in.rest();
    const fuzz::exact_bytes p(rest.data(), rest.size());
    std::vector<double> out(rows);
    const bool decoded = quorl_dict_decode(p.view(), rows, out.data());
    // The moments from the runs answer only a payload whose rows decode, and
    // then count every row.
    uint64_t n = 0;
    double mean = 0.0, m2 = 0.0;
    if (rows && quorl_dict_moments(p.view(), rows, 0, rows - 1, &n, &mean, &m2)) {
        FUZZ_CHECK(decoded && n == rows);
        FUZZ_CHECK(m2 >= 0.0 || m2 != m2);
    }
    quorl_dict_stats_t st;
    std::memset(&st, 0x5A, sizeof st);
    const quorl_dict_stats_t before = st;
    const quorl_status_t s = quorl_dict_stats(p.view(), &st);
    if (s != QUORL_OK) {
        FUZZ_CHECK(s == QUORL_ERR_PARAM || s == QUORL_ERR_FORMAT);
        FUZZ_CHECK(std::memcmp(&st, &before, sizeof st) == 0);
    }
}

void round_trip(fuzz::cursor &in) {
    const uint32_t K = 1 + in.u8() % 70;
    const size_t cap = in.u16();
    std::vector<double> palette(K);
    for (auto &d : palette) d = in.f64();
    std::vector<double> v;
    while (in.left() && v.size() < QUORL_BLOCK_ROWS) v.push_back(palette[in.u8() % K]);
    if (v.empty()) return;
    const size_t n = v.size();
    std::vector<uint8_t> enc(cap ? cap : 1);
    size_t len = 0;
    const quorl_status_t s = quorl_dict_encode(v.data(), n, enc.data(), cap, &len);
    if (s != QUORL_OK) {
        FUZZ_CHECK(s == QUORL_ERR_CODEC);
        return;
    }
    FUZZ_CHECK(len <= cap);
    const fuzz::exact_bytes p(enc.data(), len);
    std::vector<double> out(n);
    FUZZ_CHECK(quorl_dict_decode(p.view(), uint32_t(n), out.data()));
    // Entries are matched by floating-point equality, so -0.0 and 0.0 share
    // one; a NaN row keeps its own bits.
    for (size_t i = 0; i < n; ++i)
        FUZZ_CHECK(std::isnan(v[i]) ? f64_bits(out[i]) == f64_bits(v[i]) : out[i] == v[i]);

    quorl_dict_stats_t st;
    FUZZ_CHECK(quorl_dict_stats(p.view(), &st) == QUORL_OK);
    FUZZ_CHECK(st.count == n);
    bool any_nan = false;
    double lo = v[0], hi = v[0];
    for (double x : v) {
        any_nan = any_nan || std::isnan(x);
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
    }
    if (!any_nan) FUZZ_CHECK(st.min == lo && st.max == hi);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::cursor in{data, size};
    if (in.u8() & 1)
        round_trip(in);
    else
        decode_any(in);
    return 0;
}
