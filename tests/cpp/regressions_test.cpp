// Faults found by the fuzzers, the fault-injection loops and the sweeps, each
// pinned by the smallest case that showed it. (Inputs that failed a fuzz
// target are also kept under fuzz/regressions/ and replayed by ctest; the
// writer's recovery from failed writes is pinned by
// FaultsWriter.FileFailingOnItsNthWrite.)
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "codec/codec.h"

namespace {

// A range within rounding of the largest double: the top code decoded as
// G x step + lo overflowed to infinity, so a finite value read back as inf.
// The encoder now refuses such a block (the writer stores it raw).
TEST(Regressions, QuantisationNeverDecodesAFiniteValueAsInfinity) {
    for (int bits : {8, 16}) {
        const std::vector<double> v = {-DBL_MAX, 1.6242291025497482e-33, -1.0};
        std::vector<uint8_t> out(256);
        const size_t len = quorl_quant_encode(v.data(), v.size(), bits, out.data(), out.size());
        if (len == 0) continue;  // refused: stored raw
        std::vector<double> got(v.size());
        ASSERT_TRUE(quorl_quant_decode(bytes_view(out.data(), len), uint32_t(v.size()),
                                       bits == 8 ? QUORL_CODEC_QUANT8 : QUORL_CODEC_QUANT16,
                                       got.data()));
        for (double x : got) EXPECT_TRUE(std::isfinite(x)) << bits << " bits";
    }
    // A wide range that stays clear of the limit still quantises.
    const std::vector<double> wide = {-1e307, 1e307};
    std::vector<uint8_t> out(256);
    EXPECT_GT(quorl_quant_encode(wide.data(), wide.size(), 16, out.data(), out.size()), 0u);
}

}  // namespace
