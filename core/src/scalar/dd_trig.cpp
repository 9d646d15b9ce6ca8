/*
 * Evaluates sine, cosine or both for a double. The argument is reduced to r = x - k pi/2 in
 * double-double, and k mod 4 then picks the Taylor series of sin r or cos r and its sign.
 * reduce_pio2 feeds every public function, and only the high part of each series is returned.
 * Arguments beyond 2^50 in magnitude, infinities and not-a-number give not-a-number.
 */
#include "scalar/dd_trig.hpp"

#include <cmath>
#include <limits>

namespace velkor::scalar::dd::trig {

namespace {

const double REDUCTION_LIMIT = std::ldexp(1.0, 50);
constexpr double PI_OVER_4 = 0.7853981633974483;
constexpr double TWO_OVER_PI = 0.6366197723675814;
// pi/2 = P1 + P2 - P3 to about 5.6e-50.
constexpr double P1 = 1.5707963267948966;
constexpr double P2 = 6.123233995736766e-17;
constexpr double P3 = 1.4973849048591698e-33;

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// k * p as an exact double-double (k is an integer below 2^51).
DoubleDouble exact_product(double k, double p) {
    const double product = k * p;
    // The fused multiply-add gives the rounding error of k * p exactly, so the pair sums to the
    // true product.
    return {product, std::fma(k, p, -product)};
}

}  // namespace

bool within_reduction_limit(double x) { return std::isfinite(x) && std::abs(x) <= REDUCTION_LIMIT; }

std::optional<Reduction> reduce_pio2(double x) {
    // Inside [-pi/4, pi/4] the argument is its own remainder, with k = 0.
    if (std::abs(x) <= PI_OVER_4) return Reduction{0, {x, 0.0}};
    if (!within_reduction_limit(x)) return std::nullopt;
    const double k = std::round(x * TWO_OVER_PI);
    // P1 and P2 are subtracted as exact products; the P3 term is added, since pi/2 = P1 + P2 - P3,
    // as one rounded double product.
    const DoubleDouble r = ((DoubleDouble{x, 0.0} - exact_product(k, P1)) - exact_product(k, P2)) + k * P3;
    return Reduction{static_cast<std::int64_t>(k), r};
}

DoubleDouble sin_taylor(DoubleDouble r) {
    // A zero high part returns r unchanged, so sin(-0.0) keeps its sign.
    if (r.hi == 0.0) return r;
    const DoubleDouble t = r * r;
    DoubleDouble s = INVERSE_FACTORIALS[27] - t * INVERSE_FACTORIALS[29];
    // Horner's scheme in t = r^2 runs over the odd table entries from 29 down to 3, and the result
    // is r - r^3 s.
    for (int n = 25; n >= 3; n -= 2) s = INVERSE_FACTORIALS[n] - t * s;
    return r - (r * t) * s;
}

DoubleDouble cos_taylor(DoubleDouble r) {
    const DoubleDouble t = r * r;
    DoubleDouble s = INVERSE_FACTORIALS[26] - t * INVERSE_FACTORIALS[28];
    for (int n = 24; n >= 2; n -= 2) s = INVERSE_FACTORIALS[n] - t * s;
    return DoubleDouble{1.0, 0.0} - t * s;
}

double sine(double x) {
    const auto reduction = reduce_pio2(x);
    if (!reduction) return NOT_A_NUMBER;
    const DoubleDouble r = reduction->r;
    // k & 3 is k mod 4 for negative k as well: k = -1 gives 3, and sin(r - pi/2) = -cos r.
    switch (reduction->k & 3) {
        case 0: return sin_taylor(r).hi;
        case 1: return cos_taylor(r).hi;
        case 2: return -sin_taylor(r).hi;
        default: return -cos_taylor(r).hi;
    }
}

double cosine(double x) {
    const auto reduction = reduce_pio2(x);
    if (!reduction) return NOT_A_NUMBER;
    const DoubleDouble r = reduction->r;
    switch (reduction->k & 3) {
        case 0: return cos_taylor(r).hi;
        case 1: return -sin_taylor(r).hi;
        case 2: return -cos_taylor(r).hi;
        default: return sin_taylor(r).hi;
    }
}

std::pair<double, double> sin_cos(double x) {
    const auto reduction = reduce_pio2(x);
    if (!reduction) return {NOT_A_NUMBER, NOT_A_NUMBER};
    const double sin_r = sin_taylor(reduction->r).hi;
    const double cos_r = cos_taylor(reduction->r).hi;
    switch (reduction->k & 3) {
        case 0: return {sin_r, cos_r};
        case 1: return {cos_r, -sin_r};
        case 2: return {-sin_r, -cos_r};
        default: return {-cos_r, sin_r};
    }
}

}  // namespace velkor::scalar::dd::trig
