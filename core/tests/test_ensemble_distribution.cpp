/*
 * Checks size distributions and their densities. Validation is checked for exact messages,
 * including which check fires first and how each enclosing multimodal level prefixes its inner
 * message. Cloning is checked to be deep, and copying, validating and destroying a 200000-level
 * nesting must fit a 128 KiB thread stack. Density values, derivative slots, reference radius and
 * log width are checked against fixture lines, which read_references parses into Reference records
 * and from_reference turns back into distributions. Hand-picked cases cover slot filling, interval
 * ends, linear table interpolation, underflow and the fault raised for multimodal input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <pthread.h>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ensemble/distribution.hpp"
#include "error/error.hpp"

namespace {

using namespace velkor::ensemble::distribution;
using velkor::error::Error;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

// Moves the modes into a SizeDistribution so the case tables can nest multimodal distributions
// inline.
SizeDistribution multimodal(std::vector<Mode> modes) { return Multimodal{std::move(modes)}; }

struct ValidationCase {
    const char* why;
    SizeDistribution distribution;
    std::string message;  // empty: the distribution is valid
};

TEST(SizeDistribution, ValidationMessages) {
    // Shared message tail, so that "median_radius" + positive + "0" reads "median_radius must be
    // finite and > 0, got 0".
    const std::string positive = " must be finite and > 0, got ";
    // The tabulated cases fix the order of checks: point count first, then each radius, then
    // increasing order, then densities. So {3, 2, 0} reports the radius 0 rather than the order,
    // and densities {0, -0} count as all zero.
    const std::string two_points =
        "a tabulated distribution needs at least 2 points and as many densities as radii, got ";
    // A multimodal distribution checks its modes in order and reports the first failure as "mode
    // i: invalid input: " plus the inner message. A mode's whole inner distribution is checked
    // before the next mode's weight, so a bad mode 0 hides a negative weight in mode 1. Each
    // nesting level adds one more prefix.
    const ValidationCase cases[] = {
        {"lognormal", Lognormal{0.1, 1.5}, ""},
        {"lognormal radius 0", Lognormal{0.0, 1.5}, "median_radius" + positive + "0"},
        {"lognormal radius -0", Lognormal{-0.0, 1.5}, "median_radius" + positive + "-0"},
        {"lognormal radius inf", Lognormal{inf, 1.5}, "median_radius" + positive + "inf"},
        {"lognormal radius NaN", Lognormal{nan, 1.5}, "median_radius" + positive + "NaN"},
        {"radius checked first", Lognormal{-1.0, 0.5}, "median_radius" + positive + "-1"},
        {"width 1", Lognormal{0.1, 1.0}, "the lognormal width must be finite and > 1, got 1"},
        {"width inf", Lognormal{0.1, inf}, "the lognormal width must be finite and > 1, got inf"},
        {"width NaN", Lognormal{0.1, nan}, "the lognormal width must be finite and > 1, got NaN"},
        {"gamma", Gamma{1.0, 0.1}, ""},
        {"gamma radius", Gamma{-2.5, 0.1}, "effective_radius" + positive + "-2.5"},
        {"variance 0.5", Gamma{1.0, 0.5}, "effective_variance must be in (0, 0.5), got 0.5"},
        {"variance 0", Gamma{1.0, 0.0}, "effective_variance must be in (0, 0.5), got 0"},
        {"variance NaN", Gamma{1.0, nan}, "effective_variance must be in (0, 0.5), got NaN"},
        {"variance 0.7", Gamma{1.0, 0.7}, "effective_variance must be in (0, 0.5), got 0.7"},
        {"modified gamma", ModifiedGamma{-0.5, 1.0, 2.0}, ""},
        {"alpha -1", ModifiedGamma{-1.0, 1.0, 2.0}, "alpha must be finite and > -1, got -1"},
        {"alpha inf", ModifiedGamma{inf, 1.0, 2.0}, "alpha must be finite and > -1, got inf"},
        {"alpha NaN", ModifiedGamma{nan, 1.0, 2.0}, "alpha must be finite and > -1, got NaN"},
        {"b", ModifiedGamma{1.0, 0.0, 2.0}, "b" + positive + "0"},
        {"gamma exponent", ModifiedGamma{1.0, 1.0, -3.0}, "gamma" + positive + "-3"},
        {"power law", PowerLaw{-3.5, 0.1, 10.0}, ""},
        {"exponent inf", PowerLaw{-inf, 0.1, 10.0}, "exponent must be finite, got -inf"},
        {"exponent NaN", PowerLaw{nan, 0.1, 10.0}, "exponent must be finite, got NaN"},
        {"min radius", PowerLaw{3.0, 0.0, 10.0}, "min_radius" + positive + "0"},
        {"max radius", PowerLaw{3.0, 0.1, inf}, "max_radius" + positive + "inf"},
        {"equal radii", PowerLaw{3.0, 1.0, 1.0}, "min_radius must be < max_radius, got 1 and 1"},
        {"reversed radii", PowerLaw{3.0, 2.0, 0.001}, "min_radius must be < max_radius, got 2 and 0.001"},
        {"monodisperse", Monodisperse{1e-6}, ""},
        {"monodisperse radius", Monodisperse{nan}, "radius" + positive + "NaN"},
        {"tabulated", Tabulated{{1.0, 2.0}, {0.0, 1.0}}, ""},
        {"one point", Tabulated{{1.0}, {1.0}}, two_points + "1 radii and 1 densities"},
        {"no point", Tabulated{{}, {}}, two_points + "0 radii and 0 densities"},
        {"count mismatch", Tabulated{{1.0, 2.0, 3.0}, {1.0, 2.0}}, two_points + "3 radii and 2 densities"},
        {"radius", Tabulated{{1.0, -2.0}, {1.0, 2.0}}, "radius" + positive + "-2"},
        {"radius before order", Tabulated{{3.0, 2.0, 0.0}, {1.0, 2.0, 3.0}}, "radius" + positive + "0"},
        {"equal radii", Tabulated{{1.0, 1.0}, {1.0, 2.0}}, "tabulated radii must increase"},
        {"decreasing radii", Tabulated{{1.0, 3.0, 2.0}, {1.0, 2.0, 3.0}}, "tabulated radii must increase"},
        {"negative density", Tabulated{{1.0, 2.0}, {1.0, -1.0}}, "tabulated densities must be finite and >= 0"},
        {"NaN density", Tabulated{{1.0, 2.0}, {nan, 1.0}}, "tabulated densities must be finite and >= 0"},
        {"all zero", Tabulated{{1.0, 2.0}, {0.0, -0.0}}, "tabulated densities must not all be 0"},
        {"bimodal", multimodal({{1.0, Lognormal{0.1, 1.5}}, {3.0, Monodisperse{2.0}}}), ""},
        {"no mode", multimodal({}), "a multimodal distribution needs a mode"},
        {"mode weight 0", multimodal({{0.0, Monodisperse{1.0}}}), "the weight of mode 0" + positive + "0"},
        {"mode weight NaN", multimodal({{1.0, Monodisperse{1.0}}, {nan, Monodisperse{1.0}}}),
         "the weight of mode 1" + positive + "NaN"},
        {"bad second mode", multimodal({{1.0, Monodisperse{1.0}}, {2.0, Lognormal{0.1, 0.5}}}),
         "mode 1: invalid input: the lognormal width must be finite and > 1, got 0.5"},
        {"modes in order", multimodal({{1.0, Gamma{1.0, 0.6}}, {-1.0, Monodisperse{1.0}}}),
         "mode 0: invalid input: effective_variance must be in (0, 0.5), got 0.6"},
        {"nested", multimodal({{1.0, multimodal({{1.0, Monodisperse{1.0}}})}}), ""},
        {"nested bad", multimodal({{1.0, multimodal({{1.0, Monodisperse{0.0}}})}}),
         "mode 0: invalid input: mode 0: invalid input: radius" + positive + "0"},
        {"nested weight", multimodal({{1.0, Monodisperse{1.0}}, {2.0, multimodal({{1.0, Monodisperse{1.0}}, {0.0, Monodisperse{1.0}}})}}),
         "mode 1: invalid input: the weight of mode 1" + positive + "0"},
        {"nested without modes", multimodal({{1.0, multimodal({{1.0, multimodal({})}})}}),
         "mode 0: invalid input: mode 0: invalid input: a multimodal distribution needs a mode"},
        {"inner modes before outer weight",
         multimodal({{1.0, multimodal({{1.0, Monodisperse{1.0}}, {1.0, Gamma{1.0, 0.6}}})}, {0.0, Monodisperse{1.0}}}),
         "mode 0: invalid input: mode 1: invalid input: effective_variance must be in (0, 0.5), got 0.6"},
        {"valid nested mode, then a bad one",
         multimodal({{1.0, multimodal({{1.0, multimodal({{1.0, Monodisperse{1.0}}})}})}, {1.0, Monodisperse{-1.0}}}),
         "mode 1: invalid input: radius" + positive + "-1"},
    };
    // A failure must equal Error::invalid_input with the full message, so both the error kind and
    // every character of the text are compared.
    for (const auto& c : cases) {
        const auto result = c.distribution.validate();
        if (c.message.empty()) {
            EXPECT_TRUE(result.ok()) << c.why << ": " << result.error().display();
        } else {
            ASSERT_FALSE(result.ok()) << c.why;
            EXPECT_EQ(result.error(), Error::invalid_input(c.message)) << c.why;
        }
    }
}

// The loop index is cast to Kind, so the table must follow the order of the Kind values.
// parameter_names(Kind) must give as many names as the instance does; PowerLaw names only its
// exponent although it has three fields.
TEST(SizeDistribution, KindsAndParameterNames) {
    using Kind = SizeDistribution::Kind;
    const std::vector<std::pair<SizeDistribution, std::vector<std::string_view>>> cases = {
        {Lognormal{0.1, 1.5}, {"median_radius", "width"}},
        {Gamma{1.0, 0.1}, {"effective_radius", "effective_variance"}},
        {ModifiedGamma{1.0, 2.0, 3.0}, {"alpha", "b", "gamma"}},
        {PowerLaw{3.0, 0.1, 1.0}, {"exponent"}},
        {Monodisperse{1.0}, {"radius"}},
        {Tabulated{{1.0, 2.0}, {1.0, 1.0}}, {}},
        {multimodal({{1.0, Monodisperse{1.0}}}), {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [distribution, names] = cases[i];
        const auto got = distribution.parameter_names();
        EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), names) << i;
        EXPECT_EQ(parameter_names(static_cast<Kind>(i)).size(), names.size());
    }
}

// The copy's tabulated radii buffer and its inner mode array must sit at different addresses from
// the original's, so the copy shares no storage at either level.
TEST(SizeDistribution, CloneIsDeep) {
    const SizeDistribution original =
        multimodal({{2.0, Tabulated{{1.0, 2.0}, {3.0, 4.0}}}, {1.0, multimodal({{1.0, Monodisperse{5.0}}})}});
    const SizeDistribution copy = original.clone();
    const auto& a = original.get<Multimodal>()->modes;
    const auto& b = copy.get<Multimodal>()->modes;
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].weight, 2.0);
    const auto* table = b[0].distribution.get<Tabulated>();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->radii, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(table->densities, (std::vector<double>{3.0, 4.0}));
    EXPECT_NE(table->radii.data(), a[0].distribution.get<Tabulated>()->radii.data());
    EXPECT_NE(&b[1].distribution.get<Multimodal>()->modes[0], &a[1].distribution.get<Multimodal>()->modes[0]);
    EXPECT_EQ(b[1].distribution.get<Multimodal>()->modes[0].distribution.get<Monodisperse>()->radius, 5.0);
}

// Runs `work` on a thread whose stack is `bytes` long.
template <class Work>
void on_small_stack(std::size_t bytes, Work work) {
    // work is passed by address through a captureless lambda, which converts to the function
    // pointer pthread_create needs; joining before returning keeps that address valid.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    auto run = [](void* w) -> void* {
        (*static_cast<Work*>(w))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// `depth` multimodal distributions, each the one mode of the next, around `inner`.
SizeDistribution nested(std::size_t depth, SizeDistribution inner) {
    // Each round makes the current distribution the single mode of a new level weighted 1 + k. The
    // outermost level therefore has weight depth; for depth 3 the weights read 3, 2, 1 from the
    // outside in.
    for (std::size_t k = 0; k < depth; ++k) {
        Multimodal outer;  // an initializer list would copy the levels below
        outer.modes.push_back(Mode{1.0 + static_cast<double>(k), std::move(inner)});
        inner = std::move(outer);
    }
    return inner;
}

// Copying, validating and destroying walk the nesting without recursion:
// nestings far deeper than the thread's stack could hold frame by frame.
TEST(SizeDistribution, DeepNestingOnASmallStack) {
    // 128 KiB spread over 200000 levels leaves under one byte per level, so any call frame per
    // level would overflow the stack.
    constexpr std::size_t deep = 200000;
    // The work runs on another thread, so it only sets these locals and the expectations are
    // checked after the join.
    bool copied_whole = false;
    bool valid = false;
    std::string message;
    on_small_stack(128 * 1024, [&] {
        const SizeDistribution original = nested(deep, Monodisperse{2.0});
        SizeDistribution copy = original.clone();
        // The copy has every level with its weight, down to the same radius.
        const SizeDistribution* level = &copy;
        std::size_t depth = 0;
        bool weights = true;
        // The walk uses a loop, not recursion, and checks that level d from the top has weight
        // deep - d, as nested builds it.
        while (const auto* multimodal = level->get<Multimodal>()) {
            weights = weights && multimodal->modes.size() == 1 &&
                      multimodal->modes[0].weight == static_cast<double>(deep - depth);
            level = &multimodal->modes[0].distribution;
            ++depth;
        }
        copied_whole = weights && depth == deep && level->get<Monodisperse>()->radius == 2.0;
        valid = copy.validate().ok();
        // Copy-assigning from the original must deep-copy it again and free the old 200000-level
        // copy, both without recursion.
        copy = original;  // assigning destroys the old copy
        // A bad radius at the bottom is reported through every level.
        const auto refused = nested(1000, Monodisperse{0.0}).validate();
        if (!refused.ok()) message = refused.error().message();
    });
    EXPECT_TRUE(copied_whole);
    EXPECT_TRUE(valid);
    std::string expected;
    for (int k = 0; k < 999; ++k) expected += "mode 0: invalid input: ";
    EXPECT_EQ(message, expected + "mode 0: invalid input: radius must be finite and > 0, got 0");
}

// One line of core/tests/fixtures/distribution.txt (tools/reference/distribution.py).
struct Reference {
    std::string kind;
    double p[3], x0, w, r, rho, d[3], cond, scale[3];
    std::string line;
};

// A line without exactly 14 numbers is skipped, and a file that fails to open gives an empty list;
// the ASSERT_GE in the test catches both.
std::vector<Reference> read_references() {
    std::ifstream in(std::string(VELKOR_FIXTURES) + "/distribution.txt");
    std::vector<Reference> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Reference ref;
        std::string token;
        fields >> ref.kind;
        std::vector<double> numbers;
        while (fields >> token) numbers.push_back(std::strtod(token.c_str(), nullptr));
        if (numbers.size() != 14) continue;
        std::copy_n(numbers.begin(), 3, ref.p);
        ref.x0 = numbers[3];
        ref.w = numbers[4];
        ref.r = numbers[5];
        ref.rho = numbers[6];
        std::copy_n(numbers.begin() + 7, 3, ref.d);
        ref.cond = numbers[10];
        std::copy_n(numbers.begin() + 11, 3, ref.scale);
        ref.line = line;
        out.push_back(ref);
    }
    return out;
}

// Any kind not matched by the first three names becomes a PowerLaw.
SizeDistribution from_reference(const Reference& ref) {
    if (ref.kind == "lognormal") return Lognormal{ref.p[0], ref.p[1]};
    if (ref.kind == "gamma") return Gamma{ref.p[0], ref.p[1]};
    if (ref.kind == "modified_gamma") return ModifiedGamma{ref.p[0], ref.p[1], ref.p[2]};
    return PowerLaw{ref.p[0], ref.p[1], ref.p[2]};
}

// Densities, their parameter derivatives (mpmath differentiation of the
// closed-form density) and x0, w against tools/reference/distribution.py.
// Errors are measured in units of 2^-53 times the conditioning of each value.
TEST(Density, AgainstReference) {
    const auto references = read_references();
    ASSERT_GE(references.size(), 60u);
    const double eps = std::ldexp(1.0, -53);
    double worst_rho = 0.0, worst_derivative = 0.0, worst_x0 = 0.0, worst_w = 0.0;
    double worst_relative_rho = 0.0, worst_relative_derivative = 0.0;
    for (const auto& ref : references) {
        const SizeDistribution distribution = from_reference(ref);
        ASSERT_TRUE(distribution.validate().ok()) << ref.line;
        const Density density(distribution);

        // Error in units of 2^-53 relative to x0, allowed up to 4.
        const double x0_error = std::fabs(density.reference_radius() - ref.x0) / (eps * ref.x0);
        worst_x0 = std::max(worst_x0, x0_error);
        EXPECT_LE(x0_error, 4.0) << ref.line;
        // An infinite reference width must come back as exactly infinity; a relative error would
        // be NaN there.
        if (std::isinf(ref.w)) {
            EXPECT_EQ(density.log_width(), inf) << ref.line;
        } else {
            const double w_error = std::fabs(density.log_width() - ref.w) / (eps * ref.w);
            worst_w = std::max(worst_w, w_error);
            EXPECT_LE(w_error, 4.0) << ref.line;
        }

        // The slots start as NaN so that a slot eval leaves unwritten fails its check.
        double out[3] = {nan, nan, nan};
        const double rho = density.eval(ref.x0, ref.r, out);
        // The allowance grows with the conditioning: with cond 100, rho may be off by 8 * 100
        // units of 2^-53 relative to rho.
        const double rho_error = std::fabs(rho - ref.rho) / (eps * ref.cond * ref.rho);
        worst_rho = std::max(worst_rho, rho_error);
        worst_relative_rho = std::max(worst_relative_rho, std::fabs(rho / ref.rho - 1.0));
        EXPECT_LE(rho_error, 8.0) << ref.line << "\n rho " << rho;
        for (int k = 0; k < 3; ++k) {
            // When both the scale and the conditioned term are zero there is nothing to divide by,
            // so the derivative must be exactly 0.
            const double bound = eps * (ref.scale[k] + ref.cond * std::fabs(ref.d[k]));
            if (bound == 0.0) {
                EXPECT_EQ(out[k], 0.0) << ref.line << "\n slot " << k;
                continue;
            }
            const double error = std::fabs(out[k] - ref.d[k]) / bound;
            worst_derivative = std::max(worst_derivative, error);
            if (ref.d[k] != 0.0) {
                worst_relative_derivative = std::max(worst_relative_derivative, std::fabs(out[k] / ref.d[k] - 1.0));
            }
            EXPECT_LE(error, 8.0) << ref.line << "\n slot " << k << " " << out[k];
        }
    }
    std::cout << "worst errors in conditioned ulps: rho " << worst_rho << ", derivatives " << worst_derivative
              << ", x0 " << worst_x0 << ", w " << worst_w << "; worst relative errors: rho "
              << worst_relative_rho << ", derivatives " << worst_relative_derivative << "\n";
}

TEST(Density, SlotRules) {
    // A slot still holding 7.0 was left alone by eval. Lognormal, gamma, modified gamma, power law
    // inside its range, and monodisperse write three slots and leave slots 3 and 4. Power law
    // outside its range and tabulated, inside or outside, zero all five.
    const double sentinel = 7.0;
    struct Case {
        const char* why;
        SizeDistribution distribution;
        double r;
        // Expected slots 0..4: NaN stands for "non-zero derivative".
        double expected[5];
    };
    const Case cases[] = {
        {"lognormal", Lognormal{0.5, 1.5}, 0.7, {nan, nan, 0.0, sentinel, sentinel}},
        {"gamma", Gamma{1.0, 0.1}, 0.5, {nan, nan, 0.0, sentinel, sentinel}},
        {"modified gamma", ModifiedGamma{2.0, 3.0, 0.5}, 0.7, {nan, nan, nan, sentinel, sentinel}},
        {"power law inside", PowerLaw{3.0, 0.1, 1.0}, 0.7, {nan, 0.0, 0.0, sentinel, sentinel}},
        {"power law outside", PowerLaw{3.0, 0.1, 1.0}, 1.5, {0.0, 0.0, 0.0, 0.0, 0.0}},
        {"monodisperse", Monodisperse{0.7}, 0.7, {0.0, 0.0, 0.0, sentinel, sentinel}},
        {"tabulated", Tabulated{{0.5, 1.0}, {1.0, 2.0}}, 0.7, {0.0, 0.0, 0.0, 0.0, 0.0}},
        {"tabulated outside", Tabulated{{0.5, 1.0}, {1.0, 2.0}}, 2.0, {0.0, 0.0, 0.0, 0.0, 0.0}},
    };
    for (const auto& c : cases) {
        const Density density(c.distribution);
        const double x0 = density.reference_radius();
        double wide[5] = {sentinel, sentinel, sentinel, sentinel, sentinel};
        const double rho = density.eval(x0, c.r, wide);
        for (int k = 0; k < 5; ++k) {
            if (std::isnan(c.expected[k])) {
                EXPECT_TRUE(std::isfinite(wide[k]) && wide[k] != 0.0 && wide[k] != sentinel) << c.why << " " << k;
            } else {
                EXPECT_EQ(wide[k], c.expected[k]) << c.why << " " << k;
            }
        }
        // A shorter output receives the same leading slots and the same value.
        double one[1] = {sentinel};
        EXPECT_EQ(density.eval(x0, c.r, one), rho) << c.why;
        EXPECT_EQ(one[0], wide[0]) << c.why;
        EXPECT_EQ(density.eval(x0, c.r, {}), rho) << c.why;
    }
}

TEST(Density, ValuesAtNamedPoints) {
    double out[3];
    // Lognormal at its median and reference radius: 1/ln(width).
    const SizeDistribution lognormal = Lognormal{0.5, 1.5};
    // At r = x0 = median the density is 1/ln(1.5), and slot 0 is exactly 0 there.
    EXPECT_DOUBLE_EQ(Density(lognormal).eval(0.5, 0.5, out), 1.0 / std::log(1.5));
    EXPECT_EQ(out[0], 0.0);

    // Power law: both ends inside, the next doubles outside.
    const SizeDistribution power = PowerLaw{2.0, 0.25, 4.0};
    const Density p(power);
    // Both ends of [0.25, 4] are inside. At r = 4 the value is (4/0.25)^-2 = 1/256, and one double
    // past either end gives 0, with slot 0 reset from 1 to 0.
    EXPECT_EQ(p.eval(0.25, 0.25, out), 1.0);
    EXPECT_DOUBLE_EQ(p.eval(0.25, 4.0, out), 1.0 / 256.0);
    EXPECT_NE(out[0], 0.0);
    out[0] = 1.0;
    EXPECT_EQ(p.eval(0.25, std::nextafter(4.0, inf), out), 0.0);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(p.eval(0.25, std::nextafter(0.25, 0.0), out), 0.0);

    // Monodisperse: 1 everywhere, whatever x0.
    const SizeDistribution mono = Monodisperse{3.0};
    EXPECT_EQ(Density(mono).eval(1.0, 123.0, out), 1.0);
}

TEST(Density, TabulatedInterpolatesLinearlyInRadius) {
    // At r = 3, halfway between 2 (density 3) and 4 (density 1), linear interpolation in r gives
    // 2. At r = 5 it gives 1 + (5 - 4)/(8 - 4) * (5 - 1) = 2. Outside [1, 8] the density is 0, and
    // both slots are zeroed everywhere.
    const SizeDistribution table = Tabulated{{1.0, 2.0, 4.0, 8.0}, {0.0, 3.0, 1.0, 5.0}};
    const Density density(table);
    double out[2] = {9.0, 9.0};
    struct Point {
        double r, rho;
        const char* why;
    };
    const Point points[] = {
        {1.0, 0.0, "first radius"},
        {2.0, 3.0, "inner radius"},
        {4.0, 1.0, "inner radius"},
        {8.0, 5.0, "last radius"},
        {1.5, 1.5, "midpoint"},
        {3.0, 2.0, "linear in r, not in ln r"},
        {5.0, 2.0, "last interval"},
        {0.5, 0.0, "below"},
        {8.5, 0.0, "above"},
    };
    for (const auto& point : points) {
        EXPECT_EQ(density.eval(1.0, point.r, out), point.rho) << point.why;
        EXPECT_EQ(out[0], 0.0);
        EXPECT_EQ(out[1], 0.0);
    }
    // The end points read as their densities even when the neighbours differ
    // by many orders of magnitude.
    const SizeDistribution steep = Tabulated{{1.0, 2.0}, {1e20, 1.0}};
    EXPECT_EQ(Density(steep).eval(1.0, 2.0, out), 1.0);
    EXPECT_EQ(Density(steep).eval(1.0, 1.0, out), 1e20);
    const SizeDistribution rising = Tabulated{{1.0, 2.0, 3.0}, {1.0, 1e20, 3.0}};
    EXPECT_EQ(Density(rising).eval(1.0, 2.0, out), 1e20);
}

TEST(Density, ReferenceRadiusAndLogWidthBranches) {
    struct Case {
        const char* why;
        SizeDistribution distribution;
        double x0, w;
    };
    // With variance 0.4 the gamma reference radius is the effective radius itself. Power law picks
    // min_radius for exponent 0 and max_radius for a negative exponent, with infinite width.
    // Monodisperse and tabulated give x0 = 1 and infinite width; EXPECT_DOUBLE_EQ accepts inf
    // against inf.
    const Case cases[] = {
        {"gamma without a mode", Gamma{2.0, 0.4}, 2.0, std::sqrt(0.4 / 0.2)},
        {"modified gamma, alpha <= 0", ModifiedGamma{-0.5, 2.0, 0.5}, 1.0, 2.0},
        {"modified gamma, alpha < 1", ModifiedGamma{0.25, 0.5, 2.0}, 1.0, 1.0 / std::sqrt(0.5)},
        {"power law, exponent 0", PowerLaw{0.0, 0.25, 4.0}, 0.25, inf},
        {"power law, negative exponent", PowerLaw{-1.0, 0.25, 4.0}, 4.0, inf},
        {"monodisperse", Monodisperse{3.0}, 1.0, inf},
        {"tabulated", Tabulated{{2.0, 3.0}, {1.0, 1.0}}, 1.0, inf},
    };
    for (const auto& c : cases) {
        const Density density(c.distribution);
        EXPECT_DOUBLE_EQ(density.reference_radius(), c.x0) << c.why;
        EXPECT_DOUBLE_EQ(density.log_width(), c.w) << c.why;
    }
}

TEST(Density, UnderflowedDensityHasZeroDerivatives) {
    double out[3] = {nan, nan, nan};
    // r^gamma overflows: the log-density is -inf and its factors infinite.
    const SizeDistribution modified = ModifiedGamma{2.0, 3.0, 3.0};
    // r^3 at r = 1e200 is 1e600, beyond the double range, yet the density and all three slots must
    // be exactly 0 rather than NaN.
    EXPECT_EQ(Density(modified).eval(1.0, 1e200, out), 0.0);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 0.0);
    // (a b)^2 underflows far in a narrow gamma tail.
    const SizeDistribution gamma = Gamma{1e-160, 1e-10};
    std::fill(out, out + 3, nan);
    // Far in this narrow gamma tail the density underflows to 0, and slots 0 and 1 must follow it
    // to exactly 0.
    EXPECT_EQ(Density(gamma).eval(1e-160, 1e-150, out), 0.0);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.0);
}

TEST(Density, MultimodalIsNeverEvaluated) {
    const SizeDistribution bimodal = multimodal({{1.0, Monodisperse{1.0}}});
    // Constructing a Density from a multimodal distribution is allowed; eval, reference_radius and
    // log_width each throw a Fault instead.
    const Density density(bimodal);
    double out[1];
    try {
        (void)density.eval(1.0, 1.0, out);
        FAIL() << "no fault";
    } catch (const velkor::error::Fault& fault) {
        EXPECT_EQ(fault.message, "internal error: entered unreachable code: multimodal distributions are split");
    }
    EXPECT_THROW((void)density.reference_radius(), velkor::error::Fault);
    EXPECT_THROW((void)density.log_width(), velkor::error::Fault);
}

}  // namespace
