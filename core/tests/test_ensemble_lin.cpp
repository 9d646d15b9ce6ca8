/*
 * Tests Lin, a value with an error bar plus per-parameter derivatives that each carry their own
 * error bar. The tests cover building a constant, scaling, first-order division, and taking one
 * column of a RowAverages as a Lin. Results are compared field by field, mostly for exact
 * equality, using inputs chosen to be exact in binary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "ensemble/lin.hpp"
#include "error/fault.hpp"

namespace {

using velkor::ensemble::engine::RowAverages;
using velkor::ensemble::lin::Lin;

// EXPECT_EQ on doubles counts -0.0 as equal to 0.0, so sign-of-zero checks need std::signbit on
// their own.
void expect_same(const Lin& got, const Lin& want) {
    EXPECT_EQ(got.value, want.value);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.derivatives, want.derivatives);
    EXPECT_EQ(got.derivative_errors, want.derivative_errors);
}

TEST(Lin, Constant) {
    expect_same(Lin::constant(2, 0.0), Lin{{0.0, 0.0}, {0.0, 0.0}, 0.0, 0.0});
    expect_same(Lin::constant(0, 1.0), Lin{{}, {}, 1.0, 0.0});
    // A constant's derivatives must be +0.0, which the field comparison above cannot tell apart
    // from -0.0.
    EXPECT_FALSE(std::signbit(Lin::constant(1, 0.0).derivatives[0]));
}

TEST(Lin, ScaleMultipliesEveryField) {
    const double pi = std::numbers::pi;
    const Lin a{{2.0, -1.0}, {0.25, 0.125}, 3.0, 0.5};
    expect_same(Lin::scale(a, pi), Lin{{2.0 * pi, -pi}, {0.25 * pi, 0.125 * pi}, 3.0 * pi, 0.5 * pi});
    expect_same(Lin::scale(Lin{{}, {}, 3.0, 0.5}, 2.0), Lin{{}, {}, 6.0, 1.0});
    // The operand is left alone.
    EXPECT_EQ(a.value, 3.0);
    EXPECT_EQ(a.derivatives[0], 2.0);
}

TEST(Lin, DivisionPropagatesToFirstOrder) {
    // Exact in binary: q = 3/2, e = (1.5 * 0.25 + 0.5) / 2 = 0.4375,
    // d = (1 - 0.5 * 1.5) / 2 = 0.125,
    // e_d = (((0.0625 * 1.5 + 0.25) + 0.125 * 0.25) + 0.5 * 0.4375) / 2 = 0.296875.
    const Lin a{{1.0}, {0.25}, 3.0, 0.5};
    const Lin b{{0.5}, {0.0625}, 2.0, 0.25};
    expect_same(Lin::div(a, b), Lin{{0.125}, {0.296875}, 1.5, 0.4375});
    // A negative divisor: the quotient rule uses the signed value, the error bars its magnitude.
    const Lin c{{0.5}, {0.0625}, -2.0, 0.25};
    // The quotient's derivative is (1 + 0.75) / -2 = -0.875, and it enters the derivative error
    // bar as 0.875.
    expect_same(Lin::div(a, c), Lin{{-(1.0 + 0.75) / 2.0}, {(((0.0625 * 1.5 + 0.25) + 0.875 * 0.25) + 0.5 * 0.4375) / 2.0},
                                    -1.5, 0.4375});
}

TEST(Lin, DivisionByItself) {
    const Lin a{{0.3, -7.0}, {0.01, 0.2}, 5.0, 0.1};
    const Lin q = Lin::div(a, a);
    EXPECT_EQ(q.value, 1.0);
    // The propagation treats numerator and denominator as independent, so the relative error 0.1 /
    // 5 is counted twice: 0.04.
    EXPECT_DOUBLE_EQ(q.error, 2.0 * 0.1 / 5.0);
    for (std::size_t k = 0; k < 2; ++k) {
        // (d - d * 1) / 5 cancels exactly to zero.
        EXPECT_EQ(q.derivatives[k], 0.0);
        EXPECT_DOUBLE_EQ(q.derivative_errors[k],
                         2.0 * (a.derivative_errors[k] + std::abs(a.derivatives[k]) * a.error / a.value) / a.value);
    }
}

TEST(Lin, DivisionOverTheShorterDerivativeList) {
    const Lin a{{1.0, 2.0}, {0.0, 0.0}, 4.0, 0.0};
    const Lin b{{0.0}, {0.0}, 2.0, 0.0};
    const Lin q = Lin::div(a, b);
    // Only as many derivatives as the shorter list are kept, so a's second derivative is dropped:
    // (1 - 0 * 2) / 2 = 0.5.
    EXPECT_EQ(q.derivatives, std::vector<double>{0.5});
    EXPECT_EQ(q.derivative_errors, std::vector<double>{0.0});
    // With no derivatives, only the value propagates: (0.25 * 0 + 0.5) / 4 = 0.125.
    expect_same(Lin::div(Lin{{}, {}, 1.0, 0.5}, Lin{{}, {}, 4.0, 0.0}), Lin{{}, {}, 0.25, 0.125});
}

TEST(Lin, DivisionByZeroIsNoError) {
    // Division by an exact zero yields IEEE infinities or NaN rather than throwing.
    const Lin q = Lin::div(Lin{{1.0}, {0.0}, 1.0, 0.1}, Lin::constant(1, 0.0));
    EXPECT_TRUE(std::isinf(q.value));
    EXPECT_FALSE(std::isfinite(q.error));
    EXPECT_FALSE(std::isfinite(q.derivatives[0]));
    EXPECT_TRUE(std::isnan(Lin::div(Lin::constant(0, 0.0), Lin::constant(0, 0.0)).value));
}

TEST(Lin, MissingErrorBarIsAFault) {
    const Lin a{{1.0}, {}, 1.0, 0.0};
    // A derivative list whose error list is shorter is a Fault, unlike the numeric edge cases
    // above.
    EXPECT_THROW(Lin::div(a, Lin::constant(1, 1.0)), velkor::error::Fault);
}

TEST(RowAverages, LinOfOneQuantity) {
    const RowAverages row{{1.0, 2.0, 3.0}, {0.1, 0.2, 0.3}, {{10.0, 20.0, 30.0}, {-1.0, -2.0, -3.0}},
                          {{0.5, 0.6, 0.7}, {0.05, 0.06, 0.07}}};
    // lin(1) takes column 1 of every row: value 2.0, error 0.2, and 20.0 and -2.0 from the two
    // derivative rows.
    expect_same(row.lin(1), Lin{{20.0, -2.0}, {0.6, 0.06}, 2.0, 0.2});
    expect_same(RowAverages{{4.0}, {0.5}, {}, {}}.lin(0), Lin{{}, {}, 4.0, 0.5});
    // Index 3 is past the three values. The ragged rows below have one derivative entry, so they
    // cannot supply column 1.
    EXPECT_THROW((void)row.lin(3), velkor::error::Fault);
    const RowAverages ragged{{1.0, 2.0}, {0.1, 0.2}, {{10.0}}, {{0.5}}};
    EXPECT_THROW((void)ragged.lin(1), velkor::error::Fault);
}

}  // namespace
