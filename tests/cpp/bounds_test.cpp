// The rules every source shares: the error bound of each column, taken by
// the warm tier as by a file, and the room a dataset view sizes for its tail.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dataset/dataset.h"
#include "store/store.h"

namespace {

quorl_column_desc_t column(const char *name, double epsilon, bool exact = false) {
    quorl_column_desc_t c{};
    std::strcpy(c.name, name);
    c.epsilon = epsilon;
    c.codec = exact ? QUORL_DESC_EXACT : 0;
    return c;
}

// A block of `rows` rows whose first column spans [0, range].
quorl_status_t insert(quorl_warm_tier_t *t, uint32_t rows, double range) {
    std::vector<uint8_t> bytes(16, 0);
    const quorl_block_ref_t ref{0, 16, rows, 0, 0, false};
    const quorl_block_stats_t st[3] = {
        {0, range, 0, rows, 0}, {-1e9, 1e9, 0, rows, 0}, {-1e9, 1e9, 0, rows, 0}};
    return quorl_warm_insert(t, bytes.data(), 16, &ref, st);
}

// The tier's own loader reports what any source reports: the column's bound,
// else the source's, else 0.001 x the widest range of the blocks it holds now
// (never 0, which would claim exact answers); 0 for an exact column.
TEST(Bounds, WarmTierFollowsTheOneRuleAndItsBlocks) {
    const quorl_column_desc_t cols[3] = {column("a", 0), column("b", 0.25), column("c", 0.5, true)};
    quorl_warm_tier_t *t = quorl_warm_create(2, 0, cols, 3, 0);
    ASSERT_NE(t, nullptr);
    const double *b = t->loader.col_error_bound;
    EXPECT_EQ(b[0], 1e-6);  // no blocks yet
    EXPECT_EQ(b[1], 0.25);
    EXPECT_EQ(b[2], 0.0);
    EXPECT_EQ(b[3], 0.0);  // past the columns
    struct Step {
        double range;
        double bound;  // of column a once the block is in
    } steps[] = {
        {10, 10 * 0.001},
        {1000, 1000 * 0.001},
        {2, 1000 * 0.001},  // the first block evicted, the widest stays
        {4, 4 * 0.001},     // the widest evicted
    };
    for (const Step &s : steps) {
        ASSERT_EQ(insert(t, 5, s.range), QUORL_OK);
        EXPECT_EQ(b[0], s.bound) << s.range;
        EXPECT_EQ(b[1], 0.25);
        EXPECT_EQ(b[2], 0.0);
    }
    quorl_warm_free(t);

    // A source bound stands before any derived one.
    quorl_warm_tier_t *u = quorl_warm_create(2, 0, cols, 3, 0.125);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(insert(u, 5, 1000), QUORL_OK);
    EXPECT_EQ(u->loader.col_error_bound[0], 0.125);
    EXPECT_EQ(u->loader.col_error_bound[1], 0.25);
    EXPECT_EQ(u->loader.col_error_bound[2], 0.0);
    quorl_warm_free(u);
}

// The tail's in-memory file at its largest: 64 columns of 63-character names,
// timestamps whose every varint takes 10 bytes, and the most blocks a tail
// grows to (a block a call) holding a whole block's rows between them. Each
// must fit the room sized for it.
TEST(Bounds, DatasetTailFitsItsWorstCase) {
    quorl_ds_meta_t meta{};
    meta.num_cols = QUORL_MAX_COLS;
    for (uint32_t c = 0; c < QUORL_MAX_COLS; ++c) {
        std::memset(meta.columns[c].name, 'a' + c % 26, 63);
        meta.columns[c].type = QUORL_COL_FLOAT64;
    }
    meta.segment_rows = 1u << 20;
    quorl_ds_view *v = quorl_ds_view_create("/nonexistent-dataset", &meta);
    ASSERT_NE(v, nullptr);
    // Deltas of +-2^62: each delta of deltas is +-2^63, a 10-byte varint.
    const uint32_t n = QUORL_BLOCK_ROWS;
    std::vector<int64_t> ts(n);
    for (uint32_t r = 0; r < n; ++r) ts[r] = r % 2 ? int64_t(1) << 62 : 0;
    std::vector<double> values(size_t(n) * QUORL_MAX_COLS, 1.5);
    ASSERT_EQ(quorl_ds_view_set_tail(v, ts.data(), values.data(), QUORL_MAX_COLS, 1, n), QUORL_OK);
    quorl_block_loader_t *L = quorl_ds_view_loader(v);
    ASSERT_NE(L, nullptr);
    EXPECT_EQ(L->total_rows, n);

    ASSERT_EQ(quorl_ds_view_set_tail(v, ts.data(), values.data(), QUORL_MAX_COLS, 1, 1), QUORL_OK);
    std::vector<uint32_t> grown;
    for (uint32_t rows = 2; rows < 16; ++rows) grown.push_back(rows);
    grown.push_back(n);  // the 16th block takes the rest
    for (uint32_t rows : grown) {
        ASSERT_EQ(quorl_ds_view_grow_tail(v, ts.data(), values.data(), QUORL_MAX_COLS, 1, rows),
                  QUORL_OK)
            << rows;
        L = quorl_ds_view_loader(v);
        ASSERT_NE(L, nullptr);
        ASSERT_EQ(L->total_rows, rows);
        ASSERT_EQ(L->num_blocks, rows < n ? rows : 16u);
        // The last block reads back whole: its last timestamp as written.
        quorl_block_view_t view{};
        quorl_block_guard hold(&view);
        ASSERT_EQ(quorl_block_access(&L, L->num_blocks - 1, &view), QUORL_OK) << rows;
        int64_t last = 0;
        uint32_t got = 0;
        ASSERT_EQ(quorl_view_ts_decode(view, view.rows - 1, view.rows - 1, &last, &got), QUORL_OK);
        EXPECT_EQ(last, ts[rows - 1]) << rows;
    }
    quorl_ds_view_free(v);
}

}  // namespace
