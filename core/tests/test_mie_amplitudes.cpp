/*
 * Checks the scattering amplitudes S1 and S2 that a solved sphere gives at a list of cosines of
 * the scattering angle. They are compared with a high-precision fixture and with the extinction
 * and backscatter efficiencies derived from it, and the forward equality S1 = S2 must hold to the
 * bit. They are also checked against the one-term closed form and, with their derivatives, against
 * central differences, and refusals must report the first fault and write nothing. solved() wraps
 * Mie::solve, and amplitudes() fills its output columns with a sentinel before the call, so an
 * entry left unwritten stays visible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "mie/amplitudes.hpp"
#include "mie/mie.hpp"

namespace {

using velkor::mie::Mie;
using velkor::mie::MieOptions;
using velkor::mie::MieSolution;
using Complex = std::complex<double>;
using Column = std::vector<Complex>;

// Output columns are filled with this value before each call; the refusal tests require every
// entry to still hold it afterwards.
const Complex SENTINEL{-7.0, 7.0};

// A refused solve is reported as a test failure; the workspace is passed by reference and reused
// across calls.
MieSolution solved(Mie& workspace, double x, Complex m, bool derivatives, MieOptions options = {}) {
    auto result = workspace.solve(options, derivatives, x, m);
    EXPECT_TRUE(result.ok()) << result.error().display();
    return *result;
}

struct Values {
    Column s1, s2;
};

Values amplitudes(const MieSolution& solution, const std::vector<double>& mu) {
    // Both columns are sized to the cosines, as the amplitude call requires.
    Values v{Column(mu.size(), SENTINEL), Column(mu.size(), SENTINEL)};
    const auto status = solution.amplitudes(mu, {v.s1, v.s2});
    EXPECT_TRUE(status.ok()) << status.error().display();
    return v;
}

// Lines of core/tests/fixtures/amplitudes.txt (tools/reference/amplitudes.py:
// 40-digit mpmath from Bessel and associated Legendre functions).
struct Sphere {
    double x;
    Complex m;
    // The number of terms the solver must choose for this sphere.
    std::uint64_t n;
    std::vector<double> mu;
    Column s1, s2;
    // Read from the sphere's "Q" line and used as the references for the efficiency checks.
    double q_ext = 0, q_back = 0;
};

// Every line begins with a kind, x, Re m, Im m and a count. A "Q" line opens a sphere and adds its
// two efficiencies. Any other line adds one cosine with S1 and S2 (re, im each) to the sphere
// opened last.
std::vector<Sphere> load() {
    std::ifstream file(std::string(VELKOR_FIXTURES) + "/amplitudes.txt");
    EXPECT_TRUE(file.good()) << "missing fixture amplitudes.txt";
    std::vector<Sphere> spheres;
    std::string line;
    // Reads a whitespace-separated token and converts it with strtod.
    const auto number = [](std::istringstream& in) {
        std::string t;
        in >> t;
        return std::strtod(t.c_str(), nullptr);
    };
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        const double x = number(in), re = number(in), im = number(in);
        std::uint64_t n;
        in >> n;
        if (kind == "Q") {
            spheres.push_back(Sphere{x, {re, im}, n, {}, {}, {}});
            spheres.back().q_ext = number(in);
            spheres.back().q_back = number(in);
        } else {
            // The line must name the same x and m as the sphere it is added to.
            Sphere& s = spheres.back();
            EXPECT_TRUE(s.x == x && s.m == Complex(re, im));
            s.mu.push_back(number(in));
            const double a = number(in), b = number(in), c = number(in), d = number(in);
            s.s1.emplace_back(a, b);
            s.s2.emplace_back(c, d);
        }
    }
    return spheres;
}

// The largest modulus over both columns, used as the error scale for the sphere; b is read at
// every index of a.
double largest(const Column& a, const Column& b) {
    double m = 0;
    for (std::size_t j = 0; j < a.size(); ++j) m = std::max({m, std::abs(a[j]), std::abs(b[j])});
    return m;
}

TEST(MieAmplitudes, AgreeWithTheReferenceAndItsEfficiencies) {
    const std::vector<Sphere> spheres = load();
    // The fixture must hold 42 spheres, so a truncated file fails here.
    ASSERT_EQ(spheres.size(), 42u);
    Mie workspace;
    double worst_s = 0, worst_ext = 0, worst_ext_scaled = 0, worst_back = 0;
    for (const Sphere& s : spheres) {
        SCOPED_TRACE(testing::Message() << "x = " << s.x << ", m = " << s.m);
        const MieSolution solution = solved(workspace, s.x, s.m, false);
        ASSERT_EQ(solution.n_terms(), s.n);
        const Values v = amplitudes(solution, s.mu);
        // Relative to the largest amplitude of the sphere: near the zeros
        // of S in the side lobes only absolute accuracy is meaningful.
        const double scale = largest(s.s1, s.s2);
        double error = 0;
        for (std::size_t j = 0; j < s.mu.size(); ++j)
            error = std::max({error, std::abs(v.s1[j] - s.s1[j]) / scale, std::abs(v.s2[j] - s.s2[j]) / scale});
        EXPECT_LT(error, 1e-11);
        worst_s = std::max(worst_s, error);
        // Optical theorem and the backscatter identity: mu = 1 and -1 are the
        // first two cosines of every sphere.
        ASSERT_EQ(s.mu[0], 1.0);
        ASSERT_EQ(s.mu[1], -1.0);
        const double x2 = s.x * s.x;
        // Q_ext = 4 / x^2 Re S1(mu = 1) and Q_back = 4 / x^2 |S1(mu = -1)|^2, with std::norm
        // giving the squared modulus.
        const double q_ext = 4.0 / x2 * v.s1[0].real();
        const double q_back = 4.0 / x2 * std::norm(v.s1[1]);
        // Only printed; the assertion below measures the Q_ext error against |S1(1)| instead.
        const double ext_error = std::abs(q_ext - s.q_ext) / std::abs(s.q_ext);
        const double back_error = std::abs(q_back - s.q_back) / std::abs(s.q_back);
        // A small non-absorbing sphere has Re S1(1) ~ x^3 |S1(1)|, so Q_ext is
        // only as accurate as |S1(1)| allows.
        EXPECT_LT(std::abs(q_ext - s.q_ext) / (4.0 / x2 * std::abs(v.s1[0])), 1e-13);
        EXPECT_LT(back_error, 1e-10);
        worst_ext_scaled = std::max(worst_ext_scaled, std::abs(q_ext - s.q_ext) / (4.0 / x2 * std::abs(v.s1[0])));
        worst_ext = std::max(worst_ext, ext_error);
        worst_back = std::max(worst_back, back_error);
        // Forward scattering: pi_n = tau_n exactly, so S1 = S2 to the bit.
        EXPECT_EQ(v.s1[0], v.s2[0]);
    }
    std::printf("amplitudes vs reference: max |S - ref| / max|S| = %.3g; Q_ext %.3g relative (%.3g of |S1(1)|), "
                "Q_back %.3g relative\n",
                worst_s, worst_ext, worst_ext_scaled, worst_back);
}

TEST(MieAmplitudes, ForwardEqualityIsExactAtLargeOrder) {
    Mie workspace;
    // Over 20000 terms, the forward equality must still hold exactly after the long summation.
    const MieSolution solution = solved(workspace, 2e4, {1.5, 0.01}, false);
    ASSERT_GT(solution.n_terms(), 20000u);
    const Values v = amplitudes(solution, {1.0});
    EXPECT_EQ(v.s1[0], v.s2[0]);
}

TEST(MieAmplitudes, OneTermClosedForm) {
    Mie workspace;
    // The first option field set to 1 limits the series to a single order.
    const MieSolution solution = solved(workspace, 0.05, {1.5, 0.1}, false, MieOptions{1, true});
    ASSERT_EQ(solution.n_terms(), 1u);
    const Complex a = solution.a()[0], b = solution.b()[0];
    const std::vector<double> mu{1.0, 0.3, -1.0};
    const Values v = amplitudes(solution, mu);
    for (std::size_t j = 0; j < mu.size(); ++j) {
        // With one order, (2n + 1) / (n (n + 1)) = 3 / 2, pi_1 = 1 and tau_1 = mu. The expected
        // value is grouped as written, since exact equality depends on the order of the products.
        EXPECT_EQ(v.s1[j], 1.5 * a + (1.5 * mu[j]) * b);
        EXPECT_EQ(v.s2[j], (1.5 * mu[j]) * a + 1.5 * b);
    }
}

TEST(MieAmplitudes, DerivativesAgreeWithCentralDifferences) {
    const std::vector<double> mu{1.0, 0.4, -0.2, -1.0};
    struct Case {
        double x;
        Complex m;
    };
    for (const Case c : {Case{1.5, {1.33, 0.01}}, Case{7.0, {1.5, 0.5}}, Case{0.3, {2.0, 1.0}}}) {
        SCOPED_TRACE(testing::Message() << "x = " << c.x << ", m = " << c.m);
        Mie workspace;
        const MieSolution solution = solved(workspace, c.x, c.m, true);
        // The perturbed solves use the same number of terms, so the difference quotient does not
        // jump where the term count would change.
        const MieOptions fixed{solution.n_terms(), true};
        const std::size_t k = mu.size();
        Column s1(k), s2(k), x1(k), x2(k), m1(k), m2(k);
        // Writes the values, their x-derivatives and their m-derivatives, each as an (S1, S2) pair
        // of columns.
        ASSERT_TRUE(solution.amplitudes_with_derivatives(mu, {s1, s2}, {x1, x2}, {m1, m2}).ok());
        // The values do not depend on whether derivatives ride along.
        const Values plain = amplitudes(solution, mu);
        EXPECT_EQ(plain.s1, s1);
        EXPECT_EQ(plain.s2, s2);

        // A central difference (f(p + d) - f(p - d)) / (2h) over x and m, from a fresh workspace
        // w. For example, dx = h = 1e-6 steps x alone.
        const auto difference = [&](double dx, Complex dm, double h) {
            Mie w;
            const Values up = amplitudes(solved(w, c.x + dx, c.m + dm, false, fixed), mu);
            const Values down = amplitudes(solved(w, c.x - dx, c.m - dm, false, fixed), mu);
            Values d{Column(k), Column(k)};
            for (std::size_t j = 0; j < k; ++j) {
                d.s1[j] = (up.s1[j] - down.s1[j]) / (2 * h);
                d.s2[j] = (up.s2[j] - down.s2[j]) / (2 * h);
            }
            return d;
        };
        const double h = 1e-6;
        const Values by_x = difference(h, 0.0, h);
        const Values by_re = difference(0, h, h);
        const Values by_im = difference(0, Complex(0, h), h);
        // The sum of the largest derivative moduli in x and in m serves as one common scale for
        // every comparison.
        const double scale = largest(x1, x2) + largest(m1, m2);
        for (std::size_t j = 0; j < k; ++j) {
            EXPECT_LT(std::abs(by_x.s1[j] - x1[j]) / scale, 1e-7);
            EXPECT_LT(std::abs(by_x.s2[j] - x2[j]) / scale, 1e-7);
            EXPECT_LT(std::abs(by_re.s1[j] - m1[j]) / scale, 1e-7);
            EXPECT_LT(std::abs(by_re.s2[j] - m2[j]) / scale, 1e-7);
            // d/d(Im m) = i d/dm.
            EXPECT_LT(std::abs(by_im.s1[j] - Complex(0, 1) * m1[j]) / scale, 1e-7);
            EXPECT_LT(std::abs(by_im.s2[j] - Complex(0, 1) * m2[j]) / scale, 1e-7);
        }
    }
}

// Each case gives the cosines and the two buffer sizes. The buffer sizes are checked before the
// cosines, and among the cosines the first bad one is named, so the -inf is reported ahead of the
// 2.0 that follows it.
TEST(MieAmplitudes, RefusalsNameTheFirstFaultAndWriteNothing) {
    Mie workspace;
    const MieSolution solution = solved(workspace, 2.0, {1.5, 0.1}, false);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string bad_cosine =
        "invalid input: a cosine of the scattering angle must be finite and in [-1, 1], and for dual numbers have "
        "finite derivative parts, got ";
    struct Case {
        const char* why;
        std::vector<double> mu;
        std::size_t s1, s2;
        std::string message;
    };
    const Case cases[] = {
        {"short S2", {}, 1, 0, "invalid input: the amplitude buffers must have one value per cosine (0), got 1 and 0"},
        {"short S1", {0.5, 0.5}, 1, 2,
         "invalid input: the amplitude buffers must have one value per cosine (2), got 1 and 2"},
        {"buffers before cosines", {nan}, 2, 1,
         "invalid input: the amplitude buffers must have one value per cosine (1), got 2 and 1"},
        {"just above one", {0.0, 1.0000000000000002}, 2, 2, bad_cosine + "1.0000000000000002"},
        {"not a number", {nan}, 1, 1, bad_cosine + "NaN"},
        {"infinite, first of two", {0.5, -inf, 2.0}, 3, 3, bad_cosine + "-inf"},
        {"infinite", {inf}, 1, 1, bad_cosine + "inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Column s1(c.s1, SENTINEL), s2(c.s2, SENTINEL);
        const auto status = solution.amplitudes(c.mu, {s1, s2});
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().display(), c.message);
        EXPECT_TRUE(std::ranges::all_of(s1, [](Complex v) { return v == SENTINEL; }));
        EXPECT_TRUE(std::ranges::all_of(s2, [](Complex v) { return v == SENTINEL; }));
    }
    // No cosines: nothing to write, nothing refused.
    EXPECT_TRUE(solution.amplitudes({}, {}).ok());
    // The accepted ends.
    const Values ends = amplitudes(solution, {-1.0, 1.0});
    // Exactly -1 and 1 are accepted and written.
    EXPECT_NE(ends.s1[0], SENTINEL);
}

// The refusals come in this order: a solution without derivatives, then the value buffers, the
// x-derivative buffers, the m-derivative buffers, and last the cosines.
TEST(MieAmplitudes, DerivativeRefusalsInTheirOrder) {
    Mie workspace;
    const std::vector<double> mu{0.5, 0.5};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    {
        const MieSolution plain = solved(workspace, 2.0, {1.5, 0.1}, false);
        Column one(1);
        // The single column stands in for all six buffers; only the missing derivatives can be
        // reported, since that check comes first.
        const auto status = plain.amplitudes_with_derivatives(mu, {one, one}, {one, one}, {one, one});
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().display(),
                  "invalid input: amplitude derivatives need a solution from Mie::compute_with_derivatives");
    }
    const MieSolution solution = solved(workspace, 2.0, {1.5, 0.1}, true);
    struct Case {
        const char* why;
        std::vector<double> mu;
        // Sizes for S1, S2, dS1/dx, dS2/dx, dS1/dm and dS2/dm, in the order they are passed below.
        std::size_t sizes[6];
        std::string message;
    };
    const Case cases[] = {
        {"values", mu, {2, 1, 0, 0, 0, 0}, "the amplitude buffers must have one value per cosine (2), got 2 and 1"},
        {"x set", mu, {2, 2, 3, 2, 0, 0}, "the derivative buffers must have one value per cosine (2), got 3 and 2"},
        {"m set", mu, {2, 2, 2, 2, 2, 1}, "the derivative buffers must have one value per cosine (2), got 2 and 1"},
        {"cosine", {0.5, nan}, {2, 2, 2, 2, 2, 2},
         "a cosine of the scattering angle must be finite and in [-1, 1], and for dual numbers have finite "
         "derivative parts, got NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Column> out;
        // Each buffer is filled with the sentinel so that a write to any of the six would show.
        for (std::size_t size : c.sizes) out.emplace_back(size, SENTINEL);
        const auto status =
            solution.amplitudes_with_derivatives(c.mu, {out[0], out[1]}, {out[2], out[3]}, {out[4], out[5]});
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().display(), "invalid input: " + c.message);
        for (const Column& column : out)
            EXPECT_TRUE(std::ranges::all_of(column, [](Complex v) { return v == SENTINEL; }));
    }
}

}  // namespace
