/*
 * Checks the five efficiencies from Mie and their Jacobian against values stored in the
 * efficiencies fixture, and checks exact identities that need no fixture. load picks fixture lines
 * by their first letter. Each line is solved in one reused Mie workspace at its stored term count
 * and compared by relative error, with a tolerance that depends on x and on the efficiency.
 * Efficiencies are indexed in NAMES order. The Jacobian is indexed by parameter, then by
 * efficiency, and parameter 2 is Im m. Derivatives are requested through the second argument of
 * solve or through compute_with_derivatives; without them no Jacobian is present.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "error/fault.hpp"
#include "mie/efficiencies.hpp"
#include "mie/mie.hpp"

namespace {

using velkor::mie::Efficiencies;
using velkor::mie::Mie;
using velkor::mie::MieOptions;
using velkor::mie::MieSolution;
using Complex = std::complex<double>;

// Order matches the Efficiencies indices below; index 0 equals index 1 plus index 2, and index 2
// is zero for real m.
constexpr const char* NAMES[] = {"Q_ext", "Q_sca", "Q_abs", "Q_back", "g"};

// Reference lines of tools/reference/efficiencies.py: 'q' rows hold the five
// efficiencies, 'j' rows one Jacobian row (parameter p) of a sphere.
struct Line {
    double x;
    Complex m;
    // Passed as the explicit term count, so the solver truncates where the reference did.
    std::uint64_t n_terms;
    int p;  // -1 for efficiencies
    std::array<double, 5> values;
};

// Rereads the whole fixture on each call and keeps the lines whose first character is kind. A
// missing file only records a failure and yields an empty vector, which each caller's size
// assertion then stops on.
std::vector<Line> load(char kind) {
    std::ifstream file(std::string(VELKOR_FIXTURES) + "/efficiencies.txt");
    EXPECT_TRUE(file.good()) << "missing fixture efficiencies.txt";
    std::vector<Line> lines;
    std::string text;
    while (std::getline(file, text)) {
        if (text.empty() || text[0] != kind) continue;
        std::istringstream fields(text.substr(1));
        Line line{};
        double re, im;
        fields >> line.x >> re >> im >> line.n_terms;
        line.m = {re, im};
        line.p = -1;
        if (kind == 'j') fields >> line.p;
        for (double& v : line.values) fields >> v;
        lines.push_back(line);
    }
    return lines;
}

MieOptions terms(std::uint64_t n) { return MieOptions{n, false}; }

TEST(MieEfficiencies, AgreeWithHighPrecisionSeries) {
    const auto lines = load('q');
    ASSERT_GT(lines.size(), 70u);
    Mie workspace;
    std::array<double, 5> worst_small{}, worst_large{};
    for (const Line& line : lines) {
        auto solved = workspace.solve(terms(line.n_terms), false, line.x, line.m);
        ASSERT_TRUE(solved.ok()) << solved.error().display();
        const Efficiencies q = solved->efficiencies();
        const bool small = line.x <= 100;
        for (std::size_t k = 0; k < 5; ++k) {
            // Q_back of a sphere whose backscatter sum nearly cancels is known
            // only relative to the efficiencies that make it up.
            const double scale = k == 3 ? std::max(line.values[3], 1e-6 * line.values[1]) : std::abs(line.values[k]);
            // A zero reference has no relative size, so the computed value itself must lie within
            // tolerance of zero.
            const double error = line.values[k] == 0 ? std::abs(q[k]) : std::abs(q[k] - line.values[k]) / scale;
            const double tolerance = k == 3 ? (small ? 1e-12 : 1e-11) : (small ? 1e-13 : 1e-11);
            EXPECT_LE(error, tolerance) << NAMES[k] << " x=" << line.x << " m=" << line.m << " got " << q[k]
                                        << " reference " << line.values[k];
            // Worst errors per size range are only printed after the loop; they are not asserted.
            auto& worst = small ? worst_small : worst_large;
            worst[k] = std::max(worst[k], error);
        }
    }
    for (std::size_t k = 0; k < 5; ++k)
        std::printf("%-6s largest relative error: x <= 100 %.2e, x > 100 %.2e\n", NAMES[k], worst_small[k],
                    worst_large[k]);
}

TEST(MieEfficiencies, JacobianAgreesWithHighPrecisionDifferentiation) {
    const auto lines = load('j');
    ASSERT_GT(lines.size(), 90u);
    Mie workspace;
    double worst = 0;
    for (const Line& line : lines) {
        auto solved = workspace.solve(terms(line.n_terms), true, line.x, line.m);
        ASSERT_TRUE(solved.ok()) << solved.error().display();
        const auto jacobian = solved->efficiencies_jacobian();
        ASSERT_TRUE(jacobian.has_value());
        const Efficiencies q = solved->efficiencies();
        for (std::size_t k = 0; k < 5; ++k) {
            // Entries that vanish (Q_abs along x for real m) are measured
            // against the size of the efficiency they belong to.
            const double scale = std::max(std::abs(line.values[k]), 1e-3 * std::abs(q[k]));
            // scale is zero only when both the reference and the efficiency are zero; the entry
            // must then lie within tolerance of zero.
            const double error = scale == 0 ? std::abs((*jacobian)[line.p][k]) : std::abs((*jacobian)[line.p][k] - line.values[k]) / scale;
            EXPECT_LE(error, 1e-11) << "d" << NAMES[k] << "/dp" << line.p << " x=" << line.x << " m=" << line.m
                                    << " got " << (*jacobian)[line.p][k] << " reference " << line.values[k];
            worst = std::max(worst, error);
        }
    }
    std::printf("Jacobian largest relative error: %.2e\n", worst);
}

// Exact equalities for real m: Q_abs is 0, Q_ext equals Q_sca bit for bit, and the Q_abs
// derivatives along parameters 0 and 1 are 0, while the one along Im m is positive.
TEST(MieEfficiencies, RealIndexAbsorbsNothingExactly) {
    Mie workspace;
    for (const double x : {1e-3, 0.7, 12.0, 150.0}) {
        for (const Complex m : {Complex{1.33, 0}, Complex{0.3, 0}, Complex{7.5, 0}}) {
            auto solved = workspace.compute_with_derivatives(MieOptions{}, x, m);
            ASSERT_TRUE(solved.ok());
            const Efficiencies q = solved->efficiencies();
            EXPECT_EQ(q[2], 0.0) << x << " " << m;
            EXPECT_EQ(q[0], q[1]) << x << " " << m;
            const auto jacobian = *solved->efficiencies_jacobian();
            EXPECT_EQ(jacobian[0][2], 0.0);
            EXPECT_EQ(jacobian[1][2], 0.0);
            EXPECT_GT(jacobian[2][2], 0.0) << "absorption grows with Im m";
        }
    }
}

TEST(MieEfficiencies, VacuumSphereScattersNothing) {
    // m = 1: every coefficient vanishes, so does every efficiency; only
    // absorption responds to Im m, with dQ_abs/d(Im m) = 8x/3 in the
    // Rayleigh limit.
    Mie workspace;
    // At x = 0.5 the Rayleigh value 8x/3 is 4/3, the target of the 0.02 tolerance below.
    auto solved = workspace.compute_with_derivatives(MieOptions{}, 0.5, Complex{1, 0});
    ASSERT_TRUE(solved.ok());
    for (const double q : solved->efficiencies()) EXPECT_EQ(q, 0.0);
    const auto jacobian = *solved->efficiencies_jacobian();
    for (std::size_t p = 0; p < 3; ++p)
        for (std::size_t k = 0; k < 5; ++k) {
            if (p == 2 && (k == 0 || k == 2))
                EXPECT_NEAR(jacobian[p][k], 4.0 / 3.0, 0.02) << p << " " << k;
            else
                EXPECT_EQ(jacobian[p][k], 0.0) << p << " " << k;
        }
    // Q_sca does not respond here, so the Q_ext and Q_abs derivatives must match exactly.
    EXPECT_EQ(jacobian[2][0], jacobian[2][2]);
}

TEST(MieEfficiencies, AbsorptionAgreesWithExtinctionMinusScattering) {
    Mie workspace;
    auto solved = workspace.compute(MieOptions{}, 1.5, Complex{1.33, 0.01});
    ASSERT_TRUE(solved.ok());
    const Efficiencies q = solved->efficiencies();
    double extinction = 0;
    const auto a = solved->a(), b = solved->b();
    // Term k is order n = k + 1, weighted by 2n + 1; the sum is then scaled by 2/x^2 with x = 1.5.
    for (std::size_t k = 0; k < a.size(); ++k) extinction += (2.0 * (k + 1) + 1) * (a[k] + b[k]).real();
    extinction *= 2 / (1.5 * 1.5);
    EXPECT_NEAR(q[2], 0.0477207, 1e-7);
    EXPECT_NEAR(q[2], extinction - q[1], 1e-14);
    // Exact equality, so Q_ext must carry the same rounding as Q_sca + Q_abs.
    EXPECT_EQ(q[0], q[1] + q[2]);
}

TEST(MieEfficiencies, DerivativesSwitchChangesOnlyTheJacobian) {
    Mie workspace;
    const Complex m{1.5, 0.02};
    auto plain = workspace.compute(MieOptions{}, 3.0, m);
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->efficiencies_jacobian().has_value());
    const Efficiencies without = plain->efficiencies();
    auto full = workspace.compute_with_derivatives(MieOptions{}, 3.0, m);
    ASSERT_TRUE(full.ok());
    // Values without derivatives must equal those with them bit for bit, so the switch may not
    // change their rounding.
    EXPECT_EQ(full->efficiencies(), without);
    EXPECT_TRUE(full->efficiencies_jacobian().has_value());
}

TEST(MieEfficiencies, ValueSumsNeedAsManyBAsA) {
    const std::vector<Complex> a(3, Complex{0.1, 0.2}), b(2, Complex{0.3, 0});
    // b shorter than a is thrown as a Fault rather than returned as an error result.
    EXPECT_THROW(velkor::mie::efficiencies::value_sums<double>(a, b), velkor::error::Fault);
}

}  // namespace
