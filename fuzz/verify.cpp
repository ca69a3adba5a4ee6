// Fuzz target: a whole file image written to a file and verified with
// quorl_verify_ext. Any input must give a status or a report, leak nothing
// and write nothing on failure; a report's counts must add up (the corrupt
// blocks are those failing the CRC, their frame or their index entry, no more
// than the blocks read, which are no more than the index holds), and
// quorl_verify must agree with it. No allocation may exceed the image or a
// block's scratch.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = "/tmp/quorl-fuzz-verify-" + std::to_string(getpid()) + ".qrl";
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    }
    quorl_test_fail_alloc_after(-1, false);
    quorl_verify_report_t rep;
    std::memset(&rep, 0xA5, sizeof rep);
    rep.size = sizeof rep;
    const quorl_status_t st = quorl_verify_ext(path.c_str(), &rep);
    uint32_t verified = 77, corrupt = 77;
    FUZZ_CHECK(quorl_verify(path.c_str(), &verified, &corrupt) == st);
    if (st == QUORL_OK) {
        FUZZ_CHECK(rep.size == sizeof rep);
        FUZZ_CHECK(rep.blocks_corrupt == rep.blocks_crc + rep.blocks_malformed + rep.blocks_index);
        FUZZ_CHECK(rep.blocks_corrupt <= rep.blocks_verified);
        FUZZ_CHECK(rep.blocks_verified <= QUORL_MAX_BLOCKS);
        FUZZ_CHECK((rep.blocks_corrupt == 0) == (rep.first_corrupt == UINT32_MAX));
        FUZZ_CHECK(rep.rows_corrupt <= uint64_t(rep.blocks_corrupt) * QUORL_BLOCK_ROWS);
        FUZZ_CHECK(verified == rep.blocks_verified && corrupt == rep.blocks_corrupt);
    } else {
        FUZZ_CHECK(verified == 77 && corrupt == 77);
    }
    // Beside the parsed record, nothing larger than the image or one block's
    // scratch: a forged row count never sizes an allocation.
    fuzz::check_allocations(
        std::max(sizeof(quorl_file_index_t), std::max(size, fuzz::kQueryScratch)));
    return 0;
}
