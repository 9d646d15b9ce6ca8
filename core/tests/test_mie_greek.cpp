/*
 * Checks how Greek coefficients come from a Mie solution and from a directly built GreekProjector.
 * greek_projector returns the requested order paired with a projector whose order is capped at 2N
 * for N terms and which has N + order/2 + 1 nodes. project turns each TableSet of F11, F12, F33
 * and F34 node values into six coefficient tables.
 */
#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <vector>

#include "mie/greek.hpp"
#include "mie/mie.hpp"

namespace {

using velkor::mie::Mie;
using velkor::mie::MieOptions;
using velkor::mie::MieSolution;
using velkor::mie::greek::GreekCoefficients;
using velkor::mie::greek::GreekProjector;
using velkor::mie::greek::TableSet;

TEST(MieGreek, ProjectorSizesAndOrderLimit) {
    Mie workspace;
    const auto solution = workspace.solve({}, false, 2.0, {1.5, 0.01});
    ASSERT_TRUE(solution.ok());
    const std::uint64_t n = solution->n_terms();
    struct Case {
        std::uint64_t order, effective;
    };
    // Order 10N exceeds the cap, so the projector works at 2N while first still reports 10N.
    for (const Case c : {Case{0, 0}, Case{5, 5}, Case{2 * n, 2 * n}, Case{10 * n, 2 * n}}) {
        const auto p = solution->greek_projector(c.order);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->first, c.order);
        EXPECT_EQ(p->second.order(), c.effective);
        EXPECT_EQ(p->second.nodes().size(), n + c.effective / 2 + 1);
    }
    EXPECT_TRUE(solution->greek_projector(2097152).ok());
    EXPECT_EQ(solution->greek_projector(2097153).error().display(),
              "invalid input: the Greek order must be at most 2097152, got 2097153");

    // N = 131071 terms: order 0 needs 131072 nodes, order 2 one more.
    Mie big;
    const auto wide = big.solve(MieOptions{131071, true}, false, 1.0, {1.5, 0.0});
    ASSERT_TRUE(wide.ok());
    EXPECT_TRUE(wide->greek_projector(0).ok());
    EXPECT_EQ(wide->greek_projector(2).error().display(),
              "invalid input: the Greek coefficients of a sphere with 131071 terms up to order 2 need 131073 "
              "quadrature nodes, more than 131072");
}

TEST(MieGreek, CreateAndProjectChecks) {
    const auto p = GreekProjector::create(10, 3);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->order(), 10u);
    EXPECT_EQ(p->nodes().size(), 3u);
    EXPECT_EQ(GreekProjector::create(1, 0).error().display(), "invalid input: Gauss-Legendre rule needs n >= 1");
    EXPECT_EQ(GreekProjector::create(1, 131073).error().display(),
              "invalid input: Gauss-Legendre rule needs n <= 131072, got 131073");
    // Order is checked before the node count, since order 2097153 with 0 nodes reports the order.
    EXPECT_EQ(GreekProjector::create(2097153, 0).error().display(),
              "invalid input: the Greek order must be at most 2097152, got 2097153");

    // A constant F11 = 1 projects onto alpha1 = (1, 0, ...); F33 = x onto alpha4_1 = 1.
    const std::vector<double> ones(3, 1.0), zeros(3, 0.0), short_one(2, 0.0);
    const std::vector<double> x = p->nodes();
    // The weights sum to 2, so alpha1_0 = (1/2)(2) = 1 and alpha4_1 = (3/2)(sum w x^2) =
    // (3/2)(2/3) = 1, exact because three nodes integrate x^2 exactly.
    const std::array<TableSet, 2> good{{{ones, zeros, x, zeros}, {ones, zeros, x, zeros}}};
    const auto c = p->project(good);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->size(), 2u);
    EXPECT_NEAR((*c)[0].alpha1[0], 1.0, 1e-15);
    EXPECT_NEAR((*c)[0].alpha4[1], 1.0, 1e-15);
    // beta comes from the zero F12 and F34; alpha2 and alpha3 use order-2 Wigner functions, which
    // vanish for l < 2.
    for (std::size_t l = 0; l < 2; ++l)
        for (const auto* table : {&(*c)[0].alpha2, &(*c)[0].alpha3, &(*c)[0].beta1, &(*c)[0].beta2})
            EXPECT_EQ((*table)[l], 0.0);
    const std::array<TableSet, 2> bad{{{ones, zeros, x, zeros}, {ones, short_one, x, zeros}}};
    EXPECT_EQ(p->project(bad).error().display(),
              "invalid input: phase-matrix tables must have one value per node (3), got [3, 2, 3, 3]");
}

TEST(MieGreek, NormalisationIdentitiesAndPadding) {
    Mie workspace;
    const auto solution = workspace.solve({}, true, 3.0, {1.33, 0.02});
    ASSERT_TRUE(solution.ok());
    const double q_sca = solution->efficiencies()[1];
    const auto jacobian = *solution->efficiencies_jacobian();
    const auto normalised = solution->greek_with_derivatives(7, false);
    const auto raw = solution->greek_with_derivatives(7, true);
    ASSERT_TRUE(normalised.ok() && raw.ok());
    // Normalised output has alpha1_0 exactly 1 with zero derivatives. Raw output keeps Q_sca, and
    // its derivatives equal the Q_sca column of the Jacobian bit for bit.
    EXPECT_EQ(normalised->values.alpha1[0], 1.0);
    EXPECT_EQ(raw->values.alpha1[0], q_sca);
    for (std::size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(normalised->derivatives[p].alpha1[0], 0.0);
        EXPECT_EQ(raw->derivatives[p].alpha1[0], jacobian[p][1]);
    }
    const auto plain = solution->greek(7, true);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->alpha4, raw->values.alpha4);

    GreekCoefficients c = *plain;
    c.pad(3);
    // pad(3) then pad(5) leaves five entries with entry 3 zero, so nothing past entry 2 survives.
    c.pad(5);
    for (const auto* table : c.all()) {
        ASSERT_EQ(table->size(), 5u);
        EXPECT_EQ((*table)[3], 0.0);
    }

    Mie bare;
    const auto without = bare.solve({}, false, 3.0, {1.33, 0.02});
    // The missing derivatives are reported ahead of the out-of-range order.
    EXPECT_EQ(without->greek_with_derivatives(2097153, false).error().display(),
              "invalid input: Greek derivatives need a solution from Mie::compute_with_derivatives");
}

}  // namespace
