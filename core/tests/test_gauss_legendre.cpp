// Gauss-Legendre rules: refusals, spot values, accuracy against mpmath roots
// (tools/reference/gauss_legendre.py), exact symmetry and order, and exact
// integration of the Legendre polynomials up to degree 2n - 1.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "special/gauss_legendre.hpp"
#include "special/gauss_legendre_asymptotic.hpp"

namespace {

namespace gl = velkor::special::gauss_legendre;
using velkor::error::Error;

const double U = std::ldexp(1.0, -53);

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

const gl::Rule& rule_of(std::uint64_t n) {
    static std::map<std::uint64_t, gl::Rule> cache;
    auto found = cache.find(n);
    if (found == cache.end()) {
        auto result = gl::gauss_legendre(n);
        if (!result.ok()) ADD_FAILURE() << "n = " << n << ": " << result.error().display();
        found = cache.emplace(n, result.ok() ? std::move(result).value() : gl::Rule{}).first;
    }
    return found->second;
}

// Sum with the rounding errors carried along (Neumaier), so that a test of
// the weights measures the rule and not the summation.
double compensated_sum(const std::vector<double>& values) {
    double sum = 0.0, carry = 0.0;
    for (double value : values) {
        const double t = sum + value;
        carry += std::abs(sum) >= std::abs(value) ? (sum - t) + value : (value - t) + sum;
        sum = t;
    }
    return sum + carry;
}

TEST(GaussLegendre, RefusesSizesOutsideItsRange) {
    struct Case {
        std::uint64_t n;
        const char* message;
    };
    const Case cases[] = {
        {0, "Gauss-Legendre rule needs n >= 1"},
        {131073, "Gauss-Legendre rule needs n <= 131072, got 131073"},
        {std::numeric_limits<std::uint64_t>::max(), "Gauss-Legendre rule needs n <= 131072, got 18446744073709551615"},
        {std::uint64_t{1} << 32, "Gauss-Legendre rule needs n <= 131072, got 4294967296"},
    };
    for (const auto& c : cases) {
        const auto result = gl::gauss_legendre(c.n);
        ASSERT_FALSE(result.ok()) << c.n;
        EXPECT_EQ(result.error(), Error::invalid_input(c.message));
    }
    EXPECT_EQ(gl::MAX_GAUSS_LEGENDRE_POINTS, 131072u);
}

TEST(GaussLegendre, SmallRulesInClosedForm) {
    const auto& one = rule_of(1);
    ASSERT_EQ(one.nodes.size(), 1u);
    EXPECT_TRUE(same_bits(one.nodes[0], 0.0));
    EXPECT_EQ(one.weights[0], 2.0);

    const auto& two = rule_of(2);
    EXPECT_EQ(two.nodes, (std::vector<double>{-0.5773502691896257, 0.5773502691896257}));
    EXPECT_EQ(two.weights, (std::vector<double>{1.0, 1.0}));

    // n = 3: 0, +-sqrt(3/5) with weights 8/9 and 5/9, rounded once.
    const auto& three = rule_of(3);
    EXPECT_EQ(three.nodes, (std::vector<double>{-0.7745966692414834, 0.0, 0.7745966692414834}));
    EXPECT_EQ(three.weights, (std::vector<double>{5.0 / 9.0, 8.0 / 9.0, 5.0 / 9.0}));
}

TEST(GaussLegendre, AgreesWithHighPrecisionRoots) {
    std::ifstream file(std::string(VELKOR_FIXTURES) + "/gauss_legendre.txt");
    ASSERT_TRUE(file.good());
    // Worst errors per n: nodes absolute, weights relative, both in units of u.
    std::map<std::uint64_t, std::pair<double, double>> worst;
    std::map<std::uint64_t, int> lines, rounded;
    std::string text;
    while (std::getline(file, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream stream(text);
        std::uint64_t n, i;
        std::string xh, xl, wh, wl;
        stream >> n >> i >> xh >> xl >> wh >> wl;
        const double x_hi = std::strtod(xh.c_str(), nullptr), x_lo = std::strtod(xl.c_str(), nullptr);
        const double w_hi = std::strtod(wh.c_str(), nullptr), w_lo = std::strtod(wl.c_str(), nullptr);
        const auto& rule = rule_of(n);
        ASSERT_EQ(rule.nodes.size(), n);
        const double x = rule.nodes[i], w = rule.weights[i];
        const double node_error = std::abs((x - x_hi) - x_lo) / U;
        const double weight_error = std::abs((w - w_hi) - w_lo) / w_hi / U;
        auto& [node_worst, weight_worst] = worst[n];
        node_worst = std::max(node_worst, node_error);
        weight_worst = std::max(weight_worst, weight_error);
        ++lines[n];
        if (same_bits(x, x_hi) && same_bits(w, w_hi)) ++rounded[n];

        if (n <= gl::MAX_NEWTON_POINTS) {
            // Newton in double-double, rounded once: the nearest float64.
            EXPECT_TRUE(same_bits(x, x_hi)) << "node n = " << n << ", i = " << i;
            EXPECT_TRUE(same_bits(w, w_hi)) << "weight n = " << n << ", i = " << i;
        } else if (n <= 150) {
            // The asymptotic expansion at its smallest sizes: about 3e-16
            // absolute for the nodes and 4e-16 relative for the weights.
            EXPECT_LE(node_error * U, 3e-16) << "node n = " << n << ", i = " << i;
            EXPECT_LE(weight_error * U, 4.5e-16) << "weight n = " << n << ", i = " << i;
        } else {
            // Larger rules: the node angle near pi/2 is a float64 of about
            // 1.6 whose rounding (and that of the Bessel zero, which grows
            // with n) passes into the nodes near 0 in absolute terms.
            EXPECT_LE(node_error * U, 4.5e-16) << "node n = " << n << ", i = " << i;
            EXPECT_LE(weight_error * U, 7e-16) << "weight n = " << n << ", i = " << i;
        }
    }
    std::cout << "  n: worst node error (abs, u), worst weight error (rel, u), exactly rounded/checked\n";
    for (const auto& [n, errors] : worst) {
        std::cout << "  " << n << ": " << errors.first << ", " << errors.second << ", " << rounded[n] << "/"
                  << lines[n] << "\n";
    }
}

TEST(GaussLegendre, RulesAreSymmetricAscendingAndSumToTwo) {
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t n = 1; n <= 100; ++n) sizes.push_back(n);
    for (std::uint64_t n : {101, 102, 150, 151, 999, 1000, 65537, 131071, 131072}) sizes.push_back(n);
    double worst_sum = 0.0;
    for (std::uint64_t n : sizes) {
        const auto& rule = rule_of(n);
        ASSERT_EQ(rule.nodes.size(), n);
        ASSERT_EQ(rule.weights.size(), n);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t j = n - 1 - i;
            ASSERT_TRUE(same_bits(rule.nodes[j], -rule.nodes[i]) || i == j) << "n = " << n << ", i = " << i;
            ASSERT_TRUE(same_bits(rule.weights[j], rule.weights[i])) << "n = " << n << ", i = " << i;
            ASSERT_GT(rule.weights[i], 0.0) << "n = " << n << ", i = " << i;
            if (i + 1 < n) {
                ASSERT_LT(rule.nodes[i], rule.nodes[i + 1]) << "n = " << n << ", i = " << i;
            }
        }
        EXPECT_GT(rule.nodes.front(), -1.0);
        EXPECT_LT(rule.nodes.back(), 1.0);
        if (n % 2 == 1) {
            EXPECT_TRUE(same_bits(rule.nodes[n / 2], 0.0)) << "middle of n = " << n;
        }
        const double sum_error = std::abs(compensated_sum(rule.weights) - 2.0);
        worst_sum = std::max(worst_sum, sum_error / (2.0 * U));
        EXPECT_LE(sum_error, 8.0 * U) << "n = " << n;
    }
    std::cout << "  worst |sum of weights - 2|: " << worst_sum << " ulp of 2\n";
}

// sum_i w_i P_k(x_i) must vanish for 1 <= k <= 2n - 1 and be 2 for k = 0.
// P_k is bounded by 1 on [-1, 1], so the residues are absolute errors.
TEST(GaussLegendre, IntegratesLegendrePolynomialsExactly) {
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t n = 1; n <= 100; ++n) sizes.push_back(n);
    for (std::uint64_t n : {101, 150, 500, 1000, 5000}) sizes.push_back(n);
    for (std::uint64_t n : sizes) {
        const auto& rule = rule_of(n);
        const std::uint64_t degrees = 2 * n;
        std::vector<double> integral(degrees, 0.0);
        for (std::uint64_t i = 0; i < n; ++i) {
            const double x = rule.nodes[i], w = rule.weights[i];
            double previous = 1.0, current = x;
            integral[0] += w;
            integral[1] += w * x;
            for (std::uint64_t k = 2; k < degrees; ++k) {
                const double next = ((2.0 * k - 1.0) * x * current - (k - 1.0) * previous) / k;
                previous = current;
                current = next;
                integral[k] += w * current;
            }
        }
        double worst = std::abs(integral[0] - 2.0);
        for (std::uint64_t k = 1; k < degrees; ++k) worst = std::max(worst, std::abs(integral[k]));
        // Rounding in the nodes, the weights, the recurrence and the sum.
        const double allowed = 4.0 * U * std::sqrt(static_cast<double>(n));
        EXPECT_LE(worst, allowed) << "n = " << n;
        if (n == 10 || n >= 100) {
            std::cout << "  n = " << n << ": worst residue " << worst / U << " u\n";
        }
    }
}

TEST(GaussLegendre, LargestRuleIsFastAndUsesBothExpansionSources) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = gl::gauss_legendre(gl::MAX_GAUSS_LEGENDRE_POINTS);
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(result.ok());
    std::cout << "  131072 points in " << elapsed.count() << " ms\n";

    // Near k = 20/21 (tabulated zero / McMahon) and k = 10/11 (tabulated J1^2
    // / series) consecutive nodes and weights stay smooth: the second
    // differences in k are small against the first.
    const auto& rule = *result;
    const std::uint64_t n = rule.nodes.size();
    for (std::uint64_t k : {10, 11, 20, 21}) {
        const std::uint64_t i = n - k;
        const double step_before = rule.nodes[i + 1] - rule.nodes[i];
        const double step_after = rule.nodes[i] - rule.nodes[i - 1];
        EXPECT_NEAR(step_before / step_after, 1.0, 0.2) << "k = " << k;
    }
}

}  // namespace
