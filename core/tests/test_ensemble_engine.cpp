// The engine end to end on small requests: single spheres against the Mie
// solver, a size distribution against a brute-force rule written here,
// mixtures against their components, batches against single runs, and the
// engine's own failures.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "ensemble/engine.hpp"
#include "ensemble/ensemble.hpp"
#include "ensemble/pass1.hpp"
#include "ensemble/pass2.hpp"
#include "mie/mie.hpp"
#include "special/gauss_legendre.hpp"

namespace {

using namespace velkor;
using namespace velkor::ensemble;
using namespace velkor::ensemble::distribution;
using Complex = std::complex<double>;

// Used for the size parameter x = 2 PI r / lambda and the geometric cross-section G = PI r^2 in
// the reference values below.
constexpr double PI = std::numbers::pi;

// Builds engine options with the given relative tolerance, a panel cap of 100000, and the cosines
// at which a phase matrix is wanted; an empty mu asks for none, and every other field keeps its
// default.
EnsembleOptions options(double rtol = 1e-6, std::vector<double> mu = {}) {
    EnsembleOptions o;
    o.rtol = rtol;
    o.max_panels = 100000;
    o.mu = std::move(mu);
    return o;
}

// The braces follow the field order of EnsembleParam (mode, kind, component), while the arguments
// put the component index first, so calls here read as component then kind.
EnsembleParam parameter(std::uint64_t component, ParamKind kind, std::optional<std::uint64_t> mode = std::nullopt) {
    return {mode, kind, component};
}

// On failure it records a non-fatal failure with the engine's message and returns an empty vector,
// so the caller's size assertion stops the test instead of indexing nothing.
std::vector<EnsembleResult> run_ok(const std::vector<Component>& components, const std::vector<double>& wavelengths,
                                   const EnsembleOptions& o) {
    auto r = engine::run(components, wavelengths, o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? std::move(r).value() : std::vector<EnsembleResult>{};
}

// Reference efficiencies straight from the Mie solver; the Jacobian is computed only when a
// destination is passed, and the tests below read its row 0 as d/dx and rows 1 and 2 as d/dm_real
// and d/dm_imag.
mie::Efficiencies efficiencies(double x, Complex m, std::optional<mie::EfficienciesJacobian>* jacobian = nullptr) {
    mie::Mie w;
    auto s = w.solve({}, jacobian != nullptr, x, m);
    EXPECT_TRUE(s.ok());
    if (jacobian) *jacobian = s->efficiencies_jacobian();
    return s->efficiencies();
}

// A single radius needs no quadrature, so the engine must give the sphere's own numbers exactly,
// with zero error bars and zero panels.
TEST(Engine, MonodisperseIsTheSphere) {
    const double r = 0.7, lambda = 0.55;
    const Complex m(1.5, 0.01);
    std::vector<Component> c{{{m}, Monodisperse{r}, 1.0}};
    // The cosines 1.0 and -1.0 put the forward and backward directions among the phase-matrix
    // points.
    auto o = options(1e-6, {1.0, 0.3, -1.0});
    // radius, m_real, m_imag of the single distribution
    o.derivatives = {parameter(0, ParamKind::distribution("radius")), parameter(0, ParamKind::m_real()),
                     parameter(0, ParamKind::m_imag())};
    const auto results = run_ok(c, {lambda}, o);
    ASSERT_EQ(results.size(), 1u);
    const EnsembleResult& e = results[0];
    // For r = 0.7 and lambda = 0.55, x = 2 PI 0.7 / 0.55 is about 8.00 and G = PI 0.49 is about
    // 1.54; dx/dr is 2 PI / lambda, which is the factor in the radius derivative below.
    const double x = 2 * PI * r / lambda, G = PI * r * r;
    std::optional<mie::EfficienciesJacobian> J;
    const mie::Efficiencies q = efficiencies(x, m, &J);
    // Slots 0 to 3 are cross-sections, G times the matching efficiency, so they are the only slots
    // scaled by G.
    const std::size_t slot[] = {0, 1, 2, 3};  // C_ext, C_sca, C_abs, C_back
    for (std::size_t i : slot) {
        EXPECT_DOUBLE_EQ(e.values.scalars[i], G * q[i]) << i;
        EXPECT_EQ(e.errors.scalars[i], 0.0) << i;
        // d/dr = Q dG/dr + G dQ/dx dx/dr; d/dm parts are G dQ/dm.
        EXPECT_NEAR(e.d[0].scalars[i], q[i] * 2 * PI * r + G * (*J)[0][i] * 2 * PI / lambda,
                    1e-13 * std::abs(e.d[0].scalars[i]) + 1e-300) << i;
        // The m parts carry no dx factor because x does not depend on m; the 1e-300 keeps the
        // tolerance positive when a derivative is exactly zero.
        EXPECT_NEAR(e.d[1].scalars[i], G * (*J)[1][i], 1e-13 * std::abs(G * (*J)[1][i]) + 1e-300) << i;
        EXPECT_NEAR(e.d[2].scalars[i], G * (*J)[2][i], 1e-13 * std::abs(G * (*J)[2][i]) + 1e-300) << i;
    }
    // Slot 5 compares to the unscaled q[4], so it is a ratio in which G cancels; slot 8 is
    // expected to equal r itself for a single radius.
    EXPECT_DOUBLE_EQ(e.values.scalars[5], q[4]);
    EXPECT_DOUBLE_EQ(e.values.scalars[8], r);
    // With no integration the single reported range collapses to the pair (r, r).
    EXPECT_EQ(e.panels, 0u);
    EXPECT_TRUE(e.converged);
    ASSERT_EQ(e.ranges.size(), 1u);
    EXPECT_EQ(e.ranges[0], std::make_pair(r, r));

    // Normalised phase matrix: the sphere's, scaled to unit half-integral.
    mie::Mie w;
    // The reference phase matrix lays out four rows of three cosines as consecutive 3-entry blocks
    // of F, matching the engine's phase[k][j]; the tolerance is relative to F[0], the first row at
    // the forward cosine.
    auto s = w.solve({}, false, x, m);
    std::vector<double> F(12);
    ASSERT_TRUE(s->phase_matrix(o.mu, false, {std::span(F).subspan(0, 3), std::span(F).subspan(3, 3),
                                               std::span(F).subspan(6, 3), std::span(F).subspan(9, 3)}).ok());
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < 3; ++j)
            EXPECT_NEAR((*e.values.phase)[k][j], F[3 * k + j], 1e-13 * std::abs(F[0])) << k << " " << j;
}

// int_{ln a}^{ln b} f(r) rho(r) r d ln r on a composite 20-point Gauss-Legendre rule.
std::vector<double> brute_force(const std::function<double(double)>& rho, double a, double b, std::size_t panels,
                                double lambda, Complex m) {
    // A fixed 20-point rule on each of many equal panels serves as the independent reference the
    // engine's adaptive panels are judged against.
    const auto rule = special::gauss_legendre::gauss_legendre(20);
    std::vector<double> sums(5, 0.0);  // N, C_ext, C_sca, C_abs, g C_sca
    mie::Mie w;
    // Panels are equal in ln r; for the lognormal case the range is 18 ln 1.6, about 8.46, so 3000
    // panels are each about 0.0028 wide.
    const double la = std::log(a), lb = std::log(b), width = (lb - la) / panels;
    for (std::size_t p = 0; p < panels; ++p) {
        // Each panel's nodes in [-1, 1] map to c plus or minus width/2, which is why the weights
        // carry a factor of half the width.
        const double c = la + (p + 0.5) * width;
        for (std::size_t i = 0; i < rule->nodes.size(); ++i) {
            const double r = std::exp(c + 0.5 * width * rule->nodes[i]);
            // The extra factor r turns rho(r) d ln r into rho(r) dr, so the sums integrate against
            // the distribution in r.
            const double u = 0.5 * width * rule->weights[i] * rho(r) * r;
            auto s = w.solve({}, false, 2 * PI * r / lambda, m);
            const auto q = s->efficiencies();
            const double G = PI * r * r;
            sums[0] += u;
            sums[1] += u * G * q[0];
            sums[2] += u * G * q[1];
            sums[3] += u * G * q[2];
            sums[4] += u * G * q[1] * q[4];
        }
    }
    // Dividing by sums[0] gives per-particle averages, so rho need not be normalised; the
    // asymmetry parameter is weighted by C_sca, hence its division by sums[2].
    return {sums[1] / sums[0], sums[2] / sums[0], sums[3] / sums[0], sums[4] / sums[2]};
}

TEST(Engine, DistributionsAgainstBruteForce) {
    const double lambda = 0.55;
    const Complex m(1.5, 0.01);
    struct Case {
        const char* name;
        SizeDistribution distribution;
        std::function<double(double)> rho;
        double a, b;
    };
    // s is ln 1.6; the lognormal reference covers median 0.4 times exp(plus or minus 9 s), where
    // the Gaussian factor exp(-0.5 z^2) is about 2.6e-18 of its peak.
    const double s = std::log(1.6);
    const Case cases[] = {
        {"lognormal", Lognormal{0.4, 1.6},
         [s](double r) { const double z = std::log(r / 0.4) / s; return std::exp(-0.5 * z * z) / r; }, 0.4 * std::exp(-9 * s),
         0.4 * std::exp(9 * s)},
        {"gamma", Gamma{0.6, 0.1}, [](double r) { return std::pow(r, 7.0) * std::exp(-r / 0.06); }, 1e-4, 6.0},
        {"power law", PowerLaw{3.5, 0.1, 2.0}, [](double r) { return r < 0.1 || r > 2.0 ? 0.0 : std::pow(r, -3.5); }, 0.1,
         2.0},
    };
    for (const Case& c : cases) {
        const auto reference = brute_force(c.rho, c.a, c.b, 3000, lambda, m);
        // Each distribution is checked at a loose and a tight tolerance; a result passes if it
        // lies within the engine's own error bar or within 3 rtol of the scale, whichever is
        // larger.
        for (double rtol : {1e-4, 1e-8}) {
            std::vector<Component> comps{{{m}, c.distribution.clone(), 1.0}};
            const auto e = run_ok(comps, {lambda}, options(rtol));
            ASSERT_EQ(e.size(), 1u);
            EXPECT_TRUE(e[0].converged) << c.name;
            // Slots 0, 1, 2 and 5 hold the engine's C_ext, C_sca, C_abs and asymmetry parameter,
            // in the same order as brute_force returns them.
            const std::size_t slot[] = {0, 1, 2, 5};
            for (std::size_t k = 0; k < 4; ++k) {
                const double got = e[0].values.scalars[slot[k]], bar = e[0].errors.scalars[slot[k]];
                // C_abs is controlled relative to C_ext.
                const double scale = k == 2 ? reference[0] : std::abs(reference[k]);
                EXPECT_LE(std::abs(got - reference[k]), std::max(bar, 3 * rtol * scale))
                    << c.name << " rtol " << rtol << " output " << slot[k] << " got " << got << " want " << reference[k];
            }
        }
    }
}

// Weights 1 and 3 normalise to 0.25 and 0.75; the derivative of (w1 x1 + w2 x2)/(w1 + w2) with
// respect to w_i is (x_i - mean)/(w1 + w2), and w1 + w2 = 4 gives the divisor below.
TEST(Engine, MixtureIsTheWeightedMeanWithWeightDerivatives) {
    const double lambda = 0.5;
    const Complex m(1.4, 0.002);
    std::vector<Component> mixture{{{m}, Monodisperse{0.3}, 1.0}, {{m}, Monodisperse{0.9}, 3.0}};
    auto o = options();
    o.derivatives = {parameter(0, ParamKind::weight()), parameter(1, ParamKind::weight())};
    const auto both = run_ok(mixture, {lambda}, o);
    o.derivatives.clear();
    // A single component of weight 1 is the component alone, giving the x1 and x2 that the mixture
    // should average.
    const auto one = run_ok({{{m}, Monodisperse{0.3}, 1.0}}, {lambda}, o);
    const auto two = run_ok({{{m}, Monodisperse{0.9}, 1.0}}, {lambda}, o);
    ASSERT_EQ(both.size(), 1u);
    // Only these slots are compared to the plain weighted mean; the others are left unchecked
    // here.
    for (std::size_t i : {0, 1, 2, 3, 9, 10}) {
        const double x1 = one[0].values.scalars[i], x2 = two[0].values.scalars[i];
        const double mean = 0.25 * x1 + 0.75 * x2;
        EXPECT_NEAR(both[0].values.scalars[i], mean, 1e-14 * std::abs(mean)) << i;
        EXPECT_NEAR(both[0].d[0].scalars[i], (x1 - mean) / 4, 1e-13 * std::abs(mean)) << i;
        EXPECT_NEAR(both[0].d[1].scalars[i], (x2 - mean) / 4, 1e-13 * std::abs(mean)) << i;
    }
}

// Three distributions at two wavelengths give six rows, row d * 2 + w; each row is compared with a
// standalone run of that distribution.
TEST(Engine, BatchRowsAreDistributionMajorAndShareOnePanelSet) {
    const Complex m(1.33, 0.0);
    std::vector<SizeDistribution> distributions;
    distributions.emplace_back(Lognormal{0.3, 1.5});
    distributions.emplace_back(Monodisperse{0.5});
    distributions.emplace_back(Gamma{0.4, 0.2});
    const std::vector<double> lambdas{0.4, 0.6};
    // One refractive index per wavelength, applied to every distribution in the batch.
    auto batch = engine::run_batch(distributions, std::vector<Complex>{m, m}, lambdas, options(1e-6));
    ASSERT_TRUE(batch.ok()) << batch.error().display();
    ASSERT_EQ(batch->size(), 6u);
    for (std::size_t d = 0; d < 3; ++d)
        for (std::size_t w = 0; w < 2; ++w) {
            const EnsembleResult& row = (*batch)[d * 2 + w];
            const auto alone = run_ok({{{m, m}, distributions[d].clone(), 1.0}}, lambdas, options(1e-6));
            for (std::size_t i = 0; i < 11; ++i) {
                // Both runs integrate with their own panels, so agreement is only required within
                // the sum of their two error bars.
                const double tolerance = row.errors.scalars[i] + alone[w].errors.scalars[i];
                // Distribution 1 is monodisperse and needs no quadrature, so its batch and single
                // results must match exactly.
                if (d == 1) EXPECT_EQ(row.values.scalars[i], alone[w].values.scalars[i]) << d << w << i;
                else EXPECT_LE(std::abs(row.values.scalars[i] - alone[w].values.scalars[i]), tolerance) << d << w << i;
            }
            // The two integrated distributions report the one shared panel set.
            if (d != 1) EXPECT_EQ(row.panels, (*batch)[(2 - d) * 2 + w].panels);
            else EXPECT_EQ(row.panels, 0u);
        }
    // Real m absorbs nothing.
    EXPECT_EQ((*batch)[0].values.scalars[2], 0.0);
    // With C_abs exactly 0, slot 4 is expected to be exactly 1.
    EXPECT_EQ((*batch)[0].values.scalars[4], 1.0);
}

// Each case must fail with this exact message, so the ordering of the checks and the number
// formatting are fixed here.
TEST(Engine, FailuresAndTheirOrder) {
    struct Case {
        const char* why;
        std::vector<Component> components;
        std::vector<double> wavelengths;
        std::string message;
    };
    const Complex m(1.5, 0.0);
    // For radius 1e5 at wavelength 0.5, x = 2 PI 1e5 / 0.5 is about 1.2566e6, the value quoted in
    // the first message; in the third case 1e-7 and 1e-8 both fail, and only 1e-7, the earlier
    // entry, is named, with x = 2 PI / 1e-7, about 6.28e7.
    const Case cases[] = {
        {"range beyond x = 1e6", {{{m}, PowerLaw{3.0, 1.0, 1e5}, 1.0}}, {0.5},
         "invalid input: at wavelength 5e-1, radius 1e5: the integration range reaches size parameter "
         "1.2566370614359172e6, above the accepted 1e6"},
        // C_ext and C_sca are rounding noise there, C_back exactly 0.
        {"m = 1 scatters nothing", {{{Complex(1.0, 0.0)}, Monodisperse{1.0}, 1.0}}, {0.5},
         "invalid input: the ensemble's <C_back> is 0, so its ratios (albedo, asymmetry parameter, lidar \\\n"
         "                 ratio) are undefined (does m = 1?)"},
        {"lowest failing wavelength", {{{m, m, m}, Monodisperse{1.0}, 1.0}}, {0.5, 1e-7, 1e-8},
         "invalid input: at wavelength 1e-7, radius 1e0: the size parameter x must be in [1e-30, 1e6], got "
         "6.2831853071795866e7"},
        {"empty", {}, {0.5}, "invalid input: a mixture needs a component"},
    };
    for (const Case& c : cases) {
        auto r = engine::run(c.components, c.wavelengths, options());
        ASSERT_FALSE(r.ok()) << c.why;
        EXPECT_EQ(r.error().display(), c.message) << c.why;
    }
}

// This batch is wrong in three ways at once (an rtol of 0.5 and a distribution with effective
// variance 0.7), and only the distribution error, for index 1, is reported.
TEST(Engine, BatchChecksComeFirst) {
    std::vector<SizeDistribution> d;
    d.emplace_back(Lognormal{0.3, 1.5});
    d.emplace_back(Gamma{0.4, 0.7});
    auto o = options(0.5);  // also a bad rtol
    auto r = engine::run_batch(d, std::vector<Complex>{1.5}, std::vector<double>{0.5}, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "invalid input: distribution 1: invalid input: effective_variance must be in (0, 0.5), got 0.7");
    // The count check compares refractive indices with wavelengths: 3 against 2 here.
    r = engine::run_batch(d, std::vector<Complex>{1.5, 1.5, 1.5}, std::vector<double>{0.5, 0.6}, o);
    EXPECT_EQ(r.error().display(), "invalid input: 3 refractive indices for 2 wavelengths");
    r = engine::run_batch({}, {}, {}, o);
    EXPECT_EQ(r.error().display(), "invalid input: a batch needs a distribution");
}

// With a cap of one panel, the breakpoints 2 and 3 inside [1, 4] still split it into [ln 1, ln 2],
// [ln 2, ln 3] and [ln 3, ln 4].
TEST(Pass1, InitialPanels) {
    const auto half = [](double) { return 0.5; };
    // One panel allowed, two breakpoints inside: every edge pair still gets one.
    const double breakpoints[] = {2.0, 3.0};
    auto panels = engine::initial_panels(breakpoints, half, 1, std::log(1.0), std::log(4.0), 0.5);
    ASSERT_EQ(panels.size(), 3u);
    EXPECT_EQ(panels[0].second, std::log(2.0));
    EXPECT_EQ(panels[1].second, std::log(3.0));
    // Breakpoints at the ends add no edge; every panel is at most 0.5 wide and
    // spans at most 20 units of size parameter.
    const double ends[] = {0.1, 0.1, 30.0};
    // The repeated 0.1 and the 30.0 sit on the ends and add no edge; ln(30/0.1), about 5.70, needs
    // at least 12 panels of width 0.5, while a size-parameter span of (30 - 0.1) 2 PI / 0.5, about
    // 376, needs at least 19 panels spanning 20 units each.
    panels = engine::initial_panels(ends, half, 100000, std::log(0.1), std::log(30.0), 0.5);
    EXPECT_EQ(panels.front().first, std::log(0.1));
    EXPECT_EQ(panels.back().second, std::log(30.0));
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const auto [a, b] = panels[i];
        EXPECT_LE(b - a, 0.5 + 1e-15);
        // The 0.5 divisor is the value that half returns for every radius, and the slack 1e-12
        // allows for rounding in exp.
        EXPECT_LE((std::exp(b) - std::exp(a)) * 2 * PI / 0.5, 20 * (1 + 1e-12));
        if (i > 0) {
            // Panels must be contiguous: each starts exactly where the previous one ends.
            EXPECT_EQ(a, panels[i - 1].second);
        }
    }
}

TEST(Pass2, Ladder) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1}, {1, 1}, {6, 7}, {25, 30}, {2169, 2169}, {2170, 2712}};
    // The cases map values already on the ladder to themselves (1, 2169) and move others up to the
    // next rung, as 2170 goes to 2712.
    for (auto [n, rung] : cases) EXPECT_EQ(engine::rung(n), rung) << n;
}

}  // namespace

namespace {

// Refining on the Greek terms too (an order the module never sets) gives pass
// 1 more entries to meet, so here it ends with more panels; the averages
// agree within their bars.
TEST(Engine, RefiningOnGreekTermsAddsPanelsOnly) {
    const Complex m(1.5, 0.01);
    std::vector<Component> c{{{m}, Lognormal{0.3, 1.5}, 1.0}};
    auto plain = options(1e-5);
    auto refined = options(1e-5);
    // Refine order 8 also refines on Greek terms up to order 8.
    refined.refine_order = 8;
    const auto a = run_ok(c, {0.5}, plain);
    const auto b = run_ok(c, {0.5}, refined);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_GE(b[0].panels, a[0].panels);
    EXPECT_TRUE(b[0].converged);
    // Only the four cross-sections are compared, each within the sum of both runs' error bars.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_LE(std::abs(a[0].values.scalars[i] - b[0].values.scalars[i]),
                  a[0].errors.scalars[i] + b[0].errors.scalars[i])
            << i;
}

}  // namespace

namespace {

// Panels fail at both ends of the range (below and above the validated
// domain); the leftmost failing panel is the one reported, whatever ran first.
TEST(Engine, TheLeftmostFailingPanelIsReported) {
    // At wavelength 0.5 the radius 1e-8 gives x = 2 PI 1e-8 / 0.5, about 1.26e-7, which is the
    // value the message is checked for.
    std::vector<Component> c{{{Complex(1.5, 0.0)}, PowerLaw{3.0, 1e-8, 2000.0}, 1.0}};
    // The run is repeated to show that the same panel is reported each time.
    for (int repeat = 0; repeat < 2; ++repeat) {
        auto r = engine::run(c, std::vector<double>{0.5}, options());
        ASSERT_FALSE(r.ok());
        const std::string text = r.error().display();
        // rfind with position 0 matches only at the start, so this checks that the message begins
        // with the prefix.
        EXPECT_EQ(text.rfind("outside validated domain: at wavelength 5e-1, radius 1.", 0), 0u) << text;
        EXPECT_NE(text.find("e-8: x = 1."), std::string::npos) << text;
        EXPECT_NE(text.find("e-7, m = 1.5e0 + 0e0i"), std::string::npos) << text;
    }
}

}  // namespace
