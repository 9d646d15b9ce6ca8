/*
 * Tests engine::parts, which turns components into parts: one part for a plain distribution, or
 * one per mode of a multimodal one. Each part records its component index, mode, weights, and the
 * addresses of its component's refractive index and distribution. It also holds a kind (Single,
 * Bounded or Unbounded), a radius range, optional size averages, and the derivative requests
 * routed to it. Errors from cutoffs and moments come back as results. Requests or nesting that
 * validation would refuse throw Fault.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ensemble/distribution.hpp"
#include "ensemble/ensemble.hpp"
#include "ensemble/parts.hpp"
#include "error/fault.hpp"

namespace {

using namespace velkor::ensemble;
using namespace velkor::ensemble::distribution;
using engine::DistributionRequest;
using engine::Part;

// Every test component shares the refractive index 1.5 + 0.01i, so only the distribution and
// weight vary.
Component component(SizeDistribution d, double weight = 1.0) {
    return Component{{std::complex<double>(1.5, 0.01)}, std::move(d), weight};
}

SizeDistribution multimodal(std::vector<Mode> modes) { return Multimodal{std::move(modes)}; }

// The brace order used here for EnsembleParam is mode, kind, component.
EnsembleParam distribution_parameter(std::uint64_t component, std::optional<std::uint64_t> mode, std::string_view name) {
    return {mode, ParamKind::distribution(name), component};
}

// On failure the message is recorded as a test failure and an empty vector is returned, so the
// callers' size assertions stop the test.
std::vector<Part> parts_of(const std::vector<Component>& components, const std::vector<EnsembleParam>& derivatives = {},
                           double rtol = 1e-6) {
    auto parts = engine::parts(components, derivatives, rtol);
    EXPECT_TRUE(parts.ok()) << (parts.ok() ? "" : parts.error().display());
    return parts.ok() ? std::move(parts).value() : std::vector<Part>{};
}

TEST(Parts, OnePerComponentOrMode) {
    std::vector<Component> components;
    components.push_back(component(Lognormal{0.5, 1.5}, 2.0));
    components.push_back(component(multimodal({{1.0, Gamma{1.0, 0.1}}, {3.0, Monodisperse{2.0}}}), 0.5));
    const auto parts = parts_of(components);
    ASSERT_EQ(parts.size(), 3u);
    const std::uint64_t component_of[] = {0, 1, 1};
    const std::optional<std::uint64_t> mode_of[] = {std::nullopt, 0, 1};
    const double weight[] = {2.0, 0.5, 0.5};
    // The plain lognormal counts as mode weight 1 of sum 1. The two modes keep their own weights 1
    // and 3, summing to 4, while both share the component weight 0.5.
    const double mode_weight[] = {1.0, 1.0, 3.0};
    const double mode_weight_sum[] = {1.0, 4.0, 4.0};
    for (std::size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(parts[p].component, component_of[p]) << p;
        EXPECT_EQ(parts[p].mode, mode_of[p]) << p;
        EXPECT_EQ(parts[p].component_weight, weight[p]) << p;
        EXPECT_EQ(parts[p].mode_weight, mode_weight[p]) << p;
        EXPECT_EQ(parts[p].mode_weight_sum, mode_weight_sum[p]) << p;
        // Equal data pointers show the part views the component's refractive index storage rather
        // than holding its own.
        EXPECT_EQ(parts[p].refractive_index.data(), components[component_of[p]].refractive_index.data()) << p;
    }
    // Parts hold addresses into components, down to the distribution inside a Multimodal's modes
    // vector.
    EXPECT_EQ(&parts[0].density.distribution(), &components[0].distribution);
    const auto& modes = components[1].distribution.get<Multimodal>()->modes;
    EXPECT_EQ(&parts[1].density.distribution(), &modes[0].distribution);
    EXPECT_EQ(&parts[2].density.distribution(), &modes[1].distribution);
    EXPECT_TRUE(std::holds_alternative<engine::Unbounded>(parts[0].kind));
    EXPECT_TRUE(std::holds_alternative<engine::Unbounded>(parts[1].kind));
    // A monodisperse mode becomes Single; lognormal and gamma modes become Unbounded.
    EXPECT_TRUE(std::holds_alternative<engine::Single>(parts[2].kind));

    // A multimodal distribution without modes makes no part.
    std::vector<Component> empty;
    empty.push_back(component(multimodal({})));
    EXPECT_TRUE(parts_of(empty).empty());
}

// The factor of a mode is mode_weight / mode_weight_sum: a single mode of
// weight 3 is the plain distribution.
TEST(Parts, SingleModeOfAnyWeightIsThePlainDistribution) {
    std::vector<Component> components;
    components.push_back(component(Lognormal{0.5, 1.5}));
    components.push_back(component(multimodal({{3.0, Lognormal{0.5, 1.5}}})));
    const auto parts = parts_of(components);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].mode_weight, 3.0);
    EXPECT_EQ(parts[1].mode_weight_sum, 3.0);
    // Both factors are 1 (3 / 3 and 1 / 1), so the single mode must match the plain distribution
    // exactly.
    EXPECT_EQ(parts[1].mode_weight / parts[1].mode_weight_sum, parts[0].mode_weight / parts[0].mode_weight_sum);
    const auto& plain = *parts[0].size_averages;
    const auto& mode = *parts[1].size_averages;
    // Exact equality is expected because the same density is integrated over the same range.
    EXPECT_EQ(mode.number, plain.number);
    EXPECT_EQ(mode.means, plain.means);
    EXPECT_EQ(mode.mean_errors, plain.mean_errors);
    EXPECT_EQ(parts[1].r_min, parts[0].r_min);
    EXPECT_EQ(parts[1].r_max, parts[0].r_max);
}

TEST(Parts, RequestsActOnTheirComponentAndMode) {
    std::vector<Component> components;
    components.push_back(component(multimodal({{1.0, Lognormal{0.5, 1.5}}, {1.0, Lognormal{2.0, 1.3}}})));
    components.push_back(component(Monodisperse{1.5}));
    const std::vector<EnsembleParam> derivatives = {
        distribution_parameter(1, std::nullopt, "radius"),          // 0
        {std::nullopt, ParamKind::m_imag(), 0},                     // 1
        distribution_parameter(0, 1, "width"),                      // 2
        {std::nullopt, ParamKind::weight(), 0},                     // 3
        {1, ParamKind::weight(), 0},                                // 4
        distribution_parameter(0, 1, "median_radius"),              // 5
        {std::nullopt, ParamKind::m_real(), 0},                     // 6
    };
    const auto parts = parts_of(components, derivatives);
    ASSERT_EQ(parts.size(), 3u);
    // Re m and Im m act on every mode of their component.
    for (std::size_t p = 0; p < 2; ++p) {
        // Each mode of component 0 stores the indices into derivatives of the Re m request (6) and
        // the Im m request (1). Component 1 gets neither.
        EXPECT_EQ(parts[p].m_real_request, std::optional<std::uint64_t>(6)) << p;
        EXPECT_EQ(parts[p].m_imag_request, std::optional<std::uint64_t>(1)) << p;
    }
    EXPECT_TRUE(parts[0].distribution_requests.empty());
    // Request 2 (width) pairs with 1 and request 5 (median_radius) with 0, in the order they
    // appear in derivatives. Mode 0 gets none.
    EXPECT_EQ(parts[1].distribution_requests, (std::vector<DistributionRequest>{{2, 1}, {5, 0}}));
    EXPECT_EQ(parts[2].distribution_requests, (std::vector<DistributionRequest>{{0, 0}}));
    EXPECT_FALSE(parts[2].m_real_request.has_value());
    EXPECT_FALSE(parts[2].m_imag_request.has_value());
    // The moments follow the requests of their part: width, then median_radius.
    ASSERT_EQ(parts[1].size_averages->number_derivatives.size(), 2u);
    EXPECT_TRUE(parts[0].size_averages->number_derivatives.empty());
}

TEST(Parts, KindsAndRanges) {
    std::vector<Component> components;
    components.push_back(component(Monodisperse{2.5}));
    components.push_back(component(PowerLaw{3.0, 0.1, 10.0}));
    components.push_back(component(Tabulated{{0.2, 0.4, 0.8}, {1.0, 2.0, 0.0}}));
    components.push_back(component(Gamma{2.0, 0.1}));
    components.push_back(component(ModifiedGamma{0.5, 2.0, 1.5}));
    const auto parts = parts_of(components);
    ASSERT_EQ(parts.size(), 5u);

    const auto* single = std::get_if<engine::Single>(&parts[0].kind);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->radius, 2.5);
    EXPECT_EQ(parts[0].r_min, 2.5);
    EXPECT_EQ(parts[0].r_max, 2.5);
    // A Single part has r_min = r_max = its radius, and its size averages are left empty.
    EXPECT_FALSE(parts[0].size_averages.has_value());

    const auto* power_law = std::get_if<engine::Bounded>(&parts[1].kind);
    ASSERT_NE(power_law, nullptr);
    EXPECT_EQ(power_law->lo, 0.1);
    EXPECT_EQ(power_law->hi, 10.0);
    EXPECT_EQ(parts[1].r_min, 0.1);
    EXPECT_EQ(parts[1].r_max, 10.0);
    const auto* table = std::get_if<engine::Bounded>(&parts[2].kind);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->lo, 0.2);
    // The table's range runs from its first to its last radius, even though the last density is
    // zero.
    EXPECT_EQ(table->hi, 0.8);
    EXPECT_TRUE(parts[2].size_averages.has_value());

    // The gamma cutoffs start at the effective radius, not at the reference
    // radius a (1 - 3b) = 1.4.
    const auto* gamma = std::get_if<engine::Unbounded>(&parts[3].kind);
    ASSERT_NE(gamma, nullptr);
    EXPECT_EQ(gamma->start, 2.0);
    EXPECT_LT(parts[3].r_min, 2.0);
    EXPECT_GT(parts[3].r_max, 2.0);
    const double h = 0.5 * std::sqrt(0.1 / 0.8);
    const double below = (std::log(2.0) - std::log(parts[3].r_min)) / h;
    // r_min lies a whole number of steps h ≈ 0.177 below log 2 in log r, so the cutoff grid is
    // anchored at start.
    EXPECT_NEAR(below, std::round(below), 1e-9);

    const auto* modified = std::get_if<engine::Unbounded>(&parts[4].kind);
    ASSERT_NE(modified, nullptr);
    // The check is within a few ulps, since pow may round differently from the start computed
    // inside parts.
    EXPECT_DOUBLE_EQ(modified->start, std::pow(1.0 / 3.0, 1.0 / 1.5));
    EXPECT_LT(parts[4].r_min, modified->start);
    EXPECT_GT(parts[4].r_max, modified->start);
}

// The moments of an unbounded density come from their own, wider range; the
// optical range holds all but rtol / 10 of the r^2 moment.
TEST(Parts, UnboundedRanges) {
    std::vector<Component> components;
    components.push_back(component(Lognormal{1.0, 2.0}));
    const auto parts = parts_of(components, {}, 1e-6);
    ASSERT_EQ(parts.size(), 1u);
    // <r^2> = exp(2 s^2) and <r^3> = exp(4.5 s^2) of a lognormal of median 1.
    const double s = std::log(2.0);
    // The tolerance equals the rtol of 1e-6 passed to parts_of.
    EXPECT_NEAR(parts[0].size_averages->means[0], std::exp(2.0 * s * s), 1e-6 * std::exp(2.0 * s * s));
    EXPECT_NEAR(parts[0].size_averages->means[1], std::exp(4.5 * s * s), 1e-6 * std::exp(4.5 * s * s));
    // the optical range ends where the r^2 tail is below 1e-7: at least 3.9
    // standard deviations beyond the r^2-weighted median exp(2 s^2).
    EXPECT_LT(std::log(parts[0].r_min), 2.0 * s * s - 3.9 * s);
    EXPECT_GT(std::log(parts[0].r_max), 2.0 * s * s + 3.9 * s);
}

TEST(Parts, Failures) {
    // The cutoff failure passes unchanged, without the component index.
    std::vector<Component> broad;
    broad.push_back(component(Lognormal{1.0, 1.5}));
    // A width of e^70 makes the cutoff search fail for component 1, yet the message names only its
    // median r = 2.
    broad.push_back(component(Lognormal{2.0, std::exp(70.0)}));
    auto result = engine::parts(broad, {}, 1e-6);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(),
              "invalid input: the size distribution is too broad: its tails do not decay within e^200 of r = 2e0");

    // The moments' failure is prefixed with the component index.
    std::vector<Component> massless;
    massless.push_back(component(Monodisperse{1.0}));
    // Only a subnormal density at radii near 1e-10 is nonzero, so the mass integrates to 0.
    // message() lacks the "invalid input: " that display() adds from the kind.
    massless.push_back(component(Tabulated{{1e-10, 2e-10, 3e-10}, {0.0, 5e-324, 0.0}}));
    result = engine::parts(massless, {}, 1e-6);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), velkor::error::Error::Kind::InvalidInput);
    EXPECT_EQ(result.error().message(),
              "component 1: the size distribution has no finite positive mass on its range (got 0e0)");

    // Requests that validation would have refused are faults here.
    std::vector<Component> one;
    one.push_back(component(Lognormal{1.0, 1.5}));
    // "radius" is not a lognormal parameter, so the request throws instead of returning an error.
    const std::vector<EnsembleParam> unknown = {distribution_parameter(0, std::nullopt, "radius")};
    EXPECT_THROW((void)engine::parts(one, unknown, 1e-6), velkor::error::Fault);
    std::vector<Component> nested;
    // A multimodal distribution nested inside a mode is likewise a Fault.
    nested.push_back(component(multimodal({{1.0, multimodal({{1.0, Monodisperse{1.0}}})}})));
    EXPECT_THROW((void)engine::parts(nested, {}, 1e-6), velkor::error::Fault);
}

}  // namespace
