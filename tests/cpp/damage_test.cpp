// The damage table: a small file of three blocks cut at every length over its
// last 200 bytes, and with every byte of its block index and trailer changed
// (XOR 0x01, 0x80, 0xFF), in the plain and the compact file formats. Each
// damaged file is opened, verified and recovered:
//   - a cut file never opens (its trailer no longer points at an index);
//   - every query over a file that opens answers exactly as over the intact
//     file, or fails, or (scan, value-at, downsample) reports the blocks it
//     passed over; where it answers otherwise (an index statistic changed:
//     no checksum covers it in these formats), verify reports the file
//     damaged, or the answer stays within its error bound of the intact one
//     (a model column's statistics, which verify can hold only to the bound);
//   - recovery either refuses and leaves the file as it was, or keeps every
//     block that is whole in the damaged file (all of them when only the
//     index or trailer was touched), after which verify finds nothing wrong
//     and a scan gives the intact file's rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "answers.h"
#include "fuzz/images.h"
#include "reader/reader.h"

namespace {

using answers::answer;
using images::bytes;

std::string temp_path(const std::string &tag) {
    return (std::filesystem::temp_directory_path() /
            ("quorl-damage-" + std::to_string(::getpid()) + "-" + tag + ".q"))
        .string();
}

void put_file(const std::string &path, const bytes &b) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    ASSERT_EQ(std::fclose(f), 0);
}

bytes get_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool row_query(const std::string &name) {
    return name == "scan" || name == "value_at" || name.rfind("downsample", 0) == 0;
}

const std::vector<std::string> kCols = {"u", "v", "w", "x"};

// Every row of the file at `path` (timestamps and values), as scan gives them.
answer scan_all(const std::string &path) {
    quorl_reader_t r = quorl_reader_open(path.c_str());
    if (!r) return {QUORL_ERR_IO, {}};
    const char *names[] = {"u", "v", "w", "x"};
    std::vector<double> v(4 * 4096);
    std::vector<int64_t> ts(4096);
    uint32_t rows = 0;
    answer a{quorl_query_scan(r, names, 4, 0, 0, v.data(), ts.data(), 4096, &rows, nullptr), {}};
    answers::add_bytes(a.data, ts.data(), rows);
    answers::add_bytes(a.data, v.data(), 4 * size_t(rows));
    quorl_reader_close(r);
    return a;
}

// A model column's statistics can be checked only within the column's bound
// (the writer's come from the values written, which the model does not
// keep): an aggregate changed by less than its error bound is not wrong.
bool within_bound(const answer &a, const answer &want) {
    if (a.status != QUORL_OK || a.data.size() != sizeof(quorl_result_t) ||
        want.data.size() != sizeof(quorl_result_t))
        return false;
    quorl_result_t got, ref;
    std::memcpy(&got, a.data.data(), sizeof got);
    std::memcpy(&ref, want.data.data(), sizeof ref);
    return got.rows_scanned == ref.rows_scanned && got.error_bound == ref.error_bound &&
           std::fabs(got.value - ref.value) <= ref.error_bound;
}

struct Image {
    const char *name;
    bytes img;
};

struct Tally {
    long cases = 0, opened = 0, differing = 0, within = 0, recovered = 0, refused = 0;
};

class Damage : public ::testing::TestWithParam<int> {};

TEST_P(Damage, ErrorOrTheIntactAnswer) {
    const Image im = GetParam() == 0 ? Image{"plain", images::mixed_blocks()}
                                     : Image{"compact", images::compact_blocks(QUORL_COMPACT_FILE)};
    ASSERT_FALSE(im.img.empty());
    const images::layout l = images::layout_of(im.img);
    ASSERT_GE(l.num_blocks, 2u);
    const auto qs = answers::queries(kCols, 0, 0, 1000);
    const std::string path = temp_path(im.name), copy = temp_path(std::string(im.name) + "-r");
    put_file(path, im.img);
    quorl_reader_t intact = quorl_reader_open(path.c_str());
    ASSERT_TRUE(intact);
    const std::vector<answer> want = answers::run_all(qs, intact);
    for (size_t k = 0; k < qs.size(); ++k) ASSERT_EQ(want[k].status, QUORL_OK) << qs[k].first;
    std::vector<uint32_t> block_rows(l.num_blocks);
    ASSERT_EQ(quorl_reader_blocks(intact, nullptr, nullptr, block_rows.data(),
                                  uint32_t(l.num_blocks), nullptr),
              QUORL_OK);
    quorl_reader_close(intact);
    const answer intact_scan = scan_all(path);
    ASSERT_EQ(intact_scan.status, QUORL_OK);

    // Rows of the blocks that lie whole inside the first `length` bytes.
    auto whole_rows = [&](uint64_t length) {
        uint64_t rows = 0;
        for (size_t j = 0; j < l.num_blocks; ++j)
            if (images::block_offset(im.img, l, j) + images::block_size(im.img, l, j) <= length)
                rows += block_rows[j];
        return rows;
    };

    Tally t;
    auto check = [&](const bytes &d, const std::string &what, bool cut) {
        ++t.cases;
        put_file(path, d);
        quorl_verify_report_t rep{};
        rep.size = sizeof rep;
        const quorl_status_t vst = quorl_verify_ext(path.c_str(), &rep);
        const bool verify_sees = vst != QUORL_OK || rep.blocks_corrupt > 0;

        quorl_reader_t r = quorl_reader_open(path.c_str());
        if (cut) {
            EXPECT_EQ(r, nullptr) << what << ": a cut file opens";
        }
        if (r) {
            ++t.opened;
            for (size_t k = 0; k < qs.size(); ++k) {
                const answer a = qs[k].second(r);
                if (a == want[k] || a.status != QUORL_OK) continue;
                uint32_t skipped = 0;
                ASSERT_EQ(quorl_reader_skipped(r, &skipped, nullptr, nullptr), QUORL_OK);
                if (row_query(qs[k].first) && skipped > 0) continue;
                ++t.differing;
                if (verify_sees) continue;
                if (within_bound(a, want[k])) {
                    ++t.within;
                    continue;
                }
                ADD_FAILURE() << what << ": " << qs[k].first
                              << " answers otherwise, beyond its bound, and verify finds nothing";
            }
            quorl_reader_close(r);
        }

        put_file(copy, d);
        uint32_t blocks = 0;
        uint64_t rows = 0;
        const quorl_status_t rst = quorl_recover(copy.c_str(), &blocks, &rows);
        if (rst != QUORL_OK) {
            ++t.refused;
            EXPECT_TRUE(get_file(copy) == d) << what << ": a refused recovery changed the file";
            return;
        }
        ++t.recovered;
        EXPECT_EQ(rows, whole_rows(d.size())) << what << ": recovery dropped whole blocks";
        quorl_verify_report_t after{};
        after.size = sizeof after;
        ASSERT_EQ(quorl_verify_ext(copy.c_str(), &after), QUORL_OK) << what;
        EXPECT_EQ(after.blocks_corrupt, 0u) << what << ": recovery left damage";
        EXPECT_EQ(after.blocks_verified, blocks) << what;
        const answer s = scan_all(copy);
        ASSERT_EQ(s.status, QUORL_OK) << what;
        if (rows == whole_rows(im.img.size())) {
            EXPECT_TRUE(s == intact_scan) << what << ": recovered rows differ";
        }
    };

    const size_t n = im.img.size();
    for (size_t cut = n > 200 ? n - 200 : 0; cut < n; ++cut)
        check(bytes(im.img.begin(), im.img.begin() + long(cut)), "cut to " + std::to_string(cut),
              true);
    for (size_t i = l.index_at; i < n; ++i)
        for (uint8_t x : {0x01, 0x80, 0xFF}) {
            bytes d = im.img;
            d[i] ^= x;
            check(d, "byte " + std::to_string(i) + " ^ " + std::to_string(x), false);
        }
    std::printf(
        "[damage %s] %zu bytes: %ld cases, %ld opened, %ld answers differing (%ld within "
        "their bound where verify saw nothing), %ld recovered, %ld refused\n",
        im.name, n, t.cases, t.opened, t.differing, t.within, t.recovered, t.refused);
    std::remove(path.c_str());
    std::remove(copy.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, Damage, ::testing::Values(0, 1));

}  // namespace

namespace {

// Recovery drops only a tail the writer left unfinished: a damaged block that
// was committed (the file was closed) or that whole blocks follow is not
// dropped silently; the file is left as it was and the reason says what is at
// stake.
TEST(DamageRecovery, NeverDropsCommittedBlocks) {
    const bytes img = images::mixed_blocks();
    const images::layout l = images::layout_of(img);
    ASSERT_EQ(l.num_blocks, 3u);
    const uint64_t b1 = images::block_offset(img, l, 1) + 40;  // inside block 1's frame
    const uint64_t b2_end = images::block_offset(img, l, 2) + images::block_size(img, l, 2);
    struct Case {
        const char *what;
        bytes file;
        quorl_status_t want;
        uint32_t blocks;
    };
    bytes closed = img, unclosed(img.begin(), img.begin() + long(l.index_at)),
          torn(img.begin(), img.begin() + long(b2_end - 5));
    closed[b1] ^= 0x10;
    unclosed[b1] ^= 0x10;
    const Case cases[] = {
        {"closed, block 1 damaged", closed, QUORL_ERR_CORRUPT, 0},
        {"not closed, block 1 damaged", unclosed, QUORL_ERR_CORRUPT, 0},
        {"not closed, block 2 torn", torn, QUORL_OK, 2},
        {"not closed, all blocks whole", bytes(img.begin(), img.begin() + long(l.index_at)),
         QUORL_OK, 3},
    };
    const std::string path = temp_path("recovery");
    for (const Case &c : cases) {
        put_file(path, c.file);
        uint32_t blocks = 99;
        const quorl_status_t st = quorl_recover(path.c_str(), &blocks, nullptr);
        EXPECT_EQ(st, c.want) << c.what;
        if (st != QUORL_OK) {
            EXPECT_TRUE(get_file(path) == c.file) << c.what;
            EXPECT_NE(std::string(quorl_last_error()).find("left as it is"), std::string::npos)
                << quorl_last_error();
        } else {
            EXPECT_EQ(blocks, c.blocks) << c.what;
        }
    }
    std::remove(path.c_str());
}

}  // namespace
