// Rows of the block recurrence against wigner_d, bit for bit, for every
// argument of a block: all three regions, reflected arguments, blocks that
// mix them, partial blocks, short rows, tiles of every size, and arguments
// whose start lies below 2^-900 (the scalar fallback).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "special/wigner.hpp"
#include "special/wigner_block.hpp"

namespace {

using velkor::special::wigner::WignerBlock;
using velkor::special::wigner::wigner_d;

// Runs the block over `x` in tiles of `tile` degrees and compares each row.
void expect_rows_match(std::int32_t m, std::int32_t n, const std::vector<double>& x, std::size_t length,
                       std::size_t tile) {
    constexpr std::size_t W = WignerBlock::width;
    WignerBlock block(m, n, length);
    for (std::size_t i0 = 0; i0 < x.size(); i0 += W) {
        const std::size_t count = std::min(W, x.size() - i0);
        ASSERT_TRUE(block.start(std::span<const double>(x).subspan(i0, count)).ok());
        std::vector<double> rows(length * W, 7.0);
        for (std::size_t begin = 0; begin < length; begin += tile) {
            const std::size_t end = std::min(length, begin + tile);
            block.advance(begin, end, rows.data() + begin * W);
        }
        std::vector<double> want(length);
        for (std::size_t j = 0; j < count; ++j) {
            ASSERT_TRUE(wigner_d(m, n, x[i0 + j], want).ok());
            std::size_t mismatches = 0, first = length;
            for (std::size_t l = 0; l < length; ++l)
                if (std::memcmp(&rows[l * W + j], &want[l], sizeof(double)) != 0) {
                    ++mismatches;
                    first = std::min(first, l);
                }
            EXPECT_EQ(mismatches, 0u) << "m " << m << ", n " << n << ", x " << x[i0 + j] << ", first degree " << first;
        }
    }
}

std::vector<double> spread_arguments() {
    std::vector<double> x{-1.0, -0.9999999, -0.95, -0.9, -0.8999999, -0.5, -0.0, 0.0, 1e-300, 0.3,
                          0.8999999, 0.9, 0.95, 0.999, 0.9999999, 1.0};
    for (int i = 0; i <= 40; ++i) x.push_back(-1.0 + 2.0 * i / 40.0 + 1e-3);
    x.back() = 0.999999999999;
    return x;
}

TEST(WignerBlock, RowsMatchScalarRowsBitForBit) {
    const std::vector<double> x = spread_arguments();
    struct Pair {
        std::int32_t m, n;
    };
    for (const Pair p : {Pair{0, 0}, Pair{2, 2}, Pair{2, -2}, Pair{0, 2}, Pair{2, 0}, Pair{-3, 1}, Pair{1, -3},
                         Pair{5, 5}, Pair{-4, 4}, Pair{7, -2}})
        for (const std::size_t tile : {std::size_t{1}, std::size_t{7}, std::size_t{48}})
            expect_rows_match(p.m, p.n, x, 400, tile);
    // Rows no longer than the start degree are zero; one and two degrees.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}})
        for (const Pair p : {Pair{0, 0}, Pair{2, -2}, Pair{0, 2}}) expect_rows_match(p.m, p.n, x, length, 2);
}

// Indices large enough that the start values near x = 1 and x = -1 fall
// below 2^-900 and those arguments take the scalar routine, in blocks that
// also hold arguments on the plain path.
TEST(WignerBlock, ScaledStartsFallBackToScalarRows) {
    const std::vector<double> x{-0.9999, -0.999, -0.2, 0.1, 0.99, 0.999, 0.9999, 0.99999};
    // The premise: these starts are scaled, and x = 0.1 is not.
    EXPECT_NE(velkor::special::wigner::start_value(1000, 1000, 0.999).exponent, 0);
    EXPECT_NE(velkor::special::wigner::start_value(1200, 0, 0.99).exponent, 0);
    EXPECT_NE(velkor::special::wigner::start_value(600, 0, 0.9999).exponent, 0);
    EXPECT_EQ(velkor::special::wigner::start_value(1000, 1000, 0.1).exponent, 0);
    expect_rows_match(0, 1000, x, 3000, 48);
    expect_rows_match(600, -600, x, 2000, 48);
    expect_rows_match(300, 300, x, 1500, 13);
}

TEST(WignerBlock, RejectsArgumentsAsTheScalarRoutineDoes) {
    WignerBlock block(2, -2, 10);
    const std::vector<double> bad{0.5, 1.5};
    const auto status = block.start(bad);
    ASSERT_FALSE(status.ok());
    std::vector<double> row(10);
    EXPECT_EQ(status.error().display(), wigner_d(2, -2, 1.5, row).error().display());
    const std::vector<double> nan{std::numeric_limits<double>::quiet_NaN()};
    EXPECT_FALSE(block.start(nan).ok());
}

}  // namespace
