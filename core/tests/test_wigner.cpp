/*
 * Checks wigner_d rows and their helpers: agreement with a reference fixture, rejection of
 * arguments outside [-1, 1], rows shorter than the start degree, exact endpoint and Legendre
 * values, index and reflection symmetries, unitarity, and orthogonality under a Gauss-Legendre
 * rule. Most tests build rows through row(), which checks the returned status and hands back the
 * buffer. Lower-level tests call start_value, binary_exponent, scale and run directly. They pin
 * the scaled mantissa-and-exponent form used when a start value lies below 2^-900, and they check
 * that run can resume from the state it leaves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "special/wigner.hpp"

namespace {

namespace wigner = velkor::special::wigner;

// The buffer is prefilled with -7.0, so any degree wigner_d fails to write shows up as -7.0 rather
// than a plausible zero. On a failed status the failure is recorded and the buffer is still
// returned.
std::vector<double> row(std::int32_t m, std::int32_t n, double x, std::size_t length) {
    std::vector<double> out(length, -7.0);
    const auto status = wigner::wigner_d(m, n, x, out);
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().display());
    return out;
}

// Compares bit patterns, so +0.0 and -0.0 differ here, unlike with ==, which the EXPECT_EQ checks
// use.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Reference values from tools/reference/wigner.py: exact Wigner sums for
// l <= 300, a 50-digit recurrence for the high degrees.
struct Reference {
    std::int32_t m;
    std::int32_t n;
    double x;
    std::vector<std::pair<std::uint64_t, double>> values;  // (l, d)
};

// Each data line reads "m n x l d". Lines sharing (m, n, x) are gathered into one Reference. The
// key holds the bit pattern of x, so -0.0 and 0.0 form separate groups and lookup never depends on
// floating comparison.
std::vector<Reference> load_references() {
    std::ifstream file(std::string(VELKOR_FIXTURES) + "/wigner.txt");
    EXPECT_TRUE(file.good()) << "missing fixture wigner.txt";
    std::map<std::tuple<std::int32_t, std::int32_t, std::uint64_t>, Reference> groups;
    // The map iterates in key order, so this vector keeps the order in which groups first appear
    // in the file.
    std::vector<std::tuple<std::int32_t, std::int32_t, std::uint64_t>> order;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::int32_t m, n;
        std::string x_text, d_text;
        std::uint64_t l;
        fields >> m >> n >> x_text >> l >> d_text;
        const double x = std::strtod(x_text.c_str(), nullptr);
        const double d = std::strtod(d_text.c_str(), nullptr);
        const auto key = std::make_tuple(m, n, std::bit_cast<std::uint64_t>(x));
        auto [it, fresh] = groups.try_emplace(key, Reference{m, n, x, {}});
        if (fresh) order.push_back(key);
        it->second.values.emplace_back(l, d);
    }
    std::vector<Reference> references;
    // groups.at copies each group out in first-seen order.
    for (const auto& key : order) references.push_back(groups.at(key));
    return references;
}

TEST(Wigner, AgreesWithReferenceValues) {
    const auto references = load_references();
    // Guards against a missing or truncated fixture, which would otherwise pass with nothing
    // checked.
    ASSERT_GT(references.size(), 400u);
    // Worst errors by degree range: absolute, and relative where |d| > 1e-3.
    struct Worst {
        double absolute = 0.0;
        double relative = 0.0;
    };
    Worst moderate, high;
    for (const auto& reference : references) {
        std::uint64_t top = 0;
        // top is the highest degree asked for in the group; a row of top + 1 entries makes out[l]
        // valid for every listed l.
        for (const auto& [l, d] : reference.values) top = std::max(top, l);
        const auto out = row(reference.m, reference.n, reference.x, top + 1);
        for (const auto& [l, d] : reference.values) {
            const double computed = out[l];
            const double error = std::fabs(computed - d);
            ASSERT_TRUE(std::isfinite(computed));
            const auto lmin = static_cast<std::uint64_t>(std::max(std::abs(reference.m), std::abs(reference.n)));
            // These entries are compared exactly, with no tolerance: every degree below lmin, and
            // every degree at x = +-1.
            if (l < lmin || std::fabs(reference.x) == 1.0) {
                // Structural values: zeros below lmin, 0 and +-1 at the endpoints.
                EXPECT_EQ(computed, d) << reference.m << " " << reference.n << " " << reference.x << " " << l;
                continue;
            }
            // The n = 1000 rows hold values near the bottom of the double range. Their tolerance
            // is relative plus one smallest subnormal, 2^-1074, to absorb the final rounding.
            const bool tiny_row = reference.n == 1000;
            // Subnormal outputs: one rounding of a mantissa good to ~1e-12.
            const double tolerance = tiny_row ? 1e-11 * std::fabs(d) + 0x1p-1074
                                    : l <= 300 ? 1e-14 + 1e-13 * std::fabs(d)
                                               : 2e-12;
            EXPECT_LE(error, tolerance) << "m=" << reference.m << " n=" << reference.n << " x=" << reference.x
                                        << " l=" << l << " got " << computed << " want " << d;
            // Tiny rows are left out of the error summary, since their absolute errors are
            // negligible by construction.
            if (tiny_row) continue;
            Worst& worst = l <= 300 ? moderate : high;
            worst.absolute = std::max(worst.absolute, error);
            // Relative error is only tracked where |d| > 1e-3, so values near a zero of the row do
            // not blow up the ratio.
            if (std::fabs(d) > 1e-3) worst.relative = std::max(worst.relative, error / std::fabs(d));
        }
    }
    // The summary is printed for inspection only; the bounds are enforced by the EXPECT_LE above.
    std::printf("wigner l<=300: max abs error %.3e, max rel error (|d|>1e-3) %.3e\n", moderate.absolute,
                moderate.relative);
    std::printf("wigner l>300:  max abs error %.3e, max rel error (|d|>1e-3) %.3e\n", high.absolute, high.relative);
}

TEST(Wigner, RefusesArgumentsOutsideTheInterval) {
    const struct {
        double x;
        const char* message;
    } cases[] = {
        {1.5, "invalid input: wigner_d needs -1 <= x <= 1, got 1.5"},
        {-1.0000001, "invalid input: wigner_d needs -1 <= x <= 1, got -1.0000001"},
        {std::nextafter(1.0, 2.0), "invalid input: wigner_d needs -1 <= x <= 1, got 1.0000000000000002"},
        {std::nan(""), "invalid input: wigner_d needs -1 <= x <= 1, got NaN"},
        {std::numeric_limits<double>::infinity(), "invalid input: wigner_d needs -1 <= x <= 1, got inf"},
        {-std::numeric_limits<double>::infinity(), "invalid input: wigner_d needs -1 <= x <= 1, got -inf"},
    };
    for (const auto& c : cases) {
        // Length 0 is included, so the argument check must happen before any shortcut for empty or
        // short rows. The 42.0 sentinel proves nothing is written on failure.
        for (std::size_t length : {0u, 1u, 5u}) {
            std::vector<double> out(length, 42.0);
            const auto status = wigner::wigner_d(0, 0, c.x, out);
            ASSERT_FALSE(status.ok()) << c.x;
            EXPECT_EQ(status.error().kind(), velkor::error::Error::Kind::InvalidInput);
            EXPECT_EQ(status.error().display(), c.message);
            EXPECT_EQ(out, std::vector<double>(length, 42.0)) << "nothing written on failure";
        }
    }
}

TEST(Wigner, ShortAndEmptyRows) {
    std::vector<double> empty;
    // An empty output with a valid argument is a success, not an error.
    EXPECT_TRUE(wigner::wigner_d(3, -1, 0.5, empty).ok());
    // len(out) <= max(|m|, |n|): all zeros, also where |m| overflows 32 bits.
    const std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    // INT32_MIN has no int32 absolute value, so lmin must be formed in a wider type. With length 6
    // far below lmin, every entry must be zero, including at the endpoint x = -1.
    const std::tuple<std::int32_t, std::int32_t, std::size_t> cases[] = {
        {3, -1, 3}, {-1, 4, 2}, {lowest, 0, 6}, {0, lowest, 6}, {lowest, lowest, 6}, {lowest, std::numeric_limits<std::int32_t>::max(), 6}};
    for (const auto& [m, n, length] : cases) {
        EXPECT_EQ(row(m, n, 0.25, length), std::vector<double>(length, 0.0)) << m << " " << n;
        EXPECT_EQ(row(m, n, -1.0, length), std::vector<double>(length, 0.0)) << m << " " << n;
    }
    // Longer rows: exact zeros below lmin, the start value at lmin.
    const auto out = row(-2, 5, 0.3, 8);
    for (int l = 0; l < 5; ++l) EXPECT_TRUE(same_bits(out[l], 0.0)) << l;
    EXPECT_NE(out[5], 0.0);
}

TEST(Wigner, LegendreRowStartsExactly) {
    // The rest of P_l is in the reference table.
    for (double x : {-1.0, -0.95, -0.3, -0.0, 0.0, 0.41, 0.9, 0.999, 1.0}) {
        const auto out = row(0, 0, x, 3);
        // P_0 is exactly 1 and P_1 is exactly x; P_2 is only required to within about one
        // rounding.
        EXPECT_TRUE(same_bits(out[0], 1.0)) << x;
        EXPECT_EQ(out[1], x);
        EXPECT_NEAR(out[2], 1.5 * x * x - 0.5, 2.3e-16) << x;
    }
}

TEST(Wigner, EndpointsAreExact) {
    // d^l_{mn}(1) = delta_{mn}; d^l_{mn}(-1) = (-1)^(l+m) delta_{m,-n}, for l >= lmin.
    const std::pair<std::int32_t, std::int32_t> pairs[] = {{0, 0}, {1, 1}, {-3, -3}, {2, -2}, {-5, 5},
                                                           {0, 2}, {3, 1}, {1, -2}, {7, 7}, {4, -4}};
    const std::size_t length = 500;
    for (const auto& [m, n] : pairs) {
        const std::size_t lmin = static_cast<std::size_t>(std::max(std::abs(m), std::abs(n)));
        const auto plus = row(m, n, 1.0, length);
        const auto minus = row(m, n, -1.0, length);
        for (std::size_t l = 0; l < length; ++l) {
            const double at_plus = (l >= lmin && m == n) ? 1.0 : 0.0;
            // Example: m = 2, n = -2, l = 3 gives (3 + 2) odd, so -1. For negative m, l + m wraps
            // as size_t, but 2^64 is even, so the parity is unchanged.
            const double at_minus = (l >= lmin && m == -n) ? (((l + m) % 2 == 0) ? 1.0 : -1.0) : 0.0;
            ASSERT_EQ(plus[l], at_plus) << m << " " << n << " l=" << l;
            ASSERT_EQ(minus[l], at_minus) << m << " " << n << " l=" << l;
        }
    }
}

TEST(Wigner, ReflectionAndNegativeZero) {
    // -0.0 is not flipped: the same row as +0.0 (d^1_00 = x keeps its sign).
    for (const auto& [m, n] : {std::pair{0, 0}, {2, -2}, {2, 2}, {0, 2}, {-3, 1}}) {
        const auto plus = row(m, n, 0.0, 200);
        const auto minus = row(m, n, -0.0, 200);
        // Vector == treats -0.0 and 0.0 as equal, so this checks the values, not the sign bits of
        // zero entries.
        EXPECT_EQ(plus, minus) << m << " " << n;
    }
    // (2, -2) at -0.95 runs the equal-index recurrence of (2, 2) at 0.95 and
    // alternates the signs as (-1)^(l+2).
    const auto flipped = row(2, -2, -0.95, 400);
    const auto direct = row(2, 2, 0.95, 400);
    // Degrees 0 and 1 lie below lmin = 2 and must be +0.0.
    EXPECT_TRUE(same_bits(flipped[0], 0.0) && same_bits(flipped[1], 0.0));
    for (std::size_t l = 2; l < flipped.size(); ++l) {
        // The flipped row must equal the direct row with alternating signs, bit for bit, not just
        // within a tolerance.
        ASSERT_TRUE(same_bits(flipped[l], l % 2 == 0 ? direct[l] : -direct[l])) << l;
    }
}

TEST(Wigner, IndexSymmetries) {
    // d_{mn} = (-1)^(m-n) d_{nm} = d_{-n,-m}: the three rows reach their
    // values through different start signs and, for m != n, different
    // recurrence orders, so this checks the sign rule and the modes together.
    const std::pair<std::int32_t, std::int32_t> pairs[] = {{1, 0}, {0, 3}, {2, -2}, {5, -2}, {-4, 9}, {60, -35}};
    // Includes 0.9 and a value just below it, so the same pair is evaluated on both sides of that
    // argument.
    const double xs[] = {-0.999, -0.9, -0.5, 0.0, 0.5, 0.8999999999999999, 0.9, 0.99999};
    const std::size_t length = 3000;
    for (const auto& [m, n] : pairs) {
        for (double x : xs) {
            const auto d = row(m, n, x, length);
            const auto transposed = row(n, m, x, length);
            const auto negated = row(-n, -m, x, length);
            // (m - n) % 2 is -1 for negative odd differences, which is nonzero, so the sign still
            // comes out as -1.
            const double sign = ((m - n) % 2 == 0) ? 1.0 : -1.0;
            for (std::size_t l = 0; l < length; ++l) {
                ASSERT_NEAR(d[l], sign * transposed[l], 1e-13) << m << " " << n << " x=" << x << " l=" << l;
                ASSERT_NEAR(d[l], negated[l], 1e-13) << m << " " << n << " x=" << x << " l=" << l;
            }
        }
    }
}

TEST(Wigner, UnitarityOverTheSecondIndex) {
    // sum_{n=-l..l} (d^l_{mn}(x))^2 = 1 for every l >= |m|; large |n| start
    // far below 1 and cross every mode boundary.
    const std::size_t L = 400;
    for (std::int32_t m : {0, 2, -7, 150}) {
        for (double x : {-0.9999, -0.93, -0.2, 0.0, 0.6, 0.9, 0.97, 0.999999}) {
            std::vector<double> sum(L + 1, 0.0);
            // Rows with |n| > l are zero at degree l, so summing every n up to L covers the full
            // sum for each degree up to L.
            for (std::int32_t n = -static_cast<std::int32_t>(L); n <= static_cast<std::int32_t>(L); ++n) {
                const auto d = row(m, n, x, L + 1);
                for (std::size_t l = 0; l <= L; ++l) sum[l] += d[l] * d[l];
            }
            // Degrees below |m| are zero for every n, so their sum is 0 and they are skipped.
            for (std::size_t l = static_cast<std::size_t>(std::abs(m)); l <= L; ++l) {
                ASSERT_NEAR(sum[l], 1.0, 1e-13) << "m=" << m << " x=" << x << " l=" << l;
            }
        }
    }
}

// Gauss-Legendre rule by Newton's method in long double (Abramowitz and
// Stegun 25.4.29 for the weights), exact for polynomials of degree 2K-1.
void gauss_legendre(std::size_t K, std::vector<double>& nodes, std::vector<double>& weights) {
    nodes.assign(K, 0.0);
    weights.assign(K, 0.0);
    const long double pi = 3.141592653589793238462643383279502884L;
    for (std::size_t i = 0; i < K; ++i) {
        // Starting guess for the i-th root of P_K; as i increases, the guesses run from near 1
        // toward -1.
        long double x = std::cos(pi * (i + 0.75L) / (K + 0.5L));
        long double derivative = 0.0L;
        for (int iteration = 0; iteration < 100; ++iteration) {
            long double previous = 1.0L, current = x;
            // Three-term Legendre recurrence from P_0 and P_1. At the end, current is P_K(x) and
            // previous is P_{K-1}(x).
            for (std::size_t l = 1; l < K; ++l) {
                const long double next = ((2 * l + 1) * x * current - l * previous) / (l + 1);
                previous = current;
                current = next;
            }
            // P_K'(x) = K (x P_K - P_{K-1}) / (x^2 - 1), used both for the Newton step and for the
            // weight.
            derivative = K * (x * current - previous) / (x * x - 1.0L);
            const long double step = current / derivative;
            x -= step;
            // Stops once the Newton step drops below 1e-19, or after 100 iterations.
            if (std::fabs(step) < 1e-19L) break;
        }
        nodes[i] = static_cast<double>(x);
        // The weight 2 / ((1 - x^2) P_K'^2) uses the derivative from the last iteration, taken
        // just before the final step.
        weights[i] = static_cast<double>(2.0L / ((1.0L - x * x) * derivative * derivative));
    }
}

TEST(Wigner, OrthogonalityUnderGaussLegendre) {
    // int_{-1}^{1} d^l_{mn} d^k_{mn} dx = 2/(2l+1) delta_{lk}; the integrand is
    // a polynomial of degree l + k, integrated exactly by L + 1 nodes.
    const std::size_t L = 2000;
    std::vector<double> nodes, weights;
    // K = 2001 nodes integrate exactly up to degree 4001, above the largest l + k = 4000.
    gauss_legendre(L + 1, nodes, weights);
    const std::pair<std::int32_t, std::int32_t> pairs[] = {{0, 0}, {2, 2}, {2, -2}, {0, 2}, {-3, 8}, {40, 11}};
    for (const auto& [m, n] : pairs) {
        std::vector<std::vector<double>> rows;
        for (double x : nodes) rows.push_back(row(m, n, x, L + 1));
        const std::size_t lmin = static_cast<std::size_t>(std::max(std::abs(m), std::abs(n)));
        double worst = 0.0;
        for (std::size_t l = lmin; l <= L; ++l) {
            // Pairs each degree with itself, its near neighbours, a distant degree, and its mirror
            // L - (l - lmin); degrees outside [lmin, L] are skipped.
            for (std::size_t k : {l, l + 1, l + 2, l + 37, L - (l - lmin)}) {
                if (k > L || k < lmin) continue;
                double integral = 0.0;
                for (std::size_t i = 0; i < nodes.size(); ++i) integral += weights[i] * rows[i][l] * rows[i][k];
                const double expected = (k == l) ? 2.0 / (2.0 * l + 1.0) : 0.0;
                // Relative to the norm 2/(2l+1), the scale of the terms.
                const double error = std::fabs(integral - expected) * (2.0 * l + 1.0) / 2.0;
                worst = std::max(worst, error);
                ASSERT_LE(error, 1e-12) << m << " " << n << " l=" << l << " k=" << k;
            }
        }
        std::printf("orthogonality (%d, %d), L = %zu: worst error relative to the norm %.3e\n", m, n, L, worst);
    }
}

TEST(Wigner, ValuesBelowTheDoubleRangeGrowBackIntoIt) {
    // m = 0, n = 1000 at x = 0.999: the start value is near 1e-1350.
    const auto out = row(0, 1000, 0.999, 30001);
    bool saw_subnormal = false, saw_normal = false;
    for (std::size_t l = 0; l < out.size(); ++l) {
        ASSERT_TRUE(std::isfinite(out[l])) << l;
        if (std::fpclassify(out[l]) == FP_SUBNORMAL) {
            // Once a normal value appears, the row must not fall back into the subnormal range.
            EXPECT_FALSE(saw_normal) << "subnormal after normal at l=" << l;
            saw_subnormal = true;
        }
        if (std::fpclassify(out[l]) == FP_NORMAL) saw_normal = true;
    }
    EXPECT_EQ(out[1000], 0.0);
    EXPECT_TRUE(saw_subnormal);
    EXPECT_TRUE(saw_normal);
    // By degree 30000 the row has grown back to ordinary size.
    EXPECT_GT(std::fabs(out[30000]), 1e-4);
}

TEST(Wigner, StartValue) {
    EXPECT_EQ(wigner::start_value(0, 0, 0.3).mantissa, 1.0);
    // x = 1 with p >= 1: exactly +0, not scaled.
    const auto zero = wigner::start_value(4, 2, 1.0);
    EXPECT_TRUE(same_bits(zero.mantissa, 0.0));
    EXPECT_EQ(zero.exponent, 0);
    // d^1_{10} magnitude and ((1+x)/2)^|m| of the equal-index case.
    EXPECT_NEAR(wigner::start_value(1, 1, 0.6).to_double(), std::sqrt((1.0 - 0.36) / 2.0), 1e-16);
    EXPECT_NEAR(wigner::start_value(0, 6, 0.5).to_double(), std::pow(0.75, 3), 2.3e-16);
    // Far below the double range: kept scaled; the logarithm from lgamma
    // checks the size.
    const struct {
        std::uint64_t p, q;
        double x;
    } tiny[] = {{2000, 0, 0.999}, {1000, 1000, 0.99999}, {3, 4000, -0.9}, {1u << 20, 7, 0.5}};
    for (const auto& c : tiny) {
        const auto s = wigner::start_value(c.p, c.q, c.x);
        ASSERT_NE(s.exponent, 0) << c.p << " " << c.q;
        // exponent + binary_exponent(mantissa) is the total binary exponent of the value, which
        // must be below -900. to_double of such a value gives 0.
        EXPECT_LT(s.exponent + wigner::binary_exponent(s.mantissa), -900);
        EXPECT_EQ(s.to_double(), 0.0);
        const long double p = c.p, q = c.q, x = c.x;
        // log2 of sqrt(binomial(p + q, p)) * ((1 - x)/2)^(p/2) * ((1 + x)/2)^(q/2), computed
        // through lgamma so large p and q do not overflow.
        const long double log2_expected =
            (std::lgamma(p + q + 1) - std::lgamma(p + 1) - std::lgamma(q + 1)) / (2 * std::log(2.0L)) +
            p / 2 * std::log2((1 - x) / 2) + q / 2 * std::log2((1 + x) / 2);
        const long double log2_got = s.exponent + std::log2(std::fabs(static_cast<long double>(s.mantissa)));
        EXPECT_NEAR(static_cast<double>(log2_got), static_cast<double>(log2_expected),
                    1e-9 * std::fabs(static_cast<double>(log2_expected)));
    }
    // At 2^-900 and above the value comes back plain.
    const auto plain = wigner::start_value(0, 1798, 0.0);  // 2^-899
    EXPECT_EQ(plain.exponent, 0);
    EXPECT_NEAR(plain.mantissa / 0x1p-899, 1.0, 1e-13);
    const auto scaled = wigner::start_value(0, 1802, 0.0);  // 2^-901, still normal
    EXPECT_NE(scaled.exponent, 0);
    EXPECT_NEAR(scaled.to_double() / 0x1p-901, 1.0, 1e-13);
}

TEST(Wigner, BinaryExponentAndScaling) {
    const double inf = std::numeric_limits<double>::infinity();
    // Zero, infinities and NaN all report 0. Finite nonzero values report floor(log2 |x|),
    // including subnormals down to -1074.
    EXPECT_EQ(wigner::binary_exponent(0.0), 0);
    EXPECT_EQ(wigner::binary_exponent(-0.0), 0);
    EXPECT_EQ(wigner::binary_exponent(inf), 0);
    EXPECT_EQ(wigner::binary_exponent(-inf), 0);
    EXPECT_EQ(wigner::binary_exponent(std::nan("")), 0);
    EXPECT_EQ(wigner::binary_exponent(1.5), 0);
    EXPECT_EQ(wigner::binary_exponent(-3.0), 1);
    EXPECT_EQ(wigner::binary_exponent(0x1p-1074), -1074);
    EXPECT_EQ(wigner::binary_exponent(0x1.8p-1050), -1050);

    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(wigner::scale(1.0, -1074), 0x1p-1074);
    // scale rounds once to nearest: 1.5 * 2^-1075 is 0.75 of the smallest subnormal and rounds up;
    // 1.0 * 2^-1076 is 0.25 of it and rounds to zero.
    EXPECT_EQ(wigner::scale(1.5, -1075), 0x1p-1074);     // 0.75 ulp rounds up
    EXPECT_EQ(wigner::scale(1.0, -1076), 0.0);           // 0.25 ulp rounds down
    EXPECT_EQ(wigner::scale(1.5, -1024), 0x1.8p-1024);   // exact subnormal
    // Exponents beyond 32 bits are accepted; underflow gives 0 and overflow gives an infinity of
    // the mantissa's sign.
    EXPECT_EQ(wigner::scale(1.75, -5000000000), 0.0);    // beyond 32 bits
    EXPECT_EQ(wigner::scale(1.75, lowest), 0.0);
    EXPECT_EQ(wigner::scale(-1.75, huge), -inf);
    EXPECT_EQ(wigner::scale(0x1p-1074, 2097), 0x1p1023);  // inside the clamp
    EXPECT_EQ((wigner::ScaledValue{1.25, -1030}).to_double(), 0x1.4p-1030);
}

TEST(Wigner, RunContinuesFromTheStateItLeaves) {
    // d^l_{mm}(0) for m = 1500 starts at 2^-1500, so the first stretch runs
    // scaled; splitting the row must not change a bit.
    const std::int32_t m = 1500;
    const auto whole = row(m, m, 0.0, 6000);
    // start_value(0, 2m, 0) is (1/2)^m = 2^-1500, so the run begins in the scaled form.
    const auto start = wigner::start_value(0, 2 * m, 0.0);
    ASSERT_NE(start.exponent, 0);
    std::vector<double> pieces(6000, 0.0);
    // Both entries of the Difference start at the start mantissa, and exponent carries its scale
    // between calls.
    wigner::Difference state{start.mantissa, start.mantissa};
    std::int64_t exponent = start.exponent;
    // The state is left at the last degree written, where the next piece starts.
    std::uint64_t l0 = m;
    // The one-degree piece ending at 1601 checks that a resumed call can write a single entry.
    for (std::size_t end : {1600u, 1601u, 2500u, 6000u}) {
        wigner::run(l0, state, exponent, std::span<double>(pieces).first(end), -1.0, m);
        // The next piece begins at the last degree already written, where run left its state.
        l0 = end - 1;
    }
    // Entries below m are never written in pieces; only degrees from m up are compared.
    for (std::size_t l = m; l < 6000; ++l) ASSERT_TRUE(same_bits(whole[l], pieces[l])) << l;
}

}  // namespace
