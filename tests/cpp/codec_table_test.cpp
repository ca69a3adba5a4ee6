// The codec registry: one entry per block codec, and the entries of the codecs
// that open with a statistics header answer a whole block as its decoded
// rows do.
#include <gtest/gtest.h>

#include <vector>

#include "query/query.h"

namespace {

bool is_block_codec(int c) { return c == 0 || c == 1 || c == 3 || (c >= 6 && c <= 15); }

TEST(CodecTable, HasAnEntryForEveryBlockCodecAndNoOther) {
    for (int c = 0; c < 256; ++c) {
        const quorl_codec_ops_t *ops = quorl_codec_ops(uint8_t(c));
        ASSERT_EQ(ops != nullptr, is_block_codec(c)) << "codec " << c;
        if (!ops) continue;
        EXPECT_EQ(ops->codec, c);
        EXPECT_TRUE(ops->eval || ops->decode) << "codec " << c << " gives no row values";
        EXPECT_TRUE(ops->whole_sum && ops->whole_extreme) << "codec " << c;
        EXPECT_EQ(ops->lossless,
                  c == 3 || c == 6 || c == 7 || c == 10 || c == 11 || c == 13 || c == 15)
            << "codec " << c;
    }
}

// The names the command prints: fixed, one per codec, none for other numbers.
TEST(CodecTable, NamesEveryBlockCodecAndNoOther) {
    const std::pair<uint8_t, const char *> names[] = {
        {0, "linear"},        {1, "chebyshev"},       {3, "raw"},
        {6, "dictionary"},    {7, "decimal"},         {8, "quant8"},
        {9, "quant16"},       {10, "packed decimal"}, {11, "packed dictionary"},
        {12, "packed quant"}, {13, "coded decimal"},  {14, "predicted quant"},
        {15, "coded float"},
    };
    for (auto [codec, name] : names) {
        ASSERT_NE(quorl_codec_name(codec), nullptr) << int(codec);
        EXPECT_STREQ(quorl_codec_name(codec), name);
    }
    for (int c = 0; c < 256; ++c) {
        if (!is_block_codec(c)) {
            EXPECT_EQ(quorl_codec_name(uint8_t(c)), nullptr) << "codec " << c;
        }
    }
}

// Integers: the decimal codec stores them at scale 0 and reads them back exactly.
TEST(CodecTable, HeaderCodecsAnswerAWholeBlockAsItsDecodedRows) {
    const uint32_t n = 300;
    std::vector<double> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = double(int(i * 7919 % 211) - 100);
    std::vector<uint8_t> raw(8 * n + 48), dec(8 * n + 64);
    quorl_raw_encode(v.data(), n, raw.data());
    const size_t dec_len = quorl_decimal_encode(v.data(), n, dec.data(), dec.size());
    ASSERT_GT(dec_len, 0u);
    dec.resize(dec_len);

    for (auto [codec, payload] : {std::pair<uint8_t, const std::vector<uint8_t> *>{3, &raw},
                                  std::pair<uint8_t, const std::vector<uint8_t> *>{7, &dec}}) {
        SCOPED_TRACE(int(codec));
        const quorl_codec_ops_t *ops = quorl_codec_ops(codec);
        ASSERT_TRUE(ops && ops->decode);
        const bytes_view p(*payload);
        std::vector<double> out(n);
        ASSERT_TRUE(ops->decode(p, n, out.data(), false));
        double sum = 0.0, lo = out[0], hi = out[0];
        for (double x : out) {
            sum += x;
            lo = x < lo ? x : lo;
            hi = x > hi ? x : hi;
        }
        double got_sum = 0.0, got_min = 0.0, got_max = 0.0;
        uint64_t rows = 0;
        ASSERT_TRUE(ops->whole_sum(p, &got_sum, &rows));
        EXPECT_EQ(rows, n);
        EXPECT_EQ(got_sum, sum);
        ASSERT_TRUE(ops->whole_extreme(p, true, 0.5, &got_min));
        ASSERT_TRUE(ops->whole_extreme(p, false, 0.5, &got_max));
        EXPECT_EQ(got_min, lo);  // exact figures: never widened by the bound
        EXPECT_EQ(got_max, hi);
        quorl_moments_t m;
        ASSERT_TRUE(ops->whole_moments(p, &m));
        EXPECT_EQ(m.n, n);
        EXPECT_DOUBLE_EQ(m.mean, sum / n);
        // A payload cut inside its header answers nothing.
        EXPECT_FALSE(ops->whole_sum(p.first(40), &got_sum, &rows));
        EXPECT_FALSE(ops->decode(p.first(40), n, out.data(), false));
    }
}

// Every row of a model payload, as recovery reads a block: only segments
// that cover the block's rows exactly, with no partial record left over.
TEST(CodecTable, ModelRowsNeedSegmentsCoveringTheBlockExactly) {
    std::vector<uint8_t> p(2 * QUORL_LINEAR_SEG_SIZE);
    quorl_linear_seg_store(p.data(), {1.0, 10.0, 3});
    quorl_linear_seg_store(p.data() + QUORL_LINEAR_SEG_SIZE, {-2.0, 0.5, 2});
    double out[8] = {};
    uint32_t segments = 99;
    ASSERT_TRUE(quorl_codec_rows(QUORL_CODEC_LINEAR, bytes_view(p), 5, false, out, &segments));
    EXPECT_EQ(segments, 2u);
    const double want[5] = {10.0, 11.0, 12.0, 0.5, -1.5};
    for (int j = 0; j < 5; ++j) EXPECT_EQ(out[j], want[j]) << j;

    EXPECT_FALSE(quorl_codec_rows(QUORL_CODEC_LINEAR, bytes_view(p), 4, false, out, &segments));
    EXPECT_FALSE(quorl_codec_rows(QUORL_CODEC_LINEAR, bytes_view(p), 6, false, out, &segments));
    p.push_back(0);
    EXPECT_FALSE(quorl_codec_rows(QUORL_CODEC_LINEAR, bytes_view(p), 5, false, out, &segments));
    EXPECT_FALSE(quorl_codec_rows(2, bytes_view(p), 5, false, out, &segments));  // no such codec
}

TEST(CodecTable, EstimatesABlockBySegmentsOrRows) {
    struct {
        uint32_t codec;
        uint64_t want;
    } cases[] = {
        {QUORL_CODEC_LINEAR, 48 + 18 * 3},
        {QUORL_CODEC_CHEBYSHEV, 48 + 34 * 3},
        {QUORL_CODEC_RAW, 48 + 8 * 100},
        {QUORL_CODEC_DICT, 48 + 4 * 100},
        {QUORL_CODEC_QUANT8, 48 + 4 * 100},
        {2, 48 + 4 * 100},
        {256, 48 + 4 * 100},  // not a codec byte: never taken for the linear codec
    };
    for (auto c : cases) EXPECT_EQ(quorl_codec_estimate(c.codec, 3, 100), c.want) << c.codec;
}

}  // namespace
