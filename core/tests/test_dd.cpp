// Double-double arithmetic against exact rationals and mpmath
// (tools/reference/double_double.py), and the edge cases of its rules for
// zeros, non-finite values and rescaling.
#include <gtest/gtest.h>

#include <bit>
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

#include "scalar/dd.hpp"
#include "scalar/dd_trig.hpp"

namespace {

using velkor::scalar::dd::DoubleDouble;
namespace dd = velkor::scalar::dd;
namespace trig = velkor::scalar::dd::trig;

// Errors are divided by U * U = 2^-106, so a value of 3 in the bound table means a relative error
// of 3 * 2^-106.
const double U = std::ldexp(1.0, -53);  // unit roundoff of float64
const double INF = std::numeric_limits<double>::infinity();
const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// Compares the raw 64-bit patterns, so +0 and -0 count as different and a NaN matches only the
// same NaN pattern; plain == would pass 0.0 against -0.0 and fail on every NaN.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// |computed - reference| / |reference|; the difference of the high parts is
// exact (they agree to many bits), so this resolves errors far below u^2.
double relative_error(DoubleDouble computed, DoubleDouble reference) {
    const double difference = (computed.hi - reference.hi) + (computed.lo - reference.lo);
    return std::abs(difference) / std::abs(reference.hi);
}

// True when lo is too small to move hi under round-to-nearest. For example, {1.0, 2^-53} passes
// because 1 + 2^-53 ties to the even 1.0, while {1.0, 2^-52} fails.
bool normalised(DoubleDouble a) { return a.hi + a.lo == a.hi; }

// The op is the first whitespace-separated token and the rest stay as text, so integer fields such
// as k and n can be parsed exactly with stoll or stoul as well as with strtod.
struct FixtureLine {
    std::string op;
    std::vector<std::string> fields;
};

// The path comes from the VELKOR_FIXTURES macro, and blank and '#' lines are skipped. A missing
// file adds a non-fatal failure and returns an empty list, which the inverse_factorial count check
// then also reports.
std::vector<FixtureLine> read_fixture(const std::string& name) {
    std::ifstream file(std::string(VELKOR_FIXTURES) + "/" + name);
    EXPECT_TRUE(file.good()) << "missing fixture " << name;
    std::vector<FixtureLine> lines;
    std::string text;
    while (std::getline(file, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream stream(text);
        FixtureLine line;
        stream >> line.op;
        for (std::string field; stream >> field;) line.fields.push_back(field);
        lines.push_back(std::move(line));
    }
    return lines;
}

// strtod reads decimal and hex-float text as well as inf and nan; text it cannot parse gives 0.
double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

TEST(DoubleDouble, AgreesWithExactAndHighPrecisionReferences) {
    // Bounds in units of u^2 = 2^-106; the largest errors seen are printed.
    const std::map<std::string, double> bound = {{"add", 3.0}, {"sub", 3.0}, {"mul", 5.0}, {"div_dd", 10.0},
                                                  {"div_f64", 4.0}, {"sin_taylor", 4.0}, {"cos_taylor", 4.0}};
    // worst keeps the largest error per op so the loop can print it after all checks; count
    // tallies lines per op.
    std::map<std::string, double> worst;
    std::map<std::string, int> count;
    for (const auto& line : read_fixture("double_double.txt")) {
        const auto& f = line.fields;
        std::vector<double> v;
        // Every field is also read as a double, integer fields included, so each op indexes v by
        // its own column layout.
        for (const auto& field : f) v.push_back(number(field));
        const std::string where = line.op + " " + (f.empty() ? "" : f[0]);
        ++count[line.op];
        if (line.op == "two_sum") {
            // Both results must match bit for bit: s is the rounded sum and e its exact rounding
            // error, so s + e equals v[0] + v[1] exactly.
            const auto [s, e] = dd::two_sum(v[0], v[1]);
            EXPECT_TRUE(same_bits(s, v[2]) && same_bits(e, v[3])) << where;
            // The fast form is exact too once the operands are ordered.
            const auto [s2, e2] = dd::two_sum_ordered(v[0], v[1]);
            EXPECT_TRUE(same_bits(s2, v[2]) && same_bits(e2, v[3])) << where;
        } else if (line.op == "exact_product") {
            // With zero low parts this product is the exact product of two doubles split into hi
            // and lo, so it is checked bitwise rather than against a bound.
            const DoubleDouble p = DoubleDouble{v[0], 0.0} * DoubleDouble{v[1], 0.0};
            EXPECT_TRUE(same_bits(p.hi, v[2]) && same_bits(p.lo, v[3])) << where;
        } else if (line.op == "add" || line.op == "sub" || line.op == "mul" || line.op == "div_dd") {
            const DoubleDouble a{v[0], v[1]}, b{v[2], v[3]};
            DoubleDouble r;
            if (line.op == "add") r = a + b;
            if (line.op == "sub") r = a - b;
            if (line.op == "mul") r = a * b;
            if (line.op == "div_dd") r = DoubleDouble::div_dd(a, b);
            const double error = relative_error(r, {v[4], v[5]}) / (U * U);
            worst[line.op] = std::max(worst[line.op], error);
            EXPECT_LE(error, bound.at(line.op)) << where;
            // Every add, sub, mul and div_dd result must also come back normalised.
            EXPECT_TRUE(normalised(r)) << where;
        } else if (line.op == "div_f64") {
            const DoubleDouble r = DoubleDouble::div_f64({v[0], v[1]}, v[2]);
            const double error = relative_error(r, {v[3], v[4]}) / (U * U);
            worst[line.op] = std::max(worst[line.op], error);
            EXPECT_LE(error, bound.at(line.op)) << where;
            EXPECT_TRUE(normalised(r)) << where;
        } else if (line.op == "sin_taylor" || line.op == "cos_taylor") {
            const DoubleDouble r{v[0], v[1]};
            const DoubleDouble s = line.op == "sin_taylor" ? trig::sin_taylor(r) : trig::cos_taylor(r);
            const double error = relative_error(s, {v[2], v[3]}) / (U * U);
            worst[line.op] = std::max(worst[line.op], error);
            EXPECT_LE(error, bound.at(line.op)) << where;
        } else if (line.op == "reduce") {
            // Fixture columns are x, k, then r as hi and lo. The allowed error is 2u^2 relative to
            // r plus |k| * 6e-50, just above the quoted 5.6e-50 per multiple. For k = 1e6 that
            // second term is 6e-44.
            const auto reduction = trig::reduce_pio2(v[0]);
            ASSERT_TRUE(reduction.has_value()) << where;
            EXPECT_EQ(reduction->k, std::stoll(f[1])) << where;
            // pi/2 carries an error of 5.6e-50, multiplied by k.
            const double error = std::abs((reduction->r.hi - v[2]) + (reduction->r.lo - v[3]));
            const double allowed = 2.0 * U * U * std::abs(v[2]) + std::abs(v[1]) * 6e-50;
            // Stored as the ratio error/allowed rather than in u^2 units, which is why the print
            // loop drops the unit for this entry.
            worst["reduce (error/allowed)"] = std::max(worst["reduce (error/allowed)"], error / allowed);
            EXPECT_LE(error, allowed) << where;
        } else if (line.op == "sine" || line.op == "cosine") {
            // Double-double leaves the float64 result correctly rounded.
            const double value = line.op == "sine" ? trig::sine(v[0]) : trig::cosine(v[0]);
            EXPECT_TRUE(same_bits(value, v[1])) << where << ": " << value << " vs " << v[1];
        } else if (line.op == "inverse_factorial") {
            // n is parsed exactly as an integer and indexes the table. The check at the end
            // requires 31 such lines.
            const auto n = static_cast<std::size_t>(std::stoul(f[0]));
            EXPECT_TRUE(same_bits(dd::INVERSE_FACTORIALS[n].hi, v[1]) && same_bits(dd::INVERSE_FACTORIALS[n].lo, v[2]))
                << where;
        } else {
            ADD_FAILURE() << "unknown fixture line " << line.op;
        }
    }
    EXPECT_EQ(count["inverse_factorial"], 31);
    for (const auto& [op, error] : worst) {
        std::cout << "  worst " << op << ": " << error << (op.starts_with("reduce") ? "\n" : " u^2 (2^-106)\n");
    }
}

// A computed pair, the expected hi and lo compared bitwise, and a label for the failure message.
struct PairCase {
    DoubleDouble result;
    double hi;
    double lo;
    const char* why;
};

TEST(DoubleDouble, SignedZerosAndNonFiniteValues) {
    const double largest = std::numeric_limits<double>::max();
    // The cases fix the sign rules: exact cancellation gives +0, -0 + -0 stays -0, an underflowing
    // product keeps its sign, and every zero, infinite or overflowed result carries a lo of
    // exactly +0.
    const PairCase cases[] = {
        {DoubleDouble{1.0, 0.0} + DoubleDouble{-1.0, 0.0}, 0.0, 0.0, "cancelling sum is +0"},
        {DoubleDouble{-0.0, 0.0} + DoubleDouble{-0.0, 0.0}, -0.0, 0.0, "sum of -0 keeps the sign"},
        {DoubleDouble{1.0, 0x1p-60} - DoubleDouble{1.0, 0x1p-60}, 0.0, 0.0, "difference of equals"},
        {DoubleDouble{-0.0, 0.0} + 0.0, 0.0, 0.0, "float64 +0 added to -0"},
        {DoubleDouble{-0.0, 0.0} + -0.0, -0.0, 0.0, "float64 -0 added to -0"},
        {DoubleDouble{1e-200, 0.0} * DoubleDouble{-1e-200, 0.0}, -0.0, 0.0, "underflowing product keeps the sign"},
        {DoubleDouble{-0.0, 0.0} * DoubleDouble{3.0, 0.0}, -0.0, 0.0, "product with -0"},
        {DoubleDouble{INF, 0.0} + DoubleDouble{1.0, 0x1p-60}, INF, 0.0, "infinity absorbs"},
        {DoubleDouble{INF, 0.0} + 1.0, INF, 0.0, "infinity absorbs a float64"},
        {DoubleDouble{largest, 0.0} + DoubleDouble{largest, 0.0}, INF, 0.0, "overflowing sum"},
        {DoubleDouble{1e300, 0.0} * DoubleDouble{1e300, 0.0}, INF, 0.0, "overflowing product"},
        {DoubleDouble{INF, 0.0} * DoubleDouble{-2.0, 0.0}, -INF, 0.0, "infinite product"},
        {DoubleDouble::div_dd({1.0, 0.0}, {0.0, 0.0}), INF, 0.0, "division by zero"},
        {DoubleDouble::div_dd({-1.0, 0.0}, {INF, 0.0}), -0.0, 0.0, "division by infinity"},
        {DoubleDouble::div_f64({3.0, 0.0}, -0.0), -INF, 0.0, "float64 division by -0"},
        {DoubleDouble::div_f64({-0.0, 0.0}, 3.0), -0.0, 0.0, "zero dividend"},
        {DoubleDouble::renormalize_tiny(-0.0, 5e-324), -0.0, 0.0, "renormalised zero keeps its sign"},
        {DoubleDouble::renormalize_tiny(0x1p-1000, 0x1p-1000), 0x1p-999, 0.0, "renormalised sum"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same_bits(c.result.hi, c.hi) && same_bits(c.result.lo, c.lo))
            << c.why << ": (" << c.result.hi << ", " << c.result.lo << ")";
    }

    // Each NaN result must have lo equal to zero; == accepts either sign of zero here.
    const DoubleDouble nan_cases[] = {
        DoubleDouble{INF, 0.0} + DoubleDouble{-INF, 0.0},
        DoubleDouble{NOT_A_NUMBER, 0.0} * DoubleDouble{2.0, 0.0},
        DoubleDouble::div_dd({0.0, 0.0}, {0.0, 0.0}),
        DoubleDouble::div_f64({NOT_A_NUMBER, 0.0}, 2.0),
    };
    for (const auto& r : nan_cases) EXPECT_TRUE(std::isnan(r.hi) && r.lo == 0.0);
}

TEST(DoubleDouble, OrderedTwoSumAndDivisionSpotValues) {
    // The same (1, 2^-60) must come back in either operand order: 1 + 2^-60 rounds to 1 and the
    // lost 2^-60 becomes e.
    for (const auto& [a, b] : {std::pair{1.0, 0x1p-60}, std::pair{0x1p-60, 1.0}}) {
        const auto [s, e] = dd::two_sum_ordered(a, b);
        EXPECT_EQ(s, 1.0);
        EXPECT_EQ(e, 0x1p-60);
    }
    const DoubleDouble third = DoubleDouble::div_dd({1.0, 0.0}, {3.0, 0.0});
    // hi is the double nearest 1/3 and lo the next 53 bits of the quotient.
    EXPECT_EQ(third.hi, 0.3333333333333333);
    EXPECT_EQ(third.lo, 1.850371707708594e-17);
    // Rescaled divisors still give the full quotient, not a bare overflow or
    // a truncated one. (The float64 nearest 1e300 is exactly ten times the one
    // nearest 1e299, so that quotient has no low part; the fixture holds the
    // exact values of both.)
    const DoubleDouble huge_reciprocal = DoubleDouble::div_dd({1e-300, 0.0}, {1e-310, 0.0});
    EXPECT_TRUE(std::isfinite(huge_reciprocal.hi) && huge_reciprocal.lo != 0.0);
    const DoubleDouble huge_divisor = DoubleDouble::div_dd({1e300, 0.0}, {1e299, 0.0});
    EXPECT_TRUE(same_bits(huge_divisor.hi, 10.0) && same_bits(huge_divisor.lo, 0.0));
}

TEST(DoubleDouble, ReductionLimits) {
    // 0.75 needs no reduction: k is 0 and r is x itself with a +0 low part.
    const auto small = trig::reduce_pio2(0.75);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->k, 0);
    EXPECT_TRUE(same_bits(small->r.hi, 0.75) && same_bits(small->r.lo, 0.0));

    // Reduction is accepted up to and including ±2^50 and refused one double above, and for
    // infinities and NaN. sine, cosine and sin_cos then return NaN.
    const double limit = 0x1p50;
    EXPECT_TRUE(trig::reduce_pio2(limit).has_value());
    EXPECT_TRUE(trig::reduce_pio2(-limit).has_value());
    EXPECT_FALSE(trig::reduce_pio2(std::nextafter(limit, INF)).has_value());
    EXPECT_FALSE(trig::reduce_pio2(INF).has_value());
    EXPECT_FALSE(trig::reduce_pio2(-INF).has_value());
    EXPECT_FALSE(trig::reduce_pio2(NOT_A_NUMBER).has_value());
    EXPECT_TRUE(std::isnan(trig::sine(INF)) && std::isnan(trig::cosine(NOT_A_NUMBER)));
    const auto [s, c] = trig::sin_cos(0x1p51);
    EXPECT_TRUE(std::isnan(s) && std::isnan(c));

    // Negative quadrants: the two's-complement k mod 4 picks the right pair.
    for (double x : {-1.0, -2.0, -3.5, -5.0, -100.25}) {
        const auto [sx, cx] = trig::sin_cos(x);
        EXPECT_EQ(sx, trig::sine(x));
        EXPECT_EQ(cx, trig::cosine(x));
        EXPECT_EQ(sx, -trig::sine(-x)) << x;
        EXPECT_EQ(cx, trig::cosine(-x)) << x;
    }
}

}  // namespace
