/*
 * Checks how the tunable parameters of an ensemble request are listed, named and compared, and how
 * validate accepts or rejects a whole request. component_parameters and mixture_parameters build
 * ordered EnsembleParam lists whose names either carry a cN. component prefix or not.
 * EnsembleParam equality matches component, mode presence and index, kind and distribution name
 * text. Each Validate case starts from a fresh valid Request, applies one change and compares the
 * result with an exact invalid-input Error. The cases also pin the order in which validate checks
 * things: when two things are wrong, only the first in that order is reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ensemble/ensemble.hpp"
#include "error/error.hpp"

namespace {

using namespace velkor::ensemble;
using namespace velkor::ensemble::distribution;
using velkor::error::Error;

// Shared non-finite values for the cases that check that validate rejects infinity and NaN.
constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

// Wraps a list of weighted modes in a Multimodal, so a nested call can serve as one mode's own
// distribution.
SizeDistribution multimodal(std::vector<Mode> modes) { return Multimodal{std::move(modes)}; }

// Takes the component first, while the returned brace list is given mode, kind, then component;
// swapping the order there would mislabel every record built by the tests.
EnsembleParam param(std::uint64_t component, std::optional<std::uint64_t> mode, ParamKind kind) {
    return {mode, kind, component};
}

// Forwards to names, which maps each record to its name, with or without the cN. component prefix,
// keeping the list's order.
std::vector<std::string> names_of(const std::vector<EnsembleParam>& parameters, bool qualified) {
    return names(parameters, qualified);
}

using Names = std::vector<std::string>;

// A list holds the distribution's own parameters first, then m_real and m_imag, then weight only
// when asked. A power law exposes only its exponent and a tabulated distribution none. For a
// multimodal distribution each mode gives its parameters and then its mode weight under a modeN.
// prefix; a tabulated or nested multimodal mode gives only that weight, and an empty mode list
// adds nothing.
TEST(Parameters, ComponentLists) {
    const SizeDistribution tabulated = Tabulated{{1.0, 2.0}, {1.0, 1.0}};
    struct Case {
        const char* why;
        SizeDistribution distribution;
        bool with_weight;
        Names names;
    };
    const Case cases[] = {
        {"lognormal", Lognormal{0.1, 1.5}, true, {"median_radius", "width", "m_real", "m_imag", "weight"}},
        {"gamma", Gamma{1.0, 0.1}, false, {"effective_radius", "effective_variance", "m_real", "m_imag"}},
        {"modified gamma", ModifiedGamma{1.0, 2.0, 0.5}, false, {"alpha", "b", "gamma", "m_real", "m_imag"}},
        {"power law: exponent only", PowerLaw{3.0, 0.1, 1.0}, false, {"exponent", "m_real", "m_imag"}},
        {"monodisperse", Monodisperse{1.0}, false, {"radius", "m_real", "m_imag"}},
        {"tabulated", tabulated, false, {"m_real", "m_imag"}},
        {"tabulated with weight", tabulated, true, {"m_real", "m_imag", "weight"}},
        {"bimodal gamma",
         multimodal({{1.0, Gamma{1.0, 0.1}}, {2.0, Gamma{3.0, 0.2}}}),
         true,
         {"mode0.effective_radius", "mode0.effective_variance", "mode0.weight", "mode1.effective_radius",
          "mode1.effective_variance", "mode1.weight", "m_real", "m_imag", "weight"}},
        {"modes without parameters",
         multimodal({{1.0, tabulated}, {1.0, multimodal({{1.0, Monodisperse{1.0}}})}, {1.0, Monodisperse{2.0}}}),
         false,
         {"mode0.weight", "mode1.weight", "mode2.radius", "mode2.weight", "m_real", "m_imag"}},
        {"no modes", multimodal({}), false, {"m_real", "m_imag"}},
    };
    for (const auto& c : cases) {
        // Component index 3 is arbitrary; every record must carry it, whatever the distribution.
        const auto parameters = component_parameters(3, c.distribution, c.with_weight);
        EXPECT_EQ(names_of(parameters, false), c.names) << c.why;
        for (const auto& p : parameters) EXPECT_EQ(p.component, 3u) << c.why;
    }
}

// Mode-level records carry their mode index, while m_real, m_imag and the component weight carry
// none; that is what separates mode1's weight from the component weight.
TEST(Parameters, RecordsOfABimodalComponent) {
    const SizeDistribution bimodal = multimodal({{1.0, Lognormal{0.1, 1.5}}, {1.0, Monodisperse{1.0}}});
    const std::vector<EnsembleParam> expected = {
        param(2, 0, ParamKind::distribution("median_radius")),
        param(2, 0, ParamKind::distribution("width")),
        param(2, 0, ParamKind::weight()),
        param(2, 1, ParamKind::distribution("radius")),
        param(2, 1, ParamKind::weight()),
        param(2, std::nullopt, ParamKind::m_real()),
        param(2, std::nullopt, ParamKind::m_imag()),
        param(2, std::nullopt, ParamKind::weight()),
    };
    EXPECT_EQ(component_parameters(2, bimodal, true), expected);
}

// mixture_parameters joins each component's list in component order and always adds the component
// weight, so c2 ends with c2.weight although the power law has a single parameter.
TEST(Parameters, MixtureListAndNames) {
    EXPECT_TRUE(mixture_parameters({}).empty());
    const std::vector<Component> components = {
        {{}, Lognormal{0.1, 1.5}, 1.0},
        {{}, multimodal({{1.0, Monodisperse{1.0}}, {1.0, Lognormal{0.2, 2.0}}}), 2.0},
        {{}, PowerLaw{3.0, 0.1, 1.0}, 0.5},
    };
    const auto parameters = mixture_parameters(components);
    EXPECT_EQ(names_of(parameters, true),
              (Names{"c0.median_radius", "c0.width", "c0.m_real", "c0.m_imag", "c0.weight",
                     "c1.mode0.radius", "c1.mode0.weight", "c1.mode1.median_radius", "c1.mode1.width",
                     "c1.mode1.weight", "c1.m_real", "c1.m_imag", "c1.weight",
                     "c2.exponent", "c2.m_real", "c2.m_imag", "c2.weight"}));
    // Unqualified names of several components may repeat; callers choose the flag.
    const auto plain = names_of(parameters, false);
    // Index 2 is c0.m_real and index 10 is c1.m_real: c0 takes indices 0 to 4 and c1's two modes
    // take 5 to 9, so both print as plain m_real.
    EXPECT_EQ(plain[2], "m_real");
    EXPECT_EQ(plain[10], "m_real");
    // Index 8 is c1.mode1.width; the mode prefix stays even without the component prefix.
    EXPECT_EQ(plain[8], "mode1.width");

    // name builds an optional cN., then modeN. when a mode is set, then the kind's own name.
    EXPECT_EQ(param(2, 1, ParamKind::distribution("width")).name(true), "c2.mode1.width");
    EXPECT_EQ(param(2, 1, ParamKind::distribution("width")).name(false), "mode1.width");
    EXPECT_EQ(param(0, std::nullopt, ParamKind::weight()).name(true), "c0.weight");
    EXPECT_EQ(param(0, std::nullopt, ParamKind::weight()).name(false), "weight");
    // The mode prefix is added for any kind with a mode set, m_imag included, and multi-digit
    // indices print in full.
    EXPECT_EQ(param(12, 34, ParamKind::m_imag()).name(true), "c12.mode34.m_imag");
}

// Equality compares the component, whether a mode is present and its index, the kind, and for
// distribution kinds the name.
TEST(Parameters, Equality) {
    const EnsembleParam width = param(1, 0, ParamKind::distribution("width"));
    // A separately owned string with the same text checks that names compare by content.
    std::string text = "width";
    struct Case {
        const char* why;
        EnsembleParam other;
        bool equal;
    };
    const Case cases[] = {
        {"same", param(1, 0, ParamKind::distribution("width")), true},
        {"same name text elsewhere", param(1, 0, ParamKind::distribution(text)), true},
        {"other name", param(1, 0, ParamKind::distribution("median_radius")), false},
        {"other component", param(0, 0, ParamKind::distribution("width")), false},
        {"other mode", param(1, 1, ParamKind::distribution("width")), false},
        {"mode absent", param(1, std::nullopt, ParamKind::distribution("width")), false},
        {"other kind", param(1, 0, ParamKind::weight()), false},
    };
    for (const auto& c : cases) EXPECT_EQ(width == c.other, c.equal) << c.why;
    EXPECT_NE(param(0, std::nullopt, ParamKind::m_real()), param(0, std::nullopt, ParamKind::m_imag()));
    // An absent mode differs from mode 0, so a component weight never equals its first mode's
    // weight.
    EXPECT_NE(param(0, std::nullopt, ParamKind::weight()), param(0, 0, ParamKind::weight()));
    EXPECT_EQ(param(0, 0, ParamKind::weight()), param(0, 0, ParamKind::weight()));
}

// A valid request of one lognormal component at two wavelengths, with its
// full (weighted) parameter list; each case changes one thing.
struct Request {
    // Each Component holds its refractive indices, one per wavelength, then its distribution, then
    // its weight.
    std::vector<Component> components;
    std::vector<double> wavelengths;
    EnsembleOptions options;
    // The list that requested derivatives are matched against; add rebuilds it, and cases that
    // want another list assign it afterwards.
    std::vector<EnsembleParam> parameters;

    // Every setting lies inside validate's accepted ranges, so the base case passes and each
    // case's error comes from its own change.
    Request() {
        components.push_back({{{1.5, 0.01}, {1.33, 0.0}}, Lognormal{0.5, 1.5}, 1.0});
        wavelengths = {0.5, 0.6};
        options.rtol = 1e-6;
        options.max_panels = 100;
        options.greek = GreekRequest::order(16);
        options.mu = {-1.0, 0.0, 1.0};
        // The qualified list with the component weight: c0.median_radius, c0.width, c0.m_real,
        // c0.m_imag, c0.weight.
        parameters = mixture_parameters(components);
    }

    // Gives the new component two refractive indices to match both wavelengths, so only its
    // distribution or weight can make validate fail.
    void add(SizeDistribution distribution, double weight) {
        components.push_back({{{1.5, 0.0}, {1.5, 0.0}}, std::move(distribution), weight});
        parameters = mixture_parameters(components);
    }
};

struct ValidateCase {
    const char* why;
    // Applied to a fresh Request, so no case sees another's changes.
    std::function<void(Request&)> change;
    std::string message;  // empty: valid
};

// Shared kinds for derivative requests; matching depends only on the name text.
const ParamKind median = ParamKind::distribution("median_radius");
const ParamKind width = ParamKind::distribution("width");

// The cases pin validate's order: rtol, max_panels, Greek order, refine_order, cosines,
// wavelengths, then for each component its distribution, refractive index count, weight and mode
// weight sum, with component 0 finished before component 1, then the weight sum, and last the
// requested derivatives.
TEST(Validate, ChecksAndMessages) {
    // Prefix for an empty, zero or overflowing weight sum; the sum follows in plain notation.
    const std::string no_sum = "the mixture weights must have a finite, positive sum, got ";
    // Bounds are inclusive: rtol 1e-13 and 0.1, max_panels 1, Greek order 2097152 and refine_order
    // 1024 all pass. Values in messages print in plain notation, so 9.9e-14 reads
    // 0.000000000000099.
    const ValidateCase cases[] = {
        {"base request", [](Request&) {}, ""},
        // rtol, panels, orders
        {"rtol lower end", [](Request& q) { q.options.rtol = 1e-13; }, ""},
        {"rtol upper end", [](Request& q) { q.options.rtol = 0.1; }, ""},
        {"rtol 0.2", [](Request& q) { q.options.rtol = 0.2; }, "rtol must be in [1e-13, 0.1], got 0.2"},
        {"rtol below", [](Request& q) { q.options.rtol = 9.9e-14; },
         "rtol must be in [1e-13, 0.1], got 0.000000000000099"},
        {"rtol NaN", [](Request& q) { q.options.rtol = nan; }, "rtol must be in [1e-13, 0.1], got NaN"},
        {"rtol before max_panels",
         [](Request& q) {
             // Both options are wrong; rtol is reported because it is checked first.
             q.options.rtol = 0.0;
             q.options.max_panels = 0;
         },
         "rtol must be in [1e-13, 0.1], got 0"},
        {"max_panels 0", [](Request& q) { q.options.max_panels = 0; }, "max_panels must be at least 1"},
        {"max_panels 1", [](Request& q) { q.options.max_panels = 1; }, ""},
        {"Greek order at the limit", [](Request& q) { q.options.greek = GreekRequest::order(2097152); }, ""},
        {"Greek order above", [](Request& q) { q.options.greek = GreekRequest::order(2097153); },
         "the Greek order must be at most 2097152, got 2097153"},
        {"all orders", [](Request& q) { q.options.greek = GreekRequest::all_orders(); }, ""},
        {"no Greek", [](Request& q) { q.options.greek = GreekRequest::off(); }, ""},
        {"refine order at the limit", [](Request& q) { q.options.refine_order = 1024; }, ""},
        {"refine order above", [](Request& q) { q.options.refine_order = 1025; },
         "refine_order must be at most 1024, got 1025"},
        {"Greek order before refine order",
         [](Request& q) {
             // Both limits are exceeded; the Greek order is checked first, and 1 << 30 is reported
             // as 1073741824.
             q.options.refine_order = 5000;
             q.options.greek = GreekRequest::order(1u << 30);
         },
         "the Greek order must be at most 2097152, got 1073741824"},
        // cosines and wavelengths
        {"no cosines", [](Request& q) { q.options.mu.clear(); }, ""},
        {"cosine above 1", [](Request& q) { q.options.mu = {0.5, 1.0000001}; },
         "cosine 1 must be in [-1, 1], got 1.0000001"},
        {"cosine below -1", [](Request& q) { q.options.mu = {-1.5}; }, "cosine 0 must be in [-1, 1], got -1.5"},
        {"cosine NaN", [](Request& q) { q.options.mu = {0.0, 0.0, nan}; }, "cosine 2 must be in [-1, 1], got NaN"},
        {"cosines before wavelengths",
         [](Request& q) {
             // The cosine is reported although wavelength 0 is also invalid, since cosines come
             // first.
             q.options.mu = {2.0};
             q.wavelengths[0] = -1.0;
         },
         "cosine 0 must be in [-1, 1], got 2"},
        {"no wavelengths",
         [](Request& q) {
             // An empty wavelength list passes when the refractive index list is emptied with it,
             // since both counts are then zero.
             q.wavelengths.clear();
             q.components[0].refractive_index.clear();
         },
         ""},
        {"wavelength 0", [](Request& q) { q.wavelengths[1] = 0.0; }, "wavelength 1 must be finite and > 0, got 0"},
        {"wavelength -1", [](Request& q) { q.wavelengths[0] = -1.0; },
         "wavelength 0 must be finite and > 0, got -1"},
        {"wavelength inf", [](Request& q) { q.wavelengths[1] = inf; },
         "wavelength 1 must be finite and > 0, got inf"},
        {"wavelength NaN", [](Request& q) { q.wavelengths[0] = nan; },
         "wavelength 0 must be finite and > 0, got NaN"},
        // components
        {"no components", [](Request& q) { q.components.clear(); }, no_sum + "0"},
        {"bad distribution", [](Request& q) { q.components[0].distribution = Lognormal{0.5, 1.0}; },
         "component 0: invalid input: the lognormal width must be finite and > 1, got 1"},
        {"bad second distribution", [](Request& q) { q.add(Gamma{1.0, 0.7}, 1.0); },
         "component 1: invalid input: effective_variance must be in (0, 0.5), got 0.7"},
        {"bad mode",
         [](Request& q) {
             // The mode error is embedded twice, so the display shows invalid input at the
             // component, the mode and the width.
             q.components[0].distribution =
                 multimodal({{1.0, Monodisperse{1.0}}, {1.0, Lognormal{0.1, 0.5}}});
         },
         "component 0: invalid input: mode 1: invalid input: the lognormal width must be finite and > 1, got 0.5"},
        {"nested modes",
         [](Request& q) {
             // Nesting is refused by a component-level message, with no embedded inner display.
             q.components[0].distribution = multimodal({{1.0, multimodal({{1.0, Monodisperse{1.0}}})}});
         },
         "component 0: the modes of a multimodal distribution cannot be multimodal"},
        {"too many refractive indices", [](Request& q) { q.components[0].refractive_index.push_back({1.5, 0.0}); },
         "component 0 has 3 refractive indices for 2 wavelengths"},
        {"distribution before refractive indices",
         [](Request& q) {
             // With no refractive indices the count is wrong too, but the distribution error is
             // reported first.
             q.components[0].refractive_index.clear();
             q.components[0].distribution = Monodisperse{-1.0};
         },
         "component 0: invalid input: radius must be finite and > 0, got -1"},
        {"negative weight", [](Request& q) { q.components[0].weight = -1.0; },
         "the weight of component 0 must be finite and >= 0, got -1"},
        {"infinite weight", [](Request& q) { q.components[0].weight = inf; },
         "the weight of component 0 must be finite and >= 0, got inf"},
        {"NaN weight", [](Request& q) { q.components[0].weight = nan; },
         "the weight of component 0 must be finite and >= 0, got NaN"},
        {"refractive indices before weight",
         [](Request& q) {
             // The count of 1 for 2 wavelengths is reported before the negative weight.
             q.components[0].weight = -1.0;
             q.components[0].refractive_index.pop_back();
         },
         "component 0 has 1 refractive indices for 2 wavelengths"},
        {"mode weights overflow",
         [](Request& q) {
             // Each mode weight is finite, but 1e308 + 1e308 overflows to infinity, which validate
             // rejects.
             q.components[0].distribution = multimodal({{1e308, Monodisperse{1.0}}, {1e308, Monodisperse{2.0}}});
         },
         "component 0: the mode weights must have a finite sum"},
        {"weight before mode sum",
         [](Request& q) {
             // The negative component weight is reported before the overflowing mode weight sum.
             q.components[0].distribution = multimodal({{1e308, Monodisperse{1.0}}, {1e308, Monodisperse{2.0}}});
             q.components[0].weight = -2.0;
         },
         "the weight of component 0 must be finite and >= 0, got -2"},
        {"first component's weight before second's distribution",
         [](Request& q) {
             // Component 0's weight fails before component 1's zero radius is checked.
             q.components[0].weight = -1.0;
             q.add(Monodisperse{0.0}, 1.0);
         },
         "the weight of component 0 must be finite and >= 0, got -1"},
        // the sum of the weights
        {"single weight 0", [](Request& q) { q.components[0].weight = 0.0; }, no_sum + "0"},
        {"single weight -0", [](Request& q) { q.components[0].weight = -0.0; }, no_sum + "0"},
        {"weights 0 and 1",
         [](Request& q) {
             // A zero weight is allowed when another component makes the sum positive.
             q.components[0].weight = 0.0;
             q.add(Monodisperse{1.0}, 1.0);
         },
         ""},
        {"weights -0 and 1",
         [](Request& q) {
             // Negative zero passes the weight check, since -0.0 >= 0 holds; alone, it gives a sum
             // that is reported as 0.
             q.components[0].weight = -0.0;
             q.add(Monodisperse{1.0}, 1.0);
         },
         ""},
        {"weights overflow",
         [](Request& q) {
             // Two finite weights of 1e308 sum to infinity, reported as inf.
             q.components[0].weight = 1e308;
             q.add(Monodisperse{1.0}, 1e308);
         },
         no_sum + "inf"},
        {"sum before derivatives",
         [](Request& q) {
             q.components[0].weight = 0.0;
             // Component 5 does not exist, yet the zero sum is reported first.
             q.options.derivatives = {param(5, std::nullopt, median)};
         },
         no_sum + "0"},
        // derivatives
        {"requested parameters",
         [](Request& q) {
             // Requests need not follow the list's order; each only has to match some record.
             q.options.derivatives = {param(0, std::nullopt, ParamKind::weight()), param(0, std::nullopt, median),
                                      param(0, std::nullopt, ParamKind::m_imag())};
         },
         ""},
        {"twice, qualified by the component weight",
         [](Request& q) {
             // The duplicate is named with the c0 prefix because the list holds the component
             // weight.
             q.options.derivatives = {param(0, std::nullopt, width), param(0, std::nullopt, median),
                                      param(0, std::nullopt, width)};
         },
         "parameter c0.width requested twice"},
        {"twice, unqualified",
         [](Request& q) {
             // For a single component, a list without the component weight makes names
             // unqualified.
             q.parameters = component_parameters(0, q.components[0].distribution, false);
             q.options.derivatives = {param(0, std::nullopt, median), param(0, std::nullopt, median)};
         },
         "parameter median_radius requested twice"},
        {"unknown, qualified",
         [](Request& q) { q.options.derivatives = {param(0, 0, width)}; },
         "no parameter c0.mode0.width here; the parameters are "
         "[\"c0.median_radius\", \"c0.width\", \"c0.m_real\", \"c0.m_imag\", \"c0.weight\"]"},
        {"unknown, unqualified",
         [](Request& q) {
             q.parameters = component_parameters(0, q.components[0].distribution, false);
             q.options.derivatives = {param(0, std::nullopt, median), param(0, std::nullopt, ParamKind::weight())};
         },
         "no parameter weight here; the parameters are [\"median_radius\", \"width\", \"m_real\", \"m_imag\"]"},
        {"two components qualify names",
         [](Request& q) {
             // With two components the names are qualified even though the list has no component
             // weight; c1.radius is unknown because the list covers only component 0.
             q.add(Monodisperse{1.0}, 1.0);
             q.parameters = component_parameters(0, q.components[0].distribution, false);
             q.options.derivatives = {param(1, std::nullopt, ParamKind::distribution("radius"))};
         },
         "no parameter c1.radius here; the parameters are "
         "[\"c0.median_radius\", \"c0.width\", \"c0.m_real\", \"c0.m_imag\"]"},
        {"a mode weight does not qualify names",
         [](Request& q) {
             // The mode weight carries a mode index, so it does not count as a component weight
             // and names stay unqualified; the requested component weight is therefore unknown.
             q.components[0].distribution = multimodal({{1.0, Monodisperse{1.0}}});
             q.parameters = component_parameters(0, q.components[0].distribution, false);
             q.options.derivatives = {param(0, std::nullopt, ParamKind::weight())};
         },
         "no parameter weight here; the parameters are [\"mode0.radius\", \"mode0.weight\", \"m_real\", \"m_imag\"]"},
        {"first failure in request order",
         [](Request& q) {
             // The unknown request at position 1 is reported before the duplicate at position 2,
             // and an unknown request that repeats is reported as unknown, not as a duplicate.
             q.options.derivatives = {param(0, std::nullopt, median), param(0, 3, median),
                                      param(0, std::nullopt, median)};
         },
         "no parameter c0.mode3.median_radius here; the parameters are "
         "[\"c0.median_radius\", \"c0.width\", \"c0.m_real\", \"c0.m_imag\", \"c0.weight\"]"},
        {"an unknown parameter repeated is unknown first",
         [](Request& q) { q.options.derivatives = {param(0, 3, median), param(0, 3, median)}; },
         "no parameter c0.mode3.median_radius here; the parameters are "
         "[\"c0.median_radius\", \"c0.width\", \"c0.m_real\", \"c0.m_imag\", \"c0.weight\"]"},
        {"empty list of the batch",
         [](Request& q) {
             // An empty list passes while no derivative is requested, even though it covers
             // neither component.
             q.add(Gamma{1.0, 0.1}, 1.0);
             q.parameters.clear();
         },
         ""},
        {"empty list refuses every request",
         [](Request& q) {
             // Against an empty list every request is unknown, and the list prints as [].
             q.parameters.clear();
             q.options.derivatives = {param(0, std::nullopt, ParamKind::m_real())};
         },
         "no parameter m_real here; the parameters are []"},
    };
    for (const auto& c : cases) {
        Request request;
        c.change(request);
        const auto result = validate(request.components, request.wavelengths, request.options, request.parameters);
        if (c.message.empty()) {
            // gtest evaluates the streamed text only when the expectation fails, so error() is
            // read only when result holds an error.
            EXPECT_TRUE(result.ok()) << c.why << ": " << result.error().display();
        } else {
            ASSERT_FALSE(result.ok()) << c.why;
            // Every rejection is of the invalid-input kind, and the comparison covers the full
            // message text.
            EXPECT_EQ(result.error(), Error::invalid_input(c.message)) << c.why;
        }
    }
}

}  // namespace
