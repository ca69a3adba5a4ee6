// Fuzz target: a whole file image, parsed through a memory source, then every
// public query over a few ranges and columns. Any input must give statuses or
// answers, leak nothing, write no result record on failure, and allocate no
// more than the image's length beside a query's fixed scratch. A parse that
// succeeds must leave an index that quorl_index_check accepts (blocks in
// order inside [header end, index), 1..4096 rows each, statistics within the
// rows), and every block verify finds intact must load through block access.
#include "common.h"

namespace {

int64_t midpoint(int64_t a, int64_t b) {
    // Halfway from a towards b in wrapping unsigned arithmetic: defined for
    // every pair, and between them when a <= b.
    return static_cast<int64_t>(uint64_t(a) + (uint64_t(b) - uint64_t(a)) / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quorl_test_fail_alloc_after(-1, false);
    {
        fuzz::mem_reader m(data, size);
        if (m.ok()) {
            const quorl_file_index_t &f = m.r->file;
            FUZZ_CHECK(quorl_index_check(&f) == QUORL_OK);
            FUZZ_CHECK(f.total_rows <= uint64_t(f.num_blocks) * QUORL_BLOCK_ROWS);
            for (uint32_t j = 0; j < f.num_blocks; ++j) {
                quorl_block_verdict v;
                if (quorl_block_verify(&f, j, &v) != QUORL_OK || v != quorl_block_verdict::ok)
                    continue;
                quorl_block_view_t view{};
                quorl_block_guard hold(&view);
                FUZZ_CHECK(quorl_block_access(&m.r->loader_ptr, j, &view) == QUORL_OK);
            }
            const int64_t lo = f.ts_min, hi = f.ts_max, mid = midpoint(lo, hi);
            const int64_t ranges[][2] = {{0, 0}, {lo, hi}, {mid, 0}, {0, mid}, {lo, mid}};
            const uint32_t ncols = f.num_cols < 3 ? f.num_cols : 3;
            for (const auto &rg : ranges) {
                for (uint32_t k = 0; k < ncols; ++k)
                    fuzz::run_queries(m.r, f.columns[k].name, rg[0], rg[1], 0.5, 7, 64);
                fuzz::run_queries(m.r, "no such column", rg[0], rg[1], 0.0, 1, 1);
            }
        }
    }
    // The handle itself is a fixed allocation; everything else is bounded by
    // the image or by a query's fixed scratch.
    const size_t handle = sizeof(quorl_reader);
    fuzz::check_allocations(std::max(handle, std::max(size, fuzz::kQueryScratch)));
    return 0;
}
