// Fuzz target: the raw codec and the statistics header. Mode 0 decodes an
// arbitrary payload into exactly `rows` values; mode 1 encodes fuzzer-chosen
// doubles and must decode them bit for bit, with the header's statistics.
//
// Input: u8 mode | mode 0: u16 rows | payload; mode 1: doubles.
#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::cursor in{data, size};
    if (!(in.u8() & 1)) {
        const uint32_t rows = in.u16();
        const std::vector<uint8_t> rest = in.rest();
        const fuzz::exact_bytes p(rest.data(), rest.size());
        std::vector<double> out(rows);
        const bool ok = quorl_raw_decode(p.view(), rows, out.data());
        FUZZ_CHECK(ok == (p.size >= QUORL_STATS_HEADER_SIZE &&
                          (p.size - QUORL_STATS_HEADER_SIZE) / 8 >= rows));
        quorl_value_stats_t h;
        FUZZ_CHECK(quorl_value_stats_load(p.view(), &h) == (p.size >= QUORL_STATS_HEADER_SIZE));
        return 0;
    }
    std::vector<double> v;
    while (in.left() >= 8 && v.size() < QUORL_BLOCK_ROWS) v.push_back(in.f64());
    std::vector<uint8_t> enc(8 * v.size() + QUORL_STATS_HEADER_SIZE);
    const size_t len = quorl_raw_encode(v.data(), v.size(), enc.data());
    FUZZ_CHECK(len == enc.size());
    const fuzz::exact_bytes p(enc.data(), len);
    std::vector<double> out(v.size());
    FUZZ_CHECK(quorl_raw_decode(p.view(), uint32_t(v.size()), out.data()));
    FUZZ_CHECK(v.empty() || std::memcmp(out.data(), v.data(), 8 * v.size()) == 0);
    quorl_value_stats_t h, want = quorl_value_stats(v.data(), v.size());
    FUZZ_CHECK(quorl_value_stats_load(p.view(), &h));
    FUZZ_CHECK(std::memcmp(&h, &want, sizeof h) == 0);
    return 0;
}
