// Tiered store: the warm tier's ring, budget and loader; push, flush, spill,
// sync and the store queries through the public functions; cold-file faults;
// allocation failures; and a seeded model of which rows each tier holds.
#include "store/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds a per-test file name in the temp directory from suite, test, tag and process id, so tests
// and parallel runs do not share files.
std::string temp_path(const std::string &tag) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("quorl_store_") + info->test_suite_name() + "_" + info->name() +
                       "_" + tag + "_" + std::to_string(::getpid()) + ".qrl";
    // Parameterised suites and tests carry '/' in their names, such as Seeds/StoreModel; replacing
    // it keeps the name one path component.
    for (char &c : name)
        if (c == '/') c = '_';
    return (fs::temp_directory_path() / name).string();
}

// Reads a whole file; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Four columns are declared, but most stores below are created with only the first two, both
// float64.
const char *const kNames[] = {"a", "b", "c", "d"};
const quorl_coltype_t kTypes[] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64, QUORL_COL_INT64,
                                  QUORL_COL_FLOAT64};

// Zero-initialised store options filled with the warm tier's block count, its memory budget in
// MiB, the cold file path and epsilon_b.
quorl_store_opts_t opts_of(uint32_t blocks, uint32_t mb, const char *cold, double eps = 0.0) {
    quorl_store_opts_t o{};
    o.epsilon_b = eps;
    o.warm_max_blocks = blocks;
    o.warm_max_memory_mb = mb;
    o.cold_path = cold;
    return o;
}

// Pushes n rows of two columns with timestamps *ts + 1, *ts + 2, ...
void push_rows(quorl_store_t s, int64_t *ts, uint32_t n) {
    // Both values are whole numbers, so means and sums from the store and from the tests match
    // exactly. An ASSERT_EQ failure here leaves only this helper; the caller goes on.
    for (uint32_t i = 0; i < n; ++i) {
        ++*ts;
        const double v[2] = {double(*ts % 50), double((*ts * 7919) % 100003)};
        ASSERT_EQ(quorl_store_push(s, *ts, v, 2), QUORL_OK);
    }
}

uint64_t count_all(quorl_store_t s) {
    // Starts at all ones so a call that never writes n shows. A range of 0 to 0 counts every row:
    // a zero bound is open, as Model::visible also treats it.
    uint64_t n = ~uint64_t(0);
    EXPECT_EQ(quorl_store_query_count(s, 0, 0, &n), QUORL_OK);
    return n;
}

uint64_t file_rows(const std::string &path, uint32_t *blocks = nullptr) {
    // Counts all rows of a file through a reader; all ones means the file could not be opened,
    // which differs from an empty file's 0.
    quorl_reader_t r = quorl_reader_open(path.c_str());
    if (!r) return ~uint64_t(0);
    // Reads the block count from the reader's internal file record.
    if (blocks) *blocks = r->file.num_blocks;
    uint64_t n = 0;
    EXPECT_EQ(quorl_query_count(r, 0, 0, &n), QUORL_OK);
    quorl_reader_close(r);
    return n;
}

// ---- warm tier ------------------------------------------------------------------

struct Spilled {
    std::vector<uint32_t> rows;  // row counts of the spilled blocks, in order
    // Whether the spill callback got a statistics pointer, one flag per spilled block.
    std::vector<bool> had_stats;
};

// Spill callback that records only each block's row count, used as the block's identity, and
// whether statistics came with it.
void record_spill(void *ctx, const uint8_t *, uint32_t, const quorl_block_ref_t *ref,
                  const quorl_block_stats_t *stats, uint32_t) {
    auto *s = static_cast<Spilled *>(ctx);
    s->rows.push_back(ref->rows);
    s->had_stats.push_back(stats != nullptr);
}

// A warm tier of two columns with epsilon 0.5 whose evictions go to record_spill.
struct Tier {
    quorl_warm_tier_t *t;
    Spilled spilled;
    Tier(uint32_t blocks, uint32_t mb) {
        quorl_column_desc_t cols[2] = {};
        std::strcpy(cols[0].name, "a");
        std::strcpy(cols[1].name, "b");
        t = quorl_warm_create(blocks, mb, cols, 2, 0.5);
        t->spill = record_spill;
        t->spill_ctx = &spilled;
    }
    ~Tier() { quorl_warm_free(t); }
    // A block of `size` bytes whose ref carries `rows` as its identity.
    quorl_status_t insert(uint32_t rows, uint32_t size, bool stats = true) {
        // The bytes repeat the row count so a loaded block can be told apart by its first byte;
        // column 0's stats have min = max = rows, column 1's min is -rows.
        std::vector<uint8_t> bytes(size, uint8_t(rows));
        quorl_block_ref_t ref{0, size, rows, int64_t(rows), int64_t(rows), false};
        quorl_block_stats_t st[2] = {{double(rows), double(rows), 0, rows, 0},
                                     {-double(rows), 0, 0, rows, 0}};
        return quorl_warm_insert(t, bytes.data(), size, &ref, stats ? st : nullptr);
    }
    // Row counts of the held blocks in loader index order, which these tests show runs oldest
    // first.
    std::vector<uint32_t> held() const {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < t->loader.num_blocks; ++i) {
            quorl_block_ref_t ref;
            EXPECT_EQ(t->loader.get_ref(t, i, &ref), QUORL_OK);
            out.push_back(ref.rows);
        }
        return out;
    }
};

TEST(WarmTier, DefaultsAndLimits) {
    // 0 blocks or 0 MiB give 256 slots and 16 MiB; the budget is the MiB count shifted left by 20,
    // so 0xFFFFFFFF MiB needs 64 bits.
    struct Case {
        uint32_t blocks, mb;
        uint32_t capacity;
        uint64_t budget;
    } cases[] = {
        {0, 0, 256, 16ull << 20},
        {2, 1, 2, 1ull << 20},
        {1, 4095, 1, 4095ull << 20},
        {7, 0xFFFFFFFFu, 7, 0xFFFFFFFFull << 20},  // held in 64 bits
    };
    for (const Case &c : cases) {
        Tier tier(c.blocks, c.mb);
        ASSERT_NE(tier.t, nullptr);
        EXPECT_EQ(tier.t->capacity, c.capacity);
        EXPECT_EQ(tier.t->byte_budget, c.budget);
        EXPECT_EQ(tier.t->loader.num_blocks, 0u);
    }
    quorl_column_desc_t cols[1] = {};
    // Zero columns and 65 columns are both refused.
    EXPECT_EQ(quorl_warm_create(0, 0, cols, 0, 0), nullptr);
    EXPECT_EQ(quorl_warm_create(0, 0, cols, 65, 0), nullptr);
}

TEST(WarmTier, SlotCountEvictsOldestThroughSpill) {
    Tier tier(3, 0);
    // Three slots and five 100-byte blocks: inserting blocks 4 and 5 evicts 1 and 2, leaving 3 + 4
    // + 5 = 12 rows in 300 bytes.
    for (uint32_t rows = 1; rows <= 5; ++rows) ASSERT_EQ(tier.insert(rows, 100), QUORL_OK);
    EXPECT_EQ(tier.spilled.rows, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(tier.held(), (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_EQ(tier.t->loader.total_rows, 12u);
    EXPECT_EQ(tier.t->bytes_held, 300u);
}

TEST(WarmTier, ByteBudgetEvictsAndOversizedBlockIsTakenAlone) {
    Tier tier(0, 1);  // 1 MiB
    // 400 KiB each: two hold 819200 bytes, and a third would make 1228800, past the 1048576
    // budget, so the oldest goes first.
    const uint32_t third = 400u << 10;
    ASSERT_EQ(tier.insert(1, third), QUORL_OK);
    ASSERT_EQ(tier.insert(2, third), QUORL_OK);
    ASSERT_EQ(tier.insert(3, third), QUORL_OK);  // 1.2 MiB would not fit
    EXPECT_EQ(tier.held(), (std::vector<uint32_t>{2, 3}));

    // A block above the whole budget empties the tier and is then held alone.
    ASSERT_EQ(tier.insert(4, 3u << 20), QUORL_OK);
    EXPECT_EQ(tier.held(), (std::vector<uint32_t>{4}));
    EXPECT_EQ(tier.spilled.rows, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(tier.t->bytes_held, 3u << 20);
    // ... and goes as soon as anything else arrives.
    ASSERT_EQ(tier.insert(5, 10), QUORL_OK);
    EXPECT_EQ(tier.held(), (std::vector<uint32_t>{5}));
    // The 3 MiB block was spilled to make room, since 3 MiB plus 10 bytes is over the budget.
    EXPECT_EQ(tier.t->bytes_held, 10u);
    EXPECT_EQ(tier.t->loader.total_rows, 5u);
}

TEST(WarmTier, LoaderServesBytesInPlace) {
    Tier tier(4, 0);
    ASSERT_EQ(tier.insert(7, 64), QUORL_OK);
    ASSERT_EQ(tier.insert(9, 32, false), QUORL_OK);
    quorl_block_loader_t &L = tier.t->loader;
    const uint8_t *p1 = nullptr, *p2 = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(L.load(L.ctx, 0, &p1, &n), QUORL_OK);
    EXPECT_EQ(n, 64u);
    // Block 0 is the oldest, stored at the ring's head slot, and load hands back that slot's own
    // bytes.
    EXPECT_EQ(p1, tier.t->slots[tier.t->head].bytes);  // no copy
    EXPECT_EQ(p1[0], 7);
    L.release(L.ctx, 0, p1);
    ASSERT_EQ(L.load(L.ctx, 0, &p2, &n), QUORL_OK);
    EXPECT_EQ(p1, p2);  // release left the bytes where they were

    quorl_block_stats_t st{};
    ASSERT_EQ(L.get_stats(L.ctx, 0, 1, &st), QUORL_OK);
    // Column 1 of block 7 was given min -7.
    EXPECT_EQ(st.min, -7.0);
    EXPECT_EQ(L.get_stats(L.ctx, 0, 2, &st), QUORL_ERR_NOTFOUND);  // column out of range
    EXPECT_EQ(L.get_stats(L.ctx, 1, 0, &st), QUORL_ERR_NOTFOUND);  // inserted without stats
    quorl_block_ref_t ref;
    EXPECT_EQ(L.get_ref(L.ctx, 2, &ref), QUORL_ERR_NOTFOUND);
    EXPECT_EQ(L.load(L.ctx, 2, &p1, &n), QUORL_ERR_NOTFOUND);

    // A block inserted without statistics is spilled without them.
    Tier small(1, 0);
    // One slot: the second insert evicts the first, which came without statistics.
    ASSERT_EQ(small.insert(1, 8, false), QUORL_OK);
    ASSERT_EQ(small.insert(2, 8), QUORL_OK);
    EXPECT_EQ(small.spilled.had_stats, (std::vector<bool>{false}));
}

TEST(WarmTier, FailedCopyLeavesTheTierUnchanged) {
    Tier tier(2, 0);
    ASSERT_EQ(tier.insert(1, 16), QUORL_OK);
    ASSERT_EQ(tier.insert(2, 16), QUORL_OK);
    std::vector<uint8_t> bytes(16);
    quorl_block_ref_t ref{0, 16, 3, 0, 0, false};
    // With both slots full, the copy's allocation fails; the block that would have been evicted
    // must stay.
    quorl_test_fail_alloc_after(0, false);
    EXPECT_EQ(quorl_warm_insert(tier.t, bytes.data(), 16, &ref, nullptr), QUORL_ERR_MEMORY);
    quorl_test_fail_alloc_after(-1, false);
    EXPECT_TRUE(tier.spilled.rows.empty());  // nothing evicted for a block that never came
    EXPECT_EQ(tier.held(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(quorl_warm_insert(tier.t, nullptr, 16, &ref, nullptr), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_warm_insert(tier.t, bytes.data(), 16, nullptr, nullptr), QUORL_ERR_PARAM);
}

// ---- store: arguments and lifecycle ---------------------------------------------------

TEST(Store, CreateRejectsBadArguments) {
    const char *const with_null[] = {"a", nullptr};
    EXPECT_EQ(quorl_store_create(kNames, kTypes, 0, nullptr), nullptr);
    EXPECT_EQ(quorl_store_create(kNames, kTypes, 65, nullptr), nullptr);
    EXPECT_EQ(quorl_store_create(nullptr, kTypes, 2, nullptr), nullptr);
    EXPECT_EQ(quorl_store_create(kNames, nullptr, 2, nullptr), nullptr);
    // A null entry after the valid "a" is refused just as a null names array is.
    EXPECT_EQ(quorl_store_create(with_null, kTypes, 2, nullptr), nullptr);
    // A cold path whose directory does not exist makes create fail.
    quorl_store_opts_t bad = opts_of(0, 0, "/nonexistent-dir/x/cold.qrl");
    EXPECT_EQ(quorl_store_create(kNames, kTypes, 2, &bad), nullptr);
    EXPECT_EQ(quorl_store_open(nullptr, nullptr), nullptr);
    EXPECT_EQ(quorl_store_open("/nonexistent-dir/x/cold.qrl", nullptr), nullptr);
    EXPECT_EQ(quorl_store_close(nullptr), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_store_sync(nullptr), QUORL_ERR_PARAM);
}

TEST(Store, CallsCheckTheirArguments) {
    quorl_store_t s = quorl_store_create(kNames, kTypes, 2, nullptr);
    ASSERT_NE(s, nullptr);
    const double v[3] = {1, 2, 3};
    quorl_result_t r{};
    uint64_t n = 0;
    EXPECT_EQ(quorl_store_push(nullptr, 1, v, 2), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_store_push(s, 1, nullptr, 2), QUORL_ERR_PARAM);
    // Value counts of 1 and 3 against two columns are refused, and no row is buffered.
    EXPECT_EQ(quorl_store_push(s, 1, v, 1), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_store_push(s, 1, v, 3), QUORL_ERR_PARAM);
    EXPECT_EQ(s->hot_count, 0u);
    EXPECT_EQ(quorl_store_query_count(nullptr, 0, 0, &n), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_store_query_count(s, 0, 0, nullptr), QUORL_ERR_PARAM);
    ASSERT_EQ(quorl_store_push(s, 1, v, 2), QUORL_OK);
    using Q = quorl_status_t (*)(quorl_store_t, const char *, int64_t, int64_t, quorl_result_t *);
    for (Q q : {quorl_store_query_mean, quorl_store_query_min, quorl_store_query_max}) {
        EXPECT_EQ(q(nullptr, "a", 0, 0, &r), QUORL_ERR_PARAM);
        EXPECT_EQ(q(s, "a", 0, 0, nullptr), QUORL_ERR_PARAM);
        // An unknown column gives NOTFOUND, not PARAM.
        EXPECT_EQ(q(s, "zz", 0, 0, &r), QUORL_ERR_NOTFOUND);
    }
    // A missing column name is found out after the pending row was moved.
    const double v2[2] = {5, 6};
    ASSERT_EQ(quorl_store_push(s, 2, v2, 2), QUORL_OK);
    EXPECT_EQ(quorl_store_query_mean(s, nullptr, 0, 0, &r), QUORL_ERR_PARAM);
    EXPECT_EQ(s->hot_count, 0u);
    // Two warm blocks: the first row was flushed by an earlier query on s, the second by this one
    // before the null name was refused.
    EXPECT_EQ(s->warm->count, 2u);
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
}

TEST(Store, LongColumnNameKeepsItsFirst63Characters) {
    // 70 characters are cut to 63 on create, and a query by the 63-character name finds the
    // column.
    const std::string long_name(70, 'x');
    const char *names[] = {long_name.c_str()};
    quorl_store_t s = quorl_store_create(names, kTypes, 1, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->columns[0].name), std::string(63, 'x'));
    const double v = 4;
    ASSERT_EQ(quorl_store_push(s, 1, &v, 1), QUORL_OK);
    quorl_result_t r{};
    EXPECT_EQ(quorl_store_query_max(s, std::string(63, 'x').c_str(), 0, 0, &r), QUORL_OK);
    EXPECT_EQ(r.value, 4.0);
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
}

// ---- push, flush and queries ---------------------------------------------------------

TEST(Store, FullHotBufferFlushesOnTheNextPush) {
    quorl_store_t s = quorl_store_create(kNames, kTypes, 2, nullptr);
    ASSERT_NE(s, nullptr);
    int64_t ts = 0;
    push_rows(s, &ts, 4096);
    EXPECT_EQ(s->hot_count, 4096u);
    EXPECT_EQ(s->warm->count, 0u);
    // The 4097th push finds the hot buffer full, flushes its 4096 rows into one warm block with
    // ts_max 4096, then keeps its own row hot.
    push_rows(s, &ts, 1);
    ASSERT_EQ(s->warm->count, 1u);
    EXPECT_EQ(s->warm->slots[s->warm->head].ref.rows, 4096u);
    EXPECT_EQ(s->warm->slots[s->warm->head].ref.ts_max, 4096);
    EXPECT_EQ(s->hot_count, 1u);
    EXPECT_EQ(s->handle_word->total_rows, 4096u);  // rebuilt after the flush
    // 4096 warm rows plus the one still hot.
    EXPECT_EQ(count_all(s), 4097u);
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
}

TEST(Store, QueryFlushesPendingRowsOnce) {
    quorl_store_opts_t o = opts_of(0, 0, nullptr, 0.25);
    quorl_store_t s = quorl_store_create(kNames, kTypes, 2, &o);
    ASSERT_NE(s, nullptr);
    const double v[2] = {3.5, -2};
    ASSERT_EQ(quorl_store_push(s, 100, v, 2), QUORL_OK);
    // The count flushes the one pending row into a warm block.
    EXPECT_EQ(count_all(s), 1u);
    EXPECT_EQ(s->warm->count, 1u);
    quorl_result_t r{};
    ASSERT_EQ(quorl_store_query_mean(s, "a", 0, 0, &r), QUORL_OK);
    EXPECT_EQ(r.value, 3.5);
    EXPECT_EQ(r.rows_scanned, 1u);
    EXPECT_EQ(count_all(s), 1u);
    EXPECT_EQ(s->warm->count, 1u);  // nothing new to flush: no empty block
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
}

// Every aggregate of a created store reports epsilon_b as its bound.
// A positive epsilon_b is the bound; without one the store derives the bound
// from its blocks exactly as a file of the same rows does, never claiming 0.
TEST(Store, ErrorBoundIsEpsilonBOrTheFilesDerivedBound) {
    const std::string path = temp_path("same-rows");
    // The same 300 rows go to a store and to a file with the same epsilon. -1 is not positive, so
    // it is handled as 0 is.
    for (double eps : {0.0, -1.0, 0.125, 2.5}) {
        quorl_store_opts_t o = opts_of(0, 0, nullptr, eps);
        quorl_store_t s = quorl_store_create(kNames, kTypes, 2, &o);
        ASSERT_NE(s, nullptr);
        quorl_opts_t fo{};
        fo.epsilon = eps;
        quorl_writer_t w = quorl_writer_open(path.c_str(), kNames, kTypes, 2, &fo);
        ASSERT_NE(w, nullptr);
        for (int64_t ts = 1; ts <= 300; ++ts) {
            const double v[2] = {double(ts % 50), double((ts * 7919) % 100003)};
            ASSERT_EQ(quorl_store_push(s, ts, v, 2), QUORL_OK);
            ASSERT_EQ(quorl_writer_add_row(w, ts, v, 2), QUORL_OK);
        }
        ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
        quorl_reader_t r = quorl_reader_open(path.c_str());
        ASSERT_NE(r, nullptr);
        using Q =
            quorl_status_t (*)(quorl_store_t, const char *, int64_t, int64_t, quorl_result_t *);
        for (Q q : {quorl_store_query_mean, quorl_store_query_min, quorl_store_query_max}) {
            for (int64_t t0 : {0, 10}) {
                for (const char *col : {"a", "b"}) {
                    quorl_result_t rs{}, rf{};
                    ASSERT_EQ(q(s, col, t0, 0, &rs), QUORL_OK);
                    // The file side is queried for the mean only; the store's mean, min and max
                    // must all match that bound.
                    ASSERT_EQ(quorl_query_mean(r, col, t0, 0, &rf), QUORL_OK);
                    EXPECT_EQ(rs.error_bound, rf.error_bound) << col << " eps " << eps;
                    if (eps > 0)
                        EXPECT_EQ(rs.error_bound, eps);
                    else
                        EXPECT_GT(rs.error_bound, 0.0);
                }
            }
        }
        quorl_reader_close(r);
        EXPECT_EQ(quorl_store_close(s), QUORL_OK);
    }
    std::remove(path.c_str());
}

TEST(Store, EmptyRangeLeavesTheRecordUntouched) {
    quorl_store_t s = quorl_store_create(kNames, kTypes, 2, nullptr);
    ASSERT_NE(s, nullptr);
    int64_t ts = 0;
    push_rows(s, &ts, 10);
    // Sentinel values in every field, so an aggregate that wrote anything on an empty range would
    // change the bytes.
    const quorl_result_t before{-1, -2, 3, -4, -5};
    using Q = quorl_status_t (*)(quorl_store_t, const char *, int64_t, int64_t, quorl_result_t *);
    for (Q q : {quorl_store_query_mean, quorl_store_query_min, quorl_store_query_max}) {
        quorl_result_t r = before;
        EXPECT_EQ(q(s, "a", 1000, 2000, &r), QUORL_ERR_NOTFOUND);
        EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    }
    uint64_t n = 7;
    // Counting an empty range is OK with 0, unlike the aggregates' NOTFOUND, and it overwrites the
    // 7.
    EXPECT_EQ(quorl_store_query_count(s, 1000, 2000, &n), QUORL_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
}

// ---- tiers: spill, sync, eviction after sync --------------------------------------------

TEST(Store, SpilledBlocksBecomeVisibleAtSyncAndLaterEvictionsAreDropped) {
    const std::string path = temp_path("cold");
    // Two slots and blocks of 10, 20 and 30 rows: the third flush evicts the 10-row block to the
    // cold file.
    quorl_store_opts_t o = opts_of(2, 0, path.c_str());
    quorl_store_t s = quorl_store_create(kNames, kTypes, 2, &o);
    ASSERT_NE(s, nullptr);
    int64_t ts = 0;
    for (uint32_t n : {10u, 20u, 30u}) {
        push_rows(s, &ts, n);
        count_all(s);  // flushes the rows into one block
    }
    // Block 1 (10 rows) went to the file but is not readable before sync.
    EXPECT_EQ(s->cold_index.num_blocks, 1u);
    // Before sync only the warm 20 + 30 rows count; sync makes the 10 cold rows readable, giving
    // 60.
    EXPECT_EQ(count_all(s), 50u);
    ASSERT_EQ(quorl_store_sync(s), QUORL_OK);
    EXPECT_EQ(count_all(s), 60u);
    uint64_t n = 0;
    ASSERT_EQ(quorl_store_query_count(s, 5, 15, &n), QUORL_OK);  // across cold and warm
    // Timestamps 5..10 come from the cold block and 11..15 from the warm 20-row block: 6 + 5 = 11.
    EXPECT_EQ(n, 11u);

    // After sync the 20-row block is evicted and lost, here and on disk.
    push_rows(s, &ts, 40);
    // The flush of the 40 new rows evicts the 20-row block; the file is sealed, so the block is
    // dropped: 10 + 30 + 40 = 80.
    EXPECT_EQ(count_all(s), 80u);
    quorl_result_t r{};
    // Timestamps 11..30 were held only by the dropped block.
    ASSERT_EQ(quorl_store_query_min(s, "a", 11, 30, &r), QUORL_ERR_NOTFOUND);
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
    uint32_t blocks = 0;
    EXPECT_EQ(file_rows(path, &blocks), 10u);
    EXPECT_EQ(blocks, 1u);
    fs::remove(path);
}

TEST(Store, ColdFileKeepsTheFirst512Blocks) {
    const std::string path = temp_path("cold");
    quorl_store_opts_t o = opts_of(1, 0, path.c_str());
    quorl_store_t s = quorl_store_create(kNames, kTypes, 2, &o);
    ASSERT_NE(s, nullptr);
    int64_t ts = 0;
    for (int i = 0; i < 514; ++i) {  // 513 evictions
        push_rows(s, &ts, 1);
        count_all(s);
    }
    // Each iteration flushes a one-row block and, from the second on, evicts the one before; the
    // file takes the first 512 and the 513th is dropped.
    EXPECT_EQ(s->cold_index.num_blocks, 512u);
    ASSERT_EQ(quorl_store_sync(s), QUORL_OK);
    EXPECT_EQ(count_all(s), 513u);  // 512 cold, the newest warm
    quorl_result_t r{};
    ASSERT_EQ(quorl_store_query_max(s, "b", 0, 0, &r), QUORL_OK);
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
    uint32_t blocks = 0;
    EXPECT_EQ(file_rows(path, &blocks), 512u);
    EXPECT_EQ(blocks, 512u);
    quorl_reader_t rd = quorl_reader_open(path.c_str());
    ASSERT_NE(rd, nullptr);
    // The 512th evicted block holds the row with timestamp 512.
    EXPECT_EQ(rd->file.refs[511].ts_max, 512);  // in eviction order
    quorl_reader_close(rd);
    fs::remove(path);
}

TEST(Store, ClosedWithoutSpillsLeavesAnEmptyFileThatReopens) {
    const std::string path = temp_path("cold");
    quorl_store_opts_t o = opts_of(0, 0, path.c_str(), 0.5);
    quorl_store_t s = quorl_store_create(kNames, kTypes, 2, &o);
    ASSERT_NE(s, nullptr);
    int64_t ts = 0;
    push_rows(s, &ts, 100);  // stays warm: dropped at close
    ASSERT_EQ(quorl_store_close(s), QUORL_OK);
    // Header, then an empty index: the trailer names the offset right after
    // the header, which is also where it stands itself.
    const std::vector<uint8_t> bytes = file_bytes(path);
    // 88 bytes of header for two columns (64 + 2 x 12), then the 8-byte trailer, whose value 88 is
    // its own offset.
    ASSERT_EQ(bytes.size(), 64u + 2 * 12 + 8);
    EXPECT_EQ(load_u64_le(bytes.data() + bytes.size() - 8), bytes.size() - 8);
    // epsilon_b sits as a little-endian double at byte 22, and the reopened store below reports
    // the same 0.5.
    EXPECT_EQ(load_f64_le(bytes.data() + 22), 0.5);
    EXPECT_EQ(file_rows(path), 0u);

    quorl_store_t again = quorl_store_open(path.c_str(), nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->cold_readable);
    EXPECT_EQ(again->epsilon_b, 0.5);
    EXPECT_EQ(count_all(again), 0u);
    quorl_result_t r{};
    // With no rows, aggregates give NOTFOUND while count gives 0.
    EXPECT_EQ(quorl_store_query_mean(again, "a", 0, 0, &r), QUORL_ERR_NOTFOUND);
    EXPECT_EQ(quorl_store_close(again), QUORL_OK);
    fs::remove(path);
}

TEST(Store, OpenedStoreAnswersOverItsFileAndLeavesItUnchanged) {
    const std::string path = temp_path("file");
    const std::string unused = temp_path("unused");
    quorl_opts_t wo{};
    wo.epsilon = 0.75;
    wo.col_epsilon[1] = 0.01;
    quorl_writer_t w = quorl_writer_open(path.c_str(), kNames, kTypes, 2, &wo);
    ASSERT_NE(w, nullptr);
    for (int64_t t = 1; t <= 5000; ++t) {
        const double v[2] = {double(t % 9), double(t)};
        ASSERT_EQ(quorl_writer_add_row(w, t, v, 2), QUORL_OK);
    }
    ASSERT_EQ(quorl_writer_close(w), QUORL_OK);
    // Kept so the end of the test can show that the store never wrote to the file.
    const std::vector<uint8_t> before = file_bytes(path);

    // Its own epsilon and path count, not the options'.
    quorl_store_opts_t o = opts_of(1, 0, unused.c_str(), 9.0);
    quorl_store_t s = quorl_store_open(path.c_str(), &o);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->epsilon_b, 0.75);
    EXPECT_EQ(count_all(s), 5000u);
    for (int64_t t = 5001; t <= 5010; ++t) {
        const double v[2] = {100, 1};
        ASSERT_EQ(quorl_store_push(s, t, v, 2), QUORL_OK);
    }
    EXPECT_EQ(count_all(s), 5010u);
    uint64_t n = 0;
    ASSERT_EQ(quorl_store_query_count(s, 4990, 5005, &n), QUORL_OK);
    // File rows 4990..5000 make 11 and pushed rows 5001..5005 make 5.
    EXPECT_EQ(n, 16u);
    quorl_result_t r{};
    ASSERT_EQ(quorl_store_query_max(s, "a", 0, 0, &r), QUORL_OK);
    // The maximum of a is 100 from the pushed rows; the file's values of a are t % 9, at most 8.
    EXPECT_EQ(r.value, 100.0);
    // The bound is the file's epsilon 0.75, not the options' 9.
    EXPECT_EQ(r.error_bound, 0.75);
    ASSERT_EQ(quorl_store_query_min(s, "b", 0, 0, &r), QUORL_OK);
    EXPECT_EQ(r.error_bound, 0.01);  // the column's own bound
    // More flushes evict warm blocks: an opened store drops them.
    for (int64_t t = 5011; t <= 5013; ++t) {
        const double v[2] = {1, 1};
        ASSERT_EQ(quorl_store_push(s, t, v, 2), QUORL_OK);
        count_all(s);
    }
    // With one slot, each flush here evicts the block before it, dropping the 10 pushed rows, then
    // 5011 and 5012: the 5000 file rows and the row at 5013 remain.
    EXPECT_EQ(count_all(s), 5001u);
    ASSERT_EQ(quorl_store_sync(s), QUORL_OK);
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_FALSE(fs::exists(unused));
    fs::remove(path);
}

// ---- cold-file faults --------------------------------------------------------------

// A write callback that, on its `fail_at`-th call, writes half of what it was
// given and reports failure; `broken_from` makes every later call fail.
struct Flaky {
    // Counts calls from 1, so fail_at 0 never matches, and 1 << 30 is not reached in these tests.
    int calls = 0;
    int fail_at = 0;
    int broken_from = 1 << 30;
};
// Global because the write callback's ctx carries the FILE pointer handed on to quorl_file_write.
Flaky g_flaky;

quorl_status_t flaky_write(const void *data, uint64_t len, void *ctx) {
    ++g_flaky.calls;
    if (g_flaky.calls >= g_flaky.broken_from) return QUORL_ERR_IO;
    if (g_flaky.calls == g_flaky.fail_at) {
        // Half the bytes reach the file before the failure is reported, leaving a torn block for
        // the store to cope with.
        std::fwrite(data, 1, len / 2, static_cast<std::FILE *>(ctx));
        return QUORL_ERR_IO;
    }
    return quorl_file_write(data, len, ctx);
}

TEST(Store, FailedAppendIsNeverIndexedAndReportedAtSync) {
    const std::string path = temp_path("cold");
    quorl_store_opts_t o = opts_of(1, 0, path.c_str());
    quorl_store_t s = quorl_store_create(kNames, kTypes, 2, &o);
    ASSERT_NE(s, nullptr);
    g_flaky = Flaky{};
    g_flaky.fail_at = 2;  // the second spill writes half its block
    s->cold_sink.write = flaky_write;
    int64_t ts = 0;
    for (uint32_t n : {100u, 200u, 300u, 400u}) {  // spills the first three
        push_rows(s, &ts, n);
        count_all(s);
    }
    // Write 1 was the 100-row block and write 2 the torn 200-row block; the 300-row block's
    // eviction wrote nothing.
    EXPECT_EQ(g_flaky.calls, 2);  // nothing was appended after the failure
    EXPECT_EQ(s->cold_index.num_blocks, 1u);
    // The sealed file's index and trailer are expected to start at this position.
    const uint64_t end_of_block = s->cold_sink.pos;
    EXPECT_EQ(quorl_store_sync(s), QUORL_ERR_IO);
    // The file is sealed over the block written whole and readable.
    EXPECT_EQ(count_all(s), 100u + 400u);
    EXPECT_EQ(quorl_store_sync(s), QUORL_OK);  // reported once
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
    uint32_t blocks = 0;
    EXPECT_EQ(file_rows(path, &blocks), 100u);
    EXPECT_EQ(blocks, 1u);
    // Index entry (32 + 2 x 36) and trailer follow the block, and nothing else.
    EXPECT_EQ(fs::file_size(path), end_of_block + 32 + 72 + 8);
    uint32_t ok = 0, bad = 0;
    // quorl_verify counts one good block and no bad ones, so the torn bytes are not among the
    // file's blocks.
    EXPECT_EQ(quorl_verify(path.c_str(), &ok, &bad), QUORL_OK);
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(bad, 0u);
    fs::remove(path);
}

TEST(Store, FailedIndexWriteIsReported) {
    const std::string path = temp_path("cold");
    quorl_store_opts_t o = opts_of(1, 0, path.c_str());
    quorl_store_t s = quorl_store_create(kNames, kTypes, 2, &o);
    ASSERT_NE(s, nullptr);
    int64_t ts = 0;
    // Three flushes with one slot put the 50-row blocks of the first two flushes in the cold file.
    for (int i = 0; i < 3; ++i) {
        push_rows(s, &ts, 50);
        count_all(s);
    }
    ASSERT_EQ(s->cold_index.num_blocks, 2u);
    g_flaky = Flaky{};
    // Every write fails from the first call on, so the index cannot be written.
    g_flaky.broken_from = 1;
    s->cold_sink.write = flaky_write;
    EXPECT_EQ(quorl_store_sync(s), QUORL_ERR_IO);
    // After the failure the store no longer writes the cold file.
    EXPECT_FALSE(s->cold_writing);
    EXPECT_EQ(count_all(s), 50u);  // the warm block; the unsealed file is not read
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
    fs::remove(path);
}

TEST(Store, FullDeviceIsReportedBySyncAndClose) {
    // /dev/full opens but fails every write for lack of space.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    quorl_store_opts_t o = opts_of(1, 0, "/dev/full");
    for (bool sync_first : {true, false}) {
        quorl_store_t s = quorl_store_create(kNames, kTypes, 2, &o);
        ASSERT_NE(s, nullptr);  // the header is still buffered
        int64_t ts = 0;
        // Two 4000-row blocks are evicted to the file; the 10-row block stays warm.
        for (uint32_t n : {4000u, 4000u, 10u}) {
            push_rows(s, &ts, n);
            count_all(s);
        }
        if (sync_first) {
            EXPECT_EQ(quorl_store_sync(s), QUORL_ERR_IO);
            EXPECT_FALSE(s->cold_readable);
            // The cold file is not readable, so only the warm 10 rows count; sync already reported
            // the failure and close returns OK.
            EXPECT_EQ(count_all(s), 10u);
            EXPECT_EQ(quorl_store_close(s), QUORL_OK);
        } else {
            // Without a sync, close is where the failed writes are reported.
            EXPECT_EQ(quorl_store_close(s), QUORL_ERR_IO);
        }
    }
}

// ---- allocation failures ------------------------------------------------------------

// Runs `op` with the n-th allocation failing (and every later one), n = 0, 1,
// ... until it succeeds; `failed` checks the state after each failure.
template <class Op, class Check>
void countdown(Op op, Check failed) {
    // Tries n = 0, 1, 2 and on with allocations failing; the cap of 100 ends a loop that would
    // never succeed.
    for (long n = 0;; ++n) {
        ASSERT_LT(n, 100) << "never succeeded";
        quorl_test_fail_alloc_after(n, true);
        const bool ok = op();
        // Failing is switched off before the check runs, so the check's own calls allocate
        // normally.
        quorl_test_fail_alloc_after(-1, false);
        if (ok) return;
        failed();
    }
}

TEST(Store, AllocationFailuresReportAndKeepWhatWasSafe) {
    const std::string path = temp_path("cold");
    quorl_store_opts_t o = opts_of(1, 0, path.c_str());
    quorl_store_t s = nullptr;
    // Nothing is checked between failed creates.
    countdown([&] { return (s = quorl_store_create(kNames, kTypes, 2, &o)) != nullptr; }, [] {});
    ASSERT_NE(s, nullptr);

    int64_t ts = 0;
    push_rows(s, &ts, 4096);
    // The push that flushes: the row is refused and the hot rows stay.
    const double v[2] = {1, 2};
    // Each failed attempt takes back its timestamp, so the retry pushes the same one, and the hot
    // rows stay at 4096 with no warm block.
    countdown([&] { return quorl_store_push(s, ++ts, v, 2) == QUORL_OK; },
              [&] {
                  --ts;
                  EXPECT_EQ(s->hot_count, 4096u);
                  EXPECT_EQ(s->warm->count, 0u);
              });
    // The flush took the 4096 rows into a warm block, and the new row is hot.
    EXPECT_EQ(s->hot_count, 1u);
    // A query's flush evicts the 4096-row block to the file.
    push_rows(s, &ts, 9);
    uint64_t n = 0;
    // One slot: the flush of the 10 hot rows evicts the 4096-row block to the file; a failed
    // attempt leaves both tiers as they were.
    countdown([&] { return quorl_store_query_count(s, 0, 0, &n) == QUORL_OK; },
              [&] {
                  EXPECT_EQ(s->hot_count, 10u);
                  EXPECT_EQ(s->warm->count, 1u);
              });
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(s->cold_index.num_blocks, 1u);
    countdown([&] { return quorl_store_sync(s) == QUORL_OK; }, [] {});
    // 4096 cold rows after sync plus 10 warm.
    EXPECT_EQ(count_all(s), 4106u);
    quorl_result_t r{};
    countdown([&] { return quorl_store_query_mean(s, "a", 5, 4100, &r) == QUORL_OK; }, [] {});
    // Timestamps 5..4100: 4092 cold rows (5..4096) and 4 warm rows (4097..4100).
    EXPECT_EQ(r.rows_scanned, 4096u);
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);

    quorl_store_t opened = nullptr;
    countdown([&] { return (opened = quorl_store_open(path.c_str(), nullptr)) != nullptr; }, [] {});
    // The reopened store sees only the file's 4096 rows.
    EXPECT_EQ(count_all(opened), 4096u);
    EXPECT_EQ(quorl_store_close(opened), QUORL_OK);
    fs::remove(path);
}

TEST(Store, CloseSealsTheFileEvenWhenTheLastFlushFails) {
    const std::string path = temp_path("cold");
    quorl_store_opts_t o = opts_of(1, 0, path.c_str());
    quorl_store_t s = quorl_store_create(kNames, kTypes, 2, &o);
    ASSERT_NE(s, nullptr);
    int64_t ts = 0;
    // With one slot, the 30- and 40-row blocks are evicted to the file and the 50-row block stays
    // warm.
    for (uint32_t n : {30u, 40u, 50u}) {
        push_rows(s, &ts, n);
        count_all(s);
    }
    push_rows(s, &ts, 5);
    // Close's flush of the 5 hot rows cannot allocate, so the 50-row block is never evicted, yet
    // close still seals the file.
    quorl_test_fail_alloc_after(0, true);
    const quorl_status_t st = quorl_store_close(s);
    quorl_test_fail_alloc_after(-1, false);
    EXPECT_EQ(st, QUORL_ERR_MEMORY);
    // The 50-row block would have been evicted by the failed flush.
    EXPECT_EQ(file_rows(path), 70u);
    fs::remove(path);
}

// ---- model -----------------------------------------------------------------------------

// What each tier should hold, by the rules the store follows: a flush turns
// the hot rows into one block; a full tier evicts its oldest block, which the
// cold file takes while it is written (512 at most); sync and close seal the
// file; an opened store reads the file and never writes it.
struct Row {
    int64_t ts;
    double a, b;
};
using Block = std::vector<Row>;

// Mirrors the store's tiers in plain containers; each model function is called beside the matching
// store call.
struct Model {
    // writing: evictions go to the file but are unreadable; sealed: appended rows are readable and
    // later evictions dropped; opened: the file is read and never written.
    enum Mode {
        writing,
        sealed,
        opened
    } mode = writing;
    size_t capacity;
    std::vector<Row> hot;
    std::deque<Block> warm;
    std::vector<Block> appended;  // written to the file while writing
    std::vector<Row> cold;        // readable file rows

    void flush() {
        // A flush with no hot rows makes no block, as QueryFlushesPendingRowsOnce shows for the
        // store.
        if (hot.empty()) return;
        if (warm.size() == capacity) {
            // The evicted block reaches the file only while writing and while under 512 blocks;
            // otherwise it is lost.
            if (mode == writing && appended.size() < 512) appended.push_back(warm.front());
            warm.pop_front();
        }
        warm.push_back(hot);
        hot.clear();
    }
    void push(const Row &r) {
        // The hot buffer flushes only when a push finds it full with 4096 rows, matching
        // FullHotBufferFlushesOnTheNextPush.
        if (hot.size() == 4096) flush();
        hot.push_back(r);
    }
    void sync() {
        flush();
        // Appended blocks become readable once; a sealed or opened model only flushes.
        if (mode != writing) return;
        for (const Block &b : appended) cold.insert(cold.end(), b.begin(), b.end());
        mode = sealed;
    }
    void reopen() {
        // Close seals a file being written, so the model syncs before dropping its hot and warm
        // rows.
        if (mode == writing) sync();
        hot.clear();
        warm.clear();
        mode = opened;
    }
    std::vector<Row> visible(int64_t t0, int64_t t1) const {
        std::vector<Row> out;
        auto take = [&](const Row &r) {
            // A zero bound is open on its side; otherwise both bounds are inclusive.
            if ((t0 == 0 || r.ts >= t0) && (t1 == 0 || r.ts <= t1)) out.push_back(r);
        };
        // While writing, appended rows are not readable.
        if (mode != writing)
            for (const Row &r : cold) take(r);
        for (const Block &b : warm)
            for (const Row &r : b) take(r);
        return out;
    }
};

void check_queries(quorl_store_t s, const Model &m, std::mt19937_64 &rng, int64_t ts_end) {
    int64_t t0 = 0, t1 = 0;
    // Two thirds of the queries get a random range: t0 from 0 to ts_end + 1, t1 up to 8999 later,
    // and a quarter of those open-ended; the rest cover all rows.
    if (rng() % 3) {
        t0 = int64_t(rng() % uint64_t(ts_end + 2));
        t1 = t0 + int64_t(rng() % 9000);
        if (rng() % 4 == 0) t1 = 0;
    }
    const std::vector<Row> rows = m.visible(t0, t1);
    uint64_t n = 0;
    ASSERT_EQ(quorl_store_query_count(s, t0, t1, &n), QUORL_OK);
    ASSERT_EQ(n, rows.size()) << "range " << t0 << ".." << t1;
    quorl_result_t r{};
    const quorl_status_t mean = quorl_store_query_mean(s, "a", t0, t1, &r);
    // r is reused by the next queries, so the mean's record and the min are kept first.
    const quorl_result_t mean_r = r;
    const quorl_status_t lo = quorl_store_query_min(s, "b", t0, t1, &r);
    const double lo_v = r.value;
    const quorl_status_t hi = quorl_store_query_max(s, "b", t0, t1, &r);
    if (rows.empty()) {
        EXPECT_EQ(mean, QUORL_ERR_NOTFOUND);
        EXPECT_EQ(lo, QUORL_ERR_NOTFOUND);
        EXPECT_EQ(hi, QUORL_ERR_NOTFOUND);
        return;
    }
    ASSERT_EQ(mean, QUORL_OK);
    ASSERT_EQ(lo, QUORL_OK);
    ASSERT_EQ(hi, QUORL_OK);
    // Integer values are stored exactly and their sums are exact.
    double sum = 0, mn = rows[0].b, mx = rows[0].b;
    // a values run 0..39 and b values are integers within a million, so the expected mean matches
    // the store's to the last bit.
    for (const Row &x : rows) sum += x.a, mn = std::min(mn, x.b), mx = std::max(mx, x.b);
    EXPECT_EQ(mean_r.rows_scanned, rows.size());
    EXPECT_EQ(mean_r.value, sum / double(rows.size()));
    EXPECT_EQ(lo_v, mn);
    EXPECT_EQ(r.value, mx);
}

void check_tiers(quorl_store_t s, const Model &m) {
    EXPECT_EQ(s->hot_count, m.hot.size());
    ASSERT_EQ(s->warm->count, m.warm.size());
    for (uint32_t i = 0; i < s->warm->count; ++i) {
        // Ring order: block i sits at (head + i) modulo capacity, oldest first.
        const quorl_warm_slot_t &slot = s->warm->slots[(s->warm->head + i) % s->warm->capacity];
        EXPECT_EQ(slot.ref.rows, m.warm[i].size());
        EXPECT_EQ(slot.ref.ts_min, m.warm[i].front().ts);
    }
    // The file's block count is compared only while writing; after sealing, the model does not
    // follow cold_index.
    if (m.mode == Model::writing) {
        EXPECT_EQ(s->cold_index.num_blocks, m.appended.size());
    }
}

class StoreModel : public ::testing::TestWithParam<uint64_t> {};

TEST_P(StoreModel, TiersHoldWhatTheRulesSay) {
    std::mt19937_64 rng(GetParam());
    const std::string path = temp_path("cold");
    Model m;
    // Capacities of 1 to 4 make evictions frequent.
    m.capacity = 1 + rng() % 4;
    quorl_store_opts_t o = opts_of(uint32_t(m.capacity), 0, path.c_str());
    quorl_store_t s = quorl_store_create(kNames, kTypes, 2, &o);
    ASSERT_NE(s, nullptr);
    int64_t ts = 0;
    for (int step = 0; step < 300; ++step) {
        // 55% pushes, 35% flush and query, 6% sync, 4% close and reopen.
        const uint64_t op = rng() % 100;
        if (op < 55) {
            // A quarter of the batches hold 3000 to 5999 rows, enough with the hot rows to cross
            // the 4096-row flush.
            const uint32_t n = rng() % 4 == 0 ? 3000 + rng() % 3000 : 1 + rng() % 300;
            for (uint32_t i = 0; i < n; ++i) {
                // Gaps of 1 to 3 keep timestamps strictly increasing.
                ts += 1 + int64_t(rng() % 3);
                // b ranges from -1000000 to 1000000.
                const Row r{ts, double(rng() % 40), double(int64_t(rng() % 2000001) - 1000000)};
                const double v[2] = {r.a, r.b};
                ASSERT_EQ(quorl_store_push(s, r.ts, v, 2), QUORL_OK);
                m.push(r);
            }
        } else if (op < 90) {
            m.flush();
            check_queries(s, m, rng, ts);
        } else if (op < 96) {
            m.sync();
            ASSERT_EQ(quorl_store_sync(s), QUORL_OK);
        } else {
            m.reopen();
            ASSERT_EQ(quorl_store_close(s), QUORL_OK);
            // The same options, cold path included, are passed, but an opened store uses its
            // file's own settings.
            s = quorl_store_open(path.c_str(), &o);
            ASSERT_NE(s, nullptr);
        }
        check_tiers(s, m);
        // Stops at the first failure so one divergence does not cascade through the remaining
        // steps.
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
    // Model and store close the same way, so the file must then hold exactly the model's cold
    // rows.
    m.reopen();
    ASSERT_EQ(quorl_store_close(s), QUORL_OK);
    EXPECT_EQ(file_rows(path), m.cold.size());
    fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StoreModel, ::testing::Values(1u, 2u, 3u, 20240611u));

}  // namespace

namespace {

TEST(Store, BatchPushStopsAtTheFirstFailure) {
    const char *names[] = {"a", "b"};
    const quorl_coltype_t types[] = {QUORL_COL_FLOAT64, QUORL_COL_FLOAT64};
    quorl_store_t s = quorl_store_create(names, types, 2, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<int64_t> ts(5000);
    std::vector<double> v(10000);
    // Values are laid out row by row, two per row, for 5000 rows.
    for (size_t i = 0; i < ts.size(); ++i) {
        ts[i] = int64_t(i) + 1;
        v[2 * i] = double(i);
        v[2 * i + 1] = -double(i);
    }
    size_t added = 77;
    // A column count of 3 against a store of 2, and null timestamps, are refused before any row is
    // taken, leaving added at 77.
    EXPECT_EQ(quorl_store_push_rows(s, ts.data(), v.data(), 5000, 3, &added), QUORL_ERR_PARAM);
    EXPECT_EQ(quorl_store_push_rows(s, nullptr, v.data(), 5000, 2, &added), QUORL_ERR_PARAM);
    EXPECT_EQ(added, 77u);
    // The flush started by row 4097 cannot allocate: 4096 rows were taken.
    quorl_test_fail_alloc_after(0, true);
    EXPECT_EQ(quorl_store_push_rows(s, ts.data(), v.data(), 5000, 2, &added), QUORL_ERR_MEMORY);
    quorl_test_fail_alloc_after(-1, false);
    // added reports how many rows were taken before the failure.
    EXPECT_EQ(added, 4096u);
    // The rest starts at 0-based row 4096, so no row is pushed twice or skipped.
    ASSERT_EQ(quorl_store_push_rows(s, ts.data() + 4096, v.data() + 2 * 4096, 904, 2, &added),
              QUORL_OK);
    EXPECT_EQ(added, 904u);
    uint64_t count = 0;
    ASSERT_EQ(quorl_store_query_count(s, 0, 0, &count), QUORL_OK);
    EXPECT_EQ(count, 5000u);
    EXPECT_EQ(quorl_store_close(s), QUORL_OK);
}

}  // namespace
