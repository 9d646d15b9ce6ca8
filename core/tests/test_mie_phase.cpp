/*
 * Checks a solved sphere's phase matrix and its derivatives against values built from its
 * amplitudes, and the order in which bad requests are refused. Each test writes into rows
 * pre-filled with a sentinel. Reading the rows back shows both what was computed and that a
 * refused call wrote nothing. `solved` runs `Mie::solve` with default options and returns a copy
 * of the solution.
 */
#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <string>
#include <vector>

#include "mie/mie.hpp"

namespace {

using velkor::mie::Mie;
using velkor::mie::MieSolution;
using Complex = std::complex<double>;
using Row = std::vector<double>;

// Fill value for output rows. A computed entry that happened to equal -7.0 exactly would be
// mistaken for an untouched one.
constexpr double SENTINEL = -7.0;

// Four owned rows, one per phase-matrix element. `spans` hands views of them to the phase-matrix
// calls, so values written through the views land in `f`.
struct Rows {
    std::array<Row, 4> f;
    MieSolution::PhaseRows spans() { return {f[0], f[1], f[2], f[3]}; }
};

Rows rows(std::array<std::size_t, 4> lengths) {
    Rows r;
    for (std::size_t k = 0; k < 4; ++k) r.f[k].assign(lengths[k], SENTINEL);
    return r;
}

// True only if every entry of every row still holds the sentinel. A row of length zero passes
// trivially.
bool untouched(const Rows& r) {
    for (const Row& row : r.f)
        for (double v : row)
            if (v != SENTINEL) return false;
    return true;
}

// Records a failed solve as a test failure, then dereferences the result anyway.
MieSolution solved(Mie& workspace, double x, Complex m, bool derivatives) {
    auto result = workspace.solve({}, derivatives, x, m);
    EXPECT_TRUE(result.ok());
    return *result;
}

TEST(MiePhase, ValuesFromTheAmplitudesAndTheirScale) {
    Mie workspace;
    const MieSolution solution = solved(workspace, 2.5, {1.5, 0.02}, true);
    const std::vector<double> mu{1.0, 0.4, -0.3, -1.0};
    std::vector<Complex> s1(4), s2(4);
    ASSERT_TRUE(solution.amplitudes(mu, {s1, s2}).ok());
    const double q_sca = solution.efficiencies()[1];
    for (const bool unnormalized : {true, false}) {
        Rows plain = rows({4, 4, 4, 4});
        ASSERT_TRUE(solution.phase_matrix(mu, unnormalized, plain.spans()).ok());
        Rows with = rows({4, 4, 4, 4});
        std::array<Rows, 3> d{rows({4, 4, 4, 4}), rows({4, 4, 4, 4}), rows({4, 4, 4, 4})};
        ASSERT_TRUE(solution
                        .phase_matrix_with_derivatives(mu, unnormalized, with.spans(),
                                                       {d[0].spans(), d[1].spans(), d[2].spans()})
                        .ok());
        // Unnormalized rows scale by 4/x², normalized rows by 4/(x²·Q_sca), with x = 2.5 here. For
        // example, the unnormalized factor is 4/6.25 = 0.64.
        const double k = unnormalized ? 4 / (2.5 * 2.5) : 4 / (2.5 * 2.5 * q_sca);
        for (std::size_t j = 0; j < mu.size(); ++j) {
            // Row 0 is (|S1|² + |S2|²)/2 scaled by k. It also serves as the scale of the tolerance
            // for row 2.
            const double f11 = (std::norm(s1[j]) + std::norm(s2[j])) / 2 * k;
            EXPECT_NEAR(plain.f[0][j], f11, 1e-15 * f11);
            EXPECT_NEAR(plain.f[2][j], (s1[j] * std::conj(s2[j])).real() * k, 1e-15 * f11);
            // Adding derivatives must not change the values, so equality here is exact rather than
            // within a tolerance.
            for (std::size_t e = 0; e < 4; ++e) EXPECT_EQ(plain.f[e][j], with.f[e][j]);
        }
    }
}

TEST(MiePhase, RefusalsInTheirOrderWriteNothing) {
    Mie workspace;
    const MieSolution bare = solved(workspace, 1.0, {1.5, 0.0}, false);
    const std::vector<double> mu{0.1, 0.2, 0.3, 0.4, 0.5};
    // Row 2 is one short. The message lists every row's length in order.
    Rows short_one = rows({5, 5, 4, 5});
    auto status = bare.phase_matrix(mu, true, short_one.spans());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(),
              "invalid input: the phase-matrix buffers must have one value per cosine (5), got [5, 5, 4, 5]");
    Rows good = rows({5, 5, 5, 5});
    // Index 1 is 2.0, outside [-1, 1], and index 3 is NaN. The refusal names the 2, and no row is
    // written.
    const std::vector<double> bad{0.1, 2.0, 0.3, std::nan(""), 0.5};
    status = bare.phase_matrix(bad, false, good.spans());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().display().find("got 2"), std::string::npos);
    EXPECT_TRUE(untouched(good));
    // No derivatives: refused before any buffer is examined.
    status = bare.phase_matrix_with_derivatives(mu, true, short_one.spans(), {});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(),
              "invalid input: phase-matrix derivatives need a solution from Mie::compute_with_derivatives");

    Mie other;
    const MieSolution full = solved(other, 1.0, {1.5, 0.0}, true);
    // Only the third derivative set is short, in its last row. The message reports that set's
    // lengths.
    std::array<Rows, 3> d{rows({5, 5, 5, 5}), rows({5, 5, 5, 5}), rows({5, 5, 5, 3})};
    status = full.phase_matrix_with_derivatives(mu, true, good.spans(), {d[0].spans(), d[1].spans(), d[2].spans()});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(),
              "invalid input: the derivative buffers must have one value per cosine (5), got [5, 5, 5, 3]");
    d[2] = rows({5, 5, 5, 5});
    status = full.phase_matrix_with_derivatives(bad, true, good.spans(), {d[0].spans(), d[1].spans(), d[2].spans()});
    ASSERT_FALSE(status.ok());
    // With every buffer the right size, an out-of-range cosine still leaves the value rows and all
    // three derivative sets untouched.
    EXPECT_TRUE(untouched(good) && untouched(d[0]) && untouched(d[1]) && untouched(d[2]));
    // No cosines at all is a success that writes nothing.
    Rows empty = rows({0, 0, 0, 0});
    EXPECT_TRUE(full.phase_matrix({}, false, empty.spans()).ok());
}

}  // namespace
