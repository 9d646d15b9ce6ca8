// The Greek projection must give, bit for bit, what the node-by-node
// projection gives with one scalar Wigner row per node and function: the
// fast path changes the order of the work, never a rounding. The reference
// below is that plain projection, kept here on purpose.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "mie/greek.hpp"
#include "mie/mie.hpp"
#include "special/wigner.hpp"

namespace {

using velkor::mie::Mie;
using velkor::mie::MieOptions;
using velkor::mie::greek::GreekCoefficients;
using velkor::mie::greek::GreekProjector;
using velkor::mie::greek::TableSet;

std::vector<GreekCoefficients> reference_projection(const GreekProjector& p, std::span<const TableSet> sets) {
    const std::size_t length = p.order() + 1;
    std::vector<GreekCoefficients> result(sets.size());
    for (GreekCoefficients& c : result) c.pad(length);
    std::vector<double> d00(length), d22(length), d2m2(length), d02(length);
    for (std::size_t i = 0; i < p.nodes().size(); ++i) {
        const double x = p.nodes()[i], w = p.weights()[i];
        EXPECT_TRUE(velkor::special::wigner::wigner_d(0, 0, x, d00).ok());
        EXPECT_TRUE(velkor::special::wigner::wigner_d(2, 2, x, d22).ok());
        EXPECT_TRUE(velkor::special::wigner::wigner_d(2, -2, x, d2m2).ok());
        EXPECT_TRUE(velkor::special::wigner::wigner_d(0, 2, x, d02).ok());
        for (std::size_t s = 0; s < sets.size(); ++s) {
            const double f11 = sets[s][0][i] * w, f12 = sets[s][1][i] * w, f33 = sets[s][2][i] * w,
                         f34 = sets[s][3][i] * w;
            const double sum = f11 + f33, difference = f11 - f33;
            GreekCoefficients& c = result[s];
            for (std::size_t l = 0; l < length; ++l) {
                c.alpha1[l] += d00[l] * f11;
                c.alpha4[l] += d00[l] * f33;
                c.alpha2[l] += d22[l] * sum;
                c.alpha3[l] += d2m2[l] * difference;
                c.beta1[l] += f12 * d02[l];
                c.beta2[l] += f34 * d02[l];
            }
        }
    }
    for (GreekCoefficients& c : result)
        for (std::size_t l = 0; l < length; ++l) {
            const double f = static_cast<double>(2 * l + 1) * 0.5;
            c.alpha1[l] = c.alpha1[l] * f;
            c.alpha4[l] = c.alpha4[l] * f;
            c.beta1[l] = c.beta1[l] * f;
            c.beta2[l] = f * c.beta2[l];
            const double r = c.alpha2[l], t = c.alpha3[l];
            c.alpha2[l] = (r + t) * (f * 0.5);
            c.alpha3[l] = (f * 0.5) * (r - t);
        }
    return result;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void expect_same_bits(const GreekCoefficients& got, const GreekCoefficients& want, const std::string& where) {
    const auto g = got.all();
    const auto w = want.all();
    for (std::size_t k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(*g[k], *w[k])) << where << ", table " << k;
}

// Phase-matrix values and derivatives of real spheres on the rule the
// sphere's own projector uses, projected to full order, half order and a few
// orders; four sets at once, as the derivative path does, and one alone.
TEST(MieGreekBits, ProjectionOfSpheresMatchesScalarRowsBitForBit) {
    const std::array<double, 4> sizes{0.5, 7.0, 60.0, 300.0};
    const std::array<std::complex<double>, 3> indices{{{1.5, 0.01}, {1.33, 0.0}, {4.0, 2.5}}};
    for (const double x : sizes)
        for (const std::complex<double> m : indices) {
            Mie workspace;
            const auto solution = workspace.compute_with_derivatives(MieOptions{std::nullopt, true}, x, m);
            ASSERT_TRUE(solution.ok());
            const std::uint64_t n = solution->n_terms();
            for (const std::uint64_t order : {std::uint64_t{2}, n, 2 * n}) {
                const auto projector = solution->greek_projector(order);
                ASSERT_TRUE(projector.ok());
                const GreekProjector& rule = projector->second;
                const std::size_t k = rule.nodes().size();
                std::array<std::vector<double>, 16> f;
                for (auto& row : f) row.assign(k, 0.0);
                using PhaseRows = velkor::mie::MieSolution::PhaseRows;
                ASSERT_TRUE(solution
                                ->phase_matrix_with_derivatives(
                                    rule.nodes(), true, {f[0], f[1], f[2], f[3]},
                                    {PhaseRows{f[4], f[5], f[6], f[7]}, PhaseRows{f[8], f[9], f[10], f[11]},
                                     PhaseRows{f[12], f[13], f[14], f[15]}})
                                .ok());
                std::array<TableSet, 4> sets;
                for (std::size_t s = 0; s < 4; ++s) sets[s] = {f[4 * s], f[4 * s + 1], f[4 * s + 2], f[4 * s + 3]};
                const std::string where = "x " + std::to_string(x) + ", m " + std::to_string(m.real()) + "+" +
                                          std::to_string(m.imag()) + "i, order " + std::to_string(order);
                const auto all = rule.project(sets);
                ASSERT_TRUE(all.ok());
                const auto want = reference_projection(rule, sets);
                for (std::size_t s = 0; s < 4; ++s) expect_same_bits((*all)[s], want[s], where);
                const auto one = rule.project(std::span<const TableSet>(sets).first(1));
                ASSERT_TRUE(one.ok());
                expect_same_bits(one->front(), want[0], where + ", one set");
            }
        }
}

// Rules chosen by hand: node counts that put nodes on both sides of +-0.9 and
// of 0 within one block, a single node (x = 0), orders far above what the
// rule integrates exactly (the recurrence runs deep at every node), and
// orders below the start degree of the order-2 functions.
TEST(MieGreekBits, HandChosenRulesMatchScalarRowsBitForBit) {
    struct Case {
        std::uint64_t order, nodes;
    };
    for (const Case c : {Case{0, 1}, Case{1, 3}, Case{2, 5}, Case{10, 1}, Case{40, 7}, Case{300, 17}, Case{5000, 33},
                         Case{257, 100}, Case{1000, 101}, Case{3000, 1200}}) {
        const auto rule = GreekProjector::create(c.order, c.nodes);
        ASSERT_TRUE(rule.ok());
        std::array<std::vector<double>, 4> f;
        for (std::size_t e = 0; e < 4; ++e) {
            f[e].resize(c.nodes);
            for (std::size_t i = 0; i < c.nodes; ++i)
                f[e][i] = std::cos(0.37 * static_cast<double>(i * (e + 1))) + 1.25 / static_cast<double>(e + 1);
        }
        const std::array<TableSet, 1> sets{{{f[0], f[1], f[2], f[3]}}};
        const auto got = rule->project(sets);
        ASSERT_TRUE(got.ok());
        expect_same_bits(got->front(), reference_projection(*rule, sets).front(),
                         "order " + std::to_string(c.order) + ", " + std::to_string(c.nodes) + " nodes");
    }
}

}  // namespace
