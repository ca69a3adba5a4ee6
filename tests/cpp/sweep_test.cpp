// Truncation and corruption sweeps over small real files: an empty file, a
// file of one block, a file of several blocks with mixed codecs, and that file
// in the version-2 and version-1 layouts. Every prefix of each file, and each
// file with every byte XORed with 0x01, 0x80 and 0xFF, is opened (through a
// memory source, and as a file by open, inspect and verify) and queried.
//   - Every open and query gives a status or an answer (a crash or a
//     sanitizer report fails the run), and nothing leaks. (Open, inspect and
//     verify of a file run once per changed byte and on every fourth prefix
//     and the last sixteen: each file open takes a handle of over 1 MiB.)
//   - A changed byte inside a block (frame or CRC) of a version-2 or -3 file
//     is caught whenever that block is read: its load is QUORL_ERR_CORRUPT,
//     verify counts it, and every query answers exactly as it does over the
//     intact file with that one block unreadable.
//   - A changed byte in an ignored header field changes no answer; a changed
//     statistic in the index leaves every block loadable.
//   - No single allocation exceeds the larger of the file's length and a
//     query's fixed scratch (a block of values): a forged count never sizes
//     an allocation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "answers.h"
#include "fuzz/images.h"
#include "query/query.h"
#include "reader/reader.h"

namespace {

using answers::answer;
using images::bytes;

// The fixed scratch a query may allocate whatever the file says: a value
// buffer and a timestamp scratch of one block (4096 entries of 8 bytes), and
// a little beside them.
constexpr size_t kFixedScratch = 33 * 1024;

// A reader over an exact heap copy of an image (a read one byte past it is
// caught by AddressSanitizer), parsed through a memory source into a handle
// that the sweep reuses (the parse clears it first). The allocation counters
// start after the copy is made, so they see only what the parse and the
// queries allocate.
struct mem_file {
    std::unique_ptr<uint8_t[]> data;
    quorl_membuf_t mb{};
    quorl_reader *r;
    quorl_status_t status;

    mem_file(quorl_reader *handle, const uint8_t *p, size_t n) : r(handle) {
        data.reset(new uint8_t[n ? n : 1]);
        if (n) std::memcpy(data.get(), p, n);
        mb = {data.get(), n, n, 0};
        quorl_test_fail_alloc_after(-1, false);
        status = quorl_parse_file(&r->file, quorl_mem_read, quorl_mem_seek, &mb, n);
        if (status == QUORL_OK) {
            quorl_file_loader_setup(&r->loader, &r->file);
            r->loader_ptr = &r->loader;
        }
    }
    ~mem_file() { quorl_file_index_free(&r->file); }
    mem_file(const mem_file &) = delete;
    mem_file &operator=(const mem_file &) = delete;
    quorl_status_t access(uint32_t j) {
        quorl_block_view_t v{};
        quorl_block_guard hold(&v);
        return quorl_block_access(&r->loader_ptr, j, &v);
    }
};

// The answers over a reader whose block `bad` fails to load with a CRC
// mismatch: what a reader must answer when only that block is damaged.
struct without_block {
    quorl_block_loader_t *inner;
    uint32_t bad;
    static quorl_status_t load(void *ctx, uint32_t i, const uint8_t **b, uint32_t *n) {
        auto *w = static_cast<without_block *>(ctx);
        if (i == w->bad) return QUORL_ERR_CORRUPT;
        return w->inner->load(w->inner->ctx, i, b, n);
    }
    static void release(void *ctx, uint32_t i, const uint8_t *b) {
        auto *w = static_cast<without_block *>(ctx);
        w->inner->release(w->inner->ctx, i, b);
    }
    static quorl_status_t get_ref(void *ctx, uint32_t i, quorl_block_ref_t *out) {
        auto *w = static_cast<without_block *>(ctx);
        return w->inner->get_ref(w->inner->ctx, i, out);
    }
    static quorl_status_t get_stats(void *ctx, uint32_t i, uint32_t k, quorl_block_stats_t *out) {
        auto *w = static_cast<without_block *>(ctx);
        return w->inner->get_stats(w->inner->ctx, i, k, out);
    }
};

std::vector<answer> answers_without(mem_file &m, const std::vector<answers::named_query> &qs,
                                    uint32_t bad) {
    without_block w{&m.r->loader, bad};
    quorl_block_loader_t L = m.r->loader;
    L.ctx = &w;
    L.load = without_block::load;
    L.release = without_block::release;
    L.get_ref = without_block::get_ref;
    L.get_stats = without_block::get_stats;
    L.get_moments = nullptr;  // the block left out is never answered from kept moments
    L.put_moments = nullptr;
    m.r->loader_ptr = &L;
    std::vector<answer> a = answers::run_all(qs, m.r);
    m.r->loader_ptr = &m.r->loader;
    return a;
}

struct sweep_case {
    std::string name;
    bytes img;
    uint8_t version;
};

struct totals {
    long prefixes = 0, mutations = 0, opened = 0, queries = 0;
    long block_hits = 0, wrong = 0;
    size_t largest = 0;        // largest single allocation seen
    double largest_ratio = 0;  // largest / file length, over the non-empty files
};

// In memory where the system offers it: the sweep rewrites this file some
// ten thousand times, which a disk file system may push to the device each
// time (a file truncated and rewritten is flushed on close).
std::string temp_file() {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::is_directory("/dev/shm", ec)
                                          ? std::filesystem::path("/dev/shm")
                                          : std::filesystem::temp_directory_path();
    return (dir / ("quorl-sweep-" + std::to_string(::getpid()) + ".q")).string();
}

// Open, inspect and verify the bytes as a file; each gives a status or an
// answer. Returns verify's corrupt count (-1 when verify failed).
long through_file(const std::string &path, const uint8_t *p, size_t n) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return -2;
    if (n) std::fwrite(p, 1, n, f);
    std::fclose(f);
    if (quorl_reader_t r = quorl_reader_open(path.c_str())) quorl_reader_close(r);
    quorl_file_info_t info;
    (void)quorl_inspect(path.c_str(), &info);
    uint32_t verified = 0, corrupt = 0;
    if (quorl_verify(path.c_str(), &verified, &corrupt) != QUORL_OK) return -1;
    return corrupt;
}

class Sweep : public ::testing::TestWithParam<int> {};

sweep_case make_case(int i) {
    switch (i) {
        case 0: return {"empty", images::empty_file(), 3};
        case 1: return {"one_block", images::one_block(), 3};
        case 2: return {"mixed_v3", images::mixed_blocks(), 3};
        case 3: return {"mixed_v2", images::downgrade(images::mixed_blocks(), 2), 2};
        case 5: return {"compact", images::compact_blocks(), 3};
        case 6: return {"compact_file", images::compact_blocks(QUORL_COMPACT_FILE), 3};
        default: return {"mixed_v1", images::downgrade(images::mixed_blocks(), 1), 1};
    }
}

TEST_P(Sweep, TruncationAndCorruption) {
    const sweep_case c = make_case(GetParam());
    ASSERT_GT(c.img.size(), 72u) << c.name;
    const std::string path = temp_file();
    totals t;

    std::unique_ptr<quorl_reader, quorl_reader_record_deleter> ref_handle(
        static_cast<quorl_reader *>(quorl_calloc(1, sizeof(quorl_reader))));
    std::unique_ptr<quorl_reader, quorl_reader_record_deleter> handle(
        static_cast<quorl_reader *>(quorl_calloc(1, sizeof(quorl_reader))));
    mem_file ref(ref_handle.get(), c.img.data(), c.img.size());
    ASSERT_EQ(ref.status, QUORL_OK) << c.name;
    const quorl_file_index_t &f = ref.r->file;
    std::vector<std::string> cols;
    for (uint32_t k = 0; k < f.num_cols; ++k) cols.push_back(f.columns[k].name);
    // A bounded range that cuts the first and last blocks, so that queries
    // load blocks and compute row windows.
    const int64_t span = f.ts_max - f.ts_min;
    const int64_t t0 = f.num_blocks ? f.ts_min + span / 5 : 0;
    const int64_t t1 = f.num_blocks ? f.ts_max - span / 5 : 0;
    std::vector<answers::named_query> qs = answers::queries(cols, t0, t1, 400);
    for (auto &q : answers::queries({cols[0]}, 0, 0, 400)) qs.push_back(q);
    const std::vector<answer> want = answers::run_all(qs, ref.r);
    std::vector<std::vector<answer>> want_without;
    for (uint32_t j = 0; j < f.num_blocks; ++j) want_without.push_back(answers_without(ref, qs, j));

    // Where each byte lies.
    const images::layout l = images::layout_of(c.img, c.version);
    const size_t n = c.img.size();
    std::vector<int> block_of(n, -1);
    for (uint32_t j = 0; j < f.num_blocks; ++j)
        for (uint64_t b = f.refs[j].offset; b < f.refs[j].offset + f.refs[j].size; ++b)
            block_of[b] = int(j);
    // Byte 10 of a compact file carries QUORL_FLAG_INDEX_CRC.
    auto ignored_header_byte = [&](size_t i) {
        return i == 5 || i == 7 || (i >= 10 && i < 22 && !(i == 10 && f.index_crc)) ||
               (i >= 46 && i < 64) || (f.num_blocks && i >= 30 && i < 46);
    };
    auto index_stat_byte = [&](size_t i) {
        return i >= l.index_at && i < l.index_at + l.num_blocks * l.entry &&
               (i - l.index_at) % l.entry >= QUORL_REF_SIZE;
    };

    auto note_alloc = [&](size_t len) {
        const size_t big = quorl_test_alloc_largest();
        t.largest = std::max(t.largest, big);
        if (len == c.img.size())
            t.largest_ratio = std::max(t.largest_ratio, double(big) / double(len));
        EXPECT_LE(big, std::max(len, kFixedScratch)) << c.name << ": allocation sized by the file";
        EXPECT_EQ(quorl_test_alloc_live(), 0) << c.name << ": allocation left behind";
    };
    auto wrong = [&](const std::string &what) {
        if (++t.wrong <= 10) ADD_FAILURE() << c.name << ": " << what;
    };

    for (size_t len = 0; len < n; ++len) {
        ++t.prefixes;
        {
            mem_file p(handle.get(), c.img.data(), len);
            if (p.status == QUORL_OK) {
                ++t.opened;
                t.queries += long(qs.size());
                (void)answers::run_all(qs, p.r);
            }
        }
        note_alloc(len);
        if (len % 4 == 0 || len + 16 > n) (void)through_file(path, c.img.data(), len);
    }

    bytes mutated = c.img;
    for (size_t i = 0; i < n; ++i) {
        for (uint8_t mask : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            ++t.mutations;
            mutated[i] = c.img[i] ^ mask;
            {
                mem_file m(handle.get(), mutated.data(), n);
                const std::string where =
                    "byte " + std::to_string(i) + " ^ " + std::to_string(mask);
                std::vector<answer> got;
                if (m.status == QUORL_OK) {
                    ++t.opened;
                    t.queries += long(qs.size());
                    got = answers::run_all(qs, m.r);
                }
                const int j = block_of[i];
                if (j >= 0 && c.version >= 2) {
                    ++t.block_hits;
                    if (m.status != QUORL_OK)
                        wrong(where + ": a block byte broke the parse");
                    else if (m.access(uint32_t(j)) != QUORL_ERR_CORRUPT)
                        wrong(where + ": block " + std::to_string(j) + " loads");
                    else if (got != want_without[size_t(j)]) {
                        for (size_t k = 0; k < qs.size(); ++k)
                            if (!(got[k] == want_without[size_t(j)][k]))
                                wrong(where + ": " + qs[k].first + " gave status " +
                                      std::to_string(got[k].status) + ", expected " +
                                      std::to_string(want_without[size_t(j)][k].status));
                    }
                } else if (ignored_header_byte(i)) {
                    if (m.status != QUORL_OK || got != want)
                        wrong(where + ": an ignored byte counted");
                } else if (index_stat_byte(i) && m.status == QUORL_OK) {
                    for (uint32_t b = 0; b < f.num_blocks; ++b)
                        if (m.access(b) != QUORL_OK) wrong(where + ": a statistic broke a block");
                }
            }
            note_alloc(n);
            // Through a file, once per byte: opening a file costs a handle of
            // over a megabyte each time.
            if (mask != 0xFF) continue;
            const long corrupt = through_file(path, mutated.data(), n);
            if (block_of[i] >= 0 && c.version >= 2 && corrupt != 1)
                wrong("byte " + std::to_string(i) + ": verify counted " + std::to_string(corrupt) +
                      " corrupt blocks");
        }
        mutated[i] = c.img[i];
    }
    std::remove(path.c_str());

    EXPECT_EQ(t.wrong, 0);
    if (c.version >= 2 && f.num_blocks) {
        EXPECT_GT(t.block_hits, 0);
    }
    RecordProperty("prefixes", int(t.prefixes));
    RecordProperty("mutations", int(t.mutations));
    RecordProperty("opened", int(t.opened));
    RecordProperty("queries", int(t.queries));
    RecordProperty("largest_alloc", int(t.largest));
    std::printf(
        "[sweep %s] %zu bytes: %ld prefixes, %ld mutations (%ld in blocks), %ld opened, "
        "%ld queries, %ld wrong, largest allocation %zu bytes (%.2f x the file)\n",
        c.name.c_str(), n, t.prefixes, t.mutations, t.block_hits, t.opened, t.queries, t.wrong,
        t.largest, t.largest_ratio);
}

INSTANTIATE_TEST_SUITE_P(Files, Sweep, ::testing::Range(0, 7),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return make_case(i.param).name;
                         });

}  // namespace
