// Fuzz target: a file image whose writer may have died anywhere, mended by
// quorl_recover. Recovery must give a status, never crash or leak; a file it
// refuses as damaged must be left byte for byte as it was; a file it reports
// mended must open, verify without a corrupt block, and every query over it
// must answer or fail cleanly; a second recovery must keep what the first
// kept.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = "/tmp/quorl-fuzz-recover-" + std::to_string(getpid()) + ".qrl";
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    }
    quorl_test_fail_alloc_after(-1, false);
    uint32_t blocks = 0;
    uint64_t rows = 0;
    const quorl_status_t st = quorl_recover(path.c_str(), &blocks, &rows);
    if (st == QUORL_ERR_CORRUPT) {
        std::ifstream f(path, std::ios::binary);
        const std::string after{std::istreambuf_iterator<char>(f),
                                std::istreambuf_iterator<char>()};
        FUZZ_CHECK(after.size() == size && std::memcmp(after.data(), data, size) == 0);
    }
    if (st == QUORL_OK) {
        quorl_verify_report_t rep{};
        rep.size = sizeof rep;
        FUZZ_CHECK(quorl_verify_ext(path.c_str(), &rep) == QUORL_OK);
        FUZZ_CHECK(rep.blocks_corrupt == 0 && rep.blocks_verified == blocks);
        quorl_reader_t r = quorl_reader_open(path.c_str());
        FUZZ_CHECK(r != nullptr);
        FUZZ_CHECK(r->file.num_blocks == blocks && r->file.total_rows == rows);
        const uint32_t ncols = r->file.num_cols < 2 ? r->file.num_cols : 2;
        for (uint32_t k = 0; k < ncols; ++k)
            fuzz::run_queries(r, r->file.columns[k].name, 0, 0, 0.5, 5, 32);
        quorl_reader_close(r);
        uint32_t again = 0;
        FUZZ_CHECK(quorl_recover(path.c_str(), &again, nullptr) == QUORL_OK && again == blocks);
    }
    FUZZ_CHECK(quorl_test_alloc_live() == 0);
    return 0;
}
