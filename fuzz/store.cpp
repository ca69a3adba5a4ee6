// Fuzz target: the tiered store under a fuzzer-chosen sequence of pushes,
// queries, syncs and reopenings, with a small warm tier so that blocks are
// evicted and spilled to a cold file. Every call must give a status or an
// answer; a store that has lost no row (a roomy tier, never reopened) must
// count exactly the rows pushed; nothing may leak.
//
// Input: u8 columns-1 | u8 tier kind | u8 cold file | f64 epsilon | then ops,
// each a u8 opcode and its operands.
#include <unistd.h>

#include <string>

#include "common.h"

namespace {

const char *const kNames[3] = {"x", "y", "z"};
const quorl_coltype_t kTypes[3] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};

struct model {
    uint64_t pushed = 0;  // rows accepted since the store was made
    bool exact = true;    // no row can have been dropped
    int64_t next_ts = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::cursor in{data, size};
    const uint32_t ncols = 1 + in.u8() % 3;
    const uint8_t tier = in.u8();
    const bool cold = in.u8() & 1;
    const std::string path = "/tmp/quorl-fuzz-store-" + std::to_string(getpid()) + ".q";
    quorl_store_opts_t opts{};
    opts.epsilon_b = std::fabs(in.f64());
    if (!std::isfinite(opts.epsilon_b) || opts.epsilon_b > 1e3) opts.epsilon_b = 0.0;
    const bool roomy = tier % 4 == 0;
    opts.warm_max_blocks = roomy ? 0 : 1 + tier % 4;
    opts.warm_max_memory_mb = roomy ? 0 : (tier >> 4) & 1;
    opts.cold_path = cold ? path.c_str() : nullptr;

    quorl_test_fail_alloc_after(-1, false);
    {
        quorl_store_t s = quorl_store_create(kNames, kTypes, ncols, &opts);
        FUZZ_CHECK(s);
        model m;
        m.exact = roomy;
        std::vector<double> row(ncols);
        uint64_t budget = 60000;  // rows per input, to keep inputs fast
        for (int op = 0; op < 64 && in.left(); ++op) {
            const uint8_t code = in.u8();
            switch (code % 7) {
                case 0: {  // a run of rows, a ramp in every column
                    const uint32_t k = std::min<uint64_t>(in.u16() % 9000, budget);
                    budget -= k;
                    for (uint32_t i = 0; i < k; ++i) {
                        for (uint32_t c = 0; c < ncols; ++c) row[c] = double(m.pushed) * (c + 1);
                        if (quorl_store_push(s, m.next_ts, row.data(), ncols) == QUORL_OK)
                            ++m.pushed;
                        m.next_ts += 1 + (code >> 4);
                    }
                    break;
                }
                case 1: {  // one row of the fuzzer's own timestamp and values
                    const int64_t ts = in.i64();
                    for (uint32_t c = 0; c < ncols; ++c) row[c] = in.f64();
                    if (quorl_store_push(s, ts, row.data(), ncols) == QUORL_OK) ++m.pushed;
                    break;
                }
                case 2: {
                    uint64_t n = 0;
                    const quorl_status_t st = quorl_store_query_count(s, 0, 0, &n);
                    if (st == QUORL_OK) FUZZ_CHECK(n <= m.pushed + (m.exact ? 0 : 4000000));
                    if (m.exact) FUZZ_CHECK(st == QUORL_OK && n == m.pushed);
                    (void)quorl_store_query_count(s, in.i64(), in.i64(), &n);
                    break;
                }
                case 3: {
                    const char *name = code & 0x80 ? "nope" : kNames[(code >> 4) % ncols];
                    const int64_t t0 = code & 0x40 ? in.i64() : 0, t1 = code & 0x20 ? in.i64() : 0;
                    quorl_result_t lo = fuzz::sentinel_result(), hi = fuzz::sentinel_result(),
                                   mean = fuzz::sentinel_result();
                    const quorl_status_t a = quorl_store_query_min(s, name, t0, t1, &lo);
                    const quorl_status_t b = quorl_store_query_max(s, name, t0, t1, &hi);
                    fuzz::check_result(a, lo);
                    fuzz::check_result(b, hi);
                    fuzz::check_result(quorl_store_query_mean(s, name, t0, t1, &mean), mean);
                    break;
                }
                case 4: (void)quorl_store_sync(s); break;
                case 5: {  // close, then reopen the cold file if there is one
                    (void)quorl_store_close(s);
                    s = cold ? quorl_store_open(path.c_str(), &opts) : nullptr;
                    if (!s) s = quorl_store_create(kNames, kTypes, ncols, &opts);
                    FUZZ_CHECK(s);
                    m = model{};
                    m.exact = false;
                    break;
                }
                default: {  // rows with fuzzer-chosen steps, possibly going back in time
                    const uint32_t k = in.u8();
                    for (uint32_t i = 0; i < k; ++i) {
                        for (uint32_t c = 0; c < ncols; ++c) row[c] = double(i % 7);
                        if (quorl_store_push(s, m.next_ts, row.data(), ncols) == QUORL_OK)
                            ++m.pushed;
                        m.next_ts += int8_t(in.u8());
                    }
                    break;
                }
            }
        }
        (void)quorl_store_close(s);
    }
    fuzz::check_allocations(SIZE_MAX);
    if (cold) std::remove(path.c_str());
    return 0;
}
