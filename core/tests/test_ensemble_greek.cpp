// Greek coefficients of ensembles: the fast path against the direct phase
// matrix, single spheres against the sphere's own coefficients, and the
// identities that catch layout slips (normalisation, vanishing low orders,
// equal bounds, reconstruction of the phase matrix at arbitrary cosines).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "ensemble/engine.hpp"
#include "ensemble/fast.hpp"
#include "mie/mie.hpp"
#include "special/gauss_legendre.hpp"
#include "special/wigner.hpp"

namespace {

using namespace velkor;
using namespace velkor::ensemble;
using namespace velkor::ensemble::distribution;
using Complex = std::complex<double>;
// Used for the size parameter and the geometric cross-section.
constexpr double PI = std::numbers::pi;

// The band block of the fast path equals G times the phase matrix of the
// sphere at the band's nodes, for odd and even node counts, with a node whose
// own N is below the band's, with and without m derivatives.
TEST(FastPath, BandBlockIsTheDirectPhaseMatrix) {
    // A fixed seed makes the random spheres, and so any failure, reproducible.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // K = 9 and 12 cover an odd and an even node count, as the test requires.
    for (std::uint64_t K : {9u, 12u}) {
        const auto rule = special::gauss_legendre::gauss_legendre(K);
        const std::uint64_t N = 40;
        // The tables are built once for the rule's nodes and up to N terms and are shared by every
        // sphere and by both derivative settings.
        const auto tables = fast::BandTables::create(rule->nodes, N);
        for (bool derivatives : {false, true}) {
            auto products = fast::PanelProducts::create(tables.rows(), N, derivatives);
            std::vector<mie::Mie> spheres(15);
            std::vector<double> x(15);
            for (std::size_t k = 0; k < 15; ++k) {
                x[k] = 1.0 + 19.0 * uniform(random);  // N from 10 to 40
                const Complex m(1.2 + uniform(random), 0.1 * uniform(random));
                auto s = spheres[k].solve({}, derivatives, x[k], m);
                ASSERT_LE(s->n_terms(), N);
                // Row k is filled from sphere k, and one multiply after the loop produces every
                // band block at once.
                products.fill(k, *s);
            }
            products.multiply(tables, N);
            for (std::size_t k = 0; k < 15; ++k) {
                // The reference is recomputed from the same solved sphere through MieSolution's
                // own phase-matrix path.
                mie::MieSolution s(spheres[k]);
                std::vector<double> block(4 * K), re(4 * K), im(4 * K);
                // With the weight 4/x^2 the block is the phase matrix in efficiency units.
                const double w = 4 / (x[k] * x[k]);
                std::optional<std::pair<std::span<double>, std::span<double>>> d;
                if (derivatives) d.emplace(re, im);
                products.phase(k, K, block, w, d);
                // F holds four sets of 4K entries: set 0 the values and sets 1 to 3 the three
                // derivative blocks; re and im are compared with sets 2 and 3 at offsets 8K and
                // 12K.
                std::vector<double> F(16 * K);
                auto rows = [&](std::size_t set) {
                    double* b = F.data() + 4 * K * set;
                    return mie::MieSolution::PhaseRows{std::span(b, K), std::span(b + K, K), std::span(b + 2 * K, K),
                                                       std::span(b + 3 * K, K)};
                };
                if (derivatives)
                    ASSERT_TRUE(s.phase_matrix_with_derivatives(rule->nodes, true, rows(0), {rows(1), rows(2), rows(3)}).ok());
                else
                    ASSERT_TRUE(s.phase_matrix(rule->nodes, true, rows(0)).ok());
                // The tolerance is relative to the largest value in the block, since single
                // entries can be near zero.
                double scale = 0;
                for (std::size_t i = 0; i < 4 * K; ++i) scale = std::max(scale, std::abs(F[i]));
                for (std::size_t i = 0; i < 4 * K; ++i) {
                    EXPECT_NEAR(block[i], F[i], 1e-13 * scale) << "K " << K << " node " << k << " entry " << i;
                    if (derivatives) {
                        // Adding the value scale keeps the derivative tolerance from collapsing
                        // where a derivative is near zero.
                        const double dscale = std::max(std::abs(F[8 * K + i]), std::abs(F[12 * K + i])) + scale;
                        EXPECT_NEAR(re[i], F[8 * K + i], 1e-12 * dscale) << k << " " << i;
                        EXPECT_NEAR(im[i], F[12 * K + i], 1e-12 * dscale) << k << " " << i;
                    }
                }
            }
        }
    }
}

// Like options in the engine tests, but also choosing which Greek orders to return and whether to
// normalise them.
EnsembleOptions greek_options(GreekRequest greek, bool unnormalized, std::vector<double> mu = {}) {
    EnsembleOptions o;
    o.rtol = 1e-6;
    o.max_panels = 100000;
    o.greek = greek;
    o.unnormalized = unnormalized;
    o.mu = std::move(mu);
    return o;
}

TEST(EnsembleGreek, MonodisperseIsTheSphere) {
    const double r = 0.6, lambda = 0.5;
    const Complex m(1.5, 0.02);
    const double x = 2 * PI * r / lambda, G = PI * r * r;
    mie::Mie w;
    auto s = w.solve({}, true, x, m);
    // The engine is expected to return L + 1 coefficients, orders 0 to L, with L twice the
    // sphere's term count.
    const std::uint64_t L = 2 * s->n_terms();
    for (bool unnormalized : {true, false}) {
        auto o = greek_options(GreekRequest::all_orders(), unnormalized);
        o.derivatives = {{std::nullopt, ParamKind::m_imag(), 0}};
        std::vector<Component> c{{{m}, Monodisperse{r}, 1.0}};
        auto result = engine::run(c, std::vector<double>{lambda}, o);
        ASSERT_TRUE(result.ok()) << result.error().display();
        const auto reference = s->greek_with_derivatives(L, unnormalized);
        // Unnormalised coefficients are cross-sections and carry G; normalised ones do not.
        const double factor = unnormalized ? G : 1.0;
        const auto got = (*result)[0].values.greek->all();
        const auto got_d = (*result)[0].d[0].greek->all();
        const auto want = reference->values.all();
        // derivatives[2] is the sphere's d/dm_imag, matching the single requested parameter d[0].
        const auto want_d = reference->derivatives[2].all();
        ASSERT_EQ(got[0]->size(), L + 1);
        // all() exposes six coefficient series, checked order by order; the value tolerance is
        // relative to alpha1 at order 0.
        for (int t = 0; t < 6; ++t)
            for (std::uint64_t l = 0; l <= L; ++l) {
                EXPECT_NEAR((*got[t])[l], factor * (*want[t])[l], 1e-12 * factor * (*want[0])[0]) << t << " " << l;
                EXPECT_NEAR((*got_d[t])[l], factor * (*want_d[t])[l], 1e-10 * factor * std::abs((*want_d[0])[1]) + 1e-14)
                    << t << " " << l;
            }
    }
}

TEST(EnsembleGreek, IdentitiesAndReconstruction) {
    const double lambda = 0.55;
    const std::vector<double> mu{0.97, 0.4, 0.0, -0.25, -0.9};
    auto o = greek_options(GreekRequest::all_orders(), false, mu);
    o.derivatives = {{std::nullopt, ParamKind::distribution("median_radius"), 0}, {std::nullopt, ParamKind::m_imag(), 0}};
    std::vector<Component> c{{{Complex(1.45, 0.003)}, Lognormal{0.4, 1.5}, 1.0}};
    auto result = engine::run(c, std::vector<double>{lambda}, o);
    ASSERT_TRUE(result.ok()) << result.error().display();
    const EnsembleResult& e = (*result)[0];
    const auto& A = *e.values.greek;
    const auto& B = *e.errors.greek;
    // Normalised: alpha1[0] is exactly 1, with no error and no derivative.
    EXPECT_EQ(A.alpha1[0], 1.0);
    EXPECT_EQ(B.alpha1[0], 0.0);
    for (const Outputs& d : e.d) EXPECT_EQ(d.greek->alpha1[0], 0.0);
    // With alpha1[0] = 1, the order-1 Legendre coefficient is three times the asymmetry parameter
    // held in slot 5.
    EXPECT_NEAR(A.alpha1[1], 3 * e.values.scalars[5], 1e-12);
    // These series multiply generalized spherical functions that vanish at orders 0 and 1, so
    // their coefficients there must be exactly zero.
    for (const auto* t : {&A.alpha2, &A.alpha3, &A.beta1, &A.beta2}) {
        EXPECT_EQ((*t)[0], 0.0);
        EXPECT_EQ((*t)[1], 0.0);
    }
    // Before normalisation the bounds of alpha2 and alpha3 are one bound.
    o.unnormalized = true;
    auto unnormalized = engine::run(c, std::vector<double>{lambda}, o);
    ASSERT_TRUE(unnormalized.ok());
    EXPECT_EQ((*unnormalized)[0].errors.greek->alpha2, (*unnormalized)[0].errors.greek->alpha3);
    const double c_sca = (*unnormalized)[0].values.scalars[1];
    // Unnormalised, alpha1[0] is the scattering cross-section that normalisation divides out.
    EXPECT_NEAR((*unnormalized)[0].values.greek->alpha1[0], c_sca, 1e-12 * c_sca);

    // The phase matrix at the cosines, summed back from the coefficients.
    const std::size_t length = A.alpha1.size();
    // d00 rebuilds alpha1 and alpha4, d22 and d2-2 rebuild alpha2 plus and minus alpha3, and d02
    // rebuilds beta1 and beta2; for spheres F22 equals F11, so the sums are checked against F[0]
    // plus or minus F[2].
    for (std::size_t j = 0; j < mu.size(); ++j) {
        std::vector<double> d00(length), d22(length), d2m2(length), d02(length);
        ASSERT_TRUE(special::wigner::wigner_d(0, 0, mu[j], d00).ok());
        ASSERT_TRUE(special::wigner::wigner_d(2, 2, mu[j], d22).ok());
        ASSERT_TRUE(special::wigner::wigner_d(2, -2, mu[j], d2m2).ok());
        ASSERT_TRUE(special::wigner::wigner_d(0, 2, mu[j], d02).ok());
        double f11 = 0, f33 = 0, plus = 0, minus = 0, f12 = 0, f34 = 0, bar11 = 0;
        for (std::size_t l = 0; l < length; ++l) {
            f11 += A.alpha1[l] * d00[l];
            bar11 += B.alpha1[l] * std::abs(d00[l]);
            f33 += A.alpha4[l] * d00[l];
            plus += (A.alpha2[l] + A.alpha3[l]) * d22[l];
            minus += (A.alpha2[l] - A.alpha3[l]) * d2m2[l];
            f12 += A.beta1[l] * d02[l];
            f34 += A.beta2[l] * d02[l];
        }
        const auto& F = *e.values.phase;
        const auto& E = *e.errors.phase;
        // The bar is the alpha1 error bars summed through |d00|, plus the phase matrix's own bar,
        // plus 1e-12 of the forward F11.
        const double bar = bar11 + E[0][j] + 1e-12 * F[0][0];
        EXPECT_NEAR(f11, F[0][j], bar) << mu[j];
        EXPECT_NEAR(f33, F[2][j], bar) << mu[j];
        EXPECT_NEAR(plus, F[0][j] + F[2][j], 2 * bar) << mu[j];
        EXPECT_NEAR(minus, F[0][j] - F[2][j], 2 * bar) << mu[j];
        EXPECT_NEAR(f12, F[1][j], bar) << mu[j];
        EXPECT_NEAR(f34, F[3][j], bar) << mu[j];
    }
}

TEST(EnsembleGreek, OrderPaddingAndTheEarlyGuard) {
    // An order above every band's 2n is padded with zeros.
    std::vector<Component> c{{{Complex(1.33, 0.0)}, Monodisperse{0.05}, 1.0}};
    auto result = engine::run(c, std::vector<double>{0.5}, greek_options(GreekRequest::order(40), false));
    ASSERT_TRUE(result.ok());
    const auto& g = *(*result)[0].values.greek;
    // Orders 0 to 40 make 41 entries; order 2 is still nonzero.
    ASSERT_EQ(g.alpha1.size(), 41u);
    EXPECT_EQ(g.alpha1[40], 0.0);
    EXPECT_NE(g.alpha1[2], 0.0);
    // All orders for a sphere of 2^14 terms at 2^12 wavelengths: refused after
    // pass 1, before any band is built.
    std::vector<Component> big{{std::vector<Complex>(4096, Complex(1.33, 0.0)), Monodisperse{1300.0}, 1.0}};
    result = engine::run(big, std::vector<double>(4096, 0.5), greek_options(GreekRequest::all_orders(), false));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(),
              "invalid input: the Greek coefficients would exceed 2 * MAX_MIE_VALUES = 268435456 real values");
}

}  // namespace
