/*
 * Builds the n-point Gauss-Legendre rule. n is checked first, and rules above MAX_NEWTON_POINTS go
 * to the asymptotic filler. Smaller rules get one Recurrence table, built once and shared by every
 * root. root_and_weight runs Newton's method from Tricomi's estimate, calling
 * legendre_and_derivative at each step, then forms the weight from the derivative at the final
 * root. gauss_legendre mirrors each upper-half root into both ends of the rule.
 */
#include "special/gauss_legendre.hpp"

#include <cmath>
#include <numbers>
#include <limits>
#include <span>

#include "error/format.hpp"
#include "scalar/dd_trig.hpp"
#include "special/gauss_legendre_asymptotic.hpp"

namespace velkor::special::gauss_legendre {

namespace {

using scalar::dd::DoubleDouble;

constexpr double PI = std::numbers::pi;
constexpr int MAX_NEWTON_STEPS = 100;

// A Newton step this small is below the double-double resolution of any
// root in (-1, 1); two in a row mean the iteration has settled.
const double NEWTON_TOLERANCE = std::ldexp(1.0, -90);

const DoubleDouble ONE{1.0, 0.0};

}  // namespace

// Entry 0 of both tables is left untouched; for j = 2 the entries are A = 3/2 and B = 1/2.
Recurrence::Recurrence(std::uint64_t n) : A_(n + 1), B_(n + 1) {
    for (std::uint64_t j = 1; j <= n; ++j) {
        const double jj = static_cast<double>(j);
        A_[j] = DoubleDouble::div_f64({static_cast<double>(2 * j - 1), 0.0}, jj);
        B_[j] = DoubleDouble::div_f64({static_cast<double>(j - 1), 0.0}, jj);
    }
}

std::pair<DoubleDouble, DoubleDouble> Recurrence::legendre_and_derivative(std::uint64_t n, DoubleDouble x) const {
    VELKOR_ASSERT(n >= 1 && n < A_.size(), "Legendre recurrence evaluated beyond its table");
    DoubleDouble p_previous = ONE;  // P_{j-2}
    DoubleDouble p = x;             // P_{j-1}, then P_j
    // For n = 1 the loop is skipped: p = x, p_previous = 1, and the derivative below is (1 -
    // x^2)/(1 - x^2) = 1.
    for (std::uint64_t j = 2; j <= n; ++j) {
        const DoubleDouble p_next = (A_[j] * x) * p - B_[j] * p_previous;
        p_previous = p;
        p = p_next;
    }
    // (1 - x^2) P_n' = n (P_{n-1} - x P_n).
    const DoubleDouble numerator = DoubleDouble{static_cast<double>(n), 0.0} * (p_previous - x * p);
    // The division by 1 - x^2 is only meaningful inside (-1, 1), where every root lies.
    const DoubleDouble derivative = DoubleDouble::div_dd(numerator, (ONE - x) * (ONE + x));
    return {p, derivative};
}

error::Result<std::pair<DoubleDouble, DoubleDouble>> Recurrence::root_and_weight(std::uint64_t n,
                                                                                 std::uint64_t i) const {
    DoubleDouble x{0.0, 0.0};
    // n = 2i + 1 picks the middle root of an odd rule, which is exactly 0, so Newton is skipped;
    // for example n = 5, i = 2.
    if (n != 2 * i + 1) {
        // Tricomi's angle is (4i + 3) pi / (4n + 2); i = 0 gives the smallest angle and so the
        // largest root.
        const double theta = static_cast<double>((i + 1) * 4 - 1) * PI / static_cast<double>(4 * n + 2);
        const double c = scalar::dd::trig::cosine(theta);
        const double eight_n_cubed = static_cast<double>(8 * n * n * n);
        x = {(1.0 - static_cast<double>(n - 1) / eight_n_cubed) * c, 0.0};

        bool previous_small = false;
        for (int step = 1;; ++step) {
            const auto [p, derivative] = legendre_and_derivative(n, x);
            const DoubleDouble delta = DoubleDouble::div_dd(p, derivative);
            x = x - delta;
            // A not-a-number step compares false here, so it never counts as settled.
            const bool small = std::abs(delta.hi) <= NEWTON_TOLERANCE;
            if (small && previous_small) break;
            if (step == MAX_NEWTON_STEPS) {
                const double achieved =
                    std::isnan(delta.hi) ? std::numeric_limits<double>::infinity() : std::abs(delta.hi);
                // After MAX_NEWTON_STEPS the size of the last step is reported, or infinity when
                // it was not-a-number.
                return error::Error::not_converged(achieved, NEWTON_TOLERANCE);
            }
            previous_small = small;
        }
    }
    const DoubleDouble derivative = legendre_and_derivative(n, x).second;
    const DoubleDouble weight = DoubleDouble::div_dd({2.0, 0.0}, (((ONE - x) * (ONE + x)) * derivative) * derivative);
    return std::pair{x, weight};
}

error::Result<Rule> gauss_legendre(std::uint64_t n) {
    if (n == 0) return error::Error::invalid_input("Gauss-Legendre rule needs n >= 1");
    if (n > MAX_GAUSS_LEGENDRE_POINTS) {
        return error::Error::invalid_input(
            format::format("Gauss-Legendre rule needs n <= {}, got {}", MAX_GAUSS_LEGENDRE_POINTS, n));
    }

    Rule rule{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    if (n > MAX_NEWTON_POINTS) {
        gauss_legendre_asymptotic::fill_rule(n, rule.nodes, rule.weights);
        return rule;
    }

    const Recurrence recurrence(n);
    // (n + 1) / 2 roots cover the upper half, middle included. Root i fills the mirrored slots i
    // and j, so i = 0 gives the smallest and largest nodes.
    for (std::uint64_t i = 0; i < (n + 1) / 2; ++i) {
        const std::uint64_t j = n - 1 - i;
        auto root = recurrence.root_and_weight(n, i);
        if (!root.ok()) return std::move(root).error();
        const auto [x, w] = *root;
        // x.hi + x.lo rounds the double-double root to float64 once.
        rule.nodes[i] = -(x.hi + x.lo);
        // For the middle node i equals j, so this second store leaves +0.0 in place of the -0.0
        // written just above.
        rule.nodes[j] = x.hi + x.lo;
        rule.weights[i] = rule.weights[j] = w.hi + w.lo;
    }
    return rule;
}

}  // namespace velkor::special::gauss_legendre
