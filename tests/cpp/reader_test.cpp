// Reader: header and index parse, file loader, block access, inspect, verify.
// Files are laid out byte by byte here, so every field can be forged.
#include "reader/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

void put16(bytes &b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void put32(bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put64(bytes &b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void putf(bytes &b, double d) { put64(b, f64_bits(d)); }

// The CRC covers every byte already in blk, so a caller that changes a sealed frame first drops
// its last four bytes and seals again, as the frame-bounds cases do.
void seal(bytes &blk) {  // appends the CRC-32C of everything so far
    put32(blk, quorl_crc32c_update(0, blk.data(), blk.size()));
}

// A block frame of `ts.size()` rows and `cols` raw column entries, with marks
// every 256 rows as the writer takes them. The entries are empty, or hold
// `values` (one per row) in every column.
bytes make_block(const std::vector<int64_t> &ts, uint32_t cols,
                 const std::vector<double> *values = nullptr) {
    // The timestamp stream opens with the first timestamp as a raw 8-byte value; each later row
    // adds one zigzag varint.
    bytes stream;
    put64(stream, uint64_t(ts[0]));
    // The first mark is always row 0 at stream offset 0. Later marks go at rows 256, 512, ...
    // while fewer than 32 exist, each holding that row's timestamp and the stream length before
    // that row's varint.
    std::vector<quorl_ts_mark_t> marks{{ts[0], 0, 0}};
    int64_t d = 0;
    for (size_t j = 1; j < ts.size(); ++j) {
        if (j >= 2 && j % 256 == 0 && marks.size() < 32)
            marks.push_back({ts[j], uint32_t(j), uint32_t(stream.size())});
        // Differences are taken in unsigned arithmetic so that wrapping stays defined. Row 1
        // stores its plain delta and each later row stores its delta minus the previous one. For
        // 1000, 1010, 1020 the varints carry zigzag(10) = 20, then zigzag(0) = 0.
        int64_t dj = int64_t(uint64_t(ts[j]) - uint64_t(ts[j - 1]));
        uint8_t v[10];
        size_t n =
            varint_put(v, 10, zigzag_encode(j == 1 ? dj : int64_t(uint64_t(dj) - uint64_t(d))));
        stream.insert(stream.end(), v, v + n);
        d = dj;
    }
    // The frame header is a zero u32, the row count and the first and last timestamp, 24 bytes in
    // all. Then comes T, the length from the mark count to the stream's end: 2 for the count, 16
    // per mark, 4 for the stream length, plus the stream itself. That gives the constant 6.
    bytes b;
    put32(b, 0);
    put32(b, uint32_t(ts.size()));
    put64(b, uint64_t(ts.front()));
    put64(b, uint64_t(ts.back()));
    put32(b, uint32_t(6 + 16 * marks.size() + stream.size()));
    put16(b, uint16_t(marks.size()));
    for (auto &m : marks) put64(b, uint64_t(m.ts)), put32(b, m.row), put32(b, m.offset);
    put32(b, uint32_t(stream.size()));
    b.insert(b.end(), stream.begin(), stream.end());
    bytes payload;
    // Without values every column entry carries an empty payload; with them every column carries
    // the same raw-encoded payload of the block's values.
    if (values) {
        payload.resize(48 + 8 * values->size());
        quorl_raw_encode(values->data(), values->size(), payload.data());
    }
    // Each column entry is a codec byte, the payload length, the payload and a trailing zero u32.
    // A one-row frame with one empty column therefore comes to 71 bytes, which the frame-bounds
    // cases assert.
    for (uint32_t k = 0; k < cols; ++k) {
        b.push_back(QUORL_CODEC_RAW), put32(b, uint32_t(payload.size()));
        b.insert(b.end(), payload.begin(), payload.end());
        put32(b, 0);
    }
    seal(b);
    return b;
}

// Evenly spaced timestamps: series(1000, 100) yields 1000, 1010, ..., 1990.
std::vector<int64_t> series(int64_t t0, size_t n, int64_t step = 10) {
    std::vector<int64_t> ts(n);
    for (size_t i = 0; i < n; ++i) ts[i] = t0 + int64_t(i) * step;
    return ts;
}

// One column-table entry; eps reaches the image only when the file version is 3 or more.
struct Col {
    std::string name;
    uint8_t codec = 0;
    double eps = 0;
};

// The overrides let a case forge an index entry while the frame itself stays where and as it was
// laid out.
struct Blk {
    bytes frame;
    uint32_t rows = 0;
    int64_t ts_min = 0, ts_max = 0;
    std::vector<quorl_block_stats_t> stats;  // one per column; zeros when short
    uint64_t offset_override = 0;            // 0: the block's real position
    uint32_t size_override = 0;              // 0: the frame's real size
    uint32_t gap = 0;                        // torn bytes laid out before the frame
};

// All the parts an image is built from. The defaults give a version 3 file with one column named
// "a" and no blocks.
struct FileLayout {
    uint8_t version = 3;
    uint16_t num_cols = 0;  // 0: cols.size()
    double eps = 0;
    int64_t slot_first = 0, slot_last = 0;
    std::vector<Col> cols{{"a"}};
    std::vector<Blk> blocks;
};

// A block whose columns hold lo, hi, lo, hi, ... and whose index entry has
// their statistics, as a writer would write them.
Blk block_of(const std::vector<int64_t> &ts, uint32_t cols, double lo = 0, double hi = 1) {
    // Row i holds lo for even i and hi for odd i, so a one-row block holds just lo.
    std::vector<double> v(ts.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? hi : lo;
    Blk b{make_block(ts, cols, &v), uint32_t(ts.size()), ts.front(), ts.back(), {}};
    // Every column gets the statistics of the same values the frame carries, so index and frame
    // agree as a writer would leave them.
    for (uint32_t k = 0; k < cols; ++k) b.stats.push_back(quorl_block_stats(v.data(), v.size()));
    return b;
}

bytes layout(const FileLayout &s) {
    // The header is six magic bytes, the version at byte 6, a zero byte 7, the column count at
    // byte 8 and zero fields. Then come the file epsilon at byte 22 and slot_first and slot_last
    // at 30 and 38. Padding to 64 puts the column table at byte 64.
    bytes f = {'Q', 'U', 'O', 'R', 'L', 0};
    f.push_back(s.version), f.push_back(0);
    // A forged num_cols can differ from the column table's length; each index entry below still
    // carries nc statistics records.
    uint16_t nc = s.num_cols ? s.num_cols : uint16_t(s.cols.size());
    put16(f, nc);
    put32(f, 0);
    put64(f, 0);
    putf(f, s.eps);
    put64(f, uint64_t(s.slot_first));
    put64(f, uint64_t(s.slot_last));
    f.resize(64, 0);
    // Each column is a length byte, the name without a terminator, a zero byte, the codec byte
    // and, from version 3, its epsilon.
    for (auto &c : s.cols) {
        f.push_back(uint8_t(c.name.size()));
        f.insert(f.end(), c.name.begin(), c.name.end());
        f.push_back(0), f.push_back(c.codec);
        if (s.version >= 3) putf(f, c.eps);
    }
    std::vector<uint64_t> at;
    for (auto &b : s.blocks) {
        // The gap bytes are filled with 0xEE and recorded nowhere; at keeps each frame's true
        // offset for the index.
        f.insert(f.end(), b.gap, 0xEE);
        at.push_back(f.size()), f.insert(f.end(), b.frame.begin(), b.frame.end());
    }
    // The index starts right after the last frame. Each entry has 32 bytes of offset, size, rows,
    // ts_min and ts_max, then 36 bytes of statistics per column. A one-column entry is thus 68
    // bytes, the stride the rule cases use.
    uint64_t index = f.size();
    for (size_t j = 0; j < s.blocks.size(); ++j) {
        const Blk &b = s.blocks[j];
        put64(f, b.offset_override ? b.offset_override : at[j]);
        put32(f, b.size_override ? b.size_override : uint32_t(b.frame.size()));
        put32(f, b.rows);
        put64(f, uint64_t(b.ts_min));
        put64(f, uint64_t(b.ts_max));
        for (uint32_t k = 0; k < nc; ++k) {
            // Columns without given statistics get an all-zero record, as num_cols overrides may
            // ask for more than were computed.
            quorl_block_stats_t st = k < b.stats.size() ? b.stats[k] : quorl_block_stats_t{};
            putf(f, st.min), putf(f, st.max), putf(f, st.sum), put64(f, st.count),
                put32(f, st.segments);
        }
    }
    // The 8-byte trailer holds the index offset; index_at reads it back.
    put64(f, index);
    return f;
}

// Three one-column blocks of 100 rows each.
FileLayout three_blocks(uint8_t version = 3) {
    FileLayout s;
    s.version = version;
    // The blocks start at 1000, 11000 and 21000, ten apart inside each. The file spans 1000 to
    // 21990 and holds 300 rows.
    for (int j = 0; j < 3; ++j) s.blocks.push_back(block_of(series(1000 + 10000 * j, 100), 1));
    return s;
}

std::string write_file(const bytes &b, const std::string &name) {
    // Every name maps to one file in the temp directory, so reusing a name overwrites the earlier
    // image.
    std::string path = ::testing::TempDir() + "quorl_reader_" + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
    return path;
}

// Parses an in-memory image; the record lives on the heap (it is over 1 MiB).
struct Parsed {
    // image owns the bytes mb reads. mb is set only in the constructor body, after image has taken
    // the moved bytes, so it points into the vector's final storage.
    bytes image;
    quorl_membuf_t mb{};
    // The destructor frees rec whether or not the parse succeeded. Copying is deleted so the
    // record is never freed twice.
    std::unique_ptr<quorl_file_index_t> rec = std::make_unique<quorl_file_index_t>();
    ~Parsed() { quorl_file_index_free(rec.get()); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    quorl_status_t status;
    explicit Parsed(bytes img) : image(std::move(img)) {
        mb = {image.data(), image.size(), image.size(), 0};
        status = quorl_parse_file(rec.get(), quorl_mem_read, quorl_mem_seek, &mb, image.size());
    }
};

// A loader over the file loader that counts loads and releases.
struct Counting {
    // outer is a copy of inner with its own ctx and three callbacks. Block access through handle
    // thus passes the counters before reaching the file loader.
    quorl_block_loader_t inner, outer;
    quorl_block_loader_t *handle = &outer;
    int loads = 0, releases = 0;
};
// Only successful loads are counted; a failing status reaches the caller unchanged.
quorl_status_t count_load(void *ctx, uint32_t i, const uint8_t **b, uint32_t *n) {
    auto *c = static_cast<Counting *>(ctx);
    quorl_status_t st = c->inner.load(c->inner.ctx, i, b, n);
    c->loads += st == QUORL_OK;
    return st;
}
// Every release is counted, including the one block access issues itself after refusing a frame.
void count_release(void *ctx, uint32_t i, const uint8_t *b) {
    auto *c = static_cast<Counting *>(ctx);
    ++c->releases;
    c->inner.release(c->inner.ctx, i, b);
}
quorl_status_t count_ref(void *ctx, uint32_t i, quorl_block_ref_t *out) {
    auto *c = static_cast<Counting *>(ctx);
    return c->inner.get_ref(c->inner.ctx, i, out);
}
// Being an ASSERT inside a void helper, a failed setup only returns from wrap, leaving outer
// unset.
void wrap(Counting *c, quorl_file_index_t *f) {
    ASSERT_EQ(quorl_file_loader_setup(&c->inner, f), QUORL_OK);
    c->outer = c->inner;
    c->outer.ctx = c;
    c->outer.load = count_load;
    c->outer.release = count_release;
    c->outer.get_ref = count_ref;
}

// ---- reading rules ------------------------------------------------------------

uint64_t index_at(const bytes &f) { return load_u64_le(&f[f.size() - 8]); }

// Each forged image goes down three paths: the in-memory parse, the file reader and verify. All
// three must agree, with the reader's success standing for OK.
TEST(ReaderParse, ReadingRulesAndTheirStatus) {
    struct Case {
        const char *what;
        void (*mutate)(bytes &);
        quorl_status_t want;
        uint32_t blocks;
    };
    // Field offsets used below: version at byte 6, column count at 8, first name length at 64.
    // Index entries are 68 bytes, with size at +8 and rows at +12. Column 0's statistics start at
    // +32, so its count is at +56 and its segments at +64.
    bytes base = layout(three_blocks());
    // "trailer cut to a partial entry" moves the index start back 67 bytes, one short of a whole
    // entry. "index past end" points one byte into the trailer. "index one byte longer" leaves an
    // index length that is no multiple of 68.
    const Case cases[] = {
        {"valid", [](bytes &) {}, QUORL_OK, 3},
        {"71 bytes", [](bytes &f) { f.resize(71); }, QUORL_ERR_FORMAT, 0},
        {"fifth magic letter", [](bytes &f) { f[4] = 'X'; }, QUORL_ERR_FORMAT, 0},
        {"sixth byte not NUL", [](bytes &f) { f[5] = '!'; }, QUORL_OK, 3},
        {"version 0", [](bytes &f) { f[6] = 0; }, QUORL_ERR_VERSION, 0},
        {"version 4", [](bytes &f) { f[6] = 4; }, QUORL_ERR_VERSION, 0},
        {"byte 7 ignored", [](bytes &f) { f[7] = 0x7F; }, QUORL_OK, 3},
        {"zero columns", [](bytes &f) { f[8] = 0; }, QUORL_ERR_FORMAT, 0},
        {"65 columns", [](bytes &f) { f[8] = 65; }, QUORL_ERR_FORMAT, 0},
        {"name length 64", [](bytes &f) { f[64] = 64; }, QUORL_ERR_FORMAT, 0},
        {"index past end", [](bytes &f) { store_u64_le(&f[f.size() - 8], f.size() - 7); },
         QUORL_ERR_FORMAT, 0},
        {"index at end: no blocks", [](bytes &f) { store_u64_le(&f[f.size() - 8], f.size() - 8); },
         QUORL_OK, 0},
        {"trailer cut to a partial entry",
         [](bytes &f) { store_u64_le(&f[f.size() - 8], f.size() - 8 - 67); }, QUORL_ERR_FORMAT, 0},
        {"descriptor cut by the end", [](bytes &f) { f.resize(72); }, QUORL_ERR_IO, 0},
        // The index must describe the blocks as a writer lays them out.
        {"index offset in the header", [](bytes &f) { store_u64_le(&f[f.size() - 8], 60); },
         QUORL_ERR_FORMAT, 0},
        {"cut 10 bytes short", [](bytes &f) { f.erase(f.end() - 10, f.end()); }, QUORL_ERR_FORMAT,
         0},
        {"index one byte longer", [](bytes &f) { f.insert(f.end() - 8, 0); }, QUORL_ERR_FORMAT, 0},
        {"block 1 before block 0's end",
         [](bytes &f) { store_u64_le(&f[index_at(f) + 68], load_u64_le(&f[index_at(f)]) + 8); },
         QUORL_ERR_FORMAT, 0},
        {"block 0 in the header", [](bytes &f) { store_u64_le(&f[index_at(f)], 70); },
         QUORL_ERR_FORMAT, 0},
        {"block 2 into the index",
         [](bytes &f) { store_u32_le(&f[index_at(f) + 2 * 68 + 8], 0x10000); }, QUORL_ERR_FORMAT,
         0},
        {"block of 31 bytes", [](bytes &f) { store_u32_le(&f[index_at(f) + 8], 31); },
         QUORL_ERR_FORMAT, 0},
        {"block of 0 rows", [](bytes &f) { store_u32_le(&f[index_at(f) + 12], 0); },
         QUORL_ERR_FORMAT, 0},
        {"block of 4097 rows", [](bytes &f) { store_u32_le(&f[index_at(f) + 12], 4097); },
         QUORL_ERR_FORMAT, 0},
        {"statistics count past the rows",
         [](bytes &f) { store_u64_le(&f[index_at(f) + 32 + 24], 101); }, QUORL_ERR_FORMAT, 0},
        {"statistics segments past the rows",
         [](bytes &f) { store_u32_le(&f[index_at(f) + 32 + 32], 101); }, QUORL_ERR_FORMAT, 0},
    };
    // Each case mutates a fresh copy of the base image.
    for (const Case &c : cases) {
        bytes img = base;
        c.mutate(img);
        Parsed p(img);
        EXPECT_EQ(p.status, c.want) << c.what;
        if (c.want == QUORL_OK) {
            EXPECT_EQ(p.rec->num_blocks, c.blocks) << c.what;
        }
        // Every case writes the same path, so each iteration replaces the previous image on disk.
        std::string path = write_file(img, "rule");
        quorl_reader_t r = quorl_reader_open(path.c_str());
        EXPECT_EQ(r != nullptr, c.want == QUORL_OK) << c.what;
        if (r) {
            EXPECT_EQ(quorl_reader_close(r), QUORL_OK);
        }
        // verify must return exactly the parse's status, including OK where only ignored bytes
        // changed.
        EXPECT_EQ(quorl_verify(path.c_str(), nullptr, nullptr), c.want) << c.what;
    }
}

TEST(ReaderParse, DerivedValuesAndColumnTable) {
    FileLayout s = three_blocks();
    s.eps = 0.125;
    s.cols = {{std::string(63, 'n'), 1, 0.5}};
    s.blocks[1].ts_min = -5;  // not the first block: the minimum is taken over all
    Parsed p(layout(s));
    ASSERT_EQ(p.status, QUORL_OK);
    EXPECT_EQ(p.rec->version, 3);
    EXPECT_EQ(p.rec->total_rows, 300u);
    EXPECT_EQ(p.rec->ts_min, -5);
    // ts_max comes from block 2's last row, 21000 plus 99 steps of 10. ts_min is the smallest
    // ts_min over all entries, here block 1's forged -5.
    EXPECT_EQ(p.rec->ts_max, 21000 + 990);
    EXPECT_EQ(p.rec->epsilon, 0.125);
    // 63 is the longest name accepted; the rule cases refuse a length byte of 64.
    EXPECT_EQ(std::string(p.rec->columns[0].name), std::string(63, 'n'));
    EXPECT_EQ(p.rec->columns[0].codec, 1u);
    EXPECT_EQ(p.rec->columns[0].epsilon, 0.5);
    // A null record or a null read callback is refused as a parameter error before anything is
    // read.
    EXPECT_EQ(quorl_parse_file(nullptr, quorl_mem_read, quorl_mem_seek, &p.mb, 100),
              QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_parse_file(p.rec.get(), nullptr, quorl_mem_seek, &p.mb, 100), QUORL_ERR_PARAM);
}

// A sink that failed inside a block and could not go back leaves torn bytes
// before the block written again: blocks may have gaps between them.
TEST(ReaderParse, GapsBetweenBlocksAreAllowed) {
    FileLayout s = three_blocks();
    // Five and forty 0xEE bytes precede blocks 1 and 2. The index still holds their true offsets,
    // so each block must load through the counting loader.
    s.blocks[1].gap = 5;
    s.blocks[2].gap = 40;
    Parsed p(layout(s));
    ASSERT_EQ(p.status, QUORL_OK);
    EXPECT_EQ(p.rec->num_blocks, 3u);
    Counting c;
    wrap(&c, p.rec.get());
    for (uint32_t j = 0; j < 3; ++j) {
        quorl_block_view_t v{};
        EXPECT_EQ(quorl_block_access(&c.handle, j, &v), QUORL_OK) << j;
        quorl_block_release(&v);
    }
}

// A file whose writer died has blocks and no index: its refusal says so and
// points to recovery.
TEST(ReaderParse, AFileNotClosedPointsToRecovery) {
    bytes img = layout(three_blocks());
    // Cutting 10 bytes drops part of the index, so the last eight bytes no longer hold an index
    // offset that matches the layout.
    img.erase(img.end() - 10, img.end());
    const std::string path = write_file(img, "not-closed");
    EXPECT_EQ(quorl_reader_open(path.c_str()), nullptr);
    // The message is copied before verify can replace it.
    const std::string why = quorl_last_error();
    EXPECT_NE(why.find("not closed"), std::string::npos) << why;
    EXPECT_NE(why.find("quorl recover"), std::string::npos) << why;
    EXPECT_EQ(quorl_verify(path.c_str(), nullptr, nullptr), QUORL_ERR_FORMAT);
    EXPECT_NE(std::string(quorl_last_error()).find("quorl recover"), std::string::npos);
}

// No writer writes more than 512 blocks: an index holding more is not one.
TEST(ReaderParse, MoreThan512EntriesAreRefused) {
    // Each block is a single row at timestamp j + 1. 512 entries parse, 513 are refused.
    for (int blocks : {512, 513}) {
        FileLayout s;
        for (int j = 0; j < blocks; ++j) s.blocks.push_back(block_of({j + 1}, 1));
        Parsed p(layout(s));
        EXPECT_EQ(p.status, blocks == 512 ? QUORL_OK : QUORL_ERR_FORMAT) << blocks;
        // A refused parse leaves num_blocks at 0.
        EXPECT_EQ(p.rec->num_blocks, blocks == 512 ? 512u : 0u);
    }
}

TEST(ReaderParse, OlderVersionsHaveNoColumnEpsilon) {
    for (uint8_t v : {1, 2}) {
        FileLayout s = three_blocks(v);
        // Below version 3 the column table has no epsilon field, so the parse reports 0 whatever
        // the column was given.
        s.cols[0].eps = 7;  // not laid out below version 3
        Parsed p(layout(s));
        ASSERT_EQ(p.status, QUORL_OK);
        EXPECT_EQ(p.rec->version, v);
        EXPECT_EQ(p.rec->columns[0].epsilon, 0.0);
        EXPECT_EQ(p.rec->num_blocks, 3u);
    }
}

// ---- file loader and block access ------------------------------------------------

TEST(ReaderLoad, CrcComparedFromVersionTwoOnLoadAndVerify) {
    struct Case {
        uint8_t version;
        quorl_status_t load;
        uint32_t corrupt;
    };
    for (Case c :
         {Case{1, QUORL_OK, 0}, Case{2, QUORL_ERR_CORRUPT, 1}, Case{3, QUORL_ERR_CORRUPT, 1}}) {
        FileLayout s = three_blocks(c.version);
        // Byte 40 lies inside the first mark, which starts at byte 30. No length changes, so only
        // the CRC can notice the flip.
        s.blocks[1].frame[40] ^= 1;  // inside the first mark
        std::string path = write_file(layout(s), "crc");
        quorl_reader_t r = quorl_reader_open(path.c_str());
        ASSERT_NE(r, nullptr);
        quorl_block_view_t v{};
        // Blocks 0 and 2 load in every version; only block 1 was flipped.
        for (uint32_t j : {0u, 2u}) {
            ASSERT_EQ(quorl_block_access(&r->loader_ptr, j, &v), QUORL_OK);
            quorl_block_release(&v);
        }
        EXPECT_EQ(quorl_block_access(&r->loader_ptr, 1, &v), c.load) << int(c.version);
        quorl_block_release(&v);
        EXPECT_EQ(quorl_reader_close(r), QUORL_OK);
        // The 99 sentinels show verify writes both outputs. ok stays 3 in every version, so it
        // counts blocks examined; bad counts the mismatch only from version 2 on.
        uint32_t ok = 99, bad = 99;
        EXPECT_EQ(quorl_verify(path.c_str(), &ok, &bad), QUORL_OK);
        EXPECT_EQ(ok, 3u);
        EXPECT_EQ(bad, c.corrupt);
    }
}

TEST(ReaderLoad, OneRowBlockView) {
    FileLayout s;
    s.blocks.push_back(block_of({12345}, 1));
    Parsed p(layout(s));
    ASSERT_EQ(p.status, QUORL_OK);
    quorl_block_loader_t L;
    ASSERT_EQ(quorl_file_loader_setup(&L, p.rec.get()), QUORL_OK);
    quorl_block_loader_t *h = &L;
    quorl_block_view_t v{};
    quorl_block_guard hold(&v);
    ASSERT_EQ(quorl_block_access(&h, 0, &v), QUORL_OK);
    EXPECT_EQ(v.size, s.blocks[0].frame.size());
    EXPECT_EQ(v.rows, 1u);
    EXPECT_EQ(v.block, 0u);
    EXPECT_EQ(v.loader, &L);
    EXPECT_EQ(v.mark_count, 1);
    EXPECT_EQ(v.marks[0].ts, 12345);
    // One row leaves the stream as just the raw 8-byte first timestamp.
    EXPECT_EQ(v.ts_stream_len, 8u);
    // 58 is 50 plus the 8-byte stream. 50 is 30 plus one 16-byte mark plus the 4-byte stream
    // length.
    EXPECT_EQ(v.columns_offset, 58u);
    EXPECT_EQ(v.ts_stream, v.data + 50);
    EXPECT_EQ(load_i64_le(v.ts_stream), 12345);
    // The first column entry begins with its codec byte.
    EXPECT_EQ(v.data[v.columns_offset], QUORL_CODEC_RAW);
}

TEST(ReaderLoad, FortyMarksHoldThirtyTwoAndStreamFollowsAll) {
    bytes b;
    // The frame claims 41 * 256 = 10496 rows. T covers the mark count, 40 marks of 16 bytes, the
    // stream length and an 8-byte stream.
    put32(b, 0), put32(b, 41 * 256), put64(b, 0), put64(b, 0);
    put32(b, 6 + 16 * 40 + 8);
    put16(b, 40);
    // Mark k sits at row 256k with timestamp 100k and stream offset k.
    for (uint32_t k = 0; k < 40; ++k) put64(b, 100 * k), put32(b, 256 * k), put32(b, k);
    put32(b, 8);
    put64(b, 777);
    b.push_back(QUORL_CODEC_RAW), put32(b, 0), put32(b, 0);
    seal(b);
    FileLayout s;
    // The index entry says 4096 rows, the most a parse accepts; 4097 is refused among the rule
    // cases.
    s.blocks.push_back({b, 4096, 0, 0, {}});
    Parsed p(layout(s));
    ASSERT_EQ(p.status, QUORL_OK);
    p.rec->refs[0].rows = 41 * 256;  // past what a parse takes: block access alone
    Counting c;
    wrap(&c, p.rec.get());
    quorl_block_view_t v{};
    ASSERT_EQ(quorl_block_access(&c.handle, 0, &v), QUORL_OK);
    // The view keeps the first 32 marks, so marks[31] is row 7936 at 3100. The stream pointer
    // still lies past all 40 marks: 34 is 30 plus the 4-byte stream length.
    EXPECT_EQ(v.mark_count, 32);
    EXPECT_EQ(v.marks[31].row, 256u * 31);
    EXPECT_EQ(v.marks[31].ts, 3100);
    EXPECT_EQ(v.ts_stream, v.data + 34 + 16 * 40);
    EXPECT_EQ(load_i64_le(v.ts_stream), 777);
    EXPECT_EQ(v.columns_offset, 28u + 6 + 16 * 40 + 8);
    quorl_block_release(&v);
    // Release clears data and forwards exactly one release to the file loader.
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(c.releases, 1);
}

TEST(ReaderLoad, FramesReachingPastTheCrcAreRefusedAndReleased) {
    // One 1-row block: T at 24, M at 28, mark at 30..46, S at 46, stream 50..58,
    // one column entry 58..67, CRC 67..71 (size 71).
    struct Case {
        const char *what;
        void (*mutate)(bytes &);
        quorl_status_t want;
    };
    // Each bound is measured against the CRC at 67. T may reach 67 - 28 = 39 and the stream length
    // 67 - 50 = 17, and three marks would end at 78. "cut to 31 bytes" keeps 27 and adds the
    // 4-byte CRC.
    const Case cases[] = {
        {"as written", [](bytes &) {}, QUORL_OK},
        {"T up to the CRC", [](bytes &b) { store_u32_le(&b[24], 67 - 28); }, QUORL_OK},
        {"T past the CRC", [](bytes &b) { store_u32_le(&b[24], 67 - 28 + 1); }, QUORL_ERR_FORMAT},
        {"T huge", [](bytes &b) { store_u32_le(&b[24], 0xFFFFFFFFu); }, QUORL_ERR_FORMAT},
        {"marks past the CRC", [](bytes &b) { store_u16_le(&b[28], 3); }, QUORL_ERR_FORMAT},
        {"65535 marks", [](bytes &b) { store_u16_le(&b[28], 0xFFFF); }, QUORL_ERR_FORMAT},
        {"stream up to the CRC", [](bytes &b) { store_u32_le(&b[46], 17); }, QUORL_OK},
        {"stream past the CRC", [](bytes &b) { store_u32_le(&b[46], 18); }, QUORL_ERR_FORMAT},
        {"stream huge", [](bytes &b) { store_u32_le(&b[46], 0xFFFFFFF0u); }, QUORL_ERR_FORMAT},
        {"cut to 31 bytes", [](bytes &b) { b.resize(27); }, QUORL_ERR_FORMAT},
    };
    for (const Case &c : cases) {
        // Each case starts from the 71-byte frame. Its CRC is dropped, the field forged and the
        // frame resealed, so only the forged field is wrong.
        bytes frame = make_block({5}, 1);
        ASSERT_EQ(frame.size(), 71u);
        frame.resize(frame.size() - 4);
        c.mutate(frame);
        seal(frame);
        const uint32_t size = uint32_t(frame.size());
        // Padding to 32 lets the parse accept the short frame. The ref's size is then set back so
        // block access sees the real length.
        frame.resize(std::max<size_t>(frame.size(), 32));  // what a parse takes
        FileLayout s;
        s.blocks.push_back({frame, 1, 5, 5, {}});
        Parsed p(layout(s));
        ASSERT_EQ(p.status, QUORL_OK) << c.what;
        p.rec->refs[0].size = size;  // past what a parse takes: block access alone
        Counting cnt;
        wrap(&cnt, p.rec.get());
        quorl_block_view_t v{};
        EXPECT_EQ(quorl_block_access(&cnt.handle, 0, &v), c.want) << c.what;
        if (c.want != QUORL_OK) {
            EXPECT_EQ(v.data, nullptr) << c.what;
        }
        quorl_block_release(&v);
        // Either way there is one load and one release: a refused frame is released by block
        // access itself, an accepted one by the release above.
        EXPECT_EQ(cnt.loads, 1) << c.what;
        EXPECT_EQ(cnt.releases, 1) << c.what;
    }
}

TEST(ReaderLoad, SizeTwentySevenIsFormatAndReleased) {
    FileLayout s = three_blocks();
    Parsed p(layout(s));
    EXPECT_EQ(p.status, QUORL_OK);
    // 27 bytes is below the 32 a parse accepts as a block size.
    p.rec->refs[0].size = 27;  // a parse refuses it: block access alone
    Counting c;
    wrap(&c, p.rec.get());
    quorl_block_view_t v{};
    EXPECT_EQ(quorl_block_access(&c.handle, 0, &v), QUORL_ERR_FORMAT);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(c.loads, 1);
    EXPECT_EQ(c.releases, 1);
}

TEST(ReaderLoad, ForgedSizesAndOffsetsAreNeverAllocated) {
    std::string path = write_file(layout(three_blocks()), "forged");
    quorl_reader_t r = quorl_reader_open(path.c_str());
    ASSERT_NE(r, nullptr);
    // A parse refuses such refs; the loader checks them again on its own.
    r->file.refs[0].size = 0xFFFFFFF0u;
    r->file.refs[2].offset = uint64_t(1) << 62;
    quorl_block_loader_t *L = r->loader_ptr;
    for (uint32_t j : {0u, 2u, 3u}) {
        const uint8_t *b = nullptr;
        uint32_t n = 0;
        quorl_test_fail_alloc_after(-1, false);
        // Loads of blocks 0 and 2 fail as I/O errors with no allocation made; block 3 does not
        // exist.
        EXPECT_EQ(L->load(L->ctx, j, &b, &n), j == 3 ? QUORL_ERR_NOTFOUND : QUORL_ERR_IO) << j;
        EXPECT_EQ(quorl_test_alloc_count(), 0u) << j;
    }
    quorl_reader_close(r);
}

TEST(ReaderLoad, GetRefAndGetStatsBounds) {
    FileLayout s = three_blocks();
    s.cols = {{"a"}, {"b"}};
    for (auto &b : s.blocks) b = block_of(series(b.ts_min, 100), 2, -1, 4);
    // Statistics fields run min, max, sum, count, segments, as layout writes them, so sum is 3 and
    // segments 9.
    s.blocks[2].stats[1] = {1, 2, 3, 100, 9};
    Parsed p(layout(s));
    quorl_block_loader_t L;
    ASSERT_EQ(quorl_file_loader_setup(&L, p.rec.get()), QUORL_OK);
    EXPECT_EQ(L.num_blocks, 3u);
    EXPECT_EQ(L.num_cols, 2u);
    EXPECT_EQ(L.total_rows, 300u);
    EXPECT_EQ(L.columns, p.rec->columns);
    quorl_block_stats_t st;
    ASSERT_EQ(L.get_stats(L.ctx, 2, 1, &st), QUORL_OK);
    EXPECT_EQ(st.sum, 3);
    EXPECT_EQ(st.segments, 9u);
    // Column 2 lies past the two columns and block 3 past the three blocks.
    EXPECT_EQ(L.get_stats(L.ctx, 2, 2, &st), QUORL_ERR_NOTFOUND);
    EXPECT_EQ(L.get_stats(L.ctx, 3, 0, &st), QUORL_ERR_NOTFOUND);
    quorl_block_ref_t ref;
    ASSERT_EQ(L.get_ref(L.ctx, 2, &ref), QUORL_OK);
    EXPECT_EQ(ref.ts_min, 21000);
    EXPECT_EQ(L.get_ref(L.ctx, 3, &ref), QUORL_ERR_NOTFOUND);
    quorl_block_loader_t *h = &L;
    quorl_block_view_t v{};
    // The 1234 sentinel shows that a refused access leaves the view as it was.
    v.size = 1234;
    EXPECT_EQ(quorl_block_access(&h, 3, &v), QUORL_ERR_NOTFOUND);
    EXPECT_EQ(v.size, 1234u);  // left as it was
    EXPECT_EQ(quorl_file_loader_setup(nullptr, p.rec.get()), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_file_loader_setup(&L, nullptr), QUORL_ERR_PARAM);
}

TEST(ReaderLoad, ErrorBoundPerColumn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *what;
        double file_eps, col_eps;
        std::vector<std::pair<double, double>> ranges;  // (min, max) per block
        double want;
    };
    // The cases show a positive, non-NaN column epsilon wins, then a positive file epsilon.
    // Otherwise the bound is the widest finite min-to-max range times 1e-3, for example 10 for
    // (-3, 7) giving 0.01, floored at 1e-6.
    const Case cases[] = {
        {"own epsilon", 0.25, 0.5, {{0, 1}}, 0.5},
        {"zero: the file's", 0.25, 0, {{0, 1}}, 0.25},
        {"negative: the file's", 0.25, -1, {{0, 1}}, 0.25},
        {"NaN: the file's", 0.25, nan, {{0, 1}}, 0.25},
        {"both zero: widest range", 0, 0, {{0, 1}, {-3, 7}, {2, 2}}, 0.01},
        {"file NaN, column negative", nan, -2, {{0, 4}}, 0.004},
        {"non-finite ranges ignored", 0, 0, {{-inf, 0}, {nan, 1}, {0, 2}}, 0.002},
        {"constant column", 0, 0, {{5, 5}, {5, 5 + 1e-13}}, 1e-6},
        {"no blocks", -1, 0, {}, 1e-6},
    };
    for (const Case &c : cases) {
        FileLayout s;
        s.eps = c.file_eps;
        s.cols = {{"x", 0, c.col_eps}, {"y", 0, 0.75}};
        // Each block holds the two rows lo, hi, so its statistics carry exactly that range.
        for (auto [lo, hi] : c.ranges) s.blocks.push_back(block_of({1, 2}, 2, lo, hi));
        Parsed p(layout(s));
        ASSERT_EQ(p.status, QUORL_OK) << c.what;
        quorl_block_loader_t L;
        ASSERT_EQ(quorl_file_loader_setup(&L, p.rec.get()), QUORL_OK);
        EXPECT_DOUBLE_EQ(L.col_error_bound[0], c.want) << c.what;
        // Column y keeps its own 0.75. Entry 2, past the two columns, reads 0.
        EXPECT_EQ(L.col_error_bound[1], 0.75) << c.what;
        EXPECT_EQ(L.col_error_bound[2], 0.0) << c.what;
        // A NaN file epsilon passes through to L.epsilon unchanged; EXPECT_EQ cannot compare NaN.
        if (std::isnan(c.file_eps)) {
            EXPECT_TRUE(std::isnan(L.epsilon)) << c.what;
        } else {
            EXPECT_EQ(L.epsilon, c.file_eps) << c.what;
        }
    }
}

// ---- reader handle, inspect, verify -------------------------------------------------

TEST(ReaderOpen, MissingPathsAndHandles) {
    EXPECT_EQ(quorl_reader_open(nullptr), nullptr);
    EXPECT_EQ(quorl_reader_open("/nonexistent/quorl/file"), nullptr);
    // A directory path fails to open as a reader.
    EXPECT_EQ(quorl_reader_open(::testing::TempDir().c_str()), nullptr);  // a directory
    EXPECT_EQ(quorl_reader_close(nullptr), QUORL_ERR_PARAM);
    quorl_file_info_t info;
    EXPECT_EQ(quorl_inspect(nullptr, &info), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_inspect("x", nullptr), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_inspect("/nonexistent/quorl/file", &info), QUORL_ERR_IO);
    EXPECT_EQ(quorl_verify(nullptr, nullptr, nullptr), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_verify("/nonexistent/quorl/file", nullptr, nullptr), QUORL_ERR_IO);
    bytes bad = layout(three_blocks());
    // A wrong first magic byte makes inspect report an I/O error while verify reports a format
    // error.
    bad[0] = 'q';
    std::string path = write_file(bad, "magic");
    EXPECT_EQ(quorl_inspect(path.c_str(), &info), QUORL_ERR_IO);
    EXPECT_EQ(quorl_verify(path.c_str(), nullptr, nullptr), QUORL_ERR_FORMAT);
}

TEST(ReaderOpen, AppendedBytesAreNotSeen) {
    bytes img = layout(three_blocks());
    std::string path = write_file(img, "append");
    quorl_reader_t r = quorl_reader_open(path.c_str());
    ASSERT_NE(r, nullptr);
    // A second full copy of the image is appended after open. The handle still reports the three
    // blocks and 300 rows it parsed.
    std::FILE *f = std::fopen(path.c_str(), "ab");
    std::fwrite(img.data(), 1, img.size(), f);
    std::fclose(f);
    EXPECT_EQ(r->file.num_blocks, 3u);
    EXPECT_EQ(r->loader.total_rows, 300u);
    quorl_block_view_t v{};
    quorl_block_guard hold(&v);
    EXPECT_EQ(quorl_block_access(&r->loader_ptr, 2, &v), QUORL_OK);
    quorl_block_release(&v);
    quorl_reader_close(r);
}

TEST(ReaderInspect, CountsRangeNamesAndEstimates) {
    FileLayout s;
    s.eps = 0.5;
    s.cols = {{"linear", 0}, {"cheb", 1}, {"raw", 3}, {std::string(63, 'd'), 6}};
    for (int j = 0; j < 2; ++j) {
        Blk b = block_of(series(100 + 1000 * j, 50), 4);
        // Block 0 records 3 segments per column and block 1 records 4, 7 in all.
        for (auto &st : b.stats) st.segments = 3 + j;
        s.blocks.push_back(b);
    }
    std::string path = write_file(layout(s), "inspect");
    quorl_file_info_t info;
    // Filling with 0xEE shows which fields inspect writes.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(quorl_inspect(path.c_str(), &info), QUORL_OK);
    EXPECT_EQ(info.num_blocks, 2u);
    EXPECT_EQ(info.total_rows, 100u);
    EXPECT_EQ(info.num_cols, 4u);
    EXPECT_EQ(info.epsilon_b, 0.5);
    EXPECT_EQ(info.ts_min, 100);
    EXPECT_EQ(info.ts_max, 1000 + 100 + 490);
    // Over the same base of 96, the expected sizes for codecs 0 and 1 scale with the 7 segments,
    // and those for codecs 3 and 6 with the 100 rows.
    const uint64_t want[] = {96 + 18 * 7, 96 + 34 * 7, 96 + 8 * 100, 96 + 4 * 100};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(std::string(info.col_names[k]), s.cols[k].name);
        EXPECT_EQ(info.col_names[k][63], '\0');
        EXPECT_EQ(info.col_codec[k], s.cols[k].codec);
        EXPECT_EQ(info.col_compressed_bytes[k], want[k]) << k;
    }
    EXPECT_EQ(info.col_names[0][10], '\0');                          // rest of the field zeroed
    EXPECT_EQ(info.col_compressed_bytes[4], 0xEEEEEEEEEEEEEEEEull);  // not written
}

TEST(ReaderInspect, EmptyFileOpensInspectsAndVerifies) {
    FileLayout s;
    // With no blocks the reported time range comes from slot_first and slot_last.
    s.slot_first = -7, s.slot_last = 42;
    bytes img = layout(s);
    std::string path = write_file(img, "empty");
    quorl_reader_t r = quorl_reader_open(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->loader.num_blocks, 0u);
    quorl_block_view_t v{};
    EXPECT_EQ(quorl_block_access(&r->loader_ptr, 0, &v), QUORL_ERR_NOTFOUND);
    quorl_reader_close(r);
    quorl_file_info_t info;
    ASSERT_EQ(quorl_inspect(path.c_str(), &info), QUORL_OK);
    EXPECT_EQ(info.num_blocks, 0u);
    EXPECT_EQ(info.total_rows, 0u);
    EXPECT_EQ(info.ts_min, -7);
    EXPECT_EQ(info.ts_max, 42);
    EXPECT_EQ(info.col_compressed_bytes[0], 0u);
    // The 9 sentinels show verify writes zero counts for a file with no blocks.
    uint32_t ok = 9, bad = 9;
    EXPECT_EQ(quorl_verify(path.c_str(), &ok, &bad), QUORL_OK);
    EXPECT_EQ(ok, 0u);
    EXPECT_EQ(bad, 0u);
}

TEST(ReaderVerify, NullOutputsAndAnIndexPastTheEnd) {
    FileLayout s = three_blocks();
    // A flipped bit in block 2 makes verify count one bad block while still returning OK.
    s.blocks[2].frame[60] ^= 0x40;
    std::string path = write_file(layout(s), "verify");
    EXPECT_EQ(quorl_verify(path.c_str(), nullptr, nullptr), QUORL_OK);
    uint32_t ok = 0, bad = 0;
    // Either output may be null on its own.
    EXPECT_EQ(quorl_verify(path.c_str(), &ok, nullptr), QUORL_OK);
    EXPECT_EQ(ok, 3u);
    EXPECT_EQ(quorl_verify(path.c_str(), nullptr, &bad), QUORL_OK);
    EXPECT_EQ(bad, 1u);
    // An entry pointing past the end is no index a writer wrote: the parse
    // refuses it, outputs untouched.
    s.blocks[0].offset_override = 1u << 20;
    path = write_file(layout(s), "verify");
    ok = bad = 77;
    EXPECT_EQ(quorl_verify(path.c_str(), &ok, &bad), QUORL_ERR_FORMAT);
    EXPECT_EQ(ok, 77u);
    EXPECT_EQ(bad, 77u);
}

// ---- allocation failures ----------------------------------------------------------

TEST(ReaderAlloc, EveryFailureIsCleanUntilSuccess) {
    std::string path = write_file(layout(three_blocks()), "alloc");
    // n is how many allocations succeed before the first fails. n grows until open succeeds, and
    // fewer than 10 failing points are allowed.
    for (long n = 0;; ++n) {
        quorl_test_fail_alloc_after(n, true);
        quorl_reader_t r = quorl_reader_open(path.c_str());
        quorl_test_fail_alloc_after(-1, false);
        if (r) {
            quorl_reader_close(r);
            break;
        }
        ASSERT_LT(n, 10);
    }
    for (long n = 0;; ++n) {
        quorl_file_info_t info{};
        quorl_test_fail_alloc_after(n, true);
        quorl_status_t st = quorl_inspect(path.c_str(), &info);
        quorl_test_fail_alloc_after(-1, false);
        if (st == QUORL_OK) {
            EXPECT_EQ(info.num_blocks, 3u);
            break;
        }
        // inspect reports a failed allocation as an I/O error and leaves info zeroed.
        ASSERT_EQ(st, QUORL_ERR_IO);
        EXPECT_EQ(info.num_blocks, 0u);
        ASSERT_LT(n, 10);
    }
    for (long n = 0;; ++n) {
        uint32_t ok = 77, bad = 77;
        quorl_test_fail_alloc_after(n, true);
        quorl_status_t st = quorl_verify(path.c_str(), &ok, &bad);
        quorl_test_fail_alloc_after(-1, false);
        if (st == QUORL_OK) {
            // The record, its refs and stats; per block its bytes, timestamps and values.
            EXPECT_EQ(n, 3 + 3 * 3);
            EXPECT_EQ(ok, 3u);
            break;
        }
        // A failed verify leaves both outputs at their sentinels.
        ASSERT_EQ(st, QUORL_ERR_MEMORY);
        EXPECT_EQ(ok, 77u);
        EXPECT_EQ(bad, 77u);
    }
    quorl_reader_t r = quorl_reader_open(path.c_str());
    ASSERT_NE(r, nullptr);
    quorl_file_unmap(&r->file);  // a load from the mapping allocates nothing
    quorl_block_view_t v{};
    quorl_test_fail_alloc_after(0, true);
    // With the mapping gone, the load must allocate, and failing its first allocation makes block
    // access return a memory error with data left null.
    EXPECT_EQ(quorl_block_access(&r->loader_ptr, 1, &v), QUORL_ERR_MEMORY);
    quorl_test_fail_alloc_after(-1, false);
    EXPECT_EQ(v.data, nullptr);
    quorl_reader_close(r);
}

}  // namespace
