// Series coefficients, absorption sums and their derivatives against the
// high-precision references of tools/reference/mie.py (fixtures/mie.txt),
// and the life of a reused workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "mie/domain.hpp"
#include "mie/mie.hpp"

namespace {

using velkor::mie::check_inputs;
using velkor::mie::Mie;
using velkor::mie::MieOptions;
using velkor::mie::MieSolution;
using Complex = std::complex<double>;

// One case of the fixture: the stored orders carry a, b and, for derivative
// cases, da/dx, da/dm, db/dx, db/dm, da/dIm, db/dIm (finite differences).
struct Row {
    // The order of the coefficient, counted from 1; the solver's arrays are read at row.n - 1.
    std::uint64_t n;
    // Complex values in the order given in the comment above: two for a plain case, eight for a
    // derivative case, and [6] and [7] are the Im m difference quotients.
    std::vector<Complex> values;
};

// One sphere of the fixture, with the number of terms the solver must choose for it, its stored
// orders and its absorption figures.
struct Case {
    double x;
    Complex m;
    std::uint64_t n_terms;
    // Chooses which of the two reference tests handles this case: the coefficient test skips it
    // when set, and the derivative test skips it otherwise.
    bool derivatives;
    std::vector<Row> rows;
    // S_abs, then dS/dx, dS/dRe m, dS/dIm m for derivative cases.
    std::vector<double> sums;
};

// Parses the fixture. A "case" line gives x, Re m, Im m, the number of terms, the derivative flag
// and a row count, and exactly that many row lines follow it. An "absorption" line adds its
// numbers to the case read last. Any other tag is ignored.
std::vector<Case> read_fixture() {
    std::ifstream in(std::string(VELKOR_FIXTURES) + "/mie.txt");
    // EXPECT rather than ASSERT because the function returns a value; a missing file yields no
    // cases, which the first test stops on with its emptiness assertion.
    EXPECT_TRUE(in.good()) << "missing fixture mie.txt";
    std::vector<Case> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "case") {
            Case c;
            double re, im;
            int derivatives;
            std::size_t rows;
            // The order of these reads is the order of the fields on a case line.
            fields >> c.x >> re >> im >> c.n_terms >> derivatives >> rows;
            c.m = {re, im};
            c.derivatives = derivatives != 0;
            for (std::size_t k = 0; k < rows; ++k) {
                // Row lines are read straight after their case line, so they are not checked for
                // blanks or '#' comments.
                std::getline(in, line);
                std::istringstream row_fields(line);
                Row row;
                row_fields >> row.n;
                double r, i;
                while (row_fields >> r >> i) row.values.emplace_back(r, i);
                c.rows.push_back(row);
            }
            cases.push_back(std::move(c));
        } else if (tag == "absorption") {
            double v;
            while (fields >> v) cases.back().sums.push_back(v);
        }
    }
    return cases;
}

const std::vector<Case>& fixture() {
    // A function-local static: the file is parsed once, on first use, and every test shares the
    // same cases.
    static const std::vector<Case> cases = read_fixture();
    return cases;
}

// A zero reference gives inf or NaN. The absorption test avoids this by checking a real m with
// exact equality instead.
double relative(Complex value, Complex reference) { return std::abs(value - reference) / std::abs(reference); }
double relative(double value, double reference) { return std::abs(value - reference) / std::abs(reference); }

std::string describe(const Case& c) {
    std::ostringstream out;
    out.precision(17);
    out << "x = " << c.x << ", m = " << c.m.real() << " + " << c.m.imag() << "i";
    return out.str();
}

// Relative condition number of a coefficient c(x, m):
// (x |dc/dx| + |m| |dc/dm|) / |c|, from the solver's derivatives, which the
// derivative test checks against independent references. Where it is large
// (a coefficient of a real m near a zero, sharp resonances of a large real m,
// m close to 1, where c is proportional to m - 1) no double-precision
// evaluation can keep the target relative error, so the bound there is
// 1e-14 times the condition number; everywhere else it is the target.
double condition(double x, Complex m, Complex value, Complex d_dx, Complex d_dm) {
    return (x * std::abs(d_dx) + std::abs(m) * std::abs(d_dm)) / std::abs(value);
}

// The real counterpart for S_abs. Each partial (x, Re m, Im m) is weighted by its own variable.
// For example, x = 2, m = 1.5 + 0.1i and partials {1, 2, 3} over a value of 4 give (2 + 3 + 0.3) /
// 4 = 1.325.
double condition(double x, Complex m, double value, const std::array<double, 3>& partials) {
    return (x * std::abs(partials[0]) + std::abs(m.real() * partials[1]) + std::abs(m.imag() * partials[2])) /
           std::abs(value);
}

// Cases this close to 1 are kept out of the plain error figures and reported as error times |m -
// 1|.
bool near_one(Complex m) { return std::abs(m - 1.0) < 1e-3; }

TEST(MieCoefficients, AgainstReference) {
    ASSERT_FALSE(fixture().empty());
    // One workspace serves every case, so each solve also runs after a solve of a different size
    // and index.
    Mie workspace;
    // Figures: plain largest relative errors away from m = 1 for x <= 100 and
    // above, the share of orders within the target, the largest ratio of error
    // to condition number, and the loss near m = 1 as error times |m - 1|.
    double worst[2] = {0, 0}, worst_absorption[2] = {0, 0}, worst_per_condition = 0, worst_near_one = 0;
    std::size_t within[2] = {0, 0}, checked[2] = {0, 0};
    for (const Case& c : fixture()) {
        if (c.derivatives) continue;
        // Solved with derivatives even though only a and b are compared, because the condition
        // numbers are built from da/dx, da/dm, db/dx and db/dm.
        const auto solved = workspace.compute_with_derivatives(MieOptions{}, c.x, c.m);
        ASSERT_TRUE(solved.ok()) << describe(c);
        const MieSolution& s = *solved;
        ASSERT_EQ(s.n_terms(), c.n_terms) << describe(c);
        // Used both as the tolerance switch and as an index into the two-slot figures.
        const int large = c.x > 100 ? 1 : 0;
        const double target = large ? 1e-11 : 1e-13;
        for (const Row& row : c.rows) {
            const std::size_t k = row.n - 1;
            const double error[2] = {relative(s.a()[k], row.values[0]), relative(s.b()[k], row.values[1])};
            const double kappa[2] = {condition(c.x, c.m, row.values[0], s.da_dx()[k], s.da_dm()[k]),
                                     condition(c.x, c.m, row.values[1], s.db_dx()[k], s.db_dm()[k])};
            for (int q = 0; q < 2; ++q) {
                // The error may be 1e-14 times the condition number where that is larger than the
                // target. For example, x <= 100 with a condition number of 50 allows 5e-13 instead
                // of 1e-13.
                EXPECT_LE(error[q], std::max(target, 1e-14 * kappa[q]))
                    << describe(c) << (q == 0 ? ", a_" : ", b_") << row.n << ", condition " << kappa[q];
                // Dividing by max(1, kappa) makes a well-conditioned coefficient count with its
                // plain error.
                worst_per_condition = std::max(worst_per_condition, error[q] / std::max(1.0, kappa[q]));
                if (near_one(c.m)) {
                    worst_near_one = std::max(worst_near_one, error[q] * std::abs(c.m - 1.0));
                } else {
                    worst[large] = std::max(worst[large], error[q]);
                    // The comparison adds 1 when the order is within target and 0 when it is not.
                    within[large] += error[q] <= target;
                    ++checked[large];
                }
            }
        }
        // For a real m, the absorption must be exactly zero, so no relative error against the
        // fixture sum is formed.
        if (c.m.imag() == 0) {
            EXPECT_EQ(s.absorption(), 0.0) << describe(c) << ": real m absorbs nothing";
            continue;
        }
        const double error = relative(s.absorption(), c.sums[0]);
        // absorption_derivatives() holds the partials in x, Re m and Im m, the layout the real
        // condition() expects.
        const double kappa = condition(c.x, c.m, c.sums[0], s.absorption_derivatives());
        EXPECT_LE(error, std::max(target, 1e-14 * kappa)) << describe(c) << ", absorption, condition " << kappa;
        if (near_one(c.m)) {
            worst_near_one = std::max(worst_near_one, error * std::abs(c.m - 1.0));
        } else {
            worst_absorption[large] = std::max(worst_absorption[large], error);
        }
    }
    std::printf("[ figures  ] a_n, b_n: largest relative error %.2e (x <= 100), %.2e (x > 100); within target %zu of %zu, "
                "%zu of %zu\n",
                worst[0], worst[1], within[0], checked[0], within[1], checked[1]);
    std::printf("[ figures  ] S_abs: largest relative error %.2e (x <= 100), %.2e (x > 100)\n", worst_absorption[0],
                worst_absorption[1]);
    std::printf("[ figures  ] largest error / max(1, condition number): %.2e; near m = 1, error x |m - 1|: %.2e\n",
                worst_per_condition, worst_near_one);
}

// Derivative cases only. a, b and the four derivatives are compared with one tolerance per size
// class, with no condition number scaling.
TEST(MieCoefficients, DerivativesAgainstReference) {
    Mie workspace;
    double worst_coefficients = 0, worst_rule = 0, worst_absorption = 0, worst_large = 0;
    for (const Case& c : fixture()) {
        if (!c.derivatives) continue;
        const auto solved = workspace.compute_with_derivatives(MieOptions{}, c.x, c.m);
        ASSERT_TRUE(solved.ok()) << describe(c);
        const MieSolution& s = *solved;
        ASSERT_EQ(s.n_terms(), c.n_terms) << describe(c);
        ASSERT_TRUE(s.derivatives());
        // The x > 100 cases get a looser bound, in line with the 1e-11 target used for the large
        // spheres in the coefficient test.
        const double tolerance = c.x <= 100 ? 1e-12 : 1e-10;
        double worst = 0;
        for (const Row& row : c.rows) {
            const std::size_t k = row.n - 1;
            const Complex computed[] = {s.a()[k], s.b()[k], s.da_dx()[k], s.da_dm()[k], s.db_dx()[k], s.db_dm()[k]};
            const char* names[] = {"a", "b", "da/dx", "da/dm", "db/dx", "db/dm"};
            for (int q = 0; q < 6; ++q) {
                const double error = relative(computed[q], row.values[q]);
                EXPECT_LE(error, tolerance) << describe(c) << ", " << names[q] << " of order " << row.n;
                // Only the derivatives (q >= 2) enter the figures; a and b are already measured by
                // the coefficient test.
                if (q >= 2) worst = std::max(worst, error);
            }
            // d/d(Im m) = i d/dm, against a difference quotient taken in Im m.
            const Complex i(0.0, 1.0);
            const double rule_a = relative(i * s.da_dm()[k], row.values[6]);
            const double rule_b = relative(i * s.db_dm()[k], row.values[7]);
            EXPECT_LE(rule_a, tolerance) << describe(c) << ", da/dIm of order " << row.n;
            EXPECT_LE(rule_b, tolerance) << describe(c) << ", db/dIm of order " << row.n;
            // Only the x <= 100 cases enter these figures. The larger ones are still asserted
            // above.
            if (c.x <= 100) worst_rule = std::max({worst_rule, rule_a, rule_b});
        }
        const auto& partials = s.absorption_derivatives();
        for (int p = 0; p < 3; ++p) {
            // For a real m, the partials in x and Re m must be exactly zero. The Im m partial (p =
            // 2) is still compared with the fixture.
            if (c.m.imag() == 0 && p < 2) {
                EXPECT_EQ(partials[p], 0.0) << describe(c) << ": real m, partial " << p;
                continue;
            }
            // sums is shifted by one because sums[0] holds S_abs itself.
            const double error = relative(partials[p], c.sums[p + 1]);
            EXPECT_LE(error, tolerance) << describe(c) << ", absorption partial " << p;
            if (c.x <= 100) worst_absorption = std::max(worst_absorption, error);
        }
        if (c.x <= 100) {
            worst_coefficients = std::max(worst_coefficients, worst);
        } else {
            worst_large = std::max(worst_large, worst);
        }
    }
    // The label "x = 1e3" names the large derivative cases the fixture holds.
    std::printf("[ figures  ] largest relative error of the coefficient derivatives: %.2e (x <= 100), %.2e (x = 1e3)\n",
                worst_coefficients, worst_large);
    std::printf("[ figures  ] d/dIm m = i d/dm: %.2e; absorption partials: %.2e (x <= 100)\n", worst_rule,
                worst_absorption);
}

// No absorption without Im m, exactly; it grows at first order as Im m leaves 0.
TEST(MieCoefficients, RealIndexAbsorbsNothingButGrowsWithIm) {
    Mie workspace;
    // Spans a small, a middle and a large x, all with the real index 1.5.
    for (const double x : {0.5, 10.0, 250.0}) {
        const auto s = workspace.compute_with_derivatives(MieOptions{}, x, {1.5, 0.0});
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s->absorption(), 0.0) << x;
        EXPECT_EQ(s->absorption_derivatives()[0], 0.0) << x;
        EXPECT_EQ(s->absorption_derivatives()[1], 0.0) << x;
        // Only the Im m partial is nonzero, so absorption begins at first order as Im m leaves 0.
        EXPECT_GT(s->absorption_derivatives()[2], 0.0) << x;
    }
    // The sign of a zero Im m does not matter.
    const auto negative_zero = workspace.compute(MieOptions{}, 10.0, {1.5, -0.0});
    ASSERT_TRUE(negative_zero.ok());
    EXPECT_EQ(negative_zero->absorption(), 0.0);
}

// Builds the extinction and scattering sums from a and b without any normalisation, so they are
// compared with absorption() directly. The tolerance is set for each case.
TEST(MieCoefficients, AbsorptionMatchesExtinctionMinusScattering) {
    Mie workspace;
    const struct {
        double x;
        Complex m;
        double tolerance;
    } cases[] = {{25.3, {1.33, 0.002}, 1e-11}, {1.5, {1.33, 0.01}, 1e-13}, {0.3, {1.5, 0.1}, 1e-13}, {100.0, {2.0, 1.0}, 1e-12}};
    for (const auto& c : cases) {
        const auto s = workspace.compute(MieOptions{}, c.x, c.m);
        ASSERT_TRUE(s.ok());
        double extinction = 0, scattering = 0;
        for (std::uint64_t n = 1; n <= s->n_terms(); ++n) {
            const Complex a = s->a()[n - 1], b = s->b()[n - 1];
            // Weight 2n + 1 for the 1-based order n; std::norm is the squared modulus.
            extinction += double(2 * n + 1) * (a.real() + b.real());
            scattering += double(2 * n + 1) * (std::norm(a) + std::norm(b));
        }
        EXPECT_LE(relative(s->absorption(), extinction - scattering), c.tolerance) << c.x;
    }
}

// The number of terms of a solve is always the one check_inputs gives.
TEST(MieWorkspace, NumberOfTermsFromTheChecks) {
    // A case may leave the number of terms to the defaults, set the first option field, or set it
    // to 1.
    Mie workspace;
    const struct {
        double x;
        Complex m;
        MieOptions options;
    } cases[] = {
        {1.0, {1.5, 0.0}, {}},
        {10.0, {1.5, 0.01}, {20, true}},
        {1.5, {1.33, 0.01}, {40, false}},
        {1e-30, {1.5, 0.0}, {{}, true}},
        {0.3, {1.5, 0.1}, {1, true}},
    };
    for (const auto& c : cases) {
        // The solve must agree with check_inputs on the count, and a and b must be sized to it.
        const auto n = check_inputs(c.x, c.m, c.options);
        const auto s = workspace.compute(c.options, c.x, c.m);
        ASSERT_TRUE(n.ok() && s.ok());
        EXPECT_EQ(s->n_terms(), *n);
        EXPECT_EQ(s->a().size(), *n);
        EXPECT_EQ(s->b().size(), *n);
    }
}

// Where the upward recurrence hands over to the ratio form: n_up = floor(x)
// for x >= 1, and the ratios of x are needed only above it.
TEST(MieWorkspace, HandOverAtOne) {
    Mie workspace;
    ASSERT_TRUE(workspace.compute(MieOptions{}, 1.0, {1.5, 0.01}).ok());
    // A reference into the workspace state. The later solve overwrites the same vector, so these
    // checks must come before it.
    const auto& at_one = workspace.state().ratios_x;
    ASSERT_EQ(at_one.size(), 12u);  // N + 2
    // At x = 1 the entry at index 1 stays zero and the one at index 2 is filled, the hand-over the
    // comment above describes.
    EXPECT_EQ(at_one[1], 0.0);
    EXPECT_NE(at_one[2], 0.0);

    // The largest double below 1, where index 1 must now be filled.
    ASSERT_TRUE(workspace.compute(MieOptions{}, std::nextafter(1.0, 0.0), {1.5, 0.01}).ok());
    const auto& below_one = workspace.state().ratios_x;
    EXPECT_NE(below_one[1], 0.0);
    EXPECT_EQ(workspace.state().ratios_mx.size(), 12u);
    // Index 0 of the ratios in m x is left zero.
    EXPECT_EQ(workspace.state().ratios_mx[0], Complex(0.0));
}

// A derivative solve followed by a plain solve with other x and m must give what a fresh workspace
// gives, with no derivative data left over.
TEST(MieWorkspace, ReuseLeavesNoTrace) {
    Mie reused;
    ASSERT_TRUE(reused.compute_with_derivatives(MieOptions{}, 5.0, {2.0, 1.0}).ok());
    const auto second = reused.compute(MieOptions{}, 1.5, {1.33, 0.01});
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->derivatives());
    // Series 2 to 5 are the ones a plain solve leaves empty.
    for (std::size_t k = 2; k < 6; ++k) EXPECT_TRUE(second->series(k).empty()) << k;
    EXPECT_EQ(second->absorption_derivatives(), (std::array<double, 3>{0.0, 0.0, 0.0}));

    Mie fresh;
    const auto reference = fresh.compute(MieOptions{}, 1.5, {1.33, 0.01});
    ASSERT_TRUE(reference.ok());
    ASSERT_EQ(second->n_terms(), reference->n_terms());
    for (std::size_t k = 0; k < reference->n_terms(); ++k) {
        // Exact equality: reuse must not change a single bit.
        EXPECT_EQ(second->a()[k], reference->a()[k]);
        EXPECT_EQ(second->b()[k], reference->b()[k]);
    }
    EXPECT_EQ(second->absorption(), reference->absorption());
    EXPECT_EQ(second->x(), 1.5);
    EXPECT_EQ(second->m(), Complex(1.33, 0.01));
}

TEST(MieWorkspace, FailedSolveChangesNothing) {
    Mie workspace;
    const auto solved = workspace.compute_with_derivatives(MieOptions{}, 1.5, {1.33, 0.01});
    ASSERT_TRUE(solved.ok());
    // Copied because the solution's a() reads workspace storage, which the refused call could
    // overwrite.
    const std::vector<Complex> a(solved->a().begin(), solved->a().end());
    const double absorption = solved->absorption();

    const auto refused = workspace.compute(MieOptions{}, 0.0, {1.33, 0.01});
    ASSERT_FALSE(refused.ok());
    // The refusal is the very error check_inputs reports for x = 0.
    EXPECT_EQ(refused.error(), check_inputs(0.0, {1.33, 0.01}, MieOptions{}).error());
    // A view built from the workspace shows its current state, which must still be the earlier
    // successful solve.
    const MieSolution view(workspace);
    EXPECT_EQ(view.x(), 1.5);
    EXPECT_TRUE(view.derivatives());
    EXPECT_EQ(view.absorption(), absorption);
    EXPECT_EQ(std::vector<Complex>(view.a().begin(), view.a().end()), a);
    // The derivative series also remain at the earlier length.
    EXPECT_EQ(view.da_dx().size(), a.size());
}

TEST(MieWorkspace, KeepsItsCapacity) {
    Mie workspace;
    // The x = 100 solve comes first and is the largest of the loop, so the later solves fit in the
    // storage it allocated.
    ASSERT_TRUE(workspace.compute_with_derivatives(MieOptions{}, 100.0, {1.5, 0.01}).ok());
    const Complex* a_storage = MieSolution(workspace).a().data();
    const Complex* derivative_storage = MieSolution(workspace).db_dm().data();
    const std::size_t ratio_capacity = workspace.state().ratios_mx.capacity();
    for (const double x : {10.0, 0.5, 100.0}) {
        const auto s = workspace.compute_with_derivatives(MieOptions{}, x, {1.5, 0.01});
        ASSERT_TRUE(s.ok());
        // The same data pointer means the coefficient storage was reused rather than reallocated.
        EXPECT_EQ(s->a().data(), a_storage) << x;
        EXPECT_EQ(s->db_dm().data(), derivative_storage) << x;
        EXPECT_EQ(workspace.state().ratios_mx.capacity(), ratio_capacity) << x;
    }
}

// At the hard limits, outside the validated domain, everything stays finite.
TEST(MieWorkspace, FiniteAtTheHardLimits) {
    Mie workspace;
    const struct {
        double x;
        Complex m;
        std::uint64_t n_max;
    } cases[] = {
        {1e-30, {1.5, 0.01}, 40},
        {1e-30, {1e-6, 0.0}, 4},
        {1e-30, {0.0, 1e-6}, 4},
        {1e-3, {1e3, 0.0}, 12},
        {2e5, {1.5, 0.01}, 201000},
        {50.0, {0.0, 1e3}, 200},
    };
    for (const auto& c : cases) {
        // Each case passes its own first option field; the six cases run tiny x, tiny or vanishing
        // parts of m, a large real m, a very large x and a purely imaginary m.
        const auto s = workspace.compute_with_derivatives(MieOptions{c.n_max, true}, c.x, c.m);
        ASSERT_TRUE(s.ok());
        // Folds every absorption value, partial and entry of all six series into one flag.
        bool finite = std::isfinite(s->absorption());
        for (const double d : s->absorption_derivatives()) finite = finite && std::isfinite(d);
        for (std::size_t k = 0; k < 6; ++k) {
            for (const Complex v : s->series(k)) finite = finite && std::isfinite(v.real()) && std::isfinite(v.imag());
        }
        EXPECT_TRUE(finite) << "x = " << c.x << ", m = " << c.m;
        // Absorption must also not be negative.
        EXPECT_GE(s->absorption(), 0.0) << "x = " << c.x << ", m = " << c.m;
    }
}

}  // namespace
