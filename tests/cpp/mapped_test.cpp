// Blocks served from a read-only mapping of the file: the same bytes, the
// same CRC check and the same errors as blocks read into a copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "reader/reader.h"

namespace {

namespace fs = std::filesystem;

std::string temp_path() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return (fs::temp_directory_path() / (std::string("quorl_mapped_") + info->name() + "_" +
                                         std::to_string(::getpid()) + ".qrl"))
        .string();
}

// Three blocks of a raw column and a model column.
void write_file(const std::string &path) {
    const char *names[] = {"noise", "wave"};
    const quorl_coltype_t types[] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};
    quorl_opts_t o{};
    o.col_epsilon[1] = 0.01;
    o.col_skip = 1;
    quorl_writer_t w = quorl_writer_open(path.c_str(), names, types, 2, &o);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 3 * 4096; ++i) {
        const double v[2] = {std::sin(i * 12.9898) * 43758.5453, std::sin(i / 400.0)};
        ASSERT_EQ(quorl_writer_add_row(w, i, v, 2), QUORL_OK);
    }
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
}

// A parsed file over its own stream, mapped or read.
struct parsed {
    std::FILE *fp = nullptr;
    quorl_file_index_t f{};
    parsed(const std::string &path, bool map) {
        fp = std::fopen(path.c_str(), "rb");
        if (!fp) return;
        if (quorl_parse_file(&f, quorl_file_read, quorl_file_seek, fp, quorl_file_length(fp)) !=
            QUORL_OK)
            return;
        if (map) {
            EXPECT_TRUE(quorl_file_map(&f, fileno(fp)));
        }
    }
    ~parsed() {
        quorl_file_index_free(&f);
        if (fp) std::fclose(fp);
    }
    // The status of loading block i, and its bytes on success.
    quorl_status_t load(uint32_t i, std::vector<uint8_t> *out) {
        const uint8_t *b = nullptr;
        uint32_t n = 0;
        const quorl_status_t st = quorl_file_load_block(&f, i, &b, &n);
        if (st == QUORL_OK) {
            out->assign(b, b + n);
            quorl_file_release_block(&f, b);
        }
        return st;
    }
};

TEST(Mapped, SameBytesAndSameErrorsAsReads) {
    const std::string path = temp_path();
    write_file(path);
    std::vector<uint8_t> a, b;
    {
        parsed mapped(path, true), read(path, false);
        ASSERT_EQ(mapped.f.num_blocks, 3u);
        EXPECT_NE(mapped.f.map, nullptr);
        EXPECT_EQ(read.f.map, nullptr);
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_EQ(mapped.load(i, &a), QUORL_OK);
            ASSERT_EQ(read.load(i, &b), QUORL_OK);
            EXPECT_EQ(a, b) << i;
        }
        EXPECT_EQ(mapped.load(3, &a), QUORL_ERR_NOTFOUND);
    }
    // One flipped byte inside block 1: a CRC mismatch either way.
    const uint64_t at = [&] {
        parsed p(path, false);
        return p.f.refs[1].offset + 100;
    }();
    {
        std::FILE *f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, long(at), SEEK_SET), 0);
        const int c = std::fgetc(f);
        ASSERT_EQ(std::fseek(f, long(at), SEEK_SET), 0);
        std::fputc(c ^ 0x40, f);
        std::fclose(f);
    }
    {
        parsed mapped(path, true), read(path, false);
        EXPECT_EQ(mapped.load(1, &a), QUORL_ERR_CORRUPT);
        EXPECT_EQ(read.load(1, &b), QUORL_ERR_CORRUPT);
        EXPECT_EQ(mapped.load(0, &a), QUORL_OK);
    }
    // A file cut short after it was opened: the mapped load reports it as the
    // read does instead of touching pages past the end.
    {
        parsed mapped(path, true), read(path, false);
        const uint64_t cut = mapped.f.refs[2].offset + 10;
        fs::resize_file(path, cut);
        EXPECT_EQ(mapped.load(2, &a), QUORL_ERR_IO);
        EXPECT_EQ(read.load(2, &b), QUORL_ERR_IO);
        EXPECT_EQ(mapped.load(0, &a), QUORL_OK);
    }
    std::remove(path.c_str());
}

}  // namespace
