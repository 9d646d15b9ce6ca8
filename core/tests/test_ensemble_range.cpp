#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ensemble/distribution.hpp"
#include "ensemble/range.hpp"
#include "error/format.hpp"
#include "fixture_lines.hpp"

namespace {

using namespace velkor::ensemble::distribution;
using velkor::ensemble::range::cutoffs;

constexpr std::int32_t optical[] = {2};
constexpr std::int32_t moment_powers[] = {0, 2, 3};

auto cut(const SizeDistribution& d, std::span<const std::int32_t> powers, double start, double tol) {
    const Density density(d);
    return cutoffs(density, density.reference_radius(), density.log_width(), powers, start, tol);
}

// Steps of ln r taken from the start to r.
double steps(double r, double start, double h) { return (std::log(r) - std::log(start)) / h; }

TEST(Cutoffs, StepIsHalfTheLogWidthAtMostOneHalf) {
    struct Case {
        const char* why;
        SizeDistribution d;
        double h;
    } cases[] = {
        {"narrow lognormal", Lognormal{1.0, 1.2}, 0.5 * std::log(1.2)},
        {"width e", Lognormal{1.0, std::exp(1.0)}, 0.5},
        {"broad lognormal", Lognormal{1.0, 5.0}, 0.5},
        {"narrow gamma", Gamma{1.0, 0.01}, 0.5 * std::sqrt(0.01 / 0.98)},
    };
    for (const auto& c : cases) {
        const double start = Density(c.d).reference_radius();
        const auto range = cut(c.d, optical, start, 1e-7);
        ASSERT_TRUE(range.ok()) << c.why;
        const double below = steps(range->first, start, c.h);
        const double above = steps(range->second, start, c.h);
        // Whole steps, at least two on each side.
        EXPECT_NEAR(below, std::round(below), 1e-9) << c.why;
        EXPECT_NEAR(above, std::round(above), 1e-9) << c.why;
        EXPECT_LE(below, -2.0 + 1e-9) << c.why;
        EXPECT_GE(above, 2.0 - 1e-9) << c.why;
    }
}

// A density that vanishes over a whole step settles that side at once, but
// never in the first step: the power law on [1, 2] from 1.5 takes exactly two
// steps of 1/2 each way.
TEST(Cutoffs, ZeroStepsSettleFromTheSecondStepOn) {
    const SizeDistribution d = PowerLaw{0.0, 1.0, 2.0};
    const auto range = cut(d, moment_powers, 1.5, 1e-12);
    ASSERT_TRUE(range.ok());
    EXPECT_DOUBLE_EQ(range->first, 1.5 * std::exp(-1.0));
    EXPECT_DOUBLE_EQ(range->second, 1.5 * std::exp(1.0));
}

TEST(Cutoffs, Failures) {
    // 400 steps of 1/2 reach 200 in ln r, under three standard deviations of
    // a lognormal with ln width 70.
    const double broad_width = std::exp(70.0);
    const auto broad = cut(Lognormal{2.0, broad_width}, optical, 2.0, 1e-7);
    ASSERT_FALSE(broad.ok());
    EXPECT_EQ(broad.error().display(),
              "invalid input: the size distribution is too broad: its tails do not decay within e^200 of r = 2e0");
    // The lower tail of r^-0.9 exp(-r^0.1) shrinks by e^-0.05 a step: 400
    // steps leave far more than 1e-13 of the number.
    const SizeDistribution slow = ModifiedGamma{-0.9, 1.0, 0.1};
    const double start = std::pow(1.0 / 0.1, 1.0 / 0.1);
    const auto unsettled = cut(slow, moment_powers, start, 1e-13);
    ASSERT_FALSE(unsettled.ok());
    EXPECT_EQ(unsettled.error().message(),
              velkor::format::format("the size distribution is too broad: its tails do not decay within e^200 of r = {:e}",
                                     start));

    // r^3 times the step's mass overflows in the first step below a median of
    // 1e80; r^2 times it does not.
    const SizeDistribution huge = Lognormal{1e80, 1.5};
    const auto overflow = cut(huge, moment_powers, 1e80, 1e-7);
    ASSERT_FALSE(overflow.ok());
    const double first_edge = std::exp(-0.5 * std::log(1.5) + std::log(1e80));
    EXPECT_EQ(overflow.error().display(),
              "invalid input: the size distribution's density is not finite near r = " +
                  velkor::format::format("{:e}", first_edge));
    EXPECT_TRUE(cut(huge, optical, 1e80, 1e-7).ok());
}

// The mass that the cutoffs leave outside, from tools/reference/moments.py
// (mpmath): for each unbounded case, power and side, the fraction of the
// moment beyond n steps of the start.
struct Tail {
    std::vector<double> fractions;  // [n - 1]
};

TEST(Cutoffs, TailMassOutsideIsWithinTolerance) {
    const auto moments = velkor::testing::fixture_lines("moments.txt", "moment");
    const auto tails = velkor::testing::fixture_lines("moments.txt", "tail");
    // tails[case][power index][side index]
    std::vector<std::array<std::array<std::vector<double>, 2>, 3>> table;
    for (const auto& line : tails) {
        const std::size_t c = std::stoul(line[1]);
        const int power = std::stoi(line[2]);
        const int side = std::stoi(line[3]);
        const std::size_t count = std::stoul(line[4]);
        if (table.size() <= c) table.resize(c + 1);
        auto& fractions = table[c][power == 0 ? 0 : power - 1][side < 0 ? 0 : 1];
        for (std::size_t n = 0; n < count; ++n) fractions.push_back(std::strtod(line[5 + n].c_str(), nullptr));
    }
    ASSERT_EQ(table.size(), 12u);

    auto fraction = [](const std::vector<double>& fractions, long n) {
        // Past the tabulated steps the fraction is below 1e-60 (or n is beyond 400).
        return n - 1 < static_cast<long>(fractions.size()) ? fractions[n - 1] : 0.0;
    };
    double worst = 0.0;
    for (std::size_t c = 0; c < table.size(); ++c) {
        const auto& line = moments[c];
        const double p0 = std::strtod(line[2].c_str(), nullptr);
        const double p1 = std::strtod(line[3].c_str(), nullptr);
        const double p2 = std::strtod(line[4].c_str(), nullptr);
        const SizeDistribution d = line[1] == "lognormal" ? SizeDistribution(Lognormal{p0, p1})
                                   : line[1] == "gamma"   ? SizeDistribution(Gamma{p0, p1})
                                                          : SizeDistribution(ModifiedGamma{p0, p1, p2});
        const Density density(d);
        const double w = density.log_width();
        const double h = 0.5 * w < 0.5 ? 0.5 * w : 0.5;
        const double start = line[1] == "modified_gamma" ? std::pow(std::max(p0, 1.0) / (p1 * p2), 1.0 / p2) : p0;
        for (const double rtol : {1e-6, 1e-10}) {
            struct Call {
                std::span<const std::int32_t> powers;
                double tol;
            } calls[] = {{optical, rtol / 10.0}, {moment_powers, std::max(0.001 * rtol, 1e-16)}};
            for (const Call& call : calls) {
                const auto range = cutoffs(density, density.reference_radius(), w, call.powers, start, call.tol);
                ASSERT_TRUE(range.ok()) << line[1] << " " << p0 << " " << p1;
                const long below = std::lround(-steps(range->first, start, h));
                const long above = std::lround(steps(range->second, start, h));
                for (const std::int32_t power : call.powers) {
                    const auto& sides = table[c][power == 0 ? 0 : power - 1];
                    const double outside = fraction(sides[0], below) + fraction(sides[1], above);
                    EXPECT_LE(outside, call.tol) << line[1] << " " << p0 << " " << p1 << " power " << power;
                    worst = std::max(worst, outside / call.tol);
                }
            }
        }
    }
    std::cout << "[measure] largest tail mass outside the cutoffs: " << worst << " of the tolerance\n";
}

}  // namespace
