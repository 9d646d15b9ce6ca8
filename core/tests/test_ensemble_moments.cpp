#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "ensemble/distribution.hpp"
#include "ensemble/ensemble.hpp"
#include "ensemble/lin.hpp"
#include "ensemble/moments.hpp"
#include "ensemble/parts.hpp"
#include "error/fault.hpp"
#include "fixture_lines.hpp"

namespace {

using namespace velkor::ensemble;
using namespace velkor::ensemble::distribution;
using velkor::ensemble::lin::Lin;
using velkor::ensemble::moments::SizeAverages;

double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

SizeDistribution make(const std::string& kind, double p0, double p1, double p2) {
    if (kind == "lognormal") return Lognormal{p0, p1};
    if (kind == "gamma") return Gamma{p0, p1};
    if (kind == "modified_gamma") return ModifiedGamma{p0, p1, p2};
    return PowerLaw{p0, p1, p2};
}

// The size averages of one component with every distribution parameter
// requested, as the integration parts compute them.
SizeAverages averages_of(const SizeDistribution& d, double rtol) {
    std::vector<Component> components;
    components.push_back(Component{{}, d.clone(), 1.0});
    std::vector<EnsembleParam> derivatives;
    for (const auto name : d.parameter_names()) derivatives.push_back({std::nullopt, ParamKind::distribution(name), 0});
    auto parts = engine::parts(components, derivatives, rtol);
    EXPECT_TRUE(parts.ok());
    EXPECT_EQ(parts->size(), 1u);
    return *parts->front().size_averages;
}

// How far a computed value is from its reference: in units of rtol times the
// scale, and in units of its own error bar.
struct Worst {
    double in_rtol = 0.0;
    double in_bar = 0.0;
    void add(double got, double want, double bar, double scale, double rtol) {
        in_rtol = std::max(in_rtol, std::abs(got - want) / (rtol * scale));
        in_bar = std::max(in_bar, bar > 0.0 ? std::abs(got - want) / bar : (got == want ? 0.0 : INFINITY));
    }
};

// The error bars come from Kronrod - Gauss differences, which do not see
// rounding: where the quadrature is exact to the last digits they may be
// smaller than the rounding of the sums over the panels.
constexpr double rounding = 16 * std::numeric_limits<double>::epsilon();

// N, <r^2>, <r^3> and the effective radius <r^3>/<r^2> against the closed
// forms of tools/reference/moments.py, and their derivatives with respect to
// every parameter of the kind. The error of each value is within its error
// bar and within 10 rtol of its scale (the value itself, or for a derivative
// the integral of the absolute derivative of the density that it is taken
// from).
TEST(SizeMoments, AgreeWithClosedForms) {
    const auto lines = velkor::testing::fixture_lines("moments.txt", "moment");
    ASSERT_EQ(lines.size(), 16u);
    for (const double rtol : {1e-6, 1e-10}) {
        Worst values;
        Worst derivatives;
        for (const auto& line : lines) {
            const SizeDistribution d = make(line[1], number(line[2]), number(line[3]), number(line[4]));
            const std::string label = line[1] + " " + line[2] + " " + line[3] + " " + line[4];
            EXPECT_EQ(Density(d).reference_radius(), number(line[5])) << label;
            const SizeAverages a = averages_of(d, rtol);
            // N and dN carry the quadrature error only; the allowance for the
            // tails beyond the cutoffs (0.2 rtol for unbounded densities) is
            // added where N divides, as it is for the means here.
            const double tails = line[1] == "power_law" ? 0.0 : 0.2 * rtol;
            const double N = number(line[6]);
            const double r2 = number(line[7]);
            const double r3 = number(line[8]);
            const double reff = number(line[9]);
            const Lin radius = Lin::div(Lin{{}, {}, a.means[1], a.mean_errors[1]}, Lin{{}, {}, a.means[0], a.mean_errors[0]});
            struct Check {
                const char* what;
                double got, want, bar, scale;
            };
            std::vector<Check> checks = {
                {"N", a.number, N, a.number_error + tails * N, N},
                {"<r^2>", a.means[0], r2, a.mean_errors[0], r2},
                {"<r^3>", a.means[1], r3, a.mean_errors[1], r3},
                {"effective radius", radius.value, reff, radius.error, reff},
            };
            for (const auto& c : checks) {
                EXPECT_LE(std::abs(c.got - c.want), 10.0 * rtol * c.scale) << label << " " << c.what << " rtol " << rtol;
                EXPECT_LE(std::abs(c.got - c.want), c.bar + rounding * c.scale) << label << " " << c.what << " rtol " << rtol;
                values.add(c.got, c.want, c.bar + rounding * c.scale, c.scale, rtol);
            }
            for (std::size_t j = 0; j < d.parameter_names().size(); ++j) {
                const std::size_t at = 10 + 6 * j;
                std::vector<Check> checks = {
                    {"dN", a.number_derivatives[j], number(line[at]),
                     a.number_derivative_errors[j] + tails * number(line[at + 3]), number(line[at + 3])},
                    {"d<r^2>", a.mean_derivatives[j][0], number(line[at + 1]), a.mean_derivative_errors[j][0],
                     number(line[at + 4])},
                    {"d<r^3>", a.mean_derivatives[j][1], number(line[at + 2]), a.mean_derivative_errors[j][1],
                     number(line[at + 5])},
                };
                for (const auto& c : checks) {
                    const std::string name(d.parameter_names()[j]);
                    EXPECT_LE(std::abs(c.got - c.want), 10.0 * rtol * c.scale) << label << " " << c.what << "/" << name;
                    EXPECT_LE(std::abs(c.got - c.want), c.bar + rounding * c.scale)
                        << label << " " << c.what << "/" << name << " rtol " << rtol;
                    derivatives.add(c.got, c.want, c.bar + rounding * c.scale, c.scale, rtol);
                }
            }
        }
        std::cout << "[measure] rtol " << rtol << ": values within " << values.in_rtol << " rtol and "
                  << values.in_bar << " error bars; derivatives within " << derivatives.in_rtol << " rtol and "
                  << derivatives.in_bar << " error bars\n";
    }
}

// A table integrates exactly piece by piece, its radii being breakpoints.
TEST(SizeMoments, TabulatedAgreesWithExactIntegrals) {
    const auto lines = velkor::testing::fixture_lines("moments.txt", "tabulated");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        const std::size_t n = std::stoul(line[1]);
        Tabulated table;
        for (std::size_t i = 0; i < n; ++i) {
            table.radii.push_back(number(line[2 + i]));
            table.densities.push_back(number(line[2 + n + i]));
        }
        const SizeDistribution d = table;
        for (const double rtol : {1e-6, 1e-10}) {
            const SizeAverages a = averages_of(d, rtol);
            EXPECT_TRUE(a.mean_derivatives.empty() && a.mean_derivative_errors.empty() &&
                        a.number_derivatives.empty() && a.number_derivative_errors.empty());
            const double want[] = {number(line[2 + 2 * n]), number(line[3 + 2 * n]), number(line[4 + 2 * n])};
            const double got[] = {a.number, a.means[0], a.means[1]};
            const double bar[] = {a.number_error, a.mean_errors[0], a.mean_errors[1]};
            for (int k = 0; k < 3; ++k) {
                EXPECT_LE(std::abs(got[k] - want[k]), 10.0 * rtol * want[k]) << line[1] << " " << k;
                EXPECT_LE(std::abs(got[k] - want[k]), bar[k] + rounding * want[k]) << line[1] << " " << k;
            }
        }
    }
}

// Quotients with first-order error propagation, in numbers exact in binary:
// N = 2, <r^2> = 8/2 = 4, <r^3> = 16/2 = 8, dN = 1, d<r^2> = (2 - 4)/2 = -1,
// d<r^3> = (4 - 8)/2 = -2.
TEST(SizeMoments, AveragesPropagateErrors) {
    const std::vector<double> K = {2.0, 8.0, 16.0, 1.0, 2.0, 4.0};
    const std::vector<double> E = {0.25, 0.5, 1.0, 0.125, 0.25, 0.5};
    const auto plain = moments::averages(K, E, 1, 0.0);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->number, 2.0);
    EXPECT_EQ(plain->number_error, 0.25);
    EXPECT_EQ(plain->means, (std::array<double, 2>{4.0, 8.0}));
    // (0.25 * 4 + 0.5) / 2 and (0.25 * 8 + 1) / 2
    EXPECT_EQ(plain->mean_errors, (std::array<double, 2>{0.75, 1.5}));
    EXPECT_EQ(plain->number_derivatives, std::vector<double>{1.0});
    EXPECT_EQ(plain->number_derivative_errors, std::vector<double>{0.125});
    EXPECT_EQ(plain->mean_derivatives[0], (std::array<double, 2>{-1.0, -2.0}));
    // (1 * 0.75 + (0.25 * 1 + (0.25 + 0.125 * 4))) / 2 and (1 * 1.5 + (0.25 * 2 + (0.5 + 0.125 * 8))) / 2
    EXPECT_EQ(plain->mean_derivative_errors[0], (std::array<double, 2>{0.875, 1.75}));

    // eps widens each error bar by eps times its own value, the derivatives'
    // after taking the widened bars of the means.
    const auto widened = moments::averages(K, E, 1, 0.5);
    ASSERT_TRUE(widened.ok());
    EXPECT_EQ(widened->number_error, 0.25);
    EXPECT_EQ(widened->mean_errors, (std::array<double, 2>{2.75, 5.5}));
    EXPECT_EQ(widened->number_derivative_errors, std::vector<double>{0.125});
    EXPECT_EQ(widened->mean_derivative_errors[0], (std::array<double, 2>{(2.75 + 1.0) / 2.0 + 0.5, (5.5 + 2.0) / 2.0 + 1.0}));

    const auto none = moments::averages(std::vector<double>{2.0, 8.0, 16.0}, std::vector<double>{0.0, 0.0, 0.0}, 0, 0.0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->mean_derivatives.empty() && none->number_derivatives.empty());
}

TEST(SizeMoments, NoFinitePositiveMass) {
    const std::string message = "invalid input: the size distribution has no finite positive mass on its range (got ";
    struct Case {
        double N;
        const char* shown;
    } cases[] = {{0.0, "0e0"}, {-0.0, "-0e0"}, {-1.5, "-1.5e0"}, {INFINITY, "inf"}, {std::nan(""), "NaN"}};
    for (const auto& c : cases) {
        const auto result = moments::averages(std::vector<double>{c.N, 1.0, 1.0}, std::vector<double>{0.0, 0.0, 0.0}, 0, 0.0);
        ASSERT_FALSE(result.ok()) << c.shown;
        EXPECT_EQ(result.error().display(), message + c.shown + ")");
    }
    // A lognormal integrated where it has underflowed to 0.
    const SizeDistribution d = Lognormal{1.0, 1.5};
    const auto far = moments::moments(Density(d), {}, {}, 1e10, 2e10, 1e-6, 0.0);
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().display(), message + "0e0)");
}

TEST(SizeMoments, BreakpointsOnOrBeyondTheEndsChangeNothing) {
    const SizeDistribution d = Tabulated{{1.0, 2.0, 4.0}, {1.0, 3.0, 0.5}};
    const Density density(d);
    const double inside[] = {2.0};
    const double outside[] = {1.0, 0.5, 2.0, 4.0, 9.0};
    const auto a = moments::moments(density, {}, inside, 1.0, 4.0, 1e-8, 0.0);
    const auto b = moments::moments(density, {}, outside, 1.0, 4.0, 1e-8, 0.0);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->number, b->number);
    EXPECT_EQ(a->means, b->means);
    EXPECT_EQ(a->mean_errors, b->mean_errors);
}

TEST(SizeMoments, SlotBeyondTheKindIsAFault) {
    const SizeDistribution d = Lognormal{1.0, 1.5};
    const std::uint64_t slots[] = {2};
    EXPECT_THROW((void)moments::moments(Density(d), slots, {}, 0.1, 10.0, 1e-6, 0.0), velkor::error::Fault);
}

}  // namespace
