#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "ensemble/quadrature.hpp"
#include "fixture_lines.hpp"

namespace {

namespace quadrature = velkor::ensemble::quadrature;

// Every value of the table is the double nearest to the exact abscissa or
// weight, which tools/reference/moments.py derives with mpmath.
TEST(Quadrature, TableIsCorrectlyRounded) {
    const auto lines = velkor::testing::fixture_lines("moments.txt", "qk15");
    ASSERT_EQ(lines.size(), 20u);
    for (const auto& line : lines) {
        const std::size_t i = std::stoul(line[2]);
        const double want = std::strtod(line[3].c_str(), nullptr);
        const double got = line[1] == "xgk" ? quadrature::xgk.at(i) : line[1] == "wgk" ? quadrature::wgk.at(i) : quadrature::wg.at(i);
        EXPECT_EQ(got, want) << line[1] << " " << i;
    }
    // Not the 0.7415311855993943 that is printed in some copies of the table.
    EXPECT_EQ(quadrature::xgk[3], 0.7415311855993945);
}

TEST(Quadrature, AscendingFormOfTheTable) {
    EXPECT_EQ(quadrature::abscissa[0], -0.9914553711208126);
    EXPECT_EQ(quadrature::abscissa[7], 0.0);
    EXPECT_EQ(quadrature::abscissa[14], 0.9914553711208126);
    for (std::size_t i = 0; i < quadrature::nodes; ++i) {
        const std::size_t mirror = 14 - i;
        EXPECT_EQ(quadrature::abscissa[i], -quadrature::abscissa[mirror]);
        EXPECT_EQ(quadrature::kronrod[i], quadrature::kronrod[mirror]);
        EXPECT_EQ(quadrature::gauss[i], quadrature::gauss[mirror]);
        if (i + 1 < quadrature::nodes) {
            EXPECT_LT(quadrature::abscissa[i], quadrature::abscissa[i + 1]);
        }
        // The Gauss nodes are every other node, starting with the second.
        EXPECT_EQ(quadrature::gauss[i] != 0.0, i % 2 == 1) << i;
    }
}

// Kronrod is exact through degree 22 and Gauss through degree 13, on [-1, 1].
TEST(Quadrature, RulesIntegratePolynomials) {
    for (int degree = 0; degree <= 24; ++degree) {
        const double exact = degree % 2 == 0 ? 2.0 / (degree + 1) : 0.0;
        double kronrod = 0.0;
        double gauss = 0.0;
        for (std::size_t i = 0; i < quadrature::nodes; ++i) {
            const double f = std::pow(quadrature::abscissa[i], degree);
            kronrod += quadrature::kronrod[i] * f;
            gauss += quadrature::gauss[i] * f;
        }
        if (degree <= 23) {
            EXPECT_NEAR(kronrod, exact, 4e-16) << degree;
        } else {
            EXPECT_GT(std::abs(kronrod - exact), 1e-10) << degree;
        }
        if (degree <= 13) {
            EXPECT_NEAR(gauss, exact, 4e-16) << degree;
        } else if (degree == 14) {
            EXPECT_GT(std::abs(gauss - exact), 1e-6);
        }
    }
}

}  // namespace
